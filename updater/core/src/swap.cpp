// The link library swap and restore.
#include "corvane/swap.h"

#include <cerrno>
#include <vector>

#include "corvane/package.h"
#include "platform/admin.h"
#include "platform/files.h"
#include "platform/host.h"

namespace corvane {
namespace {

constexpr uint32_t kMsgUnplug = 81;       // "Disconnect the camera cable ..."
constexpr uint32_t kMsgFileMissing = 44;  // "File not found or inaccessible. ..."
constexpr size_t kPathMax = 259;          // a 260-byte buffer less its NUL

SwapHook& Hook() {
  static SwapHook hook;
  return hook;
}

int Announce(SwapOp op, const std::string& path) { return Hook() ? Hook()(op, path) : 0; }

std::string_view FileName(std::string_view libraryName) {
  while (!libraryName.empty() && libraryName.front() == '\\') libraryName.remove_prefix(1);
  return libraryName;
}

bool Join(const std::string& folder, std::string_view name, std::string* out) {
  if (folder.empty() || folder.size() + 1 + name.size() > kPathMax) return false;
  *out = folder;
  if (out->back() != '/') *out += '/';
  *out += name;
  return true;
}

struct LibraryPaths {
  std::string installed;
  std::string backup;
};

// The installed and backup paths of one library; false when either does not fit.
bool PathsOf(std::string_view name, LibraryPaths* out) {
  const std::string_view file = FileName(name);
  return Join(plat::host().system_dir(), file, &out->installed) &&
         Join(plat::host().backup_dir(), file, &out->backup);
}

uint32_t CurrentUser() { return plat::current_user_facts().user; }

// The backup folder may be used: a real folder that only the superuser and the wizard's
// user can change.
bool BackupFolderTrusted() {
  plat::FileStatus st;
  return plat::file_status(plat::host().backup_dir(), &st) == 0 &&
         st.kind == plat::EntryKind::kFolder && plat::only_owner_may_change(st, CurrentUser());
}

// A saved copy may be put back: a regular file of the superuser or the wizard's user. (Its
// permission bits are those of the installed copy it was saved from.)
bool BackupFileTrusted(const std::string& path) {
  plat::FileStatus st;
  if (plat::file_status(path, &st) != 0 || st.kind != plat::EntryKind::kFile) return false;
  return st.owner == 0 || st.owner == CurrentUser();
}

bool FileExists(const std::string& path) { return plat::path_exists(path); }

int Copy(const std::string& from, const std::string& to) {
  if (int e = Announce(SwapOp::kCopy, to); e != 0) return e;
  return plat::copy_file(from, to, true);
}

int RemoveOnce(const std::string& path) {
  if (int e = Announce(SwapOp::kRemove, path); e != 0) return e;
  return plat::remove_file(path);
}

// Deletes a file; a read-only one is made writable and deleted again.
void RemoveFile(const std::string& path) {
  if (RemoveOnce(path) == 0) return;
  bool readOnly = false;
  if (plat::read_only(path, &readOnly) == 0 && readOnly &&
      Announce(SwapOp::kSetNormal, path) == 0 && plat::set_read_only(path, false) == 0) {
    RemoveOnce(path);
  }
}

// The wizard's own copy in the package folder: a regular file, its name found case-blind.
bool FindOwnCopy(std::string_view name, std::string* path) {
  const std::string folder = PackageFolder();
  const std::string file(FileName(name));
  plat::FoundEntry hit;
  if (folder.empty() || plat::lookup_name(folder, file, plat::NameCase::kBlind, &hit) != 0 ||
      hit.kind != plat::EntryKind::kFile) {
    return false;
  }
  return Join(folder, hit.name, path);
}

// Temporary files a copy leaves when the wizard is killed in the middle of it (".NAME.??????",
// as the platform's copy names them) in the given folder.
void RemoveLeftOverCopies(const std::string& folder) {
  for (std::string_view name : kLinkLibraryNames) {
    std::vector<plat::FoundEntry> found;
    const std::string pattern = "." + std::string(FileName(name)) + ".??????";
    if (plat::find_entries(folder, pattern, plat::NameCase::kExact, &found) != 0) continue;
    for (const plat::FoundEntry& f : found) {
      std::string path;
      if (f.kind == plat::EntryKind::kFile && Join(folder, f.name, &path)) RemoveFile(path);
    }
  }
}

// Makes the backup folder when it is missing; false when it cannot be used.
bool PrepareBackupFolder() {
  const std::string folder = plat::host().backup_dir();
  if (folder.size() > kPathMax) return false;
  plat::FileStatus st;
  if (plat::file_status(folder, &st) != 0) {
    if (Announce(SwapOp::kMakeFolder, folder) != 0 || plat::make_folder(folder, 0755) != 0) {
      return false;
    }
  }
  return BackupFolderTrusted();
}

}  // namespace

void SetSwapHookForTesting(SwapHook hook) { Hook() = std::move(hook); }

int SwapInLinkLibrary(std::string_view name) {
  LibraryPaths p;
  if (!PathsOf(name, &p)) return SWAP_SAVE_FAILED;
  const bool installed = FileExists(p.installed);
  const bool saved = FileExists(p.backup);
  // Nothing installed and nothing saved: nothing to replace. A saved copy without an
  // installed one means the installed copy was removed after it was saved (a try of this
  // run whose copy-in failed, or a run killed in between): the own copy still belongs in
  // its place, or the run would go on without it while reporting success.
  if (!installed && !saved) return SWAP_DONE;
  std::string own;
  if (!FindOwnCopy(name, &own)) return SWAP_OWN_MISSING;
  if (!installed) {
    if (!BackupFileTrusted(p.backup)) return SWAP_SAVE_FAILED;
    return Copy(own, p.installed) == 0 ? SWAP_DONE : SWAP_COPY_FAILED;
  }
  // A backup that is already there (left by an interrupted run) holds the copy that was
  // installed before that run; it must not be replaced by the wizard's own copy.
  bool madeBackup = false;
  if (!saved) {
    if (Copy(p.installed, p.backup) != 0) return SWAP_SAVE_FAILED;
    madeBackup = true;
  } else if (!BackupFileTrusted(p.backup)) {
    return SWAP_SAVE_FAILED;
  }
  RemoveFile(p.installed);
  if (FileExists(p.installed)) {
    if (madeBackup) RemoveFile(p.backup);
    return SWAP_SAVE_FAILED;
  }
  return Copy(own, p.installed) == 0 ? SWAP_DONE : SWAP_COPY_FAILED;
}

int SwapInLinkLibraries(UserInterface& ui, Window owner) {
  if (!PrepareBackupFolder()) return 1;
  for (std::string_view name : kLinkLibraryNames) {
    LibraryPaths p;
    if (!PathsOf(name, &p)) return 1;
  }
  int results[3];
  for (size_t i = 0; i < 3; ++i) {
    results[i] = SwapInLinkLibrary(kLinkLibraryNames[i]);
    if (results[i] == SWAP_OWN_MISSING) {
      ui.ShowWarning(owner, kMsgFileMissing);
      return 2;
    }
  }
  auto allDone = [&results] {
    return results[0] == SWAP_DONE && results[1] == SWAP_DONE && results[2] == SWAP_DONE;
  };
  while (!allDone()) {
    if (ui.AskOkCancel(owner, kMsgUnplug) != BoxAnswer::kOk) return 1;
    for (size_t i = 0; i < 3; ++i) {
      if (results[i] == SWAP_DONE) continue;
      results[i] = SwapInLinkLibrary(kLinkLibraryNames[i]);
      if (results[i] == SWAP_OWN_MISSING) {
        ui.ShowWarning(owner, kMsgFileMissing);
        return 2;
      }
    }
  }
  return 0;
}

int RestoreLinkLibrary(std::string_view name) {
  LibraryPaths p;
  if (!PathsOf(name, &p) || !FileExists(p.backup)) return RESTORE_DONE;
  // What the folder holds goes into the system directory: only what the wizard itself
  // could have saved is put back.
  if (!BackupFolderTrusted() || !BackupFileTrusted(p.backup)) return RESTORE_DONE;
  RemoveFile(p.installed);
  if (FileExists(p.installed)) return RESTORE_REMOVE_FAILED;
  if (Copy(p.backup, p.installed) != 0) return RESTORE_COPY_FAILED;
  RemoveFile(p.backup);
  return RESTORE_DONE;
}

void RestoreLinkLibraries(UserInterface& ui, Window owner) {
  int results[3];
  for (size_t i = 0; i < 3; ++i) results[i] = RestoreLinkLibrary(kLinkLibraryNames[i]);
  while (results[0] != RESTORE_DONE || results[1] != RESTORE_DONE || results[2] != RESTORE_DONE) {
    // Unplugging the camera makes the driver stack let go of the library files.
    ui.ShowWarning(owner, kMsgUnplug);
    for (size_t i = 0; i < 3; ++i) {
      if (results[i] != RESTORE_DONE) results[i] = RestoreLinkLibrary(kLinkLibraryNames[i]);
    }
  }
  if (!BackupFolderTrusted()) return;
  RemoveLeftOverCopies(plat::host().system_dir());
  RemoveLeftOverCopies(plat::host().backup_dir());
  const std::string folder = plat::host().backup_dir();
  if (Announce(SwapOp::kRemoveFolder, folder) == 0) plat::remove_folder(folder);
}

}  // namespace corvane
