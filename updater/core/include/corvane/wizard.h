// The wizard's frame: its process-wide flags, the page table as one state machine, the
// filling of page rows, and the program entry.
//
// A front-end shows the sheet with its four pages and the progress dialog, and feeds what
// happens to them into Wizard::OnPageEvent. The Wizard decides and acts through the
// UserInterface (corvane/ui.h) and through WizardOperations, the work of the other steps
// (library swap, checks, copy, release), which tests replace to drive the page table alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "corvane/package.h"
#include "corvane/ui.h"

namespace corvane {

// --- Process-wide flags. Thread-safe (EventTargetWindow is read by camera notifications
// on a driver thread; the others are touched by the user-interface thread only).

// Set once the wizard has decided to end after an error or a failed swap: a cancel
// request is then granted without asking, and the finish page does not arm the readme.
bool RunAborted();
void SetRunAborted(bool value);
// Set by the finish page when the sheet ends normally; read by the program entry.
bool ShowReadmeOnExit();
void SetShowReadmeOnExit(bool value);
// Where camera notifications are posted as WM_SHOW_ERROR: the instructions or confirm
// page, or the progress dialog while it runs.
Window EventTargetWindow();
void SetEventTargetWindow(Window window);
// All three back to their start values (program start; tests).
void ResetWizardFlags();

// --- The work the pages hand to other steps. Called on the user-interface thread.
class WizardOperations {
 public:
  virtual ~WizardOperations() = default;
  // 0: own link libraries in place; 2: a needed file is missing and message 44 has been
  // shown; anything else: the swap failed.
  virtual int SwapInLinkLibraries(Window owner) = 0;
  virtual void RestoreLinkLibraries(Window owner) = 0;
  // 0 when every check passed and the record is filled, else the message to show.
  virtual int RunPreCopyChecks(Window owner, FirmwarePackage* package) = 0;
  virtual void ReleaseFirmwarePackage(Window owner, bool restore, FirmwarePackage* package) = 0;
  // Runs the modal progress dialog with the copy: 0 when every file was copied, else the
  // message to show.
  virtual int32_t RunProgressDialog(Window owner, FirmwarePackage* package) = 0;
};

// The real operations over ui: the swap and restore of the link libraries, the pre-copy
// checks, the release of the record and the progress dialog with its copy worker.
std::unique_ptr<WizardOperations> MakeWizardOperations(UserInterface& ui);

// --- The pages.
enum class PageEvent {
  kCreated,      // the page's window was made (once per run)
  kSetActive,    // the page becomes the current page
  kNext,         // the Next button on the current page
  kBack,         // the Back button on the current page
  kReset,        // the sheet ends: sent to every page that was created, in page order
  kQueryCancel,  // the Cancel (on the finish page: Finish) button on the current page
  kShowError,    // WM_SHOW_ERROR posted to this page; the event carries the text number
};

enum class PageResult {
  kDefault,  // the sheet's own rule: Next/Back change the page, other events need nothing
  kStay,     // Next/Back: stay on this page (the handler has taken care of what follows)
  kGrant,    // cancel request granted: the sheet ends (and sends kReset)
  kRefuse,   // cancel request refused: the sheet stays
};

// The page table. Not thread-safe: the user-interface thread only.
class Wizard {
 public:
  // All three are borrowed and must outlive the Wizard.
  Wizard(UserInterface& ui, WizardOperations& operations, FirmwarePackage& package);

  // One event of one page (a page or the sheet for kShowError as posted to a page).
  // textId is the message number of kShowError and is ignored otherwise.
  PageResult OnPageEvent(Window page, PageEvent event, uint32_t textId = 0);

 private:
  PageResult Welcome(PageEvent event);
  PageResult Instructions(PageEvent event, uint32_t textId);
  PageResult Confirm(PageEvent event, uint32_t textId);
  PageResult Finish(PageEvent event);
  PageResult CancelRequest(Window page, bool restoreOnYes);
  void FillConfirmRows();

  UserInterface& ui_;
  WizardOperations& ops_;
  FirmwarePackage& package_;
};

// Puts text into the page's rows from firstRowId on, one line (as the front-end breaks it
// for the hidden edit control hiddenEditId) per row id, each line cut to 255 bytes. Stops
// at the first empty line; a line whose row id is not on the page's template is dropped.
void FillLinesFromText(UserInterface& ui, Window page, uint32_t hiddenEditId, std::string_view text,
                       uint32_t firstRowId);

// --- The program entry.

// The administrator test of this host (corvane's view of plat::is_user_administrator).
bool IsUserAdministrator();

// Opens the package's readme.txt (found case-blind in the package folder) in the text
// viewer, started with an argument vector (never a shell) as the user who invoked the
// wizard through sudo or pkexec. The viewer is xdg-open, or the program named by the
// environment variable CORVANE_README_VIEWER. Nothing happens when there is no readme.
// Returns 0 or why the viewer did not start (for tests and logs; the wizard ignores it).
int LaunchReadme();
constexpr const char* kReadmeViewerVariable = "CORVANE_README_VIEWER";

// The program: single-instance mutex (text 70), administrator test (message 82 without
// owner), the sheet, the readme. showSheet shows the sheet modally (feeding a Wizard) and
// returns its result, -1 when it cannot be made. Returns the process exit code.
int RunProgram(UserInterface& ui, const std::function<int()>& showSheet);

}  // namespace corvane
