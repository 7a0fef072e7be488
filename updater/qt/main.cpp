// Corvane: the firmware update wizard, drawn with Qt 6 Widgets. Everything it decides
// comes from the wizard core; this is only the program's door.
#include <QApplication>

#include "corvane/text_wizard.h"
#include "qt_user_interface.h"
#include "wizard_sheet.h"

#if defined(__SANITIZE_THREAD__)
// In a ThreadSanitizer build: Qt's libraries are not instrumented and their locks are
// invisible to it, so the heap and memory calls made from inside Qt are not watched, as in
// the GUI tests; our own hand-overs use std::mutex and stay checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n"
         "called_from_lib:libQt6XcbQpa.so.6\n"
         "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libxcb.so.1\n"
         "called_from_lib:libX11.so.6\n"
         // Xlib and its extensions lock through their own hooks (a display lock left
         // held at exit, unlocks TSan cannot pair).
         "mutex:libX\n"
         // glibc hands the dynamic TLS block of a loaded library (the link library's
         // thread-exit notice) from an ended thread to a new one inside its own,
         // uninstrumented thread cache.
         "race:*dl_deallocate_tls*\n"
         "race:*allocate_dtv_entry*\n";
}
#endif

#if defined(__SANITIZE_ADDRESS__)
// Libraries of the desktop that Qt's xcb platform loads keep some memory until the
// process ends (D-Bus for the desktop theme, fontconfig's caches); they are not ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n"
         "leak:libfontconfig.so\n";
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
