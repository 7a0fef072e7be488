// The version of the running system, and the answers tests put in its place.
#include <gtest/gtest.h>

#include "platform/osversion.h"

namespace {

TEST(OsVersion, ReportsTheKernelUnlessATestReplacesTheAnswer) {
  plat::OsVersion kernel;
  ASSERT_TRUE(plat::os_version(&kernel));
  EXPECT_GE(kernel.major, 2u);

  plat::testing::set_os_version(5, 1);
  plat::OsVersion v;
  ASSERT_TRUE(plat::os_version(&v));
  EXPECT_EQ(v.major, 5u);
  EXPECT_EQ(v.minor, 1u);

  plat::testing::fail_os_version();
  v = {77, 77};
  EXPECT_FALSE(plat::os_version(&v));
  EXPECT_EQ(v.major, 77u) << "left alone";

  plat::testing::reset_os_version();
  ASSERT_TRUE(plat::os_version(&v));
  EXPECT_EQ(v.major, kernel.major);
  EXPECT_EQ(v.minor, kernel.minor);
}

}  // namespace
