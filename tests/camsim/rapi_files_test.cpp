// Remote API of the simulated camera: drives, listings, folders, files whole and
// through handles, blocks written at offsets, deletion, attributes and times.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "camera_fixture.h"
#include "camsim/protocol.h"

namespace camsim_test {
namespace {

using namespace camsim;

// One entry of a listing as the camera encodes it.
struct Entry {
  // First byte of each encoded entry, compared against the kAttr flags; a folder reads as
  // kAttrFolder and a host file made mode 0444 reads as kAttrArchive | kAttrReadOnly.
  uint8_t attributes;
  uint32_t size;
  // Read from the word after the size; the listing test sets a host modification time of 1234567
  // and reads back 1234567 here.
  uint32_t time;
  std::string path;
  // Lets EXPECT_EQ compare a parsed entry against an expected one in a single check.
  bool operator==(const Entry& o) const {
    return attributes == o.attributes && size == o.size && time == o.time && path == o.path;
  }
};

// Each entry is one attribute byte, a size word, a time word and a NUL-terminated path, so
// "A:\ROOT.TXT" takes 9 + 11 + 1 = 21 bytes; entries follow each other with no count or end
// marker.
std::vector<Entry> parse_listing(const Bytes& data) {
  std::vector<Entry> out;
  size_t pos = 0;
  while (pos < data.size()) {
    // Ten bytes is the smallest entry, the nine fixed bytes plus the NUL of an empty path;
    // anything shorter is a cut entry, reported as a failure, and the entries parsed so far are
    // still returned.
    if (data.size() - pos < 10) {
      ADD_FAILURE() << "listing cut inside an entry";
      break;
    }
    Entry e{data[pos], u32_at(data, pos + 1), u32_at(data, pos + 5), {}};
    pos += 9;
    while (pos < data.size() && data[pos] != 0) e.path += static_cast<char>(data[pos++]);
    // Running off the end while copying the name means the NUL terminator never arrived.
    if (pos == data.size()) {
      ADD_FAILURE() << "listing name without NUL";
      break;
    }
    // Steps over the NUL so the next entry's attribute byte lands at pos.
    ++pos;
    out.push_back(e);
  }
  return out;
}

class SimFilesTest : public SimConnectedCameraTest {
 protected:
  // The request is the part and block size as two words, then the NUL-terminated path; part 0 and
  // 0x1000-byte blocks are the defaults, and a failed exchange records a test failure and returns
  // whatever data arrived.
  Bytes get_file(const std::string& path, uint32_t part = 0, uint32_t block = 0x1000) {
    Bytes data;
    EXPECT_TRUE(client->stream_in(kMsgGetFile, cat({le32({part, block}), text0(path)}), &data));
    return data;
  }
  // The request carries kind, offset and data length as words, then the path, then the data; the
  // status word sits at offset 16 of a 28-byte reply.
  uint32_t put_file(const std::string& path, uint32_t kind, uint32_t offset, const Bytes& data) {
    Bytes r = client->bulk_out(
        kMsgPutFile,
        cat({le32({kind, offset, static_cast<uint32_t>(data.size())}), text0(path), data}));
    // A reply of any other length yields all ones, so it cannot pass as success 0.
    if (r.size() != 28) return 0xFFFFFFFFu;
    return u32_at(r, 16);
  }
  // Sends a command and returns only its status word; `reply` is the size of answer data the
  // command is expected to produce.
  uint32_t plain(uint32_t id, const Bytes& payload, uint32_t reply = 0) {
    return u32_at(client->command(id, payload, reply), 16);
  }
  // `subtrees` is the raw request description, built from subtree() entries and closed by
  // end_of_subtrees().
  std::vector<Entry> list(const Bytes& subtrees) {
    Bytes data;
    EXPECT_TRUE(client->stream_in(kMsgGetDir, subtrees, &data));
    return parse_listing(data);
  }
  static Bytes subtree(uint8_t flags, const std::string& path) {
    return cat({{flags}, text0(path)});
  }
  // A zero flags byte followed by an empty path closes the description; a lone zero byte is
  // refused, as ListingRequestsMustCloseTheirDescription shows.
  static Bytes end_of_subtrees() { return {0, 0}; }
};

TEST_F(SimFilesTest, DriveStringsAndSpace) {
  Bytes data;
  ASSERT_TRUE(client->stream_in(kMsgDriveStrings, {}, &data));
  // The drive list is NUL-separated names closed by an extra NUL, and only drive A exists.
  EXPECT_EQ(data, Bytes({'A', ':', 0, 0}));

  // 3000 bytes occupy 3 KiB of card, so the expected free space is 1024 - 3 = 1021 KiB.
  put("BIG.BIN", Bytes(3000, 1));  // 3 KiB of the 1024 KiB configured
  Bytes r = client->command(kMsgDriveSpace, text0("A:\\"), 8);
  EXPECT_EQ(u32_at(r, 16), 0u);
  EXPECT_EQ(u32_at(r, 20), 1024u);
  EXPECT_EQ(u32_at(r, 24), 1021u);
  // The drive letter is matched without regard to case, but the path must end in a backslash, so
  // "A:" is refused.
  EXPECT_EQ(u32_at(client->command(kMsgDriveSpace, text0("a:\\"), 8), 16), 0u);
  EXPECT_EQ(u32_at(client->command(kMsgDriveSpace, text0("B:\\"), 8), 16), kCamErrBadPath);
  EXPECT_EQ(u32_at(client->command(kMsgDriveSpace, text0("A:"), 8), 16), kCamErrBadPath);
}

TEST_F(SimFilesTest, DriveSpaceFromTheFileSystemWithoutAConfiguredCapacity) {
  // With no configured capacity the sizes come from the host file system, so only their
  // plausibility can be checked; Make() rebuilds the camera and the client connects again before
  // asking.
  options.card_capacity_kib = 0;
  Make();
  ASSERT_TRUE(client->connect());
  Bytes r = client->command(kMsgDriveSpace, text0("A:\\"), 8);
  EXPECT_EQ(u32_at(r, 16), 0u);
  EXPECT_GT(u32_at(r, 20), 0u);
  EXPECT_LE(u32_at(r, 24), u32_at(r, 20));
}

TEST_F(SimFilesTest, ListingFormatDepthAndPatterns) {
  mkdir_card("DCIM");
  mkdir_card("DCIM/100KAVRO");
  put("DCIM/100KAVRO/IMG_0002.JPG", "22");
  put("DCIM/100KAVRO/IMG_0001.JPG", "1");
  put("DCIM/NOTE.TXT", "abc");
  put("ROOT.TXT", "r");
  // A host file without write permission must show up with the read-only attribute.
  ASSERT_EQ(::chmod(dir.sub("card/ROOT.TXT").c_str(), 0444), 0);
  struct timespec times[2] = {{1234567, 0}, {1234567, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.sub("card/DCIM/NOTE.TXT").c_str(), times, 0), 0);

  // Without the recursive flag only the direct children of DCIM are listed, ordered by name.
  std::vector<Entry> shallow = list(cat({subtree(0, "A:\\DCIM"), end_of_subtrees()}));
  ASSERT_EQ(shallow.size(), 2u);
  EXPECT_EQ(shallow[0].path, "A:\\DCIM\\100KAVRO");
  EXPECT_EQ(shallow[0].attributes, kAttrFolder);
  // Beyond the path and attribute, the file's entry carries its size of 3 bytes and the time set
  // with utimensat above.
  EXPECT_EQ(shallow[1], (Entry{kAttrArchive, 3, 1234567, "A:\\DCIM\\NOTE.TXT"}));

  // A recursive walk lists each folder just before its contents and orders entries by name, so
  // IMG_0001.JPG comes before IMG_0002.JPG although it was written second; the starting folder
  // itself is never listed.
  std::vector<Entry> deep = list(cat({subtree(kDirFlagRecursive, "A:\\"), end_of_subtrees()}));
  std::vector<std::string> paths;
  for (const Entry& e : deep) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "A:\\DCIM", "A:\\DCIM\\100KAVRO", "A:\\DCIM\\100KAVRO\\IMG_0001.JPG",
                       "A:\\DCIM\\100KAVRO\\IMG_0002.JPG", "A:\\DCIM\\NOTE.TXT", "A:\\ROOT.TXT"}));
  EXPECT_EQ(deep.back().attributes, kAttrArchive | kAttrReadOnly);

  // A pattern in the second string, two subtrees in one request, a file named alone.
  Bytes patterned = cat({{kDirFlagRecursive | kDirFlagPattern},
                         text0("A:\\DCIM"),
                         text0("img_*2.jpg"),
                         subtree(0, "A:\\ROOT.TXT"),
                         end_of_subtrees()});
  // The lowercase pattern still picks IMG_0002.JPG, so patterns ignore case and apply inside the
  // recursive walk; naming a plain file as a subtree lists just that file.
  std::vector<Entry> picked = list(patterned);
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].path, "A:\\DCIM\\100KAVRO\\IMG_0002.JPG");
  EXPECT_EQ(picked[0].size, 2u);
  EXPECT_EQ(picked[1].path, "A:\\ROOT.TXT");

  // An empty description lists nothing; a missing folder announces no data.
  EXPECT_TRUE(list(end_of_subtrees()).empty());
  // A missing folder yields no data phase at all, and the failure shows only in the recorded
  // answer.
  EXPECT_TRUE(list(cat({subtree(0, "A:\\NONE"), end_of_subtrees()})).empty());
  EXPECT_EQ(camera->requests().back().answer, kCamErrNoSuchFile);
}

