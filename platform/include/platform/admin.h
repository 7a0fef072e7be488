// The administrator test: may the user of this process change the machine?
//
// A user is an administrator when any of these holds:
//   - the effective user is the superuser (user id 0);
//   - the user is in group 0 or in one of the groups "sudo", "wheel" or "admin" (as
//     effective group or supplementary group), the groups that the usual systems give
//     the right to act as the superuser;
//   - the host root is a sandbox (another folder than "/", set through
//     TAMSEL_HOST_ROOT or by a test) and the user owns that folder: whoever owns the
//     sandbox is its administrator, as nothing the system changes lies outside it.
//
// Tests replace the answer with set_administrator_test(); the rule itself is
// administrator_by_rule() over facts a test can write down.
//
// Thread-safety: all functions are thread-safe; set_administrator_test() must not race
// with is_user_administrator() (tests install before they start threads).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace plat {

// What the rule looks at.
struct UserFacts {
  uint32_t user = 0;                     // effective user id
  std::vector<uint32_t> groups;          // effective and supplementary group ids
  std::vector<std::string> group_names;  // their names, where they have one
  bool sandbox = false;                  // the host root is not "/"
  bool sandbox_owned = false;            // the sandbox folder belongs to `user`
};

bool administrator_by_rule(const UserFacts& facts);

// The facts of this process (ids of the process, group names from the group database,
// the owner of the host root of plat::host()).
UserFacts current_user_facts();

// The answer for this process: the rule over current_user_facts(), unless a test has
// installed another answer.
bool is_user_administrator();

// Tests: answer is_user_administrator() with `test`; an empty function restores the
// real test.
void set_administrator_test(std::function<bool()> test);

}  // namespace plat
