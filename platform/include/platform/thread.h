// Threads with an exit code and a timed join.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace plat {

// Thread-safety: join() and exit_code() may be called from any thread but one.
class Thread {
 public:
  // Starts `body` on a new thread; its return value is the exit code.
  // Null when the thread cannot be started.
  static std::unique_ptr<Thread> start(std::function<uint32_t()> body);
  // Destroying a thread that still runs detaches it.
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Waits up to timeout_ms (plat::clock()) for the thread to end. True once ended.
  bool join(uint32_t timeout_ms);
  bool ended() const;
  uint32_t exit_code() const;  // valid once ended

  struct State;

 private:
  Thread();
  std::shared_ptr<State> state_;
};

// Small stable number of the calling thread, for logs and ownership records.
uint64_t current_thread_id();

}  // namespace plat
