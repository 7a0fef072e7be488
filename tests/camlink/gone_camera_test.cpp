// A camera that goes away costs neither time nor CPU. The link library works against the
// simulated camera while the camera is unplugged (at once, in the middle of a bulk-in or
// bulk-out transfer, or when a chosen request arrives), while the daemon serving it is
// killed, and while that daemon is stopped (SIGSTOP). For each fault and each kind of
// work (an idle connection, getFile with 64 KiB usbReadData calls, putFile, getDir, a
// plain request) the work ends with its error within the time the fault explains: at
// once for a gone camera, after the operation's own time-out for a frozen daemon; and
// the requests that reach the device stay few, so nothing asks a gone device again and
// again. Requests are counted at the device (in-process: a counting handle in front of
// the camera; daemon: the socket backend's count of frames sent); no CPU figure is
// asserted.
//
// Faults the engine can play run in-process and through the daemon; a killed or
// stopped daemon needs the daemon. Each case prints one summary line with its time and
// its number of device requests.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camlink/notification_support.h"
#include "camlink/qzLLCommObject.h"
#include "camsim/camsim.h"
#include "camsim/protocol.h"
#include "camsim/socket_server.h"
#include "platform/clock.h"
#include "platform/still_image.h"
#include "platform/testing.h"
#include "support/log_capture.h"
#include "support/scripted_device.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using notifytest::Eventually;
using SteadyClock = std::chrono::steady_clock;

constexpr uint32_t kFileSize = 2u << 20;  // read back in 32 pieces
constexpr uint32_t kPiece = 64u << 10;
constexpr uint32_t kPutSize = 64u << 10;
// The time-out of a data-phase read and the backend's limit on a control request's
// reply: what a frozen daemon costs one operation.
constexpr uint64_t kOperationTimeOutMs = 30000;
// "At once": far below any time-out, generous for a loaded machine.
constexpr uint64_t kAtOnceMs = 5000;
// Requests a gone camera may still see from the call that met the fault and the one
// after it (a request already on its way, the one that learns of the refusal).
constexpr uint64_t kRequestsAfterFailure = 3;
constexpr char kFailLine[] = "FAIL, DeviceIoControl() Error code : 0x1F";

enum class Fault { kUnplug, kUnplugAfterIn, kUnplugAfterOut, kUnplugOnRequest, kKilled, kStopped };
enum class Work { kIdle, kGetFileReads, kPutFile, kGetDir, kPlainRequest };
enum class Backend { kInProcess, kDaemon };

const char* Name(Fault f) {
  switch (f) {
    case Fault::kUnplug:
      return "unplug";
    case Fault::kUnplugAfterIn:
      return "unplug-after-in";
    case Fault::kUnplugAfterOut:
      return "unplug-after-out";
    case Fault::kUnplugOnRequest:
      return "unplug-on-request";
    case Fault::kKilled:
      return "daemon killed";
    case Fault::kStopped:
      return "daemon stopped";
  }
  return "?";
}

const char* Name(Work w) {
  switch (w) {
    case Work::kIdle:
      return "idle connection";
    case Work::kGetFileReads:
      return "getFile + reads";
    case Work::kPutFile:
      return "putFile";
    case Work::kGetDir:
      return "getDir";
    case Work::kPlainRequest:
      return "plain request";
  }
  return "?";
}

// The request of each kind of work (unplug-on-request waits for it).
uint32_t MessageIdOf(Work w) {
  switch (w) {
    case Work::kGetFileReads:
      return camsim::kMsgGetFile;
    case Work::kPutFile:
      return camsim::kMsgPutFile;
    case Work::kGetDir:
      return camsim::kMsgGetDir;
    case Work::kPlainRequest:
      return camsim::kMsgGetProperty;
    case Work::kIdle:
      break;
  }
  return camsim::kMsgGetBattery;  // never sent while idle
}

// Whether the fault strikes during the work at all (unplug-after-out needs a bulk-out
// transfer, the request-bound faults a request).
bool Strikes(Fault f, Work w) {
  switch (f) {
    case Fault::kUnplugAfterIn:
    case Fault::kUnplugOnRequest:
      return w != Work::kIdle;
    case Fault::kUnplugAfterOut:
      return w == Work::kPutFile;
    default:
      return true;
  }
}

