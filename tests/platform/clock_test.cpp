// Clocks: the test clocks move as promised and the process clock can be swapped.
#include <gtest/gtest.h>

#include <thread>

#include "platform/clock.h"

namespace {

TEST(ManualClock, MovesOnlyWhenAdvancedOrSlept) {
  plat::ManualClock c(100);
  EXPECT_EQ(c.now_ms(), 100u);
  c.advance(50);
  c.sleep_ms(25);
  EXPECT_EQ(c.now_ms(), 175u);
  c.set(7);
  EXPECT_EQ(c.now_ms(), 7u);
  EXPECT_GT(c.real_slice(30000).count(), 0);
  EXPECT_LE(c.real_slice(30000), std::chrono::milliseconds(1));
}

TEST(ScaledClock, SleepCoversTheScaledTimeAndSlicesShrink) {
  plat::ScaledClock c(1000, 500);
  EXPECT_GE(c.now_ms(), 500u);
  const uint64_t before = c.now_ms();
  c.sleep_ms(2000);  // about 2 ms of real time
  EXPECT_GE(c.now_ms(), before + 2000);
  // 30 s of this clock are 30 ms of real time.
  EXPECT_EQ(c.real_slice(30000), std::chrono::milliseconds(30));
  EXPECT_GT(c.real_slice(0).count(), 0);  // never a busy spin
}

TEST(RealClock, IsMonotonic) {
  plat::RealClock c;
  const uint64_t a = c.now_ms();
  c.sleep_ms(2);
  EXPECT_GE(c.now_ms(), a + 2);
  EXPECT_EQ(c.real_slice(5), std::chrono::milliseconds(5));
}

TEST(ProcessClock, ScopedClockInstallsAndRestores) {
  plat::RealClock real;
  {
    plat::ManualClock manual(0x1'0000'0005ull);
    plat::ScopedClock scoped(&manual);
    // The tick count wraps at 32 bits like the system tick count it stands for.
    EXPECT_EQ(plat::tick_count(), 5u);
    plat::sleep_ms(10);  // advances the manual clock, returns at once
    EXPECT_EQ(plat::tick_count(), 15u);
    EXPECT_EQ(&plat::clock(), &manual);
  }
  EXPECT_NE(dynamic_cast<plat::RealClock*>(&plat::clock()), nullptr);
  const uint32_t t = plat::tick_count();
  EXPECT_LE(static_cast<uint32_t>(static_cast<uint32_t>(real.now_ms()) - t), 1000u);
}

}  // namespace
