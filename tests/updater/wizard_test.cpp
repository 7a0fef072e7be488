// The page table: page x event x (state, results of the other steps, box answers) ->
// actions in order, the page result and the flags afterwards.
#include "corvane/wizard.h"

#include <gtest/gtest.h>

#include <deque>

#include "corvane/resources.h"
#include "scripted_ui.h"

namespace corvane {
namespace {

using testing::ScriptedUi;
using testing::WindowName;

// The other steps of the wizard, answering from a script and noting each call among the
// user-interface calls.
class FakeOperations : public WizardOperations {
 public:
  explicit FakeOperations(ScriptedUi& ui) : ui_(ui) {}
  // Scripted return values for the three steps. The page table sets all three from one row's
  // result before each event, so whichever step the event runs returns that number.
  int swap = 0;
  int checks = 0;
  int32_t progress = 0;

  // Notes the call with its result in the same stream as the user-interface calls, so a row can
  // check where the swap falls among the boxes and button presses. The table uses 0 for swapped, 1
  // for failed (asks whether to close) and 2 for own copy missing (cancels without asking).
  int SwapInLinkLibraries(Window owner) override {
    ui_.Note("Swap(" + WindowName(owner) + ") -> " + std::to_string(swap));
    return swap;
  }
  void RestoreLinkLibraries(Window owner) override {
    ui_.Note("Restore(" + WindowName(owner) + ")");
  }
  int RunPreCopyChecks(Window owner, FirmwarePackage*) override {
    ui_.Note("Checks(" + WindowName(owner) + ") -> " + std::to_string(checks));
    return checks;
  }
  // The note records whether the libraries are restored or kept. Only the confirm page's Back
  // event keeps them in the table.
  void ReleaseFirmwarePackage(Window owner, bool restore, FirmwarePackage*) override {
    ui_.Note("Release(" + WindowName(owner) + ", " + (restore ? "restore" : "keep") + ")");
  }
  int32_t RunProgressDialog(Window owner, FirmwarePackage*) override {
    ui_.Note("Progress(" + WindowName(owner) + ") -> " + std::to_string(progress));
    return progress;
  }

 private:
  // Only a reference is held, so the ScriptedUi must outlive this object.
  ScriptedUi& ui_;
};

// The wizard flags are read and set through free functions rather than through the fixture, so
// they outlast a test. Resetting them on both sides keeps one test's abort or readme state from
// leaking into the next.
class WizardTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetWizardFlags(); }
  void TearDown() override { ResetWizardFlags(); }
  // Members are built in declaration order. ui, ops and package must come before wizard, which
  // takes references to all three; moving wizard up would hand it unconstructed objects.
  ScriptedUi ui;
  FakeOperations ops{ui};
  FirmwarePackage package;
  Wizard wizard{ui, ops, package};
};

// One-letter page aliases keep each table row short.
constexpr Window W = Window::kWelcomePage;
constexpr Window I = Window::kInstructionsPage;
constexpr Window C = Window::kConfirmPage;
constexpr Window F = Window::kFinishPage;

struct Row {
  const char* name;
  Window page;
  PageEvent event;
  bool abortedBefore;
  // The same number is also passed as the event's argument, so one field drives both the step's
  // result and the message shown.
  int result;  // of the step the event runs (swap, checks, progress dialog); kShowError: m
  // Box answers queued in order. The loop requires every one to be consumed, so a row that queues
  // an answer the event never asks for fails.
  std::vector<BoxAnswer> answers;
  PageResult expected;
  std::vector<std::string> calls;
  bool abortedAfter;
  bool readmeAfter;  // ShowReadmeOnExit afterwards (it starts at 1 for every row, so that a
                     // clearing is seen)
};

