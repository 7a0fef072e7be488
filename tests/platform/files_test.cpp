// Files and folders: search order and wildcards, lookups in either letter case, the
// copy through a temporary name, delete, read-only, folders, links never followed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/temp_folder.h"

namespace {

using plat::EntryKind;
using plat::NameCase;
using testsupport::TempFolder;

// Keeps only the names, in the order find_entries returned them, so a whole listing can be
// compared in one EXPECT_EQ.
std::vector<std::string> names_of(const std::vector<plat::FoundEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// Lists every entry of a folder with "*". The tests use it to show that no temporary or stray file
// was left behind. A failing search is recorded as a test failure, and whatever was gathered is
// still returned.
std::vector<std::string> folder_names(const std::string& folder) {
  std::vector<plat::FoundEntry> all;
  EXPECT_EQ(plat::find_entries(folder, "*", NameCase::kExact, &all), 0);
  return names_of(all);
}

TEST(NameMatches, WildcardsAndTheTrailingDotStar) {
  struct Case {
    const char* pattern;
    const char* name;
    NameCase name_case;
    bool match;
  };
  // "*.*" also matches names without a dot. "readme.*" matches the bare name but not "readmes", so
  // a trailing ".*" means any extension or none. "?" takes exactly one character, which is why
  // "FRM.BIN" misses. An empty pattern matches only an empty name.
  const Case cases[] = {
      {"*", "anything", NameCase::kExact, true},
      {"*.*", "readme.txt", NameCase::kExact, true},
      {"*.*", "README", NameCase::kExact, true},  // no dot needed
      {"readme.*", "readme", NameCase::kExact, true},
      {"readme.*", "readme.txt", NameCase::kExact, true},
      {"readme.*", "readmes", NameCase::kExact, false},
      {"*.BIN", "FIRM.BIN", NameCase::kExact, true},
      {"*.BIN", "firm.bin", NameCase::kExact, false},
      {"*.BIN", "firm.bin", NameCase::kBlind, true},
      {"F?RM.BIN", "FIRM.BIN", NameCase::kExact, true},
      {"F?RM.BIN", "FRM.BIN", NameCase::kExact, false},
      {"a*b*c", "aXXbYYc", NameCase::kExact, true},
      {"a*b*c", "aXXbYY", NameCase::kExact, false},
      {"**a", "bba", NameCase::kExact, true},
      {"", "", NameCase::kExact, true},
      {"", "x", NameCase::kExact, false},
      // Bytes above 127 are letters of no case: compared as they are.
      {"\xc3\xa4*", "\xc3\xa4x", NameCase::kBlind, true},
      {"\xc3\xa4", "\xc3\x84", NameCase::kBlind, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.name);
    EXPECT_EQ(plat::name_matches(c.pattern, c.name, c.name_case), c.match);
  }
}

// 2000 stars against 5000 letters. A matcher that retried every split of the name for each star
// could not finish in test time. Both the miss on the last character and the hit are checked.
TEST(NameMatches, ManyStarsStayFast) {
  const std::string pattern(2000, '*');
  const std::string name(5000, 'a');
  EXPECT_FALSE(plat::name_matches(pattern + "b", name, NameCase::kExact));
  EXPECT_TRUE(plat::name_matches(pattern + "a", name, NameCase::kExact));
}

// Each test gets a fresh TempFolder. SetUp stops the test if the folder could not be made, and sub
// builds a path inside it.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  std::string sub(const std::string& name) const { return dir_.sub(name); }
  TempFolder dir_;
};

TEST_F(FilesTest, FindEntriesReportsByteWiseOrderAndKinds) {
  ASSERT_TRUE(dir_.write("b.txt", "12345"));
  ASSERT_TRUE(dir_.write("B.txt", "1"));
  ASSERT_TRUE(dir_.write("a.bin", ""));
  ASSERT_TRUE(dir_.write("\xc3\xa9.txt", "x"));  // above every ASCII name
  ASSERT_EQ(::mkdir(sub("folder").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("b.txt", sub("link.txt").c_str()), 0);

  std::vector<plat::FoundEntry> all;
  ASSERT_EQ(plat::find_entries(dir_.path(), "*.*", NameCase::kExact, &all), 0);
  // The order is byte-wise. 'B' (0x42) sorts before 'a' (0x61), and a name whose first byte is
  // above 127 sorts after every ASCII name. The folder and the link match "*.*" although neither
  // has a dot.
  EXPECT_EQ(names_of(all), (std::vector<std::string>{"B.txt", "a.bin", "b.txt", "folder",
                                                     "link.txt", "\xc3\xa9.txt"}));
  // all[0] is the one-byte "B.txt" and all[2] the five-byte "b.txt". A folder reports size 0, and
  // the link is reported as a link, not as the file it points to.
  EXPECT_EQ(all[0].size, 1u);
  EXPECT_EQ(all[2].kind, EntryKind::kFile);
  EXPECT_EQ(all[2].size, 5u);
  EXPECT_EQ(all[3].kind, EntryKind::kFolder);
  EXPECT_EQ(all[3].size, 0u);
  EXPECT_EQ(all[4].kind, EntryKind::kLink);  // not followed

  std::vector<plat::FoundEntry> txt;
  // A case-blind search returns both spellings, still in byte order. The next search finds
  // nothing, returns 0 and leaves txt empty, so earlier results are replaced, not appended to.
  ASSERT_EQ(plat::find_entries(dir_.path(), "b.TXT", NameCase::kBlind, &txt), 0);
  EXPECT_EQ(names_of(txt), (std::vector<std::string>{"B.txt", "b.txt"}));
  ASSERT_EQ(plat::find_entries(dir_.path(), "*.none", NameCase::kExact, &txt), 0);
  EXPECT_TRUE(txt.empty());
}

TEST_F(FilesTest, FindEntriesFailsOnAFolderThatCannotBeRead) {
  std::vector<plat::FoundEntry> out;
  // Failures come back as errno values: ENOENT for a missing folder, ENOTDIR for a plain file, and
  // EINVAL for a pattern holding a slash, since a pattern names entries of one folder.
  EXPECT_EQ(plat::find_entries(sub("missing"), "*", NameCase::kExact, &out), ENOENT);
  ASSERT_TRUE(dir_.write("file", "x"));
  EXPECT_EQ(plat::find_entries(sub("file"), "*", NameCase::kExact, &out), ENOTDIR);
  EXPECT_EQ(plat::find_entries(dir_.path(), "a/b", NameCase::kExact, &out), EINVAL);
}

TEST_F(FilesTest, FindFirstTakesTheFirstHitOfAPathPattern) {
  ASSERT_EQ(::mkdir(sub("pkg").c_str(), 0755), 0);
  ASSERT_TRUE(dir_.write("pkg/FIRM2.BIN", "22"));
  ASSERT_TRUE(dir_.write("pkg/FIRM1.BIN", "1"));
  plat::FoundEntry hit;
  // The last part of the path is the pattern and the rest is the folder. "First" means first in
  // byte order, so FIRM1.BIN wins although FIRM2.BIN was written first.
  ASSERT_EQ(plat::find_first(sub("pkg/FIRM*.BIN"), NameCase::kExact, &hit), 0);
  EXPECT_EQ(hit.name, "FIRM1.BIN");
  EXPECT_EQ(hit.size, 1u);
  // A path without wildcards finds the entry itself, here a folder. The last two calls show that
  // letter case alone decides between ENOENT and a hit.
  ASSERT_EQ(plat::find_first(sub("pkg"), NameCase::kExact, &hit), 0);
  EXPECT_EQ(hit.kind, EntryKind::kFolder);
  EXPECT_EQ(plat::find_first(sub("pkg/none*"), NameCase::kExact, &hit), ENOENT);
  EXPECT_EQ(plat::find_first(sub("pkg/firm1.bin"), NameCase::kExact, &hit), ENOENT);
  EXPECT_EQ(plat::find_first(sub("pkg/firm1.bin"), NameCase::kBlind, &hit), 0);
}

TEST_F(FilesTest, LookupPrefersTheExactSpellingThenTheFirstCaseBlindOne) {
  ASSERT_TRUE(dir_.write("Readme.TXT", "a"));
  ASSERT_TRUE(dir_.write("README.txt", "bb"));
  ASSERT_TRUE(dir_.write("a*b", "literal"));
  plat::FoundEntry e;
  // An exact spelling that exists is taken even though a case-blind search would also match the
  // other file.
  ASSERT_EQ(plat::lookup_name(dir_.path(), "Readme.TXT", NameCase::kBlind, &e), 0);
  EXPECT_EQ(e.name, "Readme.TXT");
  // No file is spelled "readme.txt", so the first case-blind match in byte order is chosen, and
  // its size of 2 shows which of the two files it was.
  ASSERT_EQ(plat::lookup_name(dir_.path(), "readme.txt", NameCase::kBlind, &e), 0);
  EXPECT_EQ(e.name, "README.txt");  // 'E' sorts before 'e'
  EXPECT_EQ(e.size, 2u);
  EXPECT_EQ(plat::lookup_name(dir_.path(), "readme.txt", NameCase::kExact, &e), ENOENT);
  // Wildcards in a looked-up name are plain characters.
  ASSERT_EQ(plat::lookup_name(dir_.path(), "a*b", NameCase::kExact, &e), 0);
  // "a*" is looked up as two literal characters, so it does not reach "a*b". ".." is not found,
  // and a name holding a slash is refused with EINVAL.
  EXPECT_EQ(plat::lookup_name(dir_.path(), "a*", NameCase::kBlind, &e), ENOENT);
  EXPECT_EQ(plat::lookup_name(dir_.path(), "..", NameCase::kBlind, &e), ENOENT);
  EXPECT_EQ(plat::lookup_name(dir_.path(), "x/y", NameCase::kBlind, &e), EINVAL);
}

TEST_F(FilesTest, CopyReplacesTheTargetInOneStepAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(dir_.write("src", std::string(200000, 'n')));
  ASSERT_EQ(::chmod(sub("src").c_str(), 0640), 0);
  ASSERT_TRUE(dir_.write("dst", "old"));
  // Overwriting carries over the content and the permission bits 0640. The listing afterwards
  // holds only dst and src, so no temporary name is left in the folder.
  ASSERT_EQ(plat::copy_file(sub("src"), sub("dst"), true), 0);
  EXPECT_EQ(dir_.read("dst"), std::string(200000, 'n'));
  struct stat st {};
  ASSERT_EQ(::stat(sub("dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(folder_names(dir_.path()), (std::vector<std::string>{"dst", "src"}));

  // With overwriting off, an existing target gives EEXIST, while a new name is copied normally.
  EXPECT_EQ(plat::copy_file(sub("src"), sub("dst"), false), EEXIST);
  ASSERT_EQ(plat::copy_file(sub("src"), sub("new"), false), 0);
  EXPECT_EQ(dir_.read("new"), std::string(200000, 'n'));
  EXPECT_EQ(folder_names(dir_.path()), (std::vector<std::string>{"dst", "new", "src"}));

  // A source that group and others may write gives a copy only its owner may write.
  ASSERT_EQ(::chmod(sub("src").c_str(), 0777), 0);
  ASSERT_EQ(plat::copy_file(sub("src"), sub("dst"), true), 0);
  ASSERT_EQ(::stat(sub("dst").c_str(), &st), 0);
  // The source mode 0777 becomes 0755 because the group and other write bits are cleared from the
  // copied mode: 0777 & ~022 = 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(FilesTest, CopyNeverFollowsALink) {
  ASSERT_TRUE(dir_.write("src", "payload"));
  ASSERT_TRUE(dir_.write("victim", "keep"));
  // A link at the target is replaced by the file, the file it pointed at is untouched.
  ASSERT_EQ(::symlink("victim", sub("dst").c_str()), 0);
  ASSERT_EQ(plat::copy_file(sub("src"), sub("dst"), true), 0);
  EXPECT_EQ(dir_.read("victim"), "keep");
  plat::FileStatus st;
  ASSERT_EQ(plat::file_status(sub("dst"), &st), 0);
  EXPECT_EQ(st.kind, EntryKind::kFile);
  EXPECT_EQ(dir_.read("dst"), "payload");
  // A dangling link at the target counts as taken when overwriting is not allowed.
  ASSERT_EQ(::symlink("nowhere", sub("dangling").c_str()), 0);
  EXPECT_EQ(plat::copy_file(sub("src"), sub("dangling"), false), EEXIST);
  // A source that is a link is refused.
  ASSERT_EQ(::symlink("victim", sub("srclink").c_str()), 0);
  // ELOOP is returned before anything is created, so "out" does not exist afterwards.
  EXPECT_EQ(plat::copy_file(sub("srclink"), sub("out"), true), ELOOP);
  EXPECT_FALSE(plat::path_exists(sub("out")));
}

TEST_F(FilesTest, CopyRefusesWhatIsNoRegularFile) {
  ASSERT_EQ(::mkdir(sub("folder").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(sub("fifo").c_str(), 0644), 0);
  // A folder source gives EISDIR and a fifo EINVAL, the same codes File::open returns below. A
  // missing source and a missing target folder both give ENOENT.
  EXPECT_EQ(plat::copy_file(sub("folder"), sub("out"), true), EISDIR);
  EXPECT_EQ(plat::copy_file(sub("fifo"), sub("out"), true), EINVAL);  // and does not hang
  EXPECT_EQ(plat::copy_file(sub("missing"), sub("out"), true), ENOENT);
  ASSERT_TRUE(dir_.write("src", "x"));
  EXPECT_EQ(plat::copy_file(sub("src"), sub("nofolder/out"), true), ENOENT);
  // Copying onto an existing folder fails with some nonzero code. The listings then show nothing
  // new beside the folder and the folder still empty.
  EXPECT_NE(plat::copy_file(sub("src"), sub("folder"), true), 0);
  EXPECT_EQ(folder_names(dir_.path()), (std::vector<std::string>{"fifo", "folder", "src"}));
  EXPECT_TRUE(folder_names(sub("folder")).empty());
}

TEST_F(FilesTest, ReadOnlyAttributeAndDelete) {
  ASSERT_TRUE(dir_.write("f", "x"));
  bool ro = true;
  ASSERT_EQ(plat::read_only(sub("f"), &ro), 0);
  EXPECT_FALSE(ro);
  ASSERT_EQ(::chmod(sub("f").c_str(), 0666), 0);
  // After the chmod to 0666, setting read-only clears every write bit, giving 0444. Clearing it
  // again restores only the owner's write bit, giving 0644 rather than the earlier 0666.
  ASSERT_EQ(plat::set_read_only(sub("f"), true), 0);
  struct stat st {};
  ASSERT_EQ(::stat(sub("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);  // no one may write any more
  ASSERT_EQ(plat::read_only(sub("f"), &ro), 0);
  EXPECT_TRUE(ro);
  std::vector<plat::FoundEntry> hits;
  ASSERT_EQ(plat::find_entries(dir_.path(), "f", NameCase::kExact, &hits), 0);
  ASSERT_EQ(hits.size(), 1u);
  // find_entries reports the same attribute in the entry's read_only flag.
  EXPECT_TRUE(hits[0].read_only);
  ASSERT_EQ(plat::set_read_only(sub("f"), false), 0);
  ASSERT_EQ(::stat(sub("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_EQ(plat::set_read_only(sub("f"), true), 0);
  EXPECT_EQ(plat::remove_file(sub("f")), 0);  // the folder's rights decide
  EXPECT_FALSE(plat::path_exists(sub("f")));
  // Once the file is gone, a second remove and a read_only query both report ENOENT.
  EXPECT_EQ(plat::remove_file(sub("f")), ENOENT);
  EXPECT_EQ(plat::read_only(sub("f"), &ro), ENOENT);

  ASSERT_TRUE(dir_.write("target", "x"));
  ASSERT_EQ(::symlink("target", sub("link").c_str()), 0);
  // Setting read-only through a link is refused with ELOOP, and the target keeps its write bit, as
  // the next check shows.
  EXPECT_EQ(plat::set_read_only(sub("link"), true), ELOOP);
  ASSERT_EQ(plat::read_only(sub("target"), &ro), 0);
  EXPECT_FALSE(ro);
  EXPECT_EQ(plat::remove_file(sub("link")), 0);  // the link goes, not its target
  EXPECT_TRUE(plat::path_exists(sub("target")));
}

TEST_F(FilesTest, FoldersAndTheCurrentFolder) {
  // make_folder makes one level only: an existing name gives EEXIST and a missing parent ENOENT. A
  // non-empty folder is refused with ENOTEMPTY, and remove_file refuses a folder with EISDIR.
  EXPECT_EQ(plat::make_folder(sub("a")), 0);
  EXPECT_EQ(plat::make_folder(sub("a")), EEXIST);
  EXPECT_EQ(plat::make_folder(sub("x/y")), ENOENT);
  ASSERT_TRUE(dir_.write("a/inside", "x"));
  EXPECT_EQ(plat::remove_folder(sub("a")), ENOTEMPTY);
  EXPECT_EQ(plat::remove_file(sub("a")), EISDIR);
  ASSERT_EQ(plat::remove_file(sub("a/inside")), 0);
  EXPECT_EQ(plat::remove_folder(sub("a")), 0);
  EXPECT_FALSE(plat::path_exists(sub("a")));

  std::string saved;
  // Saves the current folder so it can be restored. The new current folder is compared with
  // realpath, so current_folder reports the resolved path.
  ASSERT_EQ(plat::current_folder(&saved), 0);
  ASSERT_EQ(plat::set_current_folder(dir_.path()), 0);
  std::string now;
  EXPECT_EQ(plat::current_folder(&now), 0);
  char real[4096];
  ASSERT_NE(::realpath(dir_.path().c_str(), real), nullptr);
  EXPECT_EQ(now, real);
  plat::FoundEntry e;
  ASSERT_TRUE(dir_.write("here", "x"));
  // Relative names resolve against the current folder: find_first takes a bare name, and
  // lookup_name takes the empty string as that folder.
  EXPECT_EQ(plat::find_first("here", NameCase::kExact, &e), 0);
  EXPECT_EQ(plat::lookup_name("", "HERE", NameCase::kBlind, &e), 0);
  ASSERT_EQ(plat::set_current_folder(saved), 0);
  EXPECT_EQ(plat::set_current_folder(sub("missing")), ENOENT);
}

TEST_F(FilesTest, StatusAndTheOwnerCheckLookAtTheLinkItself) {
  ASSERT_EQ(::mkdir(sub("safe").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(sub("safe").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("safe", sub("link").c_str()), 0);
  const uint32_t me = ::geteuid();
  plat::FileStatus st;
  ASSERT_EQ(plat::file_status(sub("safe"), &st), 0);
  EXPECT_EQ(st.kind, EntryKind::kFolder);
  EXPECT_EQ(st.owner, me);
  EXPECT_EQ(st.mode, 0755u);
  // file_status does not follow links. A folder of the caller with mode 0755 passes the owner
  // check, and the link, reported as kLink, fails it.
  EXPECT_TRUE(plat::only_owner_may_change(st, me));
  ASSERT_EQ(plat::file_status(sub("link"), &st), 0);
  EXPECT_EQ(st.kind, EntryKind::kLink);
  EXPECT_FALSE(plat::only_owner_may_change(st, me));

  struct Case {
    uint32_t owner;
    uint32_t mode;
    bool trusted;
  };
  // The owner must be 0 or the given user, and no group or other write bit may be set: 0775 and
  // 0757 fail, and 01777 fails despite its sticky bit. The third case passes only if me + 1 wraps
  // to 0.
  const Case cases[] = {
      {0, 0755, true},  {me, 0700, true}, {me + 1, 0755, me + 1 == 0},
      {0, 0775, false}, {0, 0757, false}, {0, 01777, false},
      {me, 0644, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    plat::FileStatus s;
    s.kind = EntryKind::kFolder;
    s.owner = c.owner;
    s.mode = c.mode;
    EXPECT_EQ(plat::only_owner_may_change(s, me), c.trusted);
  }
}

TEST_F(FilesTest, FileOpensOnlyRegularFilesAndNeverThroughALink) {
  ASSERT_TRUE(dir_.write("data", "0123456789"));
  ASSERT_EQ(::symlink("data", sub("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(sub("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(sub("folder").c_str(), 0755), 0);
  std::unique_ptr<plat::File> f;
  // Opening refuses a link with ELOOP, a fifo with EINVAL and a folder with EISDIR, and after all
  // four failures f is still null.
  EXPECT_EQ(plat::File::open(sub("link"), plat::File::Access::kRead, &f), ELOOP);
  EXPECT_EQ(plat::File::open(sub("fifo"), plat::File::Access::kRead, &f), EINVAL);
  EXPECT_EQ(plat::File::open(sub("folder"), plat::File::Access::kRead, &f), EISDIR);
  EXPECT_EQ(plat::File::open(sub("missing"), plat::File::Access::kRead, &f), ENOENT);
  EXPECT_EQ(f, nullptr);

  ASSERT_EQ(plat::File::open(sub("data"), plat::File::Access::kRead, &f), 0);
  char buf[16] = {};
  size_t got = 0;
  uint64_t pos = 0;
  // Seeking -4 from the end of the ten-byte file lands at 6, so the read returns "6789". The next
  // read at the end succeeds with got set to 0.
  ASSERT_EQ(f->seek(-4, plat::File::Origin::kEnd, &pos), 0);
  EXPECT_EQ(pos, 6u);
  ASSERT_EQ(f->read(buf, sizeof buf, &got), 0);
  EXPECT_EQ(std::string(buf, got), "6789");
  ASSERT_EQ(f->read(buf, sizeof buf, &got), 0);
  EXPECT_EQ(got, 0u);
  plat::FileStatus st;
  ASSERT_EQ(f->status(&st), 0);
  EXPECT_EQ(st.size, 10u);
  EXPECT_NE(f->write("x", 1), 0);  // opened for reading only

  // kCreateNew refuses any existing name with EEXIST, the link included, so it does not write
  // through it. The new file is made with mode 0600.
  EXPECT_EQ(plat::File::open(sub("data"), plat::File::Access::kCreateNew, &f), EEXIST);
  EXPECT_EQ(plat::File::open(sub("link"), plat::File::Access::kCreateNew, &f), EEXIST);
  ASSERT_EQ(plat::File::open(sub("new"), plat::File::Access::kCreateNew, &f, 0600), 0);
  ASSERT_EQ(f->write("abc", 3), 0);
  ASSERT_EQ(f->sync(), 0);
  f.reset();
  EXPECT_EQ(dir_.read("new"), "abc");
  // kReadWrite keeps the content. Writing "Z" at offset 1 replaces one byte, giving "aZc".
  ASSERT_EQ(plat::File::open(sub("new"), plat::File::Access::kReadWrite, &f), 0);
  ASSERT_EQ(f->seek(1, plat::File::Origin::kStart), 0);
  ASSERT_EQ(f->write("Z", 1), 0);
  f.reset();
  EXPECT_EQ(dir_.read("new"), "aZc");
}

}  // namespace
