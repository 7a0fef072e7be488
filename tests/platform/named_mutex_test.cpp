// Named mutexes: ownership within a process, across processes, and the lock files.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/host.h"
#include "platform/sync.h"
#include "platform/testing.h"
#include "platform/thread.h"

namespace {

using plat::MutexAccess;
using plat::NamedMutex;
using plat::WaitResult;

// Every test gets its own host root, so no lock file lands in the real /run/lock.
class NamedMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_root_ = plat::host().root();
    char tmpl[] = "/tmp/tamsel-mutex-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    plat::set_host_root(root_);
  }
  void TearDown() override {
    plat::set_host_root(saved_root_.empty() ? "/" : saved_root_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::unique_ptr<NamedMutex> Create(const std::string& name,
                                     MutexAccess access = MutexAccess::kEveryone,
                                     bool* existed = nullptr) {
    std::unique_ptr<NamedMutex> m;
    const int err = NamedMutex::create(name, access, &m, existed);
    EXPECT_EQ(err, 0) << name;
    return m;
  }
  std::string MutexDir() const { return plat::host().mutex_dir(); }
  std::vector<std::string> LockFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(MutexDir())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  std::string saved_root_;
  std::string root_;
};

// Runs `body` on a thread of its own and returns what it returned.
uint32_t OnOtherThread(std::function<uint32_t()> body) {
  auto t = plat::Thread::start(std::move(body));
  if (!t || !t->join(plat::kInfinite)) return 0xDEADu;
  return t->exit_code();
}

uint32_t Code(WaitResult r) { return static_cast<uint32_t>(r); }

TEST_F(NamedMutexTest, AlreadyExistedWhileAnyHandleIsOpen) {
  bool existed = true;
  auto a = Create("KavroTamselUtility", MutexAccess::kOwnerOnly, &existed);
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(existed);
  EXPECT_EQ(a->name(), "KavroTamselUtility");
  auto b = Create("KavroTamselUtility", MutexAccess::kOwnerOnly, &existed);
  EXPECT_TRUE(existed);
  a.reset();
  b.reset();
  // The lock file stays behind, but with no handle open the mutex is made anew.
  auto c = Create("KavroTamselUtility", MutexAccess::kOwnerOnly, &existed);
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(existed);
}

TEST_F(NamedMutexTest, ReentrantWithOneReleasePerWait) {
  auto m = Create("reentrant");
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->release());  // not owned yet
  for (int i = 0; i < 3; ++i) ASSERT_EQ(m->wait(0), WaitResult::kGranted);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(m->release());
  EXPECT_EQ(OnOtherThread([&] { return Code(m->wait(0)); }), Code(WaitResult::kTimeout));
  EXPECT_FALSE(OnOtherThread([&] { return m->release() ? 1u : 0u; }));  // not the owner
  ASSERT_TRUE(m->release());
  EXPECT_FALSE(m->release());
  EXPECT_EQ(OnOtherThread([&] {
              const WaitResult r = m->wait(0);
              m->release();
              return Code(r);
            }),
            Code(WaitResult::kGranted));
}

TEST_F(NamedMutexTest, TimedWaitTimesOutWhileAnotherThreadHolds) {
  plat::ScaledClock clock(1000);
  plat::ScopedClock scoped(&clock);
  auto m = Create("QZCLLUSB_BLOCK_MUTEX/run/tamsel/cam0");
  auto holding = plat::Event::create(true, false);
  auto let_go = plat::Event::create(true, false);
  ASSERT_TRUE(m && holding && let_go);
  auto holder = plat::Thread::start([&] {
    if (m->wait(plat::kInfinite) != WaitResult::kGranted) return 1u;
    holding->set();
    let_go->wait(plat::kInfinite);
    return m->release() ? 0u : 2u;
  });
  ASSERT_NE(holder, nullptr);
  ASSERT_EQ(holding->wait(plat::kInfinite), WaitResult::kGranted);

  EXPECT_EQ(m->wait(0), WaitResult::kTimeout);
  const uint64_t start = clock.now_ms();
  EXPECT_EQ(m->wait(30000), WaitResult::kTimeout);  // about 30 ms of real time
  EXPECT_GE(clock.now_ms(), start + 30000);

  let_go->set();
  EXPECT_EQ(m->wait(plat::kInfinite), WaitResult::kGranted);
  EXPECT_TRUE(m->release());
  ASSERT_TRUE(holder->join(plat::kInfinite));
  EXPECT_EQ(holder->exit_code(), 0u);
}

