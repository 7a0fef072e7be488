// Dialog units: the layout unit of the wizard's dialog templates.
//
// A template gives positions and sizes in dialog units, which follow the dialog's font:
// a horizontal unit is a quarter of the font's average character width, a vertical unit
// an eighth of its height. Converting with the base units of the font in use makes the
// layout grow with the font and with the screen's scale factor (Qt measures fonts in
// logical pixels, which already carry the scale factor).
//
// Thread-safety: plain values and functions; BaseUnitsOf needs the GUI thread's font
// database and so belongs to the GUI thread.
#pragma once

#include <QFont>
#include <QRect>

namespace corvane::gui {

struct BaseUnits {
  int x = 0;  // average character width in pixels
  int y = 0;  // character height in pixels
};

// The base units of a font, measured as the original toolkit does: the average width of
// the 52 Latin letters, rounded to the nearest pixel, and the font's line height.
BaseUnits BaseUnitsOf(const QFont& font);

// a * b / c rounded to the nearest integer (halves away from zero), in 64-bit arithmetic.
int MulDivRound(int a, int b, int c);

int DluToPixelsX(const BaseUnits& units, int dlu);
int DluToPixelsY(const BaseUnits& units, int dlu);
QRect DluRectToPixels(const BaseUnits& units, int x, int y, int width, int height);

}  // namespace corvane::gui
