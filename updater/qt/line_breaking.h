// Line breaking of page texts at a row's width, with Qt's own text layout.
//
// The pages show long texts as several single-line rows. Where the original put the text
// into a hidden multi-line edit control of the rows' width and read back its lines, the Qt
// front-end lays the text out with QTextLayout in the row's font and width and hands the
// lines to the core, which fills the rows.
//
// Thread-safety: GUI thread only (font metrics).
#pragma once

#include <QFont>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::gui {

// The lines of text as they wrap at widthPx in font: at word boundaries, a word wider
// than the row broken where it must be; a line feed starts a new line. Texts are UTF-8.
std::vector<std::string> BreakIntoLines(const QFont& font, int widthPx, std::string_view text);

}  // namespace corvane::gui
