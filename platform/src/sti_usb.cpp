// The still-image device over a USB link: the driver's requests as USB transfers, and
// the bookkeeping of pending requests (see platform/usb_link.h for the mapping).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/le_bytes.h"
#include "platform/testing.h"
#include "platform/usb_link.h"
#include "sti_backends.h"

namespace plat {

namespace {

constexpr uint32_t kMaxControlLength = 0xFFFF;  // wLength is 16 bits

// Transfer tokens, unique in the process: devices that share a link must never name
// each other's transfers.
std::atomic<uint64_t> g_last_token{0};

// Thread-safety: all entries may be called from several threads at once. A transfer's
// completion comes on the link's event thread and completes the IoRequest under mutex_,
// so cancel() (which waits under the same mutex for the record to go) never returns
// while complete() still touches the request.
class UsbStillImageDevice final : public StillImageDevice {
 public:
  explicit UsbStillImageDevice(std::shared_ptr<UsbLink> link) : link_(std::move(link)) {}

  ~UsbStillImageDevice() override {
    std::vector<uint64_t> tokens;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [req, entry] : pending_) {
        entry.cancel_requested = true;
        tokens.push_back(entry.token);
      }
    }
    for (uint64_t token : tokens) link_->cancel(token);
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return pending_.empty(); });
  }

  IoStart get_version(uint8_t out[kDrvVersionSize], IoRequest* req) override {
    // Answered from the USB library without a transfer; a device that left the bus
    // refuses it all the same, as it refuses every other request.
    if (gone()) return IoStart::kRefused;
    uint32_t version[3] = {};
    link_->driver_version(version);
    for (int i = 0; i < 3; ++i) put_u32(out + 4 * i, version[i]);
    req->complete(true, kDrvVersionSize);
    return IoStart::kCompleted;
  }

  IoStart read_registers(const uint8_t block[kIoBlockSize], uint8_t* data, uint32_t data_room,
                         IoRequest* req) override {
    const IoBlock b = decode_io_block(block);
    uint32_t length = b.uLength < data_room ? b.uLength : data_room;
    if (length > kMaxControlLength || b.uIndex > 0xFFFF || (length != 0 && data == nullptr) ||
        gone()) {
      return IoStart::kRefused;
    }
    // The device's answer lands in a buffer of our own first: a refused request leaves
    // the issuer's buffer as it was.
    std::vector<uint8_t> answer(length);
    uint32_t actual = 0;
    testing::count_device_request();
    const UsbStatus status =
        link_->control_in(static_cast<uint8_t>(b.uOffset), static_cast<uint16_t>(b.uIndex),
                          answer.data(), static_cast<uint16_t>(length), &actual);
    if (status != UsbStatus::kOk) {
      note_failure(status);
      return IoStart::kRefused;
    }
    if (actual > length) actual = length;
    if (actual != 0) std::memcpy(data, answer.data(), actual);
    req->complete(true, actual);
    return IoStart::kCompleted;
  }

  IoStart write_registers(const uint8_t block[kIoBlockSize], const uint8_t* data,
                          IoRequest* req) override {
    const IoBlock b = decode_io_block(block);
    if (b.uLength > kMaxControlLength || b.uIndex > 0xFFFF || (b.uLength != 0 && data == nullptr) ||
        gone()) {
      return IoStart::kRefused;
    }
    testing::count_device_request();
    const UsbStatus status =
        link_->control_out(static_cast<uint8_t>(b.uOffset), static_cast<uint16_t>(b.uIndex), data,
                           static_cast<uint16_t>(b.uLength));
    if (status != UsbStatus::kOk) {
      note_failure(status);
      return IoStart::kRefused;
    }
    req->complete(true, b.uLength);
    return IoStart::kCompleted;
  }

  IoStart read_bulk(uint8_t* buffer, uint32_t length, IoRequest* req) override {
    return start(UsbPipe::kBulkIn, buffer, length, req);
  }

  IoStart write_bulk(const uint8_t* data, uint32_t length, IoRequest* req) override {
    // The link only reads an OUT transfer's buffer.
    return start(UsbPipe::kBulkOut, const_cast<uint8_t*>(data), length, req);
  }

  IoStart wait_on_device_event(uint8_t* buffer, uint32_t length, IoRequest* req) override {
    return start(UsbPipe::kInterruptIn, buffer, length, req);
  }

  void cancel(IoRequest* req) override {
    uint64_t token = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = pending_.find(req);
      if (it == pending_.end()) return;
      it->second.cancel_requested = true;
      token = it->second.token;
    }
    // Outside the lock: the link may be delivering this very completion, which needs it.
    link_->cancel(token);
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] {
      auto it = pending_.find(req);
      return it == pending_.end() || it->second.token != token;
    });
  }

 private:
  bool gone() {
    std::lock_guard<std::mutex> lock(mutex_);
    return gone_;
  }

  void note_failure(UsbStatus status) {
    if (status != UsbStatus::kGone) return;
    std::lock_guard<std::mutex> lock(mutex_);
    gone_ = true;
  }

  IoStart start(UsbPipe pipe, uint8_t* buffer, uint32_t length, IoRequest* req) {
    if (length != 0 && buffer == nullptr) return IoStart::kRefused;
    uint64_t token = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (gone_ || pending_.count(req) != 0) return IoStart::kRefused;
      token = g_last_token.fetch_add(1, std::memory_order_relaxed) + 1;
      // Recorded before the transfer starts: its completion may come before submit()
      // returns.
      pending_[req] = Pending{token, false};
    }
    testing::count_device_request();
    const UsbStatus status = link_->submit(pipe, buffer, length, token,
                                           [this, req, token](UsbStatus outcome, uint32_t actual) {
                                             finish(req, token, outcome, actual);
                                           });
    if (status == UsbStatus::kOk) {
      // A cancel() that came while the transfer was being submitted reached the link
      // before the transfer existed there: ask again now that it does.
      bool again = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = pending_.find(req);
        again = it != pending_.end() && it->second.token == token && it->second.cancel_requested;
      }
      if (again) link_->cancel(token);
      return IoStart::kPending;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.erase(req);
    if (status == UsbStatus::kGone) gone_ = true;
    cv_.notify_all();
    return IoStart::kRefused;
  }

  void finish(IoRequest* req, uint64_t token, UsbStatus outcome, uint32_t actual) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(req);
    if (it == pending_.end() || it->second.token != token) return;  // not ours: the link erred
    if (outcome == UsbStatus::kGone) gone_ = true;
    const bool ok = outcome == UsbStatus::kOk;
    req->complete(ok, ok ? actual : 0);
    pending_.erase(it);
    cv_.notify_all();
  }

  const std::shared_ptr<UsbLink> link_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable cv_;
  struct Pending {
    uint64_t token;
    bool cancel_requested;
  };
  std::map<IoRequest*, Pending> pending_;
  bool gone_ = false;
};

}  // namespace

