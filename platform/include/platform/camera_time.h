// Camera time and the host's time zone.
//
// The camera's clock counts local wall-clock seconds as if they were UTC seconds since
// 1970. Turning it into a real UTC count, and back, needs the host's time zone: its
// offset for standard time, and the local offset at a given moment (daylight saving
// included). Every such conversion of the system goes through here, on the zone
// installed with set_time_zone(): the C library's zone (TZ) unless a test installed a
// FixedTimeZone, the way tests replace the clock.
//
// Thread-safety: the functions and the zone classes are thread-safe. set_time_zone()
// must not race with conversions in progress (tests install a zone before starting
// threads and restore the system's after joining them).
#pragma once

#include <cstdint>

namespace plat {

class TimeZone {
 public:
  virtual ~TimeZone() = default;
  // Seconds to add to UTC for local standard time (east of UTC positive), daylight
  // saving time left out.
  virtual int64_t standard_offset() = 0;
  // Seconds to add to UTC for the local wall-clock time at the moment `utc`.
  virtual int64_t offset_at(int64_t utc) = 0;
  // The UTC moment at which local standard time reads `local` (local seconds counted as
  // UTC). False when `local` cannot be broken down into calendar fields.
  virtual bool local_standard_to_utc(int64_t local, int64_t* utc) = 0;
};

// The C library's zone (the TZ variable, or the system's setting), read anew on every
// call so that a changed TZ counts at once.
class SystemTimeZone final : public TimeZone {
 public:
  int64_t standard_offset() override;
  int64_t offset_at(int64_t utc) override;
  bool local_standard_to_utc(int64_t local, int64_t* utc) override;
};

// One constant offset, without daylight saving: for tests.
class FixedTimeZone final : public TimeZone {
 public:
  explicit FixedTimeZone(int64_t offset_seconds) : offset_(offset_seconds) {}
  int64_t standard_offset() override { return offset_; }
  int64_t offset_at(int64_t /*utc*/) override { return offset_; }
  bool local_standard_to_utc(int64_t local, int64_t* utc) override {
    *utc = local - offset_;
    return true;
  }

 private:
  const int64_t offset_;
};

// The zone in use; a SystemTimeZone unless a test installed another.
TimeZone& time_zone();
// Installs `zone` (borrowed, must outlive its use); nullptr restores the system's zone.
void set_time_zone(TimeZone* zone);

// Camera time to UTC: the camera's word read as local standard time. False when the
// word cannot be broken down; a result outside 32 bits wraps as the camera's words do.
bool camera_time_to_utc(uint32_t camera_time, uint32_t* utc);
// UTC to camera time by the standard offset only: the camera expects no daylight
// saving time in what it is sent.
uint32_t utc_to_camera_time(uint32_t utc);
// The host's wall clock now, as camera time (local time with daylight saving, as a
// camera set to the host's clock shows it).
uint32_t camera_time_now();

// RAII helper for tests.
class ScopedZone {
 public:
  explicit ScopedZone(TimeZone* zone) { set_time_zone(zone); }
  ~ScopedZone() { set_time_zone(nullptr); }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;
};

}  // namespace plat
