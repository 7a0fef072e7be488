// Corvane: the firmware update wizard, drawn with Qt 6 Widgets. Everything it decides
// comes from the wizard core; this is only the program's door.
#include <QApplication>

#include "qt_user_interface.h"
#include "wizard_sheet.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  corvane::gui::QtUserInterface ui;
  return corvane::gui::RunCorvane(ui);
}