TEST_F(SimFilesTest, ListingRequestsMustCloseTheirDescription) {
  // The three descriptions are a subtree with no closing pair, a single zero byte, and a stray
  // byte after the closing pair.
  for (const Bytes& bad : {subtree(0, "A:\\"), Bytes{0}, cat({end_of_subtrees(), {7}})}) {
    uint32_t announced = 1;
    Bytes data;
    // stream_in still succeeds; the refusal shows as an announced length of 0 and a
    // kCamErrBadMessage answer.
    ASSERT_TRUE(client->stream_in(kMsgGetDir, bad, &data, &announced));
    EXPECT_EQ(announced, 0u);
    EXPECT_EQ(camera->requests().back().answer, kCamErrBadMessage);
  }
  EXPECT_EQ(protocol_errors(), 3u);
  // Cleared because the three protocol errors counted above are expected here.
  expect_clean = false;
}

TEST_F(SimFilesTest, FoldersAreCreatedAndRemoved) {
  EXPECT_EQ(plain(kMsgCreateDir, text0("A:\\NEW")), 0u);
  EXPECT_EQ(plain(kMsgCreateDir, text0("A:\\NEW\\SUB")), 0u);
  EXPECT_TRUE(on_card("NEW/SUB"));
  // Creating a folder that exists, including the root, fails with kCamErrExists instead of
  // succeeding silently.
  EXPECT_EQ(plain(kMsgCreateDir, text0("A:\\NEW")), kCamErrExists);
  EXPECT_EQ(plain(kMsgCreateDir, text0("A:\\")), kCamErrExists);
  // Missing parents are not created along the way.
  EXPECT_EQ(plain(kMsgCreateDir, text0("A:\\MISSING\\SUB")), kCamErrNoSuchFile);
  EXPECT_EQ(plain(kMsgRemoveDir, text0("A:\\NEW")), kCamErrNotEmpty);
  put("NEW/F.TXT", "f");
  // Removing a file as a folder, or creating a folder beneath a file, is refused with
  // kCamErrNotFolder.
  EXPECT_EQ(plain(kMsgRemoveDir, text0("A:\\NEW\\F.TXT")), kCamErrNotFolder);
  EXPECT_EQ(plain(kMsgCreateDir, text0("A:\\NEW\\F.TXT\\X")), kCamErrNotFolder);
  EXPECT_EQ(plain(kMsgRemoveDir, text0("A:\\NEW\\SUB")), 0u);
  EXPECT_FALSE(on_card("NEW/SUB"));
  // The root can never be removed and answers kCamErrBadPath, not kCamErrNotEmpty.
  EXPECT_EQ(plain(kMsgRemoveDir, text0("A:\\")), kCamErrBadPath);
}

