// The card folder: camera paths taken apart and walked without following links, and the
// file operations of the camera's requests on top of that walk.
#include "card.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "camsim/protocol.h"

namespace camsim {

namespace {

// Longest camera path, NUL included, as the camera's file system allows.
constexpr size_t kMaxCameraPath = 260;
constexpr size_t kMaxName = 255;
// Folder depth the camera walks when it adds up used space; deeper folders are not
// counted (a card never nests this deep, and the walk must stay bounded).
constexpr int kMaxDepth = 64;

bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > kMaxName) return false;
  // ".", "..", "...", and the same with blanks around: the card's file system drops
  // trailing dots and blanks from a name, so " .. " would mean "..".
  if (name.find_first_not_of(". ") == std::string::npos) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
    if (std::strchr("/\\:*?\"<>|", c) != nullptr) return false;
  }
  return true;
}

uint64_t kib_of(uint64_t bytes) { return (bytes + 1023) / 1024; }

bool read_only(const struct stat& st) { return (st.st_mode & S_IWUSR) == 0; }

// A regular file with more than one name may be the very file some name outside the
// card stands for (a hard link made on the host): reading, writing, truncating it or
// changing its mode or times would reach past the card. The camera refuses it as it
// refuses a symbolic link. Asked of the opened descriptor, so a name swapped for such a
// link after a check by name is caught as well. (Folders always have several links.)
bool linked_elsewhere(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink > 1; }

// Opens a directory below `dirfd` without following a link; -1 with errno on failure.
int open_dir_at(int dirfd, const std::string& name) {
  return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens a file below `dirfd` without following a link. O_NONBLOCK keeps a FIFO planted
// on the card from blocking the camera, O_NOCTTY keeps a terminal from becoming the
// daemon's; the caller checks the file type on the descriptor before it reads, writes
// or changes anything.
int open_file_at(int dirfd, const std::string& name, int flags) {
  return ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                  0644);
}

}  // namespace

uint32_t card_error(int err) {
  switch (err) {
    case ENOENT:
      return kCamErrNoSuchFile;
    case EEXIST:
      return kCamErrExists;
    case ENOTEMPTY:
      return kCamErrNotEmpty;
    case ENOTDIR:
      return kCamErrNotFolder;
    case EISDIR:
      return kCamErrIsFolder;
    case ELOOP:
    case ENAMETOOLONG:
      return kCamErrBadPath;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kCamErrCardFull;
    case EACCES:
    case EPERM:
    case EROFS:
      return kCamErrReadOnly;
    default:
      return kCamErrIo;
  }
}

uint32_t split_camera_path(const std::string& path, const std::string& drive,
                           std::vector<std::string>* components) {
  components->clear();
  if (path.size() + 1 > kMaxCameraPath || path.size() < 2 || drive.size() != 2) {
    return kCamErrBadPath;
  }
  // The drive must be the card's: a path of another drive, or one without a drive (an
  // absolute host path such as "/etc/passwd" or "\\X"), is refused.
  if (path[1] != ':' || std::tolower(static_cast<unsigned char>(path[0])) !=
                            std::tolower(static_cast<unsigned char>(drive[0]))) {
    return kCamErrBadPath;
  }
  if (path.size() == 2) return kCamOk;         // "A:" is the root
  if (path[2] != '\\') return kCamErrBadPath;  // "A:X" (relative to a current folder)
  size_t start = 3;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(start, end - start);
    // Empty components ("A:\\DCIM\\\\X", a trailing backslash) name nothing and are
    // skipped, as the camera's file system does.
    if (!name.empty()) {
      if (!valid_name(name)) return kCamErrBadPath;
      components->push_back(std::move(name));
    }
    start = end + 1;
  }
  return kCamOk;
}

Card::Card(std::string folder, std::string drive, uint64_t capacity_kib, UniqueFd root)
    : folder_(std::move(folder)),
      drive_(std::move(drive)),
      capacity_kib_(capacity_kib),
      root_(std::move(root)) {}

int Card::open(const std::string& folder, const std::string& drive, uint64_t capacity_kib,
               std::unique_ptr<Card>* out) {
  if (drive.size() != 2 || drive[1] != ':' || !std::isalpha(static_cast<unsigned char>(drive[0]))) {
    return EINVAL;
  }
  // The card folder itself is the user's choice and may be reached through links; only
  // what lies below it is walked without following them.
  UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return errno;
  out->reset(new Card(folder, drive, capacity_kib, std::move(root)));
  return 0;
}

