#include "corvane/package.h"

#include <filesystem>
#include <system_error>

namespace corvane {

std::string PackageFolder() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::current_path(ec);
  if (ec) return std::string();
  return p.string();
}

}  // namespace corvane
