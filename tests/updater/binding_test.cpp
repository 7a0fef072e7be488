// The binding to the base library's table, against the test double of the table.
#include "corvane/binding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_base.h"
#include "platform/clock.h"
#include "platform/host.h"

namespace corvane {
namespace {

using testing::Fake;
using testing::FakeBaseScope;

// Returns a copy of the call log without every entry that starts with `prefix`; rfind(prefix, 0)
// == 0 is a starts-with test, so only leading matches are dropped.
std::vector<std::string> Without(std::vector<std::string> calls, const std::string& prefix) {
  std::erase_if(calls, [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  return calls;
}

// ResetBindingForTesting after each test clears the binding's stored connection and handler, so no
// test starts attached because an earlier one ended attached.
class BindingTest : public ::testing::Test {
 protected:
  void TearDown() override { ResetBindingForTesting(); }
};

TEST_F(BindingTest, AttachLoadsFindsOpensAndReadsTheCardRoot) {
  FakeBaseScope base;
  Fake().root = "A:";
  ASSERT_EQ(AttachCamera(nullptr, nullptr), 0u);
  EXPECT_TRUE(CameraAttached());
  EXPECT_EQ(CardRoot(), "A:");
  // A successful attach makes exactly these three base calls in this order: find, open with the
  // found camera and the notify callback, then read the card record that gives the root.
  EXPECT_EQ(Fake().Calls(), (std::vector<std::string>{
                                "FindCamera(2)", "OpenConnection(found, notify)", "ReadCardInfo"}));
  EXPECT_EQ(Fake().loads, 1);
  // Twice without a detach: no connection of its own.
  EXPECT_EQ(AttachCamera(nullptr, nullptr), kBindingNoConnection);
  // The detach closes the connection opened by the attach and unloads the library once; the second
  // attach above did not load it again.
  EXPECT_EQ(DetachCamera(), 0u);
  EXPECT_FALSE(CameraAttached());
  EXPECT_EQ(Fake().unloads, 1);
  EXPECT_EQ(Fake().Calls().back(), "CloseConnection(7)");
  // A detach when not attached unloads nothing.
  EXPECT_EQ(DetachCamera(), kBindingNoConnection);
  EXPECT_EQ(Fake().unloads, 1);
  // Every new attach loads the library again.
  ASSERT_EQ(AttachCamera(nullptr, nullptr), 0u);
  EXPECT_EQ(Fake().loads, 2);
}

TEST_F(BindingTest, AttachFailures) {
  struct Case {
    const char* what;
    void (*setup)();
    uint32_t result;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"find fails",
       [] { Fake().findResult = kQzlBaseErrNoCamera; },
       kQzlBaseErrNoCamera,
       {"FindCamera(2)"}},
      {"no camera found", [] { Fake().found = false; }, kBindingNoConnection, {"FindCamera(2)"}},
      {"open fails",
       [] { Fake().openResult = kQzlBaseErrPortBusy; },
       kQzlBaseErrPortBusy,
       {"FindCamera(2)", "OpenConnection(found, notify)"}},
      // The connection is closed again: nothing else would ever close it.
      {"card info fails",
       [] { Fake().cardInfoResult = kQzlBaseErrNoAnswer; },
       kQzlBaseErrNoAnswer,
       {"FindCamera(2)", "OpenConnection(found, notify)", "ReadCardInfo", "CloseConnection(7)"}},
      {"card root does not fit 32 bytes",
       [] { Fake().root = std::string(32, 'R'); },
       kBindingBadCardRecord,
       {"FindCamera(2)", "OpenConnection(found, notify)", "ReadCardInfo", "CloseConnection(7)"}},
  };
  // Each case gets a fresh fake through its own FakeBaseScope, so call logs and load counts start
  // at zero.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeBaseScope base;
    c.setup();
    EXPECT_EQ(AttachCamera(nullptr, nullptr), c.result);
    EXPECT_FALSE(CameraAttached());
    EXPECT_EQ(Fake().Calls(), c.calls);
    // The library stays loaded for the next attempt.
    EXPECT_EQ(Fake().unloads, 0);
    // Every answer is reset to success so a second attach in the same scope can succeed; loads
    // staying at 1 shows the failed attach left the library loaded and the retry reused it.
    Fake().findResult = 0;
    Fake().found = true;
    Fake().openResult = 0;
    Fake().cardInfoResult = 0;
    Fake().root = "A:";
    EXPECT_EQ(AttachCamera(nullptr, nullptr), 0u);
    EXPECT_EQ(Fake().loads, 1);
  }
}

TEST_F(BindingTest, MissingLibraryGives139AndTriesNothingElse) {
  FakeBaseScope base(/*present=*/false);
  EXPECT_EQ(AttachCamera(nullptr, nullptr), kBindingNoBaseLibrary);
  // An empty call log shows no base function is reached once loading fails.
  EXPECT_TRUE(Fake().Calls().empty());
}

// The real loader: the library is taken from the system directory by full path, so a
// file of that name in the working directory is never loaded.
TEST_F(BindingTest, RealLoaderLooksOnlyInTheSystemDirectory) {
  namespace fs = std::filesystem;
  // The folder name carries the run's random seed, so runs with different seeds do not share it;
  // it is emptied first in case an earlier run left it behind.
  const fs::path root =
      fs::temp_directory_path() /
      ("corvane_binding_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  fs::remove_all(root);
  fs::create_directories(root / "usr/lib/tamsel");
  fs::create_directories(root / "pkg");
  // With the host root moved, BaseLibraryPath resolves inside the temporary tree, e.g.
  // <root>/usr/lib/tamsel/Qzcl2STI.dll.
  plat::set_host_root(root.string());
  EXPECT_EQ(BaseLibraryPath(), (root / "usr/lib/tamsel/Qzcl2STI.dll").string());
  // A file in the working directory is not even opened (it would not load anyway).
  { std::ofstream(root / "pkg/Qzcl2STI.dll") << "planted"; }
  const fs::path before = fs::current_path();
  // The working directory now holds the planted file, yet the attach still reports no library: the
  // loader does not look there.
  fs::current_path(root / "pkg");
  EXPECT_EQ(AttachCamera(nullptr, nullptr), kBindingNoBaseLibrary);
  // Something that is no library in the system directory: not loadable either.
  { std::ofstream(root / "usr/lib/tamsel/Qzcl2STI.dll") << "not an ELF file"; }
  EXPECT_EQ(AttachCamera(nullptr, nullptr), kBindingNoBaseLibrary);
  // EXPECT rather than ASSERT keeps this cleanup reachable after a failed check; the working
  // directory is put back before the folder that contains it is removed, and the host root is
  // reset.
  fs::current_path(before);
  plat::set_host_root("");
  fs::remove_all(root);
}

// A manual clock makes the one-second waits between tries advance simulated time instead of
// sleeping.
TEST_F(BindingTest, LockRetriesABusyCameraTenTimesASecondApart) {
  FakeBaseScope base;
  ASSERT_EQ(AttachCamera(nullptr, nullptr), 0u);
  plat::ManualClock clock;
  plat::ScopedClock scoped(&clock);
  Fake().lockResult = 0x00010081;  // busy, with a cause in the upper bits
  EXPECT_EQ(LockCameraUI(), 0x00010081u);
  // Ten busy answers give ten LockUI calls and 10000 ms: a wait of 1000 ms follows each busy
  // answer, the last one included.
  EXPECT_EQ(clock.now_ms(), 10000u);
  const auto calls = Fake().Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "LockUI(6)"), 10);
  // Busy twice, then locked.
  Fake().lockResults = {129, 129, 0};
  clock.set(0);
  EXPECT_EQ(LockCameraUI(), 0u);
  // Two busy answers then success: two waits, so 2000 ms; a third busy answer would have added
  // another 1000 ms.
  EXPECT_EQ(clock.now_ms(), 2000u);
  // Another failure ends the loop at once.
  Fake().lockResults = {129, kQzlBaseErrNoAnswer};
  clock.set(0);
  EXPECT_EQ(LockCameraUI(), kQzlBaseErrNoAnswer);
  // One busy answer costs 1000 ms; the next, non-busy error is returned as it stands with no
  // further wait.
  EXPECT_EQ(clock.now_ms(), 1000u);
}

TEST_F(BindingTest, LockAndUnlockOnlyWhenTheCameraCanLock) {
  struct Case {
    const char* what;
    uint32_t caps;
    uint32_t capsResult;
    bool locks;
  };
  const Case cases[] = {
      {"capable", CAP_UI_LOCK, 0, true},
      {"capable among other bits", CAP_UI_LOCK | 0x1, 0, true},
      {"not capable", 0x10000, 0, false},
      {"capabilities cannot be read", CAP_UI_LOCK, kQzlBaseErrNoAnswer, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeBaseScope base;
    ASSERT_EQ(AttachCamera(nullptr, nullptr), 0u);
    Fake().capabilities = c.caps;
    Fake().capabilitiesResult = c.capsResult;
    Fake().unlockResult = 0x55;
    // LockCameraUI returns 0 in every case, including when the capabilities cannot be read: a
    // camera without the lock capability is simply not locked.
    EXPECT_EQ(LockCameraUI(), 0u);
    // The fake's unlock result 0x55 comes back only when the lock was taken; otherwise
    // UnlockCameraUI returns 0 without asking the base library.
    EXPECT_EQ(UnlockCameraUI(), c.locks ? 0x55u : 0u);
    // Capability queries are dropped from the log so that only the lock and unlock calls decide
    // the check.
    const auto calls = Without(Fake().Calls(), "QueryProperty");
    const bool locked = std::find(calls.begin(), calls.end(), "LockUI(6)") != calls.end();
    const bool unlocked = std::find(calls.begin(), calls.end(), "UnlockUI") != calls.end();
    EXPECT_EQ(locked, c.locks);
    EXPECT_EQ(unlocked, c.locks);
    ResetBindingForTesting();
  }
}

// Every reading refuses with kBindingNoConnection until an attach has succeeded, before any base
// call.
TEST_F(BindingTest, CameraReadings) {
  FakeBaseScope base;
  uint32_t state = 0;
  std::string text;
  // Not attached: no connection.
  EXPECT_EQ(ReadBatteryState(&state), kBindingNoConnection);
  EXPECT_EQ(ReadFirmwareVersion(&text), kBindingNoConnection);
  EXPECT_EQ(ReadModelName(&text), kBindingNoConnection);
  EXPECT_EQ(CreateCardFolder("X"), kBindingNoConnection);
  ASSERT_EQ(AttachCamera(nullptr, nullptr), 0u);

  const struct {
    uint32_t battery;
    uint32_t state;
  } batteries[] = {{6, 1}, {0x16, 1}, {0xF6, 1}, {5, 2}, {0x05, 2}, {0x60, 2}, {7, 2}};
  for (const auto& b : batteries) {
    Fake().battery = b.battery;
    ASSERT_EQ(ReadBatteryState(&state), 0u);
    EXPECT_EQ(state, b.state) << "battery " << b.battery;
  }
  Fake().batteryResult = kQzlBaseErrNoAnswer;
  EXPECT_EQ(ReadBatteryState(&state), kQzlBaseErrNoAnswer);

  const struct {
    const char* property;
    const char* version;
  } versions[] = {
      {"Firmware Version 1.0.2.0", "1.0.2.0"},
      {"1.11", "1.11"},
      {"Ver 2.00 beta", "2.00 beta"},
      {"no digit", ""},
      {"", ""},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef12", ""},  // 32 bytes, no NUL: cut at 31
  };
  // The version is the property text from its first digit on, e.g. "Ver 2.00 beta" gives "2.00
  // beta"; text without a digit gives an empty string. In the long entry the digits lie beyond the
  // 31 characters kept, so no digit remains.
  for (const auto& v : versions) {
    Fake().firmware = v.property;
    ASSERT_EQ(ReadFirmwareVersion(&text), 0u);
    EXPECT_EQ(text, v.version) << v.property;
  }

  Fake().model = "Kavro S10 ";
  ASSERT_EQ(ReadModelName(&text), 0u);
  EXPECT_EQ(text, "Kavro S10 ");
  Fake().model = std::string(64, 'M');  // no NUL in the record: 63 characters
  ASSERT_EQ(ReadModelName(&text), 0u);
  EXPECT_EQ(text, std::string(63, 'M'));
  // A failing model read returns the base library's code unchanged, here 2.
  Fake().modelResult = 2;
  EXPECT_EQ(ReadModelName(&text), 2u);

  uint32_t present = 9;
  uint32_t freeSpace = 9;
  Fake().present = 0;
  Fake().freeKiB = 1234;
  // Both outputs start at 9 so that each one is shown to be written: present becomes 0 and free
  // space 1234.
  ASSERT_EQ(ReadCardSpace(&present, &freeSpace), 0u);
  EXPECT_EQ(present, 0u);
  EXPECT_EQ(freeSpace, 1234u);
}

TEST_F(BindingTest, CardRecordThatCannotBeRead) {
  FakeBaseScope base;
  ASSERT_EQ(AttachCamera(nullptr, nullptr), 0u);
  uint32_t present = 7;
  uint32_t freeSpace = 7;
  // The stream cannot make its buffer: the stream's error, the record is not read.
  Fake().cardInfoStreamAction = [](const StreamCallbacks& s) {
    uint32_t e = 0;
    s.seek(s.context, kStreamSeekSet, 0x7fffffff, &e);
    uint8_t b[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    uint32_t count = sizeof b;
    s.seek(s.context, kStreamSeekSet, 0, &e);
    s.write(s.context, b, &count, &e);
  };
  EXPECT_EQ(ReadCardSpace(&present, &freeSpace), kStreamNoMemory);
  EXPECT_EQ(present, 7u);
  // Nothing written at all.
  Fake().cardInfoStreamAction = [](const StreamCallbacks&) {};
  // A stream that receives no bytes gives no record, which counts as a bad card record rather than
  // success with zeros.
  EXPECT_EQ(ReadCardSpace(&present, &freeSpace), kBindingBadCardRecord);
  // Too short for the two numbers.
  Fake().cardInfoStreamAction = nullptr;
  Fake().rawRecordSet = true;
  Fake().rawRecord.assign(12, 1);
  // Twelve bytes are refused: the two numbers end at offset 16. present keeps 7, so nothing is
  // written on failure.
  EXPECT_EQ(ReadCardSpace(&present, &freeSpace), kBindingBadCardRecord);
  EXPECT_EQ(present, 7u);
  // Exactly the numbers, no root: the buffer is zero-filled, the root is empty.
  Fake().rawRecord.assign(16, 0);
  Fake().rawRecord[8] = 1;
  Fake().rawRecord[12] = 0x10;
  Fake().rawRecord[13] = 0x27;
  // The numbers are little-endian 32-bit values: present at offset 8 (byte 1 gives 1) and free
  // space at offset 12 (bytes 0x10, 0x27 give 0x2710 = 10000).
  ASSERT_EQ(ReadCardSpace(&present, &freeSpace), 0u);
  EXPECT_EQ(present, 1u);
  EXPECT_EQ(freeSpace, 10000u);
}

TEST_F(BindingTest, CardPaths) {
  FakeBaseScope base;
  ASSERT_EQ(AttachCamera(nullptr, nullptr), 0u);
  const struct {
    std::string path;
    std::string card;
  } cases[] = {
      {"FW", "A:\\FW"},
      {"\\FW", "A:\\FW"},
      {"FW\\SUB\\F.BIN", "A:\\FW\\SUB\\F.BIN"},
      {"\\FW\\F.BIN", "A:\\FW\\F.BIN"},
      {"", "A:\\"},
      {std::string(256, 'x'), "A:\\" + std::string(256, 'x')},  // 259 bytes: fits
  };
  // A leading backslash is dropped before the root "A:\" is prefixed, so "FW" and "\FW" give the
  // same path and an empty path gives the bare root.
  for (const auto& c : cases) {
    std::string out;
    ASSERT_EQ(BuildCardPath(c.path, &out), 0u) << c.path;
    EXPECT_EQ(out, c.card);
  }
  std::string out = "unchanged";
  // 257 characters make "A:\" plus 257 = 260 bytes, one more than the 259 that fit; the output is
  // left untouched.
  EXPECT_EQ(BuildCardPath(std::string(257, 'x'), &out), kBindingPathTooLong);
  EXPECT_EQ(out, "unchanged");
  // Too long: refused before the base library sees a cut path.
  EXPECT_EQ(CreateCardFolder(std::string(300, 'x')), kBindingPathTooLong);
  EXPECT_EQ(CardFileExists(std::string(300, 'x')), kBindingPathTooLong);
  EXPECT_EQ(SendFileToCard("/tmp/x", std::string(300, 'x'), nullptr), kBindingPathTooLong);
  // The local source path is limited too: 260 characters are refused before anything is sent.
  EXPECT_EQ(SendFileToCard(std::string(260, 'l'), "X", nullptr), kBindingPathTooLong);

  // The existence check builds the same card path, so both spellings find the listed file and a
  // missing file returns the base library's not-found code.
  Fake().cardFiles = {"A:\\FW\\F.BIN"};
  EXPECT_EQ(CardFileExists("FW\\F.BIN"), 0u);
  EXPECT_EQ(CardFileExists("\\FW\\F.BIN"), 0u);
  EXPECT_EQ(CardFileExists("FW\\G.BIN"), kQzlBaseErrFileNotFound);
  // A per-path folder result lets CreateFolder fail with kQzlBaseErrExists, which is passed
  // through; the last call shows the leading backslash was dropped.
  Fake().folderResults["A:\\FW"] = kQzlBaseErrExists;
  EXPECT_EQ(CreateCardFolder("\\FW"), kQzlBaseErrExists);
  const auto calls = Fake().Calls();
  EXPECT_EQ(calls.back(), "CreateFolder(A:\\FW)");
}

std::atomic<int> g_events{0};
std::atomic<uint32_t> g_lastCode{0};
// Counts handler calls and keeps the last code, so each case can check both whether the
// notification was delivered and that its code arrived unchanged.
void CountEvent(uint32_t code, const void*, uintptr_t) {
  g_events.fetch_add(1);
  g_lastCode.store(code);
}

TEST_F(BindingTest, NotificationsReachTheHandlerOnlyForClass4) {
  FakeBaseScope base;
  // Before an attach no handler is stored.
  g_events = 0;
  EXPECT_EQ(BaseNotify(0x40001, nullptr, 0, 0), 0u);
  EXPECT_EQ(g_events.load(), 0);
  ASSERT_EQ(AttachCamera(CountEvent, nullptr), 0u);
  // The table expects delivery only when bits 16 to 19 hold 4 and bit 27 (0x8000000) is clear:
  // 0x1240003 and 0x48003 pass, while 0x8040001 fails on bit 27 and 0xc0001 on those four bits.
  const struct {
    uint32_t code;
    bool delivered;
  } cases[] = {
      {0x40001, true},  {0x4000d, true},  {0x1240003, true}, {0x48003, true},  {0x8040001, false},
      {0x30001, false}, {0x50001, false}, {0xc0001, false},  {0x00001, false}, {0x8000000, false},
  };
  for (const auto& c : cases) {
    g_events = 0;
    g_lastCode = 0;
    EXPECT_EQ(BaseNotify(c.code, nullptr, 0, 0), 0u);
    EXPECT_EQ(g_events.load(), c.delivered ? 1 : 0) << std::hex << c.code;
    if (c.delivered) {
      EXPECT_EQ(g_lastCode.load(), c.code);
    }
  }
}

}  // namespace
}  // namespace corvane
