// One page of the sheet: the static rows of its dialog template as labels.
//
// The template's hidden multi-line edit control is not made as a widget: the rows' texts
// are broken with Qt's text layout at that control's width (BreakLines), which is what
// the edit control was there for.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>
#include <QWidget>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/resources.h"
#include "dialog_units.h"

namespace corvane::gui {

class PageWidget : public QWidget {
 public:
  PageWidget(const DialogTemplate& page, const BaseUnits& units, QWidget* parent);

  uint32_t templateId() const { return templateId_; }
  // False when the page has no control of that id.
  bool SetRowText(uint32_t rowId, std::string_view text);
  std::vector<std::string> BreakLines(uint32_t hiddenEditId, std::string_view text) const;
  QLabel* Row(uint32_t rowId) const;

 private:
  uint32_t templateId_;
  std::map<uint32_t, QLabel*> rows_;
  std::map<uint32_t, int> editWidths_;  // hidden edit id -> width in pixels
};

// The object name of a row's label, as tests and screenshots find it: "row1100".
QString RowObjectName(uint32_t rowId);

}  // namespace corvane::gui
