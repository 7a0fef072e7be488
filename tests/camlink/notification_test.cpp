// The interrupt and notification service: reassembly of interrupt pieces, paced delivery
// in order, the queue and its mutex, start and stop, and the hand-over to the client's
// callback.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camlink/qzLLCommObject.h"
#include "demem.h"
#include "notification.h"
#include "notification_support.h"
#include "platform/clock.h"
#include "platform/host.h"
#include "platform/sync.h"
#include "platform/testing.h"
#include "support/clock_watch.h"
#include "support/log_capture.h"
#include "support/scripted_device.h"

namespace {

using notifytest::Bytes;
using notifytest::Delivery;
using notifytest::Eventually;
using notifytest::Notification;
using notifytest::Recorder;
using notifytest::Slice;
using testsupport::ScriptedDevice;

constexpr uint32_t kSentinel = 0xEEEE;

// A library object whose port is open on a scripted device, with a recording client
// callback. The service runs on a clock five times faster than real time: 50 ms pacing
// is 10 ms, the 500 ms watch of the interrupt thread 100 ms.
class NotificationTest : public ::testing::Test {
 protected:
  static constexpr const char* kPort = "notify-port";

  NotificationTest() : clock_(5), scoped_clock_(&clock_) {}

  void SetUp() override {
    device_ = ScriptedDevice::Register(kPort);
    obj_ = QZLL_GetObject();
    ASSERT_NE(obj_, nullptr);
    ASSERT_EQ(obj_->ScanMngrOpenPort(kPort), qzOK);
    obj_->_SetNotificationCB(&Recorder::Callback, recorder_.user());
  }

  void TearDown() override {
    obj_->ScanMngrStopNotification();
    qzReleaseNotificationService(obj_);
    obj_->ScanMngrClosePort();
    QZLL_DeleteObject(obj_);
    device_->Verify();
    EXPECT_EQ(device_->Outstanding(), 0u) << "an interrupt wait outlived the service";
  }

  // Starts the service as the connection does (the driver version is asked first).
  void Start() {
    device_->Expect({testsupport::Version(1, 0, 0)});
    ASSERT_EQ(obj_->ScanMngrStartNotification(&qzLLCommObject::_DeliverNotification, 64), qzOK);
  }

  bool WaitForInterruptWait() {
    return Eventually([&] { return device_->InterruptWaiters() == 1; });
  }

  notifytest::TempHostRoot root_;
  plat::ScaledClock clock_;
  plat::ScopedClock scoped_clock_;
  testsupport::LogCapture log_;
  Recorder recorder_;
  std::shared_ptr<ScriptedDevice> device_;
  qzLLCommObject* obj_ = nullptr;
};

// ---- Reassembly -----------------------------------------------------------------------

struct AssemblyCase {
  const char* what;
  std::vector<Bytes> pieces;
  std::vector<Delivery> expected;  // event code and payload
};

std::vector<AssemblyCase> AssemblyCases() {
  const Bytes payload8 = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes m20 = Notification(0x1234, payload8);
  const Bytes m12 = Notification(0x77, {});
  Bytes junk16(16, 0xAB);
  for (int i = 8; i < 12; ++i) junk16[i] = 0;       // MessageLength 0: not a notification
  Bytes m80 = Notification(0x99, Bytes(68, 0x5A));  // longer than any buffer
  Bytes m70 = Notification(0x98, Bytes(58, 0x5B));
  Bytes shortHeaderSecond = {8, 0, 0, 0};  // the second piece says: 8 bytes in all
  return {
      {"one piece of 20 bytes", {m20}, {{0x1234, payload8}}},
      {"pieces of 8, 8 and 4 bytes: the second piece carries MessageLength",
       {Slice(m20, 0, 8), Slice(m20, 8, 8), Slice(m20, 16, 4)},
       {{0x1234, payload8}}},
      {"a message of exactly 12 bytes", {m12}, {{0x77, {}}}},
      {"a zero-length piece in the middle",
       {Slice(m20, 0, 8), Bytes{}, Slice(m20, 8, 8), Slice(m20, 16, 4)},
       {{0x1234, payload8}}},
      {"pieces of 12+ bytes with MessageLength 0 are ignored, also inside a message",
       {junk16, Slice(m20, 0, 8), junk16, Slice(m20, 8, 8), Slice(m20, 16, 4)},
       {{0x1234, payload8}}},
      {"messages longer than 64 bytes are dropped and the next one is found",
       {Slice(m80, 0, 64), Slice(m80, 64, 16), Slice(m70, 0, 12), Slice(m70, 12, 58), m20},
       {{0x1234, payload8}}},
      {"a message that ends before its header is dropped",
       {Bytes{9, 9, 9, 9}, shortHeaderSecond, m12},
       {{0x77, {}}}},
      {"two messages back to back", {m20, m12}, {{0x1234, payload8}, {0x77, {}}}},
  };
}

TEST_F(NotificationTest, ReassemblesMessagesFromInterruptPieces) {
  for (const AssemblyCase& c : AssemblyCases()) {
    SCOPED_TRACE(c.what);
    Recorder recorder;
    obj_->_SetNotificationCB(&Recorder::Callback, recorder.user());
    // All pieces wait at the interrupt pipe before the service starts; the sentinel
    // behind them shows that every piece before it was taken.
    for (const Bytes& piece : c.pieces) device_->QueueInterrupt(piece);
    device_->QueueInterrupt(Notification(kSentinel, {0xEE}));
    Start();
    ASSERT_TRUE(recorder.WaitForEvent(kSentinel));
    ASSERT_EQ(obj_->ScanMngrStopNotification(), qzOK);

    std::vector<Delivery> got = recorder.Deliveries();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().eventCode, kSentinel);
    got.pop_back();
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].eventCode, c.expected[i].eventCode) << "delivery " << i;
      EXPECT_EQ(got[i].payload, c.expected[i].payload) << "delivery " << i;
    }
  }
}

