// Temporary folders for tests: a folder removed with its contents, and a host root in
// such a folder, so that nothing a test does reaches the real system.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/host.h"

namespace testsupport {

// A fresh folder below $TMPDIR (or /tmp), removed with everything in it, also files and
// folders the test made read-only. Not thread-safe.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "tamsel-test") {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
  }
  ~TempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_symlink(ec)) ::chmod(it->path().c_str(), it->is_directory(ec) ? 0755 : 0644);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

  // Writes a file below the folder (its folders must exist); false on failure.
  bool write(const std::string& name, const std::string& text) const {
    std::ofstream out(sub(name), std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
  }
  // The whole file; empty when it cannot be read.
  std::string read(const std::string& name) const {
    std::ifstream in(sub(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string path_;
};

// The process's host root moved to a temporary folder for the life of the object, then
// put back. Not thread-safe; install before starting threads.
class TempHostRoot {
 public:
  explicit TempHostRoot(const std::string& prefix = "tamsel-root")
      : folder_(prefix), saved_(plat::host().root()) {
    // Without a folder the root points nowhere rather than at the real system.
    plat::set_host_root(folder_.ok() ? folder_.path() : "/nonexistent/tamsel-test-root");
  }
  ~TempHostRoot() { plat::set_host_root(saved_.empty() ? "/" : saved_); }
  TempHostRoot(const TempHostRoot&) = delete;
  TempHostRoot& operator=(const TempHostRoot&) = delete;

  const std::string& path() const { return folder_.path(); }
  const TempFolder& folder() const { return folder_; }

 private:
  TempFolder folder_;
  std::string saved_;
};

}  // namespace testsupport