// The machine's time plus jumps: runs at the machine's pace until a test fast-forwards
// it, so a frozen daemon's 30 s time-out passes in milliseconds while everything else
// (the daemon's replies, the notification pacing) keeps its real pace. It starts at the
// real clock's reading, so waits begun before it was installed end as they would have.
class JumpClock final : public plat::Clock {
 public:
  JumpClock() : start_ms_(plat::RealClock().now_ms()), origin_(SteadyClock::now()) {}
  uint64_t now_ms() override {
    const auto real =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - origin_);
    return start_ms_ + static_cast<uint64_t>(real.count()) + jumped_.load();
  }
  void sleep_ms(uint32_t ms) override {
    const uint64_t end = now_ms() + ms;
    for (uint64_t now = now_ms(); now < end; now = now_ms()) {
      std::this_thread::sleep_for(real_slice(end - now));
    }
  }
  // Waiters look again every 2 ms at most, so that they see a jump soon.
  std::chrono::nanoseconds real_slice(uint64_t ms) override {
    return std::chrono::milliseconds(std::clamp<uint64_t>(ms, 1, 2));
  }
  void jump(uint64_t ms) { jumped_.fetch_add(ms); }

 private:
  const uint64_t start_ms_;
  const SteadyClock::time_point origin_;
  std::atomic<uint64_t> jumped_{0};
};

// Moves the clock on by half a second every real millisecond while it lives.
class FastForward {
 public:
  explicit FastForward(JumpClock* clock)
      : thread_([this, clock] {
          while (!stop_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            clock->jump(500);
          }
        }) {}
  ~FastForward() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Requests that reached the in-process camera.
std::atomic<uint64_t> g_engine_requests{0};

// A handle of the in-process camera that counts every request put to it.
class CountingDevice final : public plat::StillImageDevice {
 public:
  explicit CountingDevice(std::shared_ptr<plat::StillImageDevice> inner)
      : inner_(std::move(inner)) {}
  plat::IoStart get_version(uint8_t out[plat::kDrvVersionSize], plat::IoRequest* req) override {
    ++g_engine_requests;
    return inner_->get_version(out, req);
  }
  plat::IoStart read_registers(const uint8_t block[plat::kIoBlockSize], uint8_t* data,
                               uint32_t room, plat::IoRequest* req) override {
    ++g_engine_requests;
    return inner_->read_registers(block, data, room, req);
  }
  plat::IoStart write_registers(const uint8_t block[plat::kIoBlockSize], const uint8_t* data,
                                plat::IoRequest* req) override {
    ++g_engine_requests;
    return inner_->write_registers(block, data, req);
  }
  plat::IoStart read_bulk(uint8_t* buffer, uint32_t length, plat::IoRequest* req) override {
    ++g_engine_requests;
    return inner_->read_bulk(buffer, length, req);
  }
  plat::IoStart write_bulk(const uint8_t* data, uint32_t length, plat::IoRequest* req) override {
    ++g_engine_requests;
    return inner_->write_bulk(data, length, req);
  }
  plat::IoStart wait_on_device_event(uint8_t* buffer, uint32_t length,
                                     plat::IoRequest* req) override {
    ++g_engine_requests;
    return inner_->wait_on_device_event(buffer, length, req);
  }
  void cancel(plat::IoRequest* req) override { inner_->cancel(req); }