TEST_F(SimFilesTest, WholeFilesAndJpegHeaders) {
  Bytes content(70000);
  // A repeating byte pattern (i * 7 modulo 256) over 70000 bytes spans many 0x1000-byte blocks, so
  // a misplaced block would show.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
  put("BIG.BIN", content);
  EXPECT_EQ(get_file("A:\\BIG.BIN"), content);
  EXPECT_EQ(camera->status().last_block_size, 0x1000u);

  uint32_t announced = 1;
  Bytes data;
  // An empty file succeeds with answer 0 but announces no data, which tells it apart from the
  // failures below that also announce nothing.
  put("EMPTY.BIN", "");
  ASSERT_TRUE(client->stream_in(kMsgGetFile, cat({le32({0, 0x1000}), text0("A:\\EMPTY.BIN")}),
                                &data, &announced));
  EXPECT_EQ(announced, 0u);
  EXPECT_EQ(camera->requests().back().answer, 0u);

  // Part 1: up to the end of the start-of-scan header, at most the block size.
  const Bytes header = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x04, 'x',  'y',  0xFF, 0xFF, 0xC4,
                        0x00, 0x03, 0x01, 0xFF, 0xD0, 0xFF, 0xDA, 0x00, 0x03, 0x09};
  // The 21-byte header ends right after the three-byte length of the FF DA segment: FF D8 has no
  // length, the FF E1 segment spans six bytes, an extra FF before C4 is a fill byte, and FF D0
  // stands alone with no length.
  Bytes jpeg = cat({header, Bytes(9000, 0x55), {0xFF, 0xD9}});
  put("IMG.JPG", jpeg);
  EXPECT_EQ(get_file("A:\\IMG.JPG", kPartJpegHeader, 5120), header);
  // A block size smaller than the header cuts the answer to the block size.
  EXPECT_EQ(get_file("A:\\IMG.JPG", kPartJpegHeader, 10).size(), 10u);

  struct Bad {
    const char* what;
    Bytes file;
    uint32_t part;
    uint32_t block;
    uint32_t err;
  };
  const Bad bad[] = {
      {"not a JPEG", Bytes(100, 1), kPartJpegHeader, 5120, kCamErrBadParam},
      {"unknown part", jpeg, 2, 5120, kCamErrBadParam},
      {"block size 0", jpeg, kPartWhole, 0, kCamErrBadParam},
  };
  // Each bad request fails before any data, so nothing is announced and the answer holds the
  // error.
  for (const Bad& b : bad) {
    put("BAD.JPG", b.file);
    ASSERT_TRUE(client->stream_in(kMsgGetFile, cat({le32({b.part, b.block}), text0("A:\\BAD.JPG")}),
                                  &data, &announced));
    EXPECT_EQ(announced, 0u) << b.what;
    EXPECT_EQ(camera->requests().back().answer, b.err) << b.what;
  }
  // Truncated or malformed headers are sent as far as they go, never past the file.
  const Bytes malformed[] = {
      {0xFF, 0xD8, 0xFF, 0xE0, 0x00},              // length field cut
      {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0xAA},  // length below 2
      {0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xFF, 0xAA},  // segment runs past the end
      {0xFF, 0xD8, 0x12, 0x34},                    // no marker
      {0xFF, 0xD8, 0xFF, 0xFF, 0xFF},              // fill bytes only
  };
  // Each malformed header comes back whole, never cut short and never past the end of the file.
  for (const Bytes& m : malformed) {
    put("M.JPG", m);
    EXPECT_EQ(get_file("A:\\M.JPG", kPartJpegHeader, 5120), m);
  }
  // A missing file returns no data and answers kCamErrNoSuchFile.
  EXPECT_TRUE(get_file("A:\\MISSING.JPG").empty());
  EXPECT_EQ(camera->requests().back().answer, kCamErrNoSuchFile);
}