TEST_F(NamedMutexTest, EndOfTheOwningThreadAbandonsTheMutex) {
  auto m = Create("abandoned-by-thread");
  ASSERT_NE(m, nullptr);
  // Taken twice and never released: one thread end abandons all of it.
  EXPECT_EQ(OnOtherThread([&] {
              m->wait(0);
              return Code(m->wait(0));
            }),
            Code(WaitResult::kGranted));
  EXPECT_EQ(m->wait(0), WaitResult::kAbandoned);
  EXPECT_TRUE(m->release());
  EXPECT_FALSE(m->release());
  // A normal release leaves nothing behind: the next owner is granted plainly.
  EXPECT_EQ(m->wait(0), WaitResult::kGranted);
  EXPECT_TRUE(m->release());
}

TEST_F(NamedMutexTest, WaiterAlreadyBlockedIsGrantedAbandoned) {
  auto m = Create("abandoned-while-waiting");
  auto holding = plat::Event::create(true, false);
  auto end_now = plat::Event::create(true, false);
  ASSERT_TRUE(m && holding && end_now);
  auto holder = plat::Thread::start([&] {
    m->wait(plat::kInfinite);
    holding->set();
    end_now->wait(plat::kInfinite);
    return 0u;  // ends without releasing
  });
  ASSERT_NE(holder, nullptr);
  ASSERT_EQ(holding->wait(plat::kInfinite), WaitResult::kGranted);
  auto waiter = plat::Thread::start([&] {
    const WaitResult r = m->wait(plat::kInfinite);
    m->release();
    return Code(r);
  });
  ASSERT_NE(waiter, nullptr);
  end_now->set();
  ASSERT_TRUE(waiter->join(plat::kInfinite));
  EXPECT_EQ(waiter->exit_code(), Code(WaitResult::kAbandoned));
}

TEST_F(NamedMutexTest, HandlesInOneProcessShareOneOwner) {
  auto h1 = Create("shared-owner");
  auto h2 = Create("shared-owner");
  ASSERT_TRUE(h1 && h2);
  ASSERT_EQ(h1->wait(0), WaitResult::kGranted);
  EXPECT_EQ(h2->wait(0), WaitResult::kGranted);  // same owner, one more count
  EXPECT_EQ(OnOtherThread([&] { return Code(h2->wait(0)); }), Code(WaitResult::kTimeout));
  EXPECT_TRUE(h2->release());
  EXPECT_TRUE(h2->release());  // a release through either handle counts
  EXPECT_FALSE(h1->release());
  // A handle closed while its thread owns the mutex keeps the ownership alive.
  ASSERT_EQ(h1->wait(0), WaitResult::kGranted);
  h1.reset();
  EXPECT_EQ(OnOtherThread([&] { return Code(h2->wait(0)); }), Code(WaitResult::kTimeout));
  EXPECT_TRUE(h2->release());
}

// ---- across processes ----------------------------------------------------------

// A forked child process with a pipe each way. The child may not use the test
// framework: it reports through single bytes and its exit status.
class Child {
 public:
  explicit Child(std::function<int(Child&)> body) {
    if (pipe(up_) != 0 || pipe(down_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(up_[0]);
      close(down_[1]);
      _exit(body(*this));
    }
    close(up_[1]);
    close(down_[0]);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Reap();
    }
    close(up_[0]);
    close(down_[1]);
  }
  bool started() const { return pid_ > 0; }

  // Child side.
  void Tell(char c) { (void)!write(up_[1], &c, 1); }
  char Await() {
    char c = 0;
    return read(down_[0], &c, 1) == 1 ? c : 0;
  }
  // Parent side.
  char Hear() {
    char c = 0;
    return read(up_[0], &c, 1) == 1 ? c : 0;
  }
  void Say(char c) { (void)!write(down_[1], &c, 1); }
  void Kill() { kill(pid_, SIGKILL); }
  // Exit status, or -1 when the child was killed by a signal.
  int Reap() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -2;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int up_[2] = {-1, -1};
  int down_[2] = {-1, -1};
};