TEST_F(NotificationTest, PiecesFollowTheExpectedSizeInTheLog) {
  const Bytes m = Notification(0x42, {1, 2, 3, 4, 5, 6, 7, 8});
  device_->QueueInterrupt(Slice(m, 0, 8));
  device_->QueueInterrupt(Slice(m, 8, 8));
  device_->QueueInterrupt(Slice(m, 16, 4));
  Start();
  ASSERT_TRUE(recorder_.WaitForEvent(0x42));
  // 12 expected after the first piece, the header's 20 after the second.
  EXPECT_TRUE(log_.Contains("msaSize(12) totalCount(8) "));
  EXPECT_TRUE(log_.Contains("msaSize(20) totalCount(16) "));
  EXPECT_TRUE(log_.Contains("Now _PushNotificationMessage totalCount(20)"));
  // The line shows bytes 8 to 11 of each piece: nothing yet in the first piece of 8.
  EXPECT_TRUE(log_.Contains("pHeader->MessageLength(0) "));
  EXPECT_TRUE(log_.Contains(" call pMyObj->m_notificationCB."));
}

// ---- Delivery -------------------------------------------------------------------------

TEST_F(NotificationTest, DeliversInOrderAtMostOneEvery50ms) {
  for (uint32_t code = 1; code <= 3; ++code) {
    device_->QueueInterrupt(Notification(code, {static_cast<uint8_t>(code)}));
  }
  Start();
  ASSERT_TRUE(recorder_.WaitForCount(3));
  const std::vector<Delivery> got = recorder_.Deliveries();
  ASSERT_EQ(got.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].eventCode, i + 1);
    EXPECT_EQ(got[i].payload, Bytes{static_cast<uint8_t>(i + 1)});
  }
  EXPECT_GE(got[1].atMs - got[0].atMs, 50u);
  EXPECT_GE(got[2].atMs - got[1].atMs, 50u);
}

TEST_F(NotificationTest, WithoutClientCallbackMessagesAreStillTakenAndReleased) {
  obj_->_SetNotificationCB(nullptr, 0);
  Start();
  ASSERT_TRUE(WaitForInterruptWait());
  device_->QueueInterrupt(Notification(5, {1, 2}));
  ASSERT_TRUE(Eventually([&] { return log_.Contains("pMyObj->m_notificationCB = 0."); }));
  ASSERT_EQ(obj_->ScanMngrStopNotification(), qzOK);
  // The message left the queue; the leak checker sees that it was freed.
  EXPECT_EQ(obj_->m_pNotifyHead, nullptr);
  EXPECT_TRUE(recorder_.Deliveries().empty());
}

