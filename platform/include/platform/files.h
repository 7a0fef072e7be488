// Files and folders of the host: search, lookup, copy, delete, the read-only
// attribute, folders, the current folder, owner and mode checks, and opening a file.
//
// Paths are host paths with '/' as separator. Results are 0 or an errno value, as
// everywhere in the platform layer.
//
// Links: nothing here follows a symbolic link in the last component of a path. A
// search or a lookup reports a link as a link (EntryKind::kLink), the status of a link
// is the link's own, a copy refuses a source that is a link and never writes through a
// link at its target, the read-only attribute of a link cannot be changed, and a file
// opened through File::open is never reached through a link. Links further up a path
// are followed: the caller names its folders.
//
// Thread-safety: every function is thread-safe (each call works on its own
// descriptors); the current folder is shared by the whole process, like the rest of
// the process's state. A File object is not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace plat {

// How names are compared: byte for byte, or with ASCII letters of either case alike
// (the way names written for a case-blind file system, such as a package descriptor's,
// find their files on a case-sensitive one).
enum class NameCase { kExact, kBlind };

enum class EntryKind { kFile, kFolder, kLink, kOther };

// One entry found by a search or a lookup (its own status: a link is not followed).
struct FoundEntry {
  std::string name;  // the name as the folder holds it
  EntryKind kind = EntryKind::kOther;
  uint64_t size = 0;  // bytes, for files; 0 for everything else
  bool read_only = false;
};

// True when `name` matches `pattern`: '*' stands for any run of bytes (also none), '?'
// for exactly one byte, everything else for itself. As on the system the wizard came
// from, a pattern that ends in ".*" also matches names without that dot ("*.*"
// matches every name, "readme.*" matches "readme").
bool name_matches(std::string_view pattern, std::string_view name, NameCase name_case);

// Every entry of `folder` whose name matches `pattern` (which names no folder: no
// '/'), in byte-wise order of the names; "." and ".." are never reported. No match is
// success with an empty list. Fails when the folder cannot be read.
int find_entries(const std::string& folder, std::string_view pattern, NameCase name_case,
                 std::vector<FoundEntry>* out);

// The first hit (in byte-wise name order) of a search for `path_pattern`, whose last
// component may hold wildcards ("/pkg/FIRM*.BIN", "/pkg/readme.txt"). ENOENT when
// nothing matches.
int find_first(const std::string& path_pattern, NameCase name_case, FoundEntry* out);

// The entry called `name` (a plain name, wildcards taken literally) in `folder`. With
// NameCase::kBlind a name of exactly that spelling wins; otherwise the first name in
// byte-wise order that differs only in letter case. ENOENT when there is none.
int lookup_name(const std::string& folder, const std::string& name, NameCase name_case,
                FoundEntry* out);

// True when something (of any kind, also a dangling link) exists at `path`.
bool path_exists(const std::string& path);

// Copies the regular file `from` to `to`: the bytes go to a new temporary file next to
// `to`, which then takes the name `to` in one step, so that `to` is never seen half
// written and a link at `to` is replaced rather than written through. The copy gets
// the permission bits of the source without set-id bits and without write permission
// for group and others: a library copied into the system directory from a package
// unpacked with a loose umask must not be writable by other users while the driver
// stack loads it. With `overwrite` false an
// existing `to` gives EEXIST. A source that is a link gives ELOOP, one that is no
// regular file EINVAL (EISDIR for a folder).
int copy_file(const std::string& from, const std::string& to, bool overwrite);

// Deletes a file (or a link, never its target). A folder gives EISDIR. The read-only
// attribute does not keep a file from being deleted here; the rights on its folder do.
int remove_file(const std::string& path);

// The read-only attribute: set when the owner may not write the file. Setting it takes
// away every write right; clearing it gives the owner the right to write.
int read_only(const std::string& path, bool* out);
int set_read_only(const std::string& path, bool read_only);

// Creates one folder (its parent must exist) with `mode` less the process's umask.
// EEXIST when the name is taken, by a folder or anything else.
int make_folder(const std::string& path, uint32_t mode = 0777);
// Removes an empty folder (ENOTEMPTY otherwise).
int remove_folder(const std::string& path);

// The process's current folder (absolute); changing it changes it for every thread.
int current_folder(std::string* out);
int set_current_folder(const std::string& path);

// The status of what is at a path, or of an open file; a link's own status.
struct FileStatus {
  EntryKind kind = EntryKind::kOther;
  uint32_t owner = 0;  // user id
  uint32_t group = 0;  // group id
  uint32_t mode = 0;   // permission bits, 07777
  uint64_t size = 0;
  uint64_t links = 0;  // hard links
};
int file_status(const std::string& path, FileStatus* out);

// True when only the superuser and `user` can change the entry: no link, owned by
// user 0 or by `user`, and neither its group nor others may write it. A folder from
// which the system loads code, or one whose files are replaced, is checked like this
// before it is trusted.
bool only_owner_may_change(const FileStatus& status, uint32_t user);

// An open file. It is never reached through a symbolic link in the last component and
// it is always a regular file.
class File {
 public:
  enum class Access {
    kRead,       // an existing file, for reading
    kReadWrite,  // an existing file, for reading and writing
    kCreateNew,  // a new file (EEXIST when the name is taken), for writing
  };
  enum class Origin { kStart, kCurrent, kEnd };

  // `mode` is used by kCreateNew only (less the umask). A link at `path` gives ELOOP,
  // something other than a regular file EINVAL (EISDIR for a folder); opening does not
  // block on a FIFO planted under the name.
  static int open(const std::string& path, Access access, std::unique_ptr<File>* out,
                  uint32_t mode = 0644);
  ~File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Reads up to `size` bytes; *got is 0 at the end of the file.
  int read(void* buffer, size_t size, size_t* got);
  // Writes all `size` bytes (or fails).
  int write(const void* buffer, size_t size);
  // Moves the position; *position (when given) receives the new one.
  int seek(int64_t offset, Origin origin, uint64_t* position = nullptr);
  int status(FileStatus* out) const;
  // Cuts (or extends with zeros) the file to `size` bytes; the position stays.
  int truncate(uint64_t size);
  // Forces the written bytes to the disk.
  int sync();

 private:
  explicit File(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace plat
