// The copy worker: the order in which folders and files reach the card, the progress
// positions, the failures, and the error-dialog mutex that keeps the dialog open while a
// camera message is shown.
#include "corvane/copy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "corvane/binding.h"
#include "corvane/checks.h"
#include "corvane/package.h"
#include "corvane/wizard.h"
#include "fake_base.h"
#include "package_dir.h"
#include "platform/clock.h"
#include "platform/host.h"
#include "platform/testing.h"
#include "scripted_ui.h"
#include "support/test_bytes.h"

namespace corvane {
namespace {

using testing::Fake;
using testing::FakeBaseScope;
using testing::PackageDir;
using testing::ScriptedUi;

// Builds a package entry marked as a file, with its size in sizeLow only; the high half stays at
// its default, which is enough for every size the copy tests use.
PackageEntry FileEntry(const std::string& name, uint32_t size) {
  PackageEntry e;
  e.name = name;
  e.isFile = true;
  e.sizeLow = size;
  return e;
}

// Leaves every field but the name at the PackageEntry defaults; the tests expect such an entry to
// be created on the card as a folder and then walked.
PackageEntry FolderEntry(const std::string& name) {
  PackageEntry e;
  e.name = name;
  return e;
}

// Keeps only the recorded UI calls that start with "SetProgressPosition(" (a prefix test via rfind
// at 0) and parses the number after the 20-byte prefix; std::stoi stops at the closing
// parenthesis, so "SetProgressPosition(86)" gives 86.
std::vector<int32_t> Positions(const std::vector<std::string>& calls) {
  std::vector<int32_t> out;
  for (const auto& c : calls) {
    if (c.rfind("SetProgressPosition(", 0) == 0) out.push_back(std::stoi(c.substr(20)));
  }
  return out;
}

// A sandboxed package folder, the fake base library with an attached camera, and a
// scripted user interface installed for the camera events.
class CopyTest : public ::testing::Test {
 protected:
  // The shared KiB counters are process-wide and outlive a test, so they are zeroed here; the
  // fake's call log is cleared after attaching, so calls made while attaching never show in a
  // test's expectations.
  void SetUp() override {
    ASSERT_EQ(AttachCamera(OnCameraEvent, nullptr), 0u);
    InstallUserInterface(&ui_);
    Counters().doneKiB.store(0);
    Counters().totalKiB.store(0);
    Fake().calls.clear();
  }
  // Undoes SetUp and the dialog's effects so that the UI hook, the event target and the binding
  // state do not reach the next test.
  void TearDown() override {
    InstallUserInterface(nullptr);
    SetEventTargetWindow(Window::kNone);
    ResetBindingForTesting();
  }

  // Runs the copy dialog as owned by the confirm page and returns the code the dialog ended with
  // (0 on success).
  int32_t Run(const FirmwarePackage& package) {
    return RunCopyDialog(ui_, Window::kConfirmPage, package);
  }