// Each row runs one event from freshly reset flags and compares the result, the exact call
// sequence and both flags afterwards.
TEST_F(WizardTest, PageTable) {
  using E = PageEvent;
  using P = PageResult;
  const BoxAnswer Yes = BoxAnswer::kYes, No = BoxAnswer::kNo;
  const Row rows[] = {
      {"welcome active",
       W,
       E::kSetActive,
       false,
       0,
       {},
       P::kDefault,
       {"SetButtonText(Cancel, Cancel)", "SetButtonText(Back, < Back)",
        "SetButtonText(Next, Next >)", "SetWizardButtons(Next)", "EnableButton(Cancel, on)",
        "ShowButton(Back, hide)"},
       false,
       true},
      {"welcome next, swapped",
       W,
       E::kNext,
       false,
       0,
       {},
       P::kDefault,
       {"Swap(Welcome) -> 0"},
       false,
       true},
      {"welcome next, own copy missing",
       W,
       E::kNext,
       false,
       2,
       {},
       P::kStay,
       {"Swap(Welcome) -> 2", "Restore(Welcome)", "PressCancel"},
       true,
       true},
      {"welcome next, swap failed, close",
       W,
       E::kNext,
       false,
       1,
       {Yes},
       P::kStay,
       {"Swap(Welcome) -> 1", "ConfirmClose(Welcome) -> Yes", "Restore(Welcome)", "PressCancel"},
       true,
       true},
      {"welcome next, swap failed, stay",
       W,
       E::kNext,
       false,
       1,
       {No},
       P::kStay,
       {"Swap(Welcome) -> 1", "ConfirmClose(Welcome) -> No", "Restore(Welcome)"},
       false,
       true},
      {"welcome next, swap failed, box closed",
       W,
       E::kNext,
       false,
       1,
       {BoxAnswer::kOther},
       P::kStay,
       {"Swap(Welcome) -> 1", "ConfirmClose(Welcome) -> Other", "Restore(Welcome)"},
       false,
       true},
      {"welcome cancel after abort", W, E::kQueryCancel, true, 0, {}, P::kGrant, {}, true, false},
      {"welcome cancel, yes",
       W,
       E::kQueryCancel,
       false,
       0,
       {Yes},
       P::kGrant,
       {"ConfirmClose(Welcome) -> Yes"},
       false,
       false},
      {"welcome cancel, no",
       W,
       E::kQueryCancel,
       false,
       0,
       {No},
       P::kRefuse,
       {"ConfirmClose(Welcome) -> No"},
       false,
       true},
      {"welcome back is nothing", W, E::kBack, false, 0, {}, P::kDefault, {}, false, true},
      {"welcome reset is nothing", W, E::kReset, false, 0, {}, P::kDefault, {}, false, true},
      {"welcome show error is nothing",
       W,
       E::kShowError,
       false,
       59,
       {},
       P::kDefault,
       {},
       false,
       true},

      {"instructions active",
       I,
       E::kSetActive,
       false,
       0,
       {},
       P::kDefault,
       {"SetWizardButtons(Back+Next)", "EnableButton(Cancel, on)", "ShowButton(Back, show)"},
       false,
       true},
      {"instructions next, checks pass",
       I,
       E::kNext,
       false,
       0,
       {},
       P::kDefault,
       {"Checks(Instructions) -> 0"},
       false,
       true},
      {"instructions next, checks fail",
       I,
       E::kNext,
       false,
       30,
       {},
       P::kStay,
       {"Checks(Instructions) -> 30", "ShowWarning(Instructions, 30)",
        "Release(Instructions, restore)", "PressCancel"},
       true,
       true},
      {"instructions back",
       I,
       E::kBack,
       false,
       0,
       {},
       P::kDefault,
       {"Release(Instructions, restore)", "Restore(Instructions)"},
       false,
       true},
      {"instructions reset",
       I,
       E::kReset,
       false,
       0,
       {},
       P::kDefault,
       {"Release(Instructions, restore)"},
       false,
       true},
      {"instructions cancel after abort",
       I,
       E::kQueryCancel,
       true,
       0,
       {},
       P::kGrant,
       {},
       true,
       false},
      {"instructions cancel, yes",
       I,
       E::kQueryCancel,
       false,
       0,
       {Yes},
       P::kGrant,
       {"ConfirmClose(Instructions) -> Yes", "Restore(Instructions)"},
       false,
       false},
      {"instructions cancel, no",
       I,
       E::kQueryCancel,
       false,
       0,
       {No},
       P::kRefuse,
       {"ConfirmClose(Instructions) -> No"},
       false,
       true},
      {"instructions camera message",
       I,
       E::kShowError,
       false,
       67,
       {},
       P::kDefault,
       {"ShowWarning(Instructions, 67)", "PressCancel", "Restore(Instructions)"},
       true,
       true},

      {"confirm active",
       C,
       E::kSetActive,
       false,
       0,
       {},
       P::kDefault,
       {"SetWizardButtons(Back+Next)", "EnableButton(Cancel, on)"},
       false,
       true},
      {"confirm next, copied",
       C,
       E::kNext,
       false,
       0,
       {},
       P::kDefault,
       {"Progress(Confirm) -> 0", "Release(Confirm, restore)"},
       false,
       true},
      {"confirm next, copy failed",
       C,
       E::kNext,
       false,
       80,
       {},
       P::kStay,
       {"Progress(Confirm) -> 80", "Release(Confirm, restore)", "ShowWarning(Confirm, 80)",
        "PressCancel"},
       true,
       true},
      {"confirm back keeps the libraries",
       C,
       E::kBack,
       false,
       0,
       {},
       P::kDefault,
       {"Release(Confirm, keep)"},
       false,
       true},
      {"confirm reset",
       C,
       E::kReset,
       false,
       0,
       {},
       P::kDefault,
       {"Release(Confirm, restore)"},
       false,
       true},
      {"confirm cancel after abort", C, E::kQueryCancel, true, 0, {}, P::kGrant, {}, true, false},
      {"confirm cancel, yes",
       C,
       E::kQueryCancel,
       false,
       0,
       {Yes},
       P::kGrant,
       {"ConfirmClose(Confirm) -> Yes"},
       false,
       false},
      {"confirm cancel, no",
       C,
       E::kQueryCancel,
       false,
       0,
       {No},
       P::kRefuse,
       {"ConfirmClose(Confirm) -> No"},
       false,
       true},
      {"confirm camera message",
       C,
       E::kShowError,
       false,
       66,
       {},
       P::kDefault,
       {"ShowWarning(Confirm, 66)", "PressCancel"},
       true,
       true},

      {"finish active",
       F,
       E::kSetActive,
       false,
       0,
       {},
       P::kDefault,
       {"SetButtonText(Cancel, Finish)", "ShowButton(Back, hide)", "ShowButton(Next, hide)"},
       false,
       true},
      {"finish is granted", F, E::kQueryCancel, false, 0, {}, P::kGrant, {}, false, true},
      {"finish reset arms the readme",
       F,
       E::kReset,
       false,
       0,
       {},
       P::kDefault,
       {"Release(Finish, restore)"},
       false,
       true},
      {"finish reset after abort",
       F,
       E::kReset,
       true,
       0,
       {},
       P::kDefault,
       {"Release(Finish, restore)"},
       true,
       true},
      {"finish show error is nothing",
       F,
       E::kShowError,
       false,
       59,
       {},
       P::kDefault,
       {},
       false,
       true},
  };
  // Rows share one fixture, so each iteration rebuilds the state it depends on before firing the
  // event.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetWizardFlags();
    SetRunAborted(row.abortedBefore);
    // The readme flag is set before every row, so a row expecting false proves the event cleared
    // it.
    SetShowReadmeOnExit(true);
    ops.swap = ops.checks = row.result;
    ops.progress = row.result;
    // Answers are queued here and the calls are drained next. The comparison then sees only what
    // this row's event produced, not leftovers from earlier rows.
    for (BoxAnswer a : row.answers) ui.Push(a);
    ui.TakeCalls();

    // The event argument is the row's result cast to uint32_t. For the Instructions camera-message
    // row, 67 arrives as the event argument and appears as ShowWarning(Instructions, 67).
    EXPECT_EQ(wizard.OnPageEvent(row.page, row.event, static_cast<uint32_t>(row.result)),
              row.expected);
    EXPECT_EQ(ui.TakeCalls(), row.calls);
    EXPECT_EQ(RunAborted(), row.abortedAfter);
    EXPECT_EQ(ShowReadmeOnExit(), row.readmeAfter);
    // answersLeft at zero shows the row queued exactly the answers used. unscripted is also
    // required to stay zero.
    EXPECT_EQ(ui.answersLeft(), 0u);
    EXPECT_EQ(ui.unscripted(), 0u);
  }
}

