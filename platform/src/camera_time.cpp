// Camera time on the C library's time functions.
#include "platform/camera_time.h"

#include <atomic>
#include <ctime>

namespace plat {
namespace {

SystemTimeZone g_system_zone;
std::atomic<TimeZone*> g_zone{&g_system_zone};

}  // namespace

int64_t SystemTimeZone::standard_offset() {
  // tzset() loads the zone; `timezone` is seconds west of UTC of standard time.
  tzset();
  return -static_cast<int64_t>(timezone);
}

int64_t SystemTimeZone::offset_at(int64_t utc) {
  const time_t t = static_cast<time_t>(utc);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

bool SystemTimeZone::local_standard_to_utc(int64_t local, int64_t* utc) {
  // Breaking the count down as UTC gives the local calendar fields; gmtime marks them as
  // standard time (tm_isdst 0), and mktime reads them back as local standard time.
  const time_t as_utc = static_cast<time_t>(local);
  struct tm fields {};
  if (gmtime_r(&as_utc, &fields) == nullptr) return false;
  *utc = static_cast<int64_t>(mktime(&fields));
  return true;
}

TimeZone& time_zone() { return *g_zone.load(std::memory_order_acquire); }

void set_time_zone(TimeZone* zone) {
  g_zone.store(zone != nullptr ? zone : &g_system_zone, std::memory_order_release);
}

bool camera_time_to_utc(uint32_t camera_time, uint32_t* utc) {
  int64_t result = 0;
  if (!time_zone().local_standard_to_utc(camera_time, &result)) return false;
  *utc = static_cast<uint32_t>(result);
  return true;
}

uint32_t utc_to_camera_time(uint32_t utc) {
  return utc + static_cast<uint32_t>(time_zone().standard_offset());
}

uint32_t camera_time_now() {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  return static_cast<uint32_t>(now + time_zone().offset_at(now));
}

}  // namespace plat