TEST(DeliverNotification, HandsEventCodePayloadAndUserValueToTheCallback) {
  struct Seen {
    uint32_t code = 0;
    const void* data = nullptr;
    uint32_t length = 0;
    uintptr_t user = 0;
    int calls = 0;
  };
  static Seen seen;
  seen = Seen{};
  auto callback = [](uint32_t code, const void* data, uint32_t length, uintptr_t user) {
    seen = {code, data, length, user, seen.calls + 1};
    return 7u;  // ignored
  };
  testsupport::LogCapture log;
  qzLLCommObject* obj = QZLL_GetObject();
  ASSERT_NE(obj, nullptr);
  const Bytes m = Notification(0xA1B2C3D4, {1, 2, 3, 4, 5, 6, 7, 8});

  obj->_SetNotificationCB(callback, 0x5151);
  EXPECT_EQ(qzLLCommObject::_DeliverNotification(obj, m.data(), 20), qzOK);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.code, 0xA1B2C3D4u);
  EXPECT_EQ(seen.data, m.data() + 12);
  EXPECT_EQ(seen.length, 8u);
  EXPECT_EQ(seen.user, 0x5151u);

  // Shorter than the header: nothing to deliver, and no length below zero.
  EXPECT_EQ(qzLLCommObject::_DeliverNotification(obj, m.data(), 11), qzOK);
  EXPECT_EQ(seen.calls, 1);

  obj->_SetNotificationCB(nullptr, 0);
  log.Clear();
  EXPECT_EQ(qzLLCommObject::_DeliverNotification(obj, m.data(), 20), qzOK);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_TRUE(log.Contains("pMyObj->m_notificationCB = 0."));
  QZLL_DeleteObject(obj);
}

// ---- The queue ------------------------------------------------------------------------

TEST_F(NotificationTest, QueueIsFirstInFirstOutAndRefusesWhenItsMutexIsWithdrawn) {
  std::unique_ptr<plat::NamedMutex> mutex;
  ASSERT_EQ(plat::NamedMutex::create("NotificationAccessObjectName", plat::MutexAccess::kEveryone,
                                     &mutex),
            0);
  obj_->m_hNotificationMutex.store(mutex.get());
  for (uint32_t size : {12u, 20u, 33u}) {
    uint8_t* m = DEmem_Calloc(size);
    m[0] = static_cast<uint8_t>(size);
    ASSERT_EQ(obj_->_PushNotificationMessage(m), qzOK);
  }
  for (uint32_t size : {12u, 20u, 33u}) {
    uint8_t* m = nullptr;
    EXPECT_EQ(obj_->_PopNotificationMessage(&m), size);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m[0], size);
    DEmem_Free(m);
  }
  uint8_t* none = reinterpret_cast<uint8_t*>(1);
  EXPECT_EQ(obj_->_PopNotificationMessage(&none), 0u);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(obj_->m_pNotifyTail, nullptr);

  // Withdrawn: a push discards (and frees) its message, a pop delivers nothing.
  obj_->m_hNotificationMutex.store(nullptr);
  EXPECT_EQ(obj_->_PushNotificationMessage(DEmem_Calloc(12)), qzOK);
  EXPECT_TRUE(log_.Contains("_GrabMutexObject return error in _PushNotificationMessage()."));
  EXPECT_EQ(obj_->_PopNotificationMessage(&none), 0u);
  EXPECT_TRUE(log_.Contains("_GrabMutexObject return error in _PopNotificationMessage()."));
  EXPECT_EQ(obj_->m_pNotifyHead, nullptr);
}

