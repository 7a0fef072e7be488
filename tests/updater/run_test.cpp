// Whole runs of the wizard as a front-end feeds it: the page table over the real steps
// (swap, checks, copy, release), the scripted user interface and the test double of the
// base library; and the release of the package record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "corvane/descriptor.h"
#include "corvane/swap.h"
#include "corvane/wizard.h"
#include "fake_base.h"
#include "package_dir.h"
#include "platform/files.h"
#include "platform/host.h"
#include "scripted_ui.h"
#include "support/test_bytes.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::Fake;
using testing::FakeBaseScope;
using testing::PackageDir;
using testing::ScriptedUi;

// One-letter page aliases keep the event sequences below short.
constexpr Window W = Window::kWelcomePage;
constexpr Window I = Window::kInstructionsPage;
constexpr Window C = Window::kConfirmPage;
constexpr Window F = Window::kFinishPage;

// A file that cannot be opened reads as an empty string, because the stream yields no characters.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Turning bytes into a string lets gtest print both sides readably on a mismatch.
std::string AsText(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

class RunTest : public ::testing::Test {
 protected:
  // The wizard flags are cleared first so that ShowReadmeOnExit and RunAborted from an earlier
  // test cannot leak in. The installed library holds "installed" and the package's own copy holds
  // "own", so whether the swap happened shows in the file contents.
  void SetUp() override {
    ResetWizardFlags();
    pkg.Descriptor(
        "[Firmware Folder Name]\nKS10FW\n\n[Firmware File Name]\nKS10_110.FIR\n"
        "[Camera Model Name]\nKavro S10\n[Firmware Version]\nFirmware Version 1.1.0\n"
        "[CF Capacity]\n1024\n");
    // The three package files differ in size and pattern arguments, so a swapped, truncated or
    // misplaced copy shows up in the byte comparisons at the end of a run.
    pkg.File("KS10_110.FIR", testsupport::Pattern(3000, 1));
    pkg.File("KS10FW/LOADER.BIN", testsupport::Pattern(2000, 2));
    pkg.File("KS10FW/DATA/FONT.DAT", testsupport::Pattern(1000, 3));
    pkg.File("QZCLE121.DLL", {'o', 'w', 'n'});
    std::ofstream(SystemFile("QZCLE121.DLL")) << "installed";
    // The operations are made from ui before the wizard, which takes ui, the operations and the
    // package record. Those members are declared before wizard, so they outlive it.
    ops = MakeWizardOperations(ui);
    wizard = std::make_unique<Wizard>(ui, *ops, package);
  }
  // The flags are cleared again so the next test starts with them unset.
  void TearDown() override { ResetWizardFlags(); }

  fs::path SystemFile(const std::string& name) const {
    return fs::path(plat::host().system_dir()) / name;
  }
  // The third argument is a message text id and is used with kShowError.
  PageResult Event(Window page, PageEvent e, uint32_t m = 0) {
    return wizard->OnPageEvent(page, e, m);
  }
  // The sheet closes: every page that was made gets the reset, in page order.
  void Reset(std::initializer_list<Window> made) {
    for (Window p : made) Event(p, PageEvent::kReset);
  }
  // The installed copy holding "installed" and the backup folder being gone together mean a
  // complete restore happened.
  bool SystemDirectoryAsBefore() const {
    return ReadAll(SystemFile("QZCLE121.DLL")) == "installed" &&
           !plat::path_exists(plat::host().backup_dir());
  }

  PackageDir pkg;
  // The base-library double is active for the whole test, so the wizard's camera calls reach
  // Fake().
  FakeBaseScope base;
  ScriptedUi ui;
  FirmwarePackage package;
  std::unique_ptr<WizardOperations> ops;
  std::unique_ptr<Wizard> wizard;
};

// A full run. Next on the welcome page swaps the libraries in. Next on the instructions page
// connects and checks the camera. Creating the confirm page fills its rows from the descriptor and
// the camera. Next on the confirm page copies the files and releases the record. Cancel on the
// finish page is granted, and unscripted() being 0 shows no question box was ever asked.
TEST_F(RunTest, ACompleteRunCopiesThePackageAndArmsTheReadme) {
  Event(W, PageEvent::kCreated);
  Event(W, PageEvent::kSetActive);
  ASSERT_EQ(Event(W, PageEvent::kNext), PageResult::kDefault);
  EXPECT_EQ(ReadAll(SystemFile("QZCLE121.DLL")), "own");  // swapped in

  Event(I, PageEvent::kCreated);
  Event(I, PageEvent::kSetActive);
  ASSERT_EQ(Event(I, PageEvent::kNext), PageResult::kDefault);
  EXPECT_TRUE(package.connected);

  // Earlier calls are discarded so that shown holds only the calls made while the confirm page was
  // created.
  ui.TakeCalls();
  Event(C, PageEvent::kCreated);
  const std::vector<std::string> shown = ui.TakeCalls();
  EXPECT_NE(
      std::find(shown.begin(), shown.end(), "SetRowText(Confirm, 1302, Camera Model:  Kavro S10)"),
      shown.end());
  EXPECT_NE(std::find(shown.begin(), shown.end(),
                      "SetRowText(Confirm, 1304, Current camera firmware version:  1.0.2.0)"),
            shown.end());
  EXPECT_NE(
      std::find(shown.begin(), shown.end(),
                "SetRowText(Confirm, 1305, Upgrade firmware version:  Firmware Version 1.1.0)"),
      shown.end());
  Event(C, PageEvent::kSetActive);
  ASSERT_EQ(Event(C, PageEvent::kNext), PageResult::kDefault);
  // The copy is done and the record released: camera unlocked and detached, libraries back.
  EXPECT_FALSE(package.descriptorRead);
  EXPECT_TRUE(SystemDirectoryAsBefore());

  Event(F, PageEvent::kCreated);
  Event(F, PageEvent::kSetActive);
  EXPECT_EQ(Event(F, PageEvent::kQueryCancel), PageResult::kGrant);
  Reset({I, C, F});
  EXPECT_TRUE(ShowReadmeOnExit());
  EXPECT_FALSE(RunAborted());
  EXPECT_EQ(ui.unscripted(), 0u);

  // The double keys each sent file by its camera path, with backslashes and the A: prefix, so the
  // nested folder layout is checked along with the bytes.
  EXPECT_EQ(AsText(Fake().sent["A:\\KS10_110.FIR"]), AsText(testsupport::Pattern(3000, 1)));
  EXPECT_EQ(AsText(Fake().sent["A:\\KS10FW\\LOADER.BIN"]), AsText(testsupport::Pattern(2000, 2)));
  EXPECT_EQ(AsText(Fake().sent["A:\\KS10FW\\DATA\\FONT.DAT"]),
            AsText(testsupport::Pattern(1000, 3)));
  const std::vector<std::string> calls = Fake().Calls();
  // at returns calls.size() for a call that never happened, so the ASSERT below proves that
  // UnlockUI was called before the calls are ordered.
  auto at = [&calls](const std::string& c) {
    return std::find(calls.begin(), calls.end(), c) - calls.begin();
  };
  ASSERT_LT(at("UnlockUI"), static_cast<long>(calls.size()));
  EXPECT_LT(at("UnlockUI"), at("CloseConnection(7)"));
  EXPECT_EQ(calls.back(), "CloseConnection(7)");
}

// The double reports a different model from the descriptor's. The check fails with text 30, the
// page stays and Cancel is pressed, and the camera is closed and the libraries are restored before
// any page reset.
TEST_F(RunTest, AFailedCheckShowsItsMessageReleasesTheCameraAndRestores) {
  Fake().model = "Kavro S20";
  Event(W, PageEvent::kNext);
  Event(I, PageEvent::kCreated);
  ui.TakeCalls();
  EXPECT_EQ(Event(I, PageEvent::kNext), PageResult::kStay);
  EXPECT_EQ(ui.TakeCalls(),
            (std::vector<std::string>{"ShowWarning(Instructions, 30)", "PressCancel"}));
  EXPECT_TRUE(SystemDirectoryAsBefore());
  EXPECT_EQ(Fake().Calls().back(), "CloseConnection(7)");
  EXPECT_EQ(Event(I, PageEvent::kQueryCancel), PageResult::kGrant);  // no question after an error
  Reset({I});
  EXPECT_FALSE(ShowReadmeOnExit());
}

// Without FirmInfo.txt the record never holds a read descriptor; the libraries swapped in
// on the welcome page must still go back when the run ends.
TEST_F(RunTest, AMissingDescriptorStillRestoresTheLibraries) {
  // The descriptor is removed after SetUp wrote it. The welcome page still swaps, and the
  // instructions page then fails with text 41, whose table text says the file cannot be found.
  fs::remove(pkg.package() / "FirmInfo.txt");
  Event(W, PageEvent::kNext);
  EXPECT_EQ(ReadAll(SystemFile("QZCLE121.DLL")), "own");
  ui.TakeCalls();
  EXPECT_EQ(Event(I, PageEvent::kNext), PageResult::kStay);
  EXPECT_EQ(ui.TakeCalls(),
            (std::vector<std::string>{"ShowWarning(Instructions, 41)", "PressCancel"}));
  EXPECT_TRUE(SystemDirectoryAsBefore());
}

// Back from the confirm page releases the record and the camera but keeps the own library in
// place. Only Back from the instructions page, at the end, undoes the welcome page's swap.
TEST_F(RunTest, BackFromTheConfirmPageKeepsTheLibrariesAndChecksAgain) {
  Event(W, PageEvent::kNext);
  ASSERT_EQ(Event(I, PageEvent::kNext), PageResult::kDefault);
  EXPECT_EQ(Event(C, PageEvent::kBack), PageResult::kDefault);
  EXPECT_EQ(ReadAll(SystemFile("QZCLE121.DLL")), "own");
  EXPECT_FALSE(package.descriptorRead);
  EXPECT_EQ(Fake().Calls().back(), "CloseConnection(7)");
  // The second Next starts from an empty record and reads the descriptor again.
  ASSERT_EQ(Event(I, PageEvent::kNext), PageResult::kDefault);
  EXPECT_EQ(package.entries.size(), 2u);
  // Leaving the instructions page backwards is what restores the installed library here.
  EXPECT_EQ(Event(I, PageEvent::kBack), PageResult::kDefault);
  EXPECT_TRUE(SystemDirectoryAsBefore());
}

// A kShowError event with text 66 on the confirm page shows the warning and presses Cancel. The
// libraries are checked as restored once the made pages have been reset.
TEST_F(RunTest, ACameraMessageOnTheConfirmPageClosesTheWizardAndTheResetRestores) {
  Event(W, PageEvent::kNext);
  Event(I, PageEvent::kCreated);
  ASSERT_EQ(Event(I, PageEvent::kNext), PageResult::kDefault);
  Event(C, PageEvent::kCreated);
  ui.TakeCalls();
  Event(C, PageEvent::kShowError, 66);
  EXPECT_EQ(ui.TakeCalls(), (std::vector<std::string>{"ShowWarning(Confirm, 66)", "PressCancel"}));
  EXPECT_EQ(Event(C, PageEvent::kQueryCancel), PageResult::kGrant);
  Reset({I, C});
  EXPECT_TRUE(SystemDirectoryAsBefore());
  EXPECT_FALSE(ShowReadmeOnExit());
}

// The steps are called directly, without the wizard. Release asks the camera one property, unlocks
// it, then closes the connection, in that order, and empties every field of the record.
TEST_F(RunTest, ReleaseEmptiesTheRecordOnceAndUnlocksBeforeDetaching) {
  ASSERT_EQ(SwapInLinkLibraries(ui, W), 0);
  ASSERT_EQ(ops->RunPreCopyChecks(I, &package), 0);
  Fake().calls.clear();
  // The third argument selects whether the libraries are restored. With false the own copy stays
  // in place, as the check on the file below shows.
  ReleaseFirmwarePackage(ui, I, false, package);
  EXPECT_EQ(Fake().Calls(),
            (std::vector<std::string>{"QueryProperty(7)", "UnlockUI", "CloseConnection(7)"}));
  EXPECT_FALSE(package.descriptorRead || package.connected);
  EXPECT_TRUE(package.entries.empty() && package.models.empty());
  EXPECT_FALSE(package.firmwareVersion || package.cameraModel || package.cameraFirmwareVersion);
  EXPECT_EQ(ReadAll(SystemFile("QZCLE121.DLL")), "own");  // restore was 0
  Fake().calls.clear();
  // The record is already empty, so this release makes no base-library call and only restores.
  ReleaseFirmwarePackage(ui, I, true, package);  // a second release only restores
  EXPECT_TRUE(Fake().Calls().empty());
  EXPECT_TRUE(SystemDirectoryAsBefore());
}

}  // namespace
}  // namespace corvane
