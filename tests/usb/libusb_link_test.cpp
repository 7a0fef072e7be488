// The still-image device on the libusb link, against an emulated kernel (umockdev):
// the port name chooses the USB backend, the camera's interface is found and claimed,
// register requests become vendor control transfers with the exact setup bytes, bulk
// and interrupt transfers move their bytes, a pending interrupt wait is withdrawn and
// cancel() returns once libusb reported it, a device that leaves the bus fails what is
// in flight and refuses the rest, and closing leaves no thread or descriptor behind.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/still_image.h"
#include "platform/usb_link.h"
#include "support/test_bytes.h"
#include "usb/usbfs_device.h"

namespace {

using testsupport::Pattern;
using usbtest::Bytes;
using usbtest::Interface;

constexpr uint8_t kStillImageClass = 6;
constexpr uint8_t kMassStorageClass = 8;
constexpr uint8_t kHidClass = 3;
constexpr uint8_t kVendorClass = 0xFF;
constexpr uint8_t kBulkPipe = 2;
constexpr uint8_t kInterruptPipe = 3;
// Vendor requests to the device, IN and OUT.
constexpr uint8_t kVendorIn = 0xC0;
constexpr uint8_t kVendorOut = 0x40;
// A generous bound for completions that come within milliseconds.
constexpr uint32_t kWaitMs = 5000;

Interface CameraInterface(uint8_t number, uint8_t cls, uint8_t bulk_in, uint8_t bulk_out,
                          uint8_t interrupt_in) {
  return {
      number, cls, {{bulk_in, kBulkPipe}, {bulk_out, kBulkPipe}, {interrupt_in, kInterruptPipe}}};
}

// The process's open descriptors ("number -> target") and threads (ids).
std::set<std::string> Entries(const char* folder, bool with_target) {
  std::set<std::string> out;
  DIR* dir = opendir(folder);
  if (dir == nullptr) return out;
  const int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.' || (with_target && std::atoi(e->d_name) == own)) continue;
    std::string entry = e->d_name;
    if (with_target) {
      char target[512];
      const ssize_t n = readlinkat(own, e->d_name, target, sizeof target - 1);
      entry += " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    out.insert(entry);
  }
  closedir(dir);
  return out;
}

struct Resources {
  std::set<std::string> fds = Entries("/proc/self/fd", true);
  std::set<std::string> threads = Entries("/proc/self/task", false);
};

std::vector<std::string> Added(const std::set<std::string>& before,
                               const std::set<std::string>& now) {
  std::vector<std::string> added;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  return added;
}

// Fails the test for descriptors and threads that came after `before` and are still
// there once the process settled (two seconds at most): umockdev closes its own end
// of a node's connection on its worker thread shortly after the node was closed, and
// the threads of a testbed that was just destroyed may still be ending.
void ExpectNothingLeftSince(const Resources& before) {
  Resources now;
  for (int i = 0; i < 200; ++i) {
    if (Added(before.fds, now.fds).empty() && Added(before.threads, now.threads).empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = Resources();
  }
  EXPECT_EQ(Added(before.fds, now.fds), std::vector<std::string>()) << "descriptors left open";
  EXPECT_EQ(Added(before.threads, now.threads), std::vector<std::string>())
      << "threads left running";
}

// One request with its own completion event.
struct Request {
  std::unique_ptr<plat::Event> event = plat::Event::create(true, false);
  plat::IoRequest io{event.get()};
  bool Wait() { return event->wait(kWaitMs) == plat::WaitResult::kGranted; }
};

class LibusbLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(usbtest::UnderUmockdev())
        << "this program needs umockdev's preload library: run it under umockdev-wrapper "
           "(ctest does)";
  }

  void TearDown() override {
    device.reset();
    if (usb) usb->Verify();
  }

  // Puts the camera on the bus as 001/002: one interface of the still-image class.
  void Plug() {
    usb = std::make_unique<usbtest::UsbfsDevice>(
        1, 2, usbtest::Descriptors({CameraInterface(0, kStillImageClass, 0x81, 0x02, 0x83)}));
    ASSERT_TRUE(usb->ok());
  }

  void PlugAndOpen() {
    Plug();
    ASSERT_EQ(plat::open_still_image_device(usb->node(), &device), 0);
    ASSERT_NE(device, nullptr);
  }

