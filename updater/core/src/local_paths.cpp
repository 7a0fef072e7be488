/*
 * Builds local paths under the package folder, refusing any longer than kLocalPathMax.
 * PackageEntryPath takes the scan's localName first; without one, it asks the platform for a
 * case-blind match of the listed name and uses the listed name itself when that lookup fails.
 */
#include "local_paths.h"

#include "corvane/package.h"
#include "platform/files.h"

namespace corvane {

bool JoinLocalPath(const std::string& folder, const std::string& name, std::string* out) {
  // For example, a 250-byte folder and an 8-byte name make 259 bytes and fit; a 9-byte name is
  // refused.
  if (folder.size() + 1 + name.size() > kLocalPathMax) return false;
  *out = folder + "/" + name;
  return true;
}

bool FitsSearch(const std::string& folder) { return folder.size() + 4 <= kLocalPathMax; }

bool IsDotFolderName(const std::string& name) {
  return !name.empty() && name[0] == '.' && name.size() <= 2;
}

bool PackageEntryPath(const PackageEntry& entry, std::string* out) {
  const std::string folder = PackageFolder();
  if (folder.empty() || entry.name.empty()) return false;
  if (!entry.localName.empty()) return JoinLocalPath(folder, entry.localName, out);
  plat::FoundEntry found;
  const std::string& actual =
      plat::lookup_name(folder, entry.name, plat::NameCase::kBlind, &found) == 0 ? found.name
                                                                                 : entry.name;
  return JoinLocalPath(folder, actual, out);
}

}  // namespace corvane
