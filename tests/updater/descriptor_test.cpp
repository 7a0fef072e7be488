// FirmInfo.txt: the reader as one table of files and results, the file's lookup, the scan
// of the package folder.
#include "corvane/descriptor.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/temp_folder.h"

namespace corvane {
namespace {

// A descriptor source backed by a string that hands out at most chunk_ bytes per read, so the
// parser sees the text split at any point; once pos_ reaches fail_at_ every later read fails.
class MemorySource : public DescriptorSource {
 public:
  explicit MemorySource(std::string data, size_t chunk = 7, size_t failAt = SIZE_MAX)
      : data_(std::move(data)), chunk_(chunk), fail_at_(failAt) {}
  int Read(char* buffer, size_t size, size_t* got) override {
    if (pos_ >= fail_at_) return 5;  // EIO
    // At the end of the data this yields n = 0 with a success result, which is how the end reaches
    // the parser.
    size_t n = std::min({size, chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buffer);
    pos_ += n;
    *got = n;
    return 0;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t chunk_;
  size_t fail_at_;
};

// The three sections after the entries, each ending in a line break; appending it to entry
// sections gives a valid descriptor.
const std::string kValidTail =
    "[Camera Model Name]\nKavro 5\n[Firmware Version]\n1.1.0\n[CF Capacity]\n2000\n";

struct Expect {
  std::vector<std::string> entries;  // names; a leading '*' marks fromFileSection
  std::vector<std::string> models;
  std::optional<std::string> version;
  // 0 where the test expects no accepted capacity.
  int32_t capacity;
};

// Folds the section flag into the names, so one vector comparison checks both.
std::vector<std::string> EntryNames(const FirmwarePackage& p) {
  std::vector<std::string> out;
  for (const PackageEntry& e : p.entries) out.push_back((e.fromFileSection ? "*" : "") + e.name);
  return out;
}

TEST(Descriptor, TableOfFiles) {
  // One descriptor text, the expected result and the package contents expected afterwards. On an
  // invalid result the package keeps what was parsed before the failing point: a second version
  // stops the parse with version "1" and no capacity yet, while a second capacity keeps the first,
  // 2000.
  struct Case {
    const char* name;
    std::string text;
    int32_t result;
    Expect expect;
  } cases[] = {
      {"every section",
       "[Firmware Folder Name]\nFIRM\n\n[Firmware File Name]\nA.BIN\n" + kValidTail,
       0,
       {{"FIRM", "*A.BIN"}, {"Kavro 5"}, "1.1.0", 2000}},
      {"carriage returns before line feeds are dropped",
       "[Firmware File Name]\r\nA.BIN\r\n[Camera Model Name]\r\nKavro 5\r\n[Firmware "
       "Version]\r\n1.1\r\n[CF Capacity]\r\n7\r\n",
       0,
       {{"*A.BIN"}, {"Kavro 5"}, "1.1", 7}},
      {"a lone carriage return is kept",
       "[Firmware File Name]\nA\rB\n" + kValidTail,
       0,
       {{"*A\rB"}, {"Kavro 5"}, "1.1.0", 2000}},
      {"capacity without a line break is never read",
       "[Firmware File Name]\nA\n[Camera Model Name]\nK\n[Firmware Version]\n1\n[CF "
       "Capacity]\n2000",
       DESC_INVALID,
       {{"*A"}, {"K"}, "1", 0}},
      {"model header without models",
       "[Firmware File Name]\nA\n[Camera Model Name]\n\n[Firmware Version]\n1\n[CF Capacity]\n9\n",
       DESC_INVALID,
       {{"*A"}, {}, "1", 9}},
      {"no version section",
       "[Firmware File Name]\nA\n[Camera Model Name]\nK\n[CF Capacity]\n9\n",
       DESC_INVALID,
       {{"*A"}, {"K"}, std::nullopt, 9}},
      {"unknown header after valid content",
       "[Firmware File Name]\nA\n" + kValidTail + "[Extra]\n",
       DESC_INVALID,
       {{"*A"}, {"Kavro 5"}, "1.1.0", 2000}},
      {"two versions in two sections",
       "[Firmware Version]\n1\n[Firmware File Name]\nA\n" + kValidTail,
       DESC_INVALID,
       {{"*A"}, {"Kavro 5"}, "1", 0}},
      {"two model sections accumulate",
       "[Camera Model Name]\nK1\n[Firmware File Name]\nA\n" + kValidTail,
       0,
       {{"*A"}, {"K1", "Kavro 5"}, "1.1.0", 2000}},
      {"second capacity",
       "[Firmware File Name]\nA\n" + kValidTail + "[CF Capacity]\n5\n",
       DESC_INVALID,
       {{"*A"}, {"Kavro 5"}, "1.1.0", 2000}},
      {"capacity 0",
       "[Firmware File Name]\nA\n[Camera Model Name]\nK\n[Firmware Version]\n1\n[CF Capacity]\n0\n",
       DESC_INVALID,
       {{"*A"}, {"K"}, "1", 0}},
      {"capacity -5 is a section end, so it is missing",
       "[Firmware File Name]\nA\n[Camera Model Name]\nK\n[Firmware Version]\n1\n[CF "
       "Capacity]\n-5\n",
       DESC_INVALID,
       {{"*A"}, {"K"}, "1", 0}},
      {"capacity abc",
       "[Firmware File Name]\nA\n[Camera Model Name]\nK\n[Firmware Version]\n1\n[CF "
       "Capacity]\nabc\n",
       DESC_INVALID,
       {{"*A"}, {"K"}, "1", 0}},
      {"capacity with blanks, sign and trailing text",
       "[Firmware File Name]\nA\n[Camera Model Name]\nK\n[Firmware Version]\n1\n[CF Capacity]\n "
       "\t+42kB\n",
       0,
       {{"*A"}, {"K"}, "1", 42}},
      {"capacity beyond 32 bits is held at the top",
       "[Firmware File Name]\nA\n[Camera Model Name]\nK\n[Firmware Version]\n1\n[CF "
       "Capacity]\n99999999999\n",
       0,
       {{"*A"}, {"K"}, "1", INT32_MAX}},
      {"values before the first header and after a hyphen are ignored",
       "stray\n[Firmware File Name]\nA\n--- end\nignored\n" + kValidTail,
       0,
       {{"*A"}, {"Kavro 5"}, "1.1.0", 2000}},
      {"blanks belong to values",
       "[Firmware File Name]\n A.BIN \n[Camera Model Name]\nKavro 5 \n"
       "[Firmware Version]\n 1.1 \n[CF Capacity]\n3\n",
       0,
       {{"* A.BIN "}, {"Kavro 5 "}, " 1.1 ", 3}},
      {"header names anywhere, first match in the fixed order",
       "[xx Firmware File Name]\nA\n[CF Capacity and Firmware Folder Name\nB\n" + kValidTail,
       0,
       {{"*A", "B"}, {"Kavro 5"}, "1.1.0", 2000}},
      {"header names are case-sensitive",
       "[firmware file name]\nA\n" + kValidTail,
       DESC_INVALID,
       {{}, {}, std::nullopt, 0}},
      {"no entries", kValidTail, DESC_INVALID, {{}, {"Kavro 5"}, "1.1.0", 2000}},
      {"empty file", "", DESC_INVALID, {{}, {}, std::nullopt, 0}},
      {"a NUL ends the line",
       std::string("[Firmware File Name]\nAB\0CD\n", 27) + kValidTail,
       0,
       {{"*AB"}, {"Kavro 5"}, "1.1.0", 2000}},
      // 259 bytes make one piece, the line break a second, empty one that ends the section.
      {"a long line arrives in pieces",
       "[Firmware File Name]\n" + std::string(259, 'x') + "\nNOT-AN-ENTRY\n" + kValidTail,
       0,
       {{"*" + std::string(259, 'x')}, {"Kavro 5"}, "1.1.0", 2000}},
      {"the second piece of a long line is a line of its own",
       "[Firmware File Name]\n" + std::string(259, 'x') + "yz\n" + kValidTail,
       0,
       {{"*" + std::string(259, 'x'), "*yz"}, {"Kavro 5"}, "1.1.0", 2000}},
      {"258 bytes and the break are one line",
       "[Firmware File Name]\n" + std::string(258, 'x') + "\nB\n" + kValidTail,
       0,
       {{"*" + std::string(258, 'x'), "*B"}, {"Kavro 5"}, "1.1.0", 2000}},
  };
  for (const Case& c : cases) {
    // Chunks of 1, 7 and 4096 bytes make sure no result depends on where a read splits the text.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      FirmwarePackage p;
      MemorySource source(c.text, chunk);
      EXPECT_EQ(ParseFirmwareDescriptor(Strings(), source, p), c.result);
      // Set whenever the file was parsed, whatever the result.
      EXPECT_TRUE(p.descriptorRead);
      EXPECT_EQ(EntryNames(p), c.expect.entries);
      EXPECT_EQ(p.models, c.expect.models);
      EXPECT_EQ(p.firmwareVersion, c.expect.version);
      EXPECT_EQ(p.requiredCapacity, c.expect.capacity);
    }
  }
}

TEST(Descriptor, ReadErrorKeepsWhatWasRead) {
  FirmwarePackage p;
  std::string text = "[Firmware File Name]\nA\n" + kValidTail;
  // Reads of 5 bytes stop at 25: "[Firmware File Name]\nA\n" is 23 bytes, so entry A is complete
  // before the error and stays in the package.
  MemorySource source(text, 5, 25);
  EXPECT_EQ(ParseFirmwareDescriptor(Strings(), source, p), DESC_READ_ERROR);
  EXPECT_EQ(EntryNames(p), std::vector<std::string>{"*A"});
}

TEST(Descriptor, ValueHelpers) {
  // Only one trailing line feed is dropped; a second one stays in the value.
  EXPECT_EQ(CopyDescriptorValue("abc\n"), "abc");
  EXPECT_EQ(CopyDescriptorValue("abc"), "abc");
  EXPECT_EQ(CopyDescriptorValue("abc\n\n"), "abc\n");
  // An empty value gives -1 and a bare line break 0; values past the 32-bit range are held at
  // INT32_MIN or INT32_MAX.
  EXPECT_EQ(ParseCapacity(""), -1);
  EXPECT_EQ(ParseCapacity("\n"), 0);
  EXPECT_EQ(ParseCapacity("12\n"), 12);
  EXPECT_EQ(ParseCapacity("123"), 12);  // the last byte is taken for the line break
  EXPECT_EQ(ParseCapacity("-99999999999\n"), INT32_MIN);
  EXPECT_EQ(ParseCapacity("2147483648\n"), INT32_MAX);
  EXPECT_EQ(ParseCapacity("-2147483648\n"), INT32_MIN);
}

// The file and the folder: a package folder as the current folder.
class PackageFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pkg.ok());
    // The descriptor lookup and the scan work in the current folder, so the previous one is saved
    // here and restored in TearDown.
    ASSERT_EQ(plat::current_folder(&saved), 0);
    ASSERT_EQ(plat::set_current_folder(pkg.path()), 0);
  }
  void TearDown() override { plat::set_current_folder(saved); }
  testsupport::TempFolder pkg{"corvane-pkg"};
  std::string saved;
};

