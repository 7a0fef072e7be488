// The two kinds of stream a client hands to the base library, as the wizard builds
// them: a file stream over a local file and a growable memory stream. Each records the
// calls it got, and a file stream can be told to fail, so that tests see what the
// base library does with a stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driverbase/qzl_base_api.h"

namespace dbtest {

// Wraps a stdio file. callbacks() hands out this object's address as context, so the object must
// stay in place while the library holds the callbacks.
struct FileStream {
  std::string path;
  std::FILE* file = nullptr;
  // Calls seen.
  int opens = 0;
  int closes = 0;
  // Records the full mode, though Open checks only its low 16 bits.
  uint32_t last_open_mode = 0;
  std::vector<uint32_t> progress;
  uint64_t bytes_read = 0;
  // Faults: the open fails; the read fails once this many bytes were read.
  bool fail_open = false;
  // A negative value turns the read fault off.
  int64_t fail_read_after = -1;
  // tell() reports this many bytes more than there are (a file that shrinks meanwhile).
  uint32_t tell_extra = 0;

  // Fills a StreamCallbacks with this object as context and the static functions as entries.
  StreamCallbacks callbacks() {
    StreamCallbacks s{};
    s.context = this;
    s.reserved = kStreamReservedByte;
    s.layout = kStreamLayoutByte;
    s.kind = kStreamKindFile;
    s.open = &Open;
    s.close = &Close;
    s.read = &Read;
    s.write = &Write;
    s.seek = &Seek;
    s.tell = &Tell;
    s.progress = &Progress;
    return s;
  }

  static FileStream* self(void* context) { return static_cast<FileStream*>(context); }
  // Opens a file only for the read mode. Any other low-16-bit mode, or fail_open, leaves file null
  // and reports kStreamErrOpen. The return value always equals *error.
  static uint32_t Open(void* context, uint32_t mode, uint32_t* error) {
    FileStream* s = self(context);
    ++s->opens;
    s->last_open_mode = mode;
    const char* how = (mode & 0xFFFF) == kStreamOpenRead ? "rb" : nullptr;
    s->file = s->fail_open || how == nullptr ? nullptr : std::fopen(s->path.c_str(), how);
    *error = s->file != nullptr ? 0 : kStreamErrOpen;
    return *error;
  }
  static uint32_t Close(void* context, uint32_t* error) {
    FileStream* s = self(context);
    ++s->closes;
    *error = s->file != nullptr && std::fclose(s->file) == 0 ? 0 : kStreamErrClose;
    s->file = nullptr;
    return *error;
  }
  static uint32_t Read(void* context, void* buffer, uint32_t* count, uint32_t* error) {
    FileStream* s = self(context);
    // The fault fires once a read would carry the running total past fail_read_after. For example,
    // with a limit of 100, 64 bytes already read and 64 requested, 128 > 100, so the read fails. A
    // limit of 0 fails the first nonzero read.
    if (s->fail_read_after >= 0 && s->bytes_read + *count > uint64_t(s->fail_read_after)) {
      *count = 0xFFFFFFFF;
      *error = kStreamErrRead;
      return *error;
    }
    // A short read at end of file is not an error: count becomes the number of bytes actually
    // read.
    const size_t n = std::fread(buffer, 1, *count, s->file);
    s->bytes_read += n;
    *count = static_cast<uint32_t>(n);
    *error = std::ferror(s->file) ? kStreamErrRead : 0;
    return *error;
  }
  // Writing is always refused, so this stream can only be a source.
  static uint32_t Write(void*, const void*, uint32_t* count, uint32_t* error) {
    *count = 0xFFFFFFFF;
    *error = kStreamErrWrite;
    return *error;
  }
  static uint32_t Seek(void* context, uint32_t origin, int32_t offset, uint32_t* error) {
    // The low 16 bits choose the origin. An unknown origin reports kStreamErrMode without touching
    // the file.
    const int whence = (origin & 0xFFFF) == kStreamSeekSet       ? SEEK_SET
                       : (origin & 0xFFFF) == kStreamSeekCurrent ? SEEK_CUR
                       : (origin & 0xFFFF) == kStreamSeekEnd     ? SEEK_END
                                                                 : -1;
    if (whence < 0) {
      *error = kStreamErrMode;
    } else {
      *error = std::fseek(self(context)->file, offset, whence) == 0 ? 0 : kStreamErrSeek;
    }
    return *error;
  }
  static uint32_t Tell(void* context, uint32_t* error) {
    const long position = std::ftell(self(context)->file);
    *error = position >= 0 ? 0 : kStreamErrTell;
    // A successful position has tell_extra added: position 150000 with tell_extra 10 reports
    // 150010. A failed ftell returns 0.
    return position >= 0 ? static_cast<uint32_t>(position) + self(context)->tell_extra : 0;
  }
  static uint32_t Progress(void* context, uint32_t value, uint32_t* error) {
    // Values are kept in the order they arrive.
    self(context)->progress.push_back(value);
    *error = 0;
    return 0;
  }
};

// The receive stream: grows in whole KiB from 1024 bytes.
struct MemoryStream {
  // data.size() is the capacity, not the length. The content ends at last, which is -1 while
  // nothing has been written.
  std::vector<uint8_t> data;
  uint32_t pos = 0;
  int32_t last = -1;
  int opens = 0;
  int closes = 0;

