// The camera clock: set by a request, then running on plat::clock().
#include "camera_state.h"

#include "platform/clock.h"

namespace camsim {

uint32_t CameraState::camera_time() const {
  const uint64_t elapsed_s = (plat::clock().now_ms() - clock_base_ms) / 1000;
  return static_cast<uint32_t>(clock_base_time + elapsed_s);  // wraps like the camera's
}

void CameraState::set_camera_time(uint32_t t) {
  clock_base_time = t;
  clock_base_ms = plat::clock().now_ms();
}

}  // namespace camsim
