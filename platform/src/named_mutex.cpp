// Named mutexes shared by the processes of a scope (machine, user session, process).
//
// Within a process, all handles to one name and scope share one Shared record (a
// process-wide registry) that tracks the owning thread and its recursion count. A
// process-scope mutex is nothing more. Between processes, the mutex is an
// open-file-description lock on a lock file in the scope's folder: a process holds the
// lock while one of its threads owns the mutex, and the kernel drops it when the
// process ends, however it ends.
//
// Layout of a lock file (lock ranges are single bytes; content and locks are apart):
//   byte 0     exclusive lock: the owning process.
//   byte 1     shared lock held by every process that has the mutex open; a create
//              that finds none there made the mutex anew (the "already existed" answer).
//   bytes 0-3  content: user id of the last owner to take the mutex (little-endian),
//              0xFFFFFFFF for none. Only says whose marker to read.
// Marker file of a user (<lock file>%u<uid>, written by that user alone, mode 0644):
//   byte 0     1 while an owner of that user holds the mutex, 0 after a normal release.
//              Whoever takes the lock after an owner ended without releasing reads 1
//              there and learns of it (kAbandoned).
//
// Why the marker is kept per user: a lock file that every user may open is writable by
// every user, so a marker in it could be set by anyone at any time to make the next
// owner believe in an abandonment. A user's own marker file can only be written by that
// user; another user who points the last-owner field at it learns only what that user
// really did. (A user may of course set its own marker, but it may as well take the
// mutex and end, which every user allowed to open the mutex can do.)
//
// Why lock files and not a shared memory mutex: memory that other users can map and
// write lets any of them corrupt the mutex for everyone; a lock file holds no state a
// writer could break beyond the marker, and the kernel keeps the lock itself.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/host.h"
#include "platform/sync.h"
#include "platform/testing.h"
#include "platform/thread.h"
#include "timed_wait.h"

namespace plat {

struct NamedMutex::Shared {
  Shared(std::string k, std::string n, MutexScope sc, MutexAccess a, std::string d, std::string f,
         pid_t p, int lock_fd)
      : key(std::move(k)),
        name(std::move(n)),
        scope(sc),
        access(a),
        dir(std::move(d)),
        file(std::move(f)),
        pid(p),
        fd(lock_fd) {}
  ~Shared();
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  const std::string key;  // registry key: scope and name
  const std::string name;
  const MutexScope scope;
  const MutexAccess access;
  const std::string dir;   // folder of the lock file ("" for a process-scope mutex)
  const std::string file;  // lock file name in `dir`
  // The process that opened the lock file. A forked child closes its copies of the
  // descriptors at once (see the fork handler) and must not use this record.
  const pid_t pid;
  // Lock file and this user's marker file; -1 when there is none (process scope, not
  // yet needed, or closed in a forked child). Used by the thread that takes or owns
  // the mutex, which is one at a time; replaced only by it.
  int fd;
  int marker_fd = -1;

