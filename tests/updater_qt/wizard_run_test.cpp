// Whole wizard runs on real widgets: the program entry, the core, the real Qzcl2STI.dll,
// the link library and the simulated camera (in this process, over its socket).
#include <gtest/gtest.h>

#include <signal.h>

#include <QApplication>
#include <QGuiApplication>
#include <QPainter>
#include <cstdlib>
#include <filesystem>
#include <QProgressBar>
#include <QPushButton>

#include "camsim/protocol.h"
#include "corvane/resources.h"
#include "corvane/wizard.h"
#include "gui_driver.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "qt/qt_user_interface.h"
#include "qt/wizard_sheet.h"
#include "wizard_world.h"
#include "x_screen.h"

namespace corvane::gui {
namespace {

using guitest::GuiDriver;
using guitest::SeenBox;
using guitest::WizardWorld;

class WizardRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(world.Reset(options, &error)) << error;
  }
  // Runs the program with script; returns the exit code.
  int Run(const std::function<void()>& script) {
    int code = -1;
    driver.Run(script, [&] { code = RunCorvane(ui); });
    return code;
  }
  ::testing::AssertionResult OnPage(Window page) {
    if (driver.WaitUntil([&] {
          return ui.sheet() != nullptr && ui.sheet()->CurrentPage() != nullptr &&
                 ui.sheet()->CurrentPage()->templateId() == static_cast<uint32_t>(page) &&
                 QApplication::activeModalWidget() == ui.sheet();
        })) {
      return ::testing::AssertionSuccess();
    }
    // Say what is in the way, typically a message box.
    return ::testing::AssertionFailure()
           << "not on page " << static_cast<int>(page) << "; " << driver.Gui([] {
                QWidget* modal = QApplication::activeModalWidget();
                if (QMessageBox* box = guitest::ActiveMessageBox())
                  return "a box says: " + box->text().toStdString();
                return std::string("the active modal window is ") +
                       (modal != nullptr ? modal->objectName().toStdString() : std::string("none"));
              });
  }
  void Press(const char* button) {
    driver.Post([this, button] {
      QPushButton* b = ui.sheet() != nullptr
                           ? ui.sheet()->findChild<QPushButton*>(QString::fromLatin1(button))
                           : nullptr;
      ASSERT_NE(b, nullptr) << button;
      ASSERT_TRUE(b->isVisible() && b->isEnabled()) << button;
      b->click();
    });
  }
  std::string Row(uint32_t id) {
    return driver.Gui([&] {
      QLabel* row = ui.sheet()->CurrentPage()->Row(id);
      return row != nullptr ? row->text().toStdString() : std::string("(none)");
    });
  }

  WizardWorld& world = WizardWorld::Get();
  camsim::Options options;
  QtUserInterface ui;
  GuiDriver driver;
};

