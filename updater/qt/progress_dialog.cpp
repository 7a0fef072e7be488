/*
 * Builds a frameless modal dialog from a template: a raised panel covering the whole window, a
 * label for the static control and a bar for the progress control. Run reports OnCreated first and
 * enters exec only if End has not been called yet; End records the result and leaves the loop.
 * After End, ended_ makes close events pass and suppresses OnShown and close requests. Before End,
 * Escape and the window manager's close only send OnCloseRequest, and the dialog stays open.
 */
#include "progress_dialog.h"

#include <QApplication>
#include <algorithm>
#include <QCloseEvent>
#include <QFrame>
#include <QTimer>

namespace corvane::gui {

ProgressDialog::ProgressDialog(const DialogTemplate& layout, ProgressDialogEvents& events,
                               QWidget* owner)
    // No caption and so no system menu: a frameless window with a frame of its own.
    : QDialog(owner, Qt::Dialog | Qt::FramelessWindowHint), events_(events) {
  setObjectName(QString::fromStdString(layout.name));
  setFont(QApplication::font());
  const BaseUnits units = BaseUnitsOf(font());
  setFixedSize(DluToPixelsX(units, layout.width), DluToPixelsY(units, layout.height));
  auto* frame = new QFrame(this);
  frame->setFrameStyle(QFrame::Panel | QFrame::Raised);
  frame->setLineWidth(2);
  frame->setGeometry(rect());
  for (const DialogControl& control : layout.controls) {
    const QRect r = DluRectToPixels(units, control.x, control.y, control.width, control.height);
    if (control.kind == ControlKind::kStatic) {
      // With several static controls, each one replaces row_ and rowId_, so only the last is
      // addressable.
      row_ = new QLabel(QString::fromStdString(control.text), this);
      rowId_ = control.id;
      row_->setObjectName(QStringLiteral("row%1").arg(control.id));
      row_->setTextFormat(Qt::PlainText);
      row_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      row_->setGeometry(r);
    } else if (control.kind == ControlKind::kProgress) {
      bar_ = new QProgressBar(this);
      bar_->setObjectName(QStringLiteral("progress%1").arg(control.id));
      bar_->setTextVisible(false);  // the original bar shows no percentage
      bar_->setRange(0, 100);       // the control's default range
      bar_->setValue(0);
      bar_->setGeometry(r);
    }
  }
  setModal(true);
}

int ProgressDialog::Run() {
  events_.OnCreated();
  // OnCreated may already have called End; exec is then skipped and that result is returned.
  if (!ended_) exec();
  return result_;
}

void ProgressDialog::End(int32_t result) {
  // A second End keeps the first result.
  if (ended_) return;
  ended_ = true;
  result_ = result;
  // The QDialog code is not used; Run returns result_.
  done(0);
}

void ProgressDialog::SetRange(int32_t low, int32_t high) {
  if (bar_ != nullptr) bar_->setRange(low, high);
}

void ProgressDialog::SetPosition(int32_t position) {
  if (bar_ == nullptr) return;
  // The original control clamps a position outside its range.
  bar_->setValue(std::clamp(position, bar_->minimum(), bar_->maximum()));
}

void ProgressDialog::ShowError(uint32_t textId) { events_.OnShowError(textId); }

void ProgressDialog::SetRowText(uint32_t rowId, std::string_view text) {
  if (row_ == nullptr || rowId != rowId_) return;
  row_->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

void ProgressDialog::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  if (shownOnce_) return;
  shownOnce_ = true;
  // Reported once the window is on the screen and the modal loop runs.
  QTimer::singleShot(0, this, [this] {
    // If End came before the timer fired, OnShown is not sent.
    if (!ended_) events_.OnShown();
  });
}

void ProgressDialog::reject() {
  // The base reject is not called, so Escape never closes the dialog by itself.
  if (!ended_) events_.OnCloseRequest();
}

void ProgressDialog::closeEvent(QCloseEvent* e) {
  if (ended_) {
    e->setAccepted(true);  // our own closing
    return;
  }
  e->ignore();
  events_.OnCloseRequest();
}

}  // namespace corvane::gui