  plat::IoStart ReadRegisters(uint32_t code, uint32_t length, uint32_t index, uint8_t* data,
                              uint32_t room, Request* r) {
    uint8_t block[plat::kIoBlockSize];
    plat::encode_io_block({code, length, index}, data, block);
    return device->read_registers(block, data, room, &r->io);
  }

  plat::IoStart WriteRegisters(uint32_t code, uint32_t index, const Bytes& data, Request* r) {
    uint8_t block[plat::kIoBlockSize];
    plat::encode_io_block({code, static_cast<uint32_t>(data.size()), index}, data.data(), block);
    return device->write_registers(block, data.empty() ? nullptr : data.data(), &r->io);
  }

  std::unique_ptr<usbtest::UsbfsDevice> usb;
  std::shared_ptr<plat::StillImageDevice> device;
};

TEST_F(LibusbLinkTest, PortNameOfTheNodeSelectsTheUsbBackend) {
  Plug();
  // umockdev shows the node as the character device of its sysfs "dev" attribute.
  EXPECT_TRUE(plat::is_usb_device_node(usb->node()));
  EXPECT_TRUE(plat::still_image_device_present(usb->node()));
  EXPECT_FALSE(plat::is_usb_device_node("/dev/bus/usb/001/077"));
  std::shared_ptr<plat::StillImageDevice> none;
  EXPECT_EQ(plat::open_still_image_device("/dev/bus/usb/001/077", &none), ENOENT);

  // The link refuses a descriptor that is no character device, whatever its path.
  char path[] = "/tmp/libusb_link_test.XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::unique_ptr<plat::UsbLink> link;
  EXPECT_EQ(plat::open_libusb_link(path, &link), ENODEV);
  EXPECT_EQ(link, nullptr);
  unlink(path);
}

TEST_F(LibusbLinkTest, OpenFindsTheCameraInterfaceAndItsPipes) {
  struct Case {
    const char* name;
    std::vector<Interface> interfaces;
    int claim_error;  // the kernel refuses the claim with this
    int rc;           // open's result
    unsigned interface;
    uint8_t bulk_in, bulk_out, interrupt_in;
  };
  const Case cases[] = {
      {"one still-image interface",
       {CameraInterface(0, kStillImageClass, 0x81, 0x02, 0x83)},
       0,
       0,
       0,
       0x81,
       0x02,
       0x83},
      {"only a vendor-class interface has all three pipes",
       {{0, kMassStorageClass, {{0x81, kBulkPipe}, {0x02, kBulkPipe}}},
        CameraInterface(1, kVendorClass, 0x84, 0x05, 0x86)},
       0,
       0,
       1,
       0x84,
       0x05,
       0x86},
      {"the still-image interface before an earlier vendor one",
       {CameraInterface(0, kVendorClass, 0x81, 0x02, 0x83),
        CameraInterface(1, kStillImageClass, 0x84, 0x05, 0x86)},
       0,
       0,
       1,
       0x84,
       0x05,
       0x86},
      {"no interface with all three pipes (interrupt OUT, pipes spread)",
       {{0, kStillImageClass, {{0x81, kBulkPipe}, {0x02, kBulkPipe}, {0x03, kInterruptPipe}}},
        {1, kHidClass, {{0x84, kInterruptPipe}}}},
       0,
       ENXIO,
       0,
       0,
       0,
       0},
      {"the interface is claimed elsewhere",
       {CameraInterface(0, kStillImageClass, 0x81, 0x02, 0x83)},
       EBUSY,
       EBUSY,
       0,
       0,
       0,
       0},
  };
  int address = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    usbtest::UsbfsDevice dev(1, address++, usbtest::Descriptors(c.interfaces));
    ASSERT_TRUE(dev.ok());
    if (c.claim_error != 0) dev.RefuseClaim(c.claim_error);
    const Resources before;
    std::shared_ptr<plat::StillImageDevice> camera;
    ASSERT_EQ(plat::open_still_image_device(dev.node(), &camera), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(camera, nullptr);
      EXPECT_TRUE(dev.claimed().empty());
      ExpectNothingLeftSince(before);
      dev.Verify();
      continue;
    }
    // One transfer on each pipe shows which endpoints were found.
    dev.Expect({usbtest::BulkIn(c.bulk_in, 8, {1, 2}), usbtest::BulkOut(c.bulk_out, {9}),
                usbtest::InterruptIn(c.interrupt_in, 8, {7})});
    uint8_t in[8] = {};
    Request read, write, wait;
    ASSERT_EQ(camera->read_bulk(in, sizeof in, &read.io), plat::IoStart::kPending);
    ASSERT_TRUE(read.Wait());
    const uint8_t out[1] = {9};
    ASSERT_EQ(camera->write_bulk(out, sizeof out, &write.io), plat::IoStart::kPending);
    ASSERT_TRUE(write.Wait());
    uint8_t event[8] = {};
    ASSERT_EQ(camera->wait_on_device_event(event, sizeof event, &wait.io), plat::IoStart::kPending);
    ASSERT_TRUE(wait.Wait());
    EXPECT_TRUE(read.io.succeeded() && write.io.succeeded() && wait.io.succeeded());
    EXPECT_EQ(event[0], 7);
    camera.reset();
    EXPECT_EQ(dev.claimed(), std::vector<unsigned>{c.interface});
    EXPECT_EQ(dev.released(), std::vector<unsigned>{c.interface});
    dev.Verify();
  }
}