// The finish page arms the readme only when it is reached with ShowReadmeOnExit clear and
// no abort; the table above starts every row with the flag set.
TEST_F(WizardTest, FinishResetSetsTheReadmeFlagOnlyWithoutAbort) {
  // A fresh fixture has no abort, so resetting the finish page arms the readme. After
  // SetRunAborted(true) the same event leaves it clear.
  wizard.OnPageEvent(F, PageEvent::kReset);
  EXPECT_TRUE(ShowReadmeOnExit());
  ResetWizardFlags();
  SetRunAborted(true);
  wizard.OnPageEvent(F, PageEvent::kReset);
  EXPECT_FALSE(ShowReadmeOnExit());
}

TEST_F(WizardTest, CreatedPagesFillTheirRowsAndNameTheEventTarget) {
  // A wide wrap keeps each text on one line, so every text becomes a single SetRowText call that
  // is easy to list.
  ui.SetWrapWidth(1000);  // every text on one line
  wizard.OnPageEvent(W, PageEvent::kCreated);
  // The welcome page does not take the event target. Instructions and confirm each take it in
  // turn.
  EXPECT_EQ(EventTargetWindow(), Window::kNone);
  wizard.OnPageEvent(I, PageEvent::kCreated);
  EXPECT_EQ(EventTargetWindow(), I);
  package.cameraModel = "Kavro 5";
  package.firmwareVersion = "1.1.0";
  wizard.OnPageEvent(C, PageEvent::kCreated);
  EXPECT_EQ(EventTargetWindow(), C);
  wizard.OnPageEvent(F, PageEvent::kCreated);
  EXPECT_EQ(EventTargetWindow(), C);  // the finish page does not take it

  // The comparison is exact and ordered. Centering the sheet comes before any row text, and the
  // rows appear in the order the wizard sets them, not in id order (1307 before 1302 on the
  // confirm page).
  std::vector<std::string> expected = {"CenterOnOwner(Sheet)"};
  // Builds one expected call: the row id, then the loaded label with the tail appended directly,
  // with no separator between label and value.
  auto row = [&](Window p, uint32_t id, uint32_t text, std::string tail = "") {
    expected.push_back("SetRowText(" + WindowName(p) + ", " + std::to_string(id) + ", " +
                       LoadText(text) + tail + ")");
  };
  row(W, 1100, 1);
  row(W, 1103, 2);
  row(W, 1106, 3);
  row(W, 1107, 4);
  row(W, 1109, 5);
  row(W, 1111, 6);
  row(I, 1200, 7);
  row(I, 1201, 8);
  row(I, 1202, 9);
  row(I, 1203, 10);
  row(I, 1205, 11);
  row(I, 1206, 12);
  row(I, 1209, 14);
  row(C, 1300, 15);
  row(C, 1307, 19);
  row(C, 1302, 16, "Kavro 5");
  row(C, 1304, 17);  // no camera version in the record: the label alone
  row(C, 1305, 18, "1.1.0");
  row(F, 1400, 20);
  row(F, 1402, 23);
  EXPECT_EQ(ui.calls(), expected);
}

