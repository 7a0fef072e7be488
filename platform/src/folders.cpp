// Folders that other users can reach: made with the right mode, refused when another
// user could remove or replace what is put there.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/host.h"

namespace plat {
namespace {

int refuse(int err, const std::string& path, const std::string& why, std::string* problem) {
  if (problem != nullptr) *problem = path + ": " + why;
  return err;
}

int failed(int err, const std::string& path, std::string* problem) {
  return refuse(err, path, std::strerror(err), problem);
}

std::string owner_text(uid_t uid) {
  return "owned by user " + std::to_string(static_cast<unsigned long>(uid));
}

// Makes the missing parents of `path` (not `path` itself) with mode 0755, which every
// user needs to reach the folders below.
int make_parents(const std::string& path, std::string* problem) {
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    const std::string parent = path.substr(0, pos);
    if (mkdir(parent.c_str(), 0755) == 0) {
      if (chmod(parent.c_str(), 0755) != 0) return failed(errno, parent, problem);
    } else if (errno != EEXIST) {
      return failed(errno, parent, problem);
    }
  }
  return 0;
}

}  // namespace

int make_shared_folder(const std::string& path, std::string* problem) {
  if (path.empty()) return refuse(EINVAL, path, "no folder named", problem);
  int err = make_parents(path, problem);
  if (err != 0) return err;
  if (mkdir(path.c_str(), 01777) == 0) {
    // The umask must not narrow it: every user creates files here.
    if (chmod(path.c_str(), 01777) != 0) return failed(errno, path, problem);
  } else if (errno != EEXIST) {
    return failed(errno, path, problem);
  }
  // stat, not lstat: the system's lock folder may be reached through a link; what
  // matters is the folder itself, its owner and its mode.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return failed(errno, path, problem);
  if (!S_ISDIR(st.st_mode)) return refuse(ENOTDIR, path, "not a folder", problem);
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    return refuse(EPERM, path, owner_text(st.st_uid) + " (neither root nor the caller)", problem);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return refuse(EPERM, path, "writable by others without the sticky bit", problem);
  }
  return 0;
}

int make_private_folder(const std::string& path, std::string* problem) {
  if (path.empty()) return refuse(EINVAL, path, "no folder named", problem);
  if (mkdir(path.c_str(), 0700) == 0) {
    if (chmod(path.c_str(), 0700) != 0) return failed(errno, path, problem);
  } else if (errno != EEXIST) {
    return failed(errno, path, problem);
  }
  // lstat: a link planted in the shared parent must not lead the caller elsewhere.
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return failed(errno, path, problem);
  if (!S_ISDIR(st.st_mode)) return refuse(ENOTDIR, path, "not a folder", problem);
  if (st.st_uid != geteuid()) {
    return refuse(EPERM, path, owner_text(st.st_uid) + ", not by the caller", problem);
  }
  if ((st.st_mode & 077) != 0) {
    return refuse(EPERM, path, "open to other users (it must be mode 0700)", problem);
  }
  return 0;
}

}  // namespace plat
