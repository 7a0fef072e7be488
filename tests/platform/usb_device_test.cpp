// The still-image device over a USB link, against a fake link: how the driver's requests
// become transfers, pending requests and their cancellation, a device that leaves the
// bus. The libusb link itself needs a device; here only its refusals are exercised.
#include "platform/usb_link.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A USB link whose transfers the test finishes by hand, from a thread of its own as
// the event thread of a real link would.
class FakeUsbLink final : public plat::UsbLink {
 public:
  struct Control {
    bool in;
    uint8_t request;
    uint16_t index;
    uint16_t length;
    Bytes data;  // what was sent (OUT)
  };
  struct Transfer {
    plat::UsbPipe pipe;
    uint8_t* buffer;
    uint32_t length;
    uint64_t token;
    plat::UsbDone done;
    bool finished = false;
  };

  ~FakeUsbLink() override {
    for (auto& t : threads_) t.join();
  }

  void driver_version(uint32_t out[3]) override {
    out[0] = 1;
    out[1] = 0;
    out[2] = 26;
  }

  plat::UsbStatus control_in(uint8_t request, uint16_t index, uint8_t* data, uint16_t length,
                             uint32_t* actual) override {
    std::lock_guard<std::mutex> lock(mutex_);
    controls.push_back({true, request, index, length, {}});
    if (control_status != plat::UsbStatus::kOk) return control_status;
    const size_t n = std::min<size_t>(length, control_answer.size());
    std::memcpy(data, control_answer.data(), n);
    *actual = static_cast<uint32_t>(n);
    return plat::UsbStatus::kOk;
  }

  plat::UsbStatus control_out(uint8_t request, uint16_t index, const uint8_t* data,
                              uint16_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    controls.push_back({false, request, index, length, Bytes(data, data + length)});
    return control_status;
  }

  plat::UsbStatus submit(plat::UsbPipe pipe, uint8_t* buffer, uint32_t length, uint64_t token,
                         plat::UsbDone done) override {
    if (before_submit) before_submit(token);
    std::lock_guard<std::mutex> lock(mutex_);
    if (submit_status != plat::UsbStatus::kOk) return submit_status;
    transfers.push_back({pipe, buffer, length, token, std::move(done)});
    cv_.notify_all();
    return plat::UsbStatus::kOk;
  }

  void cancel(uint64_t token) override {
    std::lock_guard<std::mutex> lock(mutex_);
    cancels.push_back(token);
    cv_.notify_all();
    for (size_t i = 0; i < transfers.size(); ++i) {
      if (transfers[i].token == token && !transfers[i].finished) {
        // The withdrawal is reported later, from another thread.
        finish_later_locked(i, plat::UsbStatus::kCancelled, 0, {}, cancel_delay_ms);
      }
    }
  }

  // Finishes transfer `i` from another thread after `delay_ms`, copying `bytes` into an
  // IN transfer's buffer first.
  void finish_later(size_t i, plat::UsbStatus status, uint32_t actual, Bytes bytes = {},
                    int delay_ms = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    finish_later_locked(i, status, actual, std::move(bytes), delay_ms);
  }

  void wait_for_transfers(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return transfers.size() >= n; });
  }

  void wait_for_cancels(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return cancels.size() >= n; });
  }

  // Everything below is read by the test once the device calls have returned.
  std::vector<Control> controls;
  std::vector<Transfer> transfers;
  std::vector<uint64_t> cancels;
  Bytes control_answer;
  plat::UsbStatus control_status = plat::UsbStatus::kOk;
  plat::UsbStatus submit_status = plat::UsbStatus::kOk;
  std::function<void(uint64_t)> before_submit;
  int cancel_delay_ms = 30;

 private:
  void finish_later_locked(size_t i, plat::UsbStatus status, uint32_t actual, Bytes bytes,
                           int delay_ms) {
    transfers[i].finished = true;
    Transfer* t = &transfers[i];
    uint8_t* buffer = t->buffer;
    plat::UsbDone done = t->done;
    threads_.emplace_back([=] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
      done(status, actual);
    });
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
};