TEST_F(NotificationTest, GrabAndReleaseReportMissingAndBusyMutex) {
  EXPECT_EQ(qzLLCommObject::_GrabMutexObject(nullptr, 10), qzLLERROR_PORT_FAILED);
  EXPECT_EQ(qzLLCommObject::_ReleaseMutexObject(nullptr), qzLLERROR_PORT_FAILED);

  std::unique_ptr<plat::NamedMutex> mutex;
  ASSERT_EQ(plat::NamedMutex::create("NotificationAccessObjectName", plat::MutexAccess::kEveryone,
                                     &mutex),
            0);
  EXPECT_EQ(qzLLCommObject::_GrabMutexObject(mutex.get(), 10), qzOK);
  EXPECT_EQ(qzLLCommObject::_ReleaseMutexObject(mutex.get()), qzOK);

  // Held by another thread: the wait times out.
  std::thread holder([&] {
    ASSERT_EQ(mutex->wait(plat::kInfinite), plat::WaitResult::kGranted);
    EXPECT_EQ(qzLLCommObject::_GrabMutexObject(mutex.get(), 0), qzOK) << "re-entrant";
    mutex->release();
    // Keep it while the test thread waits in vain.
    std::thread waiter([&] {
      EXPECT_EQ(qzLLCommObject::_GrabMutexObject(mutex.get(), 100), qzLLERROR_CANNOT_WAKE_UP);
    });
    waiter.join();
    mutex->release();
  });
  holder.join();
  EXPECT_TRUE(log_.Contains("WaitForSingleObject return error(102) in _GrabMutexObject()."));
}

// ---- Start and stop -------------------------------------------------------------------

TEST_F(NotificationTest, StopWhileSilentEndsBothThreadsWithinAboutHalfASecond) {
  // Time moves only when the test moves it: what the stop may take is counted in clock
  // time, whatever the machine's load.
  constexpr uint64_t kStart = 1000;
  testsupport::SteppedClock stepped(kStart);
  plat::set_clock(&stepped);
  struct Restore {
    plat::Clock* clock;
    ~Restore() { plat::set_clock(clock); }
  } restore{&clock_};
  Start();
  // The interrupt thread has issued its request, and both threads have looked at the
  // clock (the notification thread for its queue, the interrupt thread for its watch):
  // the first 500 ms watch began at kStart.
  ASSERT_TRUE(WaitForInterruptWait());
  ASSERT_TRUE(
      Eventually([&] { return stepped.ReadersOtherThan(std::this_thread::get_id()) >= 2; }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    EXPECT_EQ(obj_->ScanMngrStopNotification(), qzOK);
    stopped.store(true);
  });
  // The stop first reads the clock after it signalled the exit event.
  EXPECT_TRUE(Eventually([&] { return stepped.ReadBy(stopper.get_id()); }));
  // One watch of the interrupt thread and one pacing step of the notification thread.
  stepped.set(kStart + 500 + 50);
  const bool inTime = Eventually([&] { return stopped.load(); }, std::chrono::seconds(10));
  if (!inTime) stepped.set(kStart + 100000);  // past the stop's own limit: let it end
  stopper.join();
  EXPECT_TRUE(inTime) << "the threads did not end within about 500 ms of clock time";
  EXPECT_EQ(obj_->m_hInterruptThread, nullptr);
  EXPECT_EQ(obj_->m_hNotificationThread, nullptr);
  EXPECT_EQ(obj_->m_hThreadExit, nullptr);
  EXPECT_EQ(obj_->m_pNotificationContext, nullptr);
  EXPECT_EQ(obj_->m_hNotificationMutex.load(), nullptr);
  EXPECT_EQ(device_->Outstanding(), 0u);
  EXPECT_EQ(device_->Cancellations(), 1u);

  log_.Clear();
  EXPECT_EQ(obj_->ScanMngrStopNotification(), qzOK) << "second stop";
  EXPECT_TRUE(log_.Texts().empty());
}

