/*
 * Splits UTF-8 text into wrapped lines: hard breaks become line separators, QTextLayout places
 * lines of the given width until the text runs out, and each line's slice is returned without its
 * ending separator.
 */
#include "line_breaking.h"

#include <QString>
#include <QTextLayout>
#include <QTextOption>

namespace corvane::gui {

std::vector<std::string> BreakIntoLines(const QFont& font, int widthPx, std::string_view text) {
  std::vector<std::string> lines;
  QString all = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  // "\r\n" and "\n" are hard breaks, as in a multi-line edit control; QTextLayout wants
  // them as line separators.
  all.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
  all.replace(QChar('\n'), QChar::LineSeparator);

  QTextLayout layout(all, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  for (;;) {
    QTextLine line = layout.createLine();
    // An invalid line means all text is placed, which ends the loop.
    if (!line.isValid()) break;
    line.setLineWidth(widthPx);
  }
  layout.endLayout();

  for (int i = 0; i < layout.lineCount(); ++i) {
    const QTextLine line = layout.lineAt(i);
    QString piece = all.mid(line.textStart(), line.textLength());
    // A hard-broken line's range includes its separator, which is dropped.
    if (piece.endsWith(QChar::LineSeparator)) piece.chop(1);
    lines.push_back(piece.toStdString());
  }
  return lines;
}

}  // namespace corvane::gui
