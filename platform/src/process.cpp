// Program start with fork and exec: the child can take another user before the
// program runs, which a spawn call cannot do.
#include "platform/process.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/unique_fd.h"
#include "timed_wait.h"

namespace plat {
namespace {

// Longest real pause between two looks at a program that has not ended yet.
constexpr std::chrono::milliseconds kMaxPoll(5);

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The child between fork and exec: only async-signal-safe calls, since other threads
// of the parent may have held locks (of the allocator, for one) at the fork. A failure
// is written to `report` as an errno value; a successful exec closes it unwritten.
[[noreturn]] void run_child(char* const* argv, const StartOptions& options, int report) {
  int err = 0;
  if (options.as_user) {
    const gid_t group = static_cast<gid_t>(options.group);
    // Supplementary groups of the parent must not come along; only a privileged parent
    // can drop them, and one without privileges has no others worth dropping.
    if (::geteuid() == 0 && ::setgroups(1, &group) != 0) err = errno;
    if (err == 0 && ::setgid(group) != 0) err = errno;
    if (err == 0 && ::setuid(static_cast<uid_t>(options.user)) != 0) err = errno;
  }
  if (err == 0) {
    ::execv(argv[0], argv);
    err = errno;
  }
  ssize_t ignored = ::write(report, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

int Process::start(const std::vector<std::string>& argv, const StartOptions& options,
                   std::unique_ptr<Process>* out) {
  if (out == nullptr) return EINVAL;
  out->reset();
  if (argv.empty() || argv[0].empty()) return EINVAL;
  // Everything the child needs is built before the fork: it may not allocate.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return errno;
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) run_child(args.data(), options, write_end.get());
  write_end.reset();

  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(read_end.get(), &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return child_err != 0 ? child_err : ECHILD;
  }
  out->reset(new Process(pid));
  return 0;
}

Process::~Process() {
  if (ended_) return;
  const pid_t pid = pid_;
  // The exit of a program that outlives its handle is collected in the background, so
  // that it does not stay a zombie for as long as this process runs.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

bool Process::wait(uint32_t timeout_ms, int* exit_code) {
  const detail::Deadline deadline(timeout_ms);
  while (!ended_) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      ended_ = true;
      exit_code_ = exit_code_of(status);
      break;
    }
    if (got < 0 && errno != EINTR) {
      // Collected elsewhere (a handler of SIGCHLD that reaps everything): it has ended,
      // its code is lost.
      ended_ = true;
      exit_code_ = -1;
      break;
    }
    const uint64_t left = deadline.remaining();
    if (left == 0) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(clock().real_slice(left), kMaxPoll));
  }
  if (exit_code != nullptr) *exit_code = exit_code_;
  return true;
}

}  // namespace plat
