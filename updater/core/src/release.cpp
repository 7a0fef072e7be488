// Releasing the package record at the end of a page or of the run.
#include "corvane/binding.h"
#include "corvane/descriptor.h"
#include "corvane/swap.h"

namespace corvane {

void ReleaseFirmwarePackage(UserInterface& ui, Window owner, bool restore,
                            FirmwarePackage& package) {
  if (package.descriptorRead && package.connected) {
    // Unlock before the connection goes: the camera's controls must not stay locked.
    UnlockCameraUI();
    DetachCamera();
  }
  // Frees the entries, model names and texts along with the record.
  package = FirmwarePackage();
  // The libraries go back whenever the caller asks, also when the descriptor was never
  // read (a package without FirmInfo.txt): the swap happened on the welcome page, before
  // any descriptor, and a run that ends must not leave the wizard's copies installed.
  if (restore) RestoreLinkLibraries(ui, owner);
}

}  // namespace corvane
