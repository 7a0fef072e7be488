// Events: manual and auto reset, with waits measured on plat::clock().
#include <condition_variable>
#include <mutex>

#include "platform/sync.h"
#include "platform/testing.h"
#include "timed_wait.h"

namespace plat {

struct Event::State {
  std::mutex mutex;
  std::condition_variable cv;
  const bool manual_reset;
  bool signalled;
  State(bool manual, bool initially) : manual_reset(manual), signalled(initially) {}
};

std::unique_ptr<Event> Event::create(bool manual_reset, bool initially_set) {
  if (testing::take_fault(testing::Fault::kEventCreate)) return nullptr;
  return std::unique_ptr<Event>(new Event(manual_reset, initially_set));
}

Event::Event(bool manual_reset, bool initially_set)
    : state_(std::make_unique<State>(manual_reset, initially_set)) {}

Event::~Event() = default;

void Event::set() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->signalled = true;
  // Wake everyone even for an auto-reset event: the first to take the mutex consumes
  // the signal and the others go back to waiting. Waking one only would leave the
  // signal unseen if that one is just giving up on its time-out.
  state_->cv.notify_all();
}

void Event::reset() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->signalled = false;
}

WaitResult Event::wait(uint32_t timeout_ms) {
  const detail::Deadline deadline(timeout_ms);
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (!detail::wait_until_ready(state_->cv, lock, deadline, [this] { return state_->signalled; })) {
    return WaitResult::kTimeout;
  }
  if (!state_->manual_reset) state_->signalled = false;
  return WaitResult::kGranted;
}

bool Event::is_set() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->signalled;
}

}  // namespace plat