TEST_F(NotificationTest, ThreadsThatDoNotEndInTimeKeepWhatTheyUseUntilALaterStop) {
  // A callback that does not return until the test lets it.
  static std::atomic<bool> release{false};
  static std::atomic<bool> entered{false};
  release = false;
  entered = false;
  obj_->_SetNotificationCB(
      [](uint32_t, const void*, uint32_t, uintptr_t) -> uint32_t {
        entered = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
      },
      0);
  device_->QueueInterrupt(Notification(1, {}));
  Start();
  ASSERT_TRUE(Eventually([] { return entered.load(); }));

  EXPECT_EQ(obj_->ScanMngrStopNotification(), qzOK);
  // "m_hEventCheckThreadスレッドを終了できませんでした" in Shift-JIS.
  EXPECT_TRUE(
      log_.Contains("m_hEventCheckThread\x83X\x83\x8C\x83"
                    "b\x83h\x82\xF0\x8FI\x97\xB9"
                    "\x82\xC5\x82\xAB\x82\xDC\x82\xB9\x82\xF1\x82\xC5\x82\xB5\x82\xBD"));
  EXPECT_NE(obj_->m_pNotificationContext, nullptr) << "still in use by the callback's thread";
  EXPECT_NE(obj_->m_hNotificationThread, nullptr);

  release = true;
  EXPECT_EQ(obj_->ScanMngrStopNotification(), qzOK);
  EXPECT_EQ(obj_->m_pNotificationContext, nullptr);
  EXPECT_EQ(obj_->m_hNotificationThread, nullptr);
  EXPECT_EQ(obj_->m_hThreadExit, nullptr);
}

TEST_F(NotificationTest, StartFailsCleanlyWithoutQueueMutexOrExitEvent) {
  struct Case {
    const char* what;
    plat::testing::Fault fault;
    const char* line;  // nullptr: none
  };
  // "m_hThreadExitのクリエート失敗" in Shift-JIS.
  const Case cases[] = {
      {"queue mutex", plat::testing::Fault::kMutexCreate, nullptr},
      {"exit event", plat::testing::Fault::kEventCreate,
       "m_hThreadExit\x82\xCC\x83N\x83\x8A\x83G\x81[\x83g\x8E\xB8\x94s"},
  };
  // With the port closed the driver version request creates no event of its own.
  obj_->ScanMngrClosePort();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.Clear();
    plat::testing::fail_next(c.fault);
    EXPECT_EQ(obj_->ScanMngrStartNotification(&qzLLCommObject::_DeliverNotification, 64),
              qzLLERROR_PORT_FAILED);
    plat::testing::clear_faults();
    if (c.line != nullptr) {
      EXPECT_TRUE(log_.Contains(c.line));
    }
    // No thread was started that could never be told to end.
    EXPECT_EQ(obj_->m_hNotificationThread, nullptr);
    EXPECT_EQ(obj_->m_hInterruptThread, nullptr);
    EXPECT_EQ(obj_->m_pNotificationContext, nullptr);
    EXPECT_EQ(obj_->m_hNotificationMutex.load(), nullptr);
  }
  ASSERT_EQ(obj_->ScanMngrOpenPort(kPort), qzOK);
  Start();
  ASSERT_TRUE(WaitForInterruptWait());
}

