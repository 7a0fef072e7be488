// The sheet, its pages and the progress dialog on real widgets, driven by a small fake of
// the core that records the events it gets.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "corvane/resources.h"
#include "gui_driver.h"
#include "qt/dialog_units.h"
#include "qt/qt_user_interface.h"

namespace corvane::gui {
namespace {

using guitest::GuiDriver;

// Answers like a tiny page table: fills row 0 of each page, Back/Next as on the real
// pages, grants cancel requests when told so.
class FakeCore : public SheetEvents {
 public:
  explicit FakeCore(QtUserInterface& ui) : ui_(ui) {}
  // Fills the first rows of each new page with text 1, broken into lines by the interface, and
  // logs the page number so the tests can compare the exact order of events.
  void OnPageCreated(Window page) override {
    log.push_back("created " + std::to_string(static_cast<int>(page)));
    // Row ids step by 10 per page number: page 129 gives 1290 + 1100 - 1290 = 1100, page 130 gives
    // 1110; the sum comes before the subtraction, so the unsigned value does not wrap for these
    // pages.
    const uint32_t firstRow = static_cast<uint32_t>(page) * 10 + 1100 - 1290;
    const uint32_t edit = firstRow + 15;
    // The line width comes from control firstRow + 15 (1115 on page 129); line i then goes into
    // row firstRow + i, which is why the layout test finds text 1 starting in row 1100.
    const std::vector<std::string> lines = ui_.BreakLines(page, edit, LoadText(1));
    for (size_t i = 0; i < lines.size(); ++i) {
      ui_.SetRowText(page, firstRow + static_cast<uint32_t>(i), lines[i]);
    }
    // Only the welcome page, the first one made, centres the sheet.
    if (page == Window::kWelcomePage) ui_.CenterOnOwner(Window::kSheet);
  }
  // Welcome allows Next only and hides Back; every later page allows both. The finish page hides
  // both again and relabels Cancel, which then ends the sheet through OnQueryCancel.
  void OnSetActive(Window page) override {
    log.push_back("active " + std::to_string(static_cast<int>(page)));
    const bool first = page == Window::kWelcomePage;
    ui_.SetWizardButtons(first ? kWizNext : kWizBack | kWizNext);
    ui_.ShowButton(SheetButton::kBack, !first);
    if (page == Window::kFinishPage) {
      ui_.ShowButton(SheetButton::kNext, false);
      ui_.ShowButton(SheetButton::kBack, false);
      ui_.SetButtonText(SheetButton::kCancel, LoadText(text::kFinish));
    }
  }
  // On the confirm page the progress dialog runs modally inside this handler and returns the value
  // the worker passes to EndProgressDialog (80 here); the sheet moves on only after this returns,
  // so the finish page is created after progress shown.
  int OnWizNext(Window page) override {
    log.push_back("next " + std::to_string(static_cast<int>(page)));
    if (page == Window::kConfirmPage) {
      // Lives on this stack frame only while RunProgressDialog runs; core is set just after
      // construction because the struct has no constructor taking it.
      struct Events : ProgressDialogEvents {
        FakeCore* core;
        void OnCreated() override { core->log.push_back("progress created"); }
        void OnShown() override { core->StartWorker(); }
        void OnCloseRequest() override { core->log.push_back("progress close request"); }
        // The warning is owned by the progress dialog, which the progress test checks through the
        // box's parent widget.
        void OnShowError(uint32_t id) override {
          core->log.push_back("progress error " + std::to_string(id));
          core->ui_.ShowWarning(Window::kProgressDialog, id);
        }
      } events;
      events.core = this;
      progressResult = ui_.RunProgressDialog(page, events);
      // The worker may still be running after it ended the dialog; joining here keeps a joinable
      // std::thread from being reassigned or destroyed, which would call std::terminate.
      if (worker.joinable()) worker.join();
    }
    // kDefault unless a test changes it; the logs show it moving on to the next page.
    return nextAnswer;
  }
  // kDefault returns to the previous page, as back 130 followed by active 129 in the log shows.
  int OnWizBack(Window page) override {
    log.push_back("back " + std::to_string(static_cast<int>(page)));
    return SheetEvents::kDefault;
  }
  // A false answer keeps the sheet open; the Escape test relies on that for its first two
  // requests.
  bool OnQueryCancel(Window page) override {
    log.push_back("query cancel " + std::to_string(static_cast<int>(page)));
    return grantCancel;
  }
  // The logs show one reset per page made, oldest first, after the last query cancel.
  void OnReset(Window page) override {
    log.push_back("reset " + std::to_string(static_cast<int>(page)));
  }
  void OnShowError(Window page, uint32_t id) override {
    log.push_back("error " + std::to_string(static_cast<int>(page)) + " " + std::to_string(id));
    ui_.ShowWarning(page, id);
  }