// The parent opens the mutex before forking, so each child also inherits the parent's
// record and descriptor and must keep clear of them.
TEST_F(NamedMutexTest, OtherProcessHoldingMakesUsTimeOutAndKillingItAbandons) {
  plat::ScaledClock clock(1000);
  plat::ScopedClock scoped(&clock);
  auto m = Create("KavroTamselUtilityErrorDialog");
  ASSERT_NE(m, nullptr);
  Child child([&](Child& self) {
    if (m->wait(0) != WaitResult::kFailed) return 10;  // inherited handle: unusable
    bool existed = false;
    std::unique_ptr<NamedMutex> own;
    if (NamedMutex::create("KavroTamselUtilityErrorDialog", MutexAccess::kEveryone, &own,
                           &existed) != 0 || !existed) {
      return 11;
    }
    if (own->wait(plat::kInfinite) != WaitResult::kGranted) return 12;
    self.Tell('H');
    self.Await();  // until killed
    return 0;
  });
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.Hear(), 'H');
  EXPECT_EQ(m->wait(0), WaitResult::kTimeout);
  const uint64_t start = clock.now_ms();
  EXPECT_EQ(m->wait(5000), WaitResult::kTimeout);  // about 5 ms of real time
  EXPECT_GE(clock.now_ms(), start + 5000);
  child.Kill();
  EXPECT_EQ(child.Reap(), -1);
  // The kernel dropped the dead process's lock; its marker still says "held".
  EXPECT_EQ(m->wait(0), WaitResult::kAbandoned);
  EXPECT_TRUE(m->release());
  EXPECT_EQ(m->wait(0), WaitResult::kGranted);
  EXPECT_TRUE(m->release());
}

TEST_F(NamedMutexTest, WaiterInOtherProcessOutcomes) {
  struct Case {
    const char* what;
    bool release_before_exit;
    WaitResult parent_gets;
  };
  const Case cases[] = {
      {"released, then exited", true, WaitResult::kGranted},
      {"exited still owning", false, WaitResult::kAbandoned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = Create(std::string("cross-process ") + c.what);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->wait(0), WaitResult::kGranted);  // held by the parent at fork()
    Child child([&](Child& self) {
      std::unique_ptr<NamedMutex> own;
      if (NamedMutex::create(m->name(), MutexAccess::kEveryone, &own) != 0) return 20;
      // The descriptor inherited from the parent must not make the parent's lock ours.
      if (own->wait(0) != WaitResult::kTimeout) return 21;
      self.Tell('W');
      if (own->wait(plat::kInfinite) != WaitResult::kGranted) return 22;
      if (c.release_before_exit && !own->release()) return 23;
      return 0;
    });
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.Hear(), 'W');
    ASSERT_TRUE(m->release());
    EXPECT_EQ(child.Reap(), 0);
    EXPECT_EQ(m->wait(0), c.parent_gets);
    EXPECT_TRUE(m->release());
  }
}

// ---- lock files --------------------------------------------------------------------

TEST_F(NamedMutexTest, DistinctNamesGiveDistinctLockFiles) {
  const std::vector<std::string> names = {
      "a/b", "a%2Fb", "a%2fb", "a b", "a%20b", "a_b", "A/B", ".", "..", "a\\b", "\xE3\x83\x86", "a/b c%",
  };
  std::vector<std::unique_ptr<NamedMutex>> handles;
  for (const auto& n : names) {
    handles.push_back(Create(n));
    ASSERT_NE(handles.back(), nullptr);
  }
  const auto files = LockFiles();
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()).size(), names.size());
  for (const auto& f : files) {
    EXPECT_EQ(f.rfind("tamsel-mutex.", 0), 0u) << f;
    EXPECT_EQ(f.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                  "0123456789._-%"),
              std::string::npos)
        << f;
  }
  EXPECT_TRUE(std::filesystem::exists(MutexDir() + "/tamsel-mutex.a%2Fb%20c%25"));
}

