// The stream over a local file that SendFile reads the firmware through.
//
// Files are always moved as raw bytes (no line-end translation) and are opened through
// the platform, which never follows a link planted under the file's name.
#include <cerrno>
#include <limits>

#include "corvane/streams.h"
#include "platform/files.h"

namespace corvane {

FileStream::FileStream() = default;
FileStream::~FileStream() = default;

uint32_t FileStreamOpen(FileStream& s, uint32_t mode) {
  s.file.reset();
  std::unique_ptr<plat::File> file;
  int rc = 0;
  switch (mode & 0xffff) {
    case 1:
      rc = plat::File::open(s.localPath, plat::File::Access::kRead, &file);
      break;
    case 2:
      rc = plat::File::open(s.localPath, plat::File::Access::kReadWrite, &file);
      if (rc == ENOENT) {
        rc = plat::File::open(s.localPath, plat::File::Access::kCreateNew, &file, 0666);
        // Created for writing only: open it again for both directions.
        if (rc == 0) {
          file.reset();
          rc = plat::File::open(s.localPath, plat::File::Access::kReadWrite, &file);
        }
      }
      break;
    case 3:
      rc = plat::File::open(s.localPath, plat::File::Access::kCreateNew, &file, 0666);
      if (rc == EEXIST) {
        rc = plat::File::open(s.localPath, plat::File::Access::kReadWrite, &file);
        if (rc == 0) rc = file->truncate(0);
      }
      break;
    default:
      return kStreamBadArgument;
  }
  if (rc != 0) return kFileOpenFailed;
  s.file = std::move(file);
  return 0;
}

uint32_t FileStreamClose(FileStream& s) {
  if (!s.file) return kFileCloseFailed;
  s.file.reset();
  return 0;
}

uint32_t FileStreamRead(FileStream& s, uint8_t* buffer, uint32_t* count) {
  if (count == nullptr) return kFileReadFailed;
  const uint32_t wanted = *count;
  *count = std::numeric_limits<uint32_t>::max();  // -1 until the read succeeded
  if (!s.file || (buffer == nullptr && wanted > 0)) return kFileReadFailed;
  size_t got = 0;
  if (wanted > 0 && s.file->read(buffer, wanted, &got) != 0) return kFileReadFailed;
  *count = static_cast<uint32_t>(got);
  return 0;
}

uint32_t FileStreamWrite(FileStream& s, const uint8_t* buffer, uint32_t* count) {
  if (count == nullptr) return kFileWriteFailed;
  const uint32_t wanted = *count;
  *count = std::numeric_limits<uint32_t>::max();
  if (!s.file || (buffer == nullptr && wanted > 0)) return kFileWriteFailed;
  if (wanted > 0 && s.file->write(buffer, wanted) != 0) return kFileWriteFailed;
  *count = wanted;
  return 0;
}

uint32_t FileStreamSeek(FileStream& s, uint32_t origin, int32_t offset) {
  plat::File::Origin from = plat::File::Origin::kStart;
  switch (origin & 0xffff) {
    case 1:
      from = plat::File::Origin::kStart;
      break;
    case 2:
      from = plat::File::Origin::kCurrent;
      break;
    case 3:
      from = plat::File::Origin::kEnd;
      break;
    default:
      return kStreamBadArgument;
  }
  if (!s.file || s.file->seek(offset, from) != 0) return kFileSeekFailed;
  return 0;
}

uint32_t FileStreamTell(FileStream& s, uint32_t* error) {
  uint64_t position = 0;
  // A position that the 32-bit answer cannot hold is a failure, not a wrapped number.
  if (!s.file || s.file->seek(0, plat::File::Origin::kCurrent, &position) != 0 ||
      position > std::numeric_limits<uint32_t>::max()) {
    if (error != nullptr) *error = kFileTellFailed;
    return std::numeric_limits<uint32_t>::max();
  }
  if (error != nullptr) *error = 0;
  return static_cast<uint32_t>(position);
}

uint32_t FileStreamProgress(FileStream& s, uint32_t value) {
  if (s.progress != nullptr) s.progress(value);
  return 0;
}

}  // namespace corvane
