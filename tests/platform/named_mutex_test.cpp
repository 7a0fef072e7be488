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
                           &existed) != 0 ||
        !existed) {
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
      "a/b", "a%2Fb", "a%2fb", "a b",  "a%20b",        "a_b",
      "A/B", ".",     "..",    "a\\b", "\xE3\x83\x86", "a/b c%",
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
  { std::ofstream(victim) << "precious"; }
  struct Case {
    const char* what;
    std::function<int(const std::string&)> plant;
  };
  const Case cases[] = {
      {"symlink to a file",
       [&](const std::string& p) { return symlink(victim.c_str(), p.c_str()); }},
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

// ---- lock files that change under a waiter, folders, owners --------------------------

// The lock file leaves its path while process A holds it and we wait on it; a newcomer
// B may then take a new file at the path. When A lets go we must not be granted beside
// B: we find the path naming another file and wait on that one.
TEST_F(NamedMutexTest, ALockFileThatLeftItsPathIsLeftForTheOneThePathNames) {
  plat::ScaledClock clock(1000);
  plat::ScopedClock scoped(&clock);
  struct Case {
    const char* what;
    bool rename_away;  // else removed
    bool newcomer;     // B takes the new file before A lets go
  };
  const Case cases[] = {
      {"removed, a newcomer takes the new file", false, true},
      {"renamed away, a newcomer takes the new file", true, true},
      {"removed, nobody else comes", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "replaced" + std::to_string(n++);
    const std::string path = MutexDir() + "/tamsel-mutex." + name;
    auto m = Create(name);
    ASSERT_NE(m, nullptr);
    Child a([&](Child& self) {
      std::unique_ptr<NamedMutex> own;
      if (NamedMutex::create(name, MutexAccess::kEveryone, &own) != 0) return 40;
      if (own->wait(0) != WaitResult::kGranted) return 41;
      self.Tell('H');
      self.Await();
      if (!own->release()) return 42;
      self.Tell('R');
      self.Await();
      return 0;
    });
    ASSERT_TRUE(a.started());
    ASSERT_EQ(a.Hear(), 'H');
    if (c.rename_away) {
      ASSERT_EQ(rename(path.c_str(), (path + "-moved").c_str()), 0);
    } else {
      ASSERT_EQ(unlink(path.c_str()), 0);
    }
    std::unique_ptr<Child> b;
    if (c.newcomer) {
      b = std::make_unique<Child>([&](Child& self) {
        std::unique_ptr<NamedMutex> own;
        if (NamedMutex::create(name, MutexAccess::kEveryone, &own) != 0) return 50;
        if (own->wait(0) != WaitResult::kGranted) return 51;
        self.Tell('B');
        self.Await();
        return own->release() ? 0 : 52;
      });
      ASSERT_TRUE(b->started());
      ASSERT_EQ(b->Hear(), 'B');
    }
    a.Say('x');
    ASSERT_EQ(a.Hear(), 'R');  // A has let go of the old file
    if (c.newcomer) {
      EXPECT_EQ(m->wait(50), WaitResult::kTimeout);  // B holds what the path names
      b->Say('x');
      EXPECT_EQ(b->Reap(), 0);
    }
    ASSERT_EQ(m->wait(5000), WaitResult::kGranted);
    // Our lock is on the file at the path: a later process waits for us.
    Child later([&](Child&) {
      std::unique_ptr<NamedMutex> own;
      if (NamedMutex::create(name, MutexAccess::kEveryone, &own) != 0) return 60;
      return own->wait(0) == WaitResult::kTimeout ? 0 : 61;
    });
    EXPECT_EQ(later.Reap(), 0);
    EXPECT_TRUE(m->release());
    a.Say('x');
    EXPECT_EQ(a.Reap(), 0);
  }
}

// A child made by fork() without exec keeps no lock of its parent alive: a parent that
// ends while owning is seen as having abandoned the mutex although its child runs on.
TEST_F(NamedMutexTest, AForkedChildDoesNotKeepItsParentsLock) {
  plat::ScaledClock clock(1000);
  plat::ScopedClock scoped(&clock);
  auto m = Create("fork-held");  // open throughout: the mutex outlives the parent
  ASSERT_NE(m, nullptr);
  Child parent([](Child& self) {
    std::unique_ptr<NamedMutex> own;
    if (NamedMutex::create("fork-held", MutexAccess::kEveryone, &own) != 0) return 70;
    if (own->wait(0) != WaitResult::kGranted) return 71;
    const pid_t helper = fork();
    if (helper == 0) {
      self.Await();  // runs on until the test lets go of the pipe
      _exit(0);
    }
    if (helper < 0) return 72;
    self.Tell('F');
    return 0;  // ends owning the mutex
  });
  ASSERT_TRUE(parent.started());
  ASSERT_EQ(parent.Hear(), 'F');
  EXPECT_EQ(parent.Reap(), 0);
  EXPECT_EQ(m->wait(5000), WaitResult::kAbandoned);
  EXPECT_TRUE(m->release());
}

TEST_F(NamedMutexTest, RefusesALockFolderThatOthersCouldChange) {
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;  // 0: the caller
  };
  const Case cases[] = {
      {"writable by all without the sticky bit", 0777, 0},
      {"writable by the group without the sticky bit", 0775, 0},
      {"owned by another user", 01777, 4242},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner != 0 && geteuid() != 0) continue;  // only root can give a folder away
    std::filesystem::create_directories(MutexDir());
    ASSERT_EQ(chmod(MutexDir().c_str(), c.mode), 0);
    ASSERT_EQ(chown(MutexDir().c_str(), c.owner != 0 ? c.owner : geteuid(), -1), 0);
    std::unique_ptr<NamedMutex> m;
    EXPECT_EQ(NamedMutex::create("QZCLLUSB_BLOCK_MUTEXcam", MutexAccess::kEveryone, &m), EPERM);
    EXPECT_EQ(m, nullptr);
    std::filesystem::remove_all(MutexDir());
  }
  // Made anew: 1777, the caller's.
  auto m = Create("QZCLLUSB_BLOCK_MUTEXcam");
  struct stat st {};
  ASSERT_EQ(stat(MutexDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  EXPECT_EQ(st.st_uid, geteuid());
}

// Scopes: a session mutex lies in the user's own folder, a process mutex nowhere.
TEST_F(NamedMutexTest, ScopesKeepTheirNamesApart) {
  std::unique_ptr<NamedMutex> machine, session, process, process2;
  bool existed = true;
  ASSERT_EQ(NamedMutex::create(plat::MutexScope::kSession, "KavroTamselUtility",
                               MutexAccess::kOwnerOnly, &session, &existed),
            0);
  EXPECT_FALSE(existed);
  EXPECT_TRUE(std::filesystem::exists(plat::host().session_mutex_dir() +
                                      "/tamsel-mutex.KavroTamselUtility"));
  struct stat st {};
  ASSERT_EQ(lstat(plat::host().session_mutex_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(MutexDir() + "/tamsel-mutex.KavroTamselUtility"));

  // Whatever lies at the machine-wide path does not touch a process mutex.
  ASSERT_TRUE(std::filesystem::create_directories(MutexDir() +
                                                  "/tamsel-mutex.NotificationAccessObjectName"));
  ASSERT_EQ(NamedMutex::create(plat::MutexScope::kProcess, "NotificationAccessObjectName",
                               MutexAccess::kEveryone, &process, &existed),
            0);
  EXPECT_FALSE(existed);
  ASSERT_EQ(NamedMutex::create(plat::MutexScope::kProcess, "NotificationAccessObjectName",
                               MutexAccess::kEveryone, &process2, &existed),
            0);
  EXPECT_TRUE(existed);
  EXPECT_NE(NamedMutex::create("NotificationAccessObjectName", MutexAccess::kEveryone, &machine),
            0);

  // The same name in another scope is another mutex.
  ASSERT_EQ(NamedMutex::create("KavroTamselUtility", MutexAccess::kOwnerOnly, &machine, &existed),
            0);
  EXPECT_FALSE(existed);
  ASSERT_EQ(session->wait(0), WaitResult::kGranted);
  EXPECT_EQ(OnOtherThread([&] {
              const WaitResult r = machine->wait(0);
              machine->release();
              return Code(r);
            }),
            Code(WaitResult::kGranted));
  EXPECT_TRUE(session->release());

  // A process mutex: shared by the threads, abandoned by a thread that ends owning it,
  // never seen by another process.
  EXPECT_EQ(OnOtherThread([&] { return Code(process->wait(0)); }), Code(WaitResult::kGranted));
  EXPECT_EQ(process2->wait(0), WaitResult::kAbandoned);
  Child other([](Child&) {
    std::unique_ptr<NamedMutex> own;
    bool existed_there = true;
    if (NamedMutex::create(plat::MutexScope::kProcess, "NotificationAccessObjectName",
                           MutexAccess::kEveryone, &own, &existed_there) != 0) {
      return 80;
    }
    if (existed_there) return 81;
    return own->wait(0) == WaitResult::kGranted ? 0 : 82;
  });
  EXPECT_EQ(other.Reap(), 0);
  EXPECT_TRUE(process2->release());
}

// ---- other users (needs root to become them) ------------------------------------------

constexpr uid_t kUserA = 65534;
constexpr uid_t kUserB = 65533;

int BecomeUser(uid_t uid) { return setgid(uid) == 0 && setuid(uid) == 0 ? 0 : 1; }

// Writes `bytes` at `offset` of `path`; false when the file cannot be opened for writing.
bool Scribble(const std::string& path, off_t offset, const std::vector<uint8_t>& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  const bool ok =
      pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return ok;
}

TEST_F(NamedMutexTest, OtherUsersCannotFakeAnAbandonment) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to try as another user";
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  const std::string name = "QZCLLUSB_BLOCK_MUTEXshared";
  const std::string path = MutexDir() + "/tamsel-mutex." + name;
  auto m = Create(name);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->wait(0), WaitResult::kGranted);  // our marker exists and says released
  ASSERT_TRUE(m->release());
  const std::string own_marker = path + "%u0";
  ASSERT_TRUE(std::filesystem::exists(own_marker));

  struct Case {
    const char* what;
    std::function<bool()> forge;  // run as user A; true when done
  };
  const Case cases[] = {
      {"the old held byte written into the lock file", [&] { return Scribble(path, 0, {1}); }},
      {"the last owner pointed at root, whose marker says released",
       [&] {
         return Scribble(path, 0, {0, 0, 0, 0});
       }},
      {"root's marker written", [&] { return !Scribble(own_marker, 0, {1}); }},  // refused
      {"a marker planted in another user's name",
       [&] {
         return Scribble(path, 0, {0x92, 0x10, 0, 0}) &&  // user 4242
                Scribble(path + "%u4242", 0, {1});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Child forger([&](Child&) {
      if (BecomeUser(kUserA) != 0) return 90;
      return c.forge() ? 0 : 91;
    });
    ASSERT_EQ(forger.Reap(), 0);
    EXPECT_EQ(m->wait(0), WaitResult::kGranted);
    EXPECT_TRUE(m->release());
  }

  // A real abandonment by another user is still seen.
  Child owner([&](Child&) {
    if (BecomeUser(kUserA) != 0) return 92;
    std::unique_ptr<NamedMutex> own;
    if (NamedMutex::create(name, MutexAccess::kEveryone, &own) != 0) return 93;
    return own->wait(0) == WaitResult::kGranted ? 0 : 94;  // ends owning it
  });
  ASSERT_EQ(owner.Reap(), 0);
  EXPECT_EQ(m->wait(0), WaitResult::kAbandoned);
  EXPECT_TRUE(m->release());
  EXPECT_EQ(m->wait(0), WaitResult::kGranted);
  EXPECT_TRUE(m->release());
}

TEST_F(NamedMutexTest, ALockFileOfAThirdUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to try as another user";
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  auto root_made = Create("made by root");  // also makes the folder
  ASSERT_NE(root_made, nullptr);
  std::unique_ptr<NamedMutex> session;  // makes the shared runtime folder too
  ASSERT_EQ(NamedMutex::create(plat::MutexScope::kSession, "KavroTamselUtility",
                               MutexAccess::kOwnerOnly, &session),
            0);
  ASSERT_EQ(session->wait(0), WaitResult::kGranted);
  Child third([&](Child&) {
    if (BecomeUser(kUserB) != 0) return 100;
    std::unique_ptr<NamedMutex> own;
    return NamedMutex::create("made by B", MutexAccess::kEveryone, &own);
  });
  ASSERT_EQ(third.Reap(), 0);
  Child caller([&](Child&) {
    if (BecomeUser(kUserA) != 0) return 101;
    std::unique_ptr<NamedMutex> own;
    if (NamedMutex::create("made by B", MutexAccess::kEveryone, &own) != EACCES) return 102;
    if (NamedMutex::create("made by root", MutexAccess::kEveryone, &own) != 0) return 103;
    // Each user has a session folder of its own: A's single-instance mutex does not
    // meet root's.
    if (NamedMutex::create(plat::MutexScope::kSession, "KavroTamselUtility",
                           MutexAccess::kOwnerOnly, &own) != 0) {
      return 104;
    }
    return own->wait(0) == WaitResult::kGranted ? 0 : 105;
  });
  EXPECT_EQ(caller.Reap(), 0);
  EXPECT_TRUE(session->release());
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