TEST_F(PackageFolderTest, MissingDescriptorIsNotFound) {
  FirmwarePackage p;
  EXPECT_EQ(ReadFirmwareDescriptor(p), DESC_NOT_FOUND);
  // Without a descriptor the package is not marked as read.
  EXPECT_FALSE(p.descriptorRead);
  // A folder with the exact descriptor name is not taken as the file.
  ASSERT_EQ(plat::make_folder(pkg.sub("FirmInfo.txt")), 0);  // a folder is no descriptor
  EXPECT_EQ(ReadFirmwareDescriptor(p), DESC_NOT_FOUND);
}

TEST_F(PackageFolderTest, DescriptorNameIsFoundCaseBlindExactFirst) {
  ASSERT_TRUE(pkg.write("FIRMINFO.TXT", "[Firmware File Name]\nUPPER\n" + kValidTail));
  FirmwarePackage p;
  // Only FIRMINFO.TXT exists, so the lookup ignores case.
  EXPECT_EQ(ReadFirmwareDescriptor(p), 0);
  EXPECT_EQ(EntryNames(p), std::vector<std::string>{"*UPPER"});
  // With both spellings present the exact one is read.
  ASSERT_TRUE(pkg.write("FirmInfo.txt", "[Firmware File Name]\nEXACT\n" + kValidTail));
  FirmwarePackage q;
  EXPECT_EQ(ReadFirmwareDescriptor(q), 0);
  EXPECT_EQ(EntryNames(q), std::vector<std::string>{"*EXACT"});
}