TEST_F(SimFilesTest, NoDataPhaseOfAFileGoesBeyondTheCap) {
  // Sparse files: their size costs nothing on the host's disk.
  auto sized = [&](const std::string& name, const Bytes& start, uint64_t size) {
    put(name, start);
    ASSERT_EQ(::truncate(dir.sub("card/" + name).c_str(), static_cast<off_t>(size)), 0);
  };
  const Bytes soi = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 'a', 'b'};  // no start-of-scan
  sized("CAP.JPG", soi, kMaxDataPhase);
  sized("OVER.JPG", soi, kMaxDataPhase + 1ull);
  // 5 GiB exceeds 2^32, so a size kept in 32 bits would wrap around instead of tripping the cap.
  sized("HUGE.JPG", soi, 5ull << 30);  // beyond 32 bits as well
  uint32_t announced = 1;
  Bytes data;
  EXPECT_EQ(get_file("A:\\CAP.JPG").size(), kMaxDataPhase);
  // One byte over the cap, or far over it, refuses the transfer with kCamErrIo and announces
  // nothing.
  for (const char* path : {"A:\\OVER.JPG", "A:\\HUGE.JPG"}) {
    ASSERT_TRUE(client->stream_in(kMsgGetFile, cat({le32({kPartWhole, 0x1000}), text0(path)}),
                                  &data, &announced));
    EXPECT_EQ(announced, 0u) << path;
    EXPECT_EQ(camera->requests().back().answer, kCamErrIo) << path;
  }
  // The header part is looked for within the cap, whatever block size is asked for.
  Bytes head = get_file("A:\\HUGE.JPG", kPartJpegHeader, 0xFFFFFFFFu);
  EXPECT_EQ(head.size(), kMaxDataPhase);
  EXPECT_TRUE(std::equal(soi.begin(), soi.end(), head.begin()));
  EXPECT_EQ(get_file("A:\\HUGE.JPG", kPartJpegHeader, 4).size(), 4u);
}

