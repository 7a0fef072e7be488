// Security objects of the block mutex.
//
// The block mutex is shared by every process that uses the same camera port, whoever
// runs it, so it is created with an access list of two entries that grant all rights to
// the world group and to the administrators group. On this platform the list is kept as
// small records of our own (there is no system security library to load) and turned
// into the mutex's access (plat::MutexAccess) when the mutex is created.
//
// Thread-safety: the functions touch only the records they are given; the fault hook is
// thread-safe.
#pragma once

#include <cstdint>

#include "camlink/qzLLCommObject.h"

struct qzSid {
  uint8_t identifierAuthority[6];
  uint8_t subAuthorityCount;
  uint32_t subAuthority[2];
};

constexpr uint32_t kAllAccessRights = 0x1FFFFF;

// Values of the access entry fields.
constexpr uint32_t kAccessModeSet = 2;  // replaces the trustee's rights
constexpr uint32_t kNoInheritance = 0;
constexpr uint32_t kTrusteeIsSid = 0;  // trustee given by SID
constexpr uint32_t kTrusteeTypeGroup = 2;
constexpr uint32_t kTrusteeTypeWellKnownGroup = 5;

struct qzExplicitAccess {
  uint32_t accessPermissions;  // rights
  uint32_t accessMode;         // set-access
  uint32_t inheritance;        // none
  uint32_t trusteeForm;        // given by SID
  uint32_t trusteeType;        // well-known group / group
  const qzSid* trustee;
};

struct qzAcl {
  uint32_t entryCount;
  qzExplicitAccess entries[2];
};

constexpr uint32_t kSecurityDescriptorRevision = 1;
constexpr uint32_t kSecurityDescriptorSize = 20;  // bytes taken from the heap

// 20 bytes from the local heap, zero-filled, then initialised.
struct qzSecurityDescriptor {
  uint8_t revision;
  uint8_t daclPresent;
  uint8_t daclDefaulted;
  uint8_t reserved;
  qzAcl* dacl;
};
static_assert(sizeof(qzSecurityDescriptor) <= kSecurityDescriptorSize);

// The building steps. Each returns 0 or an error code (errno values).
uint32_t qzAllocateAndInitializeSid(const uint8_t authority[6], uint8_t subAuthorityCount,
                                    uint32_t subAuthority0, uint32_t subAuthority1, qzSid** sid);
// A new access list made of `count` entries (at most 2) added to `oldAcl` (may be null).
uint32_t qzSetEntriesInAcl(uint32_t count, const qzExplicitAccess* entries, const qzAcl* oldAcl,
                           qzAcl** newAcl);
// The zero-filled 20-byte block, or null.
qzSecurityDescriptor* qzLocalAllocSecurityDescriptor();
uint32_t qzInitializeSecurityDescriptor(qzSecurityDescriptor* descriptor, uint32_t revision);
uint32_t qzSetSecurityDescriptorDacl(qzSecurityDescriptor* descriptor, bool present, qzAcl* acl,
                                     bool defaulted);

// Release functions used by QZLL_DeleteObject and by the clean-up of a failed build.
void qzFreeSid(qzSid* sid);
void qzFreeAcl(qzAcl* acl);
void qzFreeSecurityDescriptor(qzSecurityDescriptor* descriptor);
// Releases whichever of the object's four security objects exist and clears the fields.
void qzReleaseSecurityObjects(qzLLCommObject* object);

// The access a mutex created with these attributes gets (null: default security).
plat::MutexAccess qzMutexAccessFor(const qzSecurityAttributes* attributes);

namespace camlink::testing {
enum class SecurityStep {
  kWorldSid,
  kAdminSid,
  kSetEntriesInAcl,
  kLocalAlloc,
  kInitializeDescriptor,
  kSetDescriptorDacl,
};
// The next CreateNewSecurityAttrib fails at `step` (one time). Thread-safe.
void fail_security_step(SecurityStep step);
void clear_security_faults();
}  // namespace camlink::testing
