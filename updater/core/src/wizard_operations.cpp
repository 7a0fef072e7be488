// The real steps behind the page table, wired in one place.
#include "corvane/checks.h"
#include "corvane/copy.h"
#include "corvane/descriptor.h"
#include "corvane/swap.h"
#include "corvane/wizard.h"

namespace corvane {
namespace {

// "File access error.": the progress dialog, and with it the copy, could not be started.
constexpr int32_t kMsgDialogFailed = 45;

class RealOperations final : public WizardOperations {
 public:
  explicit RealOperations(UserInterface& ui) : ui_(ui) {}

  int SwapInLinkLibraries(Window owner) override {
    return corvane::SwapInLinkLibraries(ui_, owner);
  }
  void RestoreLinkLibraries(Window owner) override { corvane::RestoreLinkLibraries(ui_, owner); }
  int RunPreCopyChecks(Window owner, FirmwarePackage* package) override {
    return corvane::RunPreCopyChecks(ui_, owner, *package);
  }
  void ReleaseFirmwarePackage(Window owner, bool restore, FirmwarePackage* package) override {
    corvane::ReleaseFirmwarePackage(ui_, owner, restore, *package);
  }
  int32_t RunProgressDialog(Window owner, FirmwarePackage* package) override {
    const int32_t r = RunCopyDialog(ui_, owner, *package);
    // A dialog the front-end cannot make ends the copy like a worker that cannot start;
    // its -1 would name no message.
    return r < 0 ? kMsgDialogFailed : r;
  }

 private:
  UserInterface& ui_;
};

}  // namespace

std::unique_ptr<WizardOperations> MakeWizardOperations(UserInterface& ui) {
  return std::make_unique<RealOperations>(ui);
}

}  // namespace corvane
