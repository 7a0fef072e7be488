// Files and folders on POSIX.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace plat {
namespace {

unsigned char fold(unsigned char c, NameCase name_case) {
  if (name_case == NameCase::kBlind && c >= 'A' && c <= 'Z')
    return static_cast<unsigned char>(c - 'A' + 'a');
  return c;
}

bool same_byte(char a, char b, NameCase name_case) {
  return fold(static_cast<unsigned char>(a), name_case) ==
         fold(static_cast<unsigned char>(b), name_case);
}

// Wildcard match with one point of return for the last '*': linear in practice and
// without recursion, so a hostile pattern of many stars cannot blow the stack.
bool glob(std::string_view pattern, std::string_view name, NameCase name_case) {
  // p and n walk the pattern and the name; star keeps the position of the last '*' seen and star_n
  // the name position that star was last tried from. Example: "a*c" against "abbc": 'a' matches,
  // '*' sets star=1 and star_n=1, 'c' fails on 'b' twice and each failure lets the star take one
  // more byte, then 'c' matches 'c' and the whole pattern is used, so it matches.
  size_t p = 0;
  size_t n = 0;
  size_t star = std::string_view::npos;
  size_t star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_n = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || same_byte(pattern[p], name[n], name_case))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // Back to just after the last '*', which now swallows one more byte of the name; earlier
      // stars never need revisiting.
      p = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left over match nothing, so "ab*" takes "ab"; any other pattern left over means no
  // match.
  return p == pattern.size();
}

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::kFile;
  if (S_ISDIR(mode)) return EntryKind::kFolder;
  if (S_ISLNK(mode)) return EntryKind::kLink;
  return EntryKind::kOther;
}

FoundEntry entry_of(std::string name, const struct stat& st) {
  FoundEntry e;
  e.name = std::move(name);
  e.kind = kind_of(st.st_mode);
  // Only regular files report a size; folders, links and other kinds report 0.
  e.size = e.kind == EntryKind::kFile ? static_cast<uint64_t>(st.st_size) : 0;
  // Looks at the owner's write bit alone, not at group or other bits or at what the caller may
  // really do.
  e.read_only = (st.st_mode & S_IWUSR) == 0;
  return e;
}

FileStatus status_from(const struct stat& st) {
  FileStatus s;
  s.kind = kind_of(st.st_mode);
  s.owner = st.st_uid;
  s.group = st.st_gid;
  // Keeps the permission, set-id and sticky bits; the file type bits are dropped.
  s.mode = st.st_mode & 07777;
  s.size = static_cast<uint64_t>(st.st_size);
  s.links = st.st_nlink;
  return s;
}

// Every name of the folder that `accept` takes, with its own status, in byte-wise
// order (std::string compares its bytes as unsigned char).
template <class Accept>
int list_folder(const std::string& folder, Accept accept, std::vector<FoundEntry>* out) {
  out->clear();
  // O_DIRECTORY makes a path that is not a folder fail with ENOTDIR; an empty folder means the
  // current one.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // On success the DIR owns fd and closedir closes it, so only the failure path closes fd by hand.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on error; clearing errno first tells them apart.
    errno = 0;
    const struct dirent* d = ::readdir(dir);
    if (d == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name(d->d_name);
    if (name == "." || name == ".." || !accept(name)) continue;
    // fstatat relative to the open folder, not following links, so a link is listed as kLink with
    // its own status rather than its target's.
    struct stat st {};
    // An entry that vanished between the listing and the status is no longer there.
    if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out->push_back(entry_of(std::string(name), st));
  }
  ::closedir(dir);
  // A read error discards the entries gathered so far instead of returning part of a listing.
  if (err != 0) {
    out->clear();
    return err;
  }
  // Sorting by name makes the first hit of find_first and lookup_name the same from run to run.
  std::sort(out->begin(), out->end(),
            [](const FoundEntry& a, const FoundEntry& b) { return a.name < b.name; });
  return 0;
}

void split_path(const std::string& path, std::string* folder, std::string* name) {
  // Examples: "a.txt" gives "." and "a.txt"; "/x" gives "/" and "x"; "d/" gives "d" and an empty
  // name, which callers refuse.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *folder = ".";
    *name = path;
  } else {
    *folder = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
  }
}