  // Runs from OnShown on the user-interface thread, but the progress calls below are made on
  // worker, a second thread.
  void StartWorker() {
    log.push_back("progress shown");
    worker = std::thread([this] {
      ui_.SetProgressRange(0, 100);
      // Positions 0, 20, 40 and 60; the loop stops at 80, so the bar and positionsDone both end at
      // 60.
      for (int p = 0; p <= 60; p += 20) {
        ui_.SetProgressPosition(p);
        positionsDone.store(p);  // the bar has it: the call waited for the dialog
      }
      // Posted, not shown: the box appears on the user-interface thread while this thread goes on
      // to wait.
      if (errorDuringCopy) ui_.PostShowError(Window::kProgressDialog, 67);
      // The real worker waits for the error box to be closed (named mutex); the fake
      // waits for the test's go.
      while (!mayEnd.load()) {
        // The outer loop and the predicate both guard against spurious wake-ups; mayEnd starts
        // true, so unless a test clears it the worker never waits.
        std::unique_lock<std::mutex> lock(endMutex);
        endChanged.wait(lock, [this] { return mayEnd.load(); });
      }
      // The 80 becomes progressResult once RunProgressDialog returns.
      ui_.EndProgressDialog(80);
    });
  }
  // Setting mayEnd under endMutex means the worker cannot check the predicate, miss the store and
  // then sleep through the notify.
  void LetWorkerEnd() {
    std::lock_guard<std::mutex> lock(endMutex);
    mayEnd.store(true);
    endChanged.notify_all();
  }

  // Compared entry by entry in the tests; read through Gui, in WaitUntil conditions or after Run.
  std::vector<std::string> log;  // GUI thread only
  int nextAnswer = SheetEvents::kDefault;
  bool grantCancel = true;
  bool errorDuringCopy = false;
  // Left at -2 when no progress dialog ran.
  int progressResult = -2;
  std::thread worker;
  // -1 until the worker sets its first position; atomic because the worker thread writes it.
  std::atomic<int> positionsDone{-1};
  // True lets the worker end at once; the progress test clears it to hold the dialog open until
  // LetWorkerEnd.
  std::atomic<bool> mayEnd{true};
  std::mutex endMutex;
  std::condition_variable endChanged;

