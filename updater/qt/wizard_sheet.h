// The sheet fed to the wizard core: page notifications become Wizard::OnPageEvent calls.
//
// Thread-safety: user-interface thread only.
#pragma once

#include "corvane/wizard.h"
#include "qt_user_interface.h"
#include "sheet_events.h"

namespace corvane::gui {

class WizardSheetEvents : public SheetEvents {
 public:
  explicit WizardSheetEvents(Wizard& wizard) : wizard_(wizard) {}
  void OnPageCreated(Window page) override;
  void OnSetActive(Window page) override;
  int OnWizNext(Window page) override;
  int OnWizBack(Window page) override;
  bool OnQueryCancel(Window page) override;
  void OnReset(Window page) override;
  void OnShowError(Window page, uint32_t textId) override;

 private:
  Wizard& wizard_;
};

// The sheet of one wizard run on ui, with the core's real operations and a fresh package
// record: what the program entry shows. Returns the sheet's result (-1 when it cannot be
// made).
int ShowWizardSheet(QtUserInterface& ui);

// The whole program on ui: the core's program entry with the Qt sheet. Returns the exit
// code. The process needs a QApplication.
int RunCorvane(QtUserInterface& ui);

}  // namespace corvane::gui
