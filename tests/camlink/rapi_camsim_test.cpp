// The file and settings operations end to end against the simulated camera: once with
// the camera in this process, once served by the camsim daemon over its socket. The
// library connects as the driver stack does (setPortName, connect) and the camera
// checks every message it gets.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camlink/qzLLCommObject.h"
#include "camsim/camsim.h"
#include "camsim/socket_server.h"
#include "platform/host.h"
#include "support/camsim_daemon.h"
#include "support/scoped_time_zone.h"
#include "support/test_bytes.h"

namespace {

using testsupport::Pattern;
using testsupport::ReadHostFile;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The test parameter: SetUp either creates a camsim::Camera in this process and registers a port
// name for it, or starts the daemon and uses its socket path as the port name.
enum class Backend { kInProcess, kDaemon };

// Given to both backends as the card capacity; DrivesReportTheCardWithItsSpace expects the drive
// record to report exactly this number.
constexpr uint64_t kCapacityKiB = 4096;

class RapiOnSimulatedCamera : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in this writable array in place, so each test gets its own root,
    // which TearDown removes with everything under it.
    char pattern[] = "/tmp/camlink-camsim-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    plat::set_host_root(root_.string());
    card_ = root_ / "card";
    fs::create_directories(card_);

    if (GetParam() == Backend::kInProcess) {
      camsim::Options options;
      options.card_dir = card_.string();
      options.card_capacity_kib = kCapacityKiB;
      options.owner_name = "Owner";
      ASSERT_EQ(camsim::Camera::create(options, &camera_), 0);
      port_ = "camsim-rapi";
      camera_->register_port(port_);
    } else {
      StartDaemon();
      // obj_ is still null here, so TearDown skips disconnect and the library object and only
      // stops the daemon and removes the root.
      if (IsSkipped()) return;  // the skip inside the helper only left the helper
    }

    obj_ = QZLL_GetObject();
    ASSERT_NE(obj_, nullptr);
    // The port name is set before connect, in the order the driver stack uses; the test then
    // requires m_functionInfoValid to be 1.
    ASSERT_EQ(obj_->setPortName(port_.c_str()), qzOK);
    ASSERT_EQ(obj_->connect(0, nullptr, 0), qzOK);
    ASSERT_EQ(obj_->m_functionInfoValid, 1u);
  }

  void TearDown() override {
    if (obj_ != nullptr) {
      // The connection is ended before the port is closed and the object deleted.
      EXPECT_EQ(obj_->disconnect(), qzOK);
      obj_->closePort();
      QZLL_DeleteObject(obj_);
    }
    if (camera_) {
      // The camera noticed no violation of its protocol in anything the library sent.
      EXPECT_EQ(camera_->status().protocol_errors, std::vector<std::string>{});
      camera_.reset();
    }
    StopDaemon();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void StartDaemon() {
    const std::string binary = testsupport::CamsimBinaryOfThisBuild();
    if (binary.empty()) GTEST_SKIP() << "camsim daemon not built";
    // The socket lies inside the temporary root, and the daemon gets the same card, capacity and
    // owner as the in-process options.
    port_ = (root_ / "cam.sock").string();
    const std::string capacity = std::to_string(kCapacityKiB);
    ASSERT_TRUE(daemon_.Start(
        binary,
        {"--card", card_.string(), "--socket", port_, "--capacity", capacity, "--owner", "Owner"},
        port_))
        << daemon_.error();
  }

  void StopDaemon() { daemon_.Stop(); }

  // Reads an announced transfer in pieces of `piece` bytes.
  Bytes ReadAll(uint32_t length, uint32_t piece) {
    Bytes data(length);
    // For example, length 20 in pieces of 7 reads 7, 7 and then 6 bytes; a failed usbReadData is
    // only recorded, and the loop still moves on by n.
    for (uint32_t done = 0; done < length;) {
      const uint32_t n = std::min(piece, length - done);
      EXPECT_EQ(obj_->usbReadData(data.data() + done, n), qzOK);
      done += n;
    }
    return data;
  }

  fs::path root_;
  fs::path card_;
  std::string port_;
  std::unique_ptr<camsim::Camera> camera_;
  testsupport::CamsimDaemon daemon_;
  qzLLCommObject* obj_ = nullptr;
};

