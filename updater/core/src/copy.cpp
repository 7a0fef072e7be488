// The copy worker, its steps and the progress dialog's reactions.
#include "corvane/copy.h"

#include <atomic>
#include <vector>

#include "corvane/binding.h"
#include "corvane/checks.h"
#include "corvane/resources.h"
#include "corvane/wizard.h"
#include "local_paths.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace corvane {

namespace {

// The user interface whose bar OnTransferProgress moves: the one the worker runs for.
// OnTransferProgress is a plain function (the file stream knows no more), so the worker
// leaves its interface here before it sends anything.
std::atomic<UserInterface*> g_progressUi{nullptr};

int32_t FolderError(uint32_t r) { return MappedMessage(r); }

// The error-dialog mutex is the user's own (its name was local to the login session on
// the system the wizard came from): another user's wizard, or anyone else, can neither
// hold it to keep this dialog open for ever nor be held up by it.
int OpenErrorDialogMutex(std::unique_ptr<plat::NamedMutex>* out) {
  return plat::NamedMutex::create(plat::MutexScope::kSession, ErrorDialogMutexName(),
                                  plat::MutexAccess::kOwnerOnly, out);
}

// Waits for the error-dialog mutex and lets it go again at once: returns only when no
// camera message is open in the dialog.
void WaitForErrorDialog() {
  std::unique_ptr<plat::NamedMutex> mutex;
  if (OpenErrorDialogMutex(&mutex) != 0 || !mutex) {
    return;
  }
  const plat::WaitResult w = mutex->wait(plat::kInfinite);
  if (w == plat::WaitResult::kGranted || w == plat::WaitResult::kAbandoned) mutex->release();
}

int32_t SendOne(const std::string& localPath, const std::string& cardPath, uint64_t bytes) {
  CopyCounters& c = Counters();
  c.currentFileKiB.store(FileKiB(bytes));
  const uint32_t r = SendFileToCard(localPath, cardPath, OnTransferProgress);
  if (r > 0) {
    TransferFailure(r);
    return kCopyTransferFailed;
  }
  c.doneKiB.fetch_add(c.currentFileKiB.load());
  return 0;
}

// The whole size of a file entry: both halves, so that a file of 4 GiB or more is not
// counted by its low 32 bits alone.
uint64_t EntryBytes(const PackageEntry& entry) {
  return (uint64_t{entry.sizeHigh} << 32) | entry.sizeLow;
}

void AddKiB(int32_t kib) {
  CopyCounters& c = Counters();
  const int32_t sum = c.totalKiB.load() + kib;
  c.totalKiB.store(sum > kMaxKiB ? kMaxKiB : sum);
}

}  // namespace

CopyCounters& Counters() {
  static CopyCounters counters;
  return counters;
}

std::string ErrorDialogMutexName() { return LoadText(text::kErrorDialogMutex); }

int32_t FileKiB(uint64_t bytes) {
  // In 64 bits: a size near 4 GiB must not wrap to 0 KiB.
  const uint64_t kib = (bytes + 1023) / 1024;
  return kib > static_cast<uint64_t>(kMaxKiB) ? kMaxKiB : static_cast<int32_t>(kib);
}

uint32_t TransferFailure(uint32_t r) {
  const int32_t m = MapBaseError(r);
  if (m == 51 || m == -1) plat::sleep_ms(kFailurePauseMs);
  return r;
}

int32_t CreateTopFolders(const FirmwarePackage& package) {
  for (const PackageEntry& entry : package.entries) {
    if (entry.name.empty() || entry.isFile) continue;
    if (const uint32_t r = CreateCardFolder("\\" + entry.name); r > 0) return FolderError(r);
  }
  return 0;
}

int32_t TotalFolderKiB(const std::string& localPath) {
  std::vector<plat::FoundEntry> found;
  if (!FitsSearch(localPath)) return kCopyNoEntries;
  // A folder that cannot be listed counts as empty.
  if (plat::find_entries(localPath, "*", plat::NameCase::kExact, &found) != 0) return 0;
  for (const plat::FoundEntry& entry : found) {
    if (entry.kind == plat::EntryKind::kFolder) {
      if (IsDotFolderName(entry.name)) continue;
      std::string child;
      if (!JoinLocalPath(localPath, entry.name, &child)) return kCopyNoEntries;
      if (const int32_t r = TotalFolderKiB(child); r != 0) return r;
    } else {
      AddKiB(FileKiB(entry.size));
    }
  }
  return 0;
}

int32_t TotalPackageKiB(const FirmwarePackage& package) {
  for (const PackageEntry& entry : package.entries) {
    if (entry.name.empty()) return kCopyNoEntries;
    if (entry.isFile) {
      AddKiB(FileKiB(EntryBytes(entry)));
      continue;
    }
    std::string localPath;
    if (!PackageEntryPath(entry, &localPath)) return kCopyNoEntries;
    if (const int32_t r = TotalFolderKiB(localPath); r != 0) return r;
  }
  return 0;
}

