// Camera time: the camera's local seconds to UTC and back, on the C library's zone and on
// a fixed zone installed by a test.
#include <gtest/gtest.h>

#include <ctime>

#include "platform/camera_time.h"
#include "support/scoped_time_zone.h"

namespace {

// 2021-01-15 12:00:00 UTC (winter) and 2021-07-15 12:00:00 UTC (summer in Europe).
constexpr uint32_t kWinter = 1610712000;
constexpr uint32_t kSummer = 1626350400;

TEST(CameraTime, SystemZoneUsesStandardTimeBothWays) {
  struct Case {
    const char* tz;
    int64_t standard;  // seconds east of UTC
  };
  const Case cases[] = {{"UTC0", 0},
                        {"CET-1CEST,M3.5.0,M10.5.0/3", 3600},
                        {"EST5EDT,M3.2.0,M11.1.0", -5 * 3600},
                        {"IST-5:30", 19800}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    testsupport::ScopedTimeZone zone(c.tz);
    EXPECT_EQ(plat::time_zone().standard_offset(), c.standard);
    for (uint32_t utc : {kWinter, kSummer}) {
      // Sent to the camera by the standard offset only, also in summer ...
      const uint32_t camera = plat::utc_to_camera_time(utc);
      EXPECT_EQ(camera, static_cast<uint32_t>(utc + c.standard));
      // ... and read back as local standard time: the round trip is exact.
      uint32_t back = 0;
      ASSERT_TRUE(plat::camera_time_to_utc(camera, &back));
      EXPECT_EQ(back, utc);
    }
  }
}

TEST(CameraTime, NowIncludesDaylightSavingTime) {
  testsupport::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(plat::time_zone().offset_at(kWinter), 3600);
  EXPECT_EQ(plat::time_zone().offset_at(kSummer), 7200);
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  const int64_t now = plat::camera_time_now();
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  const int64_t offset = plat::time_zone().offset_at(before);
  EXPECT_GE(now, before + offset);
  EXPECT_LE(now, after + plat::time_zone().offset_at(after));
}

TEST(CameraTime, TestsInstallAFixedZone) {
  testsupport::ScopedTimeZone system("UTC0");
  plat::FixedTimeZone tokyo(9 * 3600);
  {
    plat::ScopedZone installed(&tokyo);
    EXPECT_EQ(plat::utc_to_camera_time(kWinter), kWinter + 9 * 3600);
    uint32_t utc = 0;
    ASSERT_TRUE(plat::camera_time_to_utc(kSummer, &utc));
    EXPECT_EQ(utc, kSummer - 9 * 3600);
    // Words wrap as the camera's 32-bit words do.
    ASSERT_TRUE(plat::camera_time_to_utc(100, &utc));
    EXPECT_EQ(utc, static_cast<uint32_t>(100 - 9 * 3600));
  }
  EXPECT_EQ(plat::utc_to_camera_time(kWinter), kWinter);  // the system's zone again
}

}  // namespace