  PackageDir dir_;
  // Its construction replaces the fake camera with a fresh one, so each test starts with empty
  // call logs, result tables and sent contents.
  FakeBaseScope base_;
  ScriptedUi ui_;
};

TEST_F(CopyTest, FoldersFirstThenItemsInByteWiseNameOrder) {
  const auto firm = testsupport::Pattern(3000, 1);
  dir_.File("FIRM.BIN", firm);
  dir_.File("FW/b.bin", testsupport::Pattern(5, 2));
  dir_.File("FW/a.bin", testsupport::Pattern(6, 3));
  dir_.File("FW/SUB/z.bin", testsupport::Pattern(70000, 4));
  dir_.File("FW/A.BIN", testsupport::Pattern(7, 5));
  dir_.File("FW/.a/hidden.bin", testsupport::Pattern(8, 6));  // not walked
  dir_.File("FW/.profile", testsupport::Pattern(9, 7));       // a file: sent
  dir_.Folder("EMPTY");
  FirmwarePackage package;
  package.entries = {FolderEntry("FW"), FileEntry("FIRM.BIN", 3000), FolderEntry("EMPTY")};

  // Folder entries are created first, in list order (FW, EMPTY); then each entry is handled in
  // list order, folders walked in byte-wise name order: '.' (0x2E) < 'A' (0x41) < 'S' < 'a', so
  // .profile, A.BIN, SUB, a.bin, b.bin; SUB is created when reached and its file follows at once,
  // and FIRM.BIN comes after all of FW.
  EXPECT_EQ(Run(package), 0);
  EXPECT_EQ(Fake().Calls(), (std::vector<std::string>{
                                "CreateFolder(A:\\FW)",
                                "CreateFolder(A:\\EMPTY)",
                                "SendFile(A:\\FW\\.profile)",
                                "SendFile(A:\\FW\\A.BIN)",
                                "CreateFolder(A:\\FW\\SUB)",
                                "SendFile(A:\\FW\\SUB\\z.bin)",
                                "SendFile(A:\\FW\\a.bin)",
                                "SendFile(A:\\FW\\b.bin)",
                                "SendFile(A:\\FIRM.BIN)",
                            }));
  EXPECT_EQ(Fake().sent["A:\\FIRM.BIN"], firm);
  // 70000 bytes is more than one 65536-byte block of the fake's SendFile, so the card copy is put
  // together from two reads and must match the source exactly.
  EXPECT_EQ(Fake().sent["A:\\FW\\SUB\\z.bin"], testsupport::Pattern(70000, 4));
  // 1 + 1 + 69 + 1 + 1 + 3 KiB.
  EXPECT_EQ(Counters().totalKiB.load(), 76);
  EXPECT_EQ(Counters().doneKiB.load(), 76);
  const auto calls = ui_.calls();
  ASSERT_GE(calls.size(), 4u);
  // The dialog is opened from the confirm page, centered, its text row set and its range set to
  // 0..100 before any position is reported; it ends with code 0.
  EXPECT_EQ(calls[0], "RunProgressDialog(Confirm)");
  EXPECT_EQ(calls[1], "CenterOnOwner(Progress)");
  EXPECT_EQ(calls[2], "SetRowText(Progress, 1001, Copying to camera memory card...)");
  EXPECT_EQ(calls[3], "SetProgressRange(0, 100)");
  EXPECT_EQ(calls.back(), "EndProgressDialog(0)");
  // The bar, in percent of 76 KiB (truncated): .profile 1, A.BIN 2; z.bin (69 KiB) in two
  // blocks: 93 % of it is 64 KiB (2 + 64 = 66: 86), then all (71: 93); a.bin 72: 94,
  // b.bin 73: 96, FIRM.BIN 76: 100.
  EXPECT_EQ(Positions(calls), (std::vector<int32_t>{1, 2, 86, 93, 94, 96, 100}));
}

TEST_F(CopyTest, FileEntriesOnlyCreateNoFolder) {
  dir_.File("ONE.BIN", testsupport::Pattern(1024, 1));
  dir_.File("TWO.BIN", testsupport::Pattern(1025, 2));
  FirmwarePackage package;
  package.entries = {FileEntry("ONE.BIN", 1024), FileEntry("TWO.BIN", 1025)};
  EXPECT_EQ(Run(package), 0);
  EXPECT_EQ(Fake().Calls(),
            (std::vector<std::string>{"SendFile(A:\\ONE.BIN)", "SendFile(A:\\TWO.BIN)"}));
  EXPECT_EQ(Counters().totalKiB.load(), 3);
  // 1024 bytes count as 1 KiB and 1025 as 2, so the total is 3; after ONE.BIN the bar is 1 * 100 /
  // 3 = 33, after TWO.BIN 100.
  EXPECT_EQ(Positions(ui_.calls()), (std::vector<int32_t>{33, 100}));
}

TEST_F(CopyTest, EntryFoundInAnotherLetterCaseIsCopiedUnderItsListedName) {
  dir_.File("firm.bin", testsupport::Pattern(10, 1));
  dir_.File("Fw/x.bin", testsupport::Pattern(10, 2));
  FirmwarePackage package;
  package.entries = {FileEntry("FIRM.BIN", 10), FolderEntry("FW")};
  EXPECT_EQ(Run(package), 0);
  // The local files are found as "firm.bin" and "Fw", but the card paths use the listed names
  // FIRM.BIN and FW; x.bin, found by the walk, keeps its own name.
  EXPECT_EQ(Fake().Calls(),
            (std::vector<std::string>{"CreateFolder(A:\\FW)", "SendFile(A:\\FIRM.BIN)",
                                      "SendFile(A:\\FW\\x.bin)"}));
  EXPECT_EQ(Fake().sent["A:\\FIRM.BIN"], testsupport::Pattern(10, 1));
}

TEST_F(CopyTest, EveryFileEmptyPutsTheBarAt100WithoutDividing) {
  dir_.File("E1.BIN", {});
  dir_.File("FW/E2.BIN", {});
  FirmwarePackage package;
  package.entries = {FileEntry("E1.BIN", 0), FolderEntry("FW")};
  EXPECT_EQ(Run(package), 0);
  EXPECT_EQ(Counters().totalKiB.load(), 0);
  // With a total of 0 KiB each empty file still reports 100 once through the fake's empty-file
  // path, and the position is 100 rather than a division by zero.
  EXPECT_EQ(Positions(ui_.calls()), (std::vector<int32_t>{100, 100}));
  // An empty file is still sent and recorded on the card.
  EXPECT_EQ(Fake().sent.count("A:\\FW\\E2.BIN"), 1u);
}

TEST_F(CopyTest, APackageLargerThan65535KiBReaches100BeforeTheLastFile) {
  // 33 MiB twice: 67584 KiB, counted as 65535.
  dir_.FileOfSize("FW/A.BIN", 33u << 20);
  // 33 << 20 bytes is 33792 KiB and exactly 528 blocks of 65536 bytes, so each file gives 528
  // positions.
  dir_.FileOfSize("FW/B.BIN", 33u << 20);
  FirmwarePackage package;
  package.entries = {FolderEntry("FW")};
  EXPECT_EQ(Run(package), 0);
  EXPECT_EQ(Counters().totalKiB.load(), 65535);
  const auto positions = Positions(ui_.calls());
  ASSERT_EQ(positions.size(), 2u * 528);  // 64 KiB blocks
  // After the first file 33792 * 100 / 65535 = 51.56, truncated to 51.
  EXPECT_EQ(positions[527], 51);          // first file done: 33792 of 65535
  // The bar stands at 100 before the second file is through.
  const auto first100 = std::find(positions.begin(), positions.end(), 100);
  ASSERT_NE(first100, positions.end());
  // The first 100 appears before the last position, because the capped done count reaches 65535
  // while part of the second file is still to go.
  EXPECT_LT(first100 - positions.begin(), static_cast<long>(positions.size()) - 1);
  // However the counts are capped, the bar never moves backwards.
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
}

TEST_F(CopyTest, Failures) {
  struct Case {
    const char* what;
    void (*camera)();
    uint64_t pauseMs;  // the pause before the dialog ends
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"top folder cannot be made",
       [] { Fake().folderResults["A:\\FW"] = 34; },
       0,
       {"CreateFolder(A:\\FW)"}},
      {"sub-folder cannot be made",
       [] { Fake().folderResults["A:\\FW\\SUB"] = 2; },
       0,
       {"CreateFolder(A:\\FW)", "SendFile(A:\\FW\\A.BIN)", "CreateFolder(A:\\FW\\SUB)"}},
      {"send fails inside the camera (51): a pause",
       [] { Fake().sendResults["A:\\FW\\A.BIN"] = 2; },
       1000,
       {"CreateFolder(A:\\FW)", "SendFile(A:\\FW\\A.BIN)"}},
      {"send fails with a code without a message: a pause",
       [] { Fake().sendResults["A:\\FW\\A.BIN"] = 0x3000060; },
       1000,
       {"CreateFolder(A:\\FW)", "SendFile(A:\\FW\\A.BIN)"}},
      {"send fails on the transport (55): no pause",
       [] { Fake().sendResults["A:\\FW\\SUB\\B.BIN"] = 193; },
       0,
       {"CreateFolder(A:\\FW)", "SendFile(A:\\FW\\A.BIN)", "CreateFolder(A:\\FW\\SUB)",
        "SendFile(A:\\FW\\SUB\\B.BIN)"}},
  };
  dir_.File("FW/A.BIN", testsupport::Pattern(10, 1));
  dir_.File("FW/SUB/B.BIN", testsupport::Pattern(10, 2));
  dir_.File("LAST.BIN", testsupport::Pattern(10, 3));
  FirmwarePackage package;
  package.entries = {FolderEntry("FW"), FileEntry("LAST.BIN", 10)};
  // Each case scripts one failure; the copy stops at the failing step, so LAST.BIN is never sent,
  // and the dialog ends with 80.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plat::ManualClock clock;
    // A fresh manual clock per case lets time advance only through the copy's own waits, so the
    // elapsed time is measured from zero.
    plat::ScopedClock scoped(&clock);
    // The fake lives for the whole test, so calls and scripted results of the previous case are
    // cleared first.
    Fake().calls.clear();
    Fake().folderResults.clear();
    Fake().sendResults.clear();
    c.camera();
    // Drops the UI calls of earlier cases, so back() and Positions see this run only.
    ui_.TakeCalls();
    EXPECT_EQ(Run(package), kCopyTransferFailed);
    EXPECT_EQ(Fake().Calls(), c.calls);
    EXPECT_EQ(ui_.calls().back(), "EndProgressDialog(80)");
    // The progress reports wait 1 ms each; the rest is the failure's pause.
    const uint64_t paced = Positions(ui_.calls()).size();
    // The fake reads a file whole before applying its scripted send result, so a failing send
    // still reports progress; e.g. the camera case has A.BIN's one position plus the 1000 ms
    // pause, 1001 ms.
    EXPECT_EQ(clock.now_ms(), c.pauseMs + paced);
  }
}