 private:
  std::shared_ptr<plat::StillImageDevice> inner_;
};

// What one case measured.
struct Result {
  bool failed = false;                  // some call of the work returned an error
  uint64_t real_ms = 0;                 // from the fault to the end of the work (machine time)
  uint64_t clock_ms = 0;                // the same on the system's clock
  uint64_t first_failure_clock_ms = 0;  // how long the first failing call took (clock)
  uint64_t requests = 0;                // device requests from the fault to the end of the work
  uint64_t after_failure = 0;           // of those, after the first failing call returned
  uint32_t calls_after_failure = 0;
  bool thread_ended = false;  // the interrupt thread ended (with its FAIL line)
};

class GoneCameraTable : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& line : summary_) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

  void RunCase(Backend backend, Fault fault, Work work) {
    SCOPED_TRACE(std::string(backend == Backend::kDaemon ? "daemon: " : "in-process: ") +
                 Name(fault) + " x " + Name(work));
    backend_ = backend;
    notifytest::TempHostRoot root;
    card_ = fs::path(root.path()) / "card";
    fs::create_directories(card_ / "DCIM");
    std::ofstream(card_ / "DCIM" / "IMG_0001.JPG") << "picture";  // a listing to read
    {
      std::ofstream big(card_ / "BIG.BIN", std::ios::binary);
      const std::string block(kPiece, 'x');
      for (uint32_t i = 0; i < kFileSize / kPiece; ++i) big << block;
    }
    JumpClock clock;
    plat::ScopedClock scoped(&clock);
    clock_ = &clock;
    if (backend == Backend::kInProcess) {
      camsim::Options options;
      options.card_dir = card_.string();
      options.card_capacity_kib = 65536;
      ASSERT_EQ(camsim::Camera::create(options, &camera_), 0);  // nothing started yet
      port_ = "gone-camera";
      camsim::Camera* camera = camera_.get();
      plat::register_device(
          port_, [camera] { return std::make_shared<CountingDevice>(camera->open_device()); });
    } else {
      StartDaemon(root.path());
      if (HasFatalFailure() || IsSkipped()) {
        EndCase();
        return;
      }
    }

    ConnectAndPlay(fault, work);
    // Before the clock and the host root go: nothing of the case may still run then.
    EndCase();
  }

  void ConnectAndPlay(Fault fault, Work work) {
    testsupport::LogCapture log;
    obj_ = QZLL_GetObject();
    ASSERT_NE(obj_, nullptr);
    ASSERT_EQ(obj_->setPortName(port_.c_str()), qzOK);
    ASSERT_EQ(obj_->connect(0, nullptr, 0), qzOK);
    ASSERT_NE(obj_->m_hInterruptThread, nullptr);
    const Result r = Play(fault, work, log);
    Check(fault, work, r);
    Summarise(fault, work, r);
  }

  // The work with the fault struck at its place; the figures run from the fault on.
  Result Play(Fault fault, Work work, testsupport::LogCapture& log) {
    Result r;
    std::unique_ptr<FastForward> forward;
    uint64_t startRequests = 0;
    uint64_t failureRequests = 0;
    SteadyClock::time_point startReal;
    uint64_t startClock = 0;
    bool struck = false;
    auto strike = [&] {
      Strike(fault, work);
      startRequests = Requests();
      startReal = SteadyClock::now();
      startClock = plat::clock().now_ms();
      if (fault == Fault::kStopped) forward = std::make_unique<FastForward>(clock_);
      struck = true;
    };
    // One call of the work: times it, notes the first failure.
    auto call = [&](auto body) {
      const uint64_t before = plat::clock().now_ms();
      const uint32_t result = body();
      if (result != qzOK) {
        if (!r.failed) {
          r.failed = true;
          r.first_failure_clock_ms = plat::clock().now_ms() - before;
          failureRequests = Requests();
        } else {
          ++r.calls_after_failure;
        }
      } else if (r.failed) {
        ++r.calls_after_failure;
      }
      return result;
    };

    if (fault == Fault::kUnplugOnRequest || work != Work::kGetFileReads) strike();
    switch (work) {
      case Work::kIdle: {
        if (Strikes(fault, work) && fault != Fault::kStopped) {
          r.thread_ended = Eventually([&] { return obj_->m_hInterruptThread->ended(); },
                                      std::chrono::seconds(10));
          r.failed = r.thread_ended;
          failureRequests = Requests();
        }
        // A stretch of idle time after the fault: nothing may go to the device.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        break;
      }
      case Work::kGetFileReads: {
        uint32_t length = 0;
        if (call([&] { return obj_->getFile("A:\\BIG.BIN", &length); }) != qzOK) break;
        EXPECT_EQ(length, kFileSize);
        Bytes piece(kPiece);
        for (uint32_t done = 0; done < length; done += kPiece) {
          const uint32_t n = std::min(kPiece, length - done);
          call([&] { return obj_->usbReadData(piece.data(), n); });
          if (!struck) strike();  // the cable goes, or the daemon dies, after the first read
        }
        break;
      }
      case Work::kPutFile: {
        const Bytes data(kPutSize, 0x5A);
        call([&] { return obj_->putFile("A:\\DCIM\\NEW.BIN", kPutSize, 0, data.data()); });
        break;
      }
      case Work::kGetDir: {
        static const char kTree[] =
            "\x01"
            "A:\\DCIM\0"
            "\0";
        uint32_t length = 0;
        if (call([&] { return obj_->getDir(reinterpret_cast<const uint8_t*>(kTree), &length); }) ==
                qzOK &&
            length != 0) {
          Bytes listing(length);
          call([&] { return obj_->usbReadData(listing.data(), length); });
        }
        break;
      }
      case Work::kPlainRequest: {
        uint32_t flags = 0;
        call([&] { return obj_->getCameraFlags(&flags); });
        break;
      }
    }
    forward.reset();
    r.real_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - startReal)
            .count());
    r.clock_ms = plat::clock().now_ms() - startClock;
    r.requests = Requests() - startRequests;
    r.after_failure = r.failed ? Requests() - failureRequests : 0;
    if (work != Work::kIdle && Strikes(fault, work) && fault != Fault::kStopped) {
      r.thread_ended =
          Eventually([&] { return obj_->m_hInterruptThread->ended(); }, std::chrono::seconds(10));
    }
    if (r.thread_ended) {
      EXPECT_TRUE(Eventually([&] { return log.Contains(kFailLine); }));
    }
    if (fault == Fault::kStopped || !Strikes(fault, work)) {
      EXPECT_FALSE(log.Contains(kFailLine))
          << "the interrupt thread gave up on a camera still there";
      EXPECT_FALSE(obj_->m_hInterruptThread->ended());
    }
    return r;
  }

  void Check(Fault fault, Work work, const Result& r) {
    if (!Strikes(fault, work)) {
      EXPECT_FALSE(r.failed) << "a fault that never struck failed the work";
      if (work == Work::kIdle) {
        EXPECT_LE(r.requests, 1u) << "an idle connection asked the camera";
      }
      return;
    }
    if (work != Work::kIdle) {
      EXPECT_TRUE(r.failed) << "the work did not notice the fault";
    }
    if (fault == Fault::kStopped) {
      // A frozen daemon is not gone: each operation waits out its own time-out, once.
      if (work != Work::kIdle) {
        EXPECT_GE(r.first_failure_clock_ms, kOperationTimeOutMs);
        EXPECT_LT(r.first_failure_clock_ms, 2 * kOperationTimeOutMs);
      }
      EXPECT_LE(r.requests, 2u * (r.calls_after_failure + 2)) << "requests to a frozen daemon";
      return;
    }
    // Gone: at once, with the interrupt thread ended, and without asking again.
    EXPECT_TRUE(r.thread_ended) << "the interrupt thread still runs against a gone camera";
    EXPECT_LT(r.clock_ms, kAtOnceMs) << "a gone camera cost time";
    const uint64_t bound = backend_ == Backend::kDaemon
                               ? kRequestsAfterFailure
                               // Every call still reaches the in-process camera, which
                               // refuses it inside the call.
                               : kRequestsAfterFailure + r.calls_after_failure;
    EXPECT_LE(r.after_failure, bound) << "requests after the first failure";
  }

  void Summarise(Fault fault, Work work, const Result& r) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "gone-camera %-10s | %-17s | %-15s | %-6s | %5llu ms real | %6llu ms clock | "
                  "%3llu device requests (%llu after the first failure)",
                  backend_ == Backend::kDaemon ? "daemon" : "in-process", Name(fault), Name(work),
                  !Strikes(fault, work)                             ? "ok"
                  : fault == Fault::kStopped && work == Work::kIdle ? "waits"
                  : r.failed                                        ? "error"
                                                                    : "NO ERR",
                  static_cast<unsigned long long>(r.real_ms),
                  static_cast<unsigned long long>(r.clock_ms),
                  static_cast<unsigned long long>(r.requests),
                  static_cast<unsigned long long>(r.after_failure));
    summary_.push_back(line);
  }

  uint64_t Requests() const {
    return backend_ == Backend::kDaemon ? plat::testing::device_requests()
                                        : g_engine_requests.load();
  }

  void Strike(Fault fault, Work work) {
    switch (fault) {
      case Fault::kUnplug:
        Control("unplug");
        break;
      case Fault::kUnplugAfterIn:
        // getFile: a few pieces after the first read; otherwise the next answer.
        Control("unplug-after-in " +
                std::to_string(work == Work::kGetFileReads ? 3 * kPiece + 100 : 10));
        break;
      case Fault::kUnplugAfterOut:
        Control("unplug-after-out 1000");
        break;
      case Fault::kUnplugOnRequest:
        Control("unplug-on-request " + std::to_string(MessageIdOf(work)));
        break;
      case Fault::kKilled:
        ::kill(daemon_, SIGKILL);
        ::waitpid(daemon_, nullptr, 0);
        daemon_ = 0;
        break;
      case Fault::kStopped: {
        ::kill(daemon_, SIGSTOP);
        int status = 0;
        ::waitpid(daemon_, &status, WUNTRACED);
        break;
      }
    }
  }

  void Control(const std::string& line) {
    if (camera_) {
      std::string reply;
      ASSERT_TRUE(camera_->apply_control(line, &reply)) << reply;
    } else {
      ASSERT_EQ(camsim::send_control(port_, line, nullptr), 0) << line;
    }
  }

  void StartDaemon(const std::string& root) {
    const char* dir = std::getenv("TAMSEL_TEST_BINARY_DIR");
    const fs::path binary = fs::path(dir != nullptr ? dir : "") / "camsim" / "camsim";
    if (dir == nullptr || !fs::exists(binary)) GTEST_SKIP() << "camsim daemon not built";
    port_ = root + "/cam.sock";
    std::vector<std::string> args = {binary.string(), "--card",     card_.string(), "--socket",
                                     port_,           "--capacity", "65536"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&daemon_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    ASSERT_TRUE(Eventually([&] { return fs::exists(port_); }, std::chrono::seconds(10)))
        << "daemon did not start serving";
  }

  void EndCase() {
    if (obj_ != nullptr) {
      obj_->disconnect();
      obj_->closePort();
      QZLL_DeleteObject(obj_);
      obj_ = nullptr;
    }
    if (daemon_ > 0) {
      ::kill(daemon_, SIGKILL);  // also ends a stopped one
      ::waitpid(daemon_, nullptr, 0);
      daemon_ = 0;
    }
    if (camera_) {
      plat::unregister_device(port_);
      camera_.reset();
    }
  }

  Backend backend_ = Backend::kInProcess;
  fs::path card_;
  std::string port_;
  JumpClock* clock_ = nullptr;
  std::unique_ptr<camsim::Camera> camera_;
  pid_t daemon_ = 0;
  qzLLCommObject* obj_ = nullptr;
  std::vector<std::string> summary_;
};