TEST_F(SimFilesTest, FilesThroughHandles) {
  put("H.TXT", "0123456789");
  Bytes r = client->command(kMsgOpenFile, text0("A:\\H.TXT"), 4);
  ASSERT_EQ(u32_at(r, 16), 0u);
  // A handle of zero would not count as a valid open.
  const uint32_t h = u32_at(r, 20);
  ASSERT_NE(h, 0u);
  auto read = [&](uint32_t wanted) {
    Bytes data;
    // The read request is the handle, the block size and the number of bytes wanted.
    EXPECT_TRUE(client->stream_in(kMsgReadFile, le32({h, 0x1000, wanted}), &data));
    return std::string(data.begin(), data.end());
  };
  EXPECT_EQ(read(4), "0123");
  EXPECT_EQ(read(4), "4567");
  // Offsets travel as 32-bit two's complement, so -6 is 0xFFFFFFFA; after reading 8 bytes this
  // moves to position 2.
  EXPECT_EQ(plain(kMsgSeekFile, le32({h, static_cast<uint32_t>(-6), kSeekCurrent})), 0u);
  EXPECT_EQ(read(3), "234");
  // From the end of the 10-byte file, -3 lands at position 7, so asking for 100 bytes yields only
  // the last three.
  EXPECT_EQ(plain(kMsgSeekFile, le32({h, static_cast<uint32_t>(-3), kSeekEnd})), 0u);
  EXPECT_EQ(read(100), "789");
  EXPECT_EQ(read(100), "");  // at the end: nothing announced
  EXPECT_EQ(plain(kMsgSeekFile, le32({h, 1, kSeekSet})), 0u);
  EXPECT_EQ(read(2), "12");
  // Position 11 lies past the 10-byte file, -4 from position 3 would be -1, and 3 is no known
  // origin, so all three seeks fail.
  EXPECT_EQ(plain(kMsgSeekFile, le32({h, 11, kSeekSet})), kCamErrBadParam);
  EXPECT_EQ(plain(kMsgSeekFile, le32({h, static_cast<uint32_t>(-4), kSeekCurrent})),
            kCamErrBadParam);
  EXPECT_EQ(plain(kMsgSeekFile, le32({h, 0, 3})), kCamErrBadParam);
  EXPECT_EQ(read(1), "3");  // failed seeks left the position alone
  EXPECT_EQ(plain(kMsgCloseFile, le32({h})), 0u);
  // Closing a handle twice fails, and reads and seeks on the closed handle answer
  // kCamErrBadHandle.
  EXPECT_EQ(plain(kMsgCloseFile, le32({h})), kCamErrBadHandle);
  EXPECT_EQ(read(1), "");
  EXPECT_EQ(camera->requests().back().answer, kCamErrBadHandle);
  EXPECT_EQ(plain(kMsgSeekFile, le32({h, 0, kSeekSet})), kCamErrBadHandle);

  // A camera has a handful of handles; a folder is not a file to open.
  EXPECT_EQ(u32_at(client->command(kMsgOpenFile, text0("A:\\"), 4), 16), kCamErrIsFolder);
  std::vector<uint32_t> handles;
  // With h closed all 16 slots are free, so each of these opens must succeed and the seventeenth
  // is refused.
  for (int i = 0; i < 16; ++i) {
    Bytes o = client->command(kMsgOpenFile, text0("A:\\H.TXT"), 4);
    ASSERT_EQ(u32_at(o, 16), 0u);
    handles.push_back(u32_at(o, 20));
  }
  EXPECT_EQ(u32_at(client->command(kMsgOpenFile, text0("A:\\H.TXT"), 4), 16),
            kCamErrTooManyHandles);
  EXPECT_EQ(std::count(handles.begin(), handles.end(), h), 0);  // closed handles not reused at once
  EXPECT_EQ(camera->status().open_handles, 16u);
}

