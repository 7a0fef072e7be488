// Security objects of the block mutex: the world and administrators records, the access
// list of two entries granting both all rights, and the descriptor that carries the list.
#include "security.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

// No step is armed; the real steps are the enum's values, so this value never matches one.
constexpr int kNoFault = -1;
std::atomic<int> g_failing_step{kNoFault};

// True (once) when a test asked this step to fail.
bool InjectedFault(camlink::testing::SecurityStep step) {
  // The compare-exchange resets the hook only when it holds exactly this step, so an armed fault
  // fires once and the other steps, checked in between, see false and leave it armed.
  int expected = static_cast<int>(step);
  return g_failing_step.compare_exchange_strong(expected, kNoFault);
}

// Prints "<step> Error <code>\n". Failures of this step go to the process's standard
// output rather than to the trace.
void PrintFailure(const char* step, uint32_t code) {
  std::printf("%s Error %u\n", step, static_cast<unsigned>(code));
  std::fflush(stdout);
}

}  // namespace

// Both sub-authority slots are stored whatever the count. For the world record (count 1), slot 1
// gets the 0 passed in. A count above the two slots gives EINVAL with *sid left null.
uint32_t qzAllocateAndInitializeSid(const uint8_t authority[6], uint8_t subAuthorityCount,
                                    uint32_t subAuthority0, uint32_t subAuthority1, qzSid** sid) {
  *sid = nullptr;
  if (subAuthorityCount > 2) return EINVAL;
  auto* made = new (std::nothrow) qzSid{};
  if (made == nullptr) return ENOMEM;
  for (int i = 0; i < 6; ++i) made->identifierAuthority[i] = authority[i];
  made->subAuthorityCount = subAuthorityCount;
  made->subAuthority[0] = subAuthority0;
  made->subAuthority[1] = subAuthority1;
  *sid = made;
  return 0;
}

uint32_t qzSetEntriesInAcl(uint32_t count, const qzExplicitAccess* entries, const qzAcl* oldAcl,
                           qzAcl** newAcl) {
  *newAcl = nullptr;
  // Entries of oldAcl come first, then the new ones. For example, a null oldAcl and count 2 give
  // kept 0 and entries[0..1] copied, so entryCount is 2; one old entry plus two new ones is
  // EINVAL.
  const uint32_t kept = oldAcl != nullptr ? oldAcl->entryCount : 0;
  if (kept + count > 2 || (count != 0 && entries == nullptr)) return EINVAL;
  auto* acl = new (std::nothrow) qzAcl{};
  if (acl == nullptr) return ENOMEM;
  for (uint32_t i = 0; i < kept; ++i) acl->entries[i] = oldAcl->entries[i];
  for (uint32_t i = 0; i < count; ++i) acl->entries[kept + i] = entries[i];
  acl->entryCount = kept + count;
  *newAcl = acl;
  return 0;
}

qzSecurityDescriptor* qzLocalAllocSecurityDescriptor() {
  // Taken with calloc and built with placement new, so it must be released by
  // qzFreeSecurityDescriptor (destructor then free), never by delete.
  void* block = std::calloc(1, kSecurityDescriptorSize);
  if (block == nullptr) return nullptr;
  return new (block) qzSecurityDescriptor{};
}

uint32_t qzInitializeSecurityDescriptor(qzSecurityDescriptor* descriptor, uint32_t revision) {
  // Only revision 1 is accepted; the reset clears any list set before.
  if (descriptor == nullptr || revision != kSecurityDescriptorRevision) return EINVAL;
  *descriptor = qzSecurityDescriptor{};
  descriptor->revision = static_cast<uint8_t>(revision);
  return 0;
}

uint32_t qzSetSecurityDescriptorDacl(qzSecurityDescriptor* descriptor, bool present, qzAcl* acl,
                                     bool defaulted) {
  // A descriptor that has not been initialised is refused, since zero-filled memory has revision
  // 0.
  if (descriptor == nullptr || descriptor->revision != kSecurityDescriptorRevision) {
    return EINVAL;
  }
  descriptor->daclPresent = present ? 1 : 0;
  // The descriptor only points at the list and does not own it: freeing the descriptor leaves the
  // list to qzFreeAcl.
  descriptor->dacl = present ? acl : nullptr;
  descriptor->daclDefaulted = defaulted ? 1 : 0;
  return 0;
}

void qzFreeSid(qzSid* sid) { delete sid; }
void qzFreeAcl(qzAcl* acl) { delete acl; }
void qzFreeSecurityDescriptor(qzSecurityDescriptor* descriptor) {
  if (descriptor == nullptr) return;
  descriptor->~qzSecurityDescriptor();
  std::free(descriptor);
}

// Missing attributes, descriptor or list all mean owner-only access, as does a list with no world
// entry.
plat::MutexAccess qzMutexAccessFor(const qzSecurityAttributes* attributes) {
  if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr ||
      attributes->lpSecurityDescriptor->dacl == nullptr) {
    return plat::MutexAccess::kOwnerOnly;
  }
  const qzAcl* acl = attributes->lpSecurityDescriptor->dacl;
  for (uint32_t i = 0; i < acl->entryCount && i < 2; ++i) {
    const qzExplicitAccess& e = acl->entries[i];
    const qzSid* sid = e.trustee;
    // The world group: authority {0,0,0,0,0,1}, one sub-authority 0.
    if (sid != nullptr && (e.accessPermissions & kAllAccessRights) == kAllAccessRights &&
        sid->identifierAuthority[5] == 1 && sid->subAuthorityCount == 1 &&
        sid->subAuthority[0] == 0) {
      return plat::MutexAccess::kEveryone;
    }
  }
  return plat::MutexAccess::kOwnerOnly;
}

