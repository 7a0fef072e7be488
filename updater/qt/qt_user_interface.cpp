/*
 * Implements the core's UserInterface on Qt. Calls made on the GUI thread go straight to the Sheet
 * or ProgressDialog that is running; sheet_ and progress_ point to stack objects only during
 * RunSheet and RunProgressDialog. PostShowError, SetProgressRange, SetProgressPosition and
 * EndProgressDialog append Mail to mail_ under mutex_ and wake the GUI thread with a queued
 * Deliver call. Deliver drains the queue in order. A position sender blocks on handled_ until
 * positionsHandled_ reaches its ticket, and the destructor releases any sender still waiting.
 */
#include "qt_user_interface.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QThread>

#include "corvane/resources.h"
#include "message_boxes.h"

namespace corvane::gui {

namespace {
QString Text(uint32_t id) { return QString::fromStdString(LoadText(id)); }

// Any button outside these five maps to kOther.
BoxAnswer ToAnswer(QMessageBox::StandardButton b) {
  switch (b) {
    case QMessageBox::Ok:
      return BoxAnswer::kOk;
    case QMessageBox::Cancel:
      return BoxAnswer::kCancel;
    case QMessageBox::Yes:
      return BoxAnswer::kYes;
    case QMessageBox::No:
      return BoxAnswer::kNo;
    case QMessageBox::Retry:
      return BoxAnswer::kRetry;
    default:
      return BoxAnswer::kOther;
  }
}
}  // namespace

QtUserInterface::QtUserInterface() = default;

QtUserInterface::~QtUserInterface() {
  // Nobody may wait on a position any more once the interface is gone.
  std::lock_guard<std::mutex> lock(mutex_);
  // Raising the handled count to the sent count satisfies every waiter's predicate.
  positionsHandled_ = positionsSent_;
  handled_.notify_all();
}

int QtUserInterface::RunSheet(SheetEvents& events) {
  std::array<const DialogTemplate*, Sheet::kPageCount> templates{};
  const uint32_t ids[Sheet::kPageCount] = {129, 130, 131, 132};
  for (int i = 0; i < Sheet::kPageCount; ++i) {
    templates[i] = Dialogs().Find(ids[i]);
    // A missing template fails the call before any window is made.
    if (templates[i] == nullptr) return -1;
  }
  Sheet sheet(templates, events);
  sheet_ = &sheet;
  sheetEvents_ = &events;
  const int result = sheet.Run();
  sheetEvents_ = nullptr;
  // Cleared after Run returns, so no later call reaches the destroyed stack object.
  sheet_ = nullptr;
  return result;
}

// thread() is the thread this object lives on, so construction must happen on the GUI thread.
bool QtUserInterface::OnGuiThread() const { return QThread::currentThread() == thread(); }

QWidget* QtUserInterface::WidgetOf(Window window) const {
  switch (window) {
    case Window::kNone:
      return nullptr;
    case Window::kSheet:
      return sheet_;
    case Window::kProgressDialog:
      return progress_;
    default:
      // Page windows are found through the sheet; a page not yet made gives null, and the box then
      // has no owner.
      return sheet_ != nullptr ? sheet_->Page(window) : nullptr;
  }
}

void QtUserInterface::ShowWarning(Window owner, uint32_t textId) {
  RunMessageBox(WidgetOf(owner), BoxIcon::kWarning, Text(text::kCaption), Text(textId),
                {QMessageBox::Ok});
}

BoxAnswer QtUserInterface::ConfirmClose(Window owner) {
  return ToAnswer(RunMessageBox(WidgetOf(owner), BoxIcon::kInformation, Text(text::kCaption),
                                Text(text::kCloseThisProgram),
                                {QMessageBox::Yes, QMessageBox::No}));
}

BoxAnswer QtUserInterface::AskRetry(Window owner, uint32_t textId) {
  return ToAnswer(RunMessageBox(WidgetOf(owner), BoxIcon::kWarning, Text(text::kCaption),
                                Text(textId), {QMessageBox::Retry, QMessageBox::Cancel}));
}

BoxAnswer QtUserInterface::AskOkCancel(Window owner, uint32_t textId) {
  return ToAnswer(RunMessageBox(WidgetOf(owner), BoxIcon::kWarning, Text(text::kCaption),
                                Text(textId), {QMessageBox::Ok, QMessageBox::Cancel}));
}

void QtUserInterface::PressCancel() {
  if (sheet_ != nullptr) sheet_->PressCancelLater();
}

void QtUserInterface::SetWizardButtons(uint32_t buttons) {
  if (sheet_ != nullptr) sheet_->SetWizardButtonsLater(buttons);
}

void QtUserInterface::ShowButton(SheetButton button, bool visible) {
  if (sheet_ != nullptr) sheet_->ShowButton(button, visible);
}

void QtUserInterface::EnableButton(SheetButton button, bool enabled) {
  if (sheet_ != nullptr) sheet_->EnableButton(button, enabled);
}

void QtUserInterface::SetButtonText(SheetButton button, std::string_view text) {
  if (sheet_ != nullptr) sheet_->SetButtonText(button, text);
}

void QtUserInterface::CenterOnOwner(Window window) {
  QWidget* w = WidgetOf(window);
  if (w == nullptr) return;
  // Climbs from a page widget to its top-level window.
  w = w->window();
  QRect owner;
  QWidget* parent = w->parentWidget();
  if (parent != nullptr) {
    owner = parent->window()->frameGeometry();
  } else {
    // No owner: the desktop, the screen the window is on.
    QScreen* screen = w->screen() != nullptr ? w->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    owner = screen->geometry();
  }
  const QRect self = w->frameGeometry();
  // Signed integer division, rounding towards zero, as the original.
  const int left = owner.left() + (owner.width() - self.width()) / 2;
  const int top = owner.top() + (owner.height() - self.height()) / 2;
  w->move(left, top);
}

void QtUserInterface::SetRowText(Window page, uint32_t rowId, std::string_view text) {
  // Row ids of the progress dialog go to the dialog; every other window is looked up among the
  // sheet's pages.
  if (page == Window::kProgressDialog) {
    if (progress_ != nullptr) progress_->SetRowText(rowId, text);
    return;
  }
  if (sheet_ == nullptr) return;
  if (PageWidget* p = sheet_->Page(page)) p->SetRowText(rowId, text);
}

std::vector<std::string> QtUserInterface::BreakLines(Window page, uint32_t hiddenEditId,
                                                     std::string_view text) {
  if (sheet_ == nullptr) return {};
  PageWidget* p = sheet_->Page(page);
  if (p == nullptr) return {};
  return p->BreakLines(hiddenEditId, text);
}

int32_t QtUserInterface::RunProgressDialog(Window owner, ProgressDialogEvents& events) {
  const DialogTemplate* layout = Dialogs().Find(static_cast<uint32_t>(Window::kProgressDialog));
  // Only one progress dialog runs at a time; a nested request returns -1.
  if (layout == nullptr || progress_ != nullptr) return -1;
  ProgressDialog dialog(*layout, events, WidgetOf(owner));
  progress_ = &dialog;
  const int32_t result = dialog.Run();
  progress_ = nullptr;
  return result;
}

void QtUserInterface::PostShowError(Window target, uint32_t textId) {
  // The text id travels in the signed field a, and Handle casts it back.
  Mail mail{Mail::Kind::kShowError, target, static_cast<int32_t>(textId), 0, 0};
  Send(mail);
}

void QtUserInterface::SetProgressRange(int32_t low, int32_t high) {
  Send(Mail{Mail::Kind::kRange, Window::kProgressDialog, low, high, 0});
}

void QtUserInterface::SetProgressPosition(int32_t position) {
  if (OnGuiThread()) {
    // Already where the bar lives, but after what was queued before.
    Deliver();
    if (progress_ != nullptr) progress_->SetPosition(position);
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // Tickets are 1, 2, 3, … in send order, numbered under the lock.
  const uint64_t ticket = ++positionsSent_;
  mail_.push_back(Mail{Mail::Kind::kPosition, Window::kProgressDialog, position, 0, ticket});
  // The lock is released before waking, so the GUI thread can take the mutex to deliver.
  lock.unlock();
  Wake();
  lock.lock();
  // Mail is handled in order, so a handled count at or past this ticket means this position was
  // applied.
  handled_.wait(lock, [&] { return positionsHandled_ >= ticket; });
}

void QtUserInterface::EndProgressDialog(int32_t result) {
  Send(Mail{Mail::Kind::kEnd, Window::kProgressDialog, result, 0, 0});
}

void QtUserInterface::Send(Mail mail) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mail_.push_back(mail);
  }
  Wake();
}

