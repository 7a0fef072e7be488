// The administrator test: the rule over a table of users, and the installed answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/admin.h"
#include "support/temp_folder.h"

namespace {

// Each case builds a UserFacts by position: the user id, the group ids, a list of names, whether a
// sandbox is in use and whether the caller owns it, followed by the verdict expected from
// administrator_by_rule.
TEST(Administrator, RuleOverUsersAndGroups) {
  struct Case {
    const char* what;
    plat::UserFacts facts;
    bool admin;
  };
  // Names are compared exactly, case included, so "sudoers" and "Sudo" give nothing. Inside a
  // sandbox, ownership makes even a plain user an administrator, and a user who does not own it is
  // refused.
  const Case cases[] = {
      {"superuser", {0, {1000}, {"user"}, false, false}, true},
      {"plain user", {1000, {1000, 100}, {"user", "users"}, false, false}, false},
      {"group 0", {1000, {1000, 0}, {"user"}, false, false}, true},
      {"sudo", {1000, {1000, 27}, {"user", "sudo"}, false, false}, true},
      {"wheel", {1000, {10}, {"wheel"}, false, false}, true},
      {"admin", {1000, {4}, {"admin"}, false, false}, true},
      {"a name like sudo is not sudo", {1000, {5}, {"sudoers", "Sudo"}, false, false}, false},
      {"owner of the sandbox", {1000, {1000}, {"user"}, true, true}, true},
      {"stranger in a sandbox", {1000, {1000}, {"user"}, true, false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(plat::administrator_by_rule(c.facts), c.admin);
  }
}

TEST(Administrator, FactsOfThisProcess) {
  testsupport::TempHostRoot root;
  // The temporary host root is made by this process, so the facts report a sandbox owned by the
  // caller.
  const plat::UserFacts facts = plat::current_user_facts();
  EXPECT_EQ(facts.user, ::geteuid());
  EXPECT_NE(std::find(facts.groups.begin(), facts.groups.end(), ::getegid()), facts.groups.end());
  // The temporary root belongs to the user who made it.
  EXPECT_TRUE(facts.sandbox);
  EXPECT_TRUE(facts.sandbox_owned);
  EXPECT_TRUE(plat::is_user_administrator());
}

TEST(Administrator, TestsReplaceTheAnswer) {
  plat::set_administrator_test([] { return false; });
  EXPECT_FALSE(plat::is_user_administrator());
  plat::set_administrator_test([] { return true; });
  EXPECT_TRUE(plat::is_user_administrator());
  plat::set_administrator_test(nullptr);
  // Once nullptr removes the installed test, the answer comes from the rule applied to this
  // process's own facts again.
  EXPECT_EQ(plat::is_user_administrator(), plat::administrator_by_rule(plat::current_user_facts()));
}

}  // namespace