std::string Card::camera_path(const std::vector<std::string>& components) const {
  std::string path = drive_;
  if (components.empty()) return path + "\\";
  for (const std::string& c : components) path += "\\" + c;
  return path;
}

uint32_t Card::resolve(const std::string& path, Resolved* out) const {
  uint32_t rc = split_camera_path(path, drive_, &out->components);
  if (rc != kCamOk) return rc;
  UniqueFd cur(::openat(root_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur.valid()) return kCamErrIo;
  const size_t n = out->components.size();
  for (size_t i = 0; i + 1 < n; ++i) {
    const std::string& name = out->components[i];
    struct stat st {};
    if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return card_error(errno);
    }
    if (S_ISLNK(st.st_mode)) return kCamErrBadPath;
    if (!S_ISDIR(st.st_mode)) return kCamErrNotFolder;
    // O_NOFOLLOW again: the name may have become a link since the fstatat.
    UniqueFd next(open_dir_at(cur.get(), name));
    if (!next.valid())
      return errno == ELOOP || errno == ENOTDIR ? kCamErrBadPath : card_error(errno);
    cur = std::move(next);
  }
  out->parent = std::move(cur);
  out->name = n == 0 ? std::string() : out->components[n - 1];
  return kCamOk;
}

uint32_t Card::space(uint64_t* capacity_kib, uint64_t* free_kib) const {
  if (capacity_kib_ != 0) {
    uint64_t used = used_kib();
    *capacity_kib = capacity_kib_;
    *free_kib = capacity_kib_ > used ? capacity_kib_ - used : 0;
    return kCamOk;
  }
  struct statvfs vfs {};
  if (::fstatvfs(root_.get(), &vfs) != 0) return kCamErrIo;
  *capacity_kib = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize / 1024;
  *free_kib = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize / 1024;
  return kCamOk;
}

namespace {

uint64_t used_below(int dirfd, int depth) {
  if (depth > kMaxDepth) return 0;
  UniqueFd dup_fd(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dup_fd.valid()) return 0;
  DIR* dir = ::fdopendir(dup_fd.get());
  if (dir == nullptr) return 0;
  dup_fd.release();  // owned by `dir` now
  uint64_t total = 0;
  std::vector<std::string> folders;
  while (struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) total += kib_of(static_cast<uint64_t>(st.st_size));
    if (S_ISDIR(st.st_mode)) folders.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : folders) {
    UniqueFd sub(open_dir_at(dirfd, name));
    if (sub.valid()) total += used_below(sub.get(), depth + 1);
  }
  return total;
}

}  // namespace

uint64_t Card::used_kib() const { return used_below(root_.get(), 0); }

namespace {

// Reads the first `length` bytes of `fd` into `out` (fewer when the file shrank meanwhile).
uint32_t read_start(int fd, uint64_t length, Bytes* out) {
  out->resize(static_cast<size_t>(length));
  size_t done = 0;
  while (done < out->size()) {
    ssize_t n = ::pread(fd, out->data() + done, out->size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      out->clear();
      return kCamErrIo;
    }
    if (n == 0) break;  // the file shrank meanwhile: send what is there
    done += static_cast<size_t>(n);
  }
  out->resize(done);
  return kCamOk;
}

}  // namespace

uint32_t Card::read_file(const std::string& path, uint64_t limit, Bytes* out) const {
  out->clear();
  UniqueFd fd;
  uint64_t size = 0;
  uint32_t rc = open_for_reading(path, &fd, &size);
  if (rc != kCamOk) return rc;
  // Checked before anything is allocated: the size is the card's, not ours to trust.
  if (size > limit) return kCamErrIo;
  // Bytes the file gained since the fstat are not read: the size checked is the size sent.
  return read_start(fd.get(), size, out);
}

uint32_t Card::read_head(const std::string& path, uint64_t length, Bytes* out) const {
  out->clear();
  UniqueFd fd;
  uint64_t size = 0;
  uint32_t rc = open_for_reading(path, &fd, &size);
  if (rc != kCamOk) return rc;
  return read_start(fd.get(), size < length ? size : length, out);
}

