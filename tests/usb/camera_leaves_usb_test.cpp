// A real camera that leaves the bus costs neither time nor CPU: the link library on a
// usbfs node, over libusb and the emulated kernel, against the simulated camera, whose
// unplug makes the node behave as after a disconnect (URBs in flight end with
// -ESHUTDOWN, new ones fail with ENODEV). Each case ends with its error at once, the
// interrupt thread ends with its FAIL line, and after the first failure hardly any
// transfer reaches the bus (the USB backend counts what it submits). Each case prints a
// summary line with its time and its number of device requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "camlink/notification_support.h"
#include "camlink/qzLLCommObject.h"
#include "camsim/camsim.h"
#include "camsim/protocol.h"
#include "platform/testing.h"
#include "support/log_capture.h"
#include "usb/usbfs_device.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using SteadyClock = std::chrono::steady_clock;

// Each case writes a 1 MiB file onto a fresh temporary card, creates a simulated camera on it and
// serves that camera through an emulated usbfs node, connects a link library object, then sends
// the case's fault line to the camera and runs one kind of work. A lambda notes the device-request
// count at the first failing result. Afterwards the test waits up to ten seconds for the interrupt
// thread to end, then checks the elapsed time, the FAIL log line and the requests that followed
// the first failure. Summary lines are printed once all cases ran.
constexpr uint8_t kStillImageClass = 6;
constexpr uint8_t kBulkPipe = 2;
constexpr uint8_t kInterruptPipe = 3;
// With kPiece at 64 KiB, a full 1 MiB file takes 16 reads in the getFile case.
constexpr uint32_t kFileSize = 1u << 20;
constexpr uint32_t kPiece = 64u << 10;
// Upper bounds for one case: 5000 ms from the fault onwards, and 3 device requests after the first
// failure.
constexpr uint64_t kAtOnceMs = 5000;
constexpr uint64_t kRequestsAfterFailure = 3;
constexpr char kFailLine[] = "FAIL, DeviceIoControl() Error code : 0x1F";

enum class Work { kIdle, kGetFileReads, kPutFile, kPlainRequest };

struct Case {
  const char* fault;  // control line of the camera
  Work work;
  const char* name;
};