struct UsbDeviceTest : ::testing::Test {
  void SetUp() override {
    auto owned = std::make_unique<FakeUsbLink>();
    link = owned.get();
    device = plat::make_usb_still_image_device(std::move(owned));
    ASSERT_NE(device, nullptr);
  }

  static void block_of(uint32_t code, uint32_t length, uint32_t index, const void* data,
                       uint8_t out[plat::kIoBlockSize]) {
    plat::IoBlock b;
    b.uOffset = code;
    b.uLength = length;
    b.uIndex = index;
    plat::encode_io_block(b, data, out);
  }

  std::unique_ptr<plat::Event> event = plat::Event::create(true, false);
  FakeUsbLink* link = nullptr;  // owned by the device
  std::shared_ptr<plat::StillImageDevice> device;
};

TEST_F(UsbDeviceTest, VersionIsTheUsbLibrarysLittleEndian) {
  plat::IoRequest req(event.get());
  uint8_t out[plat::kDrvVersionSize] = {};
  ASSERT_EQ(device->get_version(out, &req), plat::IoStart::kCompleted);
  EXPECT_EQ(Bytes(out, out + 12), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 26, 0, 0, 0}));
  EXPECT_TRUE(event->is_set());
}

TEST_F(UsbDeviceTest, RegisterRequestsAreVendorControlTransfers) {
  link->control_answer = {0x43, 0x01, 0x02, 0x03};
  uint8_t answer[8];
  std::memset(answer, 0xEE, sizeof answer);
  uint8_t block[plat::kIoBlockSize];
  block_of(0x55, 8, 0, answer, block);
  plat::IoRequest read(event.get());
  ASSERT_EQ(device->read_registers(block, answer, sizeof answer, &read), plat::IoStart::kCompleted);
  EXPECT_TRUE(read.succeeded());
  EXPECT_EQ(read.transferred(), 4u);  // the device's count, not the one asked for
  EXPECT_EQ(Bytes(answer, answer + 5), (Bytes{0x43, 0x01, 0x02, 0x03, 0xEE}));

  // The issuer's room bounds the request even when uLength says more.
  block_of(0x01, 88, 7, answer, block);
  plat::IoRequest small(event.get());
  ASSERT_EQ(device->read_registers(block, answer, 2, &small), plat::IoStart::kCompleted);

  const uint8_t message[70] = {0x40, 0x00, 0x00, 0x00, 0x01, 0x02};
  block_of(0x10, sizeof message, 0, message, block);
  plat::IoRequest write(event.get());
  ASSERT_EQ(device->write_registers(block, message, &write), plat::IoStart::kCompleted);
  EXPECT_EQ(write.transferred(), sizeof message);

  ASSERT_EQ(link->controls.size(), 3u);
  EXPECT_TRUE(link->controls[0].in);
  EXPECT_EQ(link->controls[0].request, 0x55);
  EXPECT_EQ(link->controls[0].length, 8);
  EXPECT_EQ(link->controls[1].request, 0x01);
  EXPECT_EQ(link->controls[1].index, 7);
  EXPECT_EQ(link->controls[1].length, 2);
  EXPECT_FALSE(link->controls[2].in);
  EXPECT_EQ(link->controls[2].request, 0x10);
  EXPECT_EQ(link->controls[2].data, Bytes(message, message + sizeof message));
}

