/*
 * Runs the wizard core in a terminal. RunSheet walks a fixed four-page order, sends the wizard its
 * page events, and turns the sheet's button state into a keyed prompt; message boxes go through
 * Ask and the progress dialog through RunProgressDialog. Other threads reach the user-interface
 * thread only through the mutex-guarded posted_ queue. DeliverPending drains that queue between
 * prompts, and RunProgressDialog drains it while the copy runs. In --yes mode, counters per
 * question and per page make a question offering Cancel, and a page that keeps refusing Next, end
 * in Cancel. The exit code comes from what was shown: a completed copy, the last warning, or a
 * confirmed close.
 */
#include "text_user_interface.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "corvane/copy.h"
#include "corvane/resources.h"

namespace corvane::text_ui {
namespace {

// Both the page number printed in the heading and the Next and Back steps follow this order.
constexpr Window kPageOrder[] = {Window::kWelcomePage, Window::kInstructionsPage,
                                 Window::kConfirmPage, Window::kFinishPage};
// Four, the element count of kPageOrder.
constexpr size_t kPageCount = sizeof(kPageOrder) / sizeof(kPageOrder[0]);

// The restore's plea to unplug the camera: shown while the run closes (and repeated until
// the files are free), so it never names the reason the run ended.
constexpr uint32_t kUnplugPlea = 81;
// ConfirmClose asks this message and EndingMessage falls back to it, so both report the same
// number.
constexpr uint32_t kCloseThisProgram = text::kCloseThisProgram;

// A dialog unit across is a quarter of the font's average character width, so a control
// w units wide holds about w / 4 average characters; the proportional dialog font gets
// about a tenth more text into a row than that. A full-width row (290 units) thus becomes
// a terminal line of 79 columns, and every text lands in the rows the page has for it.
constexpr int kColumnsNumerator = 11;
// Worked example: 290 * 11 / 40 = 79.75, which truncates to 79 columns.
constexpr int kColumnsDenominator = 40;
// Used when the page has no template, the edit control is missing, or its width is not positive.
constexpr size_t kFallbackColumns = 79;

// The kinds of question, for counting answers per question in --yes mode.
enum QuestionKind { kWarning, kYesNo, kRetryCancel, kOkCancel };

// Classifies a question by its first button only. One button means a warning, so Yes/No from
// ConfirmClose, Retry/Cancel and OK/Cancel each get their own counters.
int QuestionKindOf(const std::vector<std::pair<BoxAnswer, char>>& keys) {
  if (keys.size() == 1) return kWarning;
  if (keys[0].first == BoxAnswer::kYes) return kYesNo;
  if (keys[0].first == BoxAnswer::kRetry) return kRetryCancel;
  return kOkCancel;
}

// Greedy word wrap at `columns`; a hard line break always breaks, a word longer than a
// line is cut.
std::vector<std::string> WrapText(std::string_view text, size_t columns) {
  std::vector<std::string> lines;
  // Each pass of the outer loop handles one '\n'-separated paragraph. The `<=` lets an empty text,
  // or a text ending in '\n', still yield its last empty paragraph.
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    std::string_view paragraph = text.substr(start, end - start);
    std::string line;
    size_t pos = 0;
    while (pos < paragraph.size()) {
      const size_t space = std::min(paragraph.find(' ', pos), paragraph.size());
      std::string_view word = paragraph.substr(pos, space - pos);
      pos = space + 1;
      // An overlong word is cut into full-width pieces. For example, at 5 columns "abcdefghijkl"
      // gives "abcde" and "fghij", and "kl" then continues the current line.
      while (word.size() > columns) {
        if (!line.empty()) lines.push_back(std::exchange(line, {}));
        lines.emplace_back(word.substr(0, columns));
        word.remove_prefix(columns);
      }
      // Greedy fit. At 10 columns, "aaa bbb" (7) plus " cccc" would make 12, so "cccc" starts a
      // new line.
      if (!line.empty() && line.size() + 1 + word.size() > columns) {
        lines.push_back(std::exchange(line, {}));
      }
      if (!line.empty()) line += ' ';
      line += word;
    }
    // An empty paragraph, from two '\n' in a row, still yields an empty line, which becomes a
    // blank row.
    if (!line.empty() || paragraph.empty()) lines.push_back(line);
    if (end == text.size()) break;
    start = end + 1;
  }
  // Blanks at the ends of a paragraph give no line of their own.
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Pads to two digits for the seconds field, so 7 gives "07". Callers pass a value below 60.
std::string TwoDigits(long long value) {
  char buffer[8];
  std::snprintf(buffer, sizeof(buffer), "%02lld", value % 100);
  return buffer;
}

}  // namespace

// Records the constructing thread. SetProgressPosition later compares against it to decide whether
// to draw directly or to post.
TextUserInterface::TextUserInterface(std::istream& in, std::ostream& out, TextSettings settings)
    : in_(in), out_(out), settings_(settings), uiThread_(std::this_thread::get_id()) {
  back_.text = LoadText(text::kBack);
  next_.text = LoadText(text::kNext);
  cancel_.text = LoadText(text::kCancel);
}

TextUserInterface::~TextUserInterface() = default;

// A shown warning outranks a confirmed close, so a run that warned and was then closed reports the
// warning.
uint32_t TextUserInterface::EndingMessage() const {
  if (lastWarning_ != 0) return lastWarning_;
  return closeConfirmed_ ? kCloseThisProgram : 0;
}

// --- Input.

bool TextUserInterface::ReadLine(std::string* line) {
  // Once input has ended, the flag latches, and every later prompt returns its end answer without
  // reading again.
  if (inputEnded_ || !std::getline(in_, *line)) {
    inputEnded_ = true;
    return false;
  }
  // Strips a trailing carriage return, so CRLF input matches the single-letter keys.
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

// Prints the question with its buttons and returns the chosen answer. An empty line picks the
// first button. An unknown key prompts again. End of input returns onEnd.
BoxAnswer TextUserInterface::Ask(uint32_t textId, const std::vector<BoxButton>& buttons,
                                 BoxAnswer onEnd) {
  std::vector<std::pair<BoxAnswer, char>> keys;
  for (const BoxButton& b : buttons) keys.emplace_back(b.answer, b.key);
  const std::pair<int, uint32_t> question{QuestionKindOf(keys), textId};

  // A progress line redrawn in place with '\r' has no newline yet, so one is needed here to keep
  // the question from being printed over it.
  if (progressLineOpen_) {
    out_ << '\n';
    progressLineOpen_ = false;
  }
  out_ << "\n---- " << LoadText(text::kCaption) << " ----\n" << LoadText(textId) << '\n';
  std::string prompt;
  for (size_t i = 0; i < buttons.size(); ++i) {
    prompt += (i == 0 ? "[" : "  [");
    prompt += buttons[i].key;
    prompt += "] " + buttons[i].label;
  }
  prompt += "  (Enter: " + buttons.front().label + "): ";

  // Only answers equal to the first button's answer are counted, keyed by question kind and text.
  // These counts drive the switch to Cancel in --yes mode.
  auto answer = [&](const BoxButton& b) {
    if (b.answer == buttons.front().answer) ++answered_[question];
    return b.answer;
  };

  if (settings_.yes) {
    const BoxButton* chosen = &buttons.front();
    const auto cancel = std::find_if(buttons.begin(), buttons.end(), [](const BoxButton& b) {
      return b.answer == BoxAnswer::kCancel;
    });
    // With retries 3, a Retry/Cancel question is answered Retry three times, and from the fourth
    // time on it is answered Cancel. A warning has no Cancel, so it is always answered OK.
    if (cancel != buttons.end() && answered_[question] >= settings_.retries) chosen = &*cancel;
    out_ << prompt << chosen->label << '\n' << std::flush;
    return answer(*chosen);
  }
  for (;;) {
    out_ << prompt << std::flush;
    std::string line;
    if (!ReadLine(&line)) {
      out_ << '\n' << std::flush;
      return onEnd;
    }
    const size_t first = line.find_first_not_of(" \t");
    // A blank or whitespace-only line takes the Enter default, the first button.
    if (first == std::string::npos) return answer(buttons.front());
    const char key = static_cast<char>(std::tolower(static_cast<unsigned char>(line[first])));
    for (const BoxButton& b : buttons) {
      if (b.key == key) return answer(b);
    }
  }
}

// --- Message boxes.

void TextUserInterface::ShowWarning(Window, uint32_t textId) {
  // The unplug plea is shown while the run closes, so it is kept out of lastWarning_ to let the
  // exit code still name the real reason.
  if (textId != kUnplugPlea) lastWarning_ = textId;
  Ask(textId, {{BoxAnswer::kOk, 'o', "OK"}}, BoxAnswer::kOk);
}

BoxAnswer TextUserInterface::ConfirmClose(Window) {
  const BoxAnswer a =
      Ask(kCloseThisProgram, {{BoxAnswer::kYes, 'y', "Yes"}, {BoxAnswer::kNo, 'n', "No"}},
          BoxAnswer::kYes);
  // When input ends, ConfirmClose's end answer is Yes, so a closed input also counts as a
  // confirmed close.
  if (a == BoxAnswer::kYes) closeConfirmed_ = true;
  return a;
}

// When input ends, this returns Cancel, so a script without input never loops on Retry.
BoxAnswer TextUserInterface::AskRetry(Window, uint32_t textId) {
  return Ask(textId, {{BoxAnswer::kRetry, 'r', "Retry"}, {BoxAnswer::kCancel, 'c', "Cancel"}},
             BoxAnswer::kCancel);
}

BoxAnswer TextUserInterface::AskOkCancel(Window, uint32_t textId) {
  return Ask(textId, {{BoxAnswer::kOk, 'o', "OK"}, {BoxAnswer::kCancel, 'c', "Cancel"}},
             BoxAnswer::kCancel);
}

// --- Cross-thread.

void TextUserInterface::PostShowError(Window target, uint32_t textId) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!sheetRunning_) return;  // no window left to take it
  posted_.push_back({Posted::kShowError, target, textId, 0});
  changed_.notify_all();
}

