// Every entry of the table against a simulated camera in this process: the main path
// and its failures, each family of cases as a table.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "api.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "streams.h"
#include "support/test_bytes.h"

namespace dbtest {
namespace {

namespace fs = std::filesystem;
using testsupport::Pattern;
using testsupport::ReadHostFile;

using EntriesOnCamera = InProcessCamera;

// Opening a second connection to the same port gives another handle. Closing it twice fails the
// second time, and the closed handle is refused afterwards.
TEST_F(EntriesOnCamera, OpenGivesSmallHandlesAndCloseEndsThem) {
  Open();
  const DeviceRecord record = RecordFor(port_);
  uint32_t second = 0;
  ASSERT_EQ(api_.OpenConnection(&record, nullptr, 0, &second), kQzlBaseOk);
  // Numbers of a table, not addresses: small, distinct, never 0.
  EXPECT_NE(second, handle_);
  EXPECT_LT(second, 0x10000u);
  EXPECT_EQ(api_.CloseConnection(second), kQzlBaseOk);
  EXPECT_EQ(api_.CloseConnection(second), kQzlBaseErrBadHandle);
  ModelRecord model{};
  EXPECT_EQ(api_.GetModelRecord(second, &model), kQzlBaseErrBadHandle);
  // The first connection is untouched by the second's end.
  EXPECT_EQ(api_.GetModelRecord(handle_, &model), kQzlBaseOk);
}

// Each bad record yields its own code, and the handle is reset to 0 even though it started as 77,
// so a failed open never leaves a stale value.
TEST_F(EntriesOnCamera, OpenRefusesRecordsThatNameNoCamera) {
  struct Case {
    const char* what;
    DeviceRecord record;
    uint32_t expected;
  };
  // The found byte is set, but the whole port area is filled with 'x', so the name has no
  // terminating NUL within its room.
  DeviceRecord unterminated{};
  unterminated.bytes[0] = 1;
  std::memset(unterminated.bytes + kDeviceRecordPortOffset, 'x', kDeviceRecordPortRoom);
  const Case cases[] = {
      {"nothing found", DeviceRecord{}, kQzlBaseErrNoCamera},
      {"empty port name", RecordFor(""), kQzlBaseErrBadArgument},
      {"name without NUL", unterminated, kQzlBaseErrBadArgument},
      {"no such port", RecordFor("camsim-nobody"), kQzlBaseErrNoCamera},
  };
  for (const Case& c : cases) {
    uint32_t handle = 77;
    EXPECT_EQ(api_.OpenConnection(&c.record, nullptr, 0, &handle), c.expected) << c.what;
    EXPECT_EQ(handle, 0u) << c.what;
  }
  uint32_t handle = 0;
  EXPECT_EQ(api_.OpenConnection(nullptr, nullptr, 0, &handle), kQzlBaseErrBadArgument);
}

// Four kinds of handle are tried: one never issued (0), one closed, one out of range, and the
// largest value. Each must be refused by every connection entry. Neither stream is opened, which
// shows that the handle is checked before any stream is used.
TEST_F(EntriesOnCamera, EveryConnectionEntryRefusesAHandleItNeverGaveOrClosed) {
  Open();
  const DeviceRecord record = RecordFor(port_);
  uint32_t closed = 0;
  ASSERT_EQ(api_.OpenConnection(&record, nullptr, 0, &closed), kQzlBaseOk);
  ASSERT_EQ(api_.CloseConnection(closed), kQzlBaseOk);

  MemoryStream memory;
  const StreamCallbacks memory_stream = memory.callbacks();
  FileStream file;
  file.path = LocalFile("small.bin", Pattern(10, 1));
  const StreamCallbacks file_stream = file.callbacks();
  for (const uint32_t handle : {0u, closed, handle_ + 1000, 0xFFFFFFFFu}) {
    ModelRecord model{};
    uint32_t value = 0;
    SCOPED_TRACE(handle);
    EXPECT_EQ(api_.GetModelRecord(handle, &model), kQzlBaseErrBadHandle);
    EXPECT_EQ(api_.CloseConnection(handle), kQzlBaseErrBadHandle);
    EXPECT_EQ(api_.ReadCardInfo(handle, &memory_stream), kQzlBaseErrBadHandle);
    EXPECT_EQ(api_.QueryProperty(handle, PROP_BATTERY, &value), kQzlBaseErrBadHandle);
    EXPECT_EQ(api_.CreateFolder(handle, "A:\\X"), kQzlBaseErrBadHandle);
    EXPECT_EQ(api_.SendFile(handle, "A:\\X", &file_stream), kQzlBaseErrBadHandle);
    EXPECT_EQ(api_.QueryFile(handle, "A:\\X", kQueryFileExists), kQzlBaseErrBadHandle);
    EXPECT_EQ(api_.LockUI(handle, kLockUIValue), kQzlBaseErrBadHandle);
    EXPECT_EQ(api_.UnlockUI(handle), kQzlBaseErrBadHandle);
  }
  EXPECT_EQ(file.opens, 0);  // nothing was touched for a bad handle
  EXPECT_EQ(memory.opens, 0);
}

// The record is prefilled with 0xAA. After the call, the name must read "S10", the first four
// bytes and the last byte must be zero, and none of these may keep the fill.
TEST_F(EntriesOnCamera, ModelRecordHoldsTheNameWithoutTheMaker) {
  Open();
  ModelRecord model;
  std::memset(model.bytes, 0xAA, sizeof model.bytes);
  ASSERT_EQ(api_.GetModelRecord(handle_, &model), kQzlBaseOk);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(model.bytes + kModelRecordNameOffset)),
            "S10");
  EXPECT_EQ(model.bytes[0] | model.bytes[1] | model.bytes[2] | model.bytes[3], 0);
  EXPECT_EQ(model.bytes[kModelRecordSize - 1], 0);
}

