// Synchronisation objects: events and named mutexes.
//
// Time-outs are in milliseconds of plat::clock(); kInfinite waits without limit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace plat {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

enum class WaitResult {
  kGranted,    // signalled event, or mutex obtained
  kAbandoned,  // mutex obtained, but its previous owner ended without releasing it
  kTimeout,
  kFailed,
};

// Manual- or auto-reset event. Thread-safe.
class Event {
 public:
  // Null when the event cannot be made (see testing hooks in platform/testing.h).
  static std::unique_ptr<Event> create(bool manual_reset, bool initially_set);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void reset();
  // kGranted when the event is (or becomes) signalled within the time-out; an
  // auto-reset event is consumed by the waiter it releases. A time-out of 0 only tests.
  WaitResult wait(uint32_t timeout_ms);
  bool is_set() const;

 private:
  Event(bool manual_reset, bool initially_set);
  struct State;
  std::unique_ptr<State> state_;
};

// Who may open and take a named mutex created by this process.
enum class MutexAccess {
  kEveryone,   // every user of the machine (an access list granting all rights to all)
  kOwnerOnly,  // the creating user only (the system's default security)
};

// A mutex known by name to every process and user of the machine.
//
// Ownership belongs to a thread: the owner may wait again and succeeds at once, and
// each successful wait needs one release. All handles of one process to the same name
// share one owner. When the owning thread or process ends without releasing, the next
// waiter is granted the mutex with kAbandoned.
//
// Across processes the mutex is an exclusive lock on a lock file in the host layout's
// mutex folder (plat::host().mutex_dir()): opened with O_NOFOLLOW|O_CLOEXEC, never
// truncated; no shared memory is used, so no process can corrupt another's state.
//
// Thread-safety: a NamedMutex may be used from any thread; destroying it while another
// thread waits on the same handle is not allowed.
class NamedMutex {
 public:
  // Creates the mutex, or opens it when it exists (then *already_existed is true).
  // Returns 0 or an errno value.
  static int create(const std::string& name, MutexAccess access,
                    std::unique_ptr<NamedMutex>* out, bool* already_existed = nullptr);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  WaitResult wait(uint32_t timeout_ms);
  // False when the calling thread does not own the mutex (nothing changes then).
  bool release();
  const std::string& name() const;

  struct Shared;  // process-wide state of one name (implementation detail)

 private:
  explicit NamedMutex(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace plat
