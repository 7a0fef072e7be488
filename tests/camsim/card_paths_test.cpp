// Confinement of camera paths to the card folder: whatever a client sends, nothing
// outside the folder is read, written, listed or removed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "camera_fixture.h"
#include "camsim/protocol.h"

namespace camsim_test {
namespace {

using namespace camsim;

class SimCardPathsTest : public SimConnectedCameraTest {
 protected:
  void SetUp() override {
    SimConnectedCameraTest::SetUp();
    // Outside the card: a secret file and a folder; inside: links that lead to them.
    dir.write("secret.txt", "secret");
    ASSERT_EQ(::mkdir(dir.sub("outside").c_str(), 0755), 0);
    dir.write("outside/inner.txt", "inner");
    ASSERT_EQ(::symlink(dir.sub("outside").c_str(), dir.sub("card/LINKDIR").c_str()), 0);
    ASSERT_EQ(::symlink(dir.sub("secret.txt").c_str(), dir.sub("card/LINK.TXT").c_str()), 0);
    mkdir_card("REAL");
    put("REAL/OK.TXT", "ok");
    // Links are refused even when they stay on the card: nothing is ever followed.
    ASSERT_EQ(::symlink("REAL", dir.sub("card/INSIDE").c_str()), 0);
    expect_clean = false;  // malformed paths are the point here
  }