TEST(CameraLeavesUsb, EachWorkEndsAtOnceWithoutAskingTheGoneCameraAgain) {
  ASSERT_TRUE(usbtest::UnderUmockdev()) << "run under umockdev's preload library (ctest does)";
  const Case cases[] = {
      {"unplug", Work::kIdle, "unplug | idle connection"},
      {"unplug", Work::kPlainRequest, "unplug | plain request"},
      {"unplug-after-in 200000", Work::kGetFileReads, "unplug-after-in | getFile + reads"},
      {"unplug-after-out 1000", Work::kPutFile, "unplug-after-out | putFile"},
      {"unplug-on-request 0x11000003", Work::kPutFile, "unplug-on-request | putFile"},
      {"unplug-on-request 0x12000001", Work::kPlainRequest, "unplug-on-request | plain request"},
  };
  std::vector<std::string> summary;
  // Each case plugs its device at its own address, starting at 20, so no two cases share a node.
  int address = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notifytest::TempHostRoot root;
    const fs::path card = fs::path(root.path()) / "card";
    fs::create_directories(card);
    {
      std::ofstream big(card / "BIG.BIN", std::ios::binary);
      big << std::string(kFileSize, 'x');
    }
    camsim::Options options;
    options.card_dir = card.string();
    options.card_capacity_kib = 65536;
    std::unique_ptr<camsim::Camera> camera;
    ASSERT_EQ(camsim::Camera::create(options, &camera), 0);
    camsim::Camera* cam = camera.get();
    auto usb = std::make_unique<usbtest::UsbfsDevice>(
        1, address++,
        usbtest::Descriptors({{0,
                               kStillImageClass,
                               {{0x81, kBulkPipe}, {0x02, kBulkPipe}, {0x83, kInterruptPipe}}}}));
    ASSERT_TRUE(usb->ok());
    // The bridge gets the camera's device and a check that reads the camera's unplugged status.
    usb->Serve(camera->open_device(), [cam] { return cam->status().unplugged; });

    testsupport::LogCapture log;
    qzLLCommObject* obj = QZLL_GetObject();
    ASSERT_EQ(obj->setPortName(usb->node().c_str()), qzOK);
    ASSERT_EQ(obj->connect(0, nullptr, 0), qzOK);

    std::string reply;
    // The fault is sent only after connect succeeded, so connect runs against a present camera and
    // the counts below start here.
    ASSERT_TRUE(camera->apply_control(c.fault, &reply)) << reply;
    const uint64_t start = plat::testing::device_requests();
    const auto started = SteadyClock::now();
    bool failed = false;
    uint64_t atFailure = 0;
    // Only the first result other than qzOK is recorded; later failures leave atFailure alone, so
    // `after` covers everything from that first failure to the end, interrupt thread included.
    auto call = [&](uint32_t result) {
      if (result != qzOK && !failed) {
        failed = true;
        atFailure = plat::testing::device_requests();
      }
    };
    switch (c.work) {
      case Work::kIdle:
        break;
      case Work::kGetFileReads: {
        uint32_t length = 0;
        call(obj->getFile("A:\\BIG.BIN", &length));
        Bytes piece(kPiece);
        // If getFile failed, length stays 0 and no read runs; otherwise the last read is cut to
        // what is left, e.g. min(65536, 1048576 - 983040) = 65536.
        for (uint32_t done = 0; done < length; done += kPiece) {
          call(obj->usbReadData(piece.data(), std::min(kPiece, length - done)));
        }
        break;
      }
      case Work::kPutFile: {
        const Bytes data(kPiece, 0x5A);
        call(obj->putFile("A:\\NEW.BIN", kPiece, 0, data.data()));
        break;
      }
      case Work::kPlainRequest: {
        uint32_t flags = 0;
        call(obj->getCameraFlags(&flags));
        break;
      }
    }
    // Polls until the interrupt thread reports its end or ten seconds pass.
    const bool ended = notifytest::Eventually([&] { return obj->m_hInterruptThread->ended(); },
                                              std::chrono::seconds(10));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started).count();
    const uint64_t requests = plat::testing::device_requests() - start;
    // Without any failure, as in the idle case, nothing counts as after the failure.
    const uint64_t after = failed ? plat::testing::device_requests() - atFailure : 0;
    // The idle case calls nothing, so only the thread's end, the FAIL line, the time and the
    // request bound are checked for it.
    if (c.work != Work::kIdle) {
      EXPECT_TRUE(failed) << "the work did not notice";
    }
    EXPECT_TRUE(ended) << "the interrupt thread still runs against a camera off the bus";
    EXPECT_TRUE(log.Contains(kFailLine));
    EXPECT_LT(static_cast<uint64_t>(ms), kAtOnceMs);
    EXPECT_LE(after, kRequestsAfterFailure);

    char line[200];
    // "NO ERR" marks a working case whose calls all returned qzOK; the idle case is labelled
    // "error".
    std::snprintf(line, sizeof line,
                  "camera-leaves-usb %-36s | %s | %5lld ms | %3llu device requests (%llu after "
                  "the first failure)",
                  c.name, failed || c.work == Work::kIdle ? "error" : "NO ERR",
                  static_cast<long long>(ms), static_cast<unsigned long long>(requests),
                  static_cast<unsigned long long>(after));
    summary.push_back(line);

    // The object is disconnected, closed and deleted before the camera and then the usbfs device
    // are destroyed.
    obj->disconnect();
    obj->closePort();
    QZLL_DeleteObject(obj);
    camera.reset();
    usb.reset();
  }
  // Printed after the loop so the summary lines come out together.
  for (const std::string& line : summary) std::printf("%s\n", line.c_str());
}

}  // namespace
