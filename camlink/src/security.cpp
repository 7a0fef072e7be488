#include "security.h"

#include <cstdlib>

void qzFreeSid(qzSid* sid) { delete sid; }
void qzFreeAcl(qzAcl* acl) { delete acl; }
void qzFreeSecurityDescriptor(qzSecurityDescriptor* descriptor) { std::free(descriptor); }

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