// A path longer than its 260-byte buffer is never cut to name another file: the step
// that needs it fails (the copy with 80 before the file is sent; the card check with 79).
TEST_F(CopyTest, APathThatDoesNotFitIsAnErrorOfItsStep) {
  // "A:\FW\" plus 200 bytes is 206 and fits, so the folder is created; the file adds a separator
  // and 60 more bytes, 267, past the buffer, so the copy fails before any SendFile for it.
  const std::string folder = std::string(200, 'd');
  dir_.File("FW/" + folder + "/" + std::string(60, 'f'), testsupport::Pattern(10, 1));
  dir_.File("FW/A.BIN", testsupport::Pattern(10, 2));
  FirmwarePackage package;
  package.entries = {FolderEntry("FW")};
  EXPECT_EQ(Run(package), kCopyTransferFailed);
  EXPECT_EQ(Fake().Calls(),
            (std::vector<std::string>{"CreateFolder(A:\\FW)", "SendFile(A:\\FW\\A.BIN)",
                                      "CreateFolder(A:\\FW\\" + folder + ")"}));
  // A separate scripted UI keeps the card check's calls apart from the copy's.
  ScriptedUi ui;
  EXPECT_EQ(CheckCardIsClean(ui, Window::kInstructionsPage, package), 79);
  const auto calls = Fake().Calls();
  // A cut path would keep at least 53 of the 60 'f's, so no recorded camera call may contain
  // "ffff".
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.find("ffff") != std::string::npos; }),
            0);
}

