// What a real X server shows: its root window read with xwd, the X server's own dump, not
// Qt's rendering of its widgets.
//
// Thread-safety: plain functions; RowShownOnScreen belongs to the user-interface thread.
#pragma once

#include <QImage>
#include <QLabel>
#include <string>

namespace guitest {

// The root window of $DISPLAY as the X server holds it (xwd -root). Null image and *error
// on failure.
QImage GrabXServerScreen(std::string* error);

// Decodes an XWD dump of a 24- or 32-bit true-colour ZPixmap; null image when the dump
// is of another kind or cut short.
QImage DecodeXwd(const QByteArray& dump);

// True when the screen shows the label's text where the label lies: within the label's
// rectangle the screen matches Qt's own rendering of the label (almost every pixel), and
// that rendering has ink (pixels of another colour than its background). *why tells
// what differed.
bool RowShownOnScreen(const QImage& screen, QLabel* row, std::string* why);

}  // namespace guitest