TEST_F(SimFilesTest, BlocksWrittenAtOffsets) {
  // A sequential write at offset 0 creates the file and one at its current end appends.
  EXPECT_EQ(put_file("A:\\NEW.BIN", kPutKindSequential, 0, {'a', 'b', 'c'}), 0u);
  EXPECT_EQ(put_file("A:\\NEW.BIN", kPutKindSequential, 3, {'d', 'e'}), 0u);
  EXPECT_EQ(get("NEW.BIN"), Bytes({'a', 'b', 'c', 'd', 'e'}));
  // Offset 9 lies beyond the 5-byte file, so a sequential write there would leave a gap and is
  // refused.
  EXPECT_EQ(put_file("A:\\NEW.BIN", kPutKindSequential, 9, {'x'}), kCamErrBadParam);  // a hole
  // A patch overwrites in place without shortening the file.
  EXPECT_EQ(put_file("A:\\NEW.BIN", kPutKindPatch, 1, {'B'}), 0u);
  EXPECT_EQ(get("NEW.BIN"), Bytes({'a', 'B', 'c', 'd', 'e'}));
  // A sequential write at offset 0 truncates the old content first.
  EXPECT_EQ(put_file("A:\\NEW.BIN", kPutKindSequential, 0, {'z'}), 0u);  // starts over
  EXPECT_EQ(get("NEW.BIN"), Bytes({'z'}));
  // Kind 3 is no known kind.
  EXPECT_EQ(put_file("A:\\NEW.BIN", 3, 0, {'q'}), kCamErrBadParam);
  EXPECT_EQ(put_file("A:\\", kPutKindSequential, 0, {'q'}), kCamErrIsFolder);
  EXPECT_EQ(put_file("A:\\NO\\F.BIN", kPutKindSequential, 0, {'q'}), kCamErrNoSuchFile);

  Bytes block(65536, 0x42);
  // A 65536-byte block goes through in one message, and the reply's word at offset 20 reports all
  // of it written.
  Bytes r = client->bulk_out(kMsgPutFile, cat({le32({2, 0, 65536}), text0("A:\\MAX.BIN"), block}));
  ASSERT_EQ(r.size(), 28u);
  EXPECT_EQ(u32_at(r, 4), 0x21000003u);
  EXPECT_EQ(u32_at(r, 16), 0u);
  EXPECT_EQ(u32_at(r, 20), 65536u);  // bytes written
  EXPECT_EQ(get("MAX.BIN"), block);

  // The length field must match the data that follows the path.
  r = client->bulk_out(kMsgPutFile, cat({le32({2, 0, 5}), text0("A:\\L.BIN"), Bytes(4, 1)}));
  EXPECT_EQ(u32_at(r, 16), kCamErrBadMessage);
  EXPECT_FALSE(on_card("L.BIN"));
  EXPECT_EQ(protocol_errors(), 1u);
  expect_clean = false;
}