TEST_F(CopyTest, MissingLocalFileFailsTheSend) {
  FirmwarePackage package;
  package.entries = {FileEntry("GONE.BIN", 10)};
  // No local file exists for GONE.BIN, so the stream open inside SendFile fails and the fake
  // records that error.
  EXPECT_EQ(Run(package), kCopyTransferFailed);
  EXPECT_EQ(Fake().lastStreamError, kFileOpenFailed);
}

TEST_F(CopyTest, NoEntriesGives27) {
  FirmwarePackage package;
  EXPECT_EQ(Run(package), kCopyNoEntries);
  // An empty package ends before any camera call.
  EXPECT_TRUE(Fake().Calls().empty());
}

TEST_F(CopyTest, AWorkerThatCannotStartGives45) {
  dir_.File("A.BIN", testsupport::Pattern(10, 1));
  FirmwarePackage package;
  package.entries = {FileEntry("A.BIN", 10)};
  plat::testing::fail_next(plat::testing::Fault::kThreadStart);
  EXPECT_EQ(Run(package), kCopyThreadFailed);
  // Faults are process-wide and would hit later tests if left set.
  plat::testing::clear_faults();
  EXPECT_TRUE(Fake().Calls().empty());
}

TEST_F(CopyTest, TheDialogIsTheEventTargetUntilItsCloseRequest) {
  FirmwarePackage package;
  // Calls the dialog's handlers directly, without running it, to see how the event target moves.
  ProgressDialog dialog(ui_, Window::kConfirmPage, package);
  SetEventTargetWindow(Window::kConfirmPage);
  dialog.OnCreated();
  EXPECT_EQ(EventTargetWindow(), Window::kProgressDialog);
  dialog.OnCloseRequest();
  EXPECT_EQ(EventTargetWindow(), Window::kConfirmPage);
}