TEST_F(NamedMutexTest, RefusesWhatWasPlantedAtTheLockFilePath) {
  const std::string victim = root_ + "/victim";
  {
    std::ofstream(victim) << "precious";
  }
  struct Case {
    const char* what;
    std::function<int(const std::string&)> plant;
  };
  const Case cases[] = {
      {"symlink to a file", [&](const std::string& p) { return symlink(victim.c_str(), p.c_str()); }},
      {"dangling symlink",
       [&](const std::string& p) { return symlink((root_ + "/created").c_str(), p.c_str()); }},
      {"hard link", [&](const std::string& p) { return link(victim.c_str(), p.c_str()); }},
      {"fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0666); }},
      {"folder", [](const std::string& p) { return mkdir(p.c_str(), 0777); }},
  };
  ASSERT_EQ(std::filesystem::create_directories(MutexDir()), true);
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "planted" + std::to_string(i++);
    ASSERT_EQ(c.plant(MutexDir() + "/tamsel-mutex." + name), 0);
    std::unique_ptr<NamedMutex> m;
    EXPECT_NE(NamedMutex::create(name, MutexAccess::kEveryone, &m), 0);
    EXPECT_EQ(m, nullptr);
  }
  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "precious");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/created"));
}

// Whoever may open a mutex shared with every user may write its lock file; what they
// write there must not break the mutex for the others.
TEST_F(NamedMutexTest, BytesWrittenIntoTheLockFileDoNotBreakTheMutex) {
  const std::string file = MutexDir() + "/tamsel-mutex.scribbled";
  {
    auto m = Create("scribbled");
    ASSERT_TRUE(m);
    std::ofstream(file, std::ios::app) << "appended by another user";
    auto again = Create("scribbled");  // a second handle opens the grown file
    ASSERT_TRUE(again);
    EXPECT_EQ(again->wait(0), WaitResult::kGranted);
    EXPECT_TRUE(again->release());
  }
  // A "held" marker in a file that nobody has open (its owner ended when it was the
  // last handle, or somebody wrote it) does not make the next mutex of that name
  // abandoned: that one is new.
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.put(1);
  }
  bool existed = true;
  auto fresh = Create("scribbled", MutexAccess::kEveryone, &existed);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(existed);
  EXPECT_EQ(fresh->wait(0), WaitResult::kGranted);
  EXPECT_TRUE(fresh->release());
}

TEST_F(NamedMutexTest, AccessSetsTheLockFileModeDespiteTheUmask) {
  const mode_t old_mask = umask(077);
  auto everyone = Create("for everyone", MutexAccess::kEveryone);
  auto owner = Create("owner only", MutexAccess::kOwnerOnly);
  umask(old_mask);
  ASSERT_TRUE(everyone && owner);
  struct stat st {};
  ASSERT_EQ(stat((MutexDir() + "/tamsel-mutex.for%20everyone").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  ASSERT_EQ(stat((MutexDir() + "/tamsel-mutex.owner%20only").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(MutexDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);  // like the system's lock folder

  if (geteuid() != 0) GTEST_SKIP() << "needs root to try as another user";
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  Child other_user([](Child&) {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 30;
    std::unique_ptr<NamedMutex> m;
    if (NamedMutex::create("for everyone", MutexAccess::kEveryone, &m) != 0) return 31;
    if (m->wait(0) != WaitResult::kGranted || !m->release()) return 32;
    if (NamedMutex::create("owner only", MutexAccess::kOwnerOnly, &m) != EACCES) return 33;
    // A file another user made at the name is no owner-only mutex of ours, even when
    // its mode would let us in.
    if (NamedMutex::create("for everyone", MutexAccess::kOwnerOnly, &m) != EACCES) return 34;
    return 0;
  });
  ASSERT_TRUE(other_user.started());
  EXPECT_EQ(other_user.Reap(), 0);
}

TEST_F(NamedMutexTest, CreateErrors) {
  std::unique_ptr<NamedMutex> m;
  EXPECT_EQ(NamedMutex::create("", MutexAccess::kEveryone, &m), EINVAL);
  EXPECT_EQ(NamedMutex::create(std::string(300, 'x'), MutexAccess::kEveryone, &m), ENAMETOOLONG);
  plat::testing::fail_next(plat::testing::Fault::kMutexCreate);
  EXPECT_NE(NamedMutex::create("fault", MutexAccess::kEveryone, &m), 0);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(NamedMutex::create("fault", MutexAccess::kEveryone, &m), 0);
  EXPECT_NE(m, nullptr);
}

}  // namespace
