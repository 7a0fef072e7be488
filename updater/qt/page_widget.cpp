/*
 * Builds one wizard page from a dialog template, converting each control's dialog-unit rectangle
 * to pixels with the given base units. Static controls become plain-text, unwrapped, margin-free
 * labels kept in rows_ by control id; edit controls get no widget, and only their pixel width is
 * recorded in editWidths_. SetRowText and Row find labels by id. BreakLines gives BreakIntoLines
 * the page's font and a width, so the core can split a text into lines and then set the rows one
 * by one.
 */
#include "page_widget.h"

#include "line_breaking.h"

namespace corvane::gui {

QString RowObjectName(uint32_t rowId) { return QStringLiteral("row%1").arg(rowId); }

PageWidget::PageWidget(const DialogTemplate& page, const BaseUnits& units, QWidget* parent)
    : QWidget(parent), templateId_(page.id) {
  setObjectName(QString::fromStdString(page.name));
  resize(DluToPixelsX(units, page.width), DluToPixelsY(units, page.height));
  for (const DialogControl& control : page.controls) {
    const QRect rect = DluRectToPixels(units, control.x, control.y, control.width, control.height);
    if (control.kind == ControlKind::kStatic) {
      auto* label = new QLabel(this);
      label->setObjectName(RowObjectName(control.id));
      label->setTextFormat(Qt::PlainText);
      label->setWordWrap(false);  // one line per row: the core decides the breaks
      label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      label->setContentsMargins(0, 0, 0, 0);
      label->setMargin(0);
      label->setIndent(0);
      label->setGeometry(rect);
      label->setText(QString::fromStdString(control.text));
      label->setVisible(!control.hidden);
      // If two static controls share an id, the later label takes the map entry and the earlier
      // one stays on the page but cannot be reached.
      rows_[control.id] = label;
    } else if (control.kind == ControlKind::kEdit) {
      editWidths_[control.id] = rect.width();
    }
  }
}

bool PageWidget::SetRowText(uint32_t rowId, std::string_view text) {
  auto it = rows_.find(rowId);
  if (it == rows_.end()) return false;
  // The size is passed explicitly, so the view need not be null-terminated; its bytes are read as
  // UTF-8.
  it->second->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  return true;
}

std::vector<std::string> PageWidget::BreakLines(uint32_t hiddenEditId,
                                                std::string_view text) const {
  auto it = editWidths_.find(hiddenEditId);
  // Without that control the rows' width stands in (every row of a page is as wide).
  int width = it != editWidths_.end() ? it->second : 0;
  // rows_ is ordered by id, so this is the width of the lowest-numbered row; with no edit entry
  // and no rows the width stays 0.
  if (width == 0 && !rows_.empty()) width = rows_.begin()->second->width();
  return BreakIntoLines(font(), width, text);
}

QLabel* PageWidget::Row(uint32_t rowId) const {
  auto it = rows_.find(rowId);
  return it == rows_.end() ? nullptr : it->second;
}

}  // namespace corvane::gui