// Only stores the range under the lock. DrawProgress reads it when it next draws.
void TextUserInterface::SetProgressRange(int32_t low, int32_t high) {
  std::lock_guard<std::mutex> lock(mutex_);
  rangeLow_ = low;
  rangeHigh_ = high;
}

void TextUserInterface::SetProgressPosition(int32_t position) {
  // On the user-interface thread the position is drawn at once. Posting and waiting here would
  // block the very thread that has to draw it.
  if (std::this_thread::get_id() == uiThread_) {
    DrawProgress(position);
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // Positions outside a running dialog, or after its end, are dropped. Nothing would draw them,
  // and the wait below would never finish.
  if (!dialogRunning_ || dialogEnded_) return;
  // Each posted position gets a rising ticket. RunProgressDialog raises drawnTicket_ after
  // drawing, which releases the waiter whose ticket is at or below that value.
  const uint64_t ticket = ++nextTicket_;
  posted_.push_back(
      {Posted::kPosition, Window::kProgressDialog, static_cast<uint32_t>(position), ticket});
  changed_.notify_all();
  // The wait also ends when the dialog stops running, so a worker never stays blocked after the
  // loop is gone.
  changed_.wait(lock, [&] { return drawnTicket_ >= ticket || !dialogRunning_; });
}

void TextUserInterface::EndProgressDialog(int32_t result) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the first end counts. A later result cannot overwrite dialogResult_.
  if (!dialogRunning_ || dialogEnded_) return;
  dialogEnded_ = true;
  dialogResult_ = result;
  changed_.notify_all();
}

