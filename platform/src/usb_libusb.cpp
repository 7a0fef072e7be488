// UsbLink on libusb: a usbfs device node opened by path, the camera's interface claimed,
// asynchronous transfers completed on one event thread per link.
//
// Each link has a libusb context of its own, so that two cameras (or two objects on one
// camera) never share event handling or its locks, and closing one never waits on
// another's transfers.
#include <fcntl.h>
#include <libusb.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/usb_link.h"

namespace plat {

namespace {

// The character-device major of usbfs device nodes (/dev/bus/usb/BBB/DDD).
constexpr unsigned kUsbDeviceMajor = 189;
// Setup types of the register requests: vendor requests to the device.
constexpr uint8_t kVendorIn = static_cast<uint8_t>(LIBUSB_ENDPOINT_IN) |
                              static_cast<uint8_t>(LIBUSB_REQUEST_TYPE_VENDOR) |
                              static_cast<uint8_t>(LIBUSB_RECIPIENT_DEVICE);
constexpr uint8_t kVendorOut = static_cast<uint8_t>(LIBUSB_ENDPOINT_OUT) |
                               static_cast<uint8_t>(LIBUSB_REQUEST_TYPE_VENDOR) |
                               static_cast<uint8_t>(LIBUSB_RECIPIENT_DEVICE);
// How long the event thread waits in one round before it looks at its stop flag.
constexpr int kEventRoundMs = 100;

UsbStatus status_of(int libusb_result) {
  if (libusb_result >= 0) return UsbStatus::kOk;
  if (libusb_result == LIBUSB_ERROR_NO_DEVICE) return UsbStatus::kGone;
  return UsbStatus::kFailed;
}

UsbStatus status_of_transfer(enum libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return UsbStatus::kOk;
    case LIBUSB_TRANSFER_CANCELLED:
      return UsbStatus::kCancelled;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return UsbStatus::kGone;
    default:
      return UsbStatus::kFailed;
  }
}

struct Endpoints {
  int interface_number = -1;
  uint8_t bulk_in = 0;
  uint8_t bulk_out = 0;
  uint8_t interrupt_in = 0;
};

// Looks for the camera's interface in the active configuration: the first alternate
// setting 0 that has a bulk-in, a bulk-out and an interrupt-in endpoint, an interface
// of the still-image class before any other.
bool find_endpoints(libusb_device_handle* handle, Endpoints* out) {
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(libusb_get_device(handle), &config) != 0) return false;
  bool found = false;
  for (int pass = 0; pass < 2 && !found; ++pass) {
    for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
      const libusb_interface& iface = config->interface[i];
      if (iface.num_altsetting < 1) continue;
      const libusb_interface_descriptor& alt = iface.altsetting[0];
      if (pass == 0 && alt.bInterfaceClass != LIBUSB_CLASS_IMAGE) continue;
      Endpoints e;
      e.interface_number = alt.bInterfaceNumber;
      for (int k = 0; k < alt.bNumEndpoints; ++k) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[k];
        const int type = ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
        const bool in = (ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
        if (type == LIBUSB_TRANSFER_TYPE_BULK && in && e.bulk_in == 0) {
          e.bulk_in = ep.bEndpointAddress;
        } else if (type == LIBUSB_TRANSFER_TYPE_BULK && !in && e.bulk_out == 0) {
          e.bulk_out = ep.bEndpointAddress;
        } else if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT && in && e.interrupt_in == 0) {
          e.interrupt_in = ep.bEndpointAddress;
        }
      }
      if (e.bulk_in != 0 && e.bulk_out != 0 && e.interrupt_in != 0) {
        *out = e;
        found = true;
      }
    }
  }
  libusb_free_config_descriptor(config);
  return found;
}

// Thread-safety: all entries may be called from several threads at once; transfers
// complete on the event thread.
class LibusbLink final : public UsbLink {
 public:
  LibusbLink(libusb_context* context, libusb_device_handle* handle, int fd,
             const Endpoints& endpoints)
      : context_(context), handle_(handle), fd_(fd), endpoints_(endpoints) {
    events_ = std::thread([this] { handle_events(); });
  }

