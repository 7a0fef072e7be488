#include "sheet.h"

#include <QApplication>
#include <QCloseEvent>
#include <QTimer>

namespace corvane::gui {

namespace {
// The frame around the page and the buttons, in dialog units.
constexpr int kMargin = 7;
constexpr int kButtonWidth = 50;
constexpr int kButtonHeight = 14;
}  // namespace

Sheet::Sheet(const std::array<const DialogTemplate*, kPageCount>& templates, SheetEvents& events)
    : QDialog(nullptr,
              // A title bar without system menu and close box: the sheet closes only
              // through its buttons (and Escape, which is the Cancel button).
              Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      templates_(templates),
      events_(events) {
  setObjectName(QStringLiteral("CorvaneSheet"));
  setFont(QApplication::font());  // the desktop's UI font stands in for the template's
  units_ = BaseUnitsOf(font());
  // The sheet has no caption of its own; the first page's template names the window.
  if (templates_[0] != nullptr && templates_[0]->hasCaption) {
    setWindowTitle(QString::fromStdString(templates_[0]->caption));
  }

  const int pageWidth = templates_[0] != nullptr ? templates_[0]->width : 0;
  const int pageHeight = templates_[0] != nullptr ? templates_[0]->height : 0;
  const int lineY = kMargin + pageHeight + kMargin;
  const int buttonY = lineY + kMargin;
  const int sheetWidth = kMargin + pageWidth + kMargin;
  const int sheetHeight = buttonY + kButtonHeight + kMargin;

  pageArea_ = new QWidget(this);
  pageArea_->setObjectName(QStringLiteral("pageArea"));
  pageArea_->setGeometry(DluRectToPixels(units_, kMargin, kMargin, pageWidth, pageHeight));

  line_ = new QFrame(this);
  line_->setFrameShape(QFrame::HLine);
  line_->setFrameShadow(QFrame::Sunken);
  const QRect lineRect = DluRectToPixels(units_, kMargin, lineY, pageWidth, 1);
  line_->setGeometry(lineRect.x(), lineRect.y(), lineRect.width(), 2);

  const int cancelX = sheetWidth - kMargin - kButtonWidth;
  const int nextX = cancelX - kMargin - kButtonWidth;
  const int backX = nextX - kButtonWidth;
  auto makeButton = [&](const char* name, uint32_t textId, int x) {
    auto* b = new QPushButton(QString::fromStdString(LoadText(textId)), this);
    b->setObjectName(QString::fromLatin1(name));
    b->setGeometry(DluRectToPixels(units_, x, buttonY, kButtonWidth, kButtonHeight));
    b->setAutoDefault(false);
    return b;
  };
  back_ = makeButton("back", text::kBack, backX);
  next_ = makeButton("next", text::kNext, nextX);
  cancel_ = makeButton("cancel", text::kCancel, cancelX);
  connect(back_, &QPushButton::clicked, this, [this] { OnBack(); });
  connect(next_, &QPushButton::clicked, this, [this] { OnNext(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { OnCancel(); });

  setFixedSize(DluToPixelsX(units_, sheetWidth), DluToPixelsY(units_, sheetHeight));
}

int Sheet::Run() {
  running_ = true;
  GoTo(0);
  exec();
  running_ = false;
  return 0;
}

void Sheet::GoTo(int index) {
  if (index < 0 || index >= kPageCount || templates_[index] == nullptr) return;
  const Window id = static_cast<Window>(templates_[index]->id);
  if (pages_[index] == nullptr) {
    pages_[index] = new PageWidget(*templates_[index], units_, pageArea_);
    pages_[index]->hide();
    events_.OnPageCreated(id);
  }
  if (current_ != index) {
    if (current_ >= 0 && pages_[current_] != nullptr) pages_[current_]->hide();
    current_ = index;
    pages_[index]->show();
  }
  events_.OnSetActive(id);
  UpdateDefaultButton();
}

int Sheet::IndexOf(Window page) const {
  for (int i = 0; i < kPageCount; ++i) {
    if (templates_[i] != nullptr && static_cast<Window>(templates_[i]->id) == page) return i;
  }
  return -1;
}

PageWidget* Sheet::Page(Window page) const {
  const int i = IndexOf(page);
  return i < 0 ? nullptr : pages_[i];
}

PageWidget* Sheet::CurrentPage() const { return current_ < 0 ? nullptr : pages_[current_]; }

void Sheet::OnNext() {
  if (current_ < 0 || ending_ || !next_->isVisible() || !next_->isEnabled()) return;
  const int to = events_.OnWizNext(static_cast<Window>(templates_[current_]->id));
  if (ending_) return;  // the handler's Cancel press closed the sheet meanwhile
  if (to == SheetEvents::kStay) return;
  GoTo(to == SheetEvents::kDefault ? current_ + 1 : IndexOf(static_cast<Window>(to)));
}

void Sheet::OnBack() {
  if (current_ < 0 || ending_ || !back_->isVisible() || !back_->isEnabled()) return;
  const int to = events_.OnWizBack(static_cast<Window>(templates_[current_]->id));
  if (ending_) return;
  if (to == SheetEvents::kStay) return;
  GoTo(to == SheetEvents::kDefault ? current_ - 1 : IndexOf(static_cast<Window>(to)));
}

void Sheet::OnCancel() {
  if (current_ < 0 || ending_ || !running_) return;
  if (!events_.OnQueryCancel(static_cast<Window>(templates_[current_]->id))) return;
  ending_ = true;
  for (int i = 0; i < kPageCount; ++i) {
    if (pages_[i] != nullptr) events_.OnReset(static_cast<Window>(templates_[i]->id));
  }
  done(0);
}

void Sheet::reject() {
  // Escape is the Cancel button, as long as that button can be pressed.
  if (cancel_->isVisible() && cancel_->isEnabled()) OnCancel();
}

void Sheet::closeEvent(QCloseEvent* e) {
  // The window manager's close request is a cancel request too; the sheet closes only
  // through OnCancel.
  if (ending_) {
    e->setAccepted(true);  // our own closing
    return;
  }
  e->ignore();
  if (cancel_->isEnabled()) QTimer::singleShot(0, this, [this] { OnCancel(); });
}

void Sheet::PressCancelLater() {
  QMetaObject::invokeMethod(
      this, [this] { OnCancel(); }, Qt::QueuedConnection);
}

void Sheet::SetWizardButtonsLater(uint32_t bits) {
  QMetaObject::invokeMethod(
      this,
      [this, bits] {
        back_->setEnabled((bits & kWizBack) != 0);
        // The finish bit turns Next into a Finish button, as in the original sheet.
        next_->setEnabled((bits & (kWizNext | kWizFinish)) != 0);
        UpdateDefaultButton();
      },
      Qt::QueuedConnection);
}

QPushButton* Sheet::Button(SheetButton button) const {
  switch (button) {
    case SheetButton::kBack:
      return back_;
    case SheetButton::kNext:
      return next_;
    case SheetButton::kCancel:
      return cancel_;
  }
  return nullptr;
}

void Sheet::ShowButton(SheetButton button, bool visible) {
  Button(button)->setVisible(visible);
  UpdateDefaultButton();
}

void Sheet::EnableButton(SheetButton button, bool enabled) {
  Button(button)->setEnabled(enabled);
  UpdateDefaultButton();
}

void Sheet::SetButtonText(SheetButton button, std::string_view text) {
  Button(button)->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

void Sheet::UpdateDefaultButton() {
  // Enter presses Next while it can be pressed, else Cancel (Finish on the last page).
  const bool nextUsable = next_->isVisibleTo(this) && next_->isEnabled();
  next_->setDefault(nextUsable);
  cancel_->setDefault(!nextUsable);
}

}  // namespace corvane::gui