// With a 2000-byte camera version, row 1304 holds label 17 followed by the value, cut so the whole
// text is 1022 bytes.
TEST_F(WizardTest, ConfirmRowsCutTheValueToKeepTheRowWithin1022Bytes) {
  package.cameraFirmwareVersion = std::string(2000, 'v');
  wizard.OnPageEvent(C, PageEvent::kCreated);
  for (const std::string& call : ui.calls()) {
    if (call.rfind("SetRowText(Confirm, 1304, ", 0) == 0) {
      // Offset 26 is the length of "SetRowText(Confirm, 1304, ": 11 for "SetRowText(", plus 7, 2,
      // 4 and 2. Subtracting 27 also drops the closing parenthesis.
      std::string text = call.substr(26, call.size() - 27);
      EXPECT_EQ(text.size(), 1022u);
      EXPECT_EQ(text.substr(0, LoadText(17).size()), LoadText(17));
      // Only the first 1304 call is checked. Reaching the loop's end means the row was never set.
      return;
    }
  }
  ADD_FAILURE() << "row 1304 not set";
}

// Lines go to consecutive row ids; lines whose row is missing from the template are
// dropped (welcome text 4 has one row, 1107, before 1109), lines are cut to 255 bytes and
// an empty line ends the filling.
TEST_F(WizardTest, FillLinesFromTextAssignsLinesToExistingRows) {
  // first is the row id of the first line and width is the wrap width the ScriptedUi applies to
  // the text.
  struct Case {
    const char* name;
    Window page;
    std::string text;
    uint32_t first;
    size_t width;
    std::vector<std::string> calls;
  } cases[] = {
      {"wraps into rows",
       I,
       "aaa bbb ccc",
       1206,
       7,
       {"SetRowText(Instructions, 1206, aaa bbb)", "SetRowText(Instructions, 1207, ccc)"}},
      {"surplus lines dropped (1211 is the hidden edit, no row)",
       I,
       "l1\nl2\nl3\nl4\nl5",
       1207,
       80,
       {"SetRowText(Instructions, 1207, l1)", "SetRowText(Instructions, 1208, l2)",
        "SetRowText(Instructions, 1209, l3)"}},
      {"gap in the row ids",
       W,
       "one\ntwo\nthree",
       1107,
       80,
       {"SetRowText(Welcome, 1107, one)", "SetRowText(Welcome, 1109, three)"}},
      {"empty line stops", C, "one\n\nthree", 1300, 80, {"SetRowText(Confirm, 1300, one)"}},
      {"line cut to 255",
       F,
       std::string(300, 'x'),
       1400,
       1000,
       {"SetRowText(Finish, 1400, " + std::string(255, 'x') + ")"}},
      {"empty text", F, "", 1400, 80, {}},
  };
  // Example: "aaa bbb ccc" at width 7 wraps to "aaa bbb" (seven bytes) in 1206 and "ccc" in 1207.
  // In the welcome gap case, "two" would go to 1108, which has no row, so it is dropped and
  // "three" lands in 1109.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The width is set and old calls drained per case, so each case's expected list covers only
    // its own fill.
    ui.SetWrapWidth(c.width);
    ui.TakeCalls();
    FillLinesFromText(ui, c.page, 0, c.text, c.first);
    EXPECT_EQ(ui.TakeCalls(), c.calls);
  }
}

