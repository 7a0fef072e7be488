// The camera's USB interface as an in-process still-image device.
#include <memory>

#include "core.h"

namespace camsim {

namespace {

// One open handle. Every request goes straight to the camera, which completes it at
// once or later from its own lock; the handle itself keeps no state.
// Thread-safety: as the camera (all entries may be called from several threads).
class EngineDevice final : public plat::StillImageDevice {
 public:
  explicit EngineDevice(std::shared_ptr<Camera::Core> core) : core_(std::move(core)) {}

  plat::IoStart get_version(uint8_t out[plat::kDrvVersionSize], plat::IoRequest* req) override {
    return core_->get_version(out, req);
  }
  plat::IoStart read_registers(const uint8_t block[plat::kIoBlockSize], uint8_t* data,
                               uint32_t data_room, plat::IoRequest* req) override {
    return core_->read_registers(block, data, data_room, req);
  }
  plat::IoStart write_registers(const uint8_t block[plat::kIoBlockSize], const uint8_t* data,
                                plat::IoRequest* req) override {
    return core_->write_registers(block, data, req);
  }
  plat::IoStart read_bulk(uint8_t* buffer, uint32_t length, plat::IoRequest* req) override {
    return core_->read_bulk(buffer, length, req);
  }
  plat::IoStart write_bulk(const uint8_t* data, uint32_t length, plat::IoRequest* req) override {
    return core_->write_bulk(data, length, req);
  }
  plat::IoStart wait_on_device_event(uint8_t* buffer, uint32_t length,
                                     plat::IoRequest* req) override {
    return core_->wait_on_device_event(buffer, length, req);
  }
  void cancel(plat::IoRequest* req) override { core_->cancel(req); }

 private:
  std::shared_ptr<Camera::Core> core_;
};

}  // namespace

std::shared_ptr<plat::StillImageDevice> Camera::Core::open_device(bool only_if_present) {
  if (only_if_present) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gone_locked()) return nullptr;
  }
  return std::make_shared<EngineDevice>(shared_from_this());
}

}  // namespace camsim