uint32_t qzLLCommObject::CreateNewSecurityAttrib() {
  using camlink::testing::SecurityStep;
  static constexpr uint8_t kWorldAuthority[6] = {0, 0, 0, 0, 0, 1};
  static constexpr uint8_t kNtAuthority[6] = {0, 0, 0, 0, 0, 5};
  constexpr uint32_t kWorldRid = 0;
  constexpr uint32_t kBuiltinDomainRid = 32;
  constexpr uint32_t kAdminsRid = 544;

  // Records of an earlier connect whose block mutex could not be made are still here:
  // they are built anew, never overwritten while held.
  qzReleaseSecurityObjects(this);
  uint32_t code = 0;
  const char* failure = nullptr;
  // The single-pass loop lets each failing step break to one shared report and clean-up, with
  // `failure` naming the step.
  do {
    code = InjectedFault(SecurityStep::kWorldSid)
               ? ENOMEM
               : qzAllocateAndInitializeSid(kWorldAuthority, 1, kWorldRid, 0, &m_worldSid);
    if (code != 0) {
      failure = "AllocateAndInitializeSid";
      break;
    }
    code = InjectedFault(SecurityStep::kAdminSid)
               ? ENOMEM
               : qzAllocateAndInitializeSid(kNtAuthority, 2, kBuiltinDomainRid, kAdminsRid,
                                            &m_adminSid);
    if (code != 0) {
      failure = "AllocateAndInitializeSid";
      break;
    }
    const qzExplicitAccess entries[2] = {
        {kAllAccessRights, kAccessModeSet, kNoInheritance, kTrusteeIsSid,
         kTrusteeTypeWellKnownGroup, m_worldSid},
        {kAllAccessRights, kAccessModeSet, kNoInheritance, kTrusteeIsSid, kTrusteeTypeGroup,
         m_adminSid},
    };
    // The set-entries step is our own function: there is no system library to load it
    // from on this platform.
    code = InjectedFault(SecurityStep::kSetEntriesInAcl)
               ? EINVAL
               : qzSetEntriesInAcl(2, entries, nullptr, &m_acl);
    if (code != 0) {
      failure = "SetEntriesInAcl";
      break;
    }
    if (!InjectedFault(SecurityStep::kLocalAlloc)) {
      m_securityDescriptor = qzLocalAllocSecurityDescriptor();
    }
    // Reached either by a failed calloc or by an injected fault; both are reported as ENOMEM.
    if (m_securityDescriptor == nullptr) {
      code = ENOMEM;
      failure = "LocalAlloc";
      break;
    }
    code = InjectedFault(SecurityStep::kInitializeDescriptor)
               ? EINVAL
               : qzInitializeSecurityDescriptor(m_securityDescriptor, kSecurityDescriptorRevision);
    if (code != 0) {
      failure = "InitializeSecurityDescriptor";
      break;
    }
    code = InjectedFault(SecurityStep::kSetDescriptorDacl)
               ? EINVAL
               : qzSetSecurityDescriptorDacl(m_securityDescriptor, true, m_acl, false);
    if (code != 0) {
      failure = "SetSecurityDescriptorDacl";
      break;
    }
    // The attributes are filled in only after every step has succeeded; 1 means success and 0
    // means failure.
    m_securityAttributes.nLength = 12;
    m_securityAttributes.lpSecurityDescriptor = m_securityDescriptor;
    m_securityAttributes.bInheritHandle = 0;
    return 1;
  } while (false);

  // Partly built records are freed and nulled, so a failed build leaves no dangling pointers.
  PrintFailure(failure, code);
  qzReleaseSecurityObjects(this);
  return 0;
}

// The object must not be null. Clearing lpSecurityDescriptor keeps the attributes from pointing at
// a freed descriptor.
void qzReleaseSecurityObjects(qzLLCommObject* object) {
  if (object->m_worldSid != nullptr) qzFreeSid(object->m_worldSid);
  if (object->m_adminSid != nullptr) qzFreeSid(object->m_adminSid);
  if (object->m_acl != nullptr) qzFreeAcl(object->m_acl);
  if (object->m_securityDescriptor != nullptr)
    qzFreeSecurityDescriptor(object->m_securityDescriptor);
  object->m_worldSid = nullptr;
  object->m_adminSid = nullptr;
  object->m_acl = nullptr;
  object->m_securityDescriptor = nullptr;
  object->m_securityAttributes.lpSecurityDescriptor = nullptr;
}

namespace camlink::testing {
// Arming again replaces any step still armed; only the latest one fires.
void fail_security_step(SecurityStep step) { g_failing_step.store(static_cast<int>(step)); }
void clear_security_faults() { g_failing_step.store(kNoFault); }
}  // namespace camlink::testing