// The three card states run one after another on the same connection. Each state is set on the
// camera before ReadCardInfo, and each uses a fresh MemoryStream that must be opened and closed
// exactly once.
TEST_F(EntriesOnCamera, CardInfoIsWrittenThroughTheMemoryStream) {
  Open();
  struct Case {
    const char* what;
    bool present;
    bool full;
    uint32_t expected_present;
    const char* expected_root;
  };
  const Case cases[] = {
      {"card in", true, false, 1, "A:"},
      {"card full", true, true, 1, "A:"},
      {"no card", false, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    camera_->set_card_present(c.present);
    camera_->set_card_full(c.full);
    MemoryStream memory;
    const StreamCallbacks stream = memory.callbacks();
    ASSERT_EQ(api_.ReadCardInfo(handle_, &stream), kQzlBaseOk);
    EXPECT_EQ(memory.opens, 1);
    EXPECT_EQ(memory.closes, 1);
    EXPECT_EQ(memory.last, static_cast<int32_t>(kCardInfoRecordSize) - 1);
    EXPECT_EQ(memory.u32(kCardInfoPresentOffset), c.expected_present);
    EXPECT_EQ(memory.text(kCardInfoRootOffset), c.expected_root);
    // Free space in KiB as the camera reports it: all of the configured capacity on an
    // empty card, nothing on a full one or without a card.
    const uint32_t free_kib = c.present && !c.full ? kCapacityKiB : 0;
    EXPECT_EQ(memory.u32(kCardInfoFreeOffset), free_kib);
  }
  // A stream of the wrong kind is not used.
  FileStream file;
  const StreamCallbacks wrong = file.callbacks();
  EXPECT_EQ(api_.ReadCardInfo(handle_, &wrong), kQzlBaseErrBadArgument);
  EXPECT_EQ(file.opens, 0);
}

// A 10 KiB file on the 4096 KiB card leaves 4096 - 10 = 4086 KiB free.
TEST_F(EntriesOnCamera, FreeSpaceShrinksByWhatWasSent) {
  Open();
  FileStream file;
  file.path = LocalFile("ten.bin", Pattern(10 * 1024, 2));
  const StreamCallbacks stream = file.callbacks();
  ASSERT_EQ(api_.SendFile(handle_, "A:\\TEN.BIN", &stream), kQzlBaseOk);
  MemoryStream memory;
  const StreamCallbacks info = memory.callbacks();
  ASSERT_EQ(api_.ReadCardInfo(handle_, &info), kQzlBaseOk);
  EXPECT_EQ(memory.u32(kCardInfoFreeOffset), kCapacityKiB - 10);
}

// The firmware value 0xFFFFFFFF produces the longest version text. The guard buffer has 8 extra
// 'G' bytes. A string of kFirmwareVersionRoom - 1 characters with the next byte still 'G' proves
// that at most kFirmwareVersionRoom bytes, including the NUL, were written.
TEST_F(EntriesOnCamera, PropertiesFirmwareBatteryAndCapabilities) {
  Open();
  char text[kFirmwareVersionRoom];
  std::memset(text, 'x', sizeof text);
  ASSERT_EQ(api_.QueryProperty(handle_, PROP_FIRMWARE_VERSION, text), kQzlBaseOk);
  EXPECT_STREQ(text, "Firmware Version 1.0.2.0");
  // The longest version text is cut to the 32-byte buffer, never beyond it.
  camera_->set_firmware_version(0xFFFFFFFF);
  char guarded[kFirmwareVersionRoom + 8];
  std::memset(guarded, 'G', sizeof guarded);
  ASSERT_EQ(api_.QueryProperty(handle_, PROP_FIRMWARE_VERSION, guarded), kQzlBaseOk);
  EXPECT_EQ(std::strlen(guarded), kFirmwareVersionRoom - 1);
  EXPECT_EQ(guarded[kFirmwareVersionRoom], 'G');

  struct BatteryCase {
    uint32_t camera_word;
  };
  // Any battery word, including an arbitrary one such as 0x12345678, comes back unchanged.
  for (const uint32_t word : {6u, 0x16u, 5u, 0u, 0x12345678u}) {
    camera_->set_battery_status(word);
    uint32_t value = 0xDEADBEEF;
    ASSERT_EQ(api_.QueryProperty(handle_, PROP_BATTERY, &value), kQzlBaseOk);
    EXPECT_EQ(value, word) << "passed through unchanged";
  }

  uint32_t capabilities = 0;
  ASSERT_EQ(api_.QueryProperty(handle_, PROP_CAPABILITIES, &capabilities), kQzlBaseOk);
  EXPECT_EQ(capabilities, CAP_UI_LOCK);

  // Property 8 is unknown and is refused without touching the output; a null output pointer is
  // refused as well.
  uint32_t untouched = 0x5A5A5A5A;
  EXPECT_EQ(api_.QueryProperty(handle_, 8, &untouched), kQzlBaseErrBadArgument);
  EXPECT_EQ(untouched, 0x5A5A5A5Au);
  EXPECT_EQ(api_.QueryProperty(handle_, PROP_BATTERY, nullptr), kQzlBaseErrBadArgument);
}

// Each property read must fail once the camera is unplugged. The camera is plugged back in before
// TearDown closes the connection and checks for protocol errors.
TEST_F(EntriesOnCamera, PropertiesOfACameraThatStoppedAnsweringAreFailures) {
  Open();
  camera_->unplug();
  char text[kFirmwareVersionRoom] = {};
  uint32_t value = 0;
  // The link library reports these reads as done; the base library must not.
  EXPECT_NE(api_.QueryProperty(handle_, PROP_FIRMWARE_VERSION, text), kQzlBaseOk);
  EXPECT_NE(api_.QueryProperty(handle_, PROP_BATTERY, &value), kQzlBaseOk);
  EXPECT_NE(api_.QueryProperty(handle_, PROP_CAPABILITIES, &value), kQzlBaseOk);
  const uint32_t code = api_.QueryProperty(handle_, PROP_BATTERY, &value);
  EXPECT_TRUE(code == kQzlBaseErrNoAnswer || code == kQzlBaseErrCameraGone) << code;
  camera_->replug();
}

class CameraWithoutLockableControls : public InProcessCamera {
  // Configure runs before the camera is created, so the camera starts with property_flags 0.
  void Configure(camsim::Options* options) override { options->property_flags = 0; }
};

TEST_F(CameraWithoutLockableControls, CapabilitiesLackTheLockBit) {
  Open();
  uint32_t capabilities = 0xFFFFFFFF;
  ASSERT_EQ(api_.QueryProperty(handle_, PROP_CAPABILITIES, &capabilities), kQzlBaseOk);
  EXPECT_EQ(capabilities & CAP_UI_LOCK, 0u);
}

// The rows run in order. "A:\\NEW\\SUB" relies on NEW having been made by the row before it.
// "A:\\..\\OUT" would resolve to root_/OUT, one level above the card, which is why that folder
// must not exist afterwards.
TEST_F(EntriesOnCamera, CreateFolderPromisesTheFolderExists) {
  Open();
  ASSERT_TRUE(fs::create_directory(card_ / "THERE"));
  { std::ofstream(card_ / "AFILE") << "x"; }
  struct Case {
    const char* path;
    uint32_t expected;
    bool folder_after;
  };
  const Case cases[] = {
      {"A:\\NEW", kQzlBaseOk, true},
      {"A:\\NEW\\SUB", kQzlBaseOk, true},
      {"A:\\THERE", kQzlBaseOk, true},          // already there: still success
      {"A:\\", kQzlBaseOk, true},               // the root is a folder
      {"A:\\AFILE", kQzlBaseErrExists, false},  // a file of that name is no folder
      {"A:\\MISSING\\SUB", kQzlBaseErrFileNotFound, false},
      {"A:\\..\\OUT", kQzlBaseErrBadPath, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api_.CreateFolder(handle_, c.path), c.expected) << c.path;
  }
  EXPECT_TRUE(fs::is_directory(card_ / "NEW" / "SUB"));
  EXPECT_TRUE(fs::is_regular_file(card_ / "AFILE"));
  EXPECT_FALSE(fs::exists(root_.path() / "OUT"));
  EXPECT_EQ(api_.CreateFolder(handle_, nullptr), kQzlBaseErrBadArgument);
  // A 300-character path is refused as a bad argument.
  EXPECT_EQ(api_.CreateFolder(handle_, std::string(300, 'A').c_str()), kQzlBaseErrBadArgument);
  camera_->set_card_present(false);
  EXPECT_EQ(api_.CreateFolder(handle_, "A:\\NOCARD"), kQzlBaseErrNoCard);
}

// A file counts as present, and so does a folder. A path below a file is "not found". Each probe
// must close what it opened on the camera, and any kind other than kQueryFileExists is refused.
TEST_F(EntriesOnCamera, QueryFileTellsWhetherSomethingIsThere) {
  Open();
  fs::create_directories(card_ / "DIR");
  { std::ofstream(card_ / "DIR" / "F.BIN") << "data"; }
  struct Case {
    const char* path;
    uint32_t expected;
  };
  const Case cases[] = {
      {"A:\\DIR\\F.BIN", kQzlBaseOk},
      {"A:\\DIR", kQzlBaseOk},
      {"A:\\DIR\\NONE.BIN", kQzlBaseErrFileNotFound},
      {"A:\\NODIR\\F.BIN", kQzlBaseErrFileNotFound},
      {"A:\\DIR\\F.BIN\\BELOW", kQzlBaseErrFileNotFound},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api_.QueryFile(handle_, c.path, kQueryFileExists), c.expected) << c.path;
  }
  EXPECT_EQ(camera_->status().open_handles, 0u);  // every probe closed its file
  EXPECT_EQ(api_.QueryFile(handle_, "A:\\DIR\\F.BIN", 2), kQzlBaseErrBadArgument);
  camera_->set_card_present(false);
  EXPECT_EQ(api_.QueryFile(handle_, "A:\\DIR\\F.BIN", kQueryFileExists), kQzlBaseErrNoCard);
}

