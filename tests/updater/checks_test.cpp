// The pre-copy checks as a table of camera answers and the message each one gives; the
// base-code and camera-event tables; the bounded wait for a camera.
#include "corvane/checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "corvane/binding.h"
#include "corvane/package.h"
#include "corvane/wizard.h"
#include "fake_base.h"
#include "package_dir.h"
#include "platform/clock.h"
#include "scripted_ui.h"

namespace corvane {
namespace {

using testing::Fake;
using testing::FakeBaseScope;
using testing::PackageDir;
using testing::ScriptedUi;

// The package descriptor: a folder and a file to copy, two accepted model names, the package
// version and the card capacity that the free-space check compares against.
constexpr const char* kDescriptor =
    "[Firmware Folder Name]\n"
    "FW\n"
    "\n"
    "[Firmware File Name]\n"
    "FIRM.BIN\n"
    "[Camera Model Name]\n"
    "Kavro S10\n"
    "Kavro S20\n"
    "[Firmware Version]\n"
    "1.1.0\n"
    "[CF Capacity]\n"
    "1000\n";

// Files the package copies; the card-file cases below check against these names.
void MakePackage(PackageDir& dir) {
  dir.Descriptor(kDescriptor);
  dir.FileOfSize("FIRM.BIN", 3000);
  dir.FileOfSize("FW/A.BIN", 10);
  dir.FileOfSize("FW/SUB/X.BIN", 10);
  dir.FileOfSize("FW/.a/HIDDEN.BIN", 10);  // a folder of a dot and one letter: not walked
  dir.FileOfSize("FW/.b", 1);              // a file, though: it is looked for
}

// Each case starts from a camera that passes every check and changes one answer; the expected
// message number and the boxes the user saw are compared.
TEST(PreCopyChecks, CameraAnswersAndTheirMessages) {
  struct Case {
    const char* what;
    std::function<void()> camera;    // sets the fake camera's answers
    std::vector<BoxAnswer> answers;  // to the busy prompt
    int32_t message;
    std::vector<std::string> boxes;  // what the user interface was asked
  };
  // Free space is compared with the descriptor's capacity of 1000: 999 fails with 32 and exactly
  // 1000 passes. The model must match one listed name exactly, letter case and trailing blanks
  // included.
  const std::vector<Case> cases = {
      {"every check passes", [] {}, {}, 0, {}},
      {"a newer camera firmware still passes",
       [] { Fake().firmware = "Version 9.9.9"; },
       {},
       0,
       {}},
      {"no camera in the record", [] { Fake().found = false; }, {}, 28, {}},
      {"port in use", [] { Fake().openResult = 192; }, {}, 54, {}},
      {"camera does not answer", [] { Fake().openResult = 193; }, {}, 55, {}},
      {"incompatible camera", [] { Fake().openResult = 194; }, {}, 56, {}},
      {"code without a message", [] { Fake().openResult = 0x3000060; }, {}, 58, {}},
      {"no card at attach", [] { Fake().cardInfoResult = 135; }, {}, 52, {}},
      {"busy, then Cancel",
       [] { Fake().lockResult = 129; },
       {BoxAnswer::kCancel},
       49,
       {"AskRetry(Instructions, 77) -> Cancel"}},
      {"busy, Retry, then locked",
       [] { Fake().lockResults = {129, 129, 129, 129, 129, 129, 129, 129, 129, 129, 0}; },
       {BoxAnswer::kRetry},
       0,
       {"AskRetry(Instructions, 77) -> Retry"}},
      {"lock fails otherwise", [] { Fake().lockResult = 2; }, {}, 51, {}},
      {"lock not supported: no lock, passes",
       [] {
         // With capability 0 no lock is tried, so the busy lock answer is never reached and the
         // checks pass.
         Fake().capabilities = 0;
         Fake().lockResult = 129;
       },
       {},
       0,
       {}},
      {"battery low", [] { Fake().battery = 0x05; }, {}, 29, {}},
      {"battery normal in the low bits", [] { Fake().battery = 0x16; }, {}, 0, {}},
      {"battery cannot be read", [] { Fake().batteryResult = 130; }, {}, 48, {}},
      {"model differs in letter case", [] { Fake().model = "kavro s10"; }, {}, 30, {}},
      {"model with a trailing blank", [] { Fake().model = "Kavro S10 "; }, {}, 30, {}},
      {"second model name matches", [] { Fake().model = "Kavro S20"; }, {}, 0, {}},
      {"model cannot be read", [] { Fake().modelResult = 42; }, {}, 57, {}},
      {"version cannot be read", [] { Fake().firmwareResult = 0x3000060; }, {}, 58, {}},
      {"no card", [] { Fake().present = 0; }, {}, 52, {}},
      {"free space one unit short", [] { Fake().freeKiB = 999; }, {}, 32, {}},
      {"free space exactly enough", [] { Fake().freeKiB = 1000; }, {}, 0, {}},
      {"file entry already on the card", [] { Fake().cardFiles = {"A:\\FIRM.BIN"}; }, {}, 79, {}},
      {"file of a folder entry on the card",
       [] { Fake().cardFiles = {"A:\\FW\\A.BIN"}; },
       {},
       79,
       {}},
      {"file in a sub-folder on the card",
       [] { Fake().cardFiles = {"A:\\FW\\SUB\\X.BIN"}; },
       {},
       79,
       {}},
      {"dot file on the card", [] { Fake().cardFiles = {"A:\\FW\\.b"}; }, {}, 79, {}},
      {"dot-letter folder is not looked into",
       [] { Fake().cardFiles = {"A:\\FW\\.a\\HIDDEN.BIN"}; },
       {},
       0,
       {}},
      {"the folder itself on the card is no reason",
       [] { Fake().cardFiles = {"A:\\FW"}; },
       {},
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PackageDir dir;
    MakePackage(dir);
    FakeBaseScope base;
    // A manual clock lets the retry waits run without real time passing; ScriptedUi answers
    // prompts from the pushed answers, and unscripted() counts prompts it had no answer for.
    plat::ManualClock clock;
    plat::ScopedClock scoped(&clock);
    ScriptedUi ui;
    for (BoxAnswer a : c.answers) ui.Push(a);
    c.camera();
    FirmwarePackage package;
    EXPECT_EQ(RunPreCopyChecks(ui, Window::kInstructionsPage, package), c.message);
    EXPECT_EQ(ui.calls(), c.boxes);
    EXPECT_EQ(ui.unscripted(), 0u);
    // On success the package records the connection, the camera's model exactly as read, and a
    // version text holding at least one digit.
    if (c.message == 0) {
      EXPECT_TRUE(package.connected);
      EXPECT_TRUE(CameraAttached());
      EXPECT_EQ(package.cameraModel, Fake().model);
      ASSERT_TRUE(package.cameraFirmwareVersion.has_value());
      EXPECT_NE(package.cameraFirmwareVersion->find_first_of("0123456789"), std::string::npos);
    }
    // These are plain TESTs with no fixture teardown, so each case resets the binding itself.
    ResetBindingForTesting();
  }
}

TEST(PreCopyChecks, NoCameraIsLookedForOnceASecondForThirtySeconds) {
  PackageDir dir;
  MakePackage(dir);
  FakeBaseScope base;
  plat::ManualClock clock;
  plat::ScopedClock scoped(&clock);
  ScriptedUi ui;
  Fake().findResult = kQzlBaseErrNoCamera;
  FirmwarePackage package;
  EXPECT_EQ(RunPreCopyChecks(ui, Window::kInstructionsPage, package), 48);
  EXPECT_FALSE(package.connected);
  const auto calls = Fake().Calls();
  // 31 attempts over 30000 ms: one at time 0, then one after each second's wait up to 30 s, before
  // giving up with 48.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "FindCamera(2)"), 31);
  EXPECT_EQ(clock.now_ms(), 30000u);
  ResetBindingForTesting();
}

TEST(PreCopyChecks, ACameraPluggedInWhileTheWizardWaitsIsFound) {
  PackageDir dir;
  MakePackage(dir);
  FakeBaseScope base;
  plat::ManualClock clock;
  plat::ScopedClock scoped(&clock);
  ScriptedUi ui;
  // Not there, then gone during the connection (130), then there.
  Fake().findResults = {kQzlBaseErrNoCamera, kQzlBaseErrCameraGone, 0};
  FirmwarePackage package;
  EXPECT_EQ(RunPreCopyChecks(ui, Window::kInstructionsPage, package), 0);
  EXPECT_TRUE(package.connected);
  // Two failed finds, each followed by a one-second wait, then success: 2000 ms. A camera that
  // vanished during the connection is retried like one that is absent.
  EXPECT_EQ(clock.now_ms(), 2000u);
  ResetBindingForTesting();
}

TEST(PreCopyChecks, MissingBaseLibraryGives53) {
  PackageDir dir;
  MakePackage(dir);
  FakeBaseScope base(/*present=*/false);
  ScriptedUi ui;
  FirmwarePackage package;
  // No base call is made, so the fake's call log stays empty.
  EXPECT_EQ(RunPreCopyChecks(ui, Window::kInstructionsPage, package), 53);
  EXPECT_TRUE(Fake().Calls().empty());
  ResetBindingForTesting();
}

}  // namespace
}  // namespace corvane
