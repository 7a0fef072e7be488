// Program start: arguments reach the program as they stand, failures to start are
// reported, exit codes come back, and a program can run as another user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "support/temp_folder.h"

namespace {

int run(const std::vector<std::string>& argv, const plat::StartOptions& options = {}) {
  std::unique_ptr<plat::Process> p;
  const int err = plat::Process::start(argv, options, &p);
  if (err != 0) return -err;
  int code = -1;
  EXPECT_TRUE(p->wait(10000, &code));
  return code;
}

TEST(Process, ExitCodesComeBack) {
  EXPECT_EQ(run({"/bin/true"}), 0);
  EXPECT_EQ(run({"/bin/false"}), 1);
  EXPECT_EQ(run({"/bin/sh", "-c", "kill -TERM $$"}), 128 + 15);
}

TEST(Process, ArgumentsAreNeverReadByAShell) {
  testsupport::TempFolder dir;
  ASSERT_TRUE(dir.ok());
  // One argument with blanks and shell characters makes one file of exactly that name.
  const std::string odd = "a b;touch injected;$(x) `y` > z";
  ASSERT_EQ(run({"/usr/bin/touch", dir.sub(odd)}), 0);
  std::vector<plat::FoundEntry> all;
  ASSERT_EQ(plat::find_entries(dir.path(), "*", plat::NameCase::kExact, &all), 0);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, odd);
}

TEST(Process, AProgramThatCannotStartIsReported) {
  std::unique_ptr<plat::Process> p;
  const plat::StartOptions none;
  EXPECT_EQ(plat::Process::start({}, none, &p), EINVAL);
  EXPECT_EQ(plat::Process::start({""}, none, &p), EINVAL);
  EXPECT_EQ(plat::Process::start({"/nonexistent/program"}, none, &p), ENOENT);
  // No search along PATH: a bare name is a path in the current folder.
  EXPECT_EQ(plat::Process::start({"true"}, none, &p), ENOENT);
  testsupport::TempFolder dir;
  ASSERT_TRUE(dir.write("not-executable", "#!/bin/sh\n"));
  EXPECT_EQ(plat::Process::start({dir.sub("not-executable")}, none, &p), EACCES);
  EXPECT_EQ(p, nullptr);
}

TEST(Process, WaitHonoursItsTimeOut) {
  std::unique_ptr<plat::Process> p;
  ASSERT_EQ(plat::Process::start({"/bin/sleep", "0.3"}, {}, &p), 0);
  EXPECT_GT(p->id(), 0);
  EXPECT_FALSE(p->wait(0));
  int code = -1;
  EXPECT_TRUE(p->wait(10000, &code));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(p->wait(0, &code));  // ended stays ended
  EXPECT_EQ(code, 0);
}

TEST(Process, AProgramThatOutlivesItsHandleLeavesNoZombie) {
  std::unique_ptr<plat::Process> p;
  ASSERT_EQ(plat::Process::start({"/bin/true"}, {}, &p), 0);
  const std::string proc = "/proc/" + std::to_string(p->id());
  p.reset();
  // A zombie keeps its /proc entry until its exit is collected.
  for (int i = 0; i < 1000 && plat::path_exists(proc); ++i) ::usleep(10000);
  EXPECT_FALSE(plat::path_exists(proc));
}

TEST(Process, RunsAsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can start a program as another user";
  testsupport::TempFolder dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  plat::StartOptions as_nobody;
  as_nobody.as_user = true;
  as_nobody.user = 65534;
  as_nobody.group = 65534;
  ASSERT_EQ(run({"/usr/bin/touch", dir.sub("made")}, as_nobody), 0);
  plat::FileStatus st;
  ASSERT_EQ(plat::file_status(dir.sub("made"), &st), 0);
  EXPECT_EQ(st.owner, 65534u);
  EXPECT_EQ(st.group, 65534u);
  // The other user has none of the superuser's rights.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  EXPECT_NE(run({"/usr/bin/touch", dir.sub("denied")}, as_nobody), 0);
  EXPECT_FALSE(plat::path_exists(dir.sub("denied")));
}

TEST(Process, AnotherUserIsRefusedWithoutTheRight) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser may take any user";
  plat::StartOptions other;
  other.as_user = true;
  other.user = ::geteuid() + 1;
  other.group = ::getegid();
  std::unique_ptr<plat::Process> p;
  EXPECT_EQ(plat::Process::start({"/bin/true"}, other, &p), EPERM);
}

}  // namespace