TEST_F(EntriesOnCamera, LockAndUnlockTheCameraControls) {
  Open();
  ASSERT_EQ(api_.LockUI(handle_, kLockUIValue), kQzlBaseOk);
  EXPECT_TRUE(camera_->status().ui_locked);
  EXPECT_EQ(camera_->status().ui_lock_value, kLockUIValue);
  ASSERT_EQ(api_.UnlockUI(handle_), kQzlBaseOk);
  EXPECT_FALSE(camera_->status().ui_locked);

  // With the camera set to answer busy once, the first LockUI returns a code whose low 16 bits are
  // 129, and the controls stay unlocked. The second LockUI succeeds.
  camera_->set_ui_lock_busy(1);
  const uint32_t busy = api_.LockUI(handle_, kLockUIValue);
  EXPECT_EQ(busy & 0xFFFF, 129u);
  EXPECT_FALSE(camera_->status().ui_locked);
  EXPECT_EQ(api_.LockUI(handle_, kLockUIValue), kQzlBaseOk);  // the retry goes through
  EXPECT_EQ(api_.UnlockUI(handle_), kQzlBaseOk);
}

// Another program working with the camera holds its port lock: every entry that talks to
// the camera gives up after the lock's 30 s (on a fast clock here) with "port busy".
TEST_F(EntriesOnCamera, AnotherProgramHoldingTheCameraGivesPortBusy) {
  // The clock must be installed before Open so that the connection's threads use it. 30 s of lock
  // wait then pass in about 30 ms of real time.
  plat::ScaledClock fast(1000);
  plat::set_clock(&fast);  // before the connection's threads start
  Open();
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool done = false;
  // The other thread takes the port's named lock and reports whether it holds it. It keeps the
  // lock until `done` is set, and only then releases it.
  std::thread other([&] {
    std::unique_ptr<plat::NamedMutex> lock;
    if (plat::NamedMutex::create("QZCLLUSB_BLOCK_MUTEX" + port_, plat::MutexAccess::kEveryone,
                                 &lock) != 0 ||
        lock->wait(plat::kInfinite) != plat::WaitResult::kGranted) {
      lock.reset();
    }
    std::unique_lock<std::mutex> guard(mutex);
    held = lock != nullptr;
    changed.notify_all();
    changed.wait(guard, [&] { return done; });
    if (lock) lock->release();
  });
  {
    std::unique_lock<std::mutex> guard(mutex);
    // The entries are called only after the lock is known to be held, so none of them can take it
    // first.
    changed.wait(guard, [&] { return held; });
  }
  uint32_t value = 0;
  MemoryStream memory;
  const StreamCallbacks info = memory.callbacks();
  EXPECT_EQ(api_.LockUI(handle_, kLockUIValue), kQzlBaseErrPortBusy);
  EXPECT_EQ(api_.QueryProperty(handle_, PROP_CAPABILITIES, &value), kQzlBaseErrPortBusy);
  EXPECT_EQ(api_.ReadCardInfo(handle_, &info), kQzlBaseErrPortBusy);
  EXPECT_EQ(api_.CreateFolder(handle_, "A:\\BUSY"), kQzlBaseErrPortBusy);
  {
    std::lock_guard<std::mutex> guard(mutex);
    done = true;
  }
  changed.notify_all();
  other.join();
  EXPECT_EQ(api_.LockUI(handle_, kLockUIValue), kQzlBaseOk);  // free again
  EXPECT_EQ(api_.UnlockUI(handle_), kQzlBaseOk);
  // The connection is closed here, while the fast clock is still installed, and handle_ is set to
  // 0 so that TearDown does not close it a second time.
  EXPECT_EQ(api_.CloseConnection(handle_), kQzlBaseOk);
  handle_ = 0;
  plat::set_clock(nullptr);
}

