// The wizard's message boxes, drawn with QMessageBox.
//
// Every box has the program's caption, one icon and its buttons in a fixed order; the
// first button is the keyboard default (Enter), as users of the original expect. The box
// is application-modal and owned by the window the core names (none for the refusal at
// start), so it is centred on that window and stays above it.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QWidget>
#include <vector>

namespace corvane::gui {

enum class BoxIcon { kWarning, kInformation };

// Shows the box modally and returns the button pressed. A box closed without a button
// (Escape, the window manager) answers with its escape button: Cancel or No when it has
// one, else its only button.
QMessageBox::StandardButton RunMessageBox(QWidget* owner, BoxIcon icon, const QString& caption,
                                          const QString& text,
                                          const std::vector<QMessageBox::StandardButton>& buttons);

}  // namespace corvane::gui