// A camera message open in the dialog keeps the worker from ending the dialog: the
// dialog ends with 80 only after the user closed the message.
TEST_F(CopyTest, ACameraMessageIsClosedBeforeTheDialogEnds) {
  dir_.File("A.BIN", testsupport::Pattern(10, 1));
  FirmwarePackage package;
  package.entries = {FileEntry("A.BIN", 10)};
  std::atomic<bool> warningOpen{false};
  std::atomic<bool> endedWhileOpen{false};
  // The send itself fails on the transport code, so the worker has a failure to end the dialog
  // with while the message is open.
  Fake().sendResults["A:\\A.BIN"] = 193;
  // The hook runs on the worker inside SendFile, outside the fake's lock; it raises the camera
  // event and then holds the send until the warning is showing, with a 10 s limit so the test
  // cannot hang.
  Fake().onSend = [&](const std::string&) {
    const uint8_t zero[4] = {0, 0, 0, 0};
    OnCameraEvent(0x40003, zero, 0);  // the card cover was opened
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!warningOpen.load() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
  };
  // Stands for a user reading the message: for 300 ms it checks whether EndProgressDialog was
  // recorded meanwhile.
  ui_.OnShowWarning([&](Window, uint32_t) {
    warningOpen.store(true);
    // The user reads the message for a while; the dialog must not end meanwhile.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < limit) {
      for (const auto& c : ui_.calls()) {
        if (c.rfind("EndProgressDialog", 0) == 0) endedWhileOpen.store(true);
      }
      std::this_thread::yield();
    }
  });
  EXPECT_EQ(Run(package), kCopyTransferFailed);
  EXPECT_TRUE(warningOpen.load());
  EXPECT_FALSE(endedWhileOpen.load());
  const auto calls = ui_.calls();
  const auto warning = std::find(calls.begin(), calls.end(), "ShowWarning(Progress, 67)");
  const auto end = std::find(calls.begin(), calls.end(), "EndProgressDialog(80)");
  ASSERT_NE(warning, calls.end());
  ASSERT_NE(end, calls.end());
  EXPECT_LT(warning, end);
  // The mutex is the user's own, in the session's folder (inside the sandbox root).
  auto holds = [](const std::string& folder) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      if (e.path().filename().string().find(ErrorDialogMutexName()) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(holds(plat::host().session_mutex_dir()));
  EXPECT_FALSE(holds(plat::host().mutex_dir()));
  EXPECT_EQ(plat::host().session_mutex_dir().rfind(dir_.root().string(), 0), 0u);
}

TEST(ProgressArithmetic, Positions) {
  const struct {
    uint32_t value;
    int32_t total, done, current;
    int32_t position;
  } cases[] = {
      {50, 2000, 1000, 1000, 75},  // half of the second half
      {0, 2000, 1000, 1000, 50},
      {100, 2000, 1000, 1000, 100},
      {33, 1000, 0, 10, 0},  // 3.3 KiB truncated to 3, 0.3 %
      {33, 100, 0, 10, 3},
      {0x10032, 2000, 1000, 1000, 75},  // only the low 16 bits are the percentage
      {100, 0, 0, 0, 100},              // nothing to send: no division
      {0, 0, 0, 0, 100},
      {100, 65535, 65535, 65535, 100},  // done capped at 65535
      {100, 1000, 900, 200, 100},       // more than the total: the bar's end
      {65535, 65535, 0, 65535, 100},
  };
  for (const auto& c : cases) {
    // The position is (done + current * percent / 100) * 100 / total, capped at 100, and 100 when
    // total is 0; e.g. (1000 + 1000 * 50 / 100) * 100 / 2000 = 75, and 0x10032 has low half 0x32 =
    // 50, giving the same 75.
    EXPECT_EQ(ProgressPosition(c.value, c.total, c.done, c.current), c.position)
        << c.value << " " << c.total << " " << c.done << " " << c.current;
  }
}

TEST(ProgressArithmetic, AFileEntryOf4GiBCountsWhole) {
  FirmwarePackage package;
  // sizeHigh 1 with sizeLow 0 is 4 GiB; were only the low half counted, it would add 0 KiB.
  PackageEntry big = FileEntry("BIG.BIN", 0);  // 4 GiB: only the high half is set
  big.sizeHigh = 1;
  package.entries = {big, FileEntry("SMALL.BIN", 2048)};
  Counters().totalKiB.store(0);
  // The function returns 0 and leaves the total in the shared counter, which is capped at 65535
  // and reset afterwards because this test has no fixture to clear it.
  EXPECT_EQ(TotalPackageKiB(package), 0);
  EXPECT_EQ(Counters().totalKiB.load(), 65535);
  Counters().totalKiB.store(0);
}

TEST(ProgressArithmetic, FileKiB) {
  EXPECT_EQ(FileKiB(0), 0);
  EXPECT_EQ(FileKiB(1), 1);
  EXPECT_EQ(FileKiB(1024), 1);
  EXPECT_EQ(FileKiB(1025), 2);
  EXPECT_EQ(FileKiB(65535u * 1024), 65535);
  // 65535 KiB plus one byte rounds up to 65536 and is held at 65535.
  EXPECT_EQ(FileKiB(65535u * 1024 + 1), 65535);
  EXPECT_EQ(FileKiB(0xffffffffu), 65535);  // no wrap to 0 near 4 GiB
}

}  // namespace
}  // namespace corvane
