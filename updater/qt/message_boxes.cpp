/*
 * Shows one application-modal message box with the given standard buttons and returns the answer;
 * the first button is the default, and Escape maps to Cancel or No when present, else to a sole
 * button.
 */
#include "message_boxes.h"

#include <QPushButton>

namespace corvane::gui {

QMessageBox::StandardButton RunMessageBox(QWidget* owner, BoxIcon icon, const QString& caption,
                                          const QString& text,
                                          const std::vector<QMessageBox::StandardButton>& buttons) {
  QMessageBox box(owner);
  box.setObjectName(QStringLiteral("CorvaneMessageBox"));
  box.setWindowTitle(caption);
  box.setText(text);
  box.setTextFormat(Qt::PlainText);  // texts are shown as they stand, never as markup
  box.setIcon(icon == BoxIcon::kWarning ? QMessageBox::Warning : QMessageBox::Information);
  QMessageBox::StandardButtons all;
  for (QMessageBox::StandardButton b : buttons) all |= b;
  box.setStandardButtons(all);
  QMessageBox::StandardButton escape = QMessageBox::NoButton;
  for (QMessageBox::StandardButton b : buttons) {
    // The last Cancel or No in the list becomes the Escape answer.
    if (b == QMessageBox::Cancel || b == QMessageBox::No) escape = b;
  }
  if (escape == QMessageBox::NoButton && buttons.size() == 1) escape = buttons.front();
  if (!buttons.empty()) box.setDefaultButton(buttons.front());
  if (escape != QMessageBox::NoButton) box.setEscapeButton(escape);
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
  QAbstractButton* clicked = box.clickedButton();
  // Without a clicked button, as when the window is closed, the Escape answer is returned, which
  // may be NoButton.
  QMessageBox::StandardButton answer = clicked != nullptr ? box.standardButton(clicked) : escape;
  if (answer == QMessageBox::NoButton) answer = escape;
  return answer;
}

}  // namespace corvane::gui
