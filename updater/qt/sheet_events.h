// The page notifications of the sheet, as the Qt sheet reports them.
//
// The sheet only draws pages and buttons; what a page does on an event is decided behind
// this interface (the wizard core in the program, a fake in widget tests).
//
// Thread-safety: every call is made on the user-interface thread.
#pragma once

#include <cstdint>

#include "corvane/ui.h"

namespace corvane::gui {

class SheetEvents {
 public:
  // Where a Next or Back press goes.
  static constexpr int kDefault = 0;  // the next (Next) or previous (Back) page
  static constexpr int kStay = -1;    // stay on the page

  virtual ~SheetEvents() = default;
  // The page's window was made (the first time the sheet shows it).
  virtual void OnPageCreated(Window page) = 0;
  // The page becomes the current one.
  virtual void OnSetActive(Window page) = 0;
  // kDefault, kStay, or the template number of the page to show.
  virtual int OnWizNext(Window page) = 0;
  virtual int OnWizBack(Window page) = 0;
  // True grants the cancel request (the sheet then closes).
  virtual bool OnQueryCancel(Window page) = 0;
  // The sheet ends: sent to every page that was made, in page order.
  virtual void OnReset(Window page) = 0;
  // WM_SHOW_ERROR posted to the page.
  virtual void OnShowError(Window page, uint32_t textId) = 0;
};

}  // namespace corvane::gui
