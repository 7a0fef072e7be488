// A scripted front-end for the wizard's core: answers message boxes from a script and
// records every call it receives, in order, as one line of text each.
//
// Record format (one string per call):
//   "ShowWarning(<owner>, <text>)"            "ConfirmClose(<owner>) -> <answer>"
//   "AskRetry(<owner>, <text>) -> <answer>"   "AskOkCancel(<owner>, <text>) -> <answer>"
//   "PostShowError(<target>, <text>)"          "PressCancel"
//   "SetWizardButtons(<Back|Next|Finish joined by +, or 0>)"
//   "ShowButton(<button>, show|hide)"          "EnableButton(<button>, on|off)"
//   "SetButtonText(<button>, <text>)"          "CenterOnOwner(<window>)"
//   "SetRowText(<page>, <row>, <text>)"         "RunProgressDialog(<owner>)"
//   "SetProgressRange(<low>, <high>)"          "SetProgressPosition(<pos>)"
//   "EndProgressDialog(<result>)"
// Windows are written as Sheet, Welcome, Instructions, Confirm, Finish, Progress or None;
// answers as Ok, Cancel, Yes, No, Retry, Other. BreakLines is not recorded (it is a
// measurement, not an action).
//
// Thread-safety: every method may be called from any thread; the record and the script
// are guarded by one mutex. Message-box actions run outside that mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "corvane/ui.h"

namespace corvane::testing {

std::string WindowName(Window w);
std::string AnswerName(BoxAnswer a);

class ScriptedUi : public UserInterface {
 public:
  // One scripted answer for the next message box that asks for one (ConfirmClose,
  // AskRetry, AskOkCancel); action, when set, runs before the answer is returned (for
  // example to free a locked file while the box "is open"). ShowWarning consumes none.
  struct Answer {
    BoxAnswer answer;
    std::function<void()> action;
  };

  ScriptedUi() = default;

  // Script.
  void Push(BoxAnswer answer, std::function<void()> action = {});
  void Script(std::initializer_list<BoxAnswer> answers);
  // Answer given when the script is empty (the call is then also counted as unscripted).
  void SetDefaultAnswer(BoxAnswer a) { default_answer_ = a; }
  size_t unscripted() const;
  size_t answersLeft() const;
  // Lines of BreakLines: words are packed greedily into lines of at most `width` bytes
  // (a longer word stands alone); an explicit line break always breaks.
  void SetWrapWidth(size_t width) { wrap_width_ = width; }
  // Action run inside ShowWarning (for a message box that a test wants to keep "open").
  void OnShowWarning(std::function<void(Window, uint32_t)> fn);

  // Record.
  // Adds a line of the test's own (for example a call of a fake operation), so that it
  // appears in order among the user-interface calls.
  void Note(std::string line) { Record(std::move(line)); }
  std::vector<std::string> calls() const;
  std::vector<std::string> TakeCalls();
  // WM_SHOW_ERROR messages posted and not yet delivered by RunProgressDialog.
  std::vector<std::pair<Window, uint32_t>> TakePosted();

  // Progress dialog: the time RunProgressDialog waits for EndProgressDialog, in real
  // milliseconds, before it gives up and returns -2 (a hung worker fails the test instead
  // of hanging the suite).
  void SetProgressTimeoutMs(uint32_t ms) { progress_timeout_ms_ = ms; }

  // UserInterface.
  void ShowWarning(Window owner, uint32_t textId) override;
  BoxAnswer ConfirmClose(Window owner) override;
  BoxAnswer AskRetry(Window owner, uint32_t textId) override;
  BoxAnswer AskOkCancel(Window owner, uint32_t textId) override;
  void PostShowError(Window target, uint32_t textId) override;
  void PressCancel() override;
  void SetWizardButtons(uint32_t buttons) override;
  void ShowButton(SheetButton button, bool visible) override;
  void EnableButton(SheetButton button, bool enabled) override;
  void SetButtonText(SheetButton button, std::string_view text) override;
  void CenterOnOwner(Window window) override;
  void SetRowText(Window page, uint32_t rowId, std::string_view text) override;
  std::vector<std::string> BreakLines(Window page, uint32_t hiddenEditId,
                                      std::string_view text) override;
  int32_t RunProgressDialog(Window owner, ProgressDialogEvents& events) override;
  void SetProgressRange(int32_t low, int32_t high) override;
  void SetProgressPosition(int32_t position) override;
  void EndProgressDialog(int32_t result) override;

 private:
  void Record(std::string line);
  BoxAnswer NextAnswer(const std::string& call);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::deque<Answer> script_;
  BoxAnswer default_answer_ = BoxAnswer::kOther;
  size_t unscripted_ = 0;
  size_t wrap_width_ = 60;
  std::function<void(Window, uint32_t)> on_warning_;
  std::deque<std::pair<Window, uint32_t>> posted_;
  bool dialog_running_ = false;
  bool dialog_ended_ = false;
  int32_t dialog_result_ = 0;
  uint32_t progress_timeout_ms_ = 20000;
};

}  // namespace corvane::testing