// --- The sheet.

void TextUserInterface::PressCancel() { cancelPressed_ = true; }
// Stores the wizard's button bits. AskPageChoice reads them together with each button's shown and
// enabled state.
void TextUserInterface::SetWizardButtons(uint32_t buttons) { wizardButtons_ = buttons; }

// Any value other than Back or Next, not only kCancel, maps to the Cancel button.
TextUserInterface::Button& TextUserInterface::ButtonOf(SheetButton button) {
  switch (button) {
    case SheetButton::kBack:
      return back_;
    case SheetButton::kNext:
      return next_;
    case SheetButton::kCancel:
      break;
  }
  return cancel_;
}

void TextUserInterface::ShowButton(SheetButton button, bool visible) {
  ButtonOf(button).shown = visible;
}
void TextUserInterface::EnableButton(SheetButton button, bool enabled) {
  ButtonOf(button).enabled = enabled;
}
void TextUserInterface::SetButtonText(SheetButton button, std::string_view text) {
  ButtonOf(button).text = std::string(text);
}
void TextUserInterface::CenterOnOwner(Window) {}  // a terminal has one place only

void TextUserInterface::SetRowText(Window page, uint32_t rowId, std::string_view text) {
  // The progress dialog keeps only its title row. Its other rows are dropped.
  if (page == Window::kProgressDialog) {
    if (rowId == kProgressRowId) progressTitle_ = std::string(text);
    return;
  }
  PageState& state = pages_[page];
  state.rows[rowId] = std::string(text);
  // The first row set after a BreakLines call for this page starts a new paragraph, so wrapped
  // text is not glued onto the row before it.
  if (pendingParagraph_ == page) {
    state.paragraphStarts.insert(rowId);
    pendingParagraph_ = Window::kNone;
  }
}

