// The progress dialog (template 133): a text row and a 0-100 bar, modal, without caption.
//
// The dialog only draws; the copy runs on the core's worker thread, which reaches the
// dialog through QtUserInterface's queued calls. It tells the core when it has been made
// and shown, and turns Escape and the window manager's close request into the core's close
// request, after which it stays open: only EndProgressDialog ends it.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <cstdint>
#include <string_view>

#include "corvane/resources.h"
#include "corvane/ui.h"
#include "dialog_units.h"

namespace corvane::gui {

class ProgressDialog : public QDialog {
 public:
  ProgressDialog(const DialogTemplate& layout, ProgressDialogEvents& events, QWidget* owner);

  // OnCreated, then the modal loop; OnShown once the dialog is on the screen. Returns the
  // result that End() gave.
  int Run();
  void End(int32_t result);
  void SetRange(int32_t low, int32_t high);
  void SetPosition(int32_t position);
  void ShowError(uint32_t textId);
  // Only the template's row (1001) has a text.
  void SetRowText(uint32_t rowId, std::string_view text);

  QProgressBar* bar() const { return bar_; }
  QLabel* row() const { return row_; }

 protected:
  void showEvent(QShowEvent* e) override;
  void reject() override;
  void closeEvent(QCloseEvent* e) override;

 private:
  ProgressDialogEvents& events_;
  QLabel* row_ = nullptr;
  uint32_t rowId_ = 0;
  QProgressBar* bar_ = nullptr;
  bool shownOnce_ = false;
  bool ended_ = false;
  int32_t result_ = 0;
};

}  // namespace corvane::gui
