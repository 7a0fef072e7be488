// The link library swap and restore, as a table of starting states of the system
// directory, the backup folder and the package folder; failures played through the swap's
// hook; a kill at every step of a swap, followed by the next run.
#include "corvane/swap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include "platform/files.h"
#include "platform/host.h"
#include "scripted_ui.h"
#include "support/temp_folder.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedUi;

// Index 0, 1 and 2 of every Three below refer to these three names, in this order.
const char* const kNames[3] = {"QZCLE119.DLL", "QZCLE121.DLL", "QZCLE124.DLL"};

// Contents of the three libraries in one place; nullopt where the file is missing.
using Three = std::array<std::optional<std::string>, 3>;

// Every file below a folder, by path relative to it.
std::map<std::string, std::string> Tree(const std::string& root) {
  // Folders get an entry whose key ends in "/" and whose value is empty, so empty folders survive
  // a snapshot. Keys are relative, so a snapshot can be rebuilt under a fresh root, and any error
  // ends the walk quietly.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) {
      std::ifstream in(it->path(), std::ios::binary);
      out[fs::relative(it->path(), root).string()] =
          std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else if (it->is_directory(ec)) {
      out[fs::relative(it->path(), root).string() + "/"] = "";
    }
  }
  return out;
}

// A file that cannot be removed or written (on the original platform: held open by the
// driver stack) until the user unplugs the camera.
struct Lock {
  // The path is compared exactly against the path the hook receives.
  std::string path;
  SwapOp op;
  int times;  // failures left; -1 for ever
};

// The hook returns EBUSY for a matching operation and path while times is not 0. A positive count
// goes down on each hit, -1 never reaches 0, and 0 lets the operation run. The vector is held by
// pointer so a scripted answer can clear it while the hook is installed, and it must outlive the
// hook.
SwapHook Locks(std::vector<Lock>* locks) {
  return [locks](SwapOp op, const std::string& path) {
    for (Lock& l : *locks) {
      if (l.path == path && l.op == op && l.times != 0) {
        if (l.times > 0) --l.times;
        return EBUSY;
      }
    }
    return 0;
  };
}

class SwapTest : public ::testing::Test {
 protected:
  // The package folder becomes the current folder, and the own copies are put there.
  void SetUp() override {
    ASSERT_TRUE(root.folder().ok() && pkg.ok());
    ASSERT_EQ(plat::current_folder(&savedCwd), 0);
    ASSERT_EQ(plat::set_current_folder(pkg.path()), 0);
    fs::create_directories(plat::host().system_dir());
  }
  // The hook is cleared so it cannot reach a Lock vector from a finished test.
  void TearDown() override {
    SetSwapHookForTesting({});
    plat::set_current_folder(savedCwd);
  }

  std::string Sys(int i) const { return plat::host().system_dir() + "/" + kNames[i]; }
  std::string Bak(int i) const { return plat::host().backup_dir() + "/" + kNames[i]; }
  std::string Own(int i) const { return pkg.sub(kNames[i]); }

