// Whole-frame socket I/O of the still-image socket framing (both ends use it).
#include "platform/sti_socket_wire.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace plat::wire {

// Sends header then payload in gathered sendmsg calls until every byte is taken; false on any
// error but EINTR.
bool send_all(int fd, const uint8_t* header, size_t header_length, const uint8_t* payload,
              size_t payload_length) {
  struct iovec iov[2];
  iov[0].iov_base = const_cast<uint8_t*>(header);
  iov[0].iov_len = header_length;
  iov[1].iov_base = const_cast<uint8_t*>(payload);
  iov[1].iov_len = payload_length;
  struct iovec* v = iov;
  int count = payload_length != 0 ? 2 : 1;
  while (count > 0) {
    struct msghdr msg {};
    msg.msg_iov = v;
    msg.msg_iovlen = static_cast<size_t>(count);
    // MSG_NOSIGNAL turns a closed peer into an error return rather than SIGPIPE.
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = static_cast<size_t>(n);
    // Drop fully sent vectors, then advance into the partial one: header 8, payload 100, n = 20
    // leaves 88 payload bytes.
    while (count > 0 && left >= v->iov_len) {
      left -= v->iov_len;
      ++v;
      --count;
    }
    if (count > 0) {
      v->iov_base = static_cast<uint8_t*>(v->iov_base) + left;
      v->iov_len -= left;
    }
  }
  return true;
}

// Reads exactly length bytes; a peer close (recv returns 0) or error before then yields false,
// buffer partly filled.
bool recv_all(int fd, uint8_t* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::recv(fd, buffer + done, length - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace plat::wire