  std::mutex mutex;
  std::condition_variable cv;
  // Thread id of the owner, or of the thread taking the file lock (count still 0);
  // 0 when free in this process.
  uint64_t owner = 0;
  uint32_t count = 0;  // successful waits of the owner not yet released
  // A process-scope mutex whose owning thread ended without releasing.
  bool abandoned_here = false;
};

namespace {

using Shared = NamedMutex::Shared;

constexpr const char* kLockFilePrefix = "tamsel-mutex.";
// '%' is always followed by two hexadecimal digits in an encoded name, so no lock file
// name ends in "%u<digits>": marker files never meet a lock file.
constexpr const char* kMarkerInfix = "%u";
constexpr size_t kLongestMarkerSuffix = 12;  // "%u4294967295"
constexpr off_t kOwnerByte = 0;
constexpr off_t kPresenceByte = 1;
constexpr uint8_t kHeld = 1;
constexpr uint8_t kReleased = 0;
constexpr uint32_t kNoOwner = 0xFFFFFFFFu;

// Real-time pacing of cross-process polling: start short so that a hand-over between
// processes is quick, back off so that a long wait costs little.
constexpr std::chrono::microseconds kFirstPoll(200);
constexpr std::chrono::microseconds kLongestPoll(5000);

// Taking the presence lock only meets a conflict while another process is inside its
// own create (a few system calls). The bound only keeps a process that squats on the
// byte from hanging every create: about one second of real time.
constexpr int kPresenceTries = 2000;
constexpr std::chrono::microseconds kPresencePause(500);

// ---- process-wide registry -------------------------------------------------------

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<Shared>> by_key;
};

Registry& registry() {
  // Never destroyed: thread-exit and process-exit teardown still reach it.
  static Registry* r = new Registry();
  return *r;
}

// ---- lock file helpers -----------------------------------------------------------

// Names may hold '/', blanks, '%' and anything else; file names may not. Everything
// outside [A-Za-z0-9._-] becomes %XX, and '%' itself is encoded, so distinct names
// always give distinct file names. The prefix keeps "." and ".." harmless.
std::string encode_name(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// One-byte open-file-description lock. OFD locks belong to this descriptor's open
// file, not to the process, so closing some other descriptor of the same file (for
// example in code that copies or reads lock files) never drops the mutex.
int lock_byte(int fd, short type, off_t offset) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = 1;
  fl.l_pid = 0;
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

bool is_conflict(int err) { return err == EAGAIN || err == EACCES; }

bool write_all_at(int fd, const uint8_t* data, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// The last-owner field. Write access to the lock file gives no user a power it does not
// already have: a mutex shared with other users is created with an access list that
// grants all users all rights (mode 0666), so whoever can open it may take and release
// it anyway; an owner-only mutex (mode 0600) cannot be opened by anyone else at all.
bool write_last_owner(int fd, uint32_t uid) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(uid), static_cast<uint8_t>(uid >> 8),
                            static_cast<uint8_t>(uid >> 16), static_cast<uint8_t>(uid >> 24)};
  return write_all_at(fd, bytes, sizeof bytes, 0);
}

// kNoOwner for a new, short or unreadable field.
uint32_t read_last_owner(int fd) {
  uint8_t b[4] = {};
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = pread(fd, b + got, sizeof b - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return kNoOwner;
    got += static_cast<size_t>(n);
  }
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

std::string marker_path(const Shared& s, uint32_t uid) {
  return s.dir + "/" + s.file + kMarkerInfix + std::to_string(uid);
}

// Fails unless `st` is a plain file with a single link: a hard link planted at the
// path would let our writes land in somebody else's file.
bool plain_single_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

// Opens (creating if needed) the caller's own marker file. Refuses (EACCES) one that
// another user made at its name.
int open_own_marker(const std::string& path, int* fd_out) {
  const int common = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  int fd = open(path.c_str(), common | O_CREAT, 0644);
  if (fd < 0) return errno;
  struct stat st {};
  int err = 0;
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (!plain_single_file(st)) {
    err = EPERM;
  } else if (st.st_uid != geteuid()) {
    err = EACCES;
  } else if ((st.st_mode & 07777) != 0644 && fchmod(fd, 0644) != 0) {
    err = errno;  // the umask narrowed it: others must read it
  }
  if (err != 0) {
    close(fd);
    return err;
  }
  *fd_out = fd;
  return 0;
}

bool write_marker(int fd, uint8_t value) { return write_all_at(fd, &value, 1, 0); }

// Whether the marker of user `uid` says that an owner of that user holds the mutex. A
// marker file that is missing, not that user's, or not a plain file says nothing.
bool marker_says_held(const Shared& s, uint32_t uid) {
  const int fd =
      open(marker_path(s, uid).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  uint8_t value = kReleased;
  bool held = false;
  if (fstat(fd, &st) == 0 && plain_single_file(st) && st.st_uid == uid) {
    for (;;) {
      const ssize_t n = pread(fd, &value, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      held = n == 1 && value == kHeld;
      break;
    }
  }
  close(fd);
  return held;
}

// Makes (or checks) the folder of a scope's lock files.
int prepare_dir(MutexScope scope, std::string* dir) {
  const HostLayout& layout = host();
  if (scope == MutexScope::kSession) {
    *dir = layout.session_mutex_dir();
    const int err = layout.make_user_runtime_dir();
    return err != 0 ? err : make_private_folder(*dir);
  }
  *dir = layout.mutex_dir();
  return make_shared_folder(*dir);
}

// Opens (creating if needed) the lock file. Never follows a symbolic link, never
// truncates, never blocks on a special file, and accepts only a plain file with a
// single link. Bytes behind the last-owner field mean nothing: a user who may write the
// file (every user, for a mutex shared with all) cannot make it unusable by appending.
//
// The file must also be the caller's or root's: a file that a third user put at its
// path (a "squatter") could be removed, renamed or closed to others by that user at any
// time, so it is refused with EACCES. The administrator may open any user's, as the
// system's default security lets administrators open every user's objects.
int open_lock_file(const std::string& path, MutexAccess access, int* fd_out) {
  const mode_t mode = access == MutexAccess::kEveryone ? 0666 : 0600;
  const int common = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    fd = open(path.c_str(), common | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      // The creator sets the mode the caller asked for; the umask must not narrow a
      // mutex meant for every user.
      if (fchmod(fd, mode) != 0) {
        const int err = errno;
        close(fd);
        return err;
      }
      break;
    }
    if (errno != EEXIST) return errno;
    fd = open(path.c_str(), common);
    if (fd >= 0) break;
    // Removed between the two opens (an administrator cleaning the folder): try again.
    if (errno != ENOENT || attempt >= 3) return errno;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return err;
  }
  if (!plain_single_file(st)) {
    close(fd);
    return EPERM;
  }
  const uid_t me = geteuid();
  const bool owner_ok =
      access == MutexAccess::kOwnerOnly ? st.st_uid == me : (st.st_uid == me || st.st_uid == 0);
  if (!owner_ok && me != 0) {
    close(fd);
    return EACCES;
  }
  *fd_out = fd;
  return 0;
}

// Takes this process's shared presence lock. Sets *first when no other process had
// the mutex open: the exclusive lock succeeds only then, and is turned into a shared
// one in place, so two creators racing cannot both believe they came first.
//
// The first creator also clears the last-owner field while it still holds the presence
// byte alone. An owner recorded there ended while nobody else had the mutex open: that
// mutex is gone with its last handle, and the one made now is new, not abandoned.
// Nobody can take the owner byte before the field is cleared, as every process takes
// its presence lock before it waits.
int take_presence(int fd, bool* first) {
  for (int tries = 0;; ++tries) {
    int err = lock_byte(fd, F_WRLCK, kPresenceByte);
    if (err == 0) {
      *first = true;
      if (!write_last_owner(fd, kNoOwner)) {
        const int write_err = errno != 0 ? errno : EIO;
        lock_byte(fd, F_UNLCK, kPresenceByte);
        return write_err;
      }
      return lock_byte(fd, F_RDLCK, kPresenceByte);
    }
    if (!is_conflict(err)) return err;
    err = lock_byte(fd, F_RDLCK, kPresenceByte);
    if (err == 0) {
      *first = false;
      return 0;
    }
    if (!is_conflict(err)) return err;
    if (tries >= kPresenceTries) return EAGAIN;
    std::this_thread::sleep_for(kPresencePause);  // another process is inside its create
  }
}

// Opens the lock file at `path` and joins the processes that have it open.
int open_and_join(const std::string& path, MutexAccess access, int* fd_out, bool* first) {
  int fd = -1;
  int err = open_lock_file(path, access, &fd);
  if (err != 0) return err;
  err = take_presence(fd, first);
  if (err != 0) {
    close(fd);
    return err;
  }
  *fd_out = fd;
  return 0;
}

// 1 when `path` still names the file open at `fd` (device and inode, the path's last
// part not followed), 0 when it names another file or nothing, -1 on error.
int path_names_file(const std::string& path, int fd) {
  struct stat open_st {};
  struct stat path_st {};
  if (fstat(fd, &open_st) != 0) return -1;
  if (lstat(path.c_str(), &path_st) != 0) return errno == ENOENT ? 0 : -1;
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino ? 1 : 0;
}

// Polls for the lock on byte 0 of `fd` until the deadline.
WaitResult poll_owner_lock(int fd, const detail::Deadline& deadline) {
  std::chrono::nanoseconds pause = kFirstPoll;
  for (;;) {
    const int err = lock_byte(fd, F_WRLCK, kOwnerByte);
    if (err == 0) return WaitResult::kGranted;
    if (!is_conflict(err)) return WaitResult::kFailed;
    const uint64_t left = deadline.remaining();
    if (left == 0) return WaitResult::kTimeout;
    std::this_thread::sleep_for(std::min(clock().real_slice(left), pause));
    pause = std::min<std::chrono::nanoseconds>(pause * 2, kLongestPoll);
  }
}

// Replaces the record's lock file by the one its path names now. Called by the thread
// that is taking the mutex, the only one that touches the descriptor then.
bool reopen_lock_file(Shared& s) {
  int fd = -1;
  bool first = false;
  if (open_and_join(s.dir + "/" + s.file, s.access, &fd, &first) != 0) return false;
  int old = -1;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    old = s.fd;
    s.fd = fd;
  }
  close(old);  // drops our presence on the file that left the path
  return true;
}

// Polls for the file lock until the deadline; on success sets the markers and reports
// whether the previous owner left without releasing.
//
// A lock file can leave its path while we wait on it (an administrator's cleaner removes
// it, its owner removes or renames it) and a newcomer then creates and takes a new file
// at the path: holding the old file's lock would put us beside that newcomer. So once
// the lock is ours, the path must still name the file we locked; if not, we let go and
// start again on what the path names now.
WaitResult take_file_lock(Shared& s, const detail::Deadline& deadline, bool* abandoned) {
  const std::string path = s.dir + "/" + s.file;
  for (;;) {
    const WaitResult got = poll_owner_lock(s.fd, deadline);
    if (got != WaitResult::kGranted) return got;
    const int same = path_names_file(path, s.fd);
    if (same == 1) break;
    lock_byte(s.fd, F_UNLCK, kOwnerByte);
    if (same < 0 || !reopen_lock_file(s)) return WaitResult::kFailed;
  }
  const uint32_t me = static_cast<uint32_t>(geteuid());
  if (s.marker_fd < 0 && open_own_marker(marker_path(s, me), &s.marker_fd) != 0) {
    s.marker_fd = -1;
    lock_byte(s.fd, F_UNLCK, kOwnerByte);
    return WaitResult::kFailed;
  }
  const uint32_t previous = read_last_owner(s.fd);
  *abandoned = previous != kNoOwner && marker_says_held(s, previous);
  // Our marker first: if we end between the two writes, the field still names a user
  // whose marker tells the truth about the mutex.
  if (!write_marker(s.marker_fd, kHeld) || !write_last_owner(s.fd, me)) {
    lock_byte(s.fd, F_UNLCK, kOwnerByte);
    return WaitResult::kFailed;
  }
  return WaitResult::kGranted;
}

// ---- per-thread ownership record ---------------------------------------------------

// The mutexes the calling thread owns. Its destructor runs when the thread ends (for
// the main thread, at exit()) and abandons whatever is still owned: the file lock is
// dropped with the marker left at "held", so the next owner, here or in another
// process, is granted the mutex as abandoned.
struct OwnedRecord {
  std::vector<std::shared_ptr<Shared>> held;
  ~OwnedRecord();
};
thread_local OwnedRecord t_owned;
// Set once t_owned is gone: code running later in the thread's teardown must not touch it.
thread_local bool t_owned_gone = false;

void abandon(Shared& s) {
  if (s.pid != getpid()) return;  // inherited over fork(): the parent's lock, not ours
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.owner != current_thread_id() || s.count == 0) return;
  s.count = 0;
  s.owner = 0;
  if (s.fd >= 0)
    lock_byte(s.fd, F_UNLCK, kOwnerByte);
  else
    s.abandoned_here = true;
  s.cv.notify_all();
}

OwnedRecord::~OwnedRecord() {
  t_owned_gone = true;
  std::vector<std::shared_ptr<Shared>> owned;
  owned.swap(held);
  for (auto& s : owned) abandon(*s);
  // `owned` may hold the last references; they go here, with no lock held.
}

void forget_owned(const std::shared_ptr<Shared>& s) {
  if (t_owned_gone) return;
  auto& held = t_owned.held;
  auto it = std::find(held.begin(), held.end(), s);
  if (it != held.end()) held.erase(it);
}

// ---- fork() ------------------------------------------------------------------------

// A child made by fork() gets copies of the lock file descriptors. They share the
// parent's open file descriptions, so the parent's locks would live on in the child:
// a parent that ends while owning a mutex would leave it held for as long as a helper
// child runs. The child closes its copies before it returns from fork(); the parent's
// locks are untouched (an open file description's locks go with its last descriptor).
// The registry's lock is held across fork() so that the child finds it consistent.
void before_fork() { registry().mutex.lock(); }
void after_fork_in_parent() { registry().mutex.unlock(); }
void after_fork_in_child() {
  Registry& r = registry();
  // The records stay alive until the registry's lock is let go: the last reference
  // may be dropped only then, as a record's destructor takes that lock.
  std::vector<std::shared_ptr<Shared>> records;
  for (auto& entry : r.by_key) {
    if (auto s = entry.second.lock()) records.push_back(std::move(s));
  }
  for (auto& s : records) {
    if (s->fd >= 0) close(s->fd);
    if (s->marker_fd >= 0) close(s->marker_fd);
    s->fd = -1;
    s->marker_fd = -1;
  }
  r.mutex.unlock();
}

void install_fork_handler() {
  static std::once_flag once;
  std::call_once(once,
                 [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
}

std::string registry_key(MutexScope scope, const std::string& name) {
  return std::to_string(static_cast<int>(scope)) + ":" + name;
}

}  // namespace

NamedMutex::Shared::~Shared() {
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.by_key.find(key);
    if (it != r.by_key.end() && it->second.expired()) r.by_key.erase(it);
  }
  // Closing drops this process's locks on the file.
  if (fd >= 0) close(fd);
  if (marker_fd >= 0) close(marker_fd);
}

NamedMutex::NamedMutex(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

NamedMutex::~NamedMutex() = default;

const std::string& NamedMutex::name() const { return shared_->name; }

int NamedMutex::create(const std::string& name, MutexAccess access,
                       std::unique_ptr<NamedMutex>* out, bool* already_existed) {
  return create(MutexScope::kMachine, name, access, out, already_existed);
}

int NamedMutex::create(MutexScope scope, const std::string& name, MutexAccess access,
                       std::unique_ptr<NamedMutex>* out, bool* already_existed) {
  if (out == nullptr) return EINVAL;
  out->reset();
  if (already_existed != nullptr) *already_existed = false;
  if (testing::take_fault(testing::Fault::kMutexCreate)) return EIO;
  if (name.empty()) return EINVAL;
  const std::string file_name = kLockFilePrefix + encode_name(name);
  if (scope != MutexScope::kProcess && file_name.size() + kLongestMarkerSuffix > NAME_MAX) {
    return ENAMETOOLONG;
  }
  install_fork_handler();

  const pid_t pid = getpid();
  const std::string key = registry_key(scope, name);
  std::shared_ptr<Shared> shared;
  std::shared_ptr<Shared> inherited;  // a record from before fork(); dropped unlocked
  bool existed = false;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.by_key.find(key);
    if (it != r.by_key.end()) {
      shared = it->second.lock();
      if (shared && shared->pid != pid) inherited = std::move(shared);
    }
    if (shared) {
      existed = true;
    } else if (scope == MutexScope::kProcess) {
      shared = std::make_shared<Shared>(key, name, scope, access, "", "", pid, -1);
      r.by_key[key] = shared;
    } else {
      std::string dir;
      int err = prepare_dir(scope, &dir);
      if (err != 0) return err;
      int fd = -1;
      bool first = false;
      err = open_and_join(dir + "/" + file_name, access, &fd, &first);
      if (err != 0) return err;
      existed = !first;
      shared = std::make_shared<Shared>(key, name, scope, access, dir, file_name, pid, fd);
      r.by_key[key] = shared;
    }
  }
  out->reset(new NamedMutex(std::move(shared)));
  if (already_existed != nullptr) *already_existed = existed;
  return 0;
}

WaitResult NamedMutex::wait(uint32_t timeout_ms) {
  Shared& s = *shared_;
  if (s.pid != getpid() || t_owned_gone) return WaitResult::kFailed;
  const detail::Deadline deadline(timeout_ms);
  const uint64_t me = current_thread_id();

  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.owner == me) {
    if (s.count == UINT32_MAX) return WaitResult::kFailed;  // recursion limit
    ++s.count;
    return WaitResult::kGranted;
  }
  if (!detail::wait_until_ready(s.cv, lock, deadline, [&s] { return s.owner == 0; })) {
    return WaitResult::kTimeout;
  }
  bool abandoned = false;
  if (s.scope == MutexScope::kProcess) {
    abandoned = s.abandoned_here;
    s.abandoned_here = false;
  } else {
    // Claim the mutex within the process, then fetch the file lock without holding the
    // record's lock, so that other threads can still time out on their own deadlines.
    s.owner = me;
    lock.unlock();
    const WaitResult got = take_file_lock(s, deadline, &abandoned);
    lock.lock();
    if (got != WaitResult::kGranted) {
      s.owner = 0;
      s.cv.notify_all();
      return got;
    }
  }
  s.owner = me;
  s.count = 1;
  t_owned.held.push_back(shared_);
  return abandoned ? WaitResult::kAbandoned : WaitResult::kGranted;
}

bool NamedMutex::release() {
  Shared& s = *shared_;
  if (s.pid != getpid()) return false;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.owner != current_thread_id() || s.count == 0) return false;
  if (--s.count > 0) return true;
  if (s.fd >= 0) {
    // Marker first: once the lock is dropped the next owner may read it at once.
    write_marker(s.marker_fd, kReleased);
    lock_byte(s.fd, F_UNLCK, kOwnerByte);
  }
  s.owner = 0;
  s.cv.notify_all();
  forget_owned(shared_);  // this handle still holds a reference: no destruction here
  return true;
}

}  // namespace plat
