// Corvane: the firmware update wizard, drawn with Qt 6 Widgets. Everything it decides
// comes from the wizard core; this is only the program's door.
#include <QApplication>

#include "corvane/text_wizard.h"
#include "qt_user_interface.h"
#include "wizard_sheet.h"

int main(int argc, char** argv) {
  // "Corvane --text" runs in the terminal: decided before any Qt object exists, so that it
  // needs no display.
  if (corvane::TextModeRequested(argc, argv)) return corvane::RunTextWizard(argc, argv);
  QApplication app(argc, argv);
  corvane::gui::QtUserInterface ui;
  return corvane::gui::RunCorvane(ui);
}
