// Threads: exit codes, timed joins on the installed clock, detaching on destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/testing.h"
#include "platform/thread.h"

namespace {

// With the clock running 1000 times fast, join(5000) gives up after about 5 ms of real time. The
// thread blocks on `go`, so both timed joins fail until go->set(), and then join returns the
// lambda's value as the exit code.
TEST(Thread, JoinTimesOutWhileRunningThenReturnsTheExitCode) {
  plat::ScaledClock clock(1000);
  plat::ScopedClock scoped(&clock);
  auto go = plat::Event::create(true, false);
  ASSERT_NE(go, nullptr);
  auto t = plat::Thread::start([&] {
    go->wait(plat::kInfinite);
    return 0xC0FFEEu;
  });
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(t->join(0));
  EXPECT_FALSE(t->join(5000));  // 5 ms of real time
  EXPECT_FALSE(t->ended());
  go->set();
  ASSERT_TRUE(t->join(plat::kInfinite));
  EXPECT_TRUE(t->ended());
  EXPECT_EQ(t->exit_code(), 0xC0FFEEu);
  EXPECT_TRUE(t->join(0));  // joining again is harmless
}

TEST(Thread, DestroyingARunningThreadDetachesIt) {
  // The lambda captures its own copies of the shared pointers, so both events stay alive as long
  // as the detached thread needs them. `done` being set proves the thread kept running after its
  // handle was destroyed.
  auto go = std::shared_ptr<plat::Event>(plat::Event::create(true, false));
  auto done = std::shared_ptr<plat::Event>(plat::Event::create(true, false));
  ASSERT_TRUE(go && done);
  auto t = plat::Thread::start([go, done] {
    go->wait(plat::kInfinite);
    done->set();
    return 0u;
  });
  ASSERT_NE(t, nullptr);
  t.reset();  // still running: must neither block nor kill it
  go->set();
  EXPECT_EQ(done->wait(plat::kInfinite), plat::WaitResult::kGranted);
}

TEST(Thread, DestroyingAnEndedThreadReapsIt) {
  auto t = plat::Thread::start([] { return 3u; });
  ASSERT_NE(t, nullptr);
  while (!t->ended()) plat::sleep_ms(1);
  EXPECT_EQ(t->exit_code(), 3u);
  t.reset();
}

TEST(Thread, StartFailsWhenAFaultIsInjected) {
  // The fault applies to a single start; the start right after it succeeds.
  plat::testing::fail_next(plat::testing::Fault::kThreadStart);
  EXPECT_EQ(plat::Thread::start([] { return 0u; }), nullptr);
  auto t = plat::Thread::start([] { return 0u; });
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->join(plat::kInfinite));
}

TEST(Thread, CurrentThreadIdIsStablePerThreadAndDistinct) {
  const uint64_t main_id = plat::current_thread_id();
  EXPECT_EQ(plat::current_thread_id(), main_id);
  // The ids are atomic because other threads write them; they are read only after both joins. A
  // set of size 3 shows all three ids differ.
  std::atomic<uint64_t> ids[2];
  auto a = plat::Thread::start([&] {
    ids[0] = plat::current_thread_id();
    return 0u;
  });
  auto b = plat::Thread::start([&] {
    ids[1] = plat::current_thread_id();
    return 0u;
  });
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->join(plat::kInfinite) && b->join(plat::kInfinite));
  std::set<uint64_t> all{main_id, ids[0].load(), ids[1].load()};
  EXPECT_EQ(all.size(), 3u);
}

}  // namespace