std::vector<std::string> TextUserInterface::BreakLines(Window page, uint32_t hiddenEditId,
                                                       std::string_view text) {
  // The column count comes from the width of a hidden edit control in the page's dialog template,
  // scaled by 11/40.
  size_t columns = kFallbackColumns;
  if (const DialogTemplate* dialog = Dialogs().Find(static_cast<uint32_t>(page))) {
    if (const DialogControl* edit = dialog->Find(hiddenEditId); edit && edit->width > 0) {
      columns = static_cast<size_t>(edit->width * kColumnsNumerator / kColumnsDenominator);
    }
  }
  // The first row the lines land in starts a paragraph of its own.
  pendingParagraph_ = page;
  return WrapText(text, columns);
}

void TextUserInterface::PrintPage(Window page) {
  const PageState& state = pages_[page];
  // A page outside kPageOrder prints as number 0.
  size_t number = 0;
  for (size_t i = 0; i < kPageCount; ++i) {
    if (kPageOrder[i] == page) number = i + 1;
  }
  out_ << "\n==== " << LoadText(text::kCaption) << " (" << number << "/" << kPageCount
       << ") ====\n";
  bool printed = false;
  uint32_t previous = 0;
  // Rows print in ascending row id. Empty rows are skipped and do not update `previous`.
  for (const auto& [row, text] : state.rows) {
    if (text.empty()) continue;
    // Consecutive row ids print as one block. For rows 10, 11 and 13, rows 10 and 11 sit together
    // and a blank line precedes 13, unless 11 is marked as a paragraph start.
    const bool follows = printed && previous + 1 == row && !state.paragraphStarts.count(row);
    if (printed && !follows) out_ << '\n';
    out_ << text << '\n';
    printed = true;
    previous = row;
  }
  out_ << std::flush;
}

TextUserInterface::Choice TextUserInterface::AskPageChoice(Window page) {
  struct Option {
    Choice choice;
    char key;
    std::string label;
  };
  std::vector<Option> options;
  // Next is offered only when it is shown, enabled, and the wizard bits allow Next or Finish. Back
  // is offered only when it is shown, enabled, and the wizard bits allow Back.
  if (next_.shown && next_.enabled && (wizardButtons_ & (kWizNext | kWizFinish)) != 0) {
    options.push_back({Choice::kNext, 'n', next_.text});
  }
  if (back_.shown && back_.enabled && (wizardButtons_ & kWizBack) != 0) {
    options.push_back({Choice::kBack, 'b', back_.text});
  }
  // Cancel (Finish on the last page) is always offered: it is the only way out.
  options.push_back(
      {Choice::kCancel, cancel_.text == LoadText(text::kFinish) ? 'f' : 'c', cancel_.text});
  std::string prompt;
  for (const Option& o : options) {
    prompt += (prompt.empty() ? "[" : "  [");
    prompt += o.key;
    prompt += "] " + o.label;
  }
  prompt += "  (Enter: " + options.front().label + "): ";

  if (settings_.yes) {
    // Next wherever there is one; a page that keeps refusing to go on is left through
    // Cancel after as many tries as a question gets.
    Option chosen = options.front();
    // With retries 3, the fifth Next on the same page takes the last option, Cancel. The count is
    // per page and lasts for the whole run.
    if (chosen.choice == Choice::kNext && ++nextPresses_[page] > settings_.retries + 1) {
      chosen = options.back();
    }
    out_ << prompt << chosen.label << '\n' << std::flush;
    return chosen.choice;
  }
  for (;;) {
    out_ << prompt << std::flush;
    std::string line;
    if (!ReadLine(&line)) {
      out_ << '\n' << std::flush;
      return Choice::kCancel;  // the input is gone: the user can only leave
    }
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) return options.front().choice;
    const char key = static_cast<char>(std::tolower(static_cast<unsigned char>(line[first])));
    for (const Option& o : options) {
      if (o.key == key) return o.choice;
    }
  }
}