// A symbolic link under the descriptor name is treated as no descriptor, even though its target is
// valid.
TEST_F(PackageFolderTest, LinkedDescriptorIsNotOpened) {
  ASSERT_TRUE(pkg.write("real.txt", "[Firmware File Name]\nA\n" + kValidTail));
  ASSERT_EQ(::symlink("real.txt", pkg.sub("FirmInfo.txt").c_str()), 0);
  FirmwarePackage p;
  EXPECT_EQ(ReadFirmwareDescriptor(p), DESC_NOT_FOUND);
}

// Whether an entry is a file or folder comes from what is on disk, not from the section it was
// listed in; names match ignoring case, and a pattern takes its first match in byte order.
TEST_F(PackageFolderTest, ScanFindsFilesAndFoldersByWhatTheyAre) {
  ASSERT_TRUE(pkg.write("file.bin", std::string(1500, 'a')));
  ASSERT_EQ(plat::make_folder(pkg.sub("Folder")), 0);
  ASSERT_TRUE(pkg.write("data.one", "1"));
  ASSERT_TRUE(pkg.write("data.two", "22"));
  FirmwarePackage p;
  auto add = [&p](std::string name, bool fileSection) {
    PackageEntry e;
    e.name = std::move(name);
    e.fromFileSection = fileSection;
    p.entries.push_back(e);
  };
  add("folder", true);     // listed as a file, is a folder (case-blind)
  add("FILE.BIN", false);  // listed as a folder, is a file
  add("data.*", true);     // first match in byte order
  EXPECT_EQ(ScanPackageEntries(p), 0);
  EXPECT_FALSE(p.entries[0].isFile);
  EXPECT_EQ(p.entries[0].localName, "Folder");
  EXPECT_TRUE(p.entries[1].isFile);
  EXPECT_EQ(p.entries[1].localName, "file.bin");
  EXPECT_EQ(p.entries[1].sizeLow, 1500u);
  EXPECT_EQ(p.entries[1].sizeHigh, 0u);
  EXPECT_TRUE(p.entries[2].isFile);
  EXPECT_EQ(p.entries[2].localName, "data.one");
  EXPECT_EQ(p.entries[2].sizeLow, 1u);
}

