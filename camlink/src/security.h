// Security objects of the block mutex.
//
// The mutex is created with an access list of two entries that grant all rights to the
// world group and to the administrators group. On this platform the list is kept as
// records and turned into the mutex's access (plat::MutexAccess) when it is created.
#pragma once

#include <cstdint>

#include "camlink/qzLLCommObject.h"

struct qzSid {
  uint8_t identifierAuthority[6];
  uint8_t subAuthorityCount;
  uint32_t subAuthority[2];
};

constexpr uint32_t kAllAccessRights = 0x1FFFFF;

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

// 20 bytes from the local heap, zero-filled, then initialised.
struct qzSecurityDescriptor {
  uint8_t revision;
  uint8_t daclPresent;
  uint8_t daclDefaulted;
  uint8_t reserved;
  qzAcl* dacl;
};

// Release functions used by QZLL_DeleteObject and by the clean-up of a failed build.
void qzFreeSid(qzSid* sid);
void qzFreeAcl(qzAcl* acl);
void qzFreeSecurityDescriptor(qzSecurityDescriptor* descriptor);

// The access a mutex created with these attributes gets (null: default security).
plat::MutexAccess qzMutexAccessFor(const qzSecurityAttributes* attributes);
