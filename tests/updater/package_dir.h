// A firmware package folder in a sandbox for the wizard's tests: a temporary host root
// (so that named mutexes and the system directory stay inside it) with a package folder
// that is the process's working directory for the fixture's life.
//
// Thread-safety: none; one fixture at a time (it changes the process's working directory).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::testing {

class PackageDir {
 public:
  PackageDir();
  ~PackageDir();
  PackageDir(const PackageDir&) = delete;
  PackageDir& operator=(const PackageDir&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& package() const { return package_; }

  // A file of the package (relative path, '/' separators) with these bytes.
  void File(const std::string& rel, const std::vector<uint8_t>& bytes);
  // A file of `size` bytes (a pattern); sparse beyond 1 MiB, so large sizes cost nothing.
  void FileOfSize(const std::string& rel, uint64_t size);
  void Folder(const std::string& rel);
  // FirmInfo.txt with exactly this text.
  void Descriptor(const std::string& text);

 private:
  std::filesystem::path root_;
  std::filesystem::path package_;
  std::filesystem::path previous_;
};

}  // namespace corvane::testing
