// Fuzz target: the package descriptor FirmInfo.txt, into the descriptor reader.
//
// Input: one byte choosing the size of each read of the file (1 + b % 64 bytes, so that
// line pieces, carriage returns and line feeds fall on every read boundary), then the
// file's bytes.
//
// Checked besides memory safety:
//   - the result is 0 or "invalid" (the source never fails and memory suffices);
//   - the same file read in one piece gives the same result and the same record;
//   - a valid record has entries, model names, a version and a capacity above 0;
//   - every value is at most 259 bytes and holds no line feed or NUL, and a non-empty one
//     starts with neither "[" nor "-".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "corvane/descriptor.h"
#include "corvane/resources.h"

namespace {

class BytesSource : public corvane::DescriptorSource {
 public:
  BytesSource(const uint8_t* data, size_t size, size_t chunk)
      : data_(data), size_(size), chunk_(chunk) {}
  int Read(char* buffer, size_t size, size_t* got) override {
    const size_t n = std::min({size, chunk_, size_ - pos_});
    std::copy_n(data_ + pos_, n, buffer);
    pos_ += n;
    *got = n;
    return 0;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t chunk_;
  size_t pos_ = 0;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckValue(const std::string& v) {
  Check(v.size() <= 259);
  Check(v.find('\n') == std::string::npos && v.find('\0') == std::string::npos);
  Check(v.empty() || (v[0] != '[' && v[0] != '-'));
}

bool SameRecord(const corvane::FirmwarePackage& a, const corvane::FirmwarePackage& b) {
  if (a.entries.size() != b.entries.size()) return false;
  for (size_t i = 0; i < a.entries.size(); ++i) {
    if (a.entries[i].name != b.entries[i].name ||
        a.entries[i].fromFileSection != b.entries[i].fromFileSection) {
      return false;
    }
  }
  return a.models == b.models && a.firmwareVersion == b.firmwareVersion &&
         a.requiredCapacity == b.requiredCapacity;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64;
  corvane::FirmwarePackage record;
  BytesSource source(data + 1, size - 1, chunk);
  const int32_t r = corvane::ParseFirmwareDescriptor(corvane::Strings(), source, record);
  Check(r == 0 || r == corvane::DESC_INVALID);
  Check(record.descriptorRead);

  corvane::FirmwarePackage whole;
  BytesSource all(data + 1, size - 1, size);
  Check(corvane::ParseFirmwareDescriptor(corvane::Strings(), all, whole) == r);
  Check(SameRecord(record, whole));

  if (r == 0) {
    Check(!record.entries.empty() && !record.models.empty());
    Check(record.firmwareVersion.has_value() && record.requiredCapacity > 0);
  }
  for (const corvane::PackageEntry& e : record.entries) CheckValue(e.name);
  for (const std::string& m : record.models) CheckValue(m);
  if (record.firmwareVersion) CheckValue(*record.firmwareVersion);
  return 0;
}
