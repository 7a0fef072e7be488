// Helpers of the notification and connection tests: a private host root for the named
// mutexes, a recording client callback, and notification messages as the camera sends
// them.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camlink/qzLLCommObject.h"
#include "platform/clock.h"
#include "platform/host.h"
#include "support/scripted_device.h"

namespace notifytest {

using testsupport::Bytes;

// Named mutexes of the test live below a temporary root, never in the real system.
class TempHostRoot {
 public:
  TempHostRoot() : saved_(plat::host().root()) {
    char pattern[] = "/tmp/camlink-notify-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
    plat::set_host_root(path_);
  }
  ~TempHostRoot() {
    plat::set_host_root(saved_.empty() ? "/" : saved_);
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempHostRoot(const TempHostRoot&) = delete;
  TempHostRoot& operator=(const TempHostRoot&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string saved_;
  std::string path_;
};

// Waits in real time, without relying on any timing, for a condition that the code
// under test makes true sooner or later; gives up after `limit`.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct Delivery {
  uint32_t eventCode = 0;
  Bytes payload;
  uint64_t atMs = 0;  // plat::clock() when the callback ran
};

// The client's callback; the user value is the recorder. Thread-safe.
class Recorder {
 public:
  static uint32_t Callback(uint32_t eventCode, const void* data, uint32_t length, uintptr_t user) {
    auto* self = reinterpret_cast<Recorder*>(user);
    Delivery d;
    d.eventCode = eventCode;
    const auto* bytes = static_cast<const uint8_t*>(data);
    d.payload.assign(bytes, bytes + length);
    d.atMs = plat::clock().now_ms();
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->deliveries_.push_back(std::move(d));
    }
    self->cv_.notify_all();
    return 0;
  }

  uintptr_t user() { return reinterpret_cast<uintptr_t>(this); }

  // Waits until a delivery with `eventCode` arrived (real time, generous limit).
  bool WaitForEvent(uint32_t eventCode) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const Delivery& d : deliveries_) {
        if (d.eventCode == eventCode) return true;
      }
      return false;
    });
  }
  bool WaitForCount(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return deliveries_.size() >= n; });
  }
  std::vector<Delivery> Deliveries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Delivery> deliveries_;
};

inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A notification message: word 0, event code, total length, payload.
inline Bytes Notification(uint32_t eventCode, const Bytes& payload, uint32_t declaredLength = 0) {
  Bytes m(12 + payload.size(), 0);
  PutU32(m.data() + 4, eventCode);
  PutU32(m.data() + 8, declaredLength != 0 ? declaredLength : static_cast<uint32_t>(m.size()));
  std::copy(payload.begin(), payload.end(), m.begin() + 12);
  return m;
}

inline Bytes Slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

}  // namespace notifytest
