// The program entry (single instance, administrator test, sheet, exit code) and the readme
// viewer (argument vector, replaceable viewer, started as the invoking user).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "corvane/resources.h"
#include "corvane/wizard.h"
#include "platform/admin.h"
#include "platform/files.h"
#include "platform/invoker.h"
#include "platform/sync.h"
#include "scripted_ui.h"
#include "support/temp_folder.h"

namespace corvane {
namespace {

// Waits (a limited time) until a file exists and has a complete last line.
std::string WaitForFile(const std::string& path) {
  // Polls every 5 ms for up to 10 s and returns "" on timeout, so comparisons fail instead of
  // hanging. The viewer runs as a separate process and writes END last, so a partly written file
  // is never taken.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!s.empty() && s.back() == '\n' && s.find("END\n") != std::string::npos) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return "";
}

// The fixture provides a temporary host root, a world-writable output folder, and a package folder
// with a hostile name as the working directory. It also installs a recording viewer through
// kReadmeViewerVariable, clears the invoker variables and forces the administrator test to pass.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(out.ok());
    ::chmod(out.path().c_str(), 0777);  // a viewer started as another user writes here
    // Saved so that TearDown can step back out of the package folder before `out` is deleted.
    ASSERT_EQ(plat::current_folder(&savedCwd), 0);
    std::filesystem::create_directories(pkgPath);
    ASSERT_EQ(plat::set_current_folder(pkgPath), 0);
    // The viewer writes its user, its argument count and its arguments, one a line.
    viewer = out.sub("viewer.sh");
    ASSERT_TRUE(out.write("viewer.sh",
                          "#!/bin/sh\n{ id -u; echo \"$#\"; for a in \"$@\"; do echo \"$a\"; "
                          "done; echo END; } > '" +
                              out.sub("seen") + "'\n"));
    ::chmod(viewer.c_str(), 0755);
    ::setenv(kReadmeViewerVariable, viewer.c_str(), 1);
    ::unsetenv("SUDO_UID");
    ::unsetenv("SUDO_GID");
    ::unsetenv("PKEXEC_UID");
    // Forced true so the tests do not depend on the running user's rights; the refusal test
    // overrides it.
    plat::set_administrator_test([] { return true; });
    ResetWizardFlags();
  }
  void TearDown() override {
    plat::set_administrator_test({});
    ::unsetenv(kReadmeViewerVariable);
    ::unsetenv("SUDO_UID");
    ::unsetenv("SUDO_GID");
    ::unsetenv("PKEXEC_UID");
    // Restores the working directory while the package folder still exists, since the members are
    // destroyed only after TearDown.
    plat::set_current_folder(savedCwd);
    ResetWizardFlags();
  }
  void WriteReadme(const std::string& name) {
    std::ofstream(pkgPath + "/" + name) << "Update instructions\n";
  }

  testsupport::TempHostRoot root;
  testsupport::TempFolder out{"corvane-out"};
  // Blanks, quotes and shell characters: the path must still reach the viewer as one
  // argument and start nothing else.
  std::string pkgPath = out.sub("my package; $(touch pwned) 'x' \"y\"");
  std::string savedCwd;
  std::string viewer;
  testing::ScriptedUi ui;
};

// While the test holds the session lock, RunProgram returns 0 without showing the sheet or calling
// the interface.
TEST_F(ProgramTest, SecondStartEndsSilently) {
  std::unique_ptr<plat::NamedMutex> first;
  ASSERT_EQ(plat::NamedMutex::create(plat::MutexScope::kSession, "KavroTamselUtility",
                                     plat::MutexAccess::kOwnerOnly, &first),
            0);
  bool sheetShown = false;
  EXPECT_EQ(RunProgram(ui,
                       [&] {
                         sheetShown = true;
                         return 1;
                       }),
            0);
  EXPECT_FALSE(sheetShown);
  EXPECT_TRUE(ui.calls().empty());
}

// The instance lock is the session's: a lock of that name in the machine-wide folder (which
// any user can make) does not keep the wizard from starting.
TEST_F(ProgramTest, AMachineWideLockOfTheSameNameDoesNotBlock) {
  std::unique_ptr<plat::NamedMutex> other;
  ASSERT_EQ(plat::NamedMutex::create(plat::MutexScope::kMachine, "KavroTamselUtility",
                                     plat::MutexAccess::kEveryone, &other),
            0);
  // The sheet's result 7 comes back, so the machine-scope lock was not taken as a running
  // instance.
  EXPECT_EQ(RunProgram(ui, [] { return 7; }), 7);
}

// The refusal is warning 82 with no owner window, and the exit code is 0.
TEST_F(ProgramTest, NonAdministratorIsRefusedWithMessage82) {
  plat::set_administrator_test([] { return false; });
  bool sheetShown = false;
  EXPECT_EQ(RunProgram(ui,
                       [&] {
                         sheetShown = true;
                         return 1;
                       }),
            0);
  EXPECT_FALSE(sheetShown);
  EXPECT_EQ(ui.calls(), std::vector<std::string>{"ShowWarning(None, 82)"});
}

