/*
 * Builds a throwaway sandbox for each fixture: a uniquely named folder under the system temp
 * folder holding usr/lib/tamsel and a package folder. The constructor makes that folder the host
 * root and makes the package folder the working directory, and the destructor undoes both before
 * deleting the tree. The helper methods write files relative to the package folder, so tests name
 * them exactly as the package would.
 */
#include "package_dir.h"

#include <atomic>
#include <fstream>
#include <random>

#include "platform/host.h"
#include "support/test_bytes.h"

namespace corvane::testing {

namespace fs = std::filesystem;

PackageDir::PackageDir() {
  // A random number plus a per-process serial keeps the roots of parallel test programs, and of
  // fixtures made one after another, apart.
  static std::atomic<int> serial{0};
  root_ = fs::temp_directory_path() / ("corvane_pkg_" + std::to_string(std::random_device{}()) +
                                       "_" + std::to_string(serial.fetch_add(1)));
  // Clears any leftover folder of the same name before building.
  fs::remove_all(root_);
  fs::create_directories(root_ / "usr/lib/tamsel");
  package_ = root_ / "package";
  fs::create_directories(package_);
  plat::set_host_root(root_.string());
  previous_ = fs::current_path();
  fs::current_path(package_);
}

PackageDir::~PackageDir() {
  std::error_code ec;
  // The error_code overloads keep the destructor from throwing. The working directory is moved out
  // of the tree before the tree is removed.
  fs::current_path(previous_, ec);
  plat::set_host_root("");
  fs::remove_all(root_, ec);
}

void PackageDir::File(const std::string& rel, const std::vector<uint8_t>& bytes) {
  const fs::path p = package_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void PackageDir::FileOfSize(const std::string& rel, uint64_t size) {
  // At most 1 MiB of pattern is written, seeded with the length of `rel`, and resize_file extends
  // the rest with zeros. For 5 MiB that is 1 MiB of pattern and then 4 MiB of zeros.
  const uint64_t written = size < (1u << 20) ? size : (1u << 20);
  File(rel, testsupport::Pattern(static_cast<size_t>(written), static_cast<uint8_t>(rel.size())));
  if (size > written) fs::resize_file(package_ / rel, size);
}

void PackageDir::Folder(const std::string& rel) { fs::create_directories(package_ / rel); }

void PackageDir::Descriptor(const std::string& text) {
  std::ofstream out(package_ / "FirmInfo.txt", std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace corvane::testing
