// fstat() for descriptors open on an emulated device node.
//
// umockdev's preload library makes stat() of a testbed node under /dev report the
// device it stands for (a character device with the major and minor of its sysfs
// "dev" attribute), but it does not wrap fstat(): a descriptor open on the node still
// shows the testbed's plain file. The libusb link checks the descriptor it opened
// (a character device, so that whatever replaced the node after the path check is
// refused), so this program gives fstat() on such a descriptor the answer stat()
// gives for the node's /dev path. Every other descriptor gets the real answer, and
// the link's check itself is unchanged.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int fstat(int fd, struct stat* buf) noexcept {
  using Fstat = int (*)(int, struct stat*);
  static const Fstat real = reinterpret_cast<Fstat>(dlsym(RTLD_NEXT, "fstat"));
  if (real == nullptr) return -1;
  const int rc = real(fd, buf);
  const char* root = std::getenv("UMOCKDEV_DIR");
  if (rc != 0 || root == nullptr || !S_ISREG(buf->st_mode)) return rc;
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return rc;
  target[n] = '\0';
  const size_t root_length = std::strlen(root);
  if (std::strncmp(target, root, root_length) != 0 ||
      std::strncmp(target + root_length, "/dev/", 5) != 0) {
    return rc;
  }
  struct stat node {};
  if (::stat(target + root_length, &node) != 0) return rc;
  *buf = node;
  return 0;
}