TEST_P(RapiOnSimulatedCamera, FoldersAreCreatedListedAndRemoved) {
  ASSERT_EQ(obj_->baseCreateDir("A:\\DCIM"), qzOK);
  EXPECT_TRUE(fs::is_directory(card_ / "DCIM"));
  // A second create of an existing folder returns the camera's own error code unchanged.
  EXPECT_EQ(obj_->baseCreateDir("A:\\DCIM"), camsim::kCamErrExists);  // passed through
  ASSERT_EQ(obj_->baseCreateDir("A:\\DCIM\\100KAVRO"), qzOK);

  // The literal is split after "\x01" because a hex escape takes every hex digit that follows, so
  // "\x01A" would not be the byte 1 followed by 'A'.
  static const char kTree[] =
      "\x01"
      "A:\\DCIM\0"
      "\0";  // whole subtree; closing record
  const uint8_t* tree = reinterpret_cast<const uint8_t*>(kTree);
  uint32_t length = 0;
  ASSERT_EQ(obj_->getDir(tree, &length), qzOK);
  ASSERT_GT(length, 0u);
  // Pieces of 7 bytes make the listing arrive through many small reads.
  const Bytes listing = ReadAll(length, 7);
  const std::string text(listing.begin(), listing.end());
  EXPECT_NE(text.find("A:\\DCIM\\100KAVRO"), std::string::npos);

  // A folder with a subfolder cannot be removed; the child goes first, then the parent.
  EXPECT_EQ(obj_->baseRemoveDir("A:\\DCIM"), camsim::kCamErrNotEmpty);
  EXPECT_EQ(obj_->baseRemoveDir("A:\\DCIM\\100KAVRO"), qzOK);
  EXPECT_EQ(obj_->baseRemoveDir("A:\\DCIM"), qzOK);
  EXPECT_FALSE(fs::exists(card_ / "DCIM"));
}

TEST_P(RapiOnSimulatedCamera, PutFileTakesAtMost64KiB) {
  const Bytes data = Pattern(65537, 3);
  // 65537 is one byte over 64 KiB: the call must fail with qzLLERROR_INVALID and leave no file on
  // the card.
  EXPECT_EQ(obj_->putFile("A:\\BIG.BIN", 65537, 0, data.data()), qzLLERROR_INVALID);
  EXPECT_FALSE(fs::exists(card_ / "BIG.BIN"));
  ASSERT_EQ(obj_->putFile("A:\\BIG.BIN", 65536, 0, data.data()), qzOK);
  EXPECT_EQ(ReadHostFile(card_ / "BIG.BIN"), Bytes(data.begin(), data.begin() + 65536));
}

TEST_P(RapiOnSimulatedCamera, FileWrittenInBlocksReadsBackWholeAndThroughHandles) {
  const Bytes data = Pattern(65536 * 2 + 1000, 9);
  // With 132072 bytes this writes at offsets 0, 65536 and 131072, the last block holding
  // min(65536, 1000) = 1000 bytes.
  for (uint32_t offset = 0; offset < data.size(); offset += 65536) {
    const uint32_t n = std::min<uint32_t>(65536, static_cast<uint32_t>(data.size()) - offset);
    ASSERT_EQ(obj_->putFile("A:\\FILE.BIN", n, offset, data.data() + offset), qzOK) << offset;
  }
  EXPECT_EQ(ReadHostFile(card_ / "FILE.BIN"), data);

  uint32_t length = 0;
  ASSERT_EQ(obj_->getFile("A:\\FILE.BIN", &length), qzOK);
  ASSERT_EQ(length, data.size());
  EXPECT_EQ(ReadAll(length, 10000), data);
  // Once every announced byte has been read, the flag is expected to be back at 0.
  EXPECT_EQ(obj_->m_readDataRadyFlag, 0u);

  uint32_t handle = 0;
  ASSERT_EQ(obj_->openFile("A:\\FILE.BIN", &handle), qzOK);
  ASSERT_EQ(obj_->readFile(handle, 5000, &length), qzOK);
  ASSERT_EQ(length, 5000u);
  EXPECT_EQ(ReadAll(length, 5000), Bytes(data.begin(), data.begin() + 5000));
  ASSERT_EQ(obj_->seekFile(handle, 130000, camsim::kSeekSet), qzOK);
  ASSERT_EQ(obj_->readFile(handle, 5000, &length), qzOK);  // only 2072 bytes are left
  ASSERT_EQ(length, data.size() - 130000);
  // The 2072 remaining bytes are read as 1000, 1000 and 72.
  EXPECT_EQ(ReadAll(length, 1000), Bytes(data.begin() + 130000, data.end()));
  EXPECT_EQ(obj_->closeFile(handle), qzOK);
  // Closing a handle that is already closed passes the camera's bad-handle code through.
  EXPECT_EQ(obj_->closeFile(handle), camsim::kCamErrBadHandle);

  // The explicit \0 plus the literal's own terminator end the name list with two NULs.
  EXPECT_EQ(obj_->baseDeleteFiles("A:\\FILE.BIN\0"), qzOK);
  EXPECT_FALSE(fs::exists(card_ / "FILE.BIN"));
}

