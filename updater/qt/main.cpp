// Corvane: the firmware update wizard, drawn with Qt 6 Widgets. Everything it decides
// comes from the wizard core; this is only the program's door.
#include <QApplication>

#include "corvane/text_wizard.h"
#include "qt_user_interface.h"
#include "wizard_sheet.h"

#if defined(__SANITIZE_THREAD__)
// In a ThreadSanitizer build: Qt's libraries are not instrumented and their locks are
// invisible to it, so heap calls made from inside Qt under those locks are not watched
// (the same rule as the GUI tests; our own hand-overs use std::mutex and stay checked).
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n";
}
#endif

int main(int argc, char** argv) {
  // "Corvane --text" runs in the terminal: decided before any Qt object exists, so that it
  // needs no display.
  if (corvane::TextModeRequested(argc, argv)) return corvane::RunTextWizard(argc, argv);
  QApplication app(argc, argv);
  corvane::gui::QtUserInterface ui;
  return corvane::gui::RunCorvane(ui);
}
