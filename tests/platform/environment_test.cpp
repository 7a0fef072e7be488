// The environment: values, absent variables and switches.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/environment.h"

namespace {

constexpr const char* kName = "TAMSEL_ENVIRONMENT_TEST";

TEST(Environment, ValuesTextsAndSwitches) {
  struct Case {
    const char* value;  // null: unset
    bool is_switch;
  };
  // An empty value and exactly "0" are off. Any other text is on, including "yes" and "00", so the
  // text is not read as a number.
  const Case cases[] = {{nullptr, false}, {"", false},   {"0", false},
                        {"1", true},      {"yes", true}, {"00", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    if (c.value != nullptr) {
      ::setenv(kName, c.value, 1);
    } else {
      ::unsetenv(kName);
    }
    EXPECT_EQ(plat::environment_value(kName).has_value(), c.value != nullptr);
    EXPECT_EQ(plat::environment_text(kName), c.value != nullptr ? c.value : "");
    EXPECT_EQ(plat::environment_switch(kName), c.is_switch);
  }
  ::unsetenv(kName);
  // A null name gives no value instead of failing.
  EXPECT_FALSE(plat::environment_value(nullptr).has_value());
}

}  // namespace