TEST_P(RapiOnSimulatedCamera, DrivesReportTheCardWithItsSpace) {
  // The area is prefilled with 0xEE; the test reads the count at byte 0, four bytes at 4, capacity
  // at 8, free space at 12 and the drive name at 16.
  Bytes area(4 + kDriveRecordSize + kDriveListTailRoom, 0xEE);
  uint16_t count = 1;
  ASSERT_EQ(obj_->getDrives(area.data(), &count), qzOK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(area[0], 1);  // one record
  EXPECT_EQ(Bytes(area.begin() + 4, area.begin() + 8), Bytes({1, 0, 1, 0}));
  uint32_t capacity = 0, freeSpace = 0;
  // memcpy reads the 32-bit values in host byte order without an unaligned access.
  std::memcpy(&capacity, area.data() + 8, 4);
  std::memcpy(&freeSpace, area.data() + 12, 4);
  EXPECT_EQ(capacity, kCapacityKiB);
  EXPECT_LE(freeSpace, capacity);
  EXPECT_STREQ(reinterpret_cast<const char*>(area.data() + 16), "A:");
}

TEST_P(RapiOnSimulatedCamera, PropertyFirmwareAndOwner) {
  uint8_t description[4 + 32];
  ASSERT_EQ(obj_->getModelDescrip(description), qzOK);
  // The model text starts 4 bytes into the buffer.
  EXPECT_STREQ(reinterpret_cast<const char*>(description + 4), "S10");
  uint32_t flags = 0;
  ASSERT_EQ(obj_->getCameraFlags(&flags), qzOK);
  EXPECT_NE(flags & 0x80000000u, 0u);

  char text[33] = {};
  ASSERT_EQ(obj_->getCameraInfo(5, text), qzOK);
  EXPECT_STREQ(text, "Firmware Version 1.0.2.0");

  char owner[64] = {};
  // The starting owner is the one both backends were given, "Owner".
  ASSERT_EQ(obj_->getCameraInfo(2, owner), qzOK);
  EXPECT_STREQ(owner, "Owner");
  char newOwner[] = "Someone Else";
  ASSERT_EQ(obj_->setCameraInfo(2, newOwner), qzOK);
  ASSERT_EQ(obj_->getCameraInfo(2, owner), qzOK);
  EXPECT_STREQ(owner, "Someone Else");

  uint8_t info[832] = {};
  ASSERT_EQ(obj_->getCameraInfo(9, info), qzOK);
  // Bytes 652 and 653 form a little-endian 16-bit count.
  EXPECT_EQ(info[652] | (info[653] << 8), 28);  // the camera's function table count

  ASSERT_EQ(obj_->setUILock(1), qzOK);
  ASSERT_EQ(obj_->resetUILock(), qzOK);
}

TEST_P(RapiOnSimulatedCamera, ClockInATimeZoneEastOfUtc) {
  testsupport::ScopedTimeZone cet("CET-1");  // 3600 s east of UTC, no daylight saving time

  const uint32_t utc = 1700000000;
  uint32_t value = utc;
  // The value is passed in and out: it goes in as UTC and comes back as 3600 s later, the zone's
  // standard offset.
  ASSERT_EQ(obj_->setCameraInfo(3, &value), qzOK);
  EXPECT_EQ(value, utc + 3600);  // the camera counts local standard time
  // The camera's own clock can be read only in-process.
  if (camera_) {
    const uint32_t cameraTime = camera_->status().camera_time;
    EXPECT_GE(cameraTime, utc + 3600);
    EXPECT_LE(cameraTime, utc + 3600 + 10);
  }
  uint32_t back = 0;
  ASSERT_EQ(obj_->getCameraInfo(3, &back), qzOK);
  // Reading it back yields UTC again; the 10 s margin allows for the time that passed.
  EXPECT_GE(back, utc);
  EXPECT_LE(back, utc + 10);  // the camera's clock ran on meanwhile
}

// Each instantiation has one value, so its prefix alone tells which backend a test ran on.
INSTANTIATE_TEST_SUITE_P(InProcess, RapiOnSimulatedCamera, ::testing::Values(Backend::kInProcess));
// Through the daemon the port's register requests must complete inside the call; the
// socket backend answers them later for now, so connect cannot wake the camera there.
INSTANTIATE_TEST_SUITE_P(Daemon, RapiOnSimulatedCamera, ::testing::Values(Backend::kDaemon));

}  // namespace