int write_all(int fd, const void* buffer, size_t size) {
  const auto* p = static_cast<const unsigned char*>(buffer);
  while (size > 0) {
    // A short write carries on from where it stopped; EINTR retries the same write.
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// Opens `path` without following a link and without blocking on a FIFO, and makes sure
// it is a regular file; the descriptor is left blocking again.
int open_regular(const std::string& path, int flags, mode_t mode, UniqueFd* out, struct stat* st) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, and O_NOFOLLOW makes a link
  // at the last part fail; fd closes itself on each early return.
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode));
  if (!fd.valid()) return errno;
  if (::fstat(fd.get(), st) != 0) return errno;
  if (S_ISDIR(st->st_mode)) return EISDIR;
  if (!S_ISREG(st->st_mode)) return EINVAL;
  const int fl = ::fcntl(fd.get(), F_GETFL);
  // Clears O_NONBLOCK again so later reads and writes on the file wait as usual.
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return errno;
  *out = std::move(fd);
  return 0;
}

}  // namespace

bool name_matches(std::string_view pattern, std::string_view name, NameCase name_case) {
  if (glob(pattern, name, name_case)) return true;
  // "x.*" also takes "x": the name need not have an extension.
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*") {
    // Example: "x.*" does not glob-match "x", so "x" is tried and matches.
    return glob(pattern.substr(0, pattern.size() - 2), name, name_case);
  }
  return false;
}

int find_entries(const std::string& folder, std::string_view pattern, NameCase name_case,
                 std::vector<FoundEntry>* out) {
  if (out == nullptr) return EINVAL;
  out->clear();
  // Patterns are matched against single names within one folder, so a separator can never match.
  if (pattern.find('/') != std::string_view::npos) return EINVAL;
  return list_folder(
      folder, [&](std::string_view name) { return name_matches(pattern, name, name_case); }, out);
}

int find_first(const std::string& path_pattern, NameCase name_case, FoundEntry* out) {
  if (out == nullptr) return EINVAL;
  std::string folder;
  std::string pattern;
  split_path(path_pattern, &folder, &pattern);
  if (pattern.empty()) return ENOENT;
  std::vector<FoundEntry> hits;
  const int err = find_entries(folder, pattern, name_case, &hits);
  if (err != 0) return err;
  if (hits.empty()) return ENOENT;
  *out = std::move(hits.front());
  return 0;
}

int lookup_name(const std::string& folder, const std::string& name, NameCase name_case,
                FoundEntry* out) {
  if (out == nullptr || name.find('/') != std::string::npos) return EINVAL;
  if (name.empty() || name == "." || name == "..") return ENOENT;
  const std::string base = folder.empty() ? "." : folder;
  const std::string path = base + "/" + name;
  struct stat st {};
  // The exact name is tried first; only its absence under kBlind leads to scanning the folder.
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    *out = entry_of(name, st);
    return 0;
  }
  const int missing = errno;
  // Errors other than ENOENT, such as EACCES or ENOTDIR, are returned as they are, without a scan.
  if (missing != ENOENT || name_case == NameCase::kExact) return missing;
  std::vector<FoundEntry> hits;
  const int err = list_folder(
      base,
      [&](std::string_view candidate) {
        // Several names may fold alike, such as "README" and "readme"; the lowest byte-wise one is
        // returned.
        return candidate.size() == name.size() &&
               std::equal(candidate.begin(), candidate.end(), name.begin(),
                          [](char a, char b) { return same_byte(a, b, NameCase::kBlind); });
      },
      &hits);
  if (err != 0) return err;
  if (hits.empty()) return ENOENT;
  *out = std::move(hits.front());
  return 0;
}

bool path_exists(const std::string& path) {
  struct stat st {};
  // lstat, so a link whose target is missing still counts as present.
  return ::lstat(path.c_str(), &st) == 0;
}

int copy_file(const std::string& from, const std::string& to, bool overwrite) {
  UniqueFd src;
  struct stat st {};
  int err = open_regular(from, O_RDONLY, 0, &src, &st);
  if (err != 0) return err;
  // Only an early answer; the link() below settles a name taken after this check.
  if (!overwrite && path_exists(to)) return EEXIST;

  std::string folder;
  std::string name;
  split_path(to, &folder, &name);
  if (name.empty()) return EINVAL;
  // The temporary file is hidden and unique; mkstemp creates it with O_EXCL, so it is
  // never a file or link that was there before.
  std::string temp = folder + "/." + name + ".XXXXXX";
  // mkostemp fills in the six X characters in place, so temp then holds the real name used by
  // rename, link and unlink.
  UniqueFd dst(::mkostemp(temp.data(), O_CLOEXEC));
  if (!dst.valid()) return errno;

  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(src.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    err = write_all(dst.get(), buffer.data(), static_cast<size_t>(n));
    if (err != 0) break;
  }
  // The source's mode limited to 0755 drops group and other write and the set-id and sticky bits.
  // Example: 0666 becomes 0644.
  if (err == 0 && ::fchmod(dst.get(), st.st_mode & 0755) != 0) err = errno;
  // The data reaches the disk before any name points at the new file.
  if (err == 0 && ::fsync(dst.get()) != 0) err = errno;
  dst.reset();
  if (err == 0) {
    if (overwrite) {
      // rename replaces an existing `to` in one step, so readers see either the old file or the
      // whole new one.
      if (::rename(temp.c_str(), to.c_str()) != 0) err = errno;
    } else {
      // link() never replaces: a name taken since the check above gives EEXIST.
      if (::link(temp.c_str(), to.c_str()) != 0) err = errno;
    }
  }
  ::unlink(temp.c_str());  // after a rename the name is gone already
  return err;
}

