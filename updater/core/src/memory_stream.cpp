// The growable receive buffer that the base library writes records into.
//
// The arithmetic is done in 64-bit signed numbers throughout: positions and lengths come
// from the base library, and in 32-bit unsigned arithmetic a read at a position past the
// last written byte (or of zero bytes) would turn into a huge length and copy past the
// buffer. Such a read moves nothing instead.
#include <algorithm>
#include <cstring>
#include <new>

#include "corvane/streams.h"

namespace corvane {

namespace {

uint32_t Fail(MemoryStream& s, uint32_t code) {
  if (s.error == 0) s.error = code;
  return code;
}

}  // namespace

uint32_t MemoryStreamGrow(MemoryStream& s, uint64_t end) {
  if (end < s.capacity) return 0;
  // Used again after a close without a new open: the buffer is still there and is taken
  // up again whole, so that nothing written before is lost.
  const uint64_t base = std::max(s.capacity, s.allocated);
  if (end < base) {
    s.capacity = static_cast<uint32_t>(base);
    return 0;
  }
  // The growth rule: add (end - capacity + 1024) rounded down to whole KiB, which is
  // always at least one KiB more than before and leaves room past `end`.
  const uint64_t wanted =
      base + ((end - base + kMemoryStreamStep) & ~uint64_t{kMemoryStreamStep - 1});
  if (wanted > kMemoryStreamLimit) return Fail(s, kStreamNoMemory);
  std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[wanted]);
  if (!grown) return Fail(s, kStreamNoMemory);
  // Zero-filled, so that a record read from bytes nobody wrote reads zeros, never stale
  // heap contents.
  std::memset(grown.get(), 0, wanted);
  if (s.allocated > 0 && s.data) std::memcpy(grown.get(), s.data.get(), s.allocated);
  s.data = std::move(grown);
  s.capacity = static_cast<uint32_t>(wanted);
  s.allocated = s.capacity;
  return 0;
}

uint32_t MemoryStreamOpen(MemoryStream& s, uint32_t /*mode*/) {
  // A second open starts over: the buffer of the first is released, not leaked.
  s.data.reset();
  s.capacity = 0;
  s.allocated = 0;
  s.pos = 0;
  s.last = 0;
  s.extent = 0;
  s.written = false;
  return MemoryStreamGrow(s, 0);  // one KiB, as every record fits in it
}

uint32_t MemoryStreamClose(MemoryStream& s) {
  // The buffer stays: the record is read from it after the base call returns.
  s.capacity = 0;
  s.pos = 0;
  s.last = 0;
  return 0;
}

uint32_t MemoryStreamRead(MemoryStream& s, uint8_t* buffer, uint32_t* count) {
  if (count == nullptr) return Fail(s, kStreamBadArgument);
  const int64_t wanted = *count;
  *count = 0;
  // Nothing written since open, nothing asked for, or the position is past the last
  // byte: no bytes.
  if (!s.written || wanted == 0 || !s.data) return 0;
  const int64_t available = int64_t{s.last} - int64_t{s.pos} + 1;
  if (available <= 0) return 0;
  if (buffer == nullptr) return Fail(s, kStreamBadArgument);
  int64_t n = std::min(wanted, available);
  // `last` always lies inside the buffer; this only guards the invariant.
  n = std::min<int64_t>(n, int64_t{s.allocated} - int64_t{s.pos});
  if (n <= 0) return 0;
  std::memcpy(buffer, s.data.get() + s.pos, static_cast<size_t>(n));
  s.pos += static_cast<uint32_t>(n);
  *count = static_cast<uint32_t>(n);
  return 0;
}

uint32_t MemoryStreamWrite(MemoryStream& s, const uint8_t* buffer, uint32_t* count) {
  if (count == nullptr) return Fail(s, kStreamBadArgument);
  const uint32_t n = *count;
  // A write of no bytes writes nothing; it does not move `last` before `pos`.
  if (n == 0) return 0;
  if (buffer == nullptr) {
    *count = 0;
    return Fail(s, kStreamBadArgument);
  }
  const uint64_t end = uint64_t{s.pos} + n;
  if (const uint32_t e = MemoryStreamGrow(s, end); e != 0) {
    *count = 0;
    return e;
  }
  std::memcpy(s.data.get() + s.pos, buffer, n);
  s.last = static_cast<int32_t>(end - 1);  // end < kMemoryStreamLimit: fits
  s.pos = static_cast<uint32_t>(end);
  s.extent = std::max(s.extent, s.pos);
  s.written = true;
  return 0;
}

uint32_t MemoryStreamSeek(MemoryStream& s, uint32_t origin, int32_t offset) {
  int64_t base = 0;
  switch (origin & 0xffff) {
    case 1:
      base = 0;
      break;
    case 2:
      base = s.pos;
      break;
    case 3:
      base = s.last;
      break;
    default:
      return kStreamBadArgument;
  }
  const int64_t target = base + offset;
  // Before the start is no position at all (in 32-bit unsigned arithmetic it would ask
  // for a buffer of nearly 4 GiB).
  if (target < 0) return kStreamSeekFailed;
  if (const uint32_t e = MemoryStreamGrow(s, static_cast<uint64_t>(target)); e != 0) return e;
  s.pos = static_cast<uint32_t>(target);
  return 0;
}

uint32_t MemoryStreamTell(const MemoryStream& s) { return s.pos; }

}  // namespace corvane