TEST_F(UsbDeviceTest, FailedControlTransferIsRefusedAndLeavesTheBufferAlone) {
  link->control_status = plat::UsbStatus::kFailed;
  uint8_t answer[4] = {9, 9, 9, 9};
  uint8_t block[plat::kIoBlockSize];
  block_of(0x55, 4, 0, answer, block);
  plat::IoRequest req(event.get());
  EXPECT_EQ(device->read_registers(block, answer, sizeof answer, &req), plat::IoStart::kRefused);
  EXPECT_EQ(Bytes(answer, answer + 4), (Bytes{9, 9, 9, 9}));
  EXPECT_FALSE(event->is_set());

  // Sizes the control pipe cannot carry never reach the bus.
  std::vector<uint8_t> big(0x10000);
  block_of(0x10, static_cast<uint32_t>(big.size()), 0, big.data(), block);
  EXPECT_EQ(device->write_registers(block, big.data(), &req), plat::IoStart::kRefused);
  block_of(0x10, 4, 0x10000, answer, block);
  EXPECT_EQ(device->write_registers(block, answer, &req), plat::IoStart::kRefused);
  EXPECT_EQ(link->controls.size(), 1u);
}

TEST_F(UsbDeviceTest, BulkTransfersCompleteLaterWithTheirCount) {
  uint8_t in[16] = {};
  plat::IoRequest read(event.get());
  ASSERT_EQ(device->read_bulk(in, sizeof in, &read), plat::IoStart::kPending);
  const uint8_t out[5] = {1, 2, 3, 4, 5};
  auto out_event = plat::Event::create(true, false);
  plat::IoRequest write(out_event.get());
  ASSERT_EQ(device->write_bulk(out, sizeof out, &write), plat::IoStart::kPending);
  ASSERT_EQ(link->transfers.size(), 2u);
  EXPECT_EQ(link->transfers[0].pipe, plat::UsbPipe::kBulkIn);
  EXPECT_EQ(link->transfers[0].length, 16u);
  EXPECT_EQ(link->transfers[1].pipe, plat::UsbPipe::kBulkOut);
  EXPECT_EQ(link->transfers[1].buffer, out);

  // A short read and a short write are reported as such.
  link->finish_later(0, plat::UsbStatus::kOk, 3, {7, 8, 9}, 10);
  link->finish_later(1, plat::UsbStatus::kOk, 4);
  ASSERT_EQ(event->wait(5000), plat::WaitResult::kGranted);
  EXPECT_TRUE(read.succeeded());
  EXPECT_EQ(read.transferred(), 3u);
  EXPECT_EQ(Bytes(in, in + 4), (Bytes{7, 8, 9, 0}));
  ASSERT_EQ(out_event->wait(5000), plat::WaitResult::kGranted);
  EXPECT_EQ(write.transferred(), 4u);

  // A bus error completes unsuccessfully with nothing counted.
  auto e = plat::Event::create(true, false);
  plat::IoRequest failed(e.get());
  ASSERT_EQ(device->wait_on_device_event(in, 8, &failed), plat::IoStart::kPending);
  EXPECT_EQ(link->transfers[2].pipe, plat::UsbPipe::kInterruptIn);
  link->finish_later(2, plat::UsbStatus::kFailed, 5);
  ASSERT_EQ(e->wait(5000), plat::WaitResult::kGranted);
  EXPECT_FALSE(failed.succeeded());
  EXPECT_EQ(failed.transferred(), 0u);
}

TEST_F(UsbDeviceTest, CancelReturnsOnlyAfterTheLinkLetGoOfTheRequest) {
  link->cancel_delay_ms = 50;
  auto buffer = std::make_unique<uint8_t[]>(64);
  plat::IoRequest wait(event.get());
  ASSERT_EQ(device->wait_on_device_event(buffer.get(), 64, &wait), plat::IoStart::kPending);
  device->cancel(&wait);
  // The withdrawal has been reported by the time cancel() returns.
  EXPECT_TRUE(event->is_set());
  EXPECT_FALSE(wait.succeeded());
  buffer.reset();

  // Cancelling again, or a request the device never saw, does nothing.
  device->cancel(&wait);
  plat::IoRequest unknown(event.get());
  device->cancel(&unknown);
  EXPECT_EQ(link->cancels.size(), 1u);
}

