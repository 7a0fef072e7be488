/*
 * Adapts the Qt sheet's page notifications to the wizard core. Each SheetEvents call becomes one
 * Wizard::OnPageEvent with the matching PageEvent, and the page result is mapped back into the
 * sheet's terms. ShowWizardSheet builds the operations, a fresh package record and the wizard for
 * one sheet run. RunCorvane runs that inside the program entry, with ui installed only for the
 * duration.
 */
#include "wizard_sheet.h"

namespace corvane::gui {

namespace {
// kStay becomes -1. Every other result, including kRefuse, becomes 0, so Next and Back never name
// a template number from here.
int ToSheetMove(PageResult r) {
  return r == PageResult::kStay ? SheetEvents::kStay : SheetEvents::kDefault;
}
}  // namespace

void WizardSheetEvents::OnPageCreated(Window page) {
  wizard_.OnPageEvent(page, PageEvent::kCreated);
}
void WizardSheetEvents::OnSetActive(Window page) {
  wizard_.OnPageEvent(page, PageEvent::kSetActive);
}
int WizardSheetEvents::OnWizNext(Window page) {
  return ToSheetMove(wizard_.OnPageEvent(page, PageEvent::kNext));
}
int WizardSheetEvents::OnWizBack(Window page) {
  return ToSheetMove(wizard_.OnPageEvent(page, PageEvent::kBack));
}
bool WizardSheetEvents::OnQueryCancel(Window page) {
  // Anything but an explicit refusal grants, as a page that does not handle the request
  // (the finish page) lets the sheet close.
  return wizard_.OnPageEvent(page, PageEvent::kQueryCancel) != PageResult::kRefuse;
}
void WizardSheetEvents::OnReset(Window page) { wizard_.OnPageEvent(page, PageEvent::kReset); }
void WizardSheetEvents::OnShowError(Window page, uint32_t textId) {
  wizard_.OnPageEvent(page, PageEvent::kShowError, textId);
}

int ShowWizardSheet(QtUserInterface& ui) {
  FirmwarePackage package;
  std::unique_ptr<WizardOperations> operations = MakeWizardOperations(ui);
  // Without operations no wizard can be built, so the sheet is never shown.
  if (!operations) return -1;
  Wizard wizard(ui, *operations, package);
  WizardSheetEvents events(wizard);
  return ui.RunSheet(events);
}

int RunCorvane(QtUserInterface& ui) {
  ResetWizardFlags();
  // The install and the later nullptr reset bracket RunProgram, so ui is registered only while the
  // program body runs.
  InstallUserInterface(&ui);
  const int code = RunProgram(ui, [&ui] { return ShowWizardSheet(ui); });
  InstallUserInterface(nullptr);
  return code;
}

}  // namespace corvane::gui