  ~LibusbLink() override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      for (auto& [token, transfer] : flying_) libusb_cancel_transfer(transfer);
      cv_.wait(lock, [&] { return flying_.empty(); });
    }
    stop_.store(true);
    events_.join();
    libusb_release_interface(handle_, endpoints_.interface_number);
    libusb_close(handle_);
    ::close(fd_);  // libusb does not own a wrapped descriptor
    libusb_exit(context_);
  }

  void driver_version(uint32_t out[3]) override {
    const libusb_version* v = libusb_get_version();
    out[0] = v->major;
    out[1] = v->minor;
    out[2] = v->micro;
  }

  UsbStatus control_in(uint8_t request, uint16_t index, uint8_t* data, uint16_t length,
                       uint32_t* actual) override {
    uint32_t got = 0;
    const UsbStatus status = control(kVendorIn, request, index, data, length, &got);
    if (status == UsbStatus::kOk) *actual = got;
    return status;
  }

  UsbStatus control_out(uint8_t request, uint16_t index, const uint8_t* data,
                        uint16_t length) override {
    // The transfer only reads an OUT buffer.
    uint32_t taken = 0;
    const UsbStatus status =
        control(kVendorOut, request, index, const_cast<uint8_t*>(data), length, &taken);
    if (status == UsbStatus::kOk && taken != length) return UsbStatus::kFailed;
    return status;
  }

  UsbStatus submit(UsbPipe pipe, uint8_t* buffer, uint32_t length, uint64_t token,
                   UsbDone done) override {
    if (length > static_cast<uint32_t>(INT32_MAX)) return UsbStatus::kFailed;
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    if (transfer == nullptr) return UsbStatus::kFailed;
    auto* context = new Flying{this, token, std::move(done)};
    switch (pipe) {
      case UsbPipe::kBulkIn:
        libusb_fill_bulk_transfer(transfer, handle_, endpoints_.bulk_in, buffer,
                                  static_cast<int>(length), &LibusbLink::on_done, context, 0);
        break;
      case UsbPipe::kBulkOut:
        libusb_fill_bulk_transfer(transfer, handle_, endpoints_.bulk_out, buffer,
                                  static_cast<int>(length), &LibusbLink::on_done, context, 0);
        break;
      case UsbPipe::kInterruptIn:
        libusb_fill_interrupt_transfer(transfer, handle_, endpoints_.interrupt_in, buffer,
                                       static_cast<int>(length), &LibusbLink::on_done, context, 0);
        break;
    }
    // Recorded before it starts, so that its completion finds the record. libusb is not
    // called under our lock: its event thread may be waiting for the lock in on_done().
    // A cancel() that comes before the transfer is submitted finds nothing to withdraw;
    // the still-image device asks again once submit() returned.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      flying_[token] = transfer;
    }
    const int rc = libusb_submit_transfer(transfer);
    if (rc != 0) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        flying_.erase(token);
      }
      cv_.notify_all();
      delete context;
      libusb_free_transfer(transfer);
      return status_of(rc);
    }
    return UsbStatus::kOk;
  }

  void cancel(uint64_t token) override {
    // Under the lock the transfer cannot be freed: its completion erases the record
    // first. One that already finished (or is not submitted yet) answers "not found".
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = flying_.find(token);
    if (it != flying_.end()) libusb_cancel_transfer(it->second);
  }

 private:
  struct Flying {
    LibusbLink* link;
    uint64_t token;
    UsbDone done;
  };

  // One vendor control transfer, waited for here but completed on the event thread like
  // every other transfer of the link. libusb's synchronous call is not used: it would
  // handle events on the calling thread, which then runs other transfers' completions
  // (against the UsbLink contract), and it learns of the completion through a plain
  // flag, so the caller frees the transfer unordered with the event thread's last use
  // of it.
  UsbStatus control(uint8_t type, uint8_t request, uint16_t index, uint8_t* data, uint16_t length,
                    uint32_t* actual) {
    const bool in = (type & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
    std::vector<uint8_t> buffer(LIBUSB_CONTROL_SETUP_SIZE + length);
    libusb_fill_control_setup(buffer.data(), type, request, 0, index, length);
    if (!in && length != 0) std::memcpy(buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, data, length);
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    if (transfer == nullptr) return UsbStatus::kFailed;
    ControlWait wait;
    libusb_fill_control_transfer(transfer, handle_, buffer.data(), &LibusbLink::on_control_done,
                                 &wait, kUsbControlTimeoutMs);
    const int rc = libusb_submit_transfer(transfer);
    if (rc != 0) {
      libusb_free_transfer(transfer);
      return status_of(rc);
    }
    {
      std::unique_lock<std::mutex> lock(wait.mutex);
      wait.cv.wait(lock, [&] { return wait.done; });
    }
    const UsbStatus status = status_of_transfer(transfer->status);
    uint32_t moved =
        transfer->actual_length > 0 ? static_cast<uint32_t>(transfer->actual_length) : 0;
    if (moved > length) moved = length;
    libusb_free_transfer(transfer);
    if (status != UsbStatus::kOk) return status;
    if (in && moved != 0) std::memcpy(data, buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, moved);
    *actual = moved;
    return UsbStatus::kOk;
  }

  struct ControlWait {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };

  static void LIBUSB_CALL on_control_done(libusb_transfer* transfer) {
    // libusb no longer touches the transfer once this returns: the waiter may free it.
    auto* wait = static_cast<ControlWait*>(transfer->user_data);
    std::lock_guard<std::mutex> lock(wait->mutex);
    wait->done = true;
    wait->cv.notify_all();
  }

  static void LIBUSB_CALL on_done(libusb_transfer* transfer) {
    auto* flying = static_cast<Flying*>(transfer->user_data);
    LibusbLink* link = flying->link;
    const UsbStatus status = status_of_transfer(transfer->status);
    const uint32_t actual =
        transfer->actual_length > 0 ? static_cast<uint32_t>(transfer->actual_length) : 0;
    {
      std::lock_guard<std::mutex> lock(link->mutex_);
      link->flying_.erase(flying->token);
    }
    flying->done(status, actual);
    delete flying;
    libusb_free_transfer(transfer);
    link->cv_.notify_all();
  }

  void handle_events() {
    while (!stop_.load()) {
      timeval tv{0, kEventRoundMs * 1000};
      libusb_handle_events_timeout_completed(context_, &tv, nullptr);
    }
  }

  libusb_context* const context_;
  libusb_device_handle* const handle_;
  const int fd_;
  const Endpoints endpoints_;
  std::thread events_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // guards flying_
  std::condition_variable cv_;
  std::map<uint64_t, libusb_transfer*> flying_;
};

}  // namespace