uint32_t Card::file_size(const UniqueFd& file, uint64_t* size) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return kCamErrIo;
  *size = static_cast<uint64_t>(st.st_size);
  return kCamOk;
}

uint32_t Card::read_at(const UniqueFd& file, uint64_t offset, uint8_t* out, size_t length,
                       size_t* got) {
  size_t done = 0;
  while (done < length) {
    const ssize_t r =
        ::pread(file.get(), out + done, length - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      *got = 0;
      return kCamErrIo;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  *got = done;
  return kCamOk;
}

uint32_t Card::open_for_reading(const std::string& path, UniqueFd* out, uint64_t* size) const {
  Resolved r;
  uint32_t rc = resolve(path, &r);
  if (rc != kCamOk) return rc;
  if (r.name.empty()) return kCamErrIsFolder;
  // Nothing but a file or folder is opened (opening a device can do things of its own);
  // the descriptor has the last word.
  struct stat st {};
  if (::fstatat(r.parent.get(), r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return card_error(errno);
  }
  if (S_ISLNK(st.st_mode)) return kCamErrBadPath;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return kCamErrBadPath;
  UniqueFd fd(open_file_at(r.parent.get(), r.name, O_RDONLY));
  if (!fd.valid()) return card_error(errno);  // ELOOP: a link, refused
  if (::fstat(fd.get(), &st) != 0) return kCamErrIo;
  if (S_ISDIR(st.st_mode)) return kCamErrIsFolder;
  if (!S_ISREG(st.st_mode)) return kCamErrBadPath;  // devices, FIFOs, sockets
  if (linked_elsewhere(st)) return kCamErrBadPath;
  if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
  *out = std::move(fd);
  return kCamOk;
}

uint32_t Card::write_block(const std::string& path, uint32_t kind, uint32_t offset,
                           const uint8_t* data, uint32_t length, uint64_t free_kib) const {
  if (kind != kPutKindPatch && kind != kPutKindSequential) return kCamErrBadParam;
  Resolved r;
  uint32_t rc = resolve(path, &r);
  if (rc != kCamOk) return rc;
  if (r.name.empty()) return kCamErrIsFolder;

  uint64_t old_size = 0;
  struct stat st {};
  if (::fstatat(r.parent.get(), r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return kCamErrBadPath;
    if (S_ISDIR(st.st_mode)) return kCamErrIsFolder;
    if (!S_ISREG(st.st_mode) || linked_elsewhere(st)) return kCamErrBadPath;
    if (read_only(st)) return kCamErrReadOnly;
    old_size = static_cast<uint64_t>(st.st_size);
  } else if (errno != ENOENT) {
    return card_error(errno);
  }

  const bool restart = kind == kPutKindSequential && offset == 0;
  if (!restart && offset > old_size) return kCamErrBadParam;  // no holes in a file
  const uint64_t end = static_cast<uint64_t>(offset) + length;
  const uint64_t new_size = restart ? length : (end > old_size ? end : old_size);
  const uint64_t old_kib = restart ? 0 : kib_of(old_size);
  const uint64_t freed_kib = restart ? kib_of(old_size) : 0;
  const uint64_t new_kib = kib_of(new_size);
  if (new_kib > old_kib && new_kib - old_kib > free_kib + freed_kib) return kCamErrCardFull;

  UniqueFd fd(open_file_at(r.parent.get(), r.name, O_WRONLY | O_CREAT));
  if (!fd.valid()) return card_error(errno);
  if (::fstat(fd.get(), &st) != 0) return kCamErrIo;
  if (!S_ISREG(st.st_mode) || linked_elsewhere(st)) return kCamErrBadPath;
  if (restart && ::ftruncate(fd.get(), 0) != 0) return card_error(errno);
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pwrite(fd.get(), data + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return card_error(errno);
    }
    done += static_cast<size_t>(n);
  }
  return kCamOk;
}

uint32_t Card::create_folder(const std::string& path) const {
  Resolved r;
  uint32_t rc = resolve(path, &r);
  if (rc != kCamOk) return rc;
  if (r.name.empty()) return kCamErrExists;
  struct stat st {};
  if (::fstatat(r.parent.get(), r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return S_ISLNK(st.st_mode) ? kCamErrBadPath : kCamErrExists;
  }
  if (::mkdirat(r.parent.get(), r.name.c_str(), 0755) != 0) return card_error(errno);
  return kCamOk;
}

uint32_t Card::remove_folder(const std::string& path) const {
  Resolved r;
  uint32_t rc = resolve(path, &r);
  if (rc != kCamOk) return rc;
  if (r.name.empty()) return kCamErrBadPath;  // the root stays
  struct stat st {};
  if (::fstatat(r.parent.get(), r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return card_error(errno);
  }
  if (S_ISLNK(st.st_mode)) return kCamErrBadPath;
  if (!S_ISDIR(st.st_mode)) return kCamErrNotFolder;
  if (::unlinkat(r.parent.get(), r.name.c_str(), AT_REMOVEDIR) != 0) {
    return errno == EEXIST ? kCamErrNotEmpty : card_error(errno);
  }
  return kCamOk;
}

uint32_t Card::delete_file(const std::string& path) const {
  Resolved r;
  uint32_t rc = resolve(path, &r);
  if (rc != kCamOk) return rc;
  if (r.name.empty()) return kCamErrIsFolder;
  struct stat st {};
  if (::fstatat(r.parent.get(), r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return card_error(errno);
  }
  if (S_ISLNK(st.st_mode)) return kCamErrBadPath;
  if (S_ISDIR(st.st_mode)) return kCamErrIsFolder;
  if (!S_ISREG(st.st_mode)) return kCamErrBadPath;
  if (read_only(st)) return kCamErrReadOnly;
  // unlinkat never follows a link: if the name was swapped for one, the link goes.
  if (::unlinkat(r.parent.get(), r.name.c_str(), 0) != 0) return card_error(errno);
  return kCamOk;
}

uint32_t Card::set_attributes(const std::string& path, uint32_t attributes) const {
  // Read-only, hidden, system, folder and archive are attribute bits of the card's file
  // system; the volume-label bit and anything above are not attributes a file can get.
  constexpr uint32_t kKnown =
      kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrFolder | kAttrArchive;
  if ((attributes & ~kKnown) != 0) return kCamErrBadParam;
  Resolved r;
  uint32_t rc = resolve(path, &r);
  if (rc != kCamOk) return rc;
  if (r.name.empty()) return kCamErrBadPath;
  // Looked at by name first so that nothing but a file or folder is ever opened (opening
  // a device can do things of its own); the descriptor has the last word.
  struct stat st {};
  if (::fstatat(r.parent.get(), r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return card_error(errno);
  }
  if (S_ISLNK(st.st_mode)) return kCamErrBadPath;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return kCamErrBadPath;
  UniqueFd fd(open_file_at(r.parent.get(), r.name, O_RDONLY));
  if (!fd.valid()) return card_error(errno);
  if (::fstat(fd.get(), &st) != 0) return kCamErrIo;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return kCamErrBadPath;
  if (linked_elsewhere(st)) return kCamErrBadPath;
  if (((attributes & kAttrFolder) != 0) != S_ISDIR(st.st_mode)) return kCamErrBadParam;
  // Only the read-only bit is kept (as the owner's write permission); the others are
  // accepted and shown again by the listing where the host has them.
  mode_t mode = st.st_mode & 07777;
  if ((attributes & kAttrReadOnly) != 0) {
    mode &= static_cast<mode_t>(~0222);
  } else {
    mode |= S_IWUSR;
  }
  if (::fchmod(fd.get(), mode) != 0) return card_error(errno);
  return kCamOk;
}

uint32_t Card::set_time(const std::string& path, uint32_t time) const {
  Resolved r;
  uint32_t rc = resolve(path, &r);
  if (rc != kCamOk) return rc;
  if (r.name.empty()) return kCamErrBadPath;
  // Looked at by name first so that nothing but a file or folder is ever opened (opening
  // a device can do things of its own); the descriptor has the last word.
  struct stat st {};
  if (::fstatat(r.parent.get(), r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return card_error(errno);
  }
  if (S_ISLNK(st.st_mode)) return kCamErrBadPath;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return kCamErrBadPath;
  UniqueFd fd(open_file_at(r.parent.get(), r.name, O_RDONLY));
  if (!fd.valid()) return card_error(errno);
  if (::fstat(fd.get(), &st) != 0) return kCamErrIo;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return kCamErrBadPath;
  if (linked_elsewhere(st)) return kCamErrBadPath;
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(time);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  if (::futimens(fd.get(), times) != 0) return card_error(errno);
  return kCamOk;
}

}  // namespace camsim