int remove_file(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return 0;
  return errno;
}

int read_only(const std::string& path, bool* out) {
  if (out == nullptr) return EINVAL;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno;
  *out = (st.st_mode & S_IWUSR) == 0;
  return 0;
}

int set_read_only(const std::string& path, bool read_only) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno;
  // Links are refused, as the mode change must apply to the path's own entry.
  if (S_ISLNK(st.st_mode)) return ELOOP;
  mode_t mode = st.st_mode & 07777;
  // Setting read-only clears all three write bits; clearing it gives back only the owner's.
  // Example: 0664 becomes 0444, then 0644.
  mode = read_only ? (mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
  // AT_SYMLINK_NOFOLLOW: a link swapped in since the check is not followed either.
  if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return 0;
}

int make_folder(const std::string& path, uint32_t mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return 0;
  return errno;
}

int remove_folder(const std::string& path) {
  if (::rmdir(path.c_str()) == 0) return 0;
  return errno;
}

int current_folder(std::string* out) {
  if (out == nullptr) return EINVAL;
  std::vector<char> buffer(4096);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      *out = buffer.data();
      return 0;
    }
    // The buffer doubles on ERANGE, from 4096 up to 1 MiB; past that the ERANGE is returned.
    if (errno != ERANGE || buffer.size() >= (1u << 20)) return errno;
    buffer.resize(buffer.size() * 2);
  }
}

int set_current_folder(const std::string& path) {
  if (::chdir(path.c_str()) == 0) return 0;
  return errno;
}

int file_status(const std::string& path, FileStatus* out) {
  if (out == nullptr) return EINVAL;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno;
  *out = status_from(st);
  return 0;
}

// True only for a non-link owned by root or by `user` with no group or other write bit. Example:
// owner 1000, mode 0644, user 1000 gives true; mode 0664 gives false.
bool only_owner_may_change(const FileStatus& status, uint32_t user) {
  if (status.kind == EntryKind::kLink) return false;
  if (status.owner != 0 && status.owner != user) return false;
  return (status.mode & (S_IWGRP | S_IWOTH)) == 0;
}

int File::open(const std::string& path, Access access, std::unique_ptr<File>* out, uint32_t mode) {
  if (out == nullptr) return EINVAL;
  out->reset();
  int flags = O_RDONLY;
  if (access == Access::kReadWrite) flags = O_RDWR;
  // Only kCreateNew creates, failing with EEXIST when the path exists; `mode` matters only then.
  if (access == Access::kCreateNew) flags = O_WRONLY | O_CREAT | O_EXCL;
  UniqueFd fd;
  struct stat st {};
  // Links, FIFOs, devices and folders are never opened; a folder gives EISDIR, the others EINVAL
  // or ELOOP.
  const int err = open_regular(path, flags, static_cast<mode_t>(mode), &fd, &st);
  if (err != 0) return err;
  out->reset(new File(std::move(fd)));
  return 0;
}

int File::read(void* buffer, size_t size, size_t* got) {
  if (got == nullptr) return EINVAL;
  *got = 0;
  for (;;) {
    // One successful read is returned as it is, possibly short; *got of 0 with result 0 means end
    // of file.
    const ssize_t n = ::read(fd_.get(), buffer, size);
    if (n >= 0) {
      *got = static_cast<size_t>(n);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int File::write(const void* buffer, size_t size) { return write_all(fd_.get(), buffer, size); }

int File::seek(int64_t offset, Origin origin, uint64_t* position) {
  // Any origin other than kStart and kCurrent counts from the end.
  const int whence = origin == Origin::kStart     ? SEEK_SET
                     : origin == Origin::kCurrent ? SEEK_CUR
                                                  : SEEK_END;
  const off_t at = ::lseek(fd_.get(), static_cast<off_t>(offset), whence);
  if (at < 0) return errno;
  if (position != nullptr) *position = static_cast<uint64_t>(at);
  return 0;
}

int File::status(FileStatus* out) const {
  if (out == nullptr) return EINVAL;
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return errno;
  *out = status_from(st);
  return 0;
}

int File::truncate(uint64_t size) {
  for (;;) {
    if (::ftruncate(fd_.get(), static_cast<off_t>(size)) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int File::sync() {
  if (::fsync(fd_.get()) == 0) return 0;
  return errno;
}

}  // namespace plat
