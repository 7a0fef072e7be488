// The page table of the wizard.
#include "corvane/wizard.h"

#include <atomic>

#include "corvane/resources.h"

namespace corvane {
namespace {

std::atomic<bool> g_run_aborted{false};
std::atomic<bool> g_show_readme{false};
std::atomic<Window> g_event_target{Window::kNone};

// Row ids and texts of the pages.
constexpr uint32_t kWelcomeEdit = 1115;
constexpr uint32_t kInstructionsEdit = 1211;
constexpr uint32_t kConfirmEdit = 1311;
constexpr uint32_t kFinishEdit = 1411;

// A line is fetched into a 256-byte buffer, so at most 255 bytes of it reach the row.
constexpr size_t kLineLimit = 255;
// A confirm-page row text is built in the 1024-byte text buffer; the appended value is cut
// so that the whole stays within this many characters.
constexpr size_t kConfirmRowLimit = 1022;

struct TextRow {
  uint32_t text;
  uint32_t row;
};

void FillRows(UserInterface& ui, Window page, uint32_t edit, std::initializer_list<TextRow> rows) {
  for (const TextRow& r : rows) FillLinesFromText(ui, page, edit, LoadText(r.text), r.row);
}

}  // namespace

bool RunAborted() { return g_run_aborted.load(); }
void SetRunAborted(bool value) { g_run_aborted.store(value); }
bool ShowReadmeOnExit() { return g_show_readme.load(); }
void SetShowReadmeOnExit(bool value) { g_show_readme.store(value); }
Window EventTargetWindow() { return g_event_target.load(); }
void SetEventTargetWindow(Window window) { g_event_target.store(window); }
void ResetWizardFlags() {
  SetRunAborted(false);
  SetShowReadmeOnExit(false);
  SetEventTargetWindow(Window::kNone);
}

void FillLinesFromText(UserInterface& ui, Window page, uint32_t hiddenEditId, std::string_view text,
                       uint32_t firstRowId) {
  const DialogTemplate* tmpl = Dialogs().Find(static_cast<uint32_t>(page));
  std::vector<std::string> lines = ui.BreakLines(page, hiddenEditId, text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) break;
    if (line.size() > kLineLimit) line = line.substr(0, kLineLimit);
    const uint32_t row = firstRowId + static_cast<uint32_t>(i);
    // Rows exist only as far as the template has controls with these ids; a surplus line
    // has nowhere to go.
    // (The hidden edit control is no row: it only measures.)
    const DialogControl* control = tmpl == nullptr ? nullptr : tmpl->Find(row);
    if (control == nullptr || control->kind != ControlKind::kStatic) continue;
    ui.SetRowText(page, row, line);
  }
}

Wizard::Wizard(UserInterface& ui, WizardOperations& operations, FirmwarePackage& package)
    : ui_(ui), ops_(operations), package_(package) {}

PageResult Wizard::OnPageEvent(Window page, PageEvent event, uint32_t textId) {
  switch (page) {
    case Window::kWelcomePage:
      return Welcome(event);
    case Window::kInstructionsPage:
      return Instructions(event, textId);
    case Window::kConfirmPage:
      return Confirm(event, textId);
    case Window::kFinishPage:
      return Finish(event);
    default:
      return PageResult::kDefault;
  }
}

// A cancel request on one of the first three pages. After an abort the wizard is already
// on its way out and must not ask again.
PageResult Wizard::CancelRequest(Window page, bool restoreOnYes) {
  if (RunAborted()) {
    SetShowReadmeOnExit(false);
    return PageResult::kGrant;
  }
  if (ui_.ConfirmClose(page) != BoxAnswer::kYes) return PageResult::kRefuse;
  SetShowReadmeOnExit(false);
  if (restoreOnYes) ops_.RestoreLinkLibraries(page);
  return PageResult::kGrant;
}

PageResult Wizard::Welcome(PageEvent event) {
  const Window page = Window::kWelcomePage;
  switch (event) {
    case PageEvent::kCreated:
      ui_.CenterOnOwner(Window::kSheet);
      FillRows(ui_, page, kWelcomeEdit,
               {{1, 1100}, {2, 1103}, {3, 1106}, {4, 1107}, {5, 1109}, {6, 1111}});
      return PageResult::kDefault;
    case PageEvent::kSetActive:
      ui_.SetButtonText(SheetButton::kCancel, LoadText(text::kCancel));
      ui_.SetButtonText(SheetButton::kBack, LoadText(text::kBack));
      ui_.SetButtonText(SheetButton::kNext, LoadText(text::kNext));
      ui_.SetWizardButtons(kWizNext);
      ui_.EnableButton(SheetButton::kCancel, true);
      ui_.ShowButton(SheetButton::kBack, false);
      return PageResult::kDefault;
    case PageEvent::kNext: {
      const int r = ops_.SwapInLinkLibraries(page);
      if (r == 0) return PageResult::kDefault;
      // Message 44 has been shown for 2; any other failure asks whether to give up.
      if (r == 2 || ui_.ConfirmClose(page) == BoxAnswer::kYes) {
        SetRunAborted(true);
        ops_.RestoreLinkLibraries(page);
        ui_.PressCancel();
        return PageResult::kStay;
      }
      // The user stays; whatever was swapped goes back, and a later Next tries again.
      ops_.RestoreLinkLibraries(page);
      return PageResult::kStay;
    }
    case PageEvent::kQueryCancel:
      return CancelRequest(page, false);
    default:
      return PageResult::kDefault;
  }
}

