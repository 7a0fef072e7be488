// The seam between the wizard's core and its front-end (Qt widgets, terminal, test script).
//
// The core decides everything: which page comes next, which message box is shown with
// which text, what the rows of a page say, where the progress bar stands. A front-end only
// draws and reports: it implements UserInterface and feeds the page events of the sheet to
// corvane::Wizard (corvane/wizard.h).
//
// Windows are named, not handed out as handles: the sheet, its four pages (numbered as
// their dialog templates) and the progress dialog. Message boxes name their owner this
// way, and WM_SHOW_ERROR is posted to one of them.
//
// Threading. Every call is made on the user-interface thread, with these exceptions:
//   - PostShowError may come from any thread (camera notifications arrive on a thread of
//     the camera driver); it only queues, and the front-end delivers the message later on
//     its user-interface thread.
//   - SetProgressRange, SetProgressPosition and EndProgressDialog come from the copy
//     worker's thread while the user-interface thread runs the modal progress dialog.
//     SetProgressPosition is synchronous: it returns once the user-interface thread has
//     moved the bar (the worker is paced by it). The front-end must therefore keep its
//     event loop running during the progress dialog, also while it shows a message box.
// Implementations document their own thread-safety against these rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The private window message that carries a message number to show (WM_USER + 1000);
// wParam 0, lParam the text number.
constexpr uint32_t WM_SHOW_ERROR = 0x400 + 1000;

enum class Window : uint32_t {
  kNone = 0,  // no owner (the refusal at start); also "no event target yet"
  kSheet = 1,
  kWelcomePage = 129,
  kInstructionsPage = 130,
  kConfirmPage = 131,
  kFinishPage = 132,
  kProgressDialog = 133,
};

// The button a message box was closed with. kOther covers a box that was closed in any
// other way (for instance its window closed); callers treat it like the negative answer.
enum class BoxAnswer { kOk, kCancel, kYes, kNo, kRetry, kOther };

// The sheet's wizard buttons, as a set (SetWizardButtons).
enum WizardButtonBits : uint32_t {
  kWizBack = 1,
  kWizNext = 2,
  kWizFinish = 4,
};

enum class SheetButton { kBack, kNext, kCancel };

// Dialog reactions of the progress dialog, implemented by the core (the copy side). The
// front-end calls them on its user-interface thread while the dialog runs.
class ProgressDialogEvents {
 public:
  virtual ~ProgressDialogEvents() = default;
  // The dialog was created (before it is shown).
  virtual void OnCreated() = 0;
  // The dialog is shown for the first time: the copy starts here.
  virtual void OnShown() = 0;
  // The user asked to close the dialog (window close, Escape). The dialog stays open.
  virtual void OnCloseRequest() = 0;
  // A WM_SHOW_ERROR posted to the progress dialog.
  virtual void OnShowError(uint32_t textId) = 0;
};

class UserInterface {
 public:
  virtual ~UserInterface() = default;

  // --- Message boxes. Caption text 26, the text numbered textId from the string table
  // (corvane/resources.h). Modal; the owner may be kNone.
  // Warning icon, OK.
  virtual void ShowWarning(Window owner, uint32_t textId) = 0;
  // Text 33 "Close this program?", information icon, Yes and No.
  virtual BoxAnswer ConfirmClose(Window owner) = 0;
  // Warning icon, Retry and Cancel.
  virtual BoxAnswer AskRetry(Window owner, uint32_t textId) = 0;
  // Warning icon, OK and Cancel.
  virtual BoxAnswer AskOkCancel(Window owner, uint32_t textId) = 0;

  // --- Cross-thread: queue WM_SHOW_ERROR(textId) for target (a page or the progress
  // dialog); the front-end hands it to Wizard::OnShowError (pages) or to
  // ProgressDialogEvents::OnShowError (progress dialog) on the user-interface thread. A
  // message for a window that no longer exists is dropped. Any thread.
  virtual void PostShowError(Window target, uint32_t textId) = 0;

  // --- The sheet.
  // Posts the press of the sheet's Cancel button: the sheet then sends the current page a
  // cancel request (Wizard::OnQueryCancel) after the current handler has returned, and
  // closes when it is granted.
  virtual void PressCancel() = 0;
  // Which of Back, Next and Finish are enabled (WizardButtonBits); posted.
  virtual void SetWizardButtons(uint32_t buttons) = 0;
  virtual void ShowButton(SheetButton button, bool visible) = 0;
  virtual void EnableButton(SheetButton button, bool enabled) = 0;
  virtual void SetButtonText(SheetButton button, std::string_view text) = 0;
  // Centres the window on its owner (the desktop when it has none), without resizing.
  virtual void CenterOnOwner(Window window) = 0;

  // --- Pages.
  // Sets the text of the control rowId of the page.
  virtual void SetRowText(Window page, uint32_t rowId, std::string_view text) = 0;
  // Wraps text as the page's hidden multi-line edit control hiddenEditId would (its width
  // is the rows' width, the dialog font measures): the lines in order, without their
  // breaks. Used by FillLinesFromText (corvane/wizard.h), which assigns them to rows.
  virtual std::vector<std::string> BreakLines(Window page, uint32_t hiddenEditId,
                                              std::string_view text) = 0;

  // --- The progress dialog (template 133).
  // Runs the dialog modally, owned by owner, and returns the result it was ended with
  // (EndProgressDialog). The front-end calls events.OnCreated(), then events.OnShown()
  // once it is visible, OnCloseRequest() on a close request, OnShowError() for
  // WM_SHOW_ERROR posted to kProgressDialog. -1 when the dialog cannot be created.
  virtual int32_t RunProgressDialog(Window owner, ProgressDialogEvents& events) = 0;
  // Worker thread: the bar's range, low..high.
  virtual void SetProgressRange(int32_t low, int32_t high) = 0;
  // Worker thread, synchronous: the bar's position.
  virtual void SetProgressPosition(int32_t position) = 0;
  // Worker thread (or the user-interface thread inside OnShown): ends the dialog; its
  // RunProgressDialog returns result.
  virtual void EndProgressDialog(int32_t result) = 0;
};

// The user interface that process-wide callbacks use (camera notifications come with no
// context of the wizard's own). Set by the program entry (and by tests) before anything
// can call back; borrowed. Thread-safe.
void InstallUserInterface(UserInterface* ui);
UserInterface* InstalledUserInterface();

}  // namespace corvane
