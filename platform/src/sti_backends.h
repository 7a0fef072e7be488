// Backends of the still-image device interface (see platform/still_image.h).
#pragma once

#include <memory>
#include <string>

#include "platform/still_image.h"

namespace plat::detail {

// A Unix-domain socket path served by the camsim daemon. Returns 0 or an errno value.
int open_socket_device(const std::string& path, std::shared_ptr<StillImageDevice>* out);

}  // namespace plat::detail