// ---- SendFile --------------------------------------------------------------------------

TEST_F(EntriesOnCamera, SendFileCopiesEverySizeInBlocksWithProgress) {
  // Data goes out in 64 KiB blocks, with progress reported after each block as a whole percentage,
  // rounded down. For 65537 bytes: 65536 * 100 / 65537 gives 99, then 100. For 200000 bytes: 32,
  // 65 and 98 after 65536, 131072 and 196608 bytes, then 100. An empty file still reports 100
  // once.
  Open();
  struct Case {
    size_t size;
    std::vector<uint32_t> progress;
  };
  const Case cases[] = {
      {0, {100}},
      {1, {100}},
      {65536, {100}},
      {65537, {99, 100}},
      {4 * 65536, {25, 50, 75, 100}},
      {200000, {32, 65, 98, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Each size uses its own pattern seed, so content left over from the previous case at the same
    // card path would not match.
    const std::vector<uint8_t> content = Pattern(c.size, static_cast<uint8_t>(c.size));
    FileStream file;
    file.path = LocalFile("send.bin", content);
    const StreamCallbacks stream = file.callbacks();
    ASSERT_EQ(api_.SendFile(handle_, "A:\\SEND.BIN", &stream), kQzlBaseOk);
    EXPECT_EQ(ReadHostFile(card_ / "SEND.BIN"), content);
    EXPECT_TRUE(fs::exists(card_ / "SEND.BIN"));
    EXPECT_EQ(file.progress, c.progress);
    EXPECT_EQ(file.opens, 1);
    EXPECT_EQ(file.last_open_mode & 0xFFFF, kStreamOpenRead);
    EXPECT_EQ(file.closes, 1);
  }
}

// The card file must equal the 1000 new bytes exactly, so nothing of the old 100000-byte content
// remains past them.
TEST_F(EntriesOnCamera, SendFileReplacesAFileThatIsThere) {
  Open();
  { std::ofstream(card_ / "OLD.BIN") << std::string(100000, 'o'); }
  const std::vector<uint8_t> content = Pattern(1000, 9);
  FileStream file;
  file.path = LocalFile("new.bin", content);
  const StreamCallbacks stream = file.callbacks();
  ASSERT_EQ(api_.SendFile(handle_, "A:\\OLD.BIN", &stream), kQzlBaseOk);
  EXPECT_EQ(ReadHostFile(card_ / "OLD.BIN"), content);
}

TEST_F(EntriesOnCamera, SendFileFailuresCloseTheStreamAndSayWhy) {
  Open();
  fs::create_directory(card_ / "AFOLDER");
  struct Case {
    const char* what;
    const char* card_path;
    size_t size;
    std::function<void(camsim::Camera*, FileStream*)> arrange;
    // The unplug case accepts either code, because the transfer can end either way.
    std::vector<uint32_t> expected;  // any of these
    int closes;
  };
  const Case cases[] = {
      {"no card",
       "A:\\F.BIN",
       1000,
       [](camsim::Camera* c, FileStream*) { c->set_card_present(false); },
       {kQzlBaseErrNoCard},
       1},
      {"card full",
       "A:\\F.BIN",
       100000,
       [](camsim::Camera* c, FileStream*) { c->set_card_full(true); },
       {kQzlBaseErrCardFull},
       1},
      {"folder at the path", "A:\\AFOLDER", 1000, nullptr, {kQzlBaseErrWrongKind}, 1},
      {"missing parent", "A:\\NODIR\\F.BIN", 1000, nullptr, {kQzlBaseErrFileNotFound}, 1},
      {"open fails",
       "A:\\F.BIN",
       1000,
       [](camsim::Camera*, FileStream* f) { f->fail_open = true; },
       {kStreamErrOpen},
       0},
      {"read fails in the second block",
       "A:\\F.BIN",
       200000,
       [](camsim::Camera*, FileStream* f) { f->fail_read_after = 70000; },
       {kStreamErrRead},
       1},
      {"the file ends before its size",
       "A:\\F.BIN",
       100000,
       [](camsim::Camera*, FileStream* f) { f->tell_extra = 5000; },
       {kStreamErrRead},
       1},
      {"unplugged in the middle",
       "A:\\F.BIN",
       300000,
       [](camsim::Camera* c, FileStream*) { c->unplug_after_bulk_out(150000); },
       {kQzlBaseErrNoAnswer, kQzlBaseErrCameraGone},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileStream file;
    file.path = LocalFile("f.bin", Pattern(c.size, 4));
    if (c.arrange) c.arrange(camera_.get(), &file);
    const StreamCallbacks stream = file.callbacks();
    const uint32_t rc = api_.SendFile(handle_, c.card_path, &stream);
    EXPECT_NE(std::find(c.expected.begin(), c.expected.end(), rc), c.expected.end()) << rc;
    EXPECT_EQ(file.closes, c.closes);
    // Each case restores the card and the plug so that the next case starts from a usable camera.
    camera_->set_card_present(true);
    camera_->set_card_full(false);
    camera_->replug();
  }
}

// ---- Events ----------------------------------------------------------------------------

struct EventSink {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<uint32_t, uint32_t>> events;  // code, payload word
  std::vector<uintptr_t> users;
  std::vector<uint32_t> fourth;

  // Up to four bytes are read from `data` as a host word. The code, the word, the user value and
  // the fourth argument are recorded under the mutex, and waiters are notified after the lock is
  // released.
  static uint32_t Notify(uint32_t code, const void* data, uintptr_t user, uint32_t reserved) {
    auto* sink = reinterpret_cast<EventSink*>(user);
    uint32_t word = 0;
    std::memcpy(&word, data, sizeof word);
    {
      std::lock_guard<std::mutex> lock(sink->mutex);
      sink->events.emplace_back(code, word);
      sink->users.push_back(user);
      sink->fourth.push_back(reserved);
    }
    sink->arrived.notify_all();
    return 0;
  }

  // Waits at most 10 s for at least `n` events and returns whether they all arrived.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= n; });
  }
};

// Payload bytes 78 56 34 12, read as a host word, give 0x12345678. The two-byte payload 9 0 gives
// 9, and an empty payload gives 0. Events must arrive in the order they were injected.
TEST_F(EntriesOnCamera, CameraEventsReachNotifyWithCodeAndPayloadWord) {
  EventSink sink;
  Open(&EventSink::Notify, reinterpret_cast<uintptr_t>(&sink));
  struct Case {
    uint32_t code;
    std::vector<uint8_t> payload;
    uint32_t word;
  };
  const Case cases[] = {
      {0x40003, {0, 0, 0, 0}, 0},  // card cover opened, value 0
      {0x40003, {1, 0, 0, 0}, 1},  // ... with a value: the wizard shows nothing
      {0x40001, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
      {0x4000d, {}, 0},      // no payload: still a word to read
      {0x10007, {9, 0}, 9},  // other classes are forwarded too
  };
  for (const Case& c : cases) ASSERT_TRUE(camera_->inject_event(c.code, c.payload));
  // The connection is closed before the result is asserted. A failed ASSERT would otherwise return
  // with handle_ still set, and TearDown would close it after `sink` had been destroyed.
  const bool all_arrived = sink.WaitFor(std::size(cases));
  // Closed before the sink goes: no event is delivered after CloseConnection returned.
  ASSERT_EQ(api_.CloseConnection(handle_), kQzlBaseOk);
  handle_ = 0;
  ASSERT_TRUE(all_arrived);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(sink.events[i].first, cases[i].code) << i;
    EXPECT_EQ(sink.events[i].second, cases[i].word) << i;
    EXPECT_EQ(sink.users[i], reinterpret_cast<uintptr_t>(&sink));
    EXPECT_EQ(sink.fourth[i], 0u);
  }
}

// An event injected after CloseConnection returned must never reach the sink, so the count stays
// at the single event delivered before the close.
TEST_F(EntriesOnCamera, NoEventAfterCloseConnectionReturned) {
  EventSink sink;
  Open(&EventSink::Notify, reinterpret_cast<uintptr_t>(&sink));
  ASSERT_TRUE(camera_->inject_event(0x40005, {}));
  const bool arrived = sink.WaitFor(1);
  ASSERT_EQ(api_.CloseConnection(handle_), kQzlBaseOk);
  handle_ = 0;
  ASSERT_TRUE(arrived);
  camera_->inject_event(0x40002, {});
  std::lock_guard<std::mutex> lock(sink.mutex);
  EXPECT_EQ(sink.events.size(), 1u);
}

}  // namespace
}  // namespace dbtest