TEST_F(UsbDeviceTest, CancelThatComesWhileTheTransferIsSubmittedIsNotLost) {
  // The cancel reaches the link before the transfer exists there (a real link ignores
  // it then); the device must ask again once submit() returned, or the waiter hangs.
  std::thread canceller;
  plat::IoRequest wait(event.get());
  link->before_submit = [&](uint64_t) {
    canceller = std::thread([&] { device->cancel(&wait); });
    link->wait_for_cancels(1);
  };
  uint8_t buffer[64];
  ASSERT_EQ(device->wait_on_device_event(buffer, sizeof buffer, &wait), plat::IoStart::kPending);
  canceller.join();
  EXPECT_EQ(link->cancels.size(), 2u);
  EXPECT_TRUE(event->is_set());
  EXPECT_FALSE(wait.succeeded());
}

TEST_F(UsbDeviceTest, DeviceGoneFailsItsTransferAndRefusesLaterRequests) {
  uint8_t buffer[16];
  plat::IoRequest read(event.get());
  ASSERT_EQ(device->read_bulk(buffer, sizeof buffer, &read), plat::IoStart::kPending);
  link->finish_later(0, plat::UsbStatus::kGone, 0);
  ASSERT_EQ(event->wait(5000), plat::WaitResult::kGranted);
  EXPECT_FALSE(read.succeeded());

  auto e = plat::Event::create(true, false);
  plat::IoRequest later(e.get());
  EXPECT_EQ(device->read_bulk(buffer, sizeof buffer, &later), plat::IoStart::kRefused);
  uint8_t block[plat::kIoBlockSize];
  UsbDeviceTest::block_of(0x55, 1, 0, buffer, block);
  EXPECT_EQ(device->read_registers(block, buffer, 1, &later), plat::IoStart::kRefused);
  EXPECT_EQ(link->transfers.size(), 1u);
  EXPECT_TRUE(link->controls.empty());
  EXPECT_FALSE(e->is_set());
}

TEST_F(UsbDeviceTest, RefusedSubmitLeavesNothingPending) {
  link->submit_status = plat::UsbStatus::kFailed;
  uint8_t buffer[8];
  plat::IoRequest read(event.get());
  EXPECT_EQ(device->read_bulk(buffer, sizeof buffer, &read), plat::IoStart::kRefused);
  device->cancel(&read);  // nothing to wait for
  EXPECT_TRUE(link->cancels.empty());
  EXPECT_FALSE(event->is_set());
}

TEST_F(UsbDeviceTest, ClosingTheDeviceWithdrawsWhatIsStillPending) {
  uint8_t buffer[64];
  plat::IoRequest wait(event.get());
  ASSERT_EQ(device->wait_on_device_event(buffer, sizeof buffer, &wait), plat::IoStart::kPending);
  device.reset();  // returns once the link reported the withdrawal
  EXPECT_TRUE(event->is_set());
  EXPECT_FALSE(wait.succeeded());
}

TEST(UsbLibusbLink, NodesThatAreNoUsbDeviceFailToOpen) {
  std::unique_ptr<plat::UsbLink> link;
  EXPECT_EQ(plat::open_libusb_link("/nonexistent/bus/usb/001/002", &link), ENOENT);
  EXPECT_EQ(link, nullptr);
  // A character device that is no USB device: libusb refuses to wrap it.
  EXPECT_EQ(plat::open_libusb_link("/dev/null", &link), ENODEV);
  EXPECT_EQ(link, nullptr);
  EXPECT_FALSE(plat::is_usb_device_node("/dev/null"));

  // Port names choose the backend: /dev/null is neither socket nor USB device node.
  std::shared_ptr<plat::StillImageDevice> device;
  EXPECT_EQ(plat::open_still_image_device("/dev/null", &device), ENOENT);
  EXPECT_FALSE(plat::still_image_device_present("/dev/null"));
}

}  // namespace
