// Reading FirmInfo.txt and finding the package's entries.
#include "corvane/descriptor.h"

#include <climits>
#include <memory>
#include <new>

#include "platform/files.h"

namespace corvane {
namespace {

// Paths and lines were held in 260-byte buffers; a path that does not fit whole is refused
// (a cut path would name another file).
constexpr size_t kPathMax = 259;
// One read of a line takes at most this many bytes (the buffer less its NUL).
constexpr size_t kLinePiece = 259;

bool Join(const std::string& folder, std::string_view name, std::string* out) {
  if (folder.empty() || folder.size() + 1 + name.size() > kPathMax) return false;
  *out = folder;
  if (out->back() != '/') *out += '/';
  *out += name;
  return true;
}

// The platform's text mode as the descriptor was read in: lines of at most 259 bytes, a
// carriage return before a line feed dropped. The end of the file counts as soon as a read
// runs into it, as with a stream's end-of-file flag.
class TextLines {
 public:
  enum class Result { kLine, kEnd, kError };

  explicit TextLines(DescriptorSource& source) : source_(source) {}

  Result Next(std::string* line) {
    line->clear();
    while (line->size() < kLinePiece) {
      int c = Get();
      if (c == kEof) return Result::kEnd;
      if (c == kErr) return Result::kError;
      if (c == '\r') {
        const int d = Peek();
        if (d == kErr) return Result::kError;
        if (d == '\n') c = Get();
      }
      line->push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
    return Result::kLine;
  }

 private:
  static constexpr int kEof = -1;
  static constexpr int kErr = -2;

  int Fill() {
    if (pos_ < len_) return 0;
    if (at_end_) return kEof;
    size_t got = 0;
    if (source_.Read(buffer_, sizeof buffer_, &got) != 0) return kErr;
    if (got == 0) {
      at_end_ = true;
      return kEof;
    }
    pos_ = 0;
    len_ = got;
    return 0;
  }
  int Get() {
    if (int r = Fill(); r != 0) return r;
    return static_cast<unsigned char>(buffer_[pos_++]);
  }
  // The next byte without taking it; looking past the end is not yet reaching it (a carriage
  // return at the very end stays part of its line).
  int Peek() {
    int r = Fill();
    if (r == kEof) return kEof;
    if (r != 0) return r;
    return static_cast<unsigned char>(buffer_[pos_]);
  }

  DescriptorSource& source_;
  char buffer_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool at_end_ = false;
};

class FileSource : public DescriptorSource {
 public:
  explicit FileSource(std::unique_ptr<plat::File> file) : file_(std::move(file)) {}
  int Read(char* buffer, size_t size, size_t* got) override {
    return file_->read(buffer, size, got);
  }