  StreamCallbacks callbacks() {
    StreamCallbacks s{};
    s.context = this;
    s.reserved = kStreamReservedByte;
    s.layout = kStreamLayoutByte;
    s.kind = kStreamKindMemory;
    s.open = &Open;
    s.close = &Close;
    s.read = &Read;
    s.write = &Write;
    s.seek = &Seek;
    s.tell = &Tell;
    s.progress = &Progress;
    return s;
  }

  static MemoryStream* self(void* context) { return static_cast<MemoryStream*>(context); }
  static uint32_t Open(void* context, uint32_t, uint32_t* error) {
    MemoryStream* s = self(context);
    ++s->opens;
    // Each open discards earlier content and starts again from 1024 zero bytes.
    s->data.assign(1024, 0);
    s->pos = 0;
    s->last = -1;
    *error = 0;
    return 0;
  }
  static uint32_t Close(void* context, uint32_t* error) {
    ++self(context)->closes;
    *error = 0;
    return 0;
  }
  static uint32_t Read(void* context, void* buffer, uint32_t* count, uint32_t* error) {
    MemoryStream* s = self(context);
    // Reads stop after the last written byte. While last is -1, end is 0, so nothing is returned.
    const uint32_t end = static_cast<uint32_t>(s->last + 1);
    const uint32_t n = s->pos >= end ? 0 : std::min(*count, end - s->pos);
    std::memcpy(buffer, s->data.data() + s->pos, n);
    s->pos += n;
    *count = n;
    *error = 0;
    return 0;
  }
  static uint32_t Write(void* context, const void* buffer, uint32_t* count, uint32_t* error) {
    MemoryStream* s = self(context);
    // Grows to the multiple of 1024 just above pos + count. For example, pos 1000 and count 100:
    // 1100 ≥ 1024, so (2124 & ~1023) = 2048. Because the test is >=, at least one zero byte always
    // follows the written data.
    if (s->pos + *count >= s->data.size()) s->data.resize((s->pos + *count + 1024) & ~1023u);
    std::memcpy(s->data.data() + s->pos, buffer, *count);
    // last marks the end of this write, even if an earlier write reached further.
    s->last = static_cast<int32_t>(s->pos + *count - 1);
    s->pos += *count;
    *error = 0;
    return 0;
  }
  // Seeking is not supported and always reports kStreamErrMode.
  static uint32_t Seek(void*, uint32_t, int32_t, uint32_t* error) {
    *error = kStreamErrMode;
    return *error;
  }
  static uint32_t Tell(void* context, uint32_t* error) {
    *error = 0;
    return self(context)->pos;
  }
  static uint32_t Progress(void*, uint32_t, uint32_t* error) {
    *error = 0;
    return 0;
  }

  // Assembles four bytes at offset as a little-endian value, whatever last says.
  uint32_t u32(size_t offset) const {
    return uint32_t{data[offset]} | uint32_t{data[offset + 1]} << 8 |
           uint32_t{data[offset + 2]} << 16 | uint32_t{data[offset + 3]} << 24;
  }
  // Reads up to the first zero byte. The zero left after the written data ends a string that was
  // written last.
  std::string text(size_t offset) const {
    return std::string(reinterpret_cast<const char*>(data.data() + offset));
  }
};

}  // namespace dbtest
