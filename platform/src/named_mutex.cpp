// Named mutexes shared by every process and user of the machine.
//
// Within a process, all handles to one name share one Shared record (a process-wide
// registry keyed by name) that tracks the owning thread and its recursion count.
// Between processes, the mutex is an open-file-description lock on a lock file in the
// host's mutex folder: a process holds the lock while one of its threads owns the
// mutex, and the kernel drops it when the process ends, however it ends.
//
// Layout of a lock file (bytes are lock ranges; only byte 0 is ever written):
//   byte 0  exclusive lock: the owning process. Content: the "held" marker, 1 while an
//           owner holds the mutex and 0 after a normal release, so that whoever takes
//           the lock after an owner ended without releasing learns of it (kAbandoned).
//   byte 1  shared lock held by every process that has the mutex open; a create that
//           finds none there made the mutex anew (the "already existed" answer).
//
// Why lock files and not a shared memory mutex: memory that other users can map and
// write lets any of them corrupt the mutex for everyone; a lock file holds no state a
// writer could break beyond the marker, and the kernel keeps the lock itself.
#include <fcntl.h>
#include <limits.h>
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
  Shared(std::string n, pid_t p, int f) : name(std::move(n)), pid(p), fd(f) {}
  ~Shared();
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  const std::string name;
  // The process that opened the lock file. After fork() a child still sees this record
  // and the descriptor, but the descriptor shares its lock with the parent: the child
  // must neither use it nor release the parent's lock through it.
  const pid_t pid;
  const int fd;

  std::mutex mutex;
  std::condition_variable cv;
  // Thread id of the owner, or of the thread taking the file lock (count still 0);
  // 0 when free in this process.
  uint64_t owner = 0;
  uint32_t count = 0;  // successful waits of the owner not yet released
};

