#include "retry_clock.h"

#include <charconv>
#include <optional>
#include <string>

#include "platform/environment.h"

namespace corvane {
namespace {

constexpr uint32_t kMinScale = 2;
constexpr uint32_t kMaxScale = 1000;

plat::Clock* ScaledFromEnvironment() {
  const std::optional<std::string> text = plat::environment_value(kRetryClockScaleVariable);
  if (!text) return nullptr;
  uint32_t factor = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), factor);
  if (ec != std::errc() || end != text->data() + text->size() || factor < kMinScale ||
      factor > kMaxScale) {
    return nullptr;  // anything else keeps the real pace
  }
  // Lives for the whole process: waits may still use it while statics are destroyed.
  return new plat::ScaledClock(factor);
}

}  // namespace

plat::Clock& RetryClock() {
  static plat::Clock* const scaled = ScaledFromEnvironment();
  return scaled != nullptr ? *scaled : plat::clock();
}

}  // namespace corvane
