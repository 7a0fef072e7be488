// The copy of the package onto the camera card: the progress dialog's reactions and the
// worker thread that does the copy.
//
// The confirm page runs the progress dialog (RunProgressDialog below). Once the dialog
// is shown, a worker thread creates the package's folders at the card root, adds up the
// package's size in KiB, sends every file through the base library and moves the bar as
// the base library reports progress. The worker ends the dialog with 0 or a message
// number; while the dialog shows a camera message (WM_SHOW_ERROR), the named mutex
// "KavroTamselUtilityErrorDialog" keeps the worker from ending it.
//
// Threads: the dialog's reactions run on the user-interface thread; CopyWorker and
// everything it calls (CreateTopFolders ... OnTransferProgress) run on the worker thread.
// The progress counters are written by the worker only; they are atomics so that a
// reader on another thread (a front-end's diagnostics, a test) sees whole values.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "corvane/package.h"
#include "corvane/ui.h"

namespace plat {
class Thread;
}

namespace corvane {

// Results with which the dialog ends (besides 0).
constexpr int32_t kCopyNoEntries = 27;
constexpr int32_t kCopyThreadFailed = 45;
constexpr int32_t kCopyTransferFailed = 80;

// Sizes and positions are counted in KiB and capped here, so that done x 100 fits in a
// signed 32-bit number.
constexpr int32_t kMaxKiB = 65535;
// The progress bar runs from 0 to 100 (percent of the package).
constexpr int32_t kProgressRangeHigh = 100;
// A send whose failure means a fault inside the camera (or an unknown one) is followed
// by a pause before the dialog ends, so that the camera can settle.
constexpr uint32_t kFailurePauseMs = 1000;
// Every progress report waits this long before it moves the bar: it paces the transfer
// so that the dialog keeps repainting.
constexpr uint32_t kProgressPaceMs = 1;
// The row of the progress dialog that shows text 34, and the bar.
constexpr uint32_t kProgressRowId = 1001;

struct CopyCounters {
  std::atomic<int32_t> totalKiB{0};
  std::atomic<int32_t> doneKiB{0};
  std::atomic<int32_t> currentFileKiB{0};
};
// The process-wide counters (DoneKiB starts at 0 with the program).
CopyCounters& Counters();

// Size of a file in KiB: 1 to 1024 bytes are 1 KiB, an empty file 0, capped at kMaxKiB.
int32_t FileKiB(uint64_t bytes);

// The worker's steps, each 0 or a non-zero code (a message number).
int32_t CreateTopFolders(const FirmwarePackage& package);
int32_t TotalPackageKiB(const FirmwarePackage& package);
int32_t TotalFolderKiB(const std::string& localPath);
int32_t CopyPackage(const FirmwarePackage& package);
int32_t CopyFolderToCard(const std::string& localPath, const std::string& cardPath);
// The rule after a failed send r > 0: pauses when its message is 51 or none. Returns r.
uint32_t TransferFailure(uint32_t r);

// The bar's position for a progress report `value` (percent of the current file in its
// low 16 bits) with the given counters. A total of 0 (every file empty) gives 100.
int32_t ProgressPosition(uint32_t value, int32_t totalKiB, int32_t doneKiB, int32_t currentFileKiB);
// The progress function given to SendFileToCard: waits kProgressPaceMs, then moves the
// bar of the user interface the worker runs for.
void OnTransferProgress(uint32_t value);

// The worker thread's body: copies the package and ends the dialog with the result,
// which it also returns.
int32_t CopyWorker(UserInterface& ui, const FirmwarePackage& package);

// The progress dialog's reactions (the front-end calls them on its user-interface thread).
class ProgressDialog final : public ProgressDialogEvents {
 public:
  ProgressDialog(UserInterface& ui, Window owner, const FirmwarePackage& package);
  ~ProgressDialog() override;
  ProgressDialog(const ProgressDialog&) = delete;
  ProgressDialog& operator=(const ProgressDialog&) = delete;

  void OnCreated() override;
  void OnShown() override;
  void OnCloseRequest() override;
  void OnShowError(uint32_t textId) override;

  // After the dialog has ended: waits for the worker thread, which ends right after it
  // ended the dialog.
  void JoinWorker();

 private:
  UserInterface& ui_;
  const Window owner_;
  const FirmwarePackage& package_;
  std::unique_ptr<plat::Thread> worker_;
};

// Runs the progress dialog modally, owned by `owner` (the confirm page), and returns its
// result: 0, 27, 45 or 80 (or the front-end's -1 when the dialog cannot be made).
int32_t RunCopyDialog(UserInterface& ui, Window owner, const FirmwarePackage& package);

// The error-dialog mutex (text 76), created or opened on demand.
std::string ErrorDialogMutexName();

}  // namespace corvane
