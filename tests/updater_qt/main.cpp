// The GUI tests run on real widgets, by default on Qt's offscreen platform (no display
// needed); a test that wants a real X server starts its own.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#if defined(__SANITIZE_THREAD__)
// Qt's libraries are not built with ThreadSanitizer: their own locks (futexes) are
// invisible to it, so the heap calls that Qt makes under them (its posted-event list
// grows in the posting thread and shrinks in the receiving one) look like races. Heap
// calls made from inside Qt are therefore not watched; every hand-over of our own code
// between threads goes through std::mutex and stays checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n";
}
#endif

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