 private:
  std::unique_ptr<plat::File> file_;
};

// A text loaded into a 260-byte buffer keeps at most 259 bytes.
std::string SectionName(const StringTable& strings, uint32_t id) {
  std::string_view t = strings.Text(id);
  return std::string(t.substr(0, std::min(t.size(), kLinePiece)));
}

// The leading backslash of a text such as "\FirmInfo.txt" is the path separator.
std::string_view FileNameOfText(std::string_view text) {
  while (!text.empty() && (text.front() == '\\' || text.front() == '/')) text.remove_prefix(1);
  return text;
}

bool HasWildcard(std::string_view name) {
  return name.find_first_of("*?") != std::string_view::npos;
}

// A descriptor names entries of the package folder itself; a name that would reach
// elsewhere names none.
bool IsSingleEntryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> CopyDescriptorValue(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return std::string(line);
}

int32_t ParseCapacity(std::string_view line) {
  if (line.empty()) return -1;
  line.remove_suffix(1);
  size_t i = 0;
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (i < line.size() && is_space(line[i])) ++i;
  bool negative = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
  // The conversion of the platform the packages were written for works in 32 bits and
  // holds an out-of-range number at the nearest end of the range.
  int64_t value = 0;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    value = value * 10 + (line[i] - '0');
    if (value > int64_t{INT32_MAX} + 1) value = int64_t{INT32_MAX} + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  return static_cast<int32_t>(value);
}

int32_t ParseFirmwareDescriptor(const StringTable& strings, DescriptorSource& source,
                                FirmwarePackage& package) {
  package.descriptorRead = true;
  const std::string names[] = {
      SectionName(strings, text::kSectionFolders), SectionName(strings, text::kSectionFiles),
      SectionName(strings, text::kSectionModels), SectionName(strings, text::kSectionVersion),
      SectionName(strings, text::kSectionCapacity)};
  enum Section { kNone = 0, kFolders = 1, kModels = 2, kVersion = 3, kCapacity = 4, kFiles = 5 };
  const Section sections[] = {kFolders, kFiles, kModels, kVersion, kCapacity};

  TextLines lines(source);
  std::string piece;
  Section s = kNone;
  try {
    for (;;) {
      const TextLines::Result r = lines.Next(&piece);
      if (r == TextLines::Result::kEnd) {
        const bool complete = !package.entries.empty() && !package.models.empty() &&
                              package.firmwareVersion.has_value() && package.requiredCapacity != 0;
        return complete ? 0 : DESC_INVALID;
      }
      if (r == TextLines::Result::kError) return DESC_READ_ERROR;
      // The line was a C string: a NUL ends it.
      std::string_view line(piece.c_str());
      const char first = line.empty() ? '\0' : line.front();
      if (first == '-' || first == '\n') {
        s = kNone;
        continue;
      }
      if (first == '[') {
        s = kNone;
        for (size_t i = 0; i < std::size(names) && s == kNone; ++i) {
          if (line.find(names[i]) != std::string_view::npos) s = sections[i];
        }
        if (s == kNone) return DESC_INVALID;
        continue;
      }
      switch (s) {
        case kNone:
          break;
        case kFolders:
        case kFiles: {
          PackageEntry entry;
          entry.name = *CopyDescriptorValue(line);
          entry.fromFileSection = s == kFiles;
          package.entries.push_back(std::move(entry));
          break;
        }
        case kModels:
          package.models.push_back(*CopyDescriptorValue(line));
          break;
        case kVersion:
          if (package.firmwareVersion.has_value()) return DESC_INVALID;
          package.firmwareVersion = CopyDescriptorValue(line);
          break;
        case kCapacity:
          if (package.requiredCapacity > 0) return DESC_INVALID;
          package.requiredCapacity = ParseCapacity(line);
          if (package.requiredCapacity <= 0) return DESC_INVALID;
          break;
      }
    }
  } catch (const std::bad_alloc&) {
    return DESC_NO_MEMORY;
  }
}

int32_t ReadFirmwareDescriptor(const StringTable& strings, FirmwarePackage& package) {
  const std::string folder = PackageFolder();
  const std::string_view fileName = FileNameOfText(strings.Text(text::kDescriptorName));
  std::string path;
  // A path that does not fit names no file that can be opened.
  if (fileName.empty() || !Join(folder, fileName, &path)) return DESC_NOT_FOUND;
  plat::FoundEntry found;
  if (plat::lookup_name(folder, std::string(fileName), plat::NameCase::kBlind, &found) == 0 &&
      !Join(folder, found.name, &path)) {
    return DESC_NOT_FOUND;
  }
  std::unique_ptr<plat::File> file;
  if (plat::File::open(path, plat::File::Access::kRead, &file) != 0) return DESC_NOT_FOUND;
  FileSource source(std::move(file));
  return ParseFirmwareDescriptor(strings, source, package);
}

int32_t ReadFirmwareDescriptor(FirmwarePackage& package) {
  return ReadFirmwareDescriptor(Strings(), package);
}

int32_t ScanPackageEntries(FirmwarePackage& package) {
  constexpr int32_t kMissing = 27;
  const std::string folder = PackageFolder();
  for (PackageEntry& entry : package.entries) {
    std::string path;
    if (!IsSingleEntryName(entry.name) || !Join(folder, entry.name, &path)) return kMissing;
    plat::FoundEntry hit;
    int r;
    if (HasWildcard(entry.name)) {
      // An exact spelling first, as for a plain name.
      r = plat::find_first(path, plat::NameCase::kExact, &hit);
      if (r != 0) r = plat::find_first(path, plat::NameCase::kBlind, &hit);
    } else {
      r = plat::lookup_name(folder, entry.name, plat::NameCase::kBlind, &hit);
    }
    if (r != 0) return kMissing;
    // A link could make the wizard, which runs with administrator rights, copy any file
    // of the machine onto the card; a special file (a FIFO) would stall the copy. Neither
    // is a package entry.
    if (hit.kind != plat::EntryKind::kFile && hit.kind != plat::EntryKind::kFolder) {
      return kMissing;
    }
    entry.localName = hit.name;
    if (hit.kind == plat::EntryKind::kFile) {
      entry.isFile = true;
      entry.sizeLow = static_cast<uint32_t>(hit.size);
      entry.sizeHigh = static_cast<uint32_t>(hit.size >> 32);
    }
  }
  return 0;
}

}  // namespace corvane