TEST_F(LibusbLinkTest, RegisterRequestsAreVendorControlTransfersWithTheirSetupBytes) {
  PlugAndOpen();
  struct Case {
    const char* name;
    bool write;
    uint32_t code, length, index, room;
    Bytes data;   // read: the device's answer; write: the bytes sent
    Bytes setup;  // as it must travel
    uint32_t transferred;
  };
  const Case cases[] = {
      {"read, the device answers short",
       false,
       0x55,
       8,
       0,
       8,
       {0x43, 0x01, 0x02, 0x03},
       usbtest::Setup(kVendorIn, 0x55, 0, 0, 8),
       4},
      {"read: low byte of the code, index, the issuer's room bounds wLength",
       false,
       0x1A7,
       88,
       0x1234,
       2,
       {0x05, 0x06},
       usbtest::Setup(kVendorIn, 0xA7, 0, 0x1234, 2),
       2},
      {"write of a whole message", true, 0x10, 70, 7, 0, Pattern(70, 0x40),
       usbtest::Setup(kVendorOut, 0x10, 0, 7, 70), 70},
      {"write without data, the largest index",
       true,
       0x11,
       0,
       0xFFFF,
       0,
       {},
       usbtest::Setup(kVendorOut, 0x11, 0, 0xFFFF, 0),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    if (c.write) {
      usb->Expect({usbtest::ControlOut(c.setup, c.data)});
      ASSERT_EQ(WriteRegisters(c.code, c.index, c.data, &r), plat::IoStart::kCompleted);
    } else {
      usb->Expect({usbtest::ControlIn(c.setup, c.data)});
      Bytes answer(c.room + 4, 0xEE);
      ASSERT_EQ(ReadRegisters(c.code, c.length, c.index, answer.data(), c.room, &r),
                plat::IoStart::kCompleted);
      Bytes want = c.data;
      want.resize(answer.size(), 0xEE);
      EXPECT_EQ(answer, want);
    }
    EXPECT_TRUE(r.event->is_set());
    EXPECT_TRUE(r.io.succeeded());
    EXPECT_EQ(r.io.transferred(), c.transferred);
    EXPECT_TRUE(usb->done());
  }

  // The driver version is the USB library's own.
  Request v;
  uint8_t version[plat::kDrvVersionSize] = {};
  ASSERT_EQ(device->get_version(version, &v.io), plat::IoStart::kCompleted);
  EXPECT_EQ(version[0], 1);
}

TEST_F(LibusbLinkTest, StalledControlTransferIsRefusedAndTheDeviceStaysUsable) {
  PlugAndOpen();
  usb->Expect({usbtest::ControlIn(usbtest::Setup(kVendorIn, 0x55, 0, 0, 4), {1, 2}, -EPIPE),
               usbtest::ControlOut(usbtest::Setup(kVendorOut, 0x10, 0, 0, 2), {1, 2}, -EPIPE),
               usbtest::ControlIn(usbtest::Setup(kVendorIn, 0x55, 0, 0, 4), {0x43})});
  uint8_t answer[4] = {9, 9, 9, 9};
  Request read;
  EXPECT_EQ(ReadRegisters(0x55, 4, 0, answer, sizeof answer, &read), plat::IoStart::kRefused);
  EXPECT_EQ(Bytes(answer, answer + 4), (Bytes{9, 9, 9, 9}));
  Request write;
  EXPECT_EQ(WriteRegisters(0x10, 0, {1, 2}, &write), plat::IoStart::kRefused);
  EXPECT_FALSE(read.event->is_set());
  EXPECT_FALSE(write.event->is_set());

  Request again;
  ASSERT_EQ(ReadRegisters(0x55, 4, 0, answer, sizeof answer, &again), plat::IoStart::kCompleted);
  EXPECT_EQ(again.io.transferred(), 1u);
  EXPECT_EQ(answer[0], 0x43);
}

TEST_F(LibusbLinkTest, BulkTransfersMoveTheirBytesBothWays) {
  PlugAndOpen();
  const Bytes big_in = Pattern(65536, 3);
  const Bytes big_out = Pattern(65536, 5);
  usb->Expect({usbtest::BulkIn(0x81, 512, {1, 2, 3, 4, 5}),  // short read
               usbtest::BulkIn(0x81, 65536, big_in),         // whole
               usbtest::BulkIn(0x81, 64, {}, -EPIPE),        // stall
               usbtest::BulkOut(0x02, {0x10, 0x20, 0x30}),   // whole
               usbtest::BulkOut(0x02, big_out, 60000)});     // short write

  Bytes in(512, 0xEE);
  Request short_read;
  ASSERT_EQ(device->read_bulk(in.data(), 512, &short_read.io), plat::IoStart::kPending);
  ASSERT_TRUE(short_read.Wait());
  EXPECT_TRUE(short_read.io.succeeded());
  EXPECT_EQ(short_read.io.transferred(), 5u);
  EXPECT_EQ(Bytes(in.begin(), in.begin() + 6), (Bytes{1, 2, 3, 4, 5, 0xEE}));

  Bytes whole(65536);
  Request full_read;
  ASSERT_EQ(device->read_bulk(whole.data(), 65536, &full_read.io), plat::IoStart::kPending);
  ASSERT_TRUE(full_read.Wait());
  EXPECT_EQ(full_read.io.transferred(), 65536u);
  EXPECT_TRUE(whole == big_in);

  Request stalled;
  ASSERT_EQ(device->read_bulk(in.data(), 64, &stalled.io), plat::IoStart::kPending);
  ASSERT_TRUE(stalled.Wait());
  EXPECT_FALSE(stalled.io.succeeded());
  EXPECT_EQ(stalled.io.transferred(), 0u);

  const uint8_t small[3] = {0x10, 0x20, 0x30};
  Request write;
  ASSERT_EQ(device->write_bulk(small, sizeof small, &write.io), plat::IoStart::kPending);
  ASSERT_TRUE(write.Wait());
  EXPECT_TRUE(write.io.succeeded());
  EXPECT_EQ(write.io.transferred(), 3u);

  Request short_write;
  ASSERT_EQ(device->write_bulk(big_out.data(), 65536, &short_write.io), plat::IoStart::kPending);
  ASSERT_TRUE(short_write.Wait());
  EXPECT_TRUE(short_write.io.succeeded());
  EXPECT_EQ(short_write.io.transferred(), 60000u);
}

TEST_F(LibusbLinkTest, InterruptWaitCompletesWithOneTransferBesideBulkTraffic) {
  PlugAndOpen();
  const Bytes message = {0x0C, 0x00, 0x00, 0x00, 0x02, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00};
  usb->Expect({usbtest::Submit(usbtest::kInterrupt, 0x83, 64),  // the camera is silent
               usbtest::BulkIn(0x81, 16, {7, 7}), usbtest::BulkOut(0x02, {8}),
               usbtest::Reap(0x83, {0, message, -1})});  // until now
  Bytes event(64, 0xEE);
  Request wait;
  ASSERT_EQ(device->wait_on_device_event(event.data(), 64, &wait.io), plat::IoStart::kPending);

  uint8_t in[16];
  Request read;
  ASSERT_EQ(device->read_bulk(in, sizeof in, &read.io), plat::IoStart::kPending);
  ASSERT_TRUE(read.Wait());
  EXPECT_FALSE(wait.event->is_set());
  const uint8_t out[1] = {8};
  Request write;
  ASSERT_EQ(device->write_bulk(out, 1, &write.io), plat::IoStart::kPending);
  ASSERT_TRUE(write.Wait());

  ASSERT_TRUE(wait.Wait());
  EXPECT_TRUE(wait.io.succeeded());
  EXPECT_EQ(wait.io.transferred(), message.size());
  Bytes want = message;
  want.resize(64, 0xEE);
  EXPECT_EQ(event, want);
}

TEST_F(LibusbLinkTest, CancelOfAPendingWaitReturnsOnceLibusbReportedIt) {
  PlugAndOpen();
  // The kernel gives the withdrawn URB back only 100 ms after the discard.
  usb->Expect({usbtest::Submit(usbtest::kInterrupt, 0x83, 64), usbtest::Discard(0x83, 100)});
  auto buffer = std::make_unique<uint8_t[]>(64);
  Request wait;
  ASSERT_EQ(device->wait_on_device_event(buffer.get(), 64, &wait.io), plat::IoStart::kPending);
  device->cancel(&wait.io);
  EXPECT_TRUE(wait.event->is_set());
  EXPECT_FALSE(wait.io.succeeded());
  EXPECT_EQ(wait.io.transferred(), 0u);
  EXPECT_TRUE(usb->done());
  buffer.reset();  // the link no longer touches it

  // Cancelling it again sends nothing; the next wait is served as usual.
  device->cancel(&wait.io);
  usb->Expect({usbtest::InterruptIn(0x83, 64, {1, 2, 3})});
  uint8_t event[64];
  Request next;
  ASSERT_EQ(device->wait_on_device_event(event, sizeof event, &next.io), plat::IoStart::kPending);
  ASSERT_TRUE(next.Wait());
  EXPECT_TRUE(next.io.succeeded());
  EXPECT_EQ(next.io.transferred(), 3u);
}

TEST_F(LibusbLinkTest, CancelThatComesAfterTheCompletionReturnsWithTheData) {
  PlugAndOpen();
  // The interrupt transfer completed in the kernel, but the event thread has not
  // reaped it yet when the cancel comes: the discard finds nothing to withdraw.
  usb->Expect({usbtest::Submit(usbtest::kInterrupt, 0x83, 64),
               usbtest::Reap(0x83, {0, {4, 5, 6}, -1}, 100)});
  Bytes event(64, 0xEE);
  Request wait;
  ASSERT_EQ(device->wait_on_device_event(event.data(), 64, &wait.io), plat::IoStart::kPending);
  device->cancel(&wait.io);
  EXPECT_TRUE(wait.event->is_set());
  EXPECT_TRUE(wait.io.succeeded());
  EXPECT_EQ(wait.io.transferred(), 3u);
  EXPECT_EQ(Bytes(event.begin(), event.begin() + 4), (Bytes{4, 5, 6, 0xEE}));
}

TEST_F(LibusbLinkTest, DeviceThatLeavesTheBusFailsWhatIsInFlightAndRefusesTheRest) {
  enum class Action { kWait, kReadBulk, kReadRegisters, kWriteBulk };
  struct Case {
    const char* name;
    std::vector<usbtest::UrbStep> script;
    Action action;
  };
  const Case cases[] = {
      {"interrupt wait in flight",
       {usbtest::Submit(usbtest::kInterrupt, 0x83, 64), usbtest::Gone()},
       Action::kWait},
      {"bulk read in flight",
       {usbtest::Submit(usbtest::kBulk, 0x81, 64), usbtest::Gone()},
       Action::kReadBulk},
      {"register read submitted after (ENODEV)",
       {usbtest::Gone(), usbtest::ControlIn(usbtest::Setup(kVendorIn, 0x55, 0, 0, 4), {})},
       Action::kReadRegisters},
      {"bulk write submitted after (ENODEV)",
       {usbtest::Gone(), usbtest::SubmitOut(usbtest::kBulk, 0x02, {1, 2, 3})},
       Action::kWriteBulk},
  };
  int address = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    usbtest::UsbfsDevice dev(
        1, address++,
        usbtest::Descriptors({CameraInterface(0, kStillImageClass, 0x81, 0x02, 0x83)}));
    ASSERT_TRUE(dev.ok());
    std::shared_ptr<plat::StillImageDevice> camera;
    ASSERT_EQ(plat::open_still_image_device(dev.node(), &camera), 0);
    device = camera;  // for the register helper
    dev.Expect(c.script);

    uint8_t buffer[64];
    const uint8_t data[3] = {1, 2, 3};
    Request first;
    switch (c.action) {
      case Action::kWait:
      case Action::kReadBulk: {
        const plat::IoStart started =
            c.action == Action::kWait
                ? camera->wait_on_device_event(buffer, sizeof buffer, &first.io)
                : camera->read_bulk(buffer, sizeof buffer, &first.io);
        ASSERT_EQ(started, plat::IoStart::kPending);
        ASSERT_TRUE(first.Wait());
        EXPECT_FALSE(first.io.succeeded());
        EXPECT_EQ(first.io.transferred(), 0u);
        break;
      }
      case Action::kReadRegisters:
        EXPECT_EQ(ReadRegisters(0x55, 4, 0, buffer, 4, &first), plat::IoStart::kRefused);
        break;
      case Action::kWriteBulk:
        EXPECT_EQ(camera->write_bulk(data, sizeof data, &first.io), plat::IoStart::kRefused);
        break;
    }
    EXPECT_TRUE(dev.done());

    // Nothing more reaches the bus: the script has ended, any URB would be a fault.
    Request later;
    EXPECT_EQ(camera->read_bulk(buffer, sizeof buffer, &later.io), plat::IoStart::kRefused);
    EXPECT_EQ(camera->write_bulk(data, sizeof data, &later.io), plat::IoStart::kRefused);
    EXPECT_EQ(camera->wait_on_device_event(buffer, sizeof buffer, &later.io),
              plat::IoStart::kRefused);
    EXPECT_EQ(ReadRegisters(0x55, 4, 0, buffer, 4, &later), plat::IoStart::kRefused);
    EXPECT_EQ(WriteRegisters(0x10, 0, {1}, &later), plat::IoStart::kRefused);
    EXPECT_FALSE(later.event->is_set());

    device.reset();
    camera.reset();  // closes without waiting on anything
    dev.Verify();
  }
}

