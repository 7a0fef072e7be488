// The terminal front-end: its command line, its answers in --yes mode and at the end of the
// input, the sheet it runs over the page table (with the work of the other steps replaced),
// and the progress line fed from a worker thread.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/resources.h"
#include "corvane/wizard.h"
#include "text_options.h"
#include "text_user_interface.h"

namespace corvane::text_ui {
namespace {

TEST(TextOptions, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    bool yes;
    uint32_t retries;
    bool help;
  };
  const Case cases[] = {
      {{}, true, false, 3, false},
      {{"--text"}, true, false, 3, false},
      {{"--yes"}, true, true, 3, false},
      {{"-y", "--retries", "5"}, true, true, 5, false},
      {{"--retries=0"}, true, false, 0, false},
      {{"--help"}, true, false, 3, true},
      {{"--retries"}, false, false, 0, false},
      {{"--retries", "-1"}, false, false, 0, false},
      {{"--retries", "3x"}, false, false, 0, false},
      {{"--retries", "99999999999"}, false, false, 0, false},
      {{"--bogus"}, false, false, 0, false},
  };
  for (const Case& c : cases) {
    TextOptions options;
    const std::string problem = ParseTextOptions(c.args, &options);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(problem.empty(), c.ok) << problem;
    if (!c.ok) continue;
    EXPECT_EQ(options.yes, c.yes);
    EXPECT_EQ(options.retries, c.retries);
    EXPECT_EQ(options.help, c.help);
  }
  EXPECT_NE(TextUsage("corvane-text").find("not a terminal"), std::string::npos);
}

TEST(TextQuestions, YesModeTakesTheFirstButtonUntilCancelIsDue) {
  std::istringstream in;
  std::ostringstream out;
  TextUserInterface ui(in, out, {.yes = true, .retries = 2});
  // Each question that offers Cancel counts on its own.
  EXPECT_EQ(ui.AskRetry(Window::kInstructionsPage, 77), BoxAnswer::kRetry);
  EXPECT_EQ(ui.AskOkCancel(Window::kWelcomePage, 81), BoxAnswer::kOk);
  EXPECT_EQ(ui.AskRetry(Window::kInstructionsPage, 77), BoxAnswer::kRetry);
  EXPECT_EQ(ui.AskRetry(Window::kInstructionsPage, 77), BoxAnswer::kCancel);
  EXPECT_EQ(ui.AskRetry(Window::kInstructionsPage, 77), BoxAnswer::kCancel);
  EXPECT_EQ(ui.AskOkCancel(Window::kWelcomePage, 81), BoxAnswer::kOk);
  EXPECT_EQ(ui.AskOkCancel(Window::kWelcomePage, 81), BoxAnswer::kCancel);
  // Questions without Cancel keep their first button.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ui.ConfirmClose(Window::kWelcomePage), BoxAnswer::kYes);
  ui.ShowWarning(Window::kInstructionsPage, 49);
  EXPECT_EQ(ui.EndingMessage(), 49u);
  // Every text exactly as the string table has it.
  EXPECT_NE(out.str().find(std::string(Strings().Text(77))), std::string::npos);
  EXPECT_NE(out.str().find(std::string(Strings().Text(49))), std::string::npos);
}

TEST(TextQuestions, AnswersTypedAndTheEndOfTheInput) {
  std::istringstream in("x\nc\n\nR\nn\n");
  std::ostringstream out;
  TextUserInterface ui(in, out, {});
  EXPECT_EQ(ui.AskRetry(Window::kNone, 77), BoxAnswer::kCancel);  // "x" asks again
  EXPECT_EQ(ui.AskRetry(Window::kNone, 77), BoxAnswer::kRetry);   // Enter: the first
  EXPECT_EQ(ui.AskRetry(Window::kNone, 77), BoxAnswer::kRetry);   // any case
  EXPECT_EQ(ui.ConfirmClose(Window::kNone), BoxAnswer::kNo);
  EXPECT_EQ(ui.EndingMessage(), 0u);
  // The input is gone: nobody can answer, so every question takes the way out.
  EXPECT_EQ(ui.AskRetry(Window::kNone, 77), BoxAnswer::kCancel);
  EXPECT_EQ(ui.AskOkCancel(Window::kNone, 81), BoxAnswer::kCancel);
  EXPECT_EQ(ui.ConfirmClose(Window::kNone), BoxAnswer::kYes);
  EXPECT_EQ(ui.EndingMessage(), text::kCloseThisProgram);
  ui.ShowWarning(Window::kNone, 81);  // the restore's plea names no reason
  EXPECT_EQ(ui.EndingMessage(), text::kCloseThisProgram);
}

// The work of the other steps, each with a fixed result; the copy runs the front-end's
// progress dialog with a worker thread that moves the bar and may post a camera message.
class FakeOperations : public WizardOperations {
 public:
  explicit FakeOperations(UserInterface& ui) : ui_(ui) {}
  int SwapInLinkLibraries(Window owner) override {
    if (swap == 2) ui_.ShowWarning(owner, 44);  // as the real swap does before it says 2
    return swap;
  }
  void RestoreLinkLibraries(Window) override { ++restores; }
  int RunPreCopyChecks(Window, FirmwarePackage*) override { return checks; }
  void ReleaseFirmwarePackage(Window, bool, FirmwarePackage*) override {}
  int32_t RunProgressDialog(Window owner, FirmwarePackage*) override {
    Dialog dialog(*this);
    const int32_t r = ui_.RunProgressDialog(owner, dialog);
    if (dialog.worker.joinable()) dialog.worker.join();
    return r;
  }

