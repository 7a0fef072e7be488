// The administrator test on POSIX: user and group ids, the group database, the owner
// of the host root.
#include "platform/admin.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "platform/host.h"

namespace plat {
namespace {

// Group names that make a member an administrator, matched exactly against the names in
// UserFacts::group_names.
constexpr std::array<const char*, 3> kAdminGroups = {"sudo", "wheel", "admin"};

std::mutex g_test_mutex;
std::function<bool()> g_test;

// Returns "" when the lookup fails or the group has no entry. On ERANGE the buffer doubles from
// 1024 bytes (2048, 4096, ...) until it reaches 1 MiB; an ERANGE at that size also gives "".
std::string group_name(gid_t gid) {
  std::vector<char> buffer(1024);
  for (;;) {
    struct group entry {};
    struct group* found = nullptr;
    const int err = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
    if (err == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr || found->gr_name == nullptr) return "";
    return found->gr_name;
  }
}

}  // namespace

// Any one fact is enough: the user id is 0, the sandbox root is owned by the user, group 0 is
// among the groups, or a group name is in kAdminGroups.
bool administrator_by_rule(const UserFacts& facts) {
  if (facts.user == 0) return true;
  if (facts.sandbox && facts.sandbox_owned) return true;
  if (std::find(facts.groups.begin(), facts.groups.end(), 0u) != facts.groups.end()) return true;
  for (const std::string& name : facts.group_names) {
    for (const char* admin : kAdminGroups) {
      if (name == admin) return true;
    }
  }
  return false;
}

UserFacts current_user_facts() {
  UserFacts facts;
  facts.user = ::geteuid();
  std::vector<gid_t> groups;
  const int count = ::getgroups(0, nullptr);
  if (count > 0) {
    groups.resize(static_cast<size_t>(count));
    const int got = ::getgroups(count, groups.data());
    groups.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  // The effective group is added in case getgroups() does not list it; sorting and unique() then
  // drop the duplicate.
  groups.push_back(::getegid());
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  for (gid_t g : groups) {
    facts.groups.push_back(g);
    std::string name = group_name(g);
    // A group with no name still counts through facts.groups, so a group-0 check works even when
    // the database lookup fails.
    if (!name.empty()) facts.group_names.push_back(std::move(name));
  }
  const std::string& root = host().root();
  facts.sandbox = !root.empty();
  if (facts.sandbox) {
    struct stat st {};
    // The root folder itself (a link there would hand the sandbox to whoever owns what
    // it points at).
    facts.sandbox_owned =
        ::lstat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == facts.user;
  }
  return facts;
}

bool is_user_administrator() {
  std::function<bool()> test;
  {
    std::lock_guard<std::mutex> lock(g_test_mutex);
    test = g_test;
  }
  if (test) return test();
  return administrator_by_rule(current_user_facts());
}

// Passing an empty function restores the check by rule.
void set_administrator_test(std::function<bool()> test) {
  std::lock_guard<std::mutex> lock(g_test_mutex);
  g_test = std::move(test);
}

}  // namespace plat