constexpr Work kWorks[] = {Work::kIdle, Work::kGetFileReads, Work::kPutFile, Work::kGetDir,
                           Work::kPlainRequest};

TEST_F(GoneCameraTable, InProcessCamera) {
  for (Fault fault :
       {Fault::kUnplug, Fault::kUnplugAfterIn, Fault::kUnplugAfterOut, Fault::kUnplugOnRequest}) {
    for (Work work : kWorks) {
      RunCase(Backend::kInProcess, fault, work);
      if (HasFatalFailure()) return;
    }
  }
}

TEST_F(GoneCameraTable, CameraServedByTheDaemon) {
  for (Fault fault : {Fault::kUnplug, Fault::kUnplugAfterIn, Fault::kUnplugAfterOut,
                      Fault::kUnplugOnRequest, Fault::kKilled, Fault::kStopped}) {
    for (Work work : kWorks) {
      RunCase(Backend::kDaemon, fault, work);
      if (HasFatalFailure() || IsSkipped()) return;
    }
  }
}

// ---- A failed completion is a refusal that came late -------------------------------

// The driver took the interrupt wait, then failed it; a new wait would be accepted. The
// thread ends as for a wait refused at once, and asks for no new one.
TEST(FailedCompletion, OfTheInterruptWaitEndsTheInterruptThread) {
  notifytest::TempHostRoot root;
  auto device = testsupport::ScriptedDevice::Register("failed-interrupt-wait");
  testsupport::LogCapture log;
  qzLLCommObject* obj = QZLL_GetObject();
  ASSERT_EQ(obj->setPortName("failed-interrupt-wait"), qzOK);
  device->Expect({testsupport::Version(1, 0, 0)});
  ASSERT_EQ(obj->ScanMngrStartNotification(&qzLLCommObject::_DeliverNotification, 64), qzOK);
  ASSERT_TRUE(Eventually([&] { return device->InterruptWaiters() == 1; }));

  device->FailInterruptWaits();
  ASSERT_TRUE(Eventually([&] { return obj->m_hInterruptThread->ended(); }));
  EXPECT_TRUE(log.Contains(kFailLine));
  EXPECT_EQ(device->InterruptWaitsAsked(), 1u) << "the failed wait was issued again";
  EXPECT_EQ(obj->ScanMngrStopNotification(), qzOK);
  device->Verify();
  obj->closePort();
  QZLL_DeleteObject(obj);
}

