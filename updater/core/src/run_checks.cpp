// The chain of pre-copy checks: the descriptor steps, then the camera steps.
#include "corvane/checks.h"
#include "corvane/descriptor.h"

namespace corvane {

namespace {

// The descriptor reader's codes and the messages the user sees for them.
int32_t DescriptorMessage(int32_t code) {
  switch (code) {
    case 0:
      return 0;
    case -1:
      return 41;
    case -2:
      return 42;
    case -10:
      return 40;
    case -20:
      return 43;
    default:
      return 43;  // no other code exists; a future one is not a success
  }
}

}  // namespace

int32_t RunPreCopyChecks(UserInterface& ui, Window owner, FirmwarePackage& package) {
  if (const int32_t m = DescriptorMessage(ReadFirmwareDescriptor(package)); m != 0) return m;
  if (const int32_t m = ScanPackageEntries(package); m != 0) return m;
  using Step = int32_t (*)(UserInterface&, Window, FirmwarePackage&);
  static constexpr Step kSteps[] = {ConnectWithRetry,   LockWithPrompt, CheckBattery,    CheckModel,
                                    StoreCameraVersion, CheckFreeSpace, CheckCardIsClean};
  for (Step step : kSteps) {
    if (const int32_t m = step(ui, owner, package); m != 0) return m;
  }
  return 0;
}

}  // namespace corvane
