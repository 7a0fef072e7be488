// Fixture of the port and transport tests: a library object whose port is open on a
// scripted device, a trace capture, and a manual clock that the tests move.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "camlink/qzLLCommObject.h"
#include "platform/clock.h"
#include "support/log_capture.h"
#include "support/scripted_device.h"

namespace porttest {

using testsupport::Bytes;

// Moves a ManualClock on while the device holds a request that will never complete, so
// that the wait on it times out without real waiting and without racing the code under
// test: time moves only after that request was issued, and never while a delayed
// completion is due.
class TimeDriver {
 public:
  TimeDriver(plat::ManualClock* clock, testsupport::ScriptedDevice* device, uint32_t step_ms)
      : thread_([=, this] {
          while (!stop_.load()) {
            if (device->Stalled() != 0) clock->advance(step_ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~TimeDriver() {
    stop_.store(true);
    thread_.join();
  }
  TimeDriver(const TimeDriver&) = delete;
  TimeDriver& operator=(const TimeDriver&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class PortFixture : public ::testing::Test {
 protected:
  static constexpr const char* kPort = "scripted-port";
  // Starts just below the 32-bit tick wrap so that every elapsed-time rule is also
  // exercised across the wrap.
  static constexpr uint64_t kStartMs = 0xFFFFFFF0u;

  PortFixture() : clock_(kStartMs), scoped_clock_(&clock_) {}

  void SetUp() override {
    device_ = testsupport::ScriptedDevice::Register(kPort);
    obj_ = QZLL_GetObject();
    ASSERT_NE(obj_, nullptr);
    ASSERT_EQ(obj_->ScanMngrOpenPort(kPort), qzOK);
    log_.Clear();
  }

  void TearDown() override {
    if (obj_ != nullptr) {
      obj_->ScanMngrClosePort();
      QZLL_DeleteObject(obj_);
    }
    device_->Verify();
    EXPECT_EQ(device_->Outstanding(), 0u) << "a request outlived its operation";
  }

  bool Logged(const std::string& text) const { return log_.Contains(text); }

  plat::ManualClock clock_;
  plat::ScopedClock scoped_clock_;
  std::shared_ptr<testsupport::ScriptedDevice> device_;
  qzLLCommObject* obj_ = nullptr;
  testsupport::LogCapture log_;
};

}  // namespace porttest