TEST_F(PackageFolderTest, ScanStopsAtTheFirstEntryItCannotUse) {
  ASSERT_TRUE(pkg.write("a.bin", "a"));
  ASSERT_TRUE(pkg.write("c.bin", "c"));
  ASSERT_EQ(::symlink("/etc/passwd", pkg.sub("link.bin").c_str()), 0);
  ASSERT_EQ(::mkfifo(pkg.sub("fifo").c_str(), 0600), 0);
  // Each unusable name sits between two good ones: missing, a link, a FIFO, a name with a
  // separator or parent step, and the dot names.
  for (const char* bad : {"missing.bin", "link.bin", "fifo", "../a.bin", "sub/a.bin", ".", ".."}) {
    SCOPED_TRACE(bad);
    FirmwarePackage p;
    for (const char* n : {"a.bin", bad, "c.bin"}) {
      PackageEntry e;
      e.name = n;
      p.entries.push_back(e);
    }
    // The scan returns 27 at the bad entry: the first entry was already resolved, the third is
    // left untouched.
    EXPECT_EQ(ScanPackageEntries(p), 27);
    EXPECT_TRUE(p.entries[0].isFile);
    EXPECT_FALSE(p.entries[2].isFile);  // not looked at
  }
}

TEST_F(PackageFolderTest, PathsThatDoNotFit260BytesAreErrorsOfTheirStep) {
  // A name that with the folder would pass 259 bytes, present in the folder.
  const size_t room = 259 - pkg.path().size() - 1;
  // Both names must stay under the usual 255-byte name limit, or the files cannot be created.
  ASSERT_LT(room, 255u) << "temporary folder path too short for this test";
  const std::string fits(room, 'f');
  const std::string over(room + 1, 'o');
  ASSERT_TRUE(pkg.write(fits, "x"));
  ASSERT_TRUE(pkg.write(over, "x"));
  FirmwarePackage p;
  PackageEntry e;
  e.name = fits;
  p.entries.push_back(e);
  EXPECT_EQ(ScanPackageEntries(p), 0);
  p.entries[0].name = over;
  EXPECT_EQ(ScanPackageEntries(p), 27);
}

}  // namespace
}  // namespace corvane
