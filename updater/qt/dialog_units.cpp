/*
 * Turns dialog-unit layout into pixels: BaseUnitsOf measures a font, then the DluToPixels
 * functions scale by a quarter of its average width and an eighth of its height through
 * MulDivRound.
 */
#include "dialog_units.h"

#include <QFontMetrics>
#include <QString>

namespace corvane::gui {

BaseUnits BaseUnitsOf(const QFont& font) {
  const QFontMetrics metrics(font);
  const int letters = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  BaseUnits units;
  // (width / 26 + 1) / 2 is the width of 52 letters divided by 52, rounded.
  units.x = (letters / 26 + 1) / 2;
  units.y = metrics.height();
  // Clamping to 1 keeps conversions from collapsing to zero for a font with empty metrics.
  if (units.x < 1) units.x = 1;
  if (units.y < 1) units.y = 1;
  return units;
}

int MulDivRound(int a, int b, int c) {
  if (c == 0) return 0;
  const long long product = static_cast<long long>(a) * b;
  const long long half = (c < 0 ? -c : c) / 2;
  const bool negative = (product < 0) != (c < 0);
  // The magnitude is rounded and the sign reapplied, so halves go away from zero: 7*3/2 gives
  // (21+1)/2 = 11, and -7*3/2 gives -11.
  const long long magnitude = ((product < 0 ? -product : product) + half) / (c < 0 ? -c : c);
  return static_cast<int>(negative ? -magnitude : magnitude);
}

// With units.x = 7, 10 units give (70+2)/4 = 18 pixels.
int DluToPixelsX(const BaseUnits& units, int dlu) { return MulDivRound(dlu, units.x, 4); }
int DluToPixelsY(const BaseUnits& units, int dlu) { return MulDivRound(dlu, units.y, 8); }

QRect DluRectToPixels(const BaseUnits& units, int x, int y, int width, int height) {
  // Convert both corners, so that adjacent controls stay adjacent after rounding.
  const int left = DluToPixelsX(units, x);
  const int top = DluToPixelsY(units, y);
  const int right = DluToPixelsX(units, x + width);
  const int bottom = DluToPixelsY(units, y + height);
  return QRect(left, top, right - left, bottom - top);
}

}  // namespace corvane::gui