bool is_usb_device_node(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
         major(st.st_rdev) == kUsbDeviceMajor;
}

int open_libusb_link(const std::string& path, std::unique_ptr<UsbLink>* out) {
  if (out == nullptr) return EINVAL;
  out->reset();
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    ::close(fd);
    return ENODEV;
  }
  libusb_context* context = nullptr;
  if (libusb_init(&context) != 0) {
    ::close(fd);
    return EIO;
  }
  libusb_device_handle* handle = nullptr;
  if (libusb_wrap_sys_device(context, static_cast<intptr_t>(fd), &handle) != 0) {
    libusb_exit(context);
    ::close(fd);
    return ENODEV;
  }
  Endpoints endpoints;
  int rc = 0;
  if (!find_endpoints(handle, &endpoints)) {
    rc = ENXIO;
  } else {
    // A kernel driver bound to the interface (none usually is) steps aside while we
    // hold it and comes back at release; not every system supports this.
    libusb_set_auto_detach_kernel_driver(handle, 1);
    const int claimed = libusb_claim_interface(handle, endpoints.interface_number);
    if (claimed == LIBUSB_ERROR_BUSY) {
      rc = EBUSY;
    } else if (claimed != 0) {
      rc = claimed == LIBUSB_ERROR_NO_DEVICE ? ENODEV : EIO;
    }
  }
  if (rc != 0) {
    libusb_close(handle);
    libusb_exit(context);
    ::close(fd);
    return rc;
  }
  *out = std::make_unique<LibusbLink>(context, handle, fd, endpoints);
  return 0;
}

}  // namespace plat