  // nullopt leaves the path as it is and never deletes, so callers remove files first.
  static void Put(const std::string& path, const std::optional<std::string>& content) {
    if (!content) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << *content;
  }
  static std::optional<std::string> Get(const std::string& path) {
    std::error_code ec;
    // symlink_status makes a symbolic link read as missing instead of being followed.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The backup folder is created only when some backup file is wanted, so tests can check whether
  // the swap made it.
  void Setup(const Three& installed, const Three& own, const Three& backup) {
    for (int i = 0; i < 3; ++i) {
      Put(Sys(i), installed[i]);
      Put(Own(i), own[i]);
      if (backup[i]) fs::create_directories(plat::host().backup_dir());
      Put(Bak(i), backup[i]);
    }
  }
  Three Installed() const { return {Get(Sys(0)), Get(Sys(1)), Get(Sys(2))}; }
  Three Saved() const { return {Get(Bak(0)), Get(Bak(1)), Get(Bak(2))}; }
  static void SetSwapHook(std::vector<Lock>& locks) { SetSwapHookForTesting(Locks(&locks)); }
  bool BackupFolderExists() const { return plat::path_exists(plat::host().backup_dir()); }

  testsupport::TempHostRoot root;
  testsupport::TempFolder pkg{"corvane-pkg"};
  std::string savedCwd;
  ScriptedUi ui;
};

const std::nullopt_t no = std::nullopt;

// Each case resets the three places, swaps, and checks the result, the UI calls and both folders.
// It then restores and checks that the state before any swap is back and the backup folder is
// gone. The swap leaves the folder even when it saves nothing.
TEST_F(SwapTest, TableOfStartingStates) {
  struct Case {
    const char* name;
    Three installed, own, backup;
    int swapResult;
    std::vector<std::string> swapCalls;
    Three installedAfterSwap, savedAfterSwap;
  } cases[] = {
      {"nothing installed",
       {no, no, no},
       {"o9", "o1", "o4"},
       {no, no, no},
       0,
       {},
       {no, no, no},
       {no, no, no}},
      {"only 121 installed; the other own copies are not needed",
       {no, "i1", no},
       {no, "o1", no},
       {no, no, no},
       0,
       {},
       {no, "o1", no},
       {no, "i1", no}},
      {"all installed",
       {"i9", "i1", "i4"},
       {"o9", "o1", "o4"},
       {no, no, no},
       0,
       {},
       {"o9", "o1", "o4"},
       {"i9", "i1", "i4"}},
      {"own 121 missing: 119 replaced first, then message 44",
       {"i9", "i1", no},
       {"o9", no, "o4"},
       {no, no, no},
       2,
       {"ShowWarning(Welcome, 44)"},
       {"o9", "i1", no},
       {"i9", no, no}},
      {"own copy found when only its letter case differs",
       {no, "i1", no},
       {no, no, no},
       {no, no, no},
       0,
       {},
       {no, "o1", no},
       {no, "i1", no}},
      {"a backup left by an earlier run is kept",
       {no, "old-own", no},
       {no, "o1", no},
       {no, "i1", no},
       0,
       {},
       {no, "o1", no},
       {no, "i1", no}},
      {"a saved copy whose installed copy is gone gets the own copy in place",
       {no, no, no},
       {no, "o1", no},
       {no, "i1", no},
       0,
       {},
       {no, "o1", no},
       {no, "i1", no}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(plat::host().backup_dir());
    for (int i = 0; i < 3; ++i) {
      fs::remove(Sys(i));
      fs::remove(Own(i));
    }
    // The lower-case own copy made by one case is removed so it cannot affect the next.
    fs::remove(pkg.sub("qzcle121.dll"));
    Setup(c.installed, c.own, c.backup);
    // In this case Own(1) is missing and only the lower-case name exists, so the swap must match
    // names regardless of letter case.
    if (std::string(c.name).find("letter case") != std::string::npos) {
      Put(pkg.sub("qzcle121.dll"), "o1");
    }
    ui.TakeCalls();

    EXPECT_EQ(SwapInLinkLibraries(ui, Window::kWelcomePage), c.swapResult);
    EXPECT_EQ(ui.TakeCalls(), c.swapCalls);
    EXPECT_EQ(Installed(), c.installedAfterSwap);
    EXPECT_EQ(Saved(), c.savedAfterSwap);
    EXPECT_TRUE(BackupFolderExists());

    RestoreLinkLibraries(ui, Window::kWelcomePage);
    EXPECT_EQ(ui.TakeCalls(), std::vector<std::string>{});
    // Whatever was installed before the first swap is back.
    Three before = c.installed;
    for (int i = 0; i < 3; ++i) {
      if (c.backup[i]) before[i] = c.backup[i];
    }
    EXPECT_EQ(Installed(), before);
    EXPECT_FALSE(BackupFolderExists());
  }
}

// The read-only flag does not stop the swap, and the restore puts back both the content and the
// flag.
TEST_F(SwapTest, ReadOnlyInstalledCopyIsReplacedAndRestored) {
  Setup({no, "i1", no}, {no, "o1", no}, {no, no, no});
  ASSERT_EQ(plat::set_read_only(Sys(1), true), 0);
  EXPECT_EQ(SwapInLinkLibraries(ui, Window::kWelcomePage), 0);
  EXPECT_EQ(Installed(), (Three{no, "o1", no}));
  RestoreLinkLibraries(ui, Window::kWelcomePage);
  EXPECT_EQ(Installed(), (Three{no, "i1", no}));
  bool ro = false;
  EXPECT_EQ(plat::read_only(Sys(1), &ro), 0);
  EXPECT_TRUE(ro);  // put back as it was
}

// The backup folder is trusted only when it is a real folder no one else can change.
TEST_F(SwapTest, UntrustedBackupFolderIsNotUsed) {
  // Each make leaves the backup path as something the swap refuses: a regular file, a symbolic
  // link to a folder, or a folder writable by others or by the group. The swap then returns 1
  // without copying or showing anything.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"a file of that name", [](const std::string& p) { Put(p, "x"); }},
      {"a link to a folder",
       [this](const std::string& p) {
         fs::create_directories(root.path() + "/elsewhere");
         fs::create_symlink(root.path() + "/elsewhere", p);
       }},
      {"writable by others",
       [](const std::string& p) {
         fs::create_directories(p);
         ::chmod(p.c_str(), 0777);
       }},
      {"writable by the group",
       [](const std::string& p) {
         fs::create_directories(p);
         ::chmod(p.c_str(), 0775);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string b = plat::host().backup_dir();
    // remove_all on a symbolic link removes the link and not its target, so the folder made by the
    // link case survives for the next case.
    fs::remove_all(b);
    c.make(b);
    Setup({no, "i1", no}, {no, "o1", no}, {no, no, no});
    EXPECT_EQ(SwapInLinkLibraries(ui, Window::kWelcomePage), 1);
    EXPECT_EQ(Installed(), (Three{no, "i1", no}));  // nothing copied
    EXPECT_TRUE(ui.TakeCalls().empty());            // and nothing shown
  }
}

// A library planted in a folder that others can write is never restored into the system
// directory.
TEST_F(SwapTest, RestoreIgnoresAnUntrustedBackupFolder) {
  // The backup folder becomes writable by all. The restore then leaves the own copy installed and
  // keeps the folder instead of deleting it.
  Setup({no, "o1", no}, {no, "o1", no}, {no, "planted", no});
  ::chmod(plat::host().backup_dir().c_str(), 0777);
  RestoreLinkLibraries(ui, Window::kWelcomePage);
  EXPECT_EQ(Installed(), (Three{no, "o1", no}));
  EXPECT_TRUE(BackupFolderExists());
}

// Needs the superuser. Both the backup folder and the file in it are given to another user id, and
// the swap refuses with 1 and installs nothing.
TEST_F(SwapTest, ForeignOwnedBackupFolderIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to give the folder away";
  fs::create_directories(plat::host().backup_dir());
  ASSERT_EQ(::chown(plat::host().backup_dir().c_str(), 12345, 12345), 0);
  Setup({no, "i1", no}, {no, "o1", no}, {no, "planted", no});
  ASSERT_EQ(::chown(Bak(1).c_str(), 12345, 12345), 0);
  EXPECT_EQ(SwapInLinkLibraries(ui, Window::kWelcomePage), 1);
  RestoreLinkLibraries(ui, Window::kWelcomePage);
  EXPECT_EQ(Installed(), (Three{no, "i1", no}));
}

// Only the backup file belongs to another user. The folder is the test's, and the file is still
// not copied into the system directory.
TEST_F(SwapTest, ForeignOwnedBackupFileIsNotRestored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to give the file away";
  Setup({no, "o1", no}, {no, "o1", no}, {no, "planted", no});
  ASSERT_EQ(::chown(Bak(1).c_str(), 12345, 12345), 0);
  RestoreLinkLibraries(ui, Window::kWelcomePage);
  EXPECT_EQ(Installed(), (Three{no, "o1", no}));
}

// A 250-byte folder name makes the host paths too long. The swap returns 1 without touching
// anything, and the restore finds nothing to do and shows nothing.
TEST_F(SwapTest, PathsThatDoNotFitAreRefused) {
  const std::string longRoot = root.path() + "/" + std::string(250, 'r');
  fs::create_directories(longRoot + "/usr/lib/tamsel");
  plat::set_host_root(longRoot);
  Setup({no, "i1", no}, {no, "o1", no}, {no, no, no});
  EXPECT_EQ(SwapInLinkLibraries(ui, Window::kWelcomePage), 1);
  EXPECT_EQ(Installed(), (Three{no, "i1", no}));
  RestoreLinkLibraries(ui, Window::kWelcomePage);  // nothing saved, nothing to do
  EXPECT_EQ(Installed(), (Three{no, "i1", no}));
  EXPECT_TRUE(ui.TakeCalls().empty());
}

// One lock that fails for ever is set in each case, and the scripted answer's action clears it
// while the box is open. Exactly one AskOkCancel with text 81 is expected. After Ok the swap
// completes. After Cancel or any other answer it returns 1 with 119 already swapped and saved but
// 121 untouched, and the restore puts both back.
TEST_F(SwapTest, ReplacingFailsUntilTheUserGivesUp) {
  struct Case {
    const char* name;
    SwapOp op;
    bool onInstalled;  // the lock is on the installed path (else on the backup path)
    std::vector<BoxAnswer> answers;
    int result;
    Three installed, saved;
  } cases[] = {
      {"installed copy locked, OK after unplugging",
       SwapOp::kRemove,
       true,
       {BoxAnswer::kOk},
       0,
       {"o9", "o1", no},
       {"i9", "i1", no}},
      {"installed copy locked, Cancel",
       SwapOp::kRemove,
       true,
       {BoxAnswer::kCancel},
       1,
       {"o9", "i1", no},
       {"i9", no, no}},
      {"saving fails, box closed otherwise",
       SwapOp::kCopy,
       false,
       {BoxAnswer::kOther},
       1,
       {"o9", "i1", no},
       {"i9", no, no}},
      {"copy-in fails once, OK",
       SwapOp::kCopy,
       true,
       {BoxAnswer::kOk},
       0,
       {"o9", "o1", no},
       {"i9", "i1", no}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(plat::host().backup_dir());
    for (int i = 0; i < 3; ++i) fs::remove(Sys(i));
    Setup({"i9", "i1", no}, {"o9", "o1", no}, {no, no, no});
    std::vector<Lock> locks = {{c.onInstalled ? Sys(1) : Bak(1), c.op, -1}};
    SetSwapHook(locks);
    // The action runs before the answer is returned, so the retry after Ok already finds no lock.
    for (BoxAnswer a : c.answers) ui.Push(a, [&locks] { locks.clear(); });
    ui.TakeCalls();
    EXPECT_EQ(SwapInLinkLibraries(ui, Window::kWelcomePage), c.result);
    EXPECT_EQ(ui.TakeCalls(), std::vector<std::string>{"AskOkCancel(Welcome, 81) -> " +
                                                       testing::AnswerName(c.answers[0])});
    EXPECT_EQ(Installed(), c.installed);
    EXPECT_EQ(Saved(), c.saved);
    // The hook is cleared so the restore below runs without locks.
    SetSwapHookForTesting({});
    RestoreLinkLibraries(ui, Window::kWelcomePage);
    EXPECT_EQ(Installed(), (Three{"i9", "i1", no}));
  }
}

// The restore reports each failed try with ShowWarning on the window it is given, so no scripted
// answers are consumed while it repeats.
TEST_F(SwapTest, RestoreAsksToUnplugUntilTheLockedCopyIsFree) {
  Setup({"i9", "i1", no}, {"o9", "o1", no}, {no, no, no});
  ASSERT_EQ(SwapInLinkLibraries(ui, Window::kWelcomePage), 0);
  std::vector<Lock> locks = {{Sys(1), SwapOp::kRemove, 3}};
  SetSwapHook(locks);
  ui.TakeCalls();
  RestoreLinkLibraries(ui, Window::kConfirmPage);
  // Three failed tries: the first pass and two repeats after the message; the third repeat
  // gets through.
  EXPECT_EQ(ui.TakeCalls(), std::vector<std::string>(3, "ShowWarning(Confirm, 81)"));
  EXPECT_EQ(Installed(), (Three{"i9", "i1", no}));
  EXPECT_FALSE(BackupFolderExists());
}

// The backup of 121 cannot be removed. The installed copy is still restored, while the backup file
// and its folder stay in place with no message.
TEST_F(SwapTest, RestoreKeepsTheFolderWhenABackupCannotBeDeleted) {
  Setup({no, "i1", no}, {no, "o1", no}, {no, no, no});
  ASSERT_EQ(SwapInLinkLibraries(ui, Window::kWelcomePage), 0);
  std::vector<Lock> locks = {{Bak(1), SwapOp::kRemove, -1}};
  SetSwapHook(locks);
  RestoreLinkLibraries(ui, Window::kWelcomePage);
  EXPECT_EQ(Installed(), (Three{no, "i1", no}));
  EXPECT_EQ(Saved(), (Three{no, "i1", no}));
  EXPECT_TRUE(ui.TakeCalls().empty());
}

// A wizard killed before any file operation of a swap or of the restore that follows it,
// and killed while a copy is half written, leaves a state from which the next run (its
// swap, then its restore, or its restore alone) puts back exactly what was installed
// before.
TEST_F(SwapTest, KilledAtAnyStepOfTheSwapOrTheRestore) {
  const Three original = {"i9", "i1", no};
  Setup(original, {"o9", "o1", "o4"}, {no, no, no});
  std::vector<std::map<std::string, std::string>> states;
  SetSwapHookForTesting([&](SwapOp op, const std::string& path) {
    auto tree = Tree(root.path());
    states.push_back(tree);
    if (op == SwapOp::kCopy) {
      // Killed in the middle of this copy: half a temporary file beside the target.
      const fs::path target(path);
      const std::string rel = fs::relative(target.parent_path(), root.path()).string() + "/." +
                              target.filename().string() + ".Ab3dE9";
      tree[rel] = "half";
      states.push_back(tree);
    }
    return 0;
  });
  ASSERT_EQ(SwapInLinkLibraries(ui, Window::kWelcomePage), 0);
  states.push_back(Tree(root.path()));  // killed after the swap
  const size_t swapStates = states.size();
  RestoreLinkLibraries(ui, Window::kWelcomePage);
  SetSwapHookForTesting({});
  ASSERT_EQ(Installed(), original);
  // These are lower bounds and not exact counts. They make sure the hook actually fired during
  // both the swap and the restore.
  ASSERT_GE(swapStates, 8u);
  ASSERT_GE(states.size(), swapStates + 6);

  for (size_t n = 0; n < states.size(); ++n) {
    for (bool swapFirst : {false, true}) {
      SCOPED_TRACE("kill point " + std::to_string(n) + (swapFirst ? ", swap then restore" : ""));
      // The root is wiped and rebuilt from one snapshot. Keys ending in "/" recreate folders,
      // including empty ones.
      fs::remove_all(root.path());
      fs::create_directories(root.path());
      for (const auto& [rel, content] : states[n]) {
        if (!rel.empty() && rel.back() == '/') {
          fs::create_directories(root.path() + "/" + rel);
        } else {
          fs::create_directories(fs::path(root.path() + "/" + rel).parent_path());
          Put(root.path() + "/" + rel, content);
        }
      }
      // The backup folder is made by the wizard with its own rights.
      if (BackupFolderExists()) ::chmod(plat::host().backup_dir().c_str(), 0755);
      if (swapFirst) {
        EXPECT_EQ(SwapInLinkLibraries(ui, Window::kWelcomePage), 0);
        // 124 was never installed, so the swap installs only the own copies of 119 and 121.
        EXPECT_EQ(Installed(), (Three{"o9", "o1", no}));
      }
      RestoreLinkLibraries(ui, Window::kWelcomePage);
      EXPECT_EQ(Installed(), original);
      EXPECT_FALSE(BackupFolderExists());
      std::vector<plat::FoundEntry> left;
      ASSERT_EQ(plat::find_entries(plat::host().system_dir(), "*", plat::NameCase::kExact, &left),
                0);
      // The two entries are 119 and 121. A leftover temporary file would raise the count.
      EXPECT_EQ(left.size(), 2u);  // no temporary file stays behind
      EXPECT_TRUE(ui.TakeCalls().empty());
    }
  }
}

}  // namespace
}  // namespace corvane
