// The still-image device: the camera's USB interface as the camera link library's port
// layer sees it (control-pipe register requests, bulk-in, bulk-out, interrupt pipe).
//
// A port name selects the backend that serves it:
//   - a name registered in-process with register_device() (tests);
//   - a path to a Unix-domain socket: a simulated camera served by the camsim daemon;
//   - a usbfs device node (/dev/bus/usb/BBB/DDD): a real camera through libusb
//     (platform/usb_link.h);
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

// One open device: the backend interface.
//
// Common rules for every entry (the "backend contract"):
//   Threads   Entries may be called from several threads at once: the interrupt wait
//             runs beside the control and bulk requests of the client thread. Each
//             request has its own IoRequest; a backend never shares state between two
//             requests' records or buffers.
//   Results   kCompleted: the request finished inside the call; transferred() and
//             succeeded() are set and the completion event is signalled before the
//             call returns. kPending: accepted; the backend (from any thread) later
//             copies the data, then calls IoRequest::complete(), which sets the count
//             and signals the event. kRefused: nothing was started, the buffer is not
//             touched, the event keeps its state.
//   Buffers   The issuer keeps the buffer, the IoRequest and its event alive until the
//             request completed or cancel() returned. A backend writes at most the
//             room it was given and never reports more bytes than were asked for.
//   Events    The backend only signals the completion event (through complete()); it
//             never waits on it, resets it or consumes an auto-reset signal: the issuer
//             waits on it after the call, also after kCompleted.
//   Failure   A request that ends in failure (device gone, protocol error) completes
//             with complete(false, 0); a device that is gone refuses later requests.
class StillImageDevice {
 public:
  virtual ~StillImageDevice() = default;

  // IOCTL_GET_VERSION: fills `out` (12 bytes: major, minor, internal, each a 32-bit
  // little-endian value).
  // Completion: must finish inside the call (kCompleted) or refuse. The port layer
  // counts only immediate completion as success and withdraws a pending one with
  // cancel(), as the still-image driver answers its control codes synchronously.
  virtual IoStart get_version(uint8_t out[kDrvVersionSize], IoRequest* req) = 0;

  // IOCTL_READ_REGISTERS: a control-pipe read identified by the request code in
  // block.uOffset (low 8 bits) of block.uLength bytes into `data`. `data_room` is the
  // size of the issuer's buffer, which may exceed uLength; at most min(uLength,
  // data_room) bytes are written. transferred() tells how many bytes the device
  // returned (the port layer does not look at it).
  // Completion: as get_version: kCompleted or kRefused; kPending counts as failure.
  virtual IoStart read_registers(const uint8_t block[kIoBlockSize], uint8_t* data,
                                 uint32_t data_room, IoRequest* req) = 0;

  // IOCTL_WRITE_REGISTERS: a control-pipe write of block.uLength bytes from `data`
  // (whole transport messages: the length is not limited to 8 bits).
  // Completion: as get_version: kCompleted or kRefused; kPending counts as failure.
  virtual IoStart write_registers(const uint8_t block[kIoBlockSize], const uint8_t* data,
                                  IoRequest* req) = 0;

  // ReadFile on the bulk-in pipe: up to `length` bytes into `buffer`. A transfer may
  // end short (fewer bytes than asked); the port layer then asks again for the rest.
  // Completion: kCompleted, kPending or kRefused.
  virtual IoStart read_bulk(uint8_t* buffer, uint32_t length, IoRequest* req) = 0;

  // WriteFile on the bulk-out pipe: `length` bytes from `data` in one transfer;
  // transferred() is the number the device took (a short write is reported as such).
  // Completion: kCompleted, kPending or kRefused.
  virtual IoStart write_bulk(const uint8_t* data, uint32_t length, IoRequest* req) = 0;

  // IOCTL_WAIT_ON_DEVICE_EVENT: completes with the bytes of one interrupt transfer (at
  // most `length`). Usually kPending: it stays outstanding for as long as the camera is
  // silent, until a transfer arrives or the request is cancelled.
  virtual IoStart wait_on_device_event(uint8_t* buffer, uint32_t length, IoRequest* req) = 0;

  // Withdraws a pending request and returns once the backend no longer touches it
  // (buffer, record, event): the issuer may release them right after. The request then
  // counts as completed (unsuccessfully, unless it finished first). Cancelling a request
  // that already completed, or one the backend does not know, does nothing. May be
  // called from any thread, also while another thread issues requests.
  virtual void cancel(IoRequest* req) = 0;
};

// Opens the device behind `port_name`: a registered name first, then a Unix-domain
// socket path, then a usbfs device node. Returns 0 or an errno value (ENOENT when no
// backend serves the name; EIO for an injected kDeviceOpen fault; for a device node
// those of open_libusb_link). *out is null on failure.
int open_still_image_device(const std::string& port_name, std::shared_ptr<StillImageDevice>* out);

// True when `port_name` names a device that can be opened now (no handle is kept). A
// registered name is present without calling its factory; a socket is present when its
// daemon accepts a connection; a USB device node when it exists and may be opened for
// reading and writing. An injected kDeviceOpen fault makes it false.
bool still_image_device_present(const std::string& port_name);

// In-process devices (tests): every open of `port_name` calls `factory`.
using DeviceFactory = std::function<std::shared_ptr<StillImageDevice>()>;
void register_device(const std::string& port_name, DeviceFactory factory);
void unregister_device(const std::string& port_name);

}  // namespace plat