int32_t CopyFolderToCard(const std::string& localPath, const std::string& cardPath) {
  std::vector<plat::FoundEntry> found;
  if (!FitsSearch(localPath)) return kCopyTransferFailed;
  if (plat::find_entries(localPath, "*", plat::NameCase::kExact, &found) != 0) return 0;
  for (const plat::FoundEntry& entry : found) {
    const std::string cardChild = cardPath + "\\" + entry.name;
    std::string localChild;
    if (entry.kind == plat::EntryKind::kFolder && IsDotFolderName(entry.name)) continue;
    if (!JoinLocalPath(localPath, entry.name, &localChild)) return kCopyTransferFailed;
    if (entry.kind == plat::EntryKind::kFolder) {
      // Parent first: the folder exists on the card before anything is put into it.
      const std::string folderOnCard = cardChild[0] == '\\' ? cardChild : "\\" + cardChild;
      if (const uint32_t r = CreateCardFolder(folderOnCard); r > 0) return FolderError(r);
      if (const int32_t r = CopyFolderToCard(localChild, folderOnCard); r != 0) return r;
    } else {
      // Everything that is not a folder is sent as a file; what cannot be opened as a
      // regular file (a link, a device) fails the send and so the copy.
      if (const int32_t r = SendOne(localChild, cardChild, entry.size); r != 0) return r;
    }
  }
  return 0;
}

int32_t CopyPackage(const FirmwarePackage& package) {
  for (const PackageEntry& entry : package.entries) {
    if (entry.name.empty()) return kCopyNoEntries;
    std::string localPath;
    if (!PackageEntryPath(entry, &localPath)) return kCopyTransferFailed;
    if (entry.isFile) {
      if (const int32_t r = SendOne(localPath, "\\" + entry.name, EntryBytes(entry)); r != 0)
        return r;
    } else {
      if (const int32_t r = CopyFolderToCard(localPath, entry.name); r != 0) return r;
    }
  }
  return 0;
}

int32_t ProgressPosition(uint32_t value, int32_t totalKiB, int32_t doneKiB,
                         int32_t currentFileKiB) {
  const uint32_t percent = value & 0xffff;
  const int64_t part = static_cast<int64_t>(static_cast<double>(percent) * currentFileKiB * 0.01);
  int64_t done = int64_t{doneKiB} + part;
  if (done > kMaxKiB) done = kMaxKiB;
  if (done < 0) done = 0;
  // Every file empty: nothing to divide by; the package is as good as sent.
  if (totalKiB <= 0) return kProgressRangeHigh;
  const int64_t position = done * 100 / totalKiB;
  return position > kProgressRangeHigh ? kProgressRangeHigh : static_cast<int32_t>(position);
}

void OnTransferProgress(uint32_t value) {
  plat::sleep_ms(kProgressPaceMs);
  const CopyCounters& c = Counters();
  const int32_t position =
      ProgressPosition(value, c.totalKiB.load(), c.doneKiB.load(), c.currentFileKiB.load());
  if (UserInterface* ui = g_progressUi.load(); ui != nullptr) ui->SetProgressPosition(position);
}

int32_t CopyWorker(UserInterface& ui, const FirmwarePackage& package) {
  g_progressUi.store(&ui);
  int32_t result = 0;
  if (package.entries.empty()) {
    result = kCopyNoEntries;
  } else if (CreateTopFolders(package) != 0) {
    result = kCopyTransferFailed;
  } else {
    Counters().totalKiB.store(0);
    result = TotalPackageKiB(package);
    if (result == 0) {
      ui.SetProgressRange(0, kProgressRangeHigh);
      result = CopyPackage(package) != 0 ? kCopyTransferFailed : 0;
    }
  }
  // A camera message open in the dialog is closed by the user before the dialog ends.
  WaitForErrorDialog();
  g_progressUi.store(nullptr);
  ui.EndProgressDialog(result);
  return result;
}

ProgressDialog::ProgressDialog(UserInterface& ui, Window owner, const FirmwarePackage& package)
    : ui_(ui), owner_(owner), package_(package) {}

ProgressDialog::~ProgressDialog() { JoinWorker(); }

void ProgressDialog::OnCreated() {
  SetEventTargetWindow(Window::kProgressDialog);
  ui_.CenterOnOwner(Window::kProgressDialog);
  ui_.SetRowText(Window::kProgressDialog, kProgressRowId, LoadText(text::kCopying));
}

void ProgressDialog::OnShown() {
  if (worker_) return;  // shown again (restored from minimised): one copy per run
  UserInterface& ui = ui_;
  const FirmwarePackage& package = package_;
  worker_ = plat::Thread::start(
      [&ui, &package]() { return static_cast<uint32_t>(CopyWorker(ui, package)); });
  if (!worker_) ui_.EndProgressDialog(kCopyThreadFailed);
}

void ProgressDialog::OnCloseRequest() { SetEventTargetWindow(owner_); }

void ProgressDialog::OnShowError(uint32_t textId) {
  std::unique_ptr<plat::NamedMutex> mutex;
  bool held = false;
  if (OpenErrorDialogMutex(&mutex) == 0 && mutex) {
    const plat::WaitResult w = mutex->wait(plat::kInfinite);
    held = w == plat::WaitResult::kGranted || w == plat::WaitResult::kAbandoned;
  }
  ui_.ShowWarning(Window::kProgressDialog, textId);
  if (held) mutex->release();
}

void ProgressDialog::JoinWorker() {
  // The worker ends right after it ended the dialog, and the dialog is ended only by it.
  if (worker_) worker_->join(plat::kInfinite);
}

int32_t RunCopyDialog(UserInterface& ui, Window owner, const FirmwarePackage& package) {
  ProgressDialog dialog(ui, owner, package);
  const int32_t result = ui.RunProgressDialog(owner, dialog);
  dialog.JoinWorker();
  return result;
}

}  // namespace corvane
