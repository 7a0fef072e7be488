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

// Who shares one name. The original platform's named objects are local to the login
// session unless their name says otherwise, and some guard only memory of one process;
// here each use picks the scope that its name had there:
//
//   name                                  scope      where the lock file lies
//   "QZCLLUSB_BLOCK_MUTEX" + port name    kMachine   host().mutex_dir() (shared, 1777);
//                                                    every user may take it when its
//                                                    access is kEveryone
//   "KavroTamselUtility",                 kSession   host().session_mutex_dir(), in the
//   "KavroTamselUtilityErrorDialog"                  user's own runtime folder (0700)
//   "NotificationAccessObjectName"        kProcess   none: the name and its behaviour
//                                                    stay within the process, so no file
//                                                    another user plants can stop a
//                                                    client's notifications
enum class MutexScope {
  kMachine,  // every process of the machine
  kSession,  // the processes of the calling user
  kProcess,  // the calling process only
};

// A mutex known by name to the processes of its scope.
//
// Ownership belongs to a thread: the owner may wait again and succeeds at once, and
// each successful wait needs one release. All handles of one process to the same name
// and scope share one owner. When the owning thread or process ends without releasing,
// the next waiter is granted the mutex with kAbandoned.
//
// Across processes the mutex is an exclusive lock on a lock file in the scope's folder,
// opened with O_NOFOLLOW|O_CLOEXEC, never truncated; no shared memory is used, so no
// process can corrupt another's state. The folder is refused (EPERM) when another user
// could replace what lies in it: it must belong to root or the caller and, if others
// may write it, be sticky. A lock file must be a plain file with one link; one owned by
// a user who is neither root nor the caller is refused (EACCES), except that root may
// open any. A lock file that is removed or renamed while a process waits on it does not
// let that process in beside the one that took the new file: after taking the lock the
// waiter checks that the path still names the file it locked, and starts again if not.
// Whether the previous owner abandoned the mutex is read from a marker file of that
// owner's user, which no other user can write. A child made by fork() holds none of
// the parent's locks (its copies of the lock files are closed at once), and cannot use
// the parent's handles (they fail); it opens its own.
//
// Thread-safety: a NamedMutex may be used from any thread; destroying it while another
// thread waits on the same handle is not allowed.
class NamedMutex {
 public:
  // Creates the mutex, or opens it when it exists (then *already_existed is true).
  // Returns 0 or an errno value.
  static int create(MutexScope scope, const std::string& name, MutexAccess access,
                    std::unique_ptr<NamedMutex>* out, bool* already_existed = nullptr);
  // The same with MutexScope::kMachine.
  static int create(const std::string& name, MutexAccess access, std::unique_ptr<NamedMutex>* out,
                    bool* already_existed = nullptr);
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