TEST_F(SimFilesTest, CardSpaceLimitsWrites) {
  // Filling 1020 of the 1024 KiB leaves exactly 4096 bytes, so the next 4096-byte write fits and
  // one more byte does not.
  put("FILL.BIN", Bytes(1020 * 1024, 0));  // 4 KiB left of 1024
  EXPECT_EQ(put_file("A:\\A.BIN", kPutKindSequential, 0, Bytes(4096, 1)), 0u);
  EXPECT_EQ(put_file("A:\\B.BIN", kPutKindSequential, 0, Bytes(1, 1)), kCamErrCardFull);
  // A write refused for space leaves no empty file behind.
  EXPECT_FALSE(on_card("B.BIN"));
  // Starting a file over frees its old blocks first.
  EXPECT_EQ(put_file("A:\\A.BIN", kPutKindSequential, 0, Bytes(4000, 2)), 0u);

  // A forced full card reports 0 KiB free whatever the file system holds.
  camera->set_card_full(true);
  Bytes r = client->command(kMsgDriveSpace, text0("A:\\"), 8);
  EXPECT_EQ(u32_at(r, 24), 0u);
  // Patching inside the file's present size needs no new space and succeeds, while appending 200
  // bytes at its end needs growth and fails.
  EXPECT_EQ(put_file("A:\\A.BIN", kPutKindPatch, 0, {9}), 0u);  // no growth: still fits
  EXPECT_EQ(put_file("A:\\A.BIN", kPutKindSequential, 4000, Bytes(200, 3)), kCamErrCardFull);
}

TEST_F(SimFilesTest, DeleteAttributesAndTimesOverFileLists) {
  put("A.TXT", "a");
  put("B.TXT", "b");
  put("C.TXT", "c");
  // The list is NUL-terminated paths closed by one extra NUL, and work stops at the first failure.
  EXPECT_EQ(plain(kMsgDeleteFiles,
                  cat({text0("A:\\A.TXT"), text0("A:\\MISSING"), text0("A:\\B.TXT"), {0}})),
            kCamErrNoSuchFile);
  EXPECT_FALSE(on_card("A.TXT"));  // files before the failure are done
  EXPECT_TRUE(on_card("B.TXT"));

  // The attribute word comes first, then a path list in the same form as for deletion.
  EXPECT_EQ(plain(kMsgSetAttributes, cat({le32({kAttrReadOnly}), text0("A:\\B.TXT"), {0}})), 0u);
  EXPECT_EQ(plain(kMsgDeleteFiles, cat({text0("A:\\B.TXT"), {0}})), kCamErrReadOnly);
  EXPECT_EQ(put_file("A:\\B.TXT", kPutKindPatch, 0, {'x'}), kCamErrReadOnly);
  // Setting the archive attribute alone clears read-only, which lets the delete succeed.
  EXPECT_EQ(plain(kMsgSetAttributes, cat({le32({kAttrArchive}), text0("A:\\B.TXT"), {0}})), 0u);
  EXPECT_EQ(plain(kMsgDeleteFiles, cat({text0("A:\\B.TXT"), {0}})), 0u);
  // The value 0x08 and the folder attribute are refused for a file.
  EXPECT_EQ(plain(kMsgSetAttributes, cat({le32({0x08}), text0("A:\\C.TXT"), {0}})),
            kCamErrBadParam);
  EXPECT_EQ(plain(kMsgSetAttributes, cat({le32({kAttrFolder}), text0("A:\\C.TXT"), {0}})),
            kCamErrBadParam);

  // The time word becomes the host file's modification time in seconds.
  EXPECT_EQ(plain(kMsgSetTimes, cat({le32({987654321}), text0("A:\\C.TXT"), {0}})), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(dir.sub("card/C.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 987654321);

  mkdir_card("D");
  EXPECT_EQ(plain(kMsgDeleteFiles, cat({text0("A:\\D"), {0}})), kCamErrIsFolder);
  // An empty list is one NUL; a list without its closing NUL is malformed.
  EXPECT_EQ(plain(kMsgDeleteFiles, {0}), 0u);
  // Without the closing NUL the list is refused whole, so even the named file survives.
  EXPECT_EQ(plain(kMsgDeleteFiles, text0("A:\\C.TXT")), kCamErrBadMessage);
  EXPECT_TRUE(on_card("C.TXT"));
  expect_clean = false;
}

}  // namespace
}  // namespace camsim_test
