// The stream over a local file that the base library reads firmware through.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "corvane/streams.h"
#include "package_dir.h"
#include "support/test_bytes.h"

namespace corvane {
namespace {

using testing::PackageDir;
namespace fs = std::filesystem;

// Collects what FileStreamProgress forwards through the plain-function hook Record. The progress
// test clears it first, because it is shared by the whole test program.
std::vector<uint32_t> g_progress;
void Record(uint32_t v) { g_progress.push_back(v); }

// The bytes include CR LF, NUL, 0x1A and 0xFF. Any text-mode translation would change either the
// count or the content read back.
TEST(FileStream, ReadsTheFileAsRawBytes) {
  PackageDir dir;
  const std::vector<uint8_t> bytes = {'a', '\r', '\n', 'b', 0, 0x1a, '\n', 0xff};
  dir.File("F.BIN", bytes);
  FileStream s;
  s.localPath = (dir.package() / "F.BIN").string();
  // Mode 1 opens an existing file for reading only (see the OpenModes table).
  ASSERT_EQ(FileStreamOpen(s, 1), 0u);
  // Size as the base library finds it: seek to the end, tell.
  ASSERT_EQ(FileStreamSeek(s, 3, 0), 0u);
  // The error starts at 99, so the check below proves that Tell writes 0 on success rather than
  // leaving the value alone.
  uint32_t error = 99;
  EXPECT_EQ(FileStreamTell(s, &error), bytes.size());
  EXPECT_EQ(error, 0u);
  ASSERT_EQ(FileStreamSeek(s, 1, 0), 0u);
  std::vector<uint8_t> out(100);
  uint32_t count = 100;
  // The read asks for up to 100 bytes and finds only the 8 present, and count is set to the number
  // actually read.
  ASSERT_EQ(FileStreamRead(s, out.data(), &count), 0u);
  ASSERT_EQ(count, bytes.size());
  out.resize(count);
  EXPECT_EQ(out, bytes);  // no line-end translation, no stop at ^Z
  count = 100;
  ASSERT_EQ(FileStreamRead(s, out.data(), &count), 0u);
  EXPECT_EQ(count, 0u);  // the end
  // Origin 2 counts from the end: 8 - 3 = 5.
  ASSERT_EQ(FileStreamSeek(s, 2, -3), 0u);
  EXPECT_EQ(FileStreamTell(s, &error), 5u);
  // 8 - 100 lands before the start, so the seek fails and is not clamped to 0.
  EXPECT_EQ(FileStreamSeek(s, 2, -100), kFileSeekFailed);
  // 7 is none of the three origins 1, 2 and 3, so it is refused as a bad argument.
  EXPECT_EQ(FileStreamSeek(s, 7, 0), kStreamBadArgument);
  // Writing to a file opened for reading fails.
  count = 1;
  EXPECT_EQ(FileStreamWrite(s, bytes.data(), &count), kFileWriteFailed);
  // On a failed transfer the count comes back as 0xffffffff, not 0.
  EXPECT_EQ(count, 0xffffffffu);
  EXPECT_EQ(FileStreamClose(s), 0u);
  // The first close already released the file, so a second close has nothing to close.
  EXPECT_EQ(FileStreamClose(s), kFileCloseFailed);  // nothing open
  count = 1;
  EXPECT_EQ(FileStreamRead(s, out.data(), &count), kFileReadFailed);
  EXPECT_EQ(count, 0xffffffffu);
  // With no file open, Tell returns 0xffffffff and reports the reason only through its
  // out-parameter.
  EXPECT_EQ(FileStreamTell(s, &error), 0xffffffffu);
  EXPECT_EQ(error, kFileTellFailed);
}

// Each case gives the open result and the file content after writing "XY" and closing. An empty
// `after` means the file must not exist at all.
TEST(FileStream, OpenModes) {
  struct Case {
    const char* what;
    uint32_t mode;
    bool exists;
    uint32_t result;
    std::vector<uint8_t> after;  // content after open, write "XY", close
  };
  const Case cases[] = {
      {"read only, existing", 1, true, 0, {'1', '2', '3', '4'}},
      {"read only, missing", 1, false, kFileOpenFailed, {}},
      {"read and write, existing: kept", 2, true, 0, {'X', 'Y', '3', '4'}},
      {"read and write, missing: created", 2, false, 0, {'X', 'Y'}},
      {"write only, existing: truncated", 3, true, 0, {'X', 'Y'}},
      {"write only, missing: created", 3, false, 0, {'X', 'Y'}},
      {"mode in the low 16 bits", 0x20001, true, 0, {'1', '2', '3', '4'}},
      {"unknown mode", 4, true, kStreamBadArgument, {'1', '2', '3', '4'}},
      {"mode 0", 0, false, kStreamBadArgument, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PackageDir dir;
    const fs::path p = dir.package() / "F.BIN";
    if (c.exists) dir.File("F.BIN", {'1', '2', '3', '4'});
    FileStream s;
    s.localPath = p.string();
    ASSERT_EQ(FileStreamOpen(s, c.mode), c.result);
    if (c.result == 0) {
      uint32_t count = 2;
      const uint8_t xy[2] = {'X', 'Y'};
      const uint32_t w = FileStreamWrite(s, xy, &count);
      // In read-only mode the write's result is not checked; the table's unchanged content shows
      // that nothing reached the file.
      if ((c.mode & 0xffff) != 1) {
        EXPECT_EQ(w, 0u);
        EXPECT_EQ(count, 2u);
      }
      EXPECT_EQ(FileStreamClose(s), 0u);
    }
    // A failed open of a missing file, whether read-only or mode 0, must not leave a created file
    // behind.
    EXPECT_EQ(fs::exists(p), !c.after.empty());
    if (!c.after.empty()) {
      EXPECT_EQ(testsupport::ReadHostFile(p), c.after);
    }
  }
}

// The link is refused both for reading and for write-only. The check on REAL.BIN shows that a
// truncating open did not go through the link.
TEST(FileStream, NeverOpensThroughALink) {
  PackageDir dir;
  dir.File("REAL.BIN", {1, 2, 3});
  fs::create_symlink(dir.package() / "REAL.BIN", dir.package() / "LINK.BIN");
  FileStream s;
  s.localPath = (dir.package() / "LINK.BIN").string();
  EXPECT_EQ(FileStreamOpen(s, 1), kFileOpenFailed);
  EXPECT_EQ(FileStreamOpen(s, 3), kFileOpenFailed);
  EXPECT_EQ(testsupport::ReadHostFile(dir.package() / "REAL.BIN"), (std::vector<uint8_t>{1, 2, 3}));
  // A folder is no file either.
  s.localPath = dir.package().string();
  EXPECT_EQ(FileStreamOpen(s, 1), kFileOpenFailed);
}

TEST(FileStream, ProgressGoesToTheProgressFunction) {
  FileStream s;
  g_progress.clear();
  // With no hook set the call still succeeds and records nothing.
  EXPECT_EQ(FileStreamProgress(s, 50), 0u);  // none set: nothing happens
  s.progress = Record;
  EXPECT_EQ(FileStreamProgress(s, 10), 0u);
  // The value is passed through whole, not cut to 16 bits or to a percentage.
  EXPECT_EQ(FileStreamProgress(s, 0x10064), 0u);
  EXPECT_EQ(g_progress, (std::vector<uint32_t>{10, 0x10064}));
}

}  // namespace
}  // namespace corvane