TEST_F(ProgramTest, ExitCodeIsTheSheetsResultAndTheMutexIsFreedAfterwards) {
  // A sheet result of -1 becomes exit code 0. The second run succeeding shows that the first one
  // released the instance lock.
  EXPECT_EQ(RunProgram(ui, [] { return -1; }), 0);
  EXPECT_EQ(RunProgram(ui, [] { return 3; }), 3);
  EXPECT_TRUE(ui.calls().empty());
}

// The first run has a readme but does not arm it, so no viewer starts. The second run arms it from
// inside the sheet. The viewer must report our own effective user, exactly one argument and the
// full path.
TEST_F(ProgramTest, ReadmeOpensOnlyWhenArmed) {
  WriteReadme("readme.txt");
  EXPECT_EQ(RunProgram(ui, [] { return 1; }), 1);
  EXPECT_FALSE(plat::path_exists(out.sub("seen")));  // not armed: no viewer

  EXPECT_EQ(RunProgram(ui,
                       [] {
                         SetShowReadmeOnExit(true);
                         return 1;
                       }),
            1);
  const std::string seen = WaitForFile(out.sub("seen"));
  EXPECT_EQ(seen, std::to_string(::geteuid()) + "\n1\n" + pkgPath + "/readme.txt\nEND\n");
  // Neither folder may hold the file that a shell expansion of the package name would create.
  EXPECT_FALSE(plat::path_exists(pkgPath + "/pwned"));
  EXPECT_FALSE(plat::path_exists(savedCwd + "/pwned"));
}

TEST_F(ProgramTest, ReadmeIsFoundCaseBlindAndMissingOneStartsNothing) {
  // With no readme, LaunchReadme reports ENOENT and starts nothing.
  EXPECT_EQ(LaunchReadme(), ENOENT);
  EXPECT_FALSE(plat::path_exists(out.sub("seen")));
  // The upper-case name is found and passed to the viewer with its own case.
  WriteReadme("README.TXT");
  EXPECT_EQ(LaunchReadme(), 0);
  EXPECT_NE(WaitForFile(out.sub("seen")).find(pkgPath + "/README.TXT\n"), std::string::npos);
}

// As the superuser with SUDO_UID and SUDO_GID set, the viewer must run as 4321. The package folder
// is opened to other users for that.
TEST_F(ProgramTest, ViewerRunsAsTheUserWhoInvokedTheWizardThroughSudo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser";
  WriteReadme("readme.txt");
  ::chmod(pkgPath.c_str(), 0755);
  ::setenv("SUDO_UID", "4321", 1);
  ::setenv("SUDO_GID", "4321", 1);
  EXPECT_EQ(LaunchReadme(), 0);
  const std::string seen = WaitForFile(out.sub("seen"));
  EXPECT_EQ(seen.substr(0, 5), "4321\n");
}

// Only a numeric, nonzero, resolvable pair gives kUser. A uid of 0 from either variable gives
// kSelf, and a non-numeric, negative or unresolvable one gives kUnknown.
TEST(Invoker, TellsTheInvokingUserOnlyForTheSuperuser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser";
  struct Case {
    const char* sudoUid;
    const char* sudoGid;
    const char* pkexecUid;
    plat::Invoker expected;
    uint32_t user, group;
  } cases[] = {
      {nullptr, nullptr, nullptr, plat::Invoker::kSelf, 0, 0},
      {"1000", "1001", nullptr, plat::Invoker::kUser, 1000, 1001},
      {"0", "0", nullptr, plat::Invoker::kSelf, 0, 0},
      {"abc", "1", nullptr, plat::Invoker::kUnknown, 0, 0},
      {"54321", "", nullptr, plat::Invoker::kUnknown, 0, 0},  // no such user: group unknown
      {"0", "", nullptr, plat::Invoker::kSelf, 0, 0},
      {nullptr, nullptr, "0", plat::Invoker::kSelf, 0, 0},
      {nullptr, nullptr, "-1", plat::Invoker::kUnknown, 0, 0},
  };
  for (const Case& c : cases) {
    auto set = [](const char* n, const char* v) {
      if (v)
        ::setenv(n, v, 1);
      else
        ::unsetenv(n);
    };
    set("SUDO_UID", c.sudoUid);
    set("SUDO_GID", c.sudoGid);
    set("PKEXEC_UID", c.pkexecUid);
    uint32_t u = 0, g = 0;
    // The SUDO_UID value is printed so that a failing case can be identified.
    EXPECT_EQ(plat::invoking_user(&u, &g), c.expected) << (c.sudoUid ? c.sudoUid : "-");
    if (c.expected == plat::Invoker::kUser) {
      EXPECT_EQ(u, c.user);
      EXPECT_EQ(g, c.group);
    }
  }
  ::unsetenv("SUDO_UID");
  ::unsetenv("SUDO_GID");
  ::unsetenv("PKEXEC_UID");
}

}  // namespace
}  // namespace corvane
