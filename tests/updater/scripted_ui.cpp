#include "scripted_ui.h"

#include <chrono>

namespace corvane::testing {

// A value with no case of its own is written as "Window" followed by its number.
std::string WindowName(Window w) {
  switch (w) {
    case Window::kNone:
      return "None";
    case Window::kSheet:
      return "Sheet";
    case Window::kWelcomePage:
      return "Welcome";
    case Window::kInstructionsPage:
      return "Instructions";
    case Window::kConfirmPage:
      return "Confirm";
    case Window::kFinishPage:
      return "Finish";
    case Window::kProgressDialog:
      return "Progress";
  }
  return "Window" + std::to_string(static_cast<uint32_t>(w));
}

std::string AnswerName(BoxAnswer a) {
  switch (a) {
    case BoxAnswer::kOk:
      return "Ok";
    case BoxAnswer::kCancel:
      return "Cancel";
    case BoxAnswer::kYes:
      return "Yes";
    case BoxAnswer::kNo:
      return "No";
    case BoxAnswer::kRetry:
      return "Retry";
    case BoxAnswer::kOther:
      return "Other";
  }
  return "?";
}

namespace {

std::string ButtonName(SheetButton b) {
  switch (b) {
    case SheetButton::kBack:
      return "Back";
    case SheetButton::kNext:
      return "Next";
    case SheetButton::kCancel:
      return "Cancel";
  }
  return "?";
}

}  // namespace

// Answers are consumed first in, first out, by the next question box.
void ScriptedUi::Push(BoxAnswer answer, std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.push_back(Answer{answer, std::move(action)});
}

// Pushes each answer in order, none with an action.
void ScriptedUi::Script(std::initializer_list<BoxAnswer> answers) {
  for (BoxAnswer a : answers) Push(a);
}

size_t ScriptedUi::unscripted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return unscripted_;
}

size_t ScriptedUi::answersLeft() const {
  std::lock_guard<std::mutex> lock(mu_);
  return script_.size();
}

void ScriptedUi::OnShowWarning(std::function<void(Window, uint32_t)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  on_warning_ = std::move(fn);
}

std::vector<std::string> ScriptedUi::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

// The swap leaves calls_ empty, so successive TakeCalls return disjoint slices of the record,
// while calls() copies without clearing.
std::vector<std::string> ScriptedUi::TakeCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  out.swap(calls_);
  return out;
}

// Removes every queued message, including those meant for the progress dialog that
// RunProgressDialog has not delivered yet.
std::vector<std::pair<Window, uint32_t>> ScriptedUi::TakePosted() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::pair<Window, uint32_t>> out(posted_.begin(), posted_.end());
  posted_.clear();
  return out;
}

void ScriptedUi::Record(std::string line) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back(std::move(line));
}

// The lock is dropped before the action runs because the action may call Push, Note or other
// members that take the same mutex, and std::mutex is not recursive. Any line the action records
// therefore comes before this box's own line.
BoxAnswer ScriptedUi::NextAnswer(const std::string& call) {
  Answer a{default_answer_, {}};
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (script_.empty()) {
      ++unscripted_;
    } else {
      a = std::move(script_.front());
      script_.pop_front();
    }
  }
  if (a.action) a.action();
  Record(call + " -> " + AnswerName(a.answer));
  return a.answer;
}

// The hook is copied under the lock and called outside it, so it may call back into this object.
// The warning's line is recorded before the hook runs.
void ScriptedUi::ShowWarning(Window owner, uint32_t textId) {
  Record("ShowWarning(" + WindowName(owner) + ", " + std::to_string(textId) + ")");
  std::function<void(Window, uint32_t)> fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fn = on_warning_;
  }
  if (fn) fn(owner, textId);
}

BoxAnswer ScriptedUi::ConfirmClose(Window owner) {
  return NextAnswer("ConfirmClose(" + WindowName(owner) + ")");
}

BoxAnswer ScriptedUi::AskRetry(Window owner, uint32_t textId) {
  return NextAnswer("AskRetry(" + WindowName(owner) + ", " + std::to_string(textId) + ")");
}

BoxAnswer ScriptedUi::AskOkCancel(Window owner, uint32_t textId) {
  return NextAnswer("AskOkCancel(" + WindowName(owner) + ", " + std::to_string(textId) + ")");
}

// The line is recorded and the message queued in one locked step. The notify wakes a
// RunProgressDialog waiting for messages.
void ScriptedUi::PostShowError(Window target, uint32_t textId) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back("PostShowError(" + WindowName(target) + ", " + std::to_string(textId) + ")");
  posted_.emplace_back(target, textId);
  cv_.notify_all();
}

void ScriptedUi::PressCancel() { Record("PressCancel"); }

// For example, kWizBack | kWizNext is recorded as "SetWizardButtons(Back+Next)", and no bits at
// all as "SetWizardButtons(0)".
void ScriptedUi::SetWizardButtons(uint32_t buttons) {
  std::string s;
  auto add = [&s](const char* n) { s += s.empty() ? n : std::string("+") + n; };
  if (buttons & kWizBack) add("Back");
  if (buttons & kWizNext) add("Next");
  if (buttons & kWizFinish) add("Finish");
  Record("SetWizardButtons(" + (s.empty() ? std::string("0") : s) + ")");
}