// The queue's mutex is known within the process only: what another user puts at the
// machine-wide lock file of that name, or holds there, does not stop the service.
TEST_F(NotificationTest, NothingAtTheMachineWideNameOfTheQueueMutexStopsDelivery) {
  const std::string lock_file =
      plat::host().mutex_dir() + "/tamsel-mutex.NotificationAccessObjectName";
  struct Case {
    const char* what;
    bool planted_folder;  // else the machine-wide mutex of that name is held meanwhile
  };
  const Case cases[] = {
      {"a folder planted at the lock file's path", true},
      {"the machine-wide mutex of that name held by someone else", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<plat::NamedMutex> squatter;
    auto holding = plat::Event::create(true, false);
    auto let_go = plat::Event::create(true, false);
    ASSERT_TRUE(holding && let_go);
    std::thread holder;
    if (c.planted_folder) {
      std::filesystem::create_directories(lock_file);
    } else {
      ASSERT_EQ(plat::NamedMutex::create("NotificationAccessObjectName",
                                         plat::MutexAccess::kEveryone, &squatter),
                0);
      holder = std::thread([&] {
        if (squatter->wait(0) == plat::WaitResult::kGranted) holding->set();
        let_go->wait(plat::kInfinite);
        squatter->release();
      });
      ASSERT_EQ(holding->wait(plat::kInfinite), plat::WaitResult::kGranted);
    }
    Recorder recorder;
    obj_->_SetNotificationCB(&Recorder::Callback, recorder.user());
    device_->QueueInterrupt(Notification(kSentinel, {0xEE}));
    Start();
    EXPECT_TRUE(recorder.WaitForEvent(kSentinel));
    ASSERT_EQ(obj_->ScanMngrStopNotification(), qzOK);
    let_go->set();
    if (holder.joinable()) holder.join();
    std::filesystem::remove_all(lock_file);
  }
}

TEST_F(NotificationTest, StartWithoutInterruptThreadFailsAndStopEndsTheRest) {
  device_->Expect({testsupport::Version(1, 0, 0)});
  plat::testing::fail_next(plat::testing::Fault::kThreadStart, 2);
  EXPECT_EQ(obj_->ScanMngrStartNotification(&qzLLCommObject::_DeliverNotification, 64),
            qzLLERROR_PORT_FAILED);
  EXPECT_TRUE(log_.Contains("CreateThread error for NotificationThread"));
  EXPECT_TRUE(log_.Contains("CreateThread error for Interrupt event"));
  EXPECT_EQ(obj_->ScanMngrStopNotification(), qzOK);
  EXPECT_EQ(obj_->m_pNotificationContext, nullptr);
  EXPECT_EQ(obj_->m_hThreadExit, nullptr);
}

TEST_F(NotificationTest, MessagesQueuedAtStopAreDeliveredAfterARestart) {
  // Without a notification thread the interrupt thread only fills the queue.
  plat::testing::fail_next(plat::testing::Fault::kThreadStart);
  Start();
  EXPECT_TRUE(log_.Contains("CreateThread error for NotificationThread"));
  ASSERT_TRUE(WaitForInterruptWait());
  device_->QueueInterrupt(Notification(11, {1}));
  ASSERT_TRUE(WaitForInterruptWait());  // taken, queued, and the next wait issued
  ASSERT_EQ(obj_->ScanMngrStopNotification(), qzOK);
  ASSERT_NE(obj_->m_pNotifyHead, nullptr);

  Start();
  ASSERT_TRUE(recorder_.WaitForEvent(11));
}

TEST_F(NotificationTest, ClosedPortEndsTheWaitAndAReopenedOneIsWatchedAgain) {
  Start();
  ASSERT_TRUE(WaitForInterruptWait());
  obj_->ScanMngrClosePort();
  ASSERT_TRUE(Eventually([&] { return device_->InterruptWaiters() == 0; }));
  EXPECT_TRUE(
      Eventually([&] { return log_.Contains("This Event does not have a valid device handle"); }));

  ASSERT_EQ(obj_->ScanMngrOpenPort(kPort), qzOK);
  ASSERT_TRUE(WaitForInterruptWait());
  device_->QueueInterrupt(Notification(12, {}));
  EXPECT_TRUE(recorder_.WaitForEvent(12));
}

TEST_F(NotificationTest, RefusedInterruptWaitEndsTheInterruptThread) {
  Start();
  ASSERT_TRUE(WaitForInterruptWait());
  device_->Unplug();
  EXPECT_TRUE(
      Eventually([&] { return log_.Contains("FAIL, DeviceIoControl() Error code : 0x1F"); }));
  EXPECT_TRUE(Eventually([&] { return obj_->m_hInterruptThread->ended(); }));
  EXPECT_EQ(obj_->ScanMngrStopNotification(), qzOK);
  EXPECT_EQ(obj_->m_pNotificationContext, nullptr);
}

TEST_F(NotificationTest, DeletingTheObjectEndsTheServiceAndFreesQueuedMessages) {
  plat::testing::fail_next(plat::testing::Fault::kThreadStart);
  Start();
  ASSERT_TRUE(WaitForInterruptWait());
  device_->QueueInterrupt(Notification(13, {1, 2, 3}));
  ASSERT_TRUE(WaitForInterruptWait());
  // The client never disconnected: the deletion stops the threads, and the leak
  // checker sees the queued message freed.
  qzReleaseNotificationService(obj_);
  EXPECT_EQ(obj_->m_pNotificationContext, nullptr);
  EXPECT_EQ(obj_->m_pNotifyHead, nullptr);
  EXPECT_EQ(device_->Outstanding(), 0u);
}

}  // namespace
