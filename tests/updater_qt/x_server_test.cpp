// On a real X server (run_on_xvfb.sh): the wizard opens a real window, and the X server's
// own screen shows the first page's text row.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>

#include "corvane/resources.h"
#include "corvane/wizard.h"
#include "gui_driver.h"
#include "qt/qt_user_interface.h"
#include "x_screen.h"

namespace corvane::gui {
namespace {

bool OnXServer() { return QGuiApplication::platformName() == QStringLiteral("xcb"); }

// Waits until the X server shows the row (the window manager-less server maps the
// window at once, but drawing reaches the screen after the event loop has run).
void ExpectRowOnScreen(guitest::GuiDriver& d, QtUserInterface& ui, uint32_t rowId) {
  std::string why;
  const bool shown = d.WaitUntil([&] {
    QImage screen = guitest::GrabXServerScreen(&why);
    if (screen.isNull() || ui.sheet() == nullptr || ui.sheet()->CurrentPage() == nullptr) return false;
    QLabel* row = ui.sheet()->CurrentPage()->Row(rowId);
    return row != nullptr && guitest::RowShownOnScreen(screen, row, &why);
  });
  EXPECT_TRUE(shown) << "row " << rowId << ": " << why;
}

class Minimal : public SheetEvents {
 public:
  explicit Minimal(QtUserInterface& ui) : ui_(ui) {}
  void OnPageCreated(Window page) override {
    if (page != Window::kWelcomePage) return;
    FillLinesFromText(ui_, page, 1115, LoadText(1), 1100);
    ui_.CenterOnOwner(Window::kSheet);
  }
  void OnSetActive(Window) override {}
  int OnWizNext(Window) override { return kStay; }
  int OnWizBack(Window) override { return kStay; }
  bool OnQueryCancel(Window) override { return true; }
  void OnReset(Window) override {}
  void OnShowError(Window, uint32_t) override {}

 private:
  QtUserInterface& ui_;
};

TEST(XServer, TheSheetIsARealWindowShowingItsFirstRow) {
  if (!OnXServer()) GTEST_SKIP() << "needs Qt's xcb platform on an X server (run_on_xvfb.sh)";
  QtUserInterface ui;
  Minimal events(ui);
  guitest::GuiDriver d;
  d.Run(
      [&] {
        ASSERT_TRUE(d.WaitUntil([&] { return ui.sheet() != nullptr && ui.sheet()->isVisible(); }));
        ExpectRowOnScreen(d, ui, 1100);
        // The check is not blind: an empty row has no ink to find.
        d.Gui([&] {
          std::string why;
          const QImage screen = guitest::GrabXServerScreen(&why);
          ASSERT_FALSE(screen.isNull()) << why;
          EXPECT_FALSE(guitest::RowShownOnScreen(screen, ui.sheet()->CurrentPage()->Row(1111), &why)) << why;
        });
        d.Post([&] { ui.sheet()->findChild<QPushButton*>(QStringLiteral("cancel"))->click(); });
      },
      [&] { ui.RunSheet(events); });
}

}  // namespace
}  // namespace corvane::gui
