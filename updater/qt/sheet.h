// The wizard window: four pages in a frame with Back, Next and Cancel, as a property
// sheet in wizard mode drew them.
//
// Layout (dialog units of the font in use): the page at (7, 7), an etched line 7 units
// below it, and below that the buttons, 50 x 14 each, right-aligned with a 7-unit margin:
// Back and Next side by side, Cancel 7 units to the right of Next.
//
// Behaviour, as the sheet of the original toolkit: a page's window is made the first time
// it is shown (OnPageCreated), then it becomes active (OnSetActive); Next and Back ask the
// page where to go; Cancel, Escape and the window manager's close request all ask the
// current page (OnQueryCancel) and, when granted, every page that was made is reset and
// the sheet closes. The window has no system menu and no close box.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QDialog>
#include <QFrame>
#include <QPushButton>
#include <array>
#include <cstdint>
#include <string_view>

#include "corvane/resources.h"
#include "corvane/ui.h"
#include "dialog_units.h"
#include "page_widget.h"
#include "sheet_events.h"

namespace corvane::gui {

class Sheet : public QDialog {
 public:
  static constexpr int kPageCount = 4;

  // templates: the four pages' templates in page order (129 to 132).
  Sheet(const std::array<const DialogTemplate*, kPageCount>& templates, SheetEvents& events);

  // Makes and activates the first page, shows the sheet modally and returns once it has
  // closed: 0 (the sheet closes only through a granted cancel request).
  int Run();

  // The core's requests.
  void PressCancelLater();  // posted: handled after the current handler has returned
  void SetWizardButtonsLater(uint32_t bits);
  void ShowButton(SheetButton button, bool visible);
  void EnableButton(SheetButton button, bool enabled);
  void SetButtonText(SheetButton button, std::string_view text);

  // The page of that template number if its window was made, else null.
  PageWidget* Page(Window page) const;
  PageWidget* CurrentPage() const;
  QPushButton* Button(SheetButton button) const;
  const BaseUnits& units() const { return units_; }
  bool running() const { return running_; }

 protected:
  void reject() override;                    // Escape
  void closeEvent(QCloseEvent* e) override;  // the window manager's close request

 private:
  void OnNext();
  void OnBack();
  void OnCancel();
  void GoTo(int index);
  int IndexOf(Window page) const;
  void UpdateDefaultButton();

  std::array<const DialogTemplate*, kPageCount> templates_;
  SheetEvents& events_;
  BaseUnits units_;
  QWidget* pageArea_ = nullptr;
  QFrame* line_ = nullptr;
  std::array<PageWidget*, kPageCount> pages_{};
  int current_ = -1;
  QPushButton* back_ = nullptr;
  QPushButton* next_ = nullptr;
  QPushButton* cancel_ = nullptr;
  bool running_ = false;
  bool ending_ = false;
};

}  // namespace corvane::gui
