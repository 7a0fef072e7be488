// Host layout, shared libraries and fault injection counters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/dynlib.h"
#include "platform/host.h"
#include "platform/testing.h"

namespace {

// One case: the root given to HostLayout, the root it should keep, and the expected lock folder.
struct LayoutCase {
  const char* root;
  const char* expected_root;
  const char* mutex_dir;
};

TEST(HostLayout, FoldersFollowFromTheRoot) {
  // "/" and "" both become the empty root, so every folder starts with "/". Trailing slashes are
  // dropped, and every other folder is that root followed by a fixed suffix.
  const LayoutCase cases[] = {
      {"/", "", "/run/lock"},
      {"/srv/sandbox", "/srv/sandbox", "/srv/sandbox/run/lock"},
      {"/srv/sandbox//", "/srv/sandbox", "/srv/sandbox/run/lock"},
      {"", "", "/run/lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    plat::HostLayout layout(c.root);
    EXPECT_EQ(layout.root(), c.expected_root);
    EXPECT_EQ(layout.mutex_dir(), c.mutex_dir);
    EXPECT_EQ(layout.system_dir(), std::string(c.expected_root) + "/usr/lib/tamsel");
    EXPECT_EQ(layout.backup_dir(), std::string(c.expected_root) + "/TSL_BACKUP");
    EXPECT_EQ(layout.runtime_dir(), std::string(c.expected_root) + "/run/tamsel");
  }
}

// Sets an environment variable for the length of a scope (unset when `value` is null).
class ScopedEnv {
 public:
  // Records whether the variable existed, and its old text, before changing it, so the destructor
  // can restore the value or unset it again. name_ is only a pointer, so the name must outlive the
  // object.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

struct UserFolderCase {
  const char* root;
  const char* xdg;       // XDG_RUNTIME_DIR, or null when unset
  const char* expected;  // "<uid>" stands for the caller's user id
};

TEST(HostLayout, UserRuntimeFolderIsTheSessionsOrOnePerUserBelowTheRoot) {
  const std::string uid = std::to_string(static_cast<unsigned long>(geteuid()));
  // The session folder from the variable is used only under root "/", and only when it is absolute
  // and not empty, with any trailing slash dropped. Otherwise the folder is runtime_dir followed
  // by the user id.
  const UserFolderCase cases[] = {
      {"/", "/run/user/1000", "/run/user/1000/tamsel"},
      {"/", "/run/user/1000/", "/run/user/1000/tamsel"},
      {"/", nullptr, "/run/tamsel/<uid>"},
      {"/", "", "/run/tamsel/<uid>"},
      {"/", "relative/dir", "/run/tamsel/<uid>"},  // not absolute: ignored
      // A sandbox root keeps everything below it, whatever the session says.
      {"/srv/sandbox", "/run/user/1000", "/srv/sandbox/run/tamsel/<uid>"},
      {"/srv/sandbox", nullptr, "/srv/sandbox/run/tamsel/<uid>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " XDG=" + (c.xdg != nullptr ? c.xdg : "(unset)"));
    ScopedEnv env(plat::HostLayout::kUserRuntimeVariable, c.xdg);
    plat::HostLayout layout(c.root);
    std::string expected = c.expected;
    const size_t at = expected.find("<uid>");
    // Replaces the five-character "<uid>" marker with the caller's effective user id.
    if (at != std::string::npos) expected.replace(at, 5, uid);
    EXPECT_EQ(layout.user_runtime_dir(), expected);
    // The socket folder is the same folder, and session locks sit in its "lock" subfolder.
    EXPECT_EQ(layout.camsim_socket_dir(), expected);
    EXPECT_EQ(layout.session_mutex_dir(), expected + "/lock");
  }
}

class FolderTest : public ::testing::Test {
 protected:
  // Each test gets a fresh folder from mkdtemp. TearDown removes it recursively, passing an
  // error_code so a failed removal does not throw.
  void SetUp() override {
    char tmpl[] = "/tmp/tamsel-folder-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Uses lstat, so a link reports its own mode. Returns 0 for a missing path, and keeps the sticky
  // and other special bits.
  mode_t Mode(const std::string& path) const {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  std::string dir_;
};

TEST_F(FolderTest, MakesTheUserRuntimeFolderPrivateBelowASharedOne) {
  // Under umask 077, a folder made with default rights would lose its group and other bits. The
  // expected 01777 and 0755 show the modes are set regardless of the umask.
  const mode_t old_umask = umask(077);  // must not narrow the shared folder
  plat::HostLayout layout(dir_ + "/root");
  EXPECT_EQ(layout.make_user_runtime_dir(), 0);
  umask(old_umask);
  EXPECT_EQ(Mode(layout.runtime_dir()), 01777u);
  EXPECT_EQ(Mode(layout.user_runtime_dir()), 0700u);
  EXPECT_EQ(Mode(dir_ + "/root/run"), 0755u);
  // Running again over folders that are already correct succeeds.
  EXPECT_EQ(layout.make_user_runtime_dir(), 0);  // again: accepted as it is
  // The shared parent is checked too.
  ASSERT_EQ(chmod(layout.runtime_dir().c_str(), 0777), 0);
  std::string problem;
  // Once the sticky bit is gone from the shared runtime folder, the call fails with EPERM and says
  // so in the problem text.
  EXPECT_EQ(layout.make_user_runtime_dir(&problem), EPERM);
  EXPECT_NE(problem.find("sticky"), std::string::npos) << problem;
}

struct FolderCase {
  const char* what;
  bool shared;  // make_shared_folder, else make_private_folder
  int kind;     // 0 missing, 1 folder, 2 plain file, 3 link to a folder
  mode_t mode;  // of an existing folder
  uid_t owner;  // of an existing folder; kMe for the caller
  int expected;
  mode_t expected_mode;  // afterwards (0: not checked)
};
// A marker only; the loop replaces it with geteuid.
constexpr uid_t kMe = static_cast<uid_t>(-1);
constexpr uid_t kOther = 4242;

TEST_F(FolderTest, AcceptsOrRefusesWhatItFinds) {
  // Shared: a missing folder is made 1777. An existing one is accepted when the caller or root
  // owns it, and it is refused if group or others may write without the sticky bit. Private: only
  // the caller's folder with no group or other bits passes. A file or a link gives ENOTDIR, and a
  // refusal leaves the mode as it was.
  const FolderCase cases[] = {
      {"shared, missing: made 1777", true, 0, 0, kMe, 0, 01777},
      {"shared, 1777 of the caller", true, 1, 01777, kMe, 0, 01777},
      {"shared, 0755 of the caller", true, 1, 0755, kMe, 0, 0755},
      {"shared, 0777 without sticky bit", true, 1, 0777, kMe, EPERM, 0777},
      {"shared, 0775 without sticky bit", true, 1, 0775, kMe, EPERM, 0775},
      {"shared, 1777 of another user", true, 1, 01777, kOther, EPERM, 01777},
      {"shared, 1777 of root", true, 1, 01777, 0, 0, 01777},
      {"shared, a plain file", true, 2, 0644, kMe, ENOTDIR, 0},
      {"private, missing: made 0700", false, 0, 0, kMe, 0, 0700},
      {"private, 0700 of the caller", false, 1, 0700, kMe, 0, 0700},
      {"private, 0750", false, 1, 0750, kMe, EPERM, 0750},
      {"private, 0701", false, 1, 0701, kMe, EPERM, 0701},
      {"private, 0700 of another user", false, 1, 0700, kOther, EPERM, 0700},
      {"private, a link to a folder", false, 3, 0700, kMe, ENOTDIR, 0},
      {"private, a plain file", false, 2, 0600, kMe, ENOTDIR, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uid_t me = geteuid();
    const uid_t owner = c.owner == kMe ? me : c.owner;
    // Cases owned by another user need lchown, which only root may do, so other callers skip them.
    // n counts only the cases that run, so every path is new.
    if (owner != me && me != 0) continue;  // only root can give a folder away
    const std::string path = dir_ + "/case" + std::to_string(n++);
    if (c.kind == 1) {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
      ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
      ASSERT_EQ(lchown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    } else if (c.kind == 2) {
      ASSERT_EQ(close(open(path.c_str(), O_CREAT | O_WRONLY, c.mode)), 0);
    } else if (c.kind == 3) {
      // The case path becomes a link to a real folder made beside it with the given mode.
      ASSERT_EQ(mkdir((path + ".target").c_str(), c.mode), 0);
      ASSERT_EQ(symlink((path + ".target").c_str(), path.c_str()), 0);
    }
    std::string problem;
    const int err = c.shared ? plat::make_shared_folder(path, &problem)
                             : plat::make_private_folder(path, &problem);
    EXPECT_EQ(err, c.expected) << problem;
    if (err != 0) {
      // Every error message begins with the path followed by ": ".
      EXPECT_EQ(problem.rfind(path + ": ", 0), 0u) << problem;
    }
    if (c.expected_mode != 0) {
      EXPECT_EQ(Mode(path), c.expected_mode);
    }
  }
}

TEST(HostLayout, RelativeRootIsFixedAgainstTheCurrentFolder) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  plat::HostLayout layout("sandbox");
  // A relative root is joined to the current folder. When that is "/", the base is empty so no
  // double slash appears.
  const std::string base = std::string(cwd) == "/" ? "" : cwd;
  EXPECT_EQ(layout.root(), base + "/sandbox");
}

TEST(HostLayout, SetHostRootReplacesTheLayoutAndKeepsOldReferencesValid) {
  const std::string saved = plat::host().root();
  const plat::HostLayout& before = plat::host();
  plat::set_host_root("/srv/one");
  EXPECT_EQ(plat::host().mutex_dir(), "/srv/one/run/lock");
  // A reference taken before set_host_root still reads the old root, so a replaced layout stays
  // alive. Restoring passes "/" when the saved root is empty, since "/" is kept as the empty root.
  EXPECT_EQ(before.root(), saved);  // still readable
  plat::set_host_root(saved.empty() ? "/" : saved);
  EXPECT_EQ(plat::host().root(), saved);
}

TEST(SharedLibrary, LoadsByNameAndLooksUpSymbols) {
  std::unique_ptr<plat::SharedLibrary> lib;
  std::string error;
  // Opens the C math library by its shared-object name. symbol returns an untyped address, which
  // is cast to the signature of cos.
  ASSERT_EQ(plat::SharedLibrary::open("libm.so.6", &lib, &error), 0) << error;
  ASSERT_NE(lib, nullptr);
  auto cosine = reinterpret_cast<double (*)(double)>(lib->symbol("cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  // An unknown symbol and a null name both give nullptr.
  EXPECT_EQ(lib->symbol("no_such_symbol_in_libm"), nullptr);
  EXPECT_EQ(lib->symbol(nullptr), nullptr);
}

TEST(SharedLibrary, MissingLibraryIsAnErrorWithText) {
  std::unique_ptr<plat::SharedLibrary> lib;
  std::string error;
  // A failed open leaves lib null and fills the error text. The last call shows that the error
  // pointer may be null.
  EXPECT_NE(plat::SharedLibrary::open("/nonexistent/QZCLE121.DLL", &lib, &error), 0);
  EXPECT_EQ(lib, nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_NE(plat::SharedLibrary::open("", &lib, nullptr), 0);
}

TEST(Faults, CountsArePerKindAndConsumedOneAtATime) {
  using plat::testing::Fault;
  plat::testing::clear_faults();
  // fail_next arms a count for one kind. Each take_fault of that kind uses up one and returns true
  // until none are left, and other kinds are untouched. clear_faults drops every pending count.
  plat::testing::fail_next(Fault::kDeviceOpen, 2);
  EXPECT_FALSE(plat::testing::take_fault(Fault::kMutexCreate));
  EXPECT_TRUE(plat::testing::take_fault(Fault::kDeviceOpen));
  EXPECT_TRUE(plat::testing::take_fault(Fault::kDeviceOpen));
  EXPECT_FALSE(plat::testing::take_fault(Fault::kDeviceOpen));
  plat::testing::fail_next(Fault::kThreadStart, 3);
  plat::testing::clear_faults();
  EXPECT_FALSE(plat::testing::take_fault(Fault::kThreadStart));
}

}  // namespace