PageResult Wizard::Instructions(PageEvent event, uint32_t textId) {
  const Window page = Window::kInstructionsPage;
  switch (event) {
    case PageEvent::kCreated:
      FillRows(ui_, page, kInstructionsEdit,
               {{7, 1200}, {8, 1201}, {9, 1202}, {10, 1203}, {11, 1205}, {12, 1206}, {14, 1209}});
      SetEventTargetWindow(page);
      return PageResult::kDefault;
    case PageEvent::kSetActive:
      ui_.SetWizardButtons(kWizBack | kWizNext);
      ui_.EnableButton(SheetButton::kCancel, true);
      ui_.ShowButton(SheetButton::kBack, true);
      return PageResult::kDefault;
    case PageEvent::kNext: {
      const int m = ops_.RunPreCopyChecks(page, &package_);
      if (m == 0) return PageResult::kDefault;
      ui_.ShowWarning(page, static_cast<uint32_t>(m));
      ops_.ReleaseFirmwarePackage(page, true, &package_);
      SetRunAborted(true);
      ui_.PressCancel();
      return PageResult::kStay;
    }
    case PageEvent::kBack:
      ops_.ReleaseFirmwarePackage(page, true, &package_);
      ops_.RestoreLinkLibraries(page);
      return PageResult::kDefault;
    case PageEvent::kReset:
      ops_.ReleaseFirmwarePackage(page, true, &package_);
      return PageResult::kDefault;
    case PageEvent::kQueryCancel:
      return CancelRequest(page, true);
    case PageEvent::kShowError:
      ui_.ShowWarning(page, textId);
      SetRunAborted(true);
      ui_.PressCancel();
      ops_.RestoreLinkLibraries(page);
      return PageResult::kDefault;
  }
  return PageResult::kDefault;
}

void Wizard::FillConfirmRows() {
  const Window page = Window::kConfirmPage;
  FillRows(ui_, page, kConfirmEdit, {{15, 1300}, {19, 1307}});
  struct ValueRow {
    uint32_t text;
    uint32_t row;
    const std::optional<std::string>* value;
  } rows[] = {
      {16, 1302, &package_.cameraModel},
      {17, 1304, &package_.cameraFirmwareVersion},
      {18, 1305, &package_.firmwareVersion},
  };
  for (const ValueRow& r : rows) {
    std::string line = LoadText(r.text);
    if (r.value->has_value() && line.size() < kConfirmRowLimit) {
      line += std::string_view(**r.value).substr(0, kConfirmRowLimit - line.size());
    }
    ui_.SetRowText(page, r.row, line);
  }
}

PageResult Wizard::Confirm(PageEvent event, uint32_t textId) {
  const Window page = Window::kConfirmPage;
  switch (event) {
    case PageEvent::kCreated:
      // Filled once: the page shows what the checks found when it was first reached.
      FillConfirmRows();
      SetEventTargetWindow(page);
      return PageResult::kDefault;
    case PageEvent::kSetActive:
      ui_.SetWizardButtons(kWizBack | kWizNext);
      ui_.EnableButton(SheetButton::kCancel, true);
      return PageResult::kDefault;
    case PageEvent::kNext: {
      const int32_t r = ops_.RunProgressDialog(page, &package_);
      ops_.ReleaseFirmwarePackage(page, true, &package_);
      if (r == 0) return PageResult::kDefault;
      ui_.ShowWarning(page, static_cast<uint32_t>(r));
      SetRunAborted(true);
      ui_.PressCancel();
      return PageResult::kStay;
    }
    case PageEvent::kBack:
      // The libraries stay swapped in: the instructions page's Next checks again.
      ops_.ReleaseFirmwarePackage(page, false, &package_);
      return PageResult::kDefault;
    case PageEvent::kReset:
      ops_.ReleaseFirmwarePackage(page, true, &package_);
      return PageResult::kDefault;
    case PageEvent::kQueryCancel:
      return CancelRequest(page, false);
    case PageEvent::kShowError:
      ui_.ShowWarning(page, textId);
      SetRunAborted(true);
      ui_.PressCancel();
      return PageResult::kDefault;
  }
  return PageResult::kDefault;
}

PageResult Wizard::Finish(PageEvent event) {
  const Window page = Window::kFinishPage;
  switch (event) {
    case PageEvent::kCreated:
      FillRows(ui_, page, kFinishEdit, {{20, 1400}, {23, 1402}});
      return PageResult::kDefault;
    case PageEvent::kSetActive:
      ui_.SetButtonText(SheetButton::kCancel, LoadText(text::kFinish));
      ui_.ShowButton(SheetButton::kBack, false);
      ui_.ShowButton(SheetButton::kNext, false);
      return PageResult::kDefault;
    case PageEvent::kReset:
      ops_.ReleaseFirmwarePackage(page, true, &package_);
      if (!RunAborted()) SetShowReadmeOnExit(true);
      return PageResult::kDefault;
    case PageEvent::kQueryCancel:
      // The Cancel button here is the Finish button: the sheet may end.
      return PageResult::kGrant;
    default:
      return PageResult::kDefault;
  }
}

}  // namespace corvane