void ScriptedUi::ShowButton(SheetButton button, bool visible) {
  Record("ShowButton(" + ButtonName(button) + ", " + (visible ? "show" : "hide") + ")");
}

void ScriptedUi::EnableButton(SheetButton button, bool enabled) {
  Record("EnableButton(" + ButtonName(button) + ", " + (enabled ? "on" : "off") + ")");
}

void ScriptedUi::SetButtonText(SheetButton button, std::string_view text) {
  Record("SetButtonText(" + ButtonName(button) + ", " + std::string(text) + ")");
}

void ScriptedUi::CenterOnOwner(Window window) {
  Record("CenterOnOwner(" + WindowName(window) + ")");
}

void ScriptedUi::SetRowText(Window page, uint32_t rowId, std::string_view text) {
  Record("SetRowText(" + WindowName(page) + ", " + std::to_string(rowId) + ", " +
         std::string(text) + ")");
}

// Paragraphs are split at line feeds. The loop runs while start <= size, so an empty text gives
// one empty line and "a\n" gives "a" and then "".
std::vector<std::string> ScriptedUi::BreakLines(Window, uint32_t, std::string_view text) {
  size_t width;
  {
    std::lock_guard<std::mutex> lock(mu_);
    width = wrap_width_;
  }
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view para = text.substr(start, end - start);
    // Words as split at single blanks (empty words keep runs of blanks and a closing
    // blank), packed greedily.
    std::vector<std::string_view> words;
    // Splitting at each blank keeps runs of blanks: "a  b" gives the words "a", "", "b", which
    // join back into "a  b" on one line.
    for (size_t i = 0;;) {
      size_t j = para.find(' ', i);
      if (j == std::string_view::npos) {
        words.push_back(para.substr(i));
        break;
      }
      words.push_back(para.substr(i, j - i));
      i = j + 1;
    }
    std::string line;
    bool first = true;
    for (std::string_view word : words) {
      // A line breaks only before a word that is not first on it, so an over-long word still
      // stands alone. With width 5, "ab cd ef" packs "ab cd" (5 bytes), then 5 + 1 + 2 = 8 > 5
      // starts "ef".
      if (!first && line.size() + 1 + word.size() > width) {
        lines.push_back(line);
        line.clear();
        first = true;
      }
      if (!first) line += ' ';
      line += word;
      first = false;
    }
    lines.push_back(line);
    if (end == text.size()) break;
    start = end + 1;
  }
  return lines;
}

// OnCreated and OnShown run without the lock. The deadline is fixed once, so messages that keep
// arriving do not extend it.
int32_t ScriptedUi::RunProgressDialog(Window owner, ProgressDialogEvents& events) {
  Record("RunProgressDialog(" + WindowName(owner) + ")");
  {
    std::lock_guard<std::mutex> lock(mu_);
    dialog_running_ = true;
    dialog_ended_ = false;
  }
  events.OnCreated();
  events.OnShown();
  // The modal loop: deliver messages posted to the dialog until the worker ends it.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(progress_timeout_ms_);
  std::unique_lock<std::mutex> lock(mu_);
  // Finds the oldest message for the progress dialog and leaves messages for other windows in
  // posted_ for TakePosted.
  auto next_for_dialog = [this] {
    for (auto it = posted_.begin(); it != posted_.end(); ++it) {
      if (it->first == Window::kProgressDialog) return it;
    }
    return posted_.end();
  };
  for (;;) {
    for (auto it = next_for_dialog(); it != posted_.end(); it = next_for_dialog()) {
      uint32_t m = it->second;
      // The entry is erased before unlocking, so the iterator is never used after another thread
      // may change the deque. The search then starts afresh after relocking.
      posted_.erase(it);
      lock.unlock();
      events.OnShowError(m);
      lock.lock();
    }
    // Checked only after draining, so messages posted before EndProgressDialog are still
    // delivered.
    if (dialog_ended_) break;
    // A wake-up by notify or a spurious one loops back to drain. -2 is returned only when the
    // deadline has passed with the dialog not ended and nothing pending for it.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && !dialog_ended_ &&
        next_for_dialog() == posted_.end()) {
      dialog_running_ = false;
      return -2;
    }
  }
  dialog_running_ = false;
  return dialog_result_;
}

void ScriptedUi::SetProgressRange(int32_t low, int32_t high) {
  Record("SetProgressRange(" + std::to_string(low) + ", " + std::to_string(high) + ")");
}

void ScriptedUi::SetProgressPosition(int32_t position) {
  Record("SetProgressPosition(" + std::to_string(position) + ")");
}

// RunProgressDialog clears dialog_ended_ when it starts, so an EndProgressDialog made before that
// start is forgotten.
void ScriptedUi::EndProgressDialog(int32_t result) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back("EndProgressDialog(" + std::to_string(result) + ")");
  dialog_ended_ = true;
  dialog_result_ = result;
  cv_.notify_all();
}

}  // namespace corvane::testing
