// The version of the running system, and the answers tests put in its place.
#include <gtest/gtest.h>

#include "platform/osversion.h"

namespace {

// The shut-down request hangs on "version 5.1" of the original platform; a kernel
// release of 5.1 must not make it go out.
TEST(OsVersion, ReportsAVersionThatIsNot51UnlessATestReplacesTheAnswer) {
  plat::OsVersion reported;
  ASSERT_TRUE(plat::os_version(&reported));
  EXPECT_EQ(reported.major, plat::kReportedOsVersion.major);
  EXPECT_EQ(reported.minor, plat::kReportedOsVersion.minor);
  EXPECT_FALSE(reported.major == 5 && reported.minor == 1);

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
  EXPECT_EQ(v.major, reported.major);
  EXPECT_EQ(v.minor, reported.minor);
}

}  // namespace