// Whole runs through the table, as a front-end feeds it.
TEST_F(WizardTest, CancelOnTheWelcomePageAskedTwice) {
  // The first cancel request consumes No and is refused. The second consumes Yes and is granted,
  // clearing the readme without setting the abort flag.
  ui.Script({BoxAnswer::kNo, BoxAnswer::kYes});
  EXPECT_EQ(wizard.OnPageEvent(W, PageEvent::kQueryCancel), PageResult::kRefuse);
  EXPECT_EQ(wizard.OnPageEvent(W, PageEvent::kQueryCancel), PageResult::kGrant);
  EXPECT_FALSE(ShowReadmeOnExit());
  EXPECT_FALSE(RunAborted());
}

TEST_F(WizardTest, ErrorOnTheInstructionsPageClosesWithoutAskingOrReadme) {
  // A failing check (48) on Next shows a warning, sets the abort flag and presses Cancel.
  ops.checks = 48;
  wizard.OnPageEvent(I, PageEvent::kNext);
  // The Cancel press comes back as a cancel request, then the sheet resets its pages.
  EXPECT_EQ(wizard.OnPageEvent(I, PageEvent::kQueryCancel), PageResult::kGrant);
  wizard.OnPageEvent(W, PageEvent::kReset);
  wizard.OnPageEvent(I, PageEvent::kReset);
  EXPECT_EQ(ui.unscripted(), 0u);  // no ConfirmClose
  EXPECT_FALSE(ShowReadmeOnExit());
}

}  // namespace
}  // namespace corvane
