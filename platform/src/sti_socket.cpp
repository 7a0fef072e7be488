// Placeholder for the socket backend (simulated camera daemon).
#include <cerrno>

#include "sti_backends.h"

namespace plat::detail {
int open_socket_device(const std::string& /*path*/, std::shared_ptr<StillImageDevice>* /*out*/) {
  return ENOENT;
}
}  // namespace plat::detail
