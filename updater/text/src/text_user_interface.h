// The wizard's seam (corvane/ui.h) drawn in a terminal.
//
// Pages are printed when they become active, their rows joined into paragraphs; the sheet's
// buttons become a prompt (n = Next, b = Back, c = Cancel or Finish); message boxes become
// questions with their buttons; the progress dialog is one line with the percentage, the
// speed in KiB/s and the time left. In --yes mode every prompt and question is answered
// for the user (see TextOptions) and the answer is printed after the question.
//
// Threading: one user-interface thread (the one that constructed the object) runs the sheet
// (RunSheet), every page event, every message box and the progress dialog's loop.
// PostShowError, SetProgressRange, SetProgressPosition and EndProgressDialog may come from
// other threads; they go through a mailbox guarded by one mutex, and SetProgressPosition
// waits until the user-interface thread has drawn the position. The streams are used by
// the user-interface thread only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <istream>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane/ui.h"
#include "corvane/wizard.h"

namespace corvane::text_ui {

struct TextSettings {
  bool yes = false;
  uint32_t retries = 3;
  // Standard output is a terminal: the progress line is redrawn in place. Otherwise a new
  // line is printed every ten percent.
  bool redrawProgress = false;
};

class TextUserInterface final : public UserInterface {
 public:
  // in and out are borrowed and must outlive the object.
  TextUserInterface(std::istream& in, std::ostream& out, TextSettings settings);
  ~TextUserInterface() override;
  TextUserInterface(const TextUserInterface&) = delete;
  TextUserInterface& operator=(const TextUserInterface&) = delete;

  // Shows the sheet with its four pages, fed to wizard, until a cancel request is granted;
  // then every created page gets its reset. Returns the exit code of the run: 0 after a
  // completed copy, otherwise the number of the message that ended it.
  int RunSheet(Wizard& wizard);
  // The message that ended the run as far as this front-end saw it (see RunSheet): the
  // last warning shown (the restore's plea to unplug the camera aside), else 33 when the
  // user confirmed closing, else 0.
  uint32_t EndingMessage() const;

  // --- corvane::UserInterface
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
  struct PageState {
    bool created = false;
    std::map<uint32_t, std::string> rows;
    std::set<uint32_t> paragraphStarts;
  };
  struct Button {
    bool shown = true;
    bool enabled = true;
    std::string text;
  };
  struct Posted {
    enum Kind { kShowError, kPosition } kind;
    Window target = Window::kNone;
    uint32_t value = 0;  // text number or position
    uint64_t ticket = 0;
  };
  enum class Choice { kNext, kBack, kCancel };
  struct BoxButton {
    BoxAnswer answer;
    char key;
    std::string label;
  };

  BoxAnswer Ask(uint32_t textId, const std::vector<BoxButton>& buttons, BoxAnswer onEnd);
  Choice AskPageChoice(Window page);
  void PrintPage(Window page);
  void Activate(Wizard& wizard, size_t index);
  void DeliverPending(Wizard& wizard, size_t index);
  void DrawProgress(int32_t position);
  bool ReadLine(std::string* line);
  Button& ButtonOf(SheetButton button);

  std::istream& in_;
  std::ostream& out_;
  const TextSettings settings_;
  const std::thread::id uiThread_;

  // User-interface thread only.
  std::map<Window, PageState> pages_;
  Window pendingParagraph_ = Window::kNone;
  Button back_, next_, cancel_;
  uint32_t wizardButtons_ = 0;
  bool cancelPressed_ = false;
  bool sheetEnded_ = false;
  bool inputEnded_ = false;
  std::map<std::pair<int, uint32_t>, uint32_t> answered_;  // (kind, text) -> first-button answers
  std::map<Window, uint32_t> nextPresses_;
  uint32_t lastWarning_ = 0;
  bool closeConfirmed_ = false;
  bool copyCompleted_ = false;
  std::string progressTitle_;
  std::chrono::steady_clock::time_point progressStart_;
  int32_t drawnPosition_ = -1;
  bool progressLineOpen_ = false;

  // The mailbox; guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Posted> posted_;
  bool sheetRunning_ = false;
  bool dialogRunning_ = false;
  bool dialogEnded_ = false;
  int32_t dialogResult_ = 0;
  int32_t rangeLow_ = 0;
  int32_t rangeHigh_ = 100;
  uint64_t nextTicket_ = 0;
  uint64_t drawnTicket_ = 0;
};

}  // namespace corvane::text_ui
