// The link library end to end over the real-camera backend: a camlink object on a usbfs
// node talks through libusb and the emulated kernel to the simulated camera, whose
// still-image device answers the URBs (UsbfsDevice bridge mode). The conversation is
// the one the in-process tests hold with the camera; here every request crosses the
// USB mapping (vendor control transfers, bulk pipes, the interrupt pipe) both ways, and
// the camera checks every message it gets.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "camlink/notification_support.h"
#include "camlink/qzLLCommObject.h"
#include "camsim/camsim.h"
#include "camsim/protocol.h"
#include "platform/osversion.h"
#include "support/test_bytes.h"
#include "usb/usbfs_device.h"

namespace {

using testsupport::Pattern;
using testsupport::ReadHostFile;
namespace fs = std::filesystem;
using usbtest::Bytes;

constexpr uint8_t kStillImageClass = 6;
constexpr uint8_t kBulkPipe = 2;
constexpr uint8_t kInterruptPipe = 3;

class CameraOverUsb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(usbtest::UnderUmockdev())
        << "this program needs umockdev's preload library: run it under umockdev-wrapper "
           "(ctest does)";
    plat::testing::set_os_version(6, 1);
    card_ = fs::path(root_.path()) / "card";
    fs::create_directories(card_);
    camsim::Options options;
    options.card_dir = card_.string();
    options.card_capacity_kib = 4096;
    ASSERT_EQ(camsim::Camera::create(options, &camera_), 0);
    usb_ = std::make_unique<usbtest::UsbfsDevice>(
        1, 7,
        usbtest::Descriptors({{0,
                               kStillImageClass,
                               {{0x81, kBulkPipe}, {0x02, kBulkPipe}, {0x83, kInterruptPipe}}}}));
    ASSERT_TRUE(usb_->ok()) << ::testing::PrintToString(usb_->faults());
    usb_->Serve(camera_->open_device());
  }

  void TearDown() override {
    if (obj_ != nullptr) {
      obj_->disconnect();
      obj_->closePort();
      QZLL_DeleteObject(obj_);
    }
    if (usb_) usb_->Verify();
    if (camera_) {
      EXPECT_EQ(camera_->status().protocol_errors, std::vector<std::string>{});
    }
    // The camera goes first: the bridge's device then fails anything still pending.
    camera_.reset();
    usb_.reset();
    plat::testing::reset_os_version();
  }

  notifytest::TempHostRoot root_;
  notifytest::Recorder recorder_;
  fs::path card_;
  std::unique_ptr<camsim::Camera> camera_;
  std::unique_ptr<usbtest::UsbfsDevice> usb_;
  qzLLCommObject* obj_ = nullptr;
};

TEST_F(CameraOverUsb, ConnectsTransfersAFileAndDeliversAnEvent) {
  obj_ = QZLL_GetObject();
  ASSERT_NE(obj_, nullptr);
  ASSERT_EQ(obj_->setPortName(usb_->node().c_str()), qzOK);
  // Wake-up, device ID, negotiation, the notification service, property and function
  // information: register requests as vendor control transfers, the answers on bulk-in.
  ASSERT_EQ(obj_->connect(0, &notifytest::Recorder::Callback, recorder_.user()), qzOK);
  EXPECT_EQ(obj_->m_functionInfoValid, 1u);
  ASSERT_NE(obj_->m_hInterruptThread, nullptr);
  {
    const camsim::Status status = camera_->status();
    EXPECT_TRUE(status.connected);
    EXPECT_GE(status.wake_ups, 1u);
    EXPECT_TRUE(status.negotiation_received);
    EXPECT_EQ(status.post_connect_requests, 1u);
  }

  uint8_t description[4 + 32] = {};
  ASSERT_EQ(obj_->getModelDescrip(description), qzOK);
  EXPECT_STREQ(reinterpret_cast<const char*>(description + 4), "S10");
  char firmware[33] = {};
  ASSERT_EQ(obj_->getCameraInfo(5, firmware), qzOK);
  EXPECT_STREQ(firmware, "Firmware Version 1.0.2.0");

  // One byte past a whole block: the second put is a transfer of a single byte, and the
  // read-back crosses the 64 KiB block size of bulk-in.
  ASSERT_EQ(obj_->baseCreateDir("A:\\DCIM"), qzOK);
  const Bytes data = Pattern(65537, 5);
  ASSERT_EQ(obj_->putFile("A:\\DCIM\\BIG.BIN", 65536, 0, data.data()), qzOK);
  ASSERT_EQ(obj_->putFile("A:\\DCIM\\BIG.BIN", 1, 65536, data.data() + 65536), qzOK);
  // The answer and the data phase come late, so the bulk-in URBs wait in flight until
  // the camera completes them.
  camsim::AnswerFault late;
  late.delay_ms = 50;
  late.count = 2;
  camera_->fault_next_answers(late);
  uint32_t length = 0;
  ASSERT_EQ(obj_->getFile("A:\\DCIM\\BIG.BIN", &length), qzOK);
  ASSERT_EQ(length, data.size());
  Bytes back(length);
  ASSERT_EQ(obj_->usbReadData(back.data(), 40000), qzOK);
  ASSERT_EQ(obj_->usbReadData(back.data() + 40000, length - 40000), qzOK);
  EXPECT_EQ(back, data);

  // The interrupt wait has been in flight on the pipe since connect; the event completes
  // it, and the library's next wait is a new URB.
  Bytes word(4);
  notifytest::PutU32(word.data(), 0x12345678);
  ASSERT_TRUE(camera_->inject_event(camsim::kEventCardCoverOpened, word));
  ASSERT_TRUE(recorder_.WaitForEvent(camsim::kEventCardCoverOpened));
  const std::vector<notifytest::Delivery> got = recorder_.Deliveries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, word);

  // Disconnecting withdraws the pending interrupt wait (a DISCARDURB the bridge turns into
  // the camera's cancel) and releases the interface.
  EXPECT_EQ(obj_->disconnect(), qzOK);
  EXPECT_EQ(obj_->m_hInterruptThread, nullptr);
  EXPECT_EQ(obj_->closePort(), qzOK);
  QZLL_DeleteObject(obj_);
  obj_ = nullptr;
  EXPECT_EQ(usb_->claimed(), std::vector<unsigned>{0});
  EXPECT_EQ(usb_->released(), std::vector<unsigned>{0});
  EXPECT_EQ(ReadHostFile(card_ / "DCIM" / "BIG.BIN"), data);
}

}  // namespace