namespace {

using Shared = NamedMutex::Shared;

constexpr const char* kLockFilePrefix = "tamsel-mutex.";
constexpr off_t kOwnerByte = 0;
constexpr off_t kPresenceByte = 1;
constexpr uint8_t kHeld = 1;
constexpr uint8_t kReleased = 0;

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
  std::map<std::string, std::weak_ptr<Shared>> by_name;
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
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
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

// The marker needs write access to the lock file. That gives no user a power it does
// not already have: a mutex shared with other users is created with an access list that
// grants all users all rights (mode 0666), so whoever can open it may take and release
// it anyway; an owner-only mutex (mode 0600) cannot be opened by anyone else at all.
bool write_marker(int fd, uint8_t value) {
  for (;;) {
    const ssize_t n = pwrite(fd, &value, 1, kOwnerByte);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// -1 on error, else the marker (a new, empty file counts as released).
int read_marker(int fd) {
  uint8_t value = 0;
  for (;;) {
    const ssize_t n = pread(fd, &value, 1, kOwnerByte);
    if (n == 1) return value;
    if (n == 0) return kReleased;
    if (errno != EINTR) return -1;
  }
}

// Makes the mutex folder and any missing parents. Every user must reach the folder,
// so the parents made here get 0755 whatever the umask, and the folder itself gets the
// mode of the system's lock folder (world-writable, sticky: users create their own
// lock files and cannot remove others').
int ensure_mutex_dir(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
    const std::string parent = dir.substr(0, pos);
    if (mkdir(parent.c_str(), 0755) == 0) {
      if (chmod(parent.c_str(), 0755) != 0) return errno;
    } else if (errno != EEXIST) {
      return errno;
    }
  }
  if (mkdir(dir.c_str(), 01777) == 0) {
    if (chmod(dir.c_str(), 01777) != 0) return errno;  // umask narrowed it
    return 0;
  }
  return errno == EEXIST ? 0 : errno;
}

// Opens (creating if needed) the lock file. Never follows a symbolic link, never
// truncates, never blocks on a special file, and accepts only a plain file with a
// single link (a hard link planted at the path would let the marker write into
// somebody else's file). Bytes behind the marker mean nothing: a user who may write
// the file (every user, for a mutex shared with all) cannot make it unusable by
// appending to it.
//
// An owner-only mutex must also be the caller's own: a file that another user put at
// its path (a "squatter", who could then take the mutex or fake its marker) is refused
// with EACCES. The administrator may open any user's, as the system's default
// security lets administrators open every user's objects.
int open_lock_file(const std::string& path, MutexAccess access, int* fd_out) {
  const mode_t mode = access == MutexAccess::kEveryone ? 0666 : 0600;
  const int common = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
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
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    close(fd);
    return EPERM;
  }
  const uid_t me = geteuid();
  if (access == MutexAccess::kOwnerOnly && st.st_uid != me && me != 0) {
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
// The first creator also clears the marker while it still holds the presence byte
// alone. A marker left at "held" belongs to an owner that ended while nobody else had
// the mutex open: that mutex is gone with its last handle, and the one made now is new,
// not abandoned. Nobody can take the owner byte before the marker is cleared, as every
// process takes its presence lock before it waits.
int take_presence(int fd, bool* first) {
  for (int tries = 0;; ++tries) {
    int err = lock_byte(fd, F_WRLCK, kPresenceByte);
    if (err == 0) {
      *first = true;
      if (!write_marker(fd, kReleased)) {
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

// Polls for the file lock until the deadline; on success sets the marker and reports
// whether the previous owner left without releasing.
WaitResult take_file_lock(Shared& s, const detail::Deadline& deadline, bool* abandoned) {
  std::chrono::nanoseconds pause = kFirstPoll;
  for (;;) {
    const int err = lock_byte(s.fd, F_WRLCK, kOwnerByte);
    if (err == 0) break;
    if (!is_conflict(err)) return WaitResult::kFailed;
    const uint64_t left = deadline.remaining();
    if (left == 0) return WaitResult::kTimeout;
    std::this_thread::sleep_for(std::min(clock().real_slice(left), pause));
    pause = std::min<std::chrono::nanoseconds>(pause * 2, kLongestPoll);
  }
  const int marker = read_marker(s.fd);
  if (marker < 0 || !write_marker(s.fd, kHeld)) {
    lock_byte(s.fd, F_UNLCK, kOwnerByte);
    return WaitResult::kFailed;
  }
  *abandoned = marker != kReleased;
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
  lock_byte(s.fd, F_UNLCK, kOwnerByte);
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

}  // namespace

NamedMutex::Shared::~Shared() {
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.by_name.find(name);
    if (it != r.by_name.end() && it->second.expired()) r.by_name.erase(it);
  }
  // Closing drops this process's locks on the file; in a forked child it only drops
  // the child's reference, the parent's lock stays.
  close(fd);
}

NamedMutex::NamedMutex(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

NamedMutex::~NamedMutex() = default;

const std::string& NamedMutex::name() const { return shared_->name; }

int NamedMutex::create(const std::string& name, MutexAccess access,
                       std::unique_ptr<NamedMutex>* out, bool* already_existed) {
  if (out == nullptr) return EINVAL;
  out->reset();
  if (already_existed != nullptr) *already_existed = false;
  if (testing::take_fault(testing::Fault::kMutexCreate)) return EIO;
  if (name.empty()) return EINVAL;
  const std::string file_name = kLockFilePrefix + encode_name(name);
  if (file_name.size() > NAME_MAX) return ENAMETOOLONG;

  const pid_t pid = getpid();
  std::shared_ptr<Shared> shared;
  std::shared_ptr<Shared> inherited;  // a record from before fork(); dropped unlocked
  bool existed = false;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.by_name.find(name);
    if (it != r.by_name.end()) {
      shared = it->second.lock();
      if (shared && shared->pid != pid) inherited = std::move(shared);
    }
    if (shared) {
      existed = true;
    } else {
      const std::string dir = host().mutex_dir();
      int err = ensure_mutex_dir(dir);
      if (err != 0) return err;
      int fd = -1;
      err = open_lock_file(dir + "/" + file_name, access, &fd);
      if (err != 0) return err;
      bool first = false;
      err = take_presence(fd, &first);
      if (err != 0) {
        close(fd);
        return err;
      }
      existed = !first;
      shared = std::make_shared<Shared>(name, pid, fd);
      r.by_name[name] = shared;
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
  // Claim the mutex within the process, then fetch the file lock without holding the
  // record's lock, so that other threads can still time out on their own deadlines.
  s.owner = me;
  lock.unlock();
  bool abandoned = false;
  const WaitResult got = take_file_lock(s, deadline, &abandoned);
  lock.lock();
  if (got != WaitResult::kGranted) {
    s.owner = 0;
    s.cv.notify_all();
    return got;
  }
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
  // Marker first: once the lock is dropped the next owner may read it at once.
  write_marker(s.fd, kReleased);
  lock_byte(s.fd, F_UNLCK, kOwnerByte);
  s.owner = 0;
  s.cv.notify_all();
  forget_owned(shared_);  // this handle still holds a reference: no destruction here
  return true;
}

}  // namespace plat
