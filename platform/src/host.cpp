// Host layout: the machine-wide folders below one root.
#include "platform/host.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/environment.h"

namespace plat {
namespace {

// Makes `root` absolute (a relative root would move with the current directory, which
// the wizard changes) and drops trailing separators; "/" becomes "".
std::string normalise_root(const std::string& given) {
  if (given.empty()) return "";
  std::string root = given;
  if (root[0] != '/') {
    std::vector<char> buf(4096);
    if (getcwd(buf.data(), buf.size()) != nullptr) {
      std::string cwd(buf.data());
      if (cwd != "/")
        root = cwd + "/" + root;
      else
        root = "/" + root;
    }
  }
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

// Layouts are never freed: host() hands out references that callers may keep across
// a later set_host_root().
struct Layouts {
  std::mutex mutex;
  std::vector<std::unique_ptr<HostLayout>> all;
  std::atomic<const HostLayout*> current{nullptr};

  const HostLayout* install(const std::string& root) {
    std::lock_guard<std::mutex> lock(mutex);
    all.push_back(std::make_unique<HostLayout>(root));
    current.store(all.back().get(), std::memory_order_release);
    return all.back().get();
  }
};

Layouts& layouts() {
  static Layouts* l = new Layouts();  // outlives every static destructor that may log
  return *l;
}

}  // namespace

HostLayout::HostLayout(std::string root) : root_(normalise_root(root)) {}

std::string HostLayout::mutex_dir() const { return root_ + "/run/lock"; }
std::string HostLayout::system_dir() const { return root_ + "/usr/lib/tamsel"; }
std::string HostLayout::backup_dir() const { return root_ + "/TSL_BACKUP"; }
std::string HostLayout::runtime_dir() const { return root_ + "/run/tamsel"; }

std::string HostLayout::user_runtime_dir() const {
  if (root_.empty()) {
    const std::string xdg = environment_text(kUserRuntimeVariable);
    if (!xdg.empty() && xdg[0] == '/') {
      std::string dir = xdg;
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      return (dir == "/" ? "" : dir) + "/tamsel";
    }
  }
  return runtime_dir() + "/" + std::to_string(static_cast<unsigned long>(geteuid()));
}

std::string HostLayout::camsim_socket_dir() const { return user_runtime_dir(); }

std::string HostLayout::session_mutex_dir() const { return user_runtime_dir() + "/lock"; }

int HostLayout::make_user_runtime_dir(std::string* problem) const {
  const std::string dir = user_runtime_dir();
  // The session's own folder ($XDG_RUNTIME_DIR) belongs to the login manager: it is
  // used as it is, never made here. The fallback lives in the shared runtime folder.
  if (dir.rfind(runtime_dir() + "/", 0) == 0) {
    const int err = make_shared_folder(runtime_dir(), problem);
    if (err != 0) return err;
  }
  return make_private_folder(dir, problem);
}

const HostLayout& host() {
  Layouts& l = layouts();
  if (const HostLayout* cur = l.current.load(std::memory_order_acquire)) return *cur;
  std::lock_guard<std::mutex> lock(l.mutex);
  if (const HostLayout* cur = l.current.load(std::memory_order_acquire)) return *cur;
  const std::string env = environment_text(HostLayout::kRootVariable);
  l.all.push_back(std::make_unique<HostLayout>(!env.empty() ? env : "/"));
  l.current.store(l.all.back().get(), std::memory_order_release);
  return *l.all.back();
}

void set_host_root(const std::string& root) { layouts().install(root.empty() ? "/" : root); }

}  // namespace plat
