// The still-image device: the camera's USB interface as the camera link library's port
// layer sees it (control-pipe register requests, bulk-in, bulk-out, interrupt pipe).
//
// A port name selects the backend that serves it:
//   - a name registered in-process with register_device() (tests);
//   - a path to a Unix-domain socket: a simulated camera served by the camsim daemon;
//   - anything else fails to open.
//
// Requests are asynchronous in the manner of overlapped I/O: each takes an IoRequest
// that carries a completion Event. A request either completes at once (kCompleted: the
// count is set and the event signalled before the call returns), is accepted and
// completes later (kPending: the backend sets the count and then signals the event from
// another thread), or is refused (kRefused: nothing happens, the event stays as it was).
// A pending request is withdrawn with cancel(), which returns only after the backend has
// stopped touching the request's buffer and record.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/sync.h"

namespace plat {

// Published control codes of the still-image driver interface.
constexpr uint32_t kIoctlGetVersion = 0x80002000u;
constexpr uint32_t kIoctlWaitOnDeviceEvent = 0x80002008u;
constexpr uint32_t kIoctlReadRegisters = 0x8000200Cu;
constexpr uint32_t kIoctlWriteRegisters = 0x80002010u;

// Error code of a request accepted for later completion.
constexpr uint32_t kErrorIoPending = 997;

// The 16-byte register request record, as the driver interface lays it out:
//   0 uOffset (request code), 4 uLength, 8 pbyData (32-bit pointer), 12 uIndex.
// The data pointer cannot be carried in 32 bits here, so it travels beside the record;
// the pointer field of the encoded bytes holds its low 32 bits.
constexpr uint32_t kIoBlockSize = 16;
struct IoBlock {
  uint32_t uOffset = 0;
  uint32_t uLength = 0;
  uint32_t uIndex = 0;
};
void encode_io_block(const IoBlock& block, const void* data, uint8_t out[kIoBlockSize]);
IoBlock decode_io_block(const uint8_t in[kIoBlockSize]);

// The driver's version record: three 32-bit values, little-endian.
constexpr uint32_t kDrvVersionSize = 12;

enum class IoStart { kCompleted, kPending, kRefused };

// The overlapped record of one request. Owned by the issuer, who must keep it (and the
// buffer) alive until the request completed or cancel() returned.
class IoRequest {
 public:
  explicit IoRequest(Event* completion) : completion_(completion) {}
  Event* completion() const { return completion_; }
  // Bytes moved; valid once the completion event was signalled (GetOverlappedResult).
  uint32_t transferred() const { return transferred_.load(std::memory_order_acquire); }
  bool succeeded() const { return ok_.load(std::memory_order_acquire); }
  // Backend side: records the outcome, then signals the completion event.
  void complete(bool ok, uint32_t transferred);

 private:
  Event* completion_;
  std::atomic<uint32_t> transferred_{0};
  std::atomic<bool> ok_{false};
};

// One open device. Entries may be called from several threads at once (the interrupt
// wait runs beside the control and bulk requests of the client thread); each request
// has its own IoRequest. Results other than kRefused mean the request was accepted.
class StillImageDevice {
 public:
  virtual ~StillImageDevice() = default;

  // IOCTL_GET_VERSION: fills `out` (12 bytes: major, minor, internal).
  virtual IoStart get_version(uint8_t out[kDrvVersionSize], IoRequest* req) = 0;

  // IOCTL_READ_REGISTERS: a control-pipe read identified by the request code in
  // block.uOffset (low 8 bits) of block.uLength bytes into `data` (room `data_room`).
  // transferred() tells how many bytes the device returned.
  virtual IoStart read_registers(const uint8_t block[kIoBlockSize], uint8_t* data,
                                 uint32_t data_room, IoRequest* req) = 0;

  // IOCTL_WRITE_REGISTERS: a control-pipe write of block.uLength bytes from `data`.
  virtual IoStart write_registers(const uint8_t block[kIoBlockSize], const uint8_t* data,
                                  IoRequest* req) = 0;

  // ReadFile on the bulk-in pipe: up to `length` bytes.
  virtual IoStart read_bulk(uint8_t* buffer, uint32_t length, IoRequest* req) = 0;

  // WriteFile on the bulk-out pipe.
  virtual IoStart write_bulk(const uint8_t* data, uint32_t length, IoRequest* req) = 0;

  // IOCTL_WAIT_ON_DEVICE_EVENT: completes with the bytes of one interrupt transfer.
  virtual IoStart wait_on_device_event(uint8_t* buffer, uint32_t length, IoRequest* req) = 0;

  // Withdraws a pending request and returns once the backend no longer touches it.
  // The request then counts as completed (unsuccessfully, unless it finished first).
  // Cancelling a request that already completed does nothing.
  virtual void cancel(IoRequest* req) = 0;
};

// Opens the device behind `port_name`. Returns 0 or an errno value (ENOENT when no
// backend serves the name).
int open_still_image_device(const std::string& port_name,
                            std::shared_ptr<StillImageDevice>* out);

// True when `port_name` names a device that can be opened now (no handle is kept).
bool still_image_device_present(const std::string& port_name);

// In-process devices (tests): every open of `port_name` calls `factory`.
using DeviceFactory = std::function<std::shared_ptr<StillImageDevice>()>;
void register_device(const std::string& port_name, DeviceFactory factory);
void unregister_device(const std::string& port_name);

}  // namespace plat