  void TearDown() override {
    SimConnectedCameraTest::TearDown();
    EXPECT_EQ(dir.read("secret.txt"), Bytes({'s', 'e', 'c', 'r', 'e', 't'}));
    EXPECT_EQ(dir.read("outside/inner.txt"), Bytes({'i', 'n', 'n', 'e', 'r'}));
    EXPECT_FALSE(dir.exists("outside/NEW"));
    EXPECT_FALSE(dir.exists("outside/NEW.TXT"));
    EXPECT_FALSE(dir.exists("NEW.TXT"));
  }
};

// Every request that takes a path, tried with every refused path.
TEST_F(SimCardPathsTest, RefusedPathsReachNothing) {
  const struct {
    const char* path;
    uint32_t err;
  } paths[] = {
      {"A:\\..\\secret.txt", kCamErrBadPath},
      {"A:\\REAL\\..\\..\\secret.txt", kCamErrBadPath},
      {"A:\\.\\REAL\\OK.TXT", kCamErrBadPath},
      {"A:\\...", kCamErrBadPath},
      {"/etc/passwd", kCamErrBadPath},
      {"\\secret.txt", kCamErrBadPath},
      {"secret.txt", kCamErrBadPath},
      {"B:\\REAL\\OK.TXT", kCamErrBadPath},
      {"A:REAL\\OK.TXT", kCamErrBadPath},
      {"A:\\REAL/OK.TXT", kCamErrBadPath},
      {"A:\\../secret.txt", kCamErrBadPath},
      {"A:\\REAL\\*.TXT", kCamErrBadPath},
      {"A:\\REAL\\C:X", kCamErrBadPath},
      {"A:\\LINKDIR\\inner.txt", kCamErrBadPath},
      {"A:\\LINKDIR\\NEW.TXT", kCamErrBadPath},
      {"A:\\LINK.TXT", kCamErrBadPath},
      {"A:\\INSIDE\\OK.TXT", kCamErrBadPath},
      // Names of nothing but blanks and dots are ".." or "." to the card's file system.
      {"A:\\ .. \\secret.txt", kCamErrBadPath},
      {"A:\\ .. ", kCamErrBadPath},
      {"A:\\REAL\\ ..\\..\\secret.txt", kCamErrBadPath},
      {"A:\\. \\REAL\\OK.TXT", kCamErrBadPath},
      {"A:\\   ", kCamErrBadPath},
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p.path);
    Bytes data;
    uint32_t announced = 1;
    ASSERT_TRUE(
        client->stream_in(kMsgGetFile, cat({le32({0, 0x1000}), text0(p.path)}), &data, &announced));
    EXPECT_EQ(announced, 0u);
    EXPECT_EQ(camera->requests().back().answer, p.err);
    ASSERT_TRUE(
        client->stream_in(kMsgGetDir, cat({{1}, text0(p.path), {0, 0}}), &data, &announced));
    EXPECT_EQ(announced, 0u);
    EXPECT_EQ(u32_at(client->command(kMsgOpenFile, text0(p.path), 4), 16), p.err);
    EXPECT_EQ(u32_at(client->command(kMsgCreateDir, text0(p.path), 0), 16), p.err);
    EXPECT_EQ(u32_at(client->command(kMsgRemoveDir, text0(p.path), 0), 16), p.err);
    EXPECT_EQ(u32_at(client->command(kMsgDeleteFiles, cat({text0(p.path), {0}}), 0), 16), p.err);
    EXPECT_EQ(
        u32_at(client->command(kMsgSetAttributes, cat({le32({1}), text0(p.path), {0}}), 0), 16),
        p.err);
    EXPECT_EQ(u32_at(client->command(kMsgSetTimes, cat({le32({1}), text0(p.path), {0}}), 0), 16),
              p.err);
    Bytes r = client->bulk_out(kMsgPutFile, cat({le32({2, 0, 3}), text0(p.path), {'b', 'a', 'd'}}));
    EXPECT_EQ(u32_at(r, 16), p.err);
  }
  // The links themselves are still there: refusing is not removing.
  EXPECT_TRUE(on_card("LINK.TXT"));
  EXPECT_TRUE(on_card("LINKDIR"));
}

TEST_F(SimCardPathsTest, AHardLinkToAFileOutsideIsNeitherReadNorChanged) {
  ASSERT_EQ(::link(dir.sub("secret.txt").c_str(), dir.sub("card/HARD.TXT").c_str()), 0);
  struct stat before {};
  ASSERT_EQ(::stat(dir.sub("secret.txt").c_str(), &before), 0);
  const Bytes path = text0("A:\\HARD.TXT");
  for (uint32_t part : {kPartWhole, kPartJpegHeader}) {
    Bytes data;
    uint32_t announced = 1;
    ASSERT_TRUE(
        client->stream_in(kMsgGetFile, cat({le32({part, 0x1000}), path}), &data, &announced));
    EXPECT_EQ(announced, 0u);
    EXPECT_EQ(camera->requests().back().answer, kCamErrBadPath);
  }
  EXPECT_EQ(u32_at(client->command(kMsgOpenFile, path, 4), 16), kCamErrBadPath);
  // Cutting and writing over it (kind 2 at offset 0), patching it, growing it.
  for (uint32_t kind_offset : {0x200u, 0x100u, 0x106u}) {
    const uint32_t kind = kind_offset >> 8, offset = kind_offset & 0xFF;
    Bytes r = client->bulk_out(kMsgPutFile, cat({le32({kind, offset, 3}), path, {'b', 'a', 'd'}}));
    EXPECT_EQ(u32_at(r, 16), kCamErrBadPath) << kind << " at " << offset;
  }
  for (uint32_t attributes : {uint32_t{kAttrReadOnly}, 0u}) {
    EXPECT_EQ(
        u32_at(client->command(kMsgSetAttributes, cat({le32({attributes}), path, {0}}), 0), 16),
        kCamErrBadPath);
  }
  EXPECT_EQ(u32_at(client->command(kMsgSetTimes, cat({le32({12345}), path, {0}}), 0), 16),
            kCamErrBadPath);
  struct stat after {};
  ASSERT_EQ(::stat(dir.sub("secret.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);  // no chmod, no utimens
}

TEST_F(SimCardPathsTest, OverlongPathsAreRefusedWhole) {
  std::string path = "A:";
  while (path.size() < 300) path += "\\ABCDEFGH";
  EXPECT_EQ(u32_at(client->command(kMsgCreateDir, text0(path), 0), 16), kCamErrBadPath);
  EXPECT_EQ(u32_at(client->command(kMsgCreateDir, text0("A:\\" + std::string(256, 'N')), 0), 16),
            kCamErrBadPath);
}

TEST_F(SimCardPathsTest, ListingsNeitherShowNorEnterLinksOrSpecialFiles) {
  ASSERT_EQ(::mkfifo(dir.sub("card/PIPE").c_str(), 0644), 0);
  Bytes data;
  ASSERT_TRUE(
      client->stream_in(kMsgGetDir, cat({{kDirFlagRecursive}, text0("A:\\"), {0, 0}}), &data));
  std::string text(data.begin(), data.end());
  EXPECT_NE(text.find("A:\\REAL\\OK.TXT"), std::string::npos);
  EXPECT_EQ(text.find("LINK"), std::string::npos);
  EXPECT_EQ(text.find("INSIDE"), std::string::npos);
  EXPECT_EQ(text.find("inner"), std::string::npos);
  EXPECT_EQ(text.find("PIPE"), std::string::npos);
  // A FIFO planted on the card neither blocks the camera nor counts as a file.
  uint32_t announced = 1;
  ASSERT_TRUE(client->stream_in(kMsgGetFile, cat({le32({0, 0x1000}), text0("A:\\PIPE")}), &data,
                                &announced));
  EXPECT_EQ(announced, 0u);
  EXPECT_EQ(camera->requests().back().answer, kCamErrBadPath);
}

// Whatever is not a plain file or folder is refused before anything is read, written
// or changed, and opening it neither blocks nor gives the daemon a terminal.
TEST_F(SimCardPathsTest, SpecialFilesAreRefusedByEveryRequest) {
  ASSERT_EQ(::mkfifo(dir.sub("card/PIPE").c_str(), 0644), 0);
  std::vector<std::string> names = {"PIPE"};
  // A device node (the null device) where the system lets us make one.
  if (::mknod(dir.sub("card/NULLDEV").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    names.push_back("NULLDEV");
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    struct stat before {};
    ASSERT_EQ(::lstat(dir.sub("card/" + name).c_str(), &before), 0);
    const Bytes path = text0("A:\\" + name);
    Bytes data;
    uint32_t announced = 1;
    ASSERT_TRUE(client->stream_in(kMsgGetFile, cat({le32({0, 0x1000}), path}), &data, &announced));
    EXPECT_EQ(announced, 0u);
    EXPECT_EQ(camera->requests().back().answer, kCamErrBadPath);
    EXPECT_EQ(u32_at(client->command(kMsgOpenFile, path, 4), 16), kCamErrBadPath);
    for (uint32_t kind : {1u, 2u}) {
      Bytes r = client->bulk_out(kMsgPutFile, cat({le32({kind, 0, 3}), path, {'b', 'a', 'd'}}));
      EXPECT_EQ(u32_at(r, 16), kCamErrBadPath) << "kind " << kind;
    }
    EXPECT_EQ(u32_at(client->command(kMsgSetAttributes, cat({le32({0}), path, {0}}), 0), 16),
              kCamErrBadPath);
    EXPECT_EQ(u32_at(client->command(kMsgSetTimes, cat({le32({12345}), path, {0}}), 0), 16),
              kCamErrBadPath);
    EXPECT_EQ(u32_at(client->command(kMsgDeleteFiles, cat({path, {0}}), 0), 16), kCamErrBadPath);
    struct stat after {};
    ASSERT_EQ(::lstat(dir.sub("card/" + name).c_str(), &after), 0);  // still there, as it was
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  }
}

TEST_F(SimCardPathsTest, AcceptedSpellings) {
  // Drive letter in either case, repeated and trailing separators.
  for (const char* p : {"A:\\REAL\\OK.TXT", "a:\\REAL\\OK.TXT", "A:\\\\REAL\\\\OK.TXT"}) {
    Bytes data;
    ASSERT_TRUE(client->stream_in(kMsgGetFile, cat({le32({0, 0x1000}), text0(p)}), &data));
    EXPECT_EQ(data, Bytes({'o', 'k'})) << p;
  }
  EXPECT_EQ(u32_at(client->command(kMsgCreateDir, text0("A:\\REAL\\SUB\\"), 0), 16), 0u);
  EXPECT_TRUE(on_card("REAL/SUB"));
}

}  // namespace
}  // namespace camsim_test