// kCreated is sent only the first time a page is reached. kSetActive and the printout follow on
// every visit.
void TextUserInterface::Activate(Wizard& wizard, size_t index) {
  const Window page = kPageOrder[index];
  PageState& state = pages_[page];
  if (!state.created) {
    state.created = true;
    wizard.OnPageEvent(page, PageEvent::kCreated);
  }
  wizard.OnPageEvent(page, PageEvent::kSetActive);
  PrintPage(page);
}

// Takes one item at a time under the lock and releases the lock for the wizard call, so posting
// threads are not blocked while a page handles an error.
void TextUserInterface::DeliverPending(Wizard& wizard, size_t index) {
  for (;;) {
    Posted item;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (posted_.empty()) break;
      item = posted_.front();
      posted_.pop_front();
    }
    // Stray position items are dropped here. Positions only matter while the progress dialog loop
    // runs.
    if (item.kind != Posted::kShowError) continue;
    const auto page = pages_.find(item.target);
    // An error for a page that was never created is dropped, as no page exists to show it.
    if (page != pages_.end() && page->second.created) {
      wizard.OnPageEvent(item.target, PageEvent::kShowError, item.value);
    }
  }
  // A cancel request, from the prompt or from PressCancel, is put to the current page. Any result
  // other than kRefuse ends the sheet.
  if (cancelPressed_) {
    cancelPressed_ = false;
    if (wizard.OnPageEvent(kPageOrder[index], PageEvent::kQueryCancel) != PageResult::kRefuse) {
      sheetEnded_ = true;
    }
  }
}

int TextUserInterface::RunSheet(Wizard& wizard) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so PostShowError starts accepting items for the pages.
    sheetRunning_ = true;
  }
  sheetEnded_ = false;
  size_t index = 0;
  Activate(wizard, index);
  for (;;) {
    DeliverPending(wizard, index);
    if (sheetEnded_) break;
    const Choice choice = AskPageChoice(kPageOrder[index]);
    // What arrived while the user read the page comes first.
    DeliverPending(wizard, index);
    if (sheetEnded_) break;
    const Window page = kPageOrder[index];
    switch (choice) {
      case Choice::kNext:
        // The sheet advances only on kDefault and never past the last page. Any other result keeps
        // the current page, and no new printout is made.
        if (wizard.OnPageEvent(page, PageEvent::kNext) == PageResult::kDefault &&
            index + 1 < kPageCount) {
          Activate(wizard, ++index);
        }
        break;
      case Choice::kBack:
        if (wizard.OnPageEvent(page, PageEvent::kBack) == PageResult::kDefault && index > 0) {
          Activate(wizard, --index);
        }
        break;
      case Choice::kCancel:
        // Cancel is not decided here. The next DeliverPending asks the page, so the page may still
        // refuse.
        cancelPressed_ = true;
        break;
    }
  }
  // Resets go in page order, and only to pages that received kCreated.
  for (Window page : kPageOrder) {
    if (pages_[page].created) wizard.OnPageEvent(page, PageEvent::kReset);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sheetRunning_ = false;
    // Once the mailbox is closed, leftovers are dropped and later posts are refused.
    posted_.clear();
  }
  // A zero dialog result alone is not enough. RunAborted() must also be false for the run to exit
  // with 0.
  if (copyCompleted_ && !RunAborted()) return 0;
  // A run that did not complete never ends with 0, even when no message named the reason.
  const uint32_t message = EndingMessage();
  return static_cast<int>(message != 0 ? message : kCloseThisProgram);
}

// --- The progress dialog.

