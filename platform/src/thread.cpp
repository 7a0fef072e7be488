// Threads with an exit code and a join that waits on plat::clock().
#include "platform/thread.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/testing.h"
#include "timed_wait.h"

namespace plat {

// Shared by the Thread object and the running thread, so that either may go first.
struct Thread::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;
  uint32_t exit_code = 0;

  std::mutex os_mutex;  // guards `os`
  std::thread os;
};

namespace {

// Marks the thread ended from a thread_local destructor rather than at the end of the
// body: thread_local objects are destroyed in the reverse order of their construction,
// and this one is made first, so everything the body left in thread-local storage (in
// particular the record of named mutexes it still owns, which abandons them) is torn
// down before a joiner is told the thread has ended.
struct ExitNotice {
  std::shared_ptr<Thread::State> state;
  uint32_t exit_code = 0;
  ~ExitNotice() {
    if (!state) return;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->exit_code = exit_code;
      state->ended = true;
      state->cv.notify_all();
    }
    state.reset();
  }
};
thread_local ExitNotice t_exit_notice;

std::atomic<uint64_t> g_next_thread_id{1};

}  // namespace

Thread::Thread() : state_(std::make_shared<State>()) {}

std::unique_ptr<Thread> Thread::start(std::function<uint32_t()> body) {
  if (testing::take_fault(testing::Fault::kThreadStart) || !body) return nullptr;
  std::unique_ptr<Thread> thread(new Thread());
  std::shared_ptr<State> state = thread->state_;
  std::lock_guard<std::mutex> lock(state->os_mutex);
  try {
    state->os = std::thread([state, fn = std::move(body)]() mutable {
      t_exit_notice.state = std::move(state);
      t_exit_notice.exit_code = fn();
    });
  } catch (const std::system_error&) {
    return nullptr;  // the system refused a new thread
  }
  return thread;
}

Thread::~Thread() {
  std::lock_guard<std::mutex> os_lock(state_->os_mutex);
  if (!state_->os.joinable()) return;
  // An ended thread is reaped here; a running one (or this very thread, destroying its
  // own handle) carries on detached and frees the shared state when it ends.
  if (ended() && state_->os.get_id() != std::this_thread::get_id()) {
    state_->os.join();
  } else {
    state_->os.detach();
  }
}

bool Thread::join(uint32_t timeout_ms) {
  const detail::Deadline deadline(timeout_ms);
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!detail::wait_until_ready(state_->cv, lock, deadline, [this] { return state_->ended; })) {
      return false;
    }
  }
  // The thread has only its last exit steps left: reap it so that nothing outlives the
  // join.
  std::lock_guard<std::mutex> os_lock(state_->os_mutex);
  if (state_->os.joinable() && state_->os.get_id() != std::this_thread::get_id()) {
    state_->os.join();
  }
  return true;
}

bool Thread::ended() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->ended;
}

uint32_t Thread::exit_code() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->exit_code;
}

uint64_t current_thread_id() {
  // Numbers are never reused, so a record of "thread N owns this" cannot be mistaken
  // for a later thread's.
  thread_local const uint64_t id = g_next_thread_id.fetch_add(1);
  return id;
}

}  // namespace plat