void QtUserInterface::Wake() {
  // A queued call by name: Qt makes, carries and frees the call on its own, and nothing
  // passes between the threads outside mutex_ (Qt's own locks are invisible to
  // ThreadSanitizer, our mutex is not).
  QMetaObject::invokeMethod(this, "Deliver", Qt::QueuedConnection);
}

void QtUserInterface::Deliver() {
  for (;;) {
    Mail mail;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A woken Deliver may find the queue empty because a nested or on-thread Deliver drained it
      // first.
      if (mail_.empty()) return;
      mail = mail_.front();
      mail_.pop_front();
    }
    // Taking one item at a time and dropping the lock before Handle lets nested loops deliver
    // later mail and lets senders queue meanwhile.
    Handle(mail);  // may run a message box, inside which later mail is delivered
  }
}

void QtUserInterface::Handle(const Mail& mail) {
  switch (mail.kind) {
    case Mail::Kind::kShowError: {
      const auto textId = static_cast<uint32_t>(mail.a);
      if (mail.target == Window::kProgressDialog) {
        if (progress_ != nullptr) progress_->ShowError(textId);
      } else if (sheet_ != nullptr && sheetEvents_ != nullptr && sheet_->running() &&
                 sheet_->Page(mail.target) != nullptr) {
        sheetEvents_->OnShowError(mail.target, textId);
      }
      // A message for a window that no longer exists is dropped.
      break;
    }
    case Mail::Kind::kRange:
      if (progress_ != nullptr) progress_->SetRange(mail.a, mail.b);
      break;
    case Mail::Kind::kPosition: {
      // The ticket is recorded even without a dialog, so the sender never waits forever.
      if (progress_ != nullptr) progress_->SetPosition(mail.a);
      std::lock_guard<std::mutex> lock(mutex_);
      // Keeping the larger value means the handled count never moves backwards.
      if (mail.ticket > positionsHandled_) positionsHandled_ = mail.ticket;
      handled_.notify_all();
      break;
    }
    case Mail::Kind::kEnd:
      if (progress_ != nullptr) progress_->End(mail.a);
      break;
  }
}

}  // namespace corvane::gui