void TextUserInterface::DrawProgress(int32_t position) {
  // Called directly on the user-interface thread, or from the dialog loop for posted positions.
  int32_t low = 0;
  int32_t high = 100;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    low = rangeLow_;
    high = rangeHigh_;
  }
  // The span is at least 1, so a range with high <= low cannot divide by zero. Example: range
  // 0..200 at position 50 gives 25 percent.
  const int64_t span = high > low ? static_cast<int64_t>(high) - low : 1;
  const int64_t percent = std::clamp<int64_t>((int64_t{position} - low) * 100 / span, 0, 100);
  // Redraws happen only when the whole percent changes. drawnPosition_ starts at -1 for each
  // dialog, so the first value is always drawn.
  if (percent == drawnPosition_) return;
  // Without a terminal, one line every ten percent keeps a log readable.
  if (!settings_.redrawProgress && drawnPosition_ >= 0 && percent != 100 &&
      percent / 10 == drawnPosition_ / 10) {
    return;
  }
  drawnPosition_ = static_cast<int32_t>(percent);

  const int64_t totalKiB = Counters().totalKiB.load();
  const int64_t doneKiB = totalKiB * percent / 100;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - progressStart_).count();
  char line[96];
  // Speed and time left need some elapsed time and some data done. Example: a total of 1000 KiB at
  // 25 percent is 250 KiB; over 10 s that is 25 KiB/s, and the 750 KiB left take 30 s, shown as
  // "0:30".
  if (seconds > 0.05 && doneKiB > 0) {
    const double rate = static_cast<double>(doneKiB) / seconds;
    const long long left =
        static_cast<long long>(static_cast<double>(totalKiB - doneKiB) / rate + 0.5);
    std::snprintf(line, sizeof(line), "%3lld%%  %7.1f KiB/s  %lld:%s left",
                  static_cast<long long>(percent), rate, left / 60, TwoDigits(left % 60).c_str());
  } else {
    std::snprintf(line, sizeof(line), "%3lld%%      --- KiB/s  -:-- left",
                  static_cast<long long>(percent));
  }
  if (settings_.redrawProgress) {
    // The trailing spaces cover characters left over from a longer earlier line.
    out_ << '\r' << line << "   " << std::flush;
    progressLineOpen_ = true;
  } else {
    out_ << line << '\n' << std::flush;
  }
}

// Runs the dialog's own loop on the user-interface thread until EndProgressDialog is called and
// the mailbox is empty. Returns the ended result.
int32_t TextUserInterface::RunProgressDialog(Window, ProgressDialogEvents& events) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dialogRunning_ = true;
    dialogEnded_ = false;
    dialogResult_ = 0;
  }
  // Resets the percentage and title per dialog, so a second copy draws from scratch.
  drawnPosition_ = -1;
  progressTitle_.clear();
  events.OnCreated();
  // The title is printed after OnCreated, which may set it through SetRowText.
  out_ << '\n' << progressTitle_ << '\n' << std::flush;
  // Timing starts just before OnShown, so the speed covers the copy started there.
  progressStart_ = std::chrono::steady_clock::now();
  events.OnShown();

  std::deque<Posted> forPages;  // camera messages for a page wait until the dialog is gone
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !posted_.empty() || dialogEnded_; });
    // The loop leaves only when the dialog has ended and the mailbox is empty. Items posted before
    // the end are still handled.
    if (posted_.empty()) break;  // ended, and everything that came before is handled
    const Posted item = posted_.front();
    posted_.pop_front();
    // Handled without the lock, so workers can keep posting and OnShowError can ask questions.
    lock.unlock();
    if (item.kind == Posted::kPosition) {
      DrawProgress(static_cast<int32_t>(item.value));
    } else if (item.target == Window::kProgressDialog) {
      events.OnShowError(item.value);
    } else {
      forPages.push_back(item);
    }
    lock.lock();
    if (item.kind == Posted::kPosition) {
      // Raising drawnTicket_ releases the SetProgressPosition caller waiting on this position.
      drawnTicket_ = std::max(drawnTicket_, item.ticket);
      changed_.notify_all();
    }
  }
  // Cleared while the lock is still held. The notify below then wakes any waiter that found no
  // drawn ticket.
  dialogRunning_ = false;
  const int32_t result = dialogResult_;
  // Deferred page errors go back to the front of the mailbox in their arrival order. RunSheet's
  // next DeliverPending then hands them to the pages.
  posted_.insert(posted_.begin(), forPages.begin(), forPages.end());
  changed_.notify_all();
  lock.unlock();

  if (progressLineOpen_) {
    out_ << '\n' << std::flush;
    progressLineOpen_ = false;
  }
  // A zero result marks the copy completed. RunSheet still checks RunAborted() before it returns
  // 0.
  if (result == 0) copyCompleted_ = true;
  return result;
}

}  // namespace corvane::text_ui