std::shared_ptr<StillImageDevice> make_usb_still_image_device(std::shared_ptr<UsbLink> link) {
  if (!link) return nullptr;
  return std::make_shared<UsbStillImageDevice>(std::move(link));
}

namespace {

// Open USB links by node. A camera's interface can be claimed once: every open of the
// same camera in this process shares the link (two objects on one port, a port opened
// again while a thread still holds the old handle). A node is named by its path, device
// number and inode, so that a camera plugged in again under a reused path gets a link
// of its own.
struct UsbLinks {
  std::mutex mutex;
  std::map<std::tuple<std::string, dev_t, ino_t>, std::weak_ptr<UsbLink>> links;
};

int shared_usb_link(const std::string& path, std::shared_ptr<UsbLink>* out) {
  static UsbLinks* links = new UsbLinks;  // never destroyed: devices may outlive main()
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  const auto key = std::make_tuple(path, st.st_rdev, st.st_ino);
  std::lock_guard<std::mutex> lock(links->mutex);
  for (auto it = links->links.begin(); it != links->links.end();) {
    it = it->second.expired() ? links->links.erase(it) : std::next(it);
  }
  auto found = links->links.find(key);
  if (found != links->links.end()) {
    *out = found->second.lock();
    if (*out) return 0;
  }
  std::unique_ptr<UsbLink> opened;
  const int rc = open_libusb_link(path, &opened);
  if (rc != 0) return rc;
  *out = std::move(opened);
  links->links[key] = *out;
  return 0;
}

int open_usb_device(const std::string& path, std::shared_ptr<StillImageDevice>* out) {
  std::shared_ptr<UsbLink> link;
  const int rc = shared_usb_link(path, &link);
  if (rc != 0) return rc;
  *out = make_usb_still_image_device(std::move(link));
  return 0;
}

bool usb_device_present(const std::string& path) {
  // A USB device node exists for as long as the device is on the bus; opening it here
  // would claim the camera's interface from whoever holds it.
  return ::access(path.c_str(), R_OK | W_OK) == 0;
}

}  // namespace

namespace detail {

const StillImageBackend kUsbBackend = {"usb", is_usb_device_node, open_usb_device,
                                       usb_device_present};

}  // namespace detail

}  // namespace plat