  int swap = 0;
  int checks = 0;
  int32_t copy = 0;
  uint32_t cameraMessage = 0;  // posted to the dialog half-way through
  int restores = 0;

 private:
  struct Dialog : ProgressDialogEvents {
    explicit Dialog(FakeOperations& o) : ops(o) {}
    void OnCreated() override {
      ops.ui_.SetRowText(Window::kProgressDialog, 1001, Strings().Text(34));
    }
    void OnShown() override {
      worker = std::thread([this] {
        ops.ui_.SetProgressRange(0, 100);
        for (int32_t p = 0; p <= 100; p += 5) {
          ops.ui_.SetProgressPosition(p);  // returns once drawn
          if (p == 50 && ops.cameraMessage != 0) {
            ops.ui_.PostShowError(Window::kProgressDialog, ops.cameraMessage);
          }
        }
        ops.ui_.EndProgressDialog(ops.copy);
      });
    }
    void OnCloseRequest() override {}
    void OnShowError(uint32_t textId) override {
      ops.ui_.ShowWarning(Window::kProgressDialog, textId);
    }
    FakeOperations& ops;
    std::thread worker;
  };
  UserInterface& ui_;
};

struct SheetRun {
  explicit SheetRun(std::string input, TextSettings settings)
      : in(std::move(input)), ui(in, out, settings), ops(ui), wizard(ui, ops, package) {
    ResetWizardFlags();
  }
  ~SheetRun() { ResetWizardFlags(); }
  int Run() { return ui.RunSheet(wizard); }
  size_t Find(const std::string& s) const { return out.str().find(s); }

  std::istringstream in;
  std::ostringstream out;
  TextUserInterface ui;
  FakeOperations ops;
  FirmwarePackage package;
  Wizard wizard;
};

TEST(TextSheet, RunsToTheEndAndNamesTheMessageThatEndedIt) {
  struct Case {
    const char* name;
    int swap, checks;
    int32_t copy;
    uint32_t cameraMessage;
    int exitCode;
  };
  const Case cases[] = {
      {"completed copy", 0, 0, 0, 0, 0},
      {"check fails", 0, 52, 0, 0, 52},
      {"library file missing", 2, 0, 0, 0, 44},
      {"swap fails, user closes", 1, 0, 0, 0, 33},
      {"copy fails", 0, 0, 80, 0, 80},
      {"card cover, then the copy fails", 0, 0, 80, 67, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SheetRun run("", {.yes = true, .retries = 3});
    run.ops.swap = c.swap;
    run.ops.checks = c.checks;
    run.ops.copy = c.copy;
    run.ops.cameraMessage = c.cameraMessage;
    EXPECT_EQ(run.Run(), c.exitCode);
    EXPECT_EQ(ShowReadmeOnExit(), c.exitCode == 0 && c.swap == 0);
    if (c.checks != 0) {
      EXPECT_NE(run.Find(std::string(Strings().Text(52))), std::string::npos);
    }
    if (c.swap == 0 && c.checks == 0) {
      // The progress line reached its end; a camera message comes before the copy's.
      EXPECT_NE(run.Find("100%"), std::string::npos) << run.out.str();
      if (c.cameraMessage != 0) {
        EXPECT_LT(run.Find(std::string(Strings().Text(67))),
                  run.Find(std::string(Strings().Text(80))));
      }
    }
    if (c.exitCode == 0) {
      EXPECT_NE(run.Find("(4/4)"), std::string::npos);
    }
  }
}

TEST(TextSheet, TypedChoicesBackAndCancel) {
  // Next, Back, Next, Next (confirm page), Cancel + No (stays), then the input ends:
  // Cancel, and the close is confirmed for the user who is gone.
  SheetRun run("n\nb\n\nn\nc\nn\n", {});
  EXPECT_EQ(run.Run(), static_cast<int>(text::kCloseThisProgram));
  EXPECT_FALSE(ShowReadmeOnExit());
  const std::string text = run.out.str();
  // Page texts as the string table has them, wrapped into the page's rows.
  EXPECT_NE(text.find("(1/4)"), std::string::npos);
  EXPECT_NE(text.find("(3/4)"), std::string::npos);
  EXPECT_EQ(text.find("(4/4)"), std::string::npos);
  EXPECT_NE(text.find(std::string(Strings().Text(7))), std::string::npos);
  EXPECT_NE(text.find("[b] < Back"), std::string::npos);
  // The welcome page offers no Back; the swap was undone when the user went back.
  EXPECT_LT(text.find("[n] Next >  [c] Cancel"), text.find("[b] < Back"));
  EXPECT_GE(run.ops.restores, 1);
}

TEST(TextSheet, YesModeClosesAfterAFailedSwap) {
  // A swap that fails: --yes answers "Close this program?" with its first button.
  SheetRun run("", {.yes = true, .retries = 2});
  run.ops.swap = 1;  // ConfirmClose is answered Yes at once in --yes mode
  EXPECT_EQ(run.Run(), static_cast<int>(text::kCloseThisProgram));
}

}  // namespace
}  // namespace corvane::text_ui
