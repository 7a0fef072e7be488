// The two kinds of stream the wizard hands to the driver's base library.
//
// A base call that moves bytes does not take a buffer or a file: it takes a set of seven
// callbacks (open, close, read, write, seek, tell, progress) over a context, and drives
// them itself. The wizard has two contexts:
//   FileStream    over a local file, for SendFile (the base library reads the file);
//   MemoryStream  a growable buffer, for ReadCardInfo (the base library writes a record).
//
// Every operation below returns the stream's error value: 0 for success, otherwise one of
// the codes named here. The callbacks that the base library receives (binding.cpp) are
// thin trampolines over these functions.
//
// Thread-safety: a stream belongs to the one base call it was built for and is used by
// the thread that makes that call; none of these types is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace plat {
class File;
}

namespace corvane {

// ---- Error values of the streams (32-bit, as the base library passes them on) ----
constexpr uint32_t kStreamBadArgument = 0x3000060;  // unknown mode or origin
constexpr uint32_t kFileOpenFailed = 0xa3;
constexpr uint32_t kFileCloseFailed = 0xa4;
constexpr uint32_t kFileReadFailed = 0x27;
constexpr uint32_t kFileWriteFailed = 0x28;
constexpr uint32_t kFileSeekFailed = 0x30000a5;
constexpr uint32_t kFileTellFailed = 0x30000a6;
// A memory stream whose buffer cannot be allocated (or would pass kMemoryStreamLimit).
// Its low 16 bits (42) are the base library's "out of memory", so the user is told that.
constexpr uint32_t kStreamNoMemory = 0x300002a;
// A memory-stream seek to a position before the start of the buffer.
constexpr uint32_t kStreamSeekFailed = 0x30000a5;

// Stream kinds, as the callback set names them.
constexpr uint16_t kStreamKindMemory = 1;
constexpr uint16_t kStreamKindFile = 3;

// ---- MemoryStream ----

// Size of the first buffer, and the step in which it grows.
constexpr uint32_t kMemoryStreamStep = 1024;
// The records the base library writes are a few dozen bytes. A buffer is never made
// larger than this, so a runaway seek or write is an error of the stream instead of a
// request for gigabytes.
constexpr uint32_t kMemoryStreamLimit = 16u * 1024 * 1024;

struct MemoryStream {
  int32_t last = 0;       // index of the last byte of the latest write
  uint32_t pos = 0;       // current position
  uint32_t capacity = 0;  // size of `data` (0 again after close, while `data` stays)
  std::unique_ptr<uint8_t[]> data;

  // Bookkeeping of the sound forms (not visible to the base library):
  uint32_t allocated = 0;  // real size of `data`, kept across close
  uint32_t extent = 0;     // end of the furthest write since open: bytes that were written
  bool written = false;    // some byte was written since open
  uint32_t error = 0;      // first error the stream reported; the record is then not read
};

uint32_t MemoryStreamOpen(MemoryStream& s, uint32_t mode);
uint32_t MemoryStreamClose(MemoryStream& s);
// *count is the request on entry and the number of bytes moved on return.
uint32_t MemoryStreamRead(MemoryStream& s, uint8_t* buffer, uint32_t* count);
uint32_t MemoryStreamWrite(MemoryStream& s, const uint8_t* buffer, uint32_t* count);
uint32_t MemoryStreamSeek(MemoryStream& s, uint32_t origin, int32_t offset);
uint32_t MemoryStreamTell(const MemoryStream& s);
// Makes the buffer hold more than `end` bytes (the growth rule); kStreamNoMemory when
// that cannot be done, and then nothing changes.
uint32_t MemoryStreamGrow(MemoryStream& s, uint64_t end);

// ---- FileStream ----

using ProgressFunction = void (*)(uint32_t value);

struct FileStream {
  std::string localPath;                // the local file ('/' separators)
  ProgressFunction progress = nullptr;  // gets what the base library reports, or none
  std::unique_ptr<plat::File> file;     // open between open and close

  FileStream();
  ~FileStream();
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;
};

// Modes (low 16 bits): 1 read only; 2 read and write, created when missing; 3 write only,
// created when missing and truncated.
uint32_t FileStreamOpen(FileStream& s, uint32_t mode);
uint32_t FileStreamClose(FileStream& s);
uint32_t FileStreamRead(FileStream& s, uint8_t* buffer, uint32_t* count);
uint32_t FileStreamWrite(FileStream& s, const uint8_t* buffer, uint32_t* count);
// Origins (low 16 bits): 1 from the start, 2 from the current position, 3 from the end.
uint32_t FileStreamSeek(FileStream& s, uint32_t origin, int32_t offset);
uint32_t FileStreamTell(FileStream& s, uint32_t* error);
uint32_t FileStreamProgress(FileStream& s, uint32_t value);

}  // namespace corvane
