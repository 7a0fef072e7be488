// Directory listings of the card: the entries of a folder (or a whole subtree) walked
// without following links, in a stable order.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>

#include "camsim/protocol.h"
#include "card.h"

namespace camsim {

namespace {

// Bounds of one listing: the walk stays finite whatever the host folder holds.
constexpr int kMaxListDepth = 32;
constexpr size_t kMaxEntries = 100000;

// Times before the epoch become 0 and times past 32 bits become UINT32_MAX, so t = -5 gives 0 and
// t = 2^32 gives 0xFFFFFFFF.
uint32_t clamp_time(time_t t) {
  if (t < 0) return 0;
  if (static_cast<uint64_t>(t) > UINT32_MAX) return UINT32_MAX;
  return static_cast<uint32_t>(t);
}

// Names the camera can address; others (host files with '\\' or ':' in their names)
// are left out of the listing because no camera path could name them.
bool listable(const std::string& name) {
  // The name is put behind a fixed "A:\\" and split. It is listable only when that gives exactly
  // one component equal to the name, so a name holding '\\' (two parts) or one split_camera_path
  // refuses is left out. The letter does not matter, since only the name is checked.
  std::vector<std::string> parts;
  return split_camera_path("A:\\" + name, "A:", &parts) == kCamOk && parts.size() == 1 &&
         parts[0] == name;
}

// Folders get kAttrFolder and size 0. Files get kAttrArchive and a size clamped to 32 bits, so a 5
// GiB file reports UINT32_MAX.
CardEntry entry_of(const struct stat& st, const std::string& name, std::string path) {
  CardEntry e;
  if (S_ISDIR(st.st_mode)) {
    e.attributes = kAttrFolder;
  } else {
    e.attributes = kAttrArchive;
    e.size = st.st_size > static_cast<off_t>(UINT32_MAX) ? UINT32_MAX
                                                         : static_cast<uint32_t>(st.st_size);
  }
  if ((st.st_mode & S_IWUSR) == 0) e.attributes |= kAttrReadOnly;
  if (!name.empty() && name[0] == '.') e.attributes |= kAttrHidden;
  e.time = clamp_time(st.st_mtime);
  e.path = std::move(path);
  return e;
}

// One listing in progress. folder() recurses, and `components` holds the path of the folder being
// walked: each name is pushed before its entry is built and popped after, so camera_path gives the
// full path.
struct Walk {
  const Card* card;
  bool recursive;
  std::string pattern;
  std::vector<CardEntry>* out;
  bool overflow = false;

  void folder(int dirfd, std::vector<std::string>* components, int depth) {
    // fdopendir takes the descriptor it is given and closedir closes it, so a second descriptor
    // for "." is opened. dirfd stays open for the fstatat/openat below; release() runs only after
    // fdopendir succeeded, so the descriptor is not closed twice.
    UniqueFd dup_fd(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dup_fd.valid()) return;
    DIR* dir = ::fdopendir(dup_fd.get());
    if (dir == nullptr) return;
    dup_fd.release();
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != ".." && listable(name)) names.push_back(name);
    }
    ::closedir(dir);
    // Names are collected and the stream is closed before any recursion, and sorting makes the
    // order independent of readdir.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      struct stat st {};
      // An entry that vanished since readdir is skipped, as is anything that is neither a regular
      // file nor a folder.
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;  // links, devices
      components->push_back(name);
      // The pattern only decides what is reported; a folder that does not match is still entered
      // when recursive.
      if (pattern.empty() || match_pattern(pattern, name)) {
        // Each level pops its own component before returning, and callers check `overflow` after
        // their pop, so the walk unwinds to the top.
        if (out->size() >= kMaxEntries) {
          overflow = true;
          components->pop_back();
          return;
        }
        out->push_back(entry_of(st, name, card->camera_path(*components)));
      }
      // A folder at kMaxListDepth is reported but not entered, and this is not an error.
      if (S_ISDIR(st.st_mode) && recursive && depth < kMaxListDepth) {
        UniqueFd sub(
            ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.valid()) folder(sub.get(), components, depth + 1);
      }
      components->pop_back();
      if (overflow) return;
    }
  }
};

}  // namespace

// A mismatch after a '*' restarts just past that star, with the name one character later. "*.JPG"
// against "a.jpg": the star takes nothing, then '.' fails on 'a', and the retry from n = 1 matches
// the rest. An empty pattern matches only an empty name.
bool match_pattern(const std::string& pattern, const std::string& name) {
  // Iterative glob with one backtrack point: linear in practice, no recursion.
  size_t p = 0, n = 0, star = std::string::npos, mark = 0;
  auto same = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  };
  while (n < name.size()) {
    if (p < pattern.size() &&
        (pattern[p] == '?' || (pattern[p] != '*' && same(pattern[p], name[n])))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing '*'s were skipped above because they match nothing. A match needs the whole pattern
  // used.
  return p == pattern.size();
}

uint32_t Card::list(const std::string& path, bool recursive, const std::string& pattern,
                    std::vector<CardEntry>* out) const {
  // On any error `out` is left empty. On overflow it keeps the entries found so far, but kCamErrIo
  // is returned.
  out->clear();
  Resolved r;
  uint32_t rc = resolve(path, &r);
  if (rc != kCamOk) return rc;
  Walk walk{this, recursive, pattern, out};
  // An empty name means the path is the root; it is walked with no components, so entries come out
  // as "A:\\NAME".
  if (r.name.empty()) {
    std::vector<std::string> none;
    walk.folder(r.parent.get(), &none, 0);
    return walk.overflow ? kCamErrIo : kCamOk;
  }
  struct stat st {};
  if (::fstatat(r.parent.get(), r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return card_error(errno);
  }
  // A link as the last component is refused, never listed.
  if (S_ISLNK(st.st_mode)) return kCamErrBadPath;
  if (S_ISREG(st.st_mode)) {
    out->push_back(entry_of(st, r.name, camera_path(r.components)));
    return kCamOk;
  }
  if (!S_ISDIR(st.st_mode)) return kCamErrBadPath;
  UniqueFd dir(
      ::openat(r.parent.get(), r.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // ELOOP or ENOTDIR means the folder was swapped for a link or a non-folder after fstatat.
  if (!dir.valid()) return errno == ELOOP || errno == ENOTDIR ? kCamErrBadPath : card_error(errno);
  // Passing the folder's own components makes its entries' paths start with the folder's path.
  walk.folder(dir.get(), &r.components, 0);
  return walk.overflow ? kCamErrIo : kCamOk;
}

}  // namespace camsim
