// Corvane's user interface on Qt 6 widgets: the core's seam (corvane/ui.h) drawn.
//
// It owns the sheet while it runs and the progress dialog while that runs, shows the
// message boxes, and carries the calls that come from other threads (camera messages,
// the copy worker's progress and end) over to the user-interface thread.
//
// Cross-thread calls are queued in a mailbox under a std::mutex and delivered from the
// event loop, in the order they came; a queued call only wakes the loop. Progress
// positions are delivered synchronously: the worker waits until the user-interface thread
// has moved the bar. Every event loop of the program (the sheet's, a message box's, the
// progress dialog's) delivers the mailbox, so a worker never waits on a box the user has
// left open.
//
// Thread-safety: construct, RunSheet and every call of the seam on the user-interface
// thread, except those the seam allows from other threads (PostShowError,
// SetProgressRange, SetProgressPosition, EndProgressDialog), which are thread-safe.
#pragma once

#include <QObject>
#include <QWidget>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "corvane/ui.h"
#include "progress_dialog.h"
#include "sheet.h"
#include "sheet_events.h"

namespace corvane::gui {

class QtUserInterface : public QObject, public UserInterface {
  Q_OBJECT

 public:
  QtUserInterface();
  ~QtUserInterface() override;

  // Builds the sheet from templates 129 to 132, runs it modally with events and returns
  // its result (-1 when a template is missing and the sheet cannot be made).
  int RunSheet(SheetEvents& events);

  Sheet* sheet() const { return sheet_; }
  ProgressDialog* progressDialog() const { return progress_; }

  // UserInterface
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
  // Hands out the queued mail (user-interface thread). Reached through a queued call by
  // name, so that the wake-up is made and read inside Qt alone.
  Q_INVOKABLE void Deliver();

  struct Mail {
    enum class Kind { kShowError, kRange, kPosition, kEnd } kind;
    Window target = Window::kNone;
    int32_t a = 0;
    int32_t b = 0;
    uint64_t ticket = 0;  // positions: the number the sender waits for
  };
  void Send(Mail mail);  // queues and wakes the loop
  void Wake();
  void Handle(const Mail& mail);
  bool OnGuiThread() const;
  QWidget* WidgetOf(Window window) const;
  SheetEvents* sheetEvents_ = nullptr;

  Sheet* sheet_ = nullptr;
  ProgressDialog* progress_ = nullptr;

  std::mutex mutex_;
  std::condition_variable handled_;
  std::deque<Mail> mail_;
  uint64_t positionsSent_ = 0;
  uint64_t positionsHandled_ = 0;
};

}  // namespace corvane::gui