 private:
  QtUserInterface& ui_;
};

// Test helpers for the user-interface thread.
QPushButton* SheetButtonNamed(QtUserInterface& ui, const char* name) {
  return ui.sheet() == nullptr ? nullptr
                               : ui.sheet()->findChild<QPushButton*>(QString::fromLatin1(name));
}
// Holds only while the sheet itself is the active modal widget, so it stays false while a message
// box or the progress dialog is on top; waiting for the finish page therefore also waits for the
// progress dialog to close.
bool OnPage(QtUserInterface& ui, Window page) {
  return ui.sheet() != nullptr && ui.sheet()->isVisible() && ui.sheet()->CurrentPage() != nullptr &&
         ui.sheet()->CurrentPage()->templateId() == static_cast<uint32_t>(page) &&
         QApplication::activeModalWidget() == ui.sheet();
}
// Posted rather than run through Gui because a click may open a modal loop (progress dialog,
// message box) that returns only after later script steps act; name must outlive the task, which
// string literals do.
void Press(GuiDriver& d, QtUserInterface& ui, const char* name) {
  d.Post([&ui, name] {
    if (QPushButton* b = SheetButtonNamed(ui, name)) b->click();
  });
}

TEST(Sheet, LaysOutTheTemplatesInDialogUnitsOfTheFont) {
  QtUserInterface ui;
  FakeCore core(ui);
  GuiDriver d;
  d.Run(
      [&] {
        ASSERT_TRUE(d.WaitUntil([&] { return OnPage(ui, Window::kWelcomePage); }));
        d.Gui([&] {
          Sheet* sheet = ui.sheet();
          const BaseUnits u = BaseUnitsOf(sheet->font());
          // The vertical base unit is the font's line height.
          EXPECT_EQ(u.y, QFontMetrics(sheet->font()).height());
          PageWidget* page = sheet->CurrentPage();
          EXPECT_EQ(page->width(), DluToPixelsX(u, 290));
          EXPECT_EQ(page->height(), DluToPixelsY(u, 160));
          // Each of these rows must exist, be visible and be as wide as the page, 290 converted
          // with the same units.
          for (uint32_t id : {1100u, 1101u, 1109u, 1111u}) {
            QLabel* row = page->Row(id);
            ASSERT_NE(row, nullptr) << id;
            EXPECT_EQ(row->width(), DluToPixelsX(u, 290));
            EXPECT_TRUE(row->isVisible());
          }
          EXPECT_EQ(page->Row(1100)->y(), DluToPixelsY(u, 9));
          EXPECT_EQ(page->Row(1111)->y(), DluToPixelsY(u, 144));
          // Text 1 wraps into rows 1100.. at the row width, every line fitting its row.
          const QString first = page->Row(1100)->text();
          const QString second = page->Row(1101)->text();
          EXPECT_FALSE(first.isEmpty());
          EXPECT_FALSE(second.isEmpty());
          // Comparing only the first 20 characters of the joined rows checks that the wrapped text
          // starts in row 1100 and runs on in order, without depending on where the font makes
          // each break.
          EXPECT_EQ((first + second + page->Row(1102)->text()).toStdString().substr(0, 20),
                    LoadText(1).substr(0, 20));
          EXPECT_LE(QFontMetrics(page->font()).horizontalAdvance(first.trimmed()),
                    page->Row(1100)->width());
          // No system menu, no close box; centred on the screen.
          const Qt::WindowFlags flags = sheet->windowFlags();
          EXPECT_FALSE(flags.testFlag(Qt::WindowSystemMenuHint));
          EXPECT_FALSE(flags.testFlag(Qt::WindowCloseButtonHint));
          EXPECT_EQ(sheet->windowTitle(), QStringLiteral("Tamsel"));
          // (The frame is known only once the window is shown: centred within its width.)
          const QRect screen = sheet->screen()->geometry();
          const QRect frame = sheet->frameGeometry();
          // The allowed error is the frame's extra width, and below its extra height.
          const int frameExtra = frame.width() - sheet->width();
          EXPECT_NEAR(frame.left(), screen.left() + (screen.width() - frame.width()) / 2,
                      frameExtra);
          EXPECT_NEAR(frame.top(), screen.top() + (screen.height() - frame.height()) / 2,
                      frame.height() - sheet->height());
          // Buttons: Back hidden on the first page, Next the default, Cancel enabled.
          EXPECT_FALSE(SheetButtonNamed(ui, "back")->isVisible());
          EXPECT_TRUE(SheetButtonNamed(ui, "next")->isDefault());
          EXPECT_EQ(SheetButtonNamed(ui, "next")->text(), QStringLiteral("Next >"));
          EXPECT_EQ(SheetButtonNamed(ui, "cancel")->text(), QStringLiteral("Cancel"));
        });
        // Cancel on the welcome page is granted, ending RunSheet with 0.
        Press(d, ui, "cancel");
      },
      [&] { EXPECT_EQ(ui.RunSheet(core), 0); });
  // Only one page was made, so there is one reset.
  EXPECT_EQ(core.log, (std::vector<std::string>{"created 129", "active 129", "query cancel 129",
                                                "reset 129"}));
}

TEST(Sheet, NextBackAndTheFinishPageAndResetOfEveryMadePage) {
  QtUserInterface ui;
  FakeCore core(ui);
  GuiDriver d;
  d.Run(
      [&] {
        ASSERT_TRUE(d.WaitUntil([&] { return OnPage(ui, Window::kWelcomePage); }));
        Press(d, ui, "next");
        ASSERT_TRUE(d.WaitUntil([&] { return OnPage(ui, Window::kInstructionsPage); }));
        EXPECT_TRUE(d.Gui([&] { return SheetButtonNamed(ui, "back")->isVisible(); }));
        Press(d, ui, "back");
        ASSERT_TRUE(d.WaitUntil([&] { return OnPage(ui, Window::kWelcomePage); }));
        Press(d, ui, "next");
        ASSERT_TRUE(d.WaitUntil([&] { return OnPage(ui, Window::kInstructionsPage); }));
        Press(d, ui, "next");
        ASSERT_TRUE(d.WaitUntil([&] { return OnPage(ui, Window::kConfirmPage); }));
        Press(d, ui, "next");  // the progress dialog runs; the fake worker ends it with 80
        ASSERT_TRUE(d.WaitUntil([&] { return OnPage(ui, Window::kFinishPage); }));
        d.Gui([&] {
          EXPECT_FALSE(SheetButtonNamed(ui, "next")->isVisible());
          EXPECT_FALSE(SheetButtonNamed(ui, "back")->isVisible());
          EXPECT_EQ(SheetButtonNamed(ui, "cancel")->text(), QStringLiteral("Finish"));
          EXPECT_TRUE(SheetButtonNamed(ui, "cancel")->isDefault());
        });
        // On the finish page Cancel reads Finish; pressing it still goes through OnQueryCancel,
        // hence query cancel 132.
        Press(d, ui, "cancel");
      },
      [&] { EXPECT_EQ(ui.RunSheet(core), 0); });
  EXPECT_EQ(core.progressResult, 80);
  // The worker's last position, 60, stored after the bar took it.
  EXPECT_EQ(core.positionsDone.load(), 60);
  // Page 132 is created after progress shown because the sheet advances only when OnWizNext on 131
  // returns; the four resets follow in the order the pages were made.
  EXPECT_EQ(core.log, (std::vector<std::string>{
                          "created 129", "active 129",       "next 129",       "created 130",
                          "active 130",  "back 130",         "active 129",     "next 129",
                          "active 130",  "next 130",         "created 131",    "active 131",
                          "next 131",    "progress created", "progress shown", "created 132",
                          "active 132",  "query cancel 132", "reset 129",      "reset 130",
                          "reset 131",   "reset 132"}));
}

TEST(Sheet, EscapeAndTheWindowManagersCloseAreCancelRequests) {
  QtUserInterface ui;
  FakeCore core(ui);
  // Refused first, so Escape and close each give a query cancel without ending the sheet.
  core.grantCancel = false;
  GuiDriver d;
  d.Run(
      [&] {
        ASSERT_TRUE(d.WaitUntil([&] { return OnPage(ui, Window::kWelcomePage); }));
        d.Gui([&] {
          // sendEvent delivers the key at once; a refused cancel opens no modal loop, so Gui can
          // return.
          QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
          QApplication::sendEvent(ui.sheet(), &escape);
        });
        d.Gui([&] { ui.sheet()->close(); });  // refused: the sheet stays
        // Created, active and two refused query cancels make 4 entries; the condition runs on the
        // user-interface thread, where log is written.
        ASSERT_TRUE(d.WaitUntil([&] { return core.log.size() == 4; }));
        EXPECT_TRUE(d.Gui([&] { return ui.sheet()->isVisible(); }));
        // Changed through Gui so that grantCancel is written on the thread that reads it in
        // OnQueryCancel.
        d.Gui([&] { core.grantCancel = true; });
        d.Gui([&] { ui.sheet()->close(); });
      },
      [&] { EXPECT_EQ(ui.RunSheet(core), 0); });
  // Three query cancels: Escape, the refused close, and the granted close that ends the sheet.
  EXPECT_EQ(core.log,
            (std::vector<std::string>{"created 129", "active 129", "query cancel 129",
                                      "query cancel 129", "query cancel 129", "reset 129"}));
}

// Return goes to the default button: Next on the first three pages, and Cancel, relabelled Finish,
// on the finish page.
TEST(Sheet, EnterPressesNextWhileItCanElseFinish) {
  QtUserInterface ui;
  FakeCore core(ui);
  GuiDriver d;
  auto enter = [&] {
    // Posted because Enter on the confirm page runs the progress dialog's modal loop inside the
    // key handler.
    d.Post([&] {
      QKeyEvent key(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
      QApplication::sendEvent(ui.sheet(), &key);
    });
  };
  d.Run(
      [&] {
        ASSERT_TRUE(d.WaitUntil([&] { return OnPage(ui, Window::kWelcomePage); }));
        enter();
        ASSERT_TRUE(d.WaitUntil([&] { return OnPage(ui, Window::kInstructionsPage); }));
        enter();
        ASSERT_TRUE(d.WaitUntil([&] { return OnPage(ui, Window::kConfirmPage); }));
        enter();  // the copy runs, then the finish page
        ASSERT_TRUE(d.WaitUntil([&] { return OnPage(ui, Window::kFinishPage); }));
        enter();  // Finish
      },
      [&] { EXPECT_EQ(ui.RunSheet(core), 0); });
  // Ending by Finish resets the last page made last.
  EXPECT_EQ(core.log.back(), "reset 132");
  EXPECT_EQ(core.progressResult, 80);
}

TEST(Sheet, ShowErrorPostedFromAnotherThreadReachesThePageOnTheUserInterfaceThread) {
  QtUserInterface ui;
  FakeCore core(ui);
  GuiDriver d;
  std::thread notifier;
  d.Run(
      [&] {
        ASSERT_TRUE(d.WaitUntil([&] { return OnPage(ui, Window::kWelcomePage); }));
        Press(d, ui, "next");
        ASSERT_TRUE(d.WaitUntil([&] { return OnPage(ui, Window::kInstructionsPage); }));
        // A message for a page that was never made is dropped; one for the instructions
        // page is shown there, owned by the page.
        notifier = std::thread([&] {
          // At this point only pages 129 and 130 have been made, so the message for the confirm
          // page has no page to go to.
          ui.PostShowError(Window::kConfirmPage, 80);
          ui.PostShowError(Window::kInstructionsPage, 67);
        });
        // AnswerBox waits for the first active message box, which must be the one for text 67 on
        // the instructions page.
        const guitest::SeenBox box = guitest::AnswerBox(d, QMessageBox::Ok);
        EXPECT_EQ(box.caption, "Tamsel");
        EXPECT_EQ(box.text, LoadText(67));
        EXPECT_EQ(box.icon, QMessageBox::Warning);
        EXPECT_EQ(box.ownerName, "InstructionsPage");
        Press(d, ui, "cancel");
      },
      [&] { EXPECT_EQ(ui.RunSheet(core), 0); });
  // Joined after Run: it was started inside the script and may outlive it.
  notifier.join();
  // Index 5 follows created 129, active 129, next 129, created 130 and active 130.
  EXPECT_EQ(core.log[5], "error 130 67");
}

TEST(ProgressDialog, ShowsTheCopyAndItsErrorAndEndsOnlyWhenTheWorkerSays) {
  QtUserInterface ui;
  FakeCore core(ui);
  core.errorDuringCopy = true;
  // Cleared before Run so the worker, after posting error 67, waits and the dialog stays up while
  // the test looks at it.
  core.mayEnd.store(false);
  GuiDriver d;
  d.Run(
      [&] {
        ASSERT_TRUE(d.WaitUntil([&] { return OnPage(ui, Window::kWelcomePage); }));
        Press(d, ui, "next");
        ASSERT_TRUE(d.WaitUntil([&] { return OnPage(ui, Window::kInstructionsPage); }));
        Press(d, ui, "next");
        ASSERT_TRUE(d.WaitUntil([&] { return OnPage(ui, Window::kConfirmPage); }));
        Press(d, ui, "next");
        // The error box is posted by the worker after its last position, so once the box is active
        // the bar already holds 60.
        ASSERT_TRUE(d.WaitUntil([&] { return guitest::ActiveMessageBox() != nullptr; }));
        d.Gui([&] {
          ProgressDialog* dialog = ui.progressDialog();
          ASSERT_NE(dialog, nullptr);
          EXPECT_TRUE(dialog->isVisible());
          EXPECT_TRUE(dialog->windowFlags().testFlag(Qt::FramelessWindowHint));
          EXPECT_EQ(dialog->bar()->value(), 60);
          EXPECT_EQ(dialog->bar()->maximum(), 100);
          // The box is owned by the progress dialog, not by a sheet page.
          EXPECT_EQ(guitest::ActiveMessageBox()->parentWidget(), dialog);
          // A close request only tells the core; the dialog stays.
          QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
          // Escape and close each only log a close request, giving the two progress close request
          // entries expected below.
          QApplication::sendEvent(dialog, &escape);
          dialog->close();
          EXPECT_TRUE(dialog->isVisible());
        });
        // The same box is still up: the Gui call above ran while its modal loop was current and
        // did not close it.
        EXPECT_EQ(guitest::AnswerBox(d, QMessageBox::Ok).text, LoadText(67));
        EXPECT_TRUE(d.Gui([&] { return ui.progressDialog() != nullptr; }));
        // Called straight from the script thread; the worker then ends the dialog with 80 and the
        // sheet moves to the finish page.
        core.LetWorkerEnd();
        ASSERT_TRUE(d.WaitUntil([&] { return OnPage(ui, Window::kFinishPage); }));
        Press(d, ui, "cancel");
      },
      [&] { EXPECT_EQ(ui.RunSheet(core), 0); });
  EXPECT_EQ(core.progressResult, 80);
  const std::vector<std::string> expected = {"progress created", "progress shown",
                                             "progress error 67", "progress close request",
                                             "progress close request"};
  // std::search checks that the five entries appear together in this order, with any entries
  // before or after them.
  EXPECT_TRUE(std::search(core.log.begin(), core.log.end(), expected.begin(), expected.end()) !=
              core.log.end());
}

}  // namespace
}  // namespace corvane::gui