TEST_F(WizardRun, NextThroughToFinishCopiesThePackageAndOpensTheReadme) {
  const int code = Run([&] {
    ASSERT_TRUE(OnPage(Window::kWelcomePage));
    EXPECT_EQ(Row(1106), LoadText(3));
    Press("next");
    ASSERT_TRUE(OnPage(Window::kInstructionsPage));
    EXPECT_TRUE(world.LibrariesSwappedIn());
    EXPECT_EQ(Row(1200), LoadText(7));
    Press("next");
    ASSERT_TRUE(OnPage(Window::kConfirmPage));
    EXPECT_EQ(Row(1302), LoadText(16) + "S10");
    EXPECT_EQ(Row(1305), LoadText(18) + "Firmware Version 1.1.0");
    Press("next");
    ASSERT_TRUE(OnPage(Window::kFinishPage));
    EXPECT_EQ(Row(1400), LoadText(20));
    EXPECT_TRUE(driver.Gui([&] {
      return ui.sheet()->findChild<QPushButton*>(QStringLiteral("cancel"))->text() ==
             QStringLiteral("Finish");
    }));
    Press("cancel");
    // The viewer is started after the sheet has closed and writes down what it got.
    EXPECT_TRUE(driver.WaitUntil([&] { return !world.ViewerArguments().empty(); }));
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(world.OnCard("KS10_110.FIR"));
  EXPECT_TRUE(world.OnCard("KS10FW/LOADER.BIN"));
  EXPECT_TRUE(world.OnCard("KS10FW/DATA/FONT.DAT"));
  EXPECT_FALSE(world.LibrariesSwappedIn());
  EXPECT_EQ(world.ViewerArguments(), world.package() + "/readme.txt\n");
}

TEST_F(WizardRun, AFailingCheckShowsItsWarningAndClosesWithoutAskingOrReadme) {
  world.camera()->set_battery_status(1);  // low battery
  SeenBox box;
  const int code = Run([&] {
    ASSERT_TRUE(OnPage(Window::kWelcomePage));
    Press("next");
    ASSERT_TRUE(OnPage(Window::kInstructionsPage));
    Press("next");
    box = guitest::AnswerBox(driver, QMessageBox::Ok);
    // No "Close this program?" follows: the sheet closes by itself.
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(box.caption, "Tamsel");
  EXPECT_EQ(box.icon, QMessageBox::Warning);
  EXPECT_EQ(box.ownerName, "InstructionsPage");
  EXPECT_NE(box.text.find("battery"), std::string::npos) << box.text;
  EXPECT_FALSE(world.LibrariesSwappedIn());
  EXPECT_TRUE(world.ViewerArguments().empty());
  EXPECT_FALSE(world.OnCard("KS10_110.FIR"));
}

TEST_F(WizardRun, CancelOnTheWelcomePageAsksNoStaysYesCloses) {
  std::vector<SeenBox> boxes;
  const int code = Run([&] {
    ASSERT_TRUE(OnPage(Window::kWelcomePage));
    Press("cancel");
    boxes.push_back(guitest::AnswerBox(driver, QMessageBox::No));
    ASSERT_TRUE(OnPage(Window::kWelcomePage));
    Press("cancel");
    boxes.push_back(guitest::AnswerBox(driver, QMessageBox::Yes));
  });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(boxes.size(), 2u);
  for (const SeenBox& box : boxes) {
    EXPECT_EQ(box.text, "Close this program?");
    EXPECT_EQ(box.caption, "Tamsel");
    EXPECT_EQ(box.icon, QMessageBox::Information);
    EXPECT_EQ(box.defaultButton, QMessageBox::Yes);
    EXPECT_EQ(box.ownerName, "WelcomePage");
  }
  EXPECT_TRUE(world.ViewerArguments().empty());
}

TEST_F(WizardRun, BackFromConfirmKeepsTheLibrariesBackFromInstructionsRestores) {
  const int code = Run([&] {
    ASSERT_TRUE(OnPage(Window::kWelcomePage));
    Press("next");
    ASSERT_TRUE(OnPage(Window::kInstructionsPage));
    Press("next");
    ASSERT_TRUE(OnPage(Window::kConfirmPage));
    Press("back");
    ASSERT_TRUE(OnPage(Window::kInstructionsPage));
    EXPECT_TRUE(world.LibrariesSwappedIn());
    Press("back");
    ASSERT_TRUE(OnPage(Window::kWelcomePage));
    EXPECT_FALSE(world.LibrariesSwappedIn());
    Press("cancel");
    guitest::AnswerBox(driver, QMessageBox::Yes);
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(world.LibrariesSwappedIn());
}

TEST_F(WizardRun, CardCoverOpenedDuringTheCopyShows67OnTheDialogThen80OnTheConfirmPage) {
  const int code = Run([&] {
    ASSERT_TRUE(OnPage(Window::kWelcomePage));
    Press("next");
    ASSERT_TRUE(OnPage(Window::kInstructionsPage));
    Press("next");
    ASSERT_TRUE(OnPage(Window::kConfirmPage));
    // The cover opens when the first file goes out, and the transfer breaks off.
    ASSERT_TRUE(
        world.camera()->inject_event_on_request(camsim::kMsgPutFile, 0x40003, {0, 0, 0, 0}));
    world.camera()->unplug_after_bulk_out(70000);
    Press("next");
    ASSERT_TRUE(driver.WaitUntil([&] { return guitest::ActiveMessageBox() != nullptr; }));
    const SeenBox first = driver.Gui([] { return guitest::Describe(guitest::ActiveMessageBox()); });
    EXPECT_EQ(first.text, LoadText(67));
    EXPECT_EQ(first.ownerName, "ProgressDialog");
    EXPECT_EQ(driver.Gui([&] { return ui.progressDialog()->row()->text().toStdString(); }),
              LoadText(34));
    // The transfer has failed and the worker has made its one-second pause after a lost
    // camera well within this time; still the dialog waits for this box.
    EXPECT_FALSE(driver.WaitUntil([&] { return ui.progressDialog() == nullptr; }, 3000));
    const SeenBox answered = guitest::AnswerBox(driver, QMessageBox::Ok);
    EXPECT_EQ(answered.text, LoadText(67));
    const SeenBox second = guitest::AnswerBox(driver, QMessageBox::Ok);
    EXPECT_EQ(second.text, LoadText(80));
    EXPECT_EQ(second.ownerName, "ConfirmPage");
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(world.LibrariesSwappedIn());
  EXPECT_TRUE(world.ViewerArguments().empty());
}

TEST(CorvaneProgram, ASecondInstanceExitsZeroWithoutAWindow) {
  WizardWorld& world = WizardWorld::Get();
  std::string error;
  ASSERT_TRUE(world.Reset(camsim::Options{}, &error)) << error;
  std::unique_ptr<plat::NamedMutex> first;  // as the running wizard holds it
  ASSERT_EQ(plat::NamedMutex::create(plat::MutexScope::kSession, LoadText(text::kInstanceMutex),
                                     plat::MutexAccess::kOwnerOnly, &first),
            0);
  // The program starts in the package folder (the working directory) with the sandbox's
  // environment, as the first copy did.
  std::unique_ptr<plat::Process> second;
  ASSERT_EQ(plat::Process::start({CORVANE_BINARY}, plat::StartOptions{}, &second), 0);
  int exitCode = -1;
  // A second copy that showed its window would wait for a user for ever.
  const bool ended = second->wait(30000, &exitCode);
  if (!ended) ::kill(second->id(), SIGKILL);
  ASSERT_TRUE(ended) << "the second start did not end by itself";
  EXPECT_EQ(exitCode, 0);
  EXPECT_TRUE(world.ViewerArguments().empty());
  EXPECT_FALSE(world.LibrariesSwappedIn());
}

}  // namespace
}  // namespace corvane::gui

namespace corvane::gui {
namespace {

// The window with the modal dialog (or box) over it drawn where it stands.
QImage Composite(QWidget* window, QWidget* over) {
  QImage image = window->grab().toImage();
  if (over != nullptr) {
    QPainter painter(&image);
    const QPoint at = over->frameGeometry().topLeft() - window->geometry().topLeft();
    painter.drawPixmap(at, over->grab());
    // The offscreen platform draws no window frames: a thin line stands for the box's.
    if (qobject_cast<QMessageBox*>(over) != nullptr) {
      painter.setPen(QColor(96, 96, 96));
      painter.drawRect(QRect(at, over->size()).adjusted(0, 0, -1, -1));
    }
  }
  return image;
}

// Every page, the progress dialog in the middle of a copy and one warning box, as PNG
// files: into $CORVANE_SCREENSHOT_DIR when set (scripts/screenshots.sh), else into a
// temporary folder, so that the pictures of the README are made by tested code.
class Screenshots : public WizardRun {
 protected:
  void SetUp() override {
    WizardRun::SetUp();
    const char* dir = std::getenv("CORVANE_SCREENSHOT_DIR");
    folder = dir != nullptr && *dir != '\0' ? std::string(dir) : world.root() + "/screenshots";
    std::filesystem::create_directories(folder);
  }
  void Save(const QImage& image, const char* name) {
    const std::string path = folder + "/" + name;
    EXPECT_TRUE(!image.isNull() && image.save(QString::fromStdString(path), "PNG")) << path;
    saved.push_back(path);
  }
  void SavePage(const char* name) {
    driver.Gui([&] { Save(Composite(ui.sheet(), nullptr), name); });
  }
  std::string folder;
  std::vector<std::string> saved;
};

TEST_F(Screenshots, EveryPageTheCopyAndAWarning) {
  Run([&] {
    ASSERT_TRUE(OnPage(Window::kWelcomePage));
    SavePage("1-welcome.png");
    Press("next");
    ASSERT_TRUE(OnPage(Window::kInstructionsPage));
    SavePage("2-instructions.png");
    Press("next");
    ASSERT_TRUE(OnPage(Window::kConfirmPage));
    SavePage("3-confirm.png");
    Press("next");
    // Caught while the bar is on its way: the picture is taken in the same turn of the
    // event loop that finds it there.
    EXPECT_TRUE(driver.WaitUntil([&] {
      ProgressDialog* dialog = ui.progressDialog();
      if (dialog == nullptr || !dialog->isVisible()) return false;
      const int value = dialog->bar()->value();
      if (value < 25 || value > 85) return false;
      Save(Composite(ui.sheet(), dialog), "4-copying.png");
      return true;
    }));
    ASSERT_TRUE(OnPage(Window::kFinishPage));
    SavePage("5-finish.png");
    Press("cancel");
  });
  // One warning: the battery check of a second run.
  std::string error;
  ASSERT_TRUE(world.Reset(options, &error)) << error;
  world.camera()->set_battery_status(1);
  Run([&] {
    ASSERT_TRUE(OnPage(Window::kWelcomePage));
    Press("next");
    ASSERT_TRUE(OnPage(Window::kInstructionsPage));
    Press("next");
    ASSERT_TRUE(driver.WaitUntil([&] { return guitest::ActiveMessageBox() != nullptr; }));
    driver.Gui([&] { Save(Composite(ui.sheet(), guitest::ActiveMessageBox()), "6-warning.png"); });
    guitest::AnswerBox(driver, QMessageBox::Ok);
  });
  EXPECT_EQ(saved.size(), 6u);
}

}  // namespace
}  // namespace corvane::gui

namespace corvane::gui {
namespace {

// The happy path on a real X server (run_on_xvfb.sh: Xvfb, Qt's xcb platform): the wizard
// opens a real window, and the X server's own screen dump shows the first page's text
// row; then the run goes through to the end.
class XServer : public WizardRun {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
      GTEST_SKIP() << "needs Qt's xcb platform on an X server (run_on_xvfb.sh)";
    }
    WizardRun::SetUp();
  }
};

TEST_F(XServer, TheWholeRunInARealWindowWhoseFirstRowIsOnTheScreen) {
  const int code = Run([&] {
    ASSERT_TRUE(OnPage(Window::kWelcomePage));
    std::string why;
    // Drawing reaches the server after the event loop has run: wait for it.
    EXPECT_TRUE(driver.WaitUntil([&] {
      const QImage screen = guitest::GrabXServerScreen(&why);
      return !screen.isNull() &&
             guitest::RowShownOnScreen(screen, ui.sheet()->CurrentPage()->Row(1100), &why);
    })) << why;
    // The check is not blind: an empty row of the page has no ink to find.
    driver.Gui([&] {
      const QImage screen = guitest::GrabXServerScreen(&why);
      ASSERT_FALSE(screen.isNull()) << why;
      EXPECT_FALSE(guitest::RowShownOnScreen(screen, ui.sheet()->CurrentPage()->Row(1102), &why))
          << why;
    });
    Press("next");
    ASSERT_TRUE(OnPage(Window::kInstructionsPage));
    Press("next");
    ASSERT_TRUE(OnPage(Window::kConfirmPage));
    Press("next");
    ASSERT_TRUE(OnPage(Window::kFinishPage));
    Press("cancel");
    EXPECT_TRUE(driver.WaitUntil([&] { return !world.ViewerArguments().empty(); }));
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(world.OnCard("KS10_110.FIR"));
  EXPECT_TRUE(world.OnCard("KS10FW/DATA/LANG.DAT"));
}

}  // namespace
}  // namespace corvane::gui
