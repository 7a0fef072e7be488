// The still-image device interface: request record layout, backend choice by name,
// and the scripted test device that the library's tests are built on.
#include "platform/still_image.h"

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/clock.h"
#include "platform/testing.h"
#include "support/scripted_device.h"

namespace {

using testsupport::Bytes;
using testsupport::ScriptedDevice;

// The encoder writes four little-endian 32-bit words in the order offset, length, data address,
// index. For example, uOffset 0x11223344 comes out as 44 33 22 11 in bytes 0 to 3, and uIndex
// 0x01020304 comes out as 04 03 02 01 in bytes 12 to 15.
TEST(IoBlock, LaidOutLittleEndianByteByByte) {
  plat::IoBlock block;
  block.uOffset = 0x11223344;
  block.uLength = 0xA1B2C3D4;
  block.uIndex = 0x01020304;
  const uint8_t data[1] = {0};
  uint8_t raw[plat::kIoBlockSize];
  plat::encode_io_block(block, data, raw);

  // Bytes 8 to 11 hold the address of the data buffer, not its contents, and only the address's
  // low 32 bits are compared.
  const uintptr_t p = reinterpret_cast<uintptr_t>(data);
  const uint8_t expected[plat::kIoBlockSize] = {0x44,
                                                0x33,
                                                0x22,
                                                0x11,
                                                0xD4,
                                                0xC3,
                                                0xB2,
                                                0xA1,
                                                static_cast<uint8_t>(p),
                                                static_cast<uint8_t>(p >> 8),
                                                static_cast<uint8_t>(p >> 16),
                                                static_cast<uint8_t>(p >> 24),
                                                0x04,
                                                0x03,
                                                0x02,
                                                0x01};
  EXPECT_EQ(Bytes(raw, raw + 16), Bytes(expected, expected + 16));

  // The round trip is checked only for the three numeric fields; the address word is not compared
  // after decoding.
  const plat::IoBlock back = plat::decode_io_block(raw);
  EXPECT_EQ(back.uOffset, block.uOffset);
  EXPECT_EQ(back.uLength, block.uLength);
  EXPECT_EQ(back.uIndex, block.uIndex);
}

TEST(OpenStillImageDevice, ChoosesRegisteredDevicesAndRefusesOtherNames) {
  std::shared_ptr<plat::StillImageDevice> dev;
  // A failed open reports ENOENT and leaves the out pointer null.
  EXPECT_EQ(plat::open_still_image_device("/nonexistent/port", &dev), ENOENT);
  EXPECT_EQ(dev, nullptr);
  EXPECT_FALSE(plat::still_image_device_present("/nonexistent/port"));
  // A plain file is no device.
  EXPECT_EQ(plat::open_still_image_device("/dev/null", &dev), ENOENT);

  {
    // The name stays registered only while `scripted` is held, so the end of this block is what
    // removes it.
    auto scripted = ScriptedDevice::Register("sti-test-port");
    EXPECT_TRUE(plat::still_image_device_present("sti-test-port"));
    // Opens() counts handles the scripted device has handed out, so it shows whether a call opened
    // the device.
    EXPECT_EQ(scripted->Opens(), 0u) << "a presence check keeps no handle";
    ASSERT_EQ(plat::open_still_image_device("sti-test-port", &dev), 0);
    EXPECT_NE(dev, nullptr);
    EXPECT_EQ(scripted->Opens(), 1u);

    // The injected fault hits only the next open. The count stays at 1, so the failed open never
    // reached the scripted device.
    plat::testing::fail_next(plat::testing::Fault::kDeviceOpen);
    std::shared_ptr<plat::StillImageDevice> failed;
    EXPECT_NE(plat::open_still_image_device("sti-test-port", &failed), 0);
    EXPECT_EQ(failed, nullptr);
    EXPECT_EQ(scripted->Opens(), 1u);
  }
  // Unregistered with the scripted device's end.
  std::shared_ptr<plat::StillImageDevice> gone;
  EXPECT_EQ(plat::open_still_image_device("sti-test-port", &gone), ENOENT);
  EXPECT_FALSE(plat::still_image_device_present("sti-test-port"));
}

// A socket whose owner never takes the connection or never answers the greeting (a
// stopped daemon, a socket of some other program) fails the open after its time limit
// instead of hanging the caller; the limit runs on the replaceable clock.
TEST(OpenStillImageDevice, SocketThatNeverAnswersFailsTheOpenInTime) {
  // mkdtemp fills in the six X's in place, which is why the template is a writable array.
  char dir[] = "/tmp/sti-silent-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/silent.sock";
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy includes the terminating NUL; the path is about 34 characters, far below sun_path's
  // size.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 8), 0);  // connections queue up; none is ever accepted

  // A factor of 1000 lets the open's time limit run out in a thousandth of the real time, and
  // ScopedClock installs the clock only until the end of this scope.
  plat::ScaledClock fast(1000);
  plat::ScopedClock scoped(&fast);
  std::shared_ptr<plat::StillImageDevice> dev;
  EXPECT_EQ(plat::open_still_image_device(path, &dev), ETIMEDOUT);
  EXPECT_EQ(dev, nullptr);
  EXPECT_FALSE(plat::still_image_device_present(path));

  // The listener is closed and its socket file unlinked first, because rmdir removes only an empty
  // folder.
  close(listener);
  unlink(path.c_str());
  rmdir(dir);
}

// The scripted device itself: what the library's byte-for-byte tests rely on.
class ScriptedDeviceTest : public ::testing::Test {
 protected:
  // Each test gets a freshly registered device and an open handle to it. event_ starts unset and
  // is reset by hand between requests.
  void SetUp() override {
    device_ = ScriptedDevice::Register("scripted-selftest");
    ASSERT_EQ(plat::open_still_image_device("scripted-selftest", &handle_), 0);
    event_ = plat::Event::create(true, false);
  }
  std::shared_ptr<ScriptedDevice> device_;
  std::shared_ptr<plat::StillImageDevice> handle_;
  std::unique_ptr<plat::Event> event_;
};

// The write step answers at once. The read step is answered later: its 20 is a delay that the last
// test shows running on the installed clock.
TEST_F(ScriptedDeviceTest, ServesStepsInOrderAtOnceAndLater) {
  device_->Expect({testsupport::WriteRegister(0x10, {1, 2, 3}),
                   testsupport::ReadBulk(8, {9, 8, 7}).Pending(20)});
  uint8_t block[plat::kIoBlockSize];
  const uint8_t out[3] = {1, 2, 3};
  // The initializer fills offset, length and index in that order, so the register address is 0x10
  // and the length is 3.
  plat::encode_io_block({0x10, 3, 0}, out, block);
  plat::IoRequest w(event_.get());
  EXPECT_EQ(handle_->write_registers(block, out, &w), plat::IoStart::kCompleted);
  EXPECT_TRUE(event_->is_set());
  EXPECT_EQ(w.transferred(), 3u);

  event_->reset();
  uint8_t in[8] = {};
  plat::IoRequest r(event_.get());
  EXPECT_EQ(handle_->read_bulk(in, 8, &r), plat::IoStart::kPending);
  ASSERT_EQ(event_->wait(plat::kInfinite), plat::WaitResult::kGranted);
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(r.transferred(), 3u) << "a shorter reply is a short transfer";
  EXPECT_EQ(Bytes(in, in + 3), (Bytes{9, 8, 7}));
  // Verify() fails the test if any scripted step was left unused.
  device_->Verify();
}

// A mismatch is reported as a non-fatal failure naming the step number and the step, and the
// request is refused. The step is not used up, so StepsLeft stays 1 and the correct bytes sent
// afterwards still match step 1.
TEST_F(ScriptedDeviceTest, UnexpectedRequestFailsTheTestNamingTheStep) {
  device_->Expect({testsupport::WriteBulk({1, 2})});
  const uint8_t other[2] = {1, 3};
  plat::IoRequest r(event_.get());
  plat::IoStart start = plat::IoStart::kCompleted;
  EXPECT_NONFATAL_FAILURE(start = handle_->write_bulk(other, 2, &r),
                          "step 1 WriteBulk(length 2) got other bytes");
  EXPECT_EQ(start, plat::IoStart::kRefused);
  EXPECT_EQ(device_->StepsLeft(), 1u);
  EXPECT_NONFATAL_FAILURE(device_->Verify(), "1 step(s) not used");
  // Leave the script used up so the fixture ends clean.
  const uint8_t right[2] = {1, 2};
  EXPECT_EQ(handle_->write_bulk(right, 2, &r), plat::IoStart::kCompleted);
}

// A Never() step leaves the request pending until it is cancelled. cancel() completes the request
// unsuccessfully before it returns, so Outstanding drops to 0 right away.
TEST_F(ScriptedDeviceTest, CancelWithdrawsANeverCompletingRequest) {
  device_->Expect({testsupport::ReadBulk(4, {1, 2, 3, 4}).Never()});
  auto buffer = std::make_unique<uint8_t[]>(4);
  plat::IoRequest r(event_.get());
  EXPECT_EQ(handle_->read_bulk(buffer.get(), 4, &r), plat::IoStart::kPending);
  EXPECT_EQ(device_->Outstanding(), 1u);
  handle_->cancel(&r);
  EXPECT_FALSE(r.succeeded());
  EXPECT_EQ(device_->Cancellations(), 1u);
  EXPECT_EQ(device_->Outstanding(), 0u);
  buffer.reset();       // released after cancel: the device must never write here again
  handle_->cancel(&r);  // a second cancel does nothing
  EXPECT_EQ(device_->Cancellations(), 1u);
}

// A piece queued before the wait is delivered at once with its own length, 2 bytes. With nothing
// queued, the wait stays pending until QueueInterrupt, called from another thread, completes it
// with those 3 bytes.
TEST_F(ScriptedDeviceTest, InterruptWaitStaysPendingUntilAPieceIsQueued) {
  device_->QueueInterrupt({0xAA, 0xBB});
  uint8_t buf[8] = {};
  plat::IoRequest first(event_.get());
  EXPECT_EQ(handle_->wait_on_device_event(buf, 8, &first), plat::IoStart::kCompleted);
  EXPECT_EQ(first.transferred(), 2u);

  // A second event is used because the first completion has already set event_, which would end
  // this wait immediately.
  auto ev = plat::Event::create(true, false);
  plat::IoRequest second(ev.get());
  EXPECT_EQ(handle_->wait_on_device_event(buf, 8, &second), plat::IoStart::kPending);
  EXPECT_EQ(device_->InterruptWaiters(), 1u);
  std::thread feeder([this] { device_->QueueInterrupt({1, 2, 3}); });
  EXPECT_EQ(ev->wait(plat::kInfinite), plat::WaitResult::kGranted);
  feeder.join();
  EXPECT_EQ(second.transferred(), 3u);
  EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{1, 2, 3}));
}