TEST_F(LibusbLinkTest, OpensOfOneNodeShareTheClaimedInterface) {
  // Two objects on one camera, or a port opened again while a thread still holds the old
  // handle: the interface is claimed once and released once, after the last handle.
  PlugAndOpen();
  std::shared_ptr<plat::StillImageDevice> second;
  ASSERT_EQ(plat::open_still_image_device(usb->node(), &second), 0);
  EXPECT_EQ(usb->claimed(), std::vector<unsigned>{0});

  usb->Expect({usbtest::BulkIn(0x81, 8, {1, 2, 3})});
  uint8_t in[8] = {};
  Request read;
  ASSERT_EQ(second->read_bulk(in, sizeof in, &read.io), plat::IoStart::kPending);
  ASSERT_TRUE(read.Wait());
  EXPECT_EQ(read.io.transferred(), 3u);

  device.reset();
  EXPECT_TRUE(usb->released().empty()) << "the second handle still uses the interface";
  second.reset();
  EXPECT_EQ(usb->released(), std::vector<unsigned>{0});

  // Once the last handle went, the next open claims the interface anew.
  ASSERT_EQ(plat::open_still_image_device(usb->node(), &device), 0);
  EXPECT_EQ(usb->claimed(), (std::vector<unsigned>{0, 0}));
}

TEST_F(LibusbLinkTest, ClosingWithdrawsThePendingWaitAndLeavesNothingBehind) {
  PlugAndOpen();
  // The first open of the node also starts GLib's helper threads on umockdev's side,
  // which stay: what the process holds is taken after one open and close.
  device.reset();
  const Resources before;
  ASSERT_EQ(plat::open_still_image_device(usb->node(), &device), 0);
  usb->Expect({usbtest::Submit(usbtest::kInterrupt, 0x83, 64), usbtest::Discard(0x83)});
  uint8_t event[64];
  Request wait;
  ASSERT_EQ(device->wait_on_device_event(event, sizeof event, &wait.io), plat::IoStart::kPending);
  device.reset();
  EXPECT_TRUE(wait.event->is_set());
  EXPECT_FALSE(wait.io.succeeded());
  EXPECT_EQ(usb->claimed(), (std::vector<unsigned>{0, 0}));
  EXPECT_EQ(usb->released(), (std::vector<unsigned>{0, 0}));

  ExpectNothingLeftSince(before);
}

}  // namespace
