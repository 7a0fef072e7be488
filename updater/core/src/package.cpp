/*
 * The package folder is the current folder, or empty when it cannot be read.
 */
#include "corvane/package.h"

#include "platform/files.h"

namespace corvane {

std::string PackageFolder() {
  std::string folder;
  if (plat::current_folder(&folder) != 0) return std::string();
  return folder;
}

}  // namespace corvane
