// The program entry drawn: the administrator refusal and the second instance.
#include <gtest/gtest.h>

#include <QApplication>

#include "corvane/resources.h"
#include "corvane/wizard.h"
#include "gui_driver.h"
#include "platform/admin.h"
#include "platform/sync.h"
#include "qt/qt_user_interface.h"
#include "support/temp_folder.h"

namespace corvane::gui {
namespace {

// True when at least one top-level widget is visible, so widgets that exist but are hidden do not
// count.
bool AnyVisibleWindow() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible()) return true;
  }
  return false;
}

class ProgramEntry : public ::testing::Test {
 protected:
  // Each test installs its own administrator answer; an empty function is handed back after every
  // test so no answer carries into the next.
  void TearDown() override { plat::set_administrator_test({}); }
  testsupport::TempHostRoot root;
};

TEST_F(ProgramEntry, ANonAdministratorSeesMessage82WithoutOwnerAndNoSheet) {
  plat::set_administrator_test([] { return false; });
  QtUserInterface ui;
  guitest::GuiDriver d;
  guitest::SeenBox box;
  int code = -1;
  bool sheetShown = false;
  // The script thread presses Ok on the box that RunProgram shows on this thread; sheetShown stays
  // false only if RunProgram returns without calling the sheet callback.
  d.Run([&] { box = guitest::AnswerBox(d, QMessageBox::Ok); },
        [&] {
          code = RunProgram(ui, [&] {
            sheetShown = true;
            return 0;
          });
        });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(sheetShown);
  EXPECT_EQ(box.caption, "Tamsel");
  EXPECT_EQ(box.text, "Installation program requires administrator privileges.");
  EXPECT_EQ(box.icon, QMessageBox::Warning);
  EXPECT_EQ(box.buttons.size(), 1u);
  EXPECT_EQ(box.ownerName, "");
}

TEST_F(ProgramEntry, ASecondInstanceEndsAtOnceWithZeroAndShowsNothing) {
  plat::set_administrator_test([] { return true; });
  std::unique_ptr<plat::NamedMutex> first;  // the running copy's instance mutex
  // Holding the instance mutex in first for the whole test makes RunProgram meet an already
  // running copy.
  ASSERT_EQ(plat::NamedMutex::create(plat::MutexScope::kSession, LoadText(text::kInstanceMutex),
                                     plat::MutexAccess::kOwnerOnly, &first),
            0);
  QtUserInterface ui;
  bool sheetShown = false;
  // Called directly, with no driver, since no window is expected to appear.
  const int code = RunProgram(ui, [&] {
    sheetShown = true;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(sheetShown);
  EXPECT_FALSE(AnyVisibleWindow());
}

}  // namespace
}  // namespace corvane::gui
