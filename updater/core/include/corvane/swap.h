// The link library swap: for the length of a run the wizard's own copies of the camera
// link library files replace the installed ones in the system directory, from which the
// camera driver stack loads them; the installed copies wait in the backup folder and are
// put back when the run ends.
//
// Host layout (platform/host.h): system directory <root>/usr/lib/tamsel, backup folder
// <root>/TSL_BACKUP; the own copies lie in the package folder (found case-blind).
//
// The backup folder is the only record of a swap: a later run finds what an interrupted
// one left and puts it back. Every library file is written under a temporary name in its
// folder and then renamed into place, so no file is ever seen half written, and a run
// killed at any point leaves a state from which the next restore puts back exactly the
// libraries that were installed before. Because the restore copies whatever the backup
// folder holds into the system directory, the folder is used only when it is a real
// folder (no link) owned by the superuser or by the wizard's user and writable by no one
// else; its files must be regular files of one of these owners.
//
// Thread-safety: none; the user-interface thread swaps and restores.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "corvane/ui.h"

namespace corvane {

// The library names, each with its leading separator, in the order they are handled.
inline constexpr std::string_view kLinkLibraryNames[3] = {"\\QZCLE119.DLL", "\\QZCLE121.DLL",
                                                          "\\QZCLE124.DLL"};

// Results of SwapInLinkLibrary.
enum SwapResult : int {
  SWAP_DONE = 0,         // own copy installed, or nothing installed to replace
  SWAP_SAVE_FAILED = 1,  // saving or removing the installed copy failed
  SWAP_COPY_FAILED = 2,  // saved and removed, but the own copy could not be put in
  SWAP_OWN_MISSING = 3,  // installed, but the wizard's own copy is missing
};
// Results of RestoreLinkLibrary.
enum RestoreResult : int {
  RESTORE_DONE = 0,           // saved copy put back, or none saved
  RESTORE_REMOVE_FAILED = 1,  // the installed copy could not be removed
  RESTORE_COPY_FAILED = 2,    // the saved copy could not be copied back
};

// 0: every installed library replaced by the own copy. 1: the backup folder cannot be
// made or is not trusted, a path does not fit, or replacing failed and the user answered
// message 81 with anything but OK. 2: an installed library's own copy is missing; message
// 44 has been shown. Libraries replaced before a failure stay replaced (the caller
// restores).
int SwapInLinkLibraries(UserInterface& ui, Window owner);
// Puts every saved library back, showing message 81 (OK) and trying again until all are
// back, then removes the backup folder (when it is empty).
void RestoreLinkLibraries(UserInterface& ui, Window owner);

// The steps for one library; name is one of kLinkLibraryNames.
int SwapInLinkLibrary(std::string_view name);
int RestoreLinkLibrary(std::string_view name);

// Tests: the file operations of the swap and restore, each announced before it is made.
// A hook that returns non-zero makes that operation fail with this error instead (as a
// file held open by the driver stack fails on the original platform); it may also look
// at the folders as a kill at that point would leave them. An empty function removes it.
enum class SwapOp { kCopy, kRemove, kSetNormal, kMakeFolder, kRemoveFolder };
using SwapHook = std::function<int(SwapOp op, const std::string& path)>;
void SetSwapHookForTesting(SwapHook hook);

}  // namespace corvane
