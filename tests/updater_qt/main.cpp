// The GUI tests run on real widgets, by default on Qt's offscreen platform (no display
// needed); a test that wants a real X server starts its own. The sanitizers' defaults for
// Qt's libraries come from updater/qt/sanitizer_defaults.cpp, as in the program.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