// Unplug() completes every pending wait unsuccessfully and signals its event. From then on, new
// requests are refused rather than left pending.
TEST_F(ScriptedDeviceTest, UnplugFailsWaitersAndRefusesLaterRequests) {
  uint8_t buf[4];
  plat::IoRequest waiter(event_.get());
  EXPECT_EQ(handle_->wait_on_device_event(buf, 4, &waiter), plat::IoStart::kPending);
  device_->Unplug();
  EXPECT_TRUE(event_->is_set());
  EXPECT_FALSE(waiter.succeeded());
  plat::IoRequest later(event_.get());
  EXPECT_EQ(handle_->read_bulk(buf, 4, &later), plat::IoStart::kRefused);
}

// wait(0) only polls the event. The request completes when the installed clock has moved 500 on
// from the read: after 499 it is still pending, and one more completes it.
TEST_F(ScriptedDeviceTest, PendingDelayFollowsTheInstalledClock) {
  plat::ManualClock clock(1000);
  plat::ScopedClock scoped(&clock);
  device_->Expect({testsupport::ReadBulk(2, {5, 6}).Pending(500)});
  uint8_t buf[2] = {};
  plat::IoRequest r(event_.get());
  ASSERT_EQ(handle_->read_bulk(buf, 2, &r), plat::IoStart::kPending);
  EXPECT_EQ(event_->wait(0), plat::WaitResult::kTimeout);
  clock.advance(499);
  EXPECT_EQ(event_->wait(0), plat::WaitResult::kTimeout);
  clock.advance(1);
  EXPECT_EQ(event_->wait(plat::kInfinite), plat::WaitResult::kGranted);
  EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{5, 6}));
}

// The message is a 64-byte header followed by the payload, so a 1-byte payload gives 65 bytes. The
// header holds 1 as a 32-bit little-endian word, then 0x0302 as 02 03, then 0x01020304 as 04 03 02
// 01, then zeros up to byte 64.
TEST(TransportMessage, HeaderThenPayload) {
  const Bytes m = testsupport::TransportMessage(0x0302, 0x01020304, {0xEE});
  ASSERT_EQ(m.size(), 65u);
  EXPECT_EQ(Bytes(m.begin(), m.begin() + 10),
            (Bytes{1, 0, 0, 0, 0x02, 0x03, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(Bytes(m.begin() + 10, m.begin() + 64), Bytes(54, 0));
  EXPECT_EQ(m[64], 0xEE);
}

}  // namespace