// A bulk read that completes in failure ends the read with what had arrived, as a
// refused one does, instead of asking the failing pipe again until the time-out.
TEST(FailedCompletion, OfABulkReadEndsTheReadWithWhatArrived) {
  notifytest::TempHostRoot root;
  auto device = testsupport::ScriptedDevice::Register("failed-bulk-read");
  qzLLCommObject* obj = QZLL_GetObject();
  ASSERT_EQ(obj->setPortName("failed-bulk-read"), qzOK);
  struct Case {
    const char* name;
    testsupport::Step second;
  };
  const Case cases[] = {
      {"failed later", testsupport::ReadBulk(6, {}).Fails(5)},
      {"failed inside the call", testsupport::ReadBulk(6, {}).Fails(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two bytes arrive, then the pipe fails; any further request would break the script.
    device->Expect({testsupport::ReadBulk(8, {1, 2}), c.second});
    uint8_t buffer[8] = {};
    uint32_t read = 99;
    EXPECT_EQ(obj->ScanMngrReadData(buffer, 8, &read, 30000), qzOK);
    EXPECT_EQ(read, 2u);
    device->Verify();
  }
  obj->closePort();
  QZLL_DeleteObject(obj);
}

// ---- Null output areas -------------------------------------------------------------

// getCameraInfo refuses a null output area only for a selector that writes through it.
TEST(GetCameraInfo, NullOutputIsRefusedOnlyWhereItWouldBeWritten) {
  struct Case {
    uint32_t selector;
    bool functionInfoRead;
    uint32_t result;
  };
  const Case cases[] = {
      {7, true, qzOK},
      {9, false, qzOK},
      {0, true, qzOK},
      {10, true, qzOK},
      {9, true, qzLLERROR_INVALID},
      {1, true, qzLLERROR_INVALID},
      {2, true, qzLLERROR_INVALID},
      {5, true, qzLLERROR_INVALID},
      {6, false, qzLLERROR_INVALID},
      {8, true, qzLLERROR_INVALID},
  };
  notifytest::TempHostRoot root;
  for (bool withFunctionInfo : {false, true}) {
    camsim::Options options;
    options.card_dir = root.path();
    options.property_flags = withFunctionInfo ? camsim::kPropertyHasFunctionInfo : 0;
    std::unique_ptr<camsim::Camera> camera;
    ASSERT_EQ(camsim::Camera::create(options, &camera), 0);
    camera->register_port("null-output");
    qzLLCommObject* obj = QZLL_GetObject();
    ASSERT_EQ(obj->setPortName("null-output"), qzOK);
    ASSERT_EQ(obj->connect(0, nullptr, 0), qzOK);
    ASSERT_EQ(obj->m_functionInfoValid, withFunctionInfo ? 1u : 0u);
    for (const Case& c : cases) {
      if (c.functionInfoRead != withFunctionInfo) continue;
      SCOPED_TRACE("selector " + std::to_string(c.selector));
      camera->clear_requests();
      EXPECT_EQ(obj->getCameraInfo(c.selector, nullptr), c.result);
      EXPECT_TRUE(camera->requests().empty()) << "a request was sent for nothing";
      // The mutex was given back.
      std::thread([&] {
        EXPECT_EQ(obj->m_mutex->wait(0), plat::WaitResult::kGranted);
        obj->m_mutex->release();
      }).join();
    }
    obj->disconnect();
    obj->closePort();
    QZLL_DeleteObject(obj);
    camera.reset();
  }
}

}  // namespace
