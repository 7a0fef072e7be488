// Local paths of the package, built whole or not at all.
//
// Paths were built in 260-byte buffers, each appended part cut so that the whole fit.
// A cut path names another file; here a path that does not fit is refused instead, and
// the step that wanted it fails with its own message.
#pragma once

#include <string>

#include "corvane/package.h"

namespace corvane {

// Bytes a path may have: the buffer less its NUL.
constexpr size_t kLocalPathMax = 259;

// folder + "/" + name, when it fits.
bool JoinLocalPath(const std::string& folder, const std::string& name, std::string* out);
// True when the search pattern of the folder (folder + "/*.*") fits.
bool FitsSearch(const std::string& folder);
// "." and "..", and every other folder name of a dot and one character, are not walked.
bool IsDotFolderName(const std::string& name);
// The local path of a package entry: the package folder + "/" + the name as the folder
// holds it (the scan's localName; without one, the listed name, or the one that differs
// from it only in letter case, as packages are made on a file system that ignores it).
// False when the package folder is unknown or the path does not fit.
bool PackageEntryPath(const PackageEntry& entry, std::string* out);

}  // namespace corvane
