// The receive stream: its callbacks, the growth rule, and the reads that must move
// nothing (no negative length in unsigned arithmetic, nothing from an unwritten stream).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "corvane/streams.h"

namespace corvane {
namespace {

// Bytes(n, first) counts up from `first` and wraps at 256, so read-back positions can be told
// apart: Bytes(3, 50) is 50, 51, 52.
std::vector<uint8_t> Bytes(size_t n, uint8_t first = 1) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// Checks that a successful write echoes the full count and a failed one reports 0, then hands back
// the result code.
uint32_t Write(MemoryStream& s, const std::vector<uint8_t>& b) {
  uint32_t count = static_cast<uint32_t>(b.size());
  const uint32_t e = MemoryStreamWrite(s, b.data(), &count);
  EXPECT_EQ(count, e == 0 ? b.size() : 0u);
  return e;
}

TEST(MemoryStream, OpenGivesOneKiBAtTheStart) {
  MemoryStream s;
  ASSERT_EQ(MemoryStreamOpen(s, 3), 0u);
  EXPECT_EQ(s.capacity, 1024u);
  EXPECT_EQ(s.pos, 0u);
  EXPECT_EQ(s.last, 0);
  ASSERT_TRUE(s.data);
}

// After 10 bytes written at 0, `last` is the index of the final byte (9) and `pos` is one past it
// (10).
TEST(MemoryStream, WriteMovesLastAndPos) {
  MemoryStream s;
  ASSERT_EQ(MemoryStreamOpen(s, 3), 0u);
  ASSERT_EQ(Write(s, Bytes(10)), 0u);
  EXPECT_EQ(s.last, 9);
  EXPECT_EQ(s.pos, 10u);
  // From the end: `last` is the base.
  ASSERT_EQ(MemoryStreamSeek(s, 3, 0), 0u);
  EXPECT_EQ(MemoryStreamTell(s), 9u);
  // 9 - 4 = 5.
  ASSERT_EQ(MemoryStreamSeek(s, 2, -4), 0u);
  EXPECT_EQ(MemoryStreamTell(s), 5u);
  ASSERT_EQ(MemoryStreamSeek(s, 1, 2), 0u);
  EXPECT_EQ(MemoryStreamTell(s), 2u);
  uint8_t out[16] = {};
  uint32_t count = sizeof out;
  // A read from 2 returns bytes 2 through 9, that is 9 - 2 + 1 = 8 of them. Their values are 3 to
  // 10 because Bytes starts at 1, and `pos` ends one past `last`.
  ASSERT_EQ(MemoryStreamRead(s, out, &count), 0u);
  EXPECT_EQ(count, 8u);  // bytes 2..9
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[7], 10);
  EXPECT_EQ(s.pos, 10u);
}

// In every case the capacity must exceed the position reached after the step (the seek target, or
// at + count). When it does not, the capacity becomes the next multiple of 1024 above that
// position: a seek to 5000 gives 4 * 1024 = 4096, which is too small, so 5120. A write of 1024
// bytes at 0 reaches 1024 and gives 2048.
TEST(MemoryStream, GrowthRule) {
  struct Case {
    const char* what;
    uint32_t startCapacity;  // reached by a seek before the step
    bool seek;               // the step: a seek to `at`, or a write of `count` at `at`
    uint32_t at;
    uint32_t count;
    uint32_t capacity;  // after the step
  };
  const Case cases[] = {
      {"1024 bytes at 0 of 1024", 1024, false, 0, 1024, 2048},
      {"1023 bytes at 0 of 1024 fit", 1024, false, 0, 1023, 1024},
      {"1 byte at 2047 of 2048", 2048, false, 2047, 1, 3072},
      {"seek to 5000 in 1024", 1024, true, 5000, 0, 5120},
      {"seek to 1023 in 1024 fits", 1024, true, 1023, 0, 1024},
      {"seek to 1024 in 1024", 1024, true, 1024, 0, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryStream s;
    ASSERT_EQ(MemoryStreamOpen(s, 1), 0u);
    // Growing to cover position 2047 yields 2048, which sets the starting capacity for the 2048
    // case.
    if (c.startCapacity > s.capacity) {
      ASSERT_EQ(MemoryStreamGrow(s, c.startCapacity - 1), 0u);
      ASSERT_EQ(s.capacity, c.startCapacity);
    }
    if (c.seek) {
      ASSERT_EQ(MemoryStreamSeek(s, 1, static_cast<int32_t>(c.at)), 0u);
    } else {
      // Both branches seek to `at`; the write branch then writes `count` bytes from there.
      ASSERT_EQ(MemoryStreamSeek(s, 1, static_cast<int32_t>(c.at)), 0u);
      ASSERT_EQ(Write(s, Bytes(c.count)), 0u);
    }
    EXPECT_EQ(s.capacity, c.capacity);
  }
}

// 1000 bytes and then 3000 more reach 4000, which is above 3072, so the capacity becomes 4096. The
// first 1000 bytes must survive the reallocation.
TEST(MemoryStream, GrowingKeepsWhatWasWritten) {
  MemoryStream s;
  ASSERT_EQ(MemoryStreamOpen(s, 1), 0u);
  const auto first = Bytes(1000, 7);
  ASSERT_EQ(Write(s, first), 0u);
  ASSERT_EQ(Write(s, Bytes(3000, 9)), 0u);
  EXPECT_EQ(s.capacity, 4096u);
  EXPECT_EQ(std::memcmp(s.data.get(), first.data(), first.size()), 0);
}

// Every case must succeed with count 0, leave `pos` unchanged and leave the 0xEE sentinel in `out`
// untouched. The grown-buffer case seeks to 5000, past `last` 9, with count 0xffffffff, so a
// length worked out in unsigned arithmetic would wrap.
TEST(MemoryStream, ReadsThatMoveNothing) {
  struct Case {
    const char* what;
    uint32_t written;  // bytes written after open (0: none)
    int32_t seekTo;    // position before the read
    uint32_t count;
  };
  const Case cases[] = {
      {"nothing written", 0, 0, 16},
      {"nothing written, count 0", 0, 0, 0},
      {"count 0", 10, 0, 0},
      {"pos one past last", 10, 10, 16},
      {"pos far past last", 10, 900, 16},
      {"pos past last in a grown buffer", 10, 5000, 0xffffffffu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryStream s;
    ASSERT_EQ(MemoryStreamOpen(s, 1), 0u);
    if (c.written > 0) {
      ASSERT_EQ(Write(s, Bytes(c.written)), 0u);
    }
    ASSERT_EQ(MemoryStreamSeek(s, 1, c.seekTo), 0u);
    const uint32_t posBefore = s.pos;
    std::vector<uint8_t> out(32, 0xEE);
    uint32_t count = c.count;
    EXPECT_EQ(MemoryStreamRead(s, out.data(), &count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(s.pos, posBefore);
    EXPECT_EQ(out[0], 0xEE);
  }
}

// `last` follows the most recent write, not the highest byte ever written. After rewriting 3 bytes
// at 0, a read from 0 yields 3 bytes, even though 10 were written earlier.
TEST(MemoryStream, ReadIsBoundedByLastWrite) {
  MemoryStream s;
  ASSERT_EQ(MemoryStreamOpen(s, 1), 0u);
  ASSERT_EQ(Write(s, Bytes(10)), 0u);
  ASSERT_EQ(MemoryStreamSeek(s, 1, 0), 0u);
  ASSERT_EQ(Write(s, Bytes(3, 50)), 0u);  // `last` follows the latest write: 2
  EXPECT_EQ(s.last, 2);
  ASSERT_EQ(MemoryStreamSeek(s, 1, 0), 0u);
  uint8_t out[16] = {};
  uint32_t count = 16;
  ASSERT_EQ(MemoryStreamRead(s, out, &count), 0u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(out[0], 50);
}

// Origins 0 and 4 are bad arguments. An absolute -1, or 9 - 11 from the end, is a failed seek.
// None of these moves `pos`, grows the buffer or marks the stream in error.
TEST(MemoryStream, SeekErrorsChangeNothing) {
  MemoryStream s;
  ASSERT_EQ(MemoryStreamOpen(s, 1), 0u);
  ASSERT_EQ(Write(s, Bytes(10)), 0u);
  EXPECT_EQ(MemoryStreamSeek(s, 0, 0), kStreamBadArgument);
  EXPECT_EQ(MemoryStreamSeek(s, 4, 0), kStreamBadArgument);
  EXPECT_EQ(MemoryStreamSeek(s, 1, -1), kStreamSeekFailed);
  EXPECT_EQ(MemoryStreamSeek(s, 2, -11), kStreamSeekFailed);
  EXPECT_EQ(s.pos, 10u);
  EXPECT_EQ(s.capacity, 1024u);
  EXPECT_EQ(s.error, 0u);  // the record is still good
  // The origin is read from the low 16 bits.
  EXPECT_EQ(MemoryStreamSeek(s, 0x10001, 4), 0u);
  EXPECT_EQ(s.pos, 4u);
}

// A seek to kMemoryStreamLimit cannot be met by growing, so `pos` and the capacity are kept but
// the error is recorded. A later write that fits still succeeds and does not clear the error.
TEST(MemoryStream, ABufferThatCannotBeMadeIsAnErrorOfTheStream) {
  MemoryStream s;
  ASSERT_EQ(MemoryStreamOpen(s, 1), 0u);
  ASSERT_EQ(Write(s, Bytes(10)), 0u);
  EXPECT_EQ(MemoryStreamSeek(s, 1, static_cast<int32_t>(kMemoryStreamLimit)), kStreamNoMemory);
  EXPECT_EQ(s.pos, 10u);
  EXPECT_EQ(s.capacity, 1024u);
  EXPECT_EQ(s.error, kStreamNoMemory);  // sticky: the record will not be read
  uint32_t count = 1;
  const uint8_t b = 0;
  EXPECT_EQ(MemoryStreamWrite(s, &b, &count), 0u);  // at pos 10: fits
  EXPECT_EQ(s.error, kStreamNoMemory);
}

// Close resets the capacity, `pos` and `last` to 0 but keeps the buffer, with `extent` holding the
// 20 bytes written so the record can still be read.
TEST(MemoryStream, CloseKeepsTheBufferForTheRecord) {
  MemoryStream s;
  ASSERT_EQ(MemoryStreamOpen(s, 1), 0u);
  ASSERT_EQ(Write(s, Bytes(20, 40)), 0u);
  ASSERT_EQ(MemoryStreamClose(s), 0u);
  EXPECT_EQ(s.capacity, 0u);
  EXPECT_EQ(s.pos, 0u);
  EXPECT_EQ(s.last, 0);
  ASSERT_TRUE(s.data);
  EXPECT_EQ(s.data[19], 40 + 19);
  EXPECT_EQ(s.extent, 20u);
}

// A zero-byte write leaves `written` false. The following read then returns nothing, even though
// `last` 0 alone would look like one byte at index 0.
TEST(MemoryStream, ZeroByteWriteWritesNothing) {
  MemoryStream s;
  ASSERT_EQ(MemoryStreamOpen(s, 1), 0u);
  uint32_t count = 0;
  EXPECT_EQ(MemoryStreamWrite(s, nullptr, &count), 0u);
  EXPECT_FALSE(s.written);
  EXPECT_EQ(s.last, 0);
  uint8_t out[4];
  count = 4;
  EXPECT_EQ(MemoryStreamRead(s, out, &count), 0u);
  EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace corvane
