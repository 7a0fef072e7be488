// The wizard's receive stream driven by a script of calls, as a base library might make
// them: the input's bytes are read from the back as the script (which call) and from the
// front as the arguments (counts, positions, origins, data).
//
// Input: any bytes. Each step takes one choice byte: 0 open, 1 close, 2 read, 3 write,
// 4 seek, 5 tell, 6 grow; counts and offsets are 32-bit words from the front (a count is
// cut to 64 KiB for reads and writes, so a run stays small).
//
// Checks beyond the sanitizers: a read never moves more than asked nor past the last
// written byte, and returns exactly the bytes written there (or zeros where nothing was);
// the position always lies inside the buffer; capacities grow in whole KiB by the growth
// rule and never past the stream's limit; an error changes neither position nor buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "corvane/streams.h"
#include "fuzz_input.h"

namespace {

using corvane::MemoryStream;

struct Shadow {
  std::vector<uint8_t> bytes;  // what was written since open, zeros elsewhere
  void Put(uint32_t at, const uint8_t* data, uint32_t n) {
    if (bytes.size() < uint64_t{at} + n) bytes.resize(uint64_t{at} + n, 0);
    std::memcpy(bytes.data() + at, data, n);
  }
  uint8_t At(uint64_t i) const { return i < bytes.size() ? bytes[i] : 0; }
};

void CheckShape(const MemoryStream& s) {
  if (s.capacity % corvane::kMemoryStreamStep != 0) fuzz::fail("capacity not in whole KiB");
  if (s.capacity > corvane::kMemoryStreamLimit) fuzz::fail("capacity past the limit");
  if (s.capacity != 0 && s.pos >= s.capacity) fuzz::fail("position outside the buffer");
  if (s.written && s.capacity != 0 && static_cast<int64_t>(s.last) >= int64_t{s.capacity}) {
    fuzz::fail("last outside the buffer");
  }
  if (s.capacity != 0 && s.allocated != s.capacity) fuzz::fail("allocated differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  MemoryStream s;
  Shadow shadow;
  bool open = false;
  for (int step = 0; step < 512 && !in.empty(); ++step) {
    const uint8_t op = static_cast<uint8_t>(in.choice() % 7);
    const uint32_t posBefore = s.pos;
    const uint32_t capBefore = s.capacity;
    // After a close the kept buffer is taken up again before anything grows.
    const uint32_t baseBefore = std::max(s.capacity, s.allocated);
    switch (op) {
      case 0: {
        const uint32_t e = corvane::MemoryStreamOpen(s, in.u32());
        if (e == 0 && (s.capacity != 1024 || s.pos != 0 || s.last != 0)) fuzz::fail("open");
        shadow.bytes.clear();
        open = e == 0;
        break;
      }
      case 1:
        corvane::MemoryStreamClose(s);
        open = false;
        break;
      case 2: {
        uint32_t count = in.u32();
        const uint32_t asked = count;
        std::vector<uint8_t> out(std::min<uint32_t>(count, 65536) + 16, 0xA5);
        if (count > out.size()) count = static_cast<uint32_t>(out.size());
        const uint32_t want = count;
        if (corvane::MemoryStreamRead(s, out.data(), &count) != 0) fuzz::fail("read error");
        if (count > want || count > asked) fuzz::fail("read more than asked");
        if (count > 0) {
          if (!s.written) fuzz::fail("read from an unwritten stream");
          if (int64_t{posBefore} + count - 1 > s.last) fuzz::fail("read past last");
          for (uint32_t i = 0; i < count; ++i) {
            if (out[i] != shadow.At(uint64_t{posBefore} + i)) fuzz::fail("read wrong bytes");
          }
          if (s.pos != posBefore + count) fuzz::fail("read moved pos wrongly");
        } else if (s.pos != posBefore) {
          fuzz::fail("empty read moved pos");
        }
        for (size_t i = count; i < out.size(); ++i) {
          if (out[i] != 0xA5) fuzz::fail("read wrote past its count");
        }
        break;
      }
      case 3: {
        const uint32_t n = in.u32() % 65537;
        fuzz::Bytes bytes = in.bytes(n);
        bytes.resize(n, 0x5A);
        uint32_t count = n;
        const uint32_t e = corvane::MemoryStreamWrite(s, bytes.data(), &count);
        if (e == 0) {
          if (count != n) fuzz::fail("write count");
          if (n > 0) {
            shadow.Put(posBefore, bytes.data(), n);
            if (s.last != static_cast<int32_t>(posBefore + n - 1)) fuzz::fail("write last");
          }
        } else if (s.pos != posBefore || s.capacity != capBefore) {
          fuzz::fail("failed write changed the stream");
        }
        break;
      }
      case 4: {
        const uint32_t origin = in.u32();
        const int32_t offset = static_cast<int32_t>(in.u32());
        const uint32_t e = corvane::MemoryStreamSeek(s, origin, offset);
        if (e != 0 && (s.pos != posBefore || s.capacity != capBefore)) {
          fuzz::fail("failed seek changed the stream");
        }
        break;
      }
      case 5:
        if (corvane::MemoryStreamTell(s) != s.pos) fuzz::fail("tell");
        break;
      case 6: {
        const uint64_t end = in.u32() % (corvane::kMemoryStreamLimit + 4096u);
        const uint32_t e = corvane::MemoryStreamGrow(s, end);
        if (e == 0 && end >= baseBefore) {
          const uint64_t expected = baseBefore + ((end - baseBefore + 1024) & ~uint64_t{1023});
          if (s.capacity != expected) fuzz::fail("growth rule");
        }
        if (e == 0 && s.capacity <= end) fuzz::fail("grow left no room");
        break;
      }
    }
    (void)open;
    CheckShape(s);
  }
  return 0;
}
