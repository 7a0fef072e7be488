// The base codes as the client turns them into messages, and the table's shape.
#include <gtest/gtest.h>

#include <set>

#include "api.h"
#include "corvane/checks.h"

namespace dbtest {
namespace {

// The wizard's own mapping from a base code to the message it shows (the low 16 bits;
// -1: no message of its own, the wizard shows its internal error).
int MessageOf(uint32_t code) { return corvane::MapBaseError(code); }

// Each link-library result goes through qzl_base_code_for and then through the wizard's mapping. A
// row with message 0 must map to kQzlBaseOk. Every other row must map to a non-OK code whose
// message is the one listed, and -1 rows require that MapBaseError yields -1.
TEST(BaseCodes, EachLinkResultTellsTheUserWhatHappened) {
  struct Case {
    uint32_t link_result;
    const char* what;
    int message;  // -1: none on purpose; 0: success
  };
  const Case cases[] = {
      {0x00000000, "success", 0},
      {0x00000002, "another program holds the camera's port lock", 54},
      {0x020000c0, "the camera is connected to another client", 54},
      {0x00000081, "camera busy (the client retries on 129)", -1},
      {0x00000105, "no memory card", 52},
      {0x02000080, "port cannot be opened: no camera", 48},
      {0x02000002, "transfer failed", 55},
      {0x020000c4, "bulk transfer failed", 55},
      {0x02000060, "no answer to a request", 55},
      {0x02000081, "camera cannot wake up", 55},
      {0x020000c1, "wake-up timed out", 55},
      {0x020000c2, "older Remote API", 56},
      {0x02000007, "negotiation refused", 56},
      {0x02000003, "out of memory", 57},
      {0x0000010B, "card I/O error", 45},
      {0x00000106, "card full", 45},
      {0x00000103, "file or folder missing", 44},
      {0x00000104, "path refused", 44},
      {0x00000107, "already exists", 44},
      {0x00000108, "folder not empty", 44},
      {0x0000010D, "read-only file", 44},
      {0x0000010E, "folder where a file is needed", 44},
      {0x0000010F, "file where a folder is needed", 44},
      {0x00000101, "unknown request", 51},
      {0x00000102, "malformed request", 51},
      {0x00000109, "file handle not open", 51},
      {0x0000010A, "all file handles in use", 51},
      {0x0000010C, "value out of range", 51},
      {0x00000110, "no more records", 51},
      {0x00000111, "camera in the wrong state", 51},
      {0x000001FF, "a camera code nobody knows", 51},
      {0x00000023, "no data phase (a fault of the driver stack)", -1},
  };
  for (const Case& c : cases) {
    const uint32_t base = qzl_base_code_for(c.link_result);
    // Labels any failure inside this iteration with the row's description.
    SCOPED_TRACE(c.what);
    if (c.message == 0) {
      EXPECT_EQ(base, kQzlBaseOk);
    } else {
      EXPECT_NE(base, kQzlBaseOk);
      EXPECT_EQ(MessageOf(base), c.message);
    }
  }
  // The busy result 0x81 keeps 129 (0x81) in the low 16 bits, which is the value the client
  // retries on.
  EXPECT_EQ(qzl_base_code_for(0x81) & 0xFFFF, 129u);
}

// Each link_result may appear in kQzlBaseCodeTable only once; a repeated value fails, printed in
// hex.
TEST(BaseCodes, EveryRowOfTheHeaderTableIsCoveredOnce) {
  std::set<uint32_t> seen;
  for (const QzlBaseCodeMapping& m : kQzlBaseCodeTable) {
    EXPECT_TRUE(seen.insert(m.link_result).second) << std::hex << m.link_result;
  }
}

// Two checks per row: each of the base library's own codes and the stream's error values maps to
// the listed message, and no two names in the list share a value.
TEST(BaseCodes, OwnCodesHaveTheirMessages) {
  struct Case {
    uint32_t code;
    int message;
  };
  const Case cases[] = {
      {kQzlBaseErrCamera, 51},
      {kQzlBaseErrFileNotFound, 44},
      {kQzlBaseErrBadPath, 44},
      {kQzlBaseErrExists, 44},
      {kQzlBaseErrNotEmpty, 44},
      {kQzlBaseErrReadOnly, 44},
      {kQzlBaseErrWrongKind, 44},
      {kQzlBaseErrCardIo, 45},
      {kQzlBaseErrCardFull, 45},
      {kQzlBaseErrNoMemory, 57},
      {kQzlBaseErrNoCamera, 48},
      {kQzlBaseErrBusy, -1},
      {kQzlBaseErrCameraGone, 48},
      {kQzlBaseErrNoCard, 52},
      {kQzlBaseErrNoLinkLibrary, 53},
      {kQzlBaseErrPortBusy, 54},
      {kQzlBaseErrNoAnswer, 55},
      {kQzlBaseErrIncompatible, 56},
      {kQzlBaseErrNotSupported, -1},
      {kQzlBaseErrBadHandle, -1},
      {kQzlBaseErrBadArgument, -1},
      {kQzlBaseErrSequence, -1},
      // The file stream's own values, passed through by SendFile and ReadCardInfo.
      {kStreamErrOpen, 44},
      {kStreamErrClose, 44},
      {kStreamErrRead, 44},
      {kStreamErrWrite, 44},
      {kStreamErrSeek, 44},
      {kStreamErrTell, 44},
  };
  // Two constants with the same value would be caught here, since the set insert fails for the
  // second.
  std::set<uint32_t> distinct;
  for (const Case& c : cases) {
    EXPECT_EQ(MessageOf(c.code), c.message) << std::hex << c.code;
    EXPECT_TRUE(distinct.insert(c.code).second) << std::hex << c.code;
  }
}

// The table must have at least 33 slots, and none may be null. Every slot outside the eleven in
// `used` must answer kQzlBaseErrNotSupported whatever arguments it is called with.
TEST(BaseTable, ElevenEntriesWorkAndEveryOtherSaysNotSupported) {
  const std::set<size_t> used = {kQzlGetModelRecord, kQzlOpenConnection, kQzlCloseConnection,
                                 kQzlReadCardInfo,   kQzlQueryProperty,  kQzlCreateFolder,
                                 kQzlSendFile,       kQzlQueryFile,      kQzlFindCamera,
                                 kQzlLockUI,         kQzlUnlockUI};
  ASSERT_GE(kQzlBaseEntryCount, 33u);
  for (size_t i = 0; i < kQzlBaseEntryCount; ++i) {
    ASSERT_NE(g_qzlBaseAPI[i], nullptr) << i;
    if (used.count(i) != 0) continue;
    using AnyEntry = uint32_t (*)(uint32_t, void*, uint32_t, void*, uint32_t);
    EXPECT_EQ(qzl_base_entry<AnyEntry>(g_qzlBaseAPI, i)(1, nullptr, 2, nullptr, 3),
              kQzlBaseErrNotSupported)
        << i;
  }
}

// `context` must come first, and reserved, layout, kind and open must follow in that order. The
// seven callbacks from open to progress must sit in consecutive pointer-sized slots; with 8-byte
// pointers, progress lies 48 bytes after open.
TEST(BaseTable, StreamCallbacksKeepTheirOrderInTheNativeForm) {
  EXPECT_EQ(offsetof(StreamCallbacks, context), 0u);
  EXPECT_LT(offsetof(StreamCallbacks, reserved), offsetof(StreamCallbacks, layout));
  EXPECT_LT(offsetof(StreamCallbacks, layout), offsetof(StreamCallbacks, kind));
  EXPECT_LT(offsetof(StreamCallbacks, kind), offsetof(StreamCallbacks, open));
  const size_t p = sizeof(void*);
  EXPECT_EQ(offsetof(StreamCallbacks, close), offsetof(StreamCallbacks, open) + p);
  EXPECT_EQ(offsetof(StreamCallbacks, read), offsetof(StreamCallbacks, open) + 2 * p);
  EXPECT_EQ(offsetof(StreamCallbacks, write), offsetof(StreamCallbacks, open) + 3 * p);
  EXPECT_EQ(offsetof(StreamCallbacks, seek), offsetof(StreamCallbacks, open) + 4 * p);
  EXPECT_EQ(offsetof(StreamCallbacks, tell), offsetof(StreamCallbacks, open) + 5 * p);
  EXPECT_EQ(offsetof(StreamCallbacks, progress), offsetof(StreamCallbacks, open) + 6 * p);
}

}  // namespace
}  // namespace dbtest
