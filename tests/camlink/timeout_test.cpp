// The time-outs of the operations, observed on the replaceable clock: the camera holds
// its answer (or another thread holds the block mutex), the clock is moved to just
// before the operation's time-out, where it must still be waiting, and to just past it,
// where it must give up with its own result. A wrong constant in either direction fails.
// Also: every slot that waits for the block mutex, and the abandoned-mutex rule.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rapi_fixture.h"
#include "support/clock_watch.h"

namespace rapitest {
namespace {

using testsupport::AwaitClockReads;
using testsupport::AwaitCondition;

// Any command message to register 0x10 (the bytes are checked elsewhere).
Step AnyCommand() {
  // AnyBytes together with kAnyLength lets this step match a register-0x10 write of any content
  // and any length. Each row can then lead with it, whatever message its operation builds.
  Step s = WriteRegister(0x10, {}).AnyBytes();
  s.length = Step::kAnyLength;
  return s;
}

// This is the bulk-out counterpart of AnyCommand. Data-phase rows use it plainly as a step that
// gets answered, or with Never() to hold the data write itself, which is the held request.
Step AnyBulkOut() {
  Step s = WriteBulk({}).AnyBytes();
  s.length = Step::kAnyLength;
  return s;
}

// The answer the camera holds back.
Step HeldAnswer() { return ReadBulk(Step::kAnyLength, {}).Never(); }

// Scratch areas the operations write into.
struct Areas {
  // `big` is the 1024-byte target for operations that fill a buffer, and `length` receives the
  // out-lengths. `count` starts at 1 and is handed to getDrives by pointer.
  uint8_t big[1024] = {};
  uint32_t length = 0;
  uint16_t count = 1;
};

using Call = std::function<uint32_t(qzLLCommObject*, Areas&)>;

// Runs `call` on a thread of its own and tells when it has returned.
class Operation {
 public:
  // thread_ is declared after done_ and result_, so both are built before the thread starts and
  // writes them. Declaring thread_ first would let the lambda touch members that are not yet
  // constructed.
  Operation(qzLLCommObject* obj, const Call& call)
      : thread_([this, obj, call] {
          // Each run gets its own zeroed Areas on the worker's stack, so no row sees what an
          // earlier row wrote.
          Areas areas;
          result_ = call(obj, areas);
          // done_ only serves polling. The result itself is read in Finish after join, which makes
          // the worker's write to result_ visible.
          done_.store(true);
        }) {}
  ~Operation() {
    // A joinable std::thread that is destroyed calls std::terminate. This join covers tests that
    // leave through a failed ASSERT before Finish ran.
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_.load(); }
  uint32_t Finish() {
    // Finish joins unconditionally. It may be called only once per Operation, and after that the
    // destructor's joinable() check skips the second join.
    thread_.join();
    return result_;
  }

 private:
  std::atomic<bool> done_{false};
  uint32_t result_ = 0;
  std::thread thread_;
};

// Moves the clock to `deadline - 1` and `deadline + 1` (both counted from `start`) and
// checks that the operation waits at the first and has given up at the second.
// `waiting` tells whether it still waits. Returns the operation's result.
uint32_t ObserveTimeOut(plat::ManualClock& clock, Operation& op, uint64_t start, uint32_t timeoutMs,
                        const std::function<bool()>& waiting) {
  // Example: with start 2000 and timeoutMs 15000, the clock goes to 16999 here, where the
  // operation must still be waiting. It then goes to 17001, where it must have ended.
  clock.set(start + timeoutMs - 1);
  // This waits until the operation has read the clock after the move. Without it, `waiting()`
  // could be judged before the operation saw 16999 and would prove nothing.
  EXPECT_TRUE(AwaitClockReads(clock)) << "the operation stopped looking at the clock";
  EXPECT_TRUE(waiting()) << "gave up before its time-out of " << timeoutMs << " ms";
  EXPECT_FALSE(op.done());
  clock.set(start + timeoutMs + 1);
  // AwaitCondition polls, so an operation that gives up a little late in real time still passes.
  // Only one that never ends at start + timeoutMs + 1 fails.
  if (!AwaitCondition([&] { return op.done(); })) {
    ADD_FAILURE() << "still waiting past its time-out of " << timeoutMs << " ms";
    // This pushes the clock far past any constant so the operation returns and Finish below cannot
    // block forever.
    clock.advance(100000000);  // let it end, whatever its constant
  }
  return op.Finish();
}

class TimeOuts : public RapiFixture {
 protected:
  // Resets what a failed operation may leave, so that the next row starts clean.
  void Settle() {
    // These four fields are reset by hand between rows so that a partly started transfer left by
    // one row's time-out does not change how the next row's operation behaves.
    obj_->m_total_data_length = 0;
    obj_->m_read_data_length = 0;
    obj_->m_readDataRadyFlag = 0;
    obj_->m_writeDataRadyFlag = 0;
  }
};

// ---- The camera holds its answer ---------------------------------------------------------

TEST_F(TimeOuts, EachOperationWaitsItsOwnTimeOutForTheCamerasAnswer) {
  // A row describes one held exchange. `before` are steps answered at once, `held` is the request
  // whose completion never comes, and timeoutMs and result are what the operation must wait and
  // return.
  struct Row {
    const char* what;
    Call call;
    std::vector<Step> before;  // answered at once
    Step held;                 // the request whose answer never comes
    uint32_t timeoutMs;
    uint32_t result;
  };
  // readAnnounce (category 0x0302) answers the stream-in announcement that usbReadData's row needs
  // before its data read. writeAccepted (category 0x0303) answers the stream-out announcement of
  // the putFile-style rows before their data phase.
  const Bytes readAnnounce = Wire(0x0302, 8);
  const Bytes writeAccepted = Wire(0x0303, 0);
  // kSubtree and kList are static so that the captureless row lambdas can name them. kList's
  // literal carries an explicit "\0" and then the implicit terminator, so the array ends in two
  // zero bytes.
  static const uint8_t kSubtree[2] = {0, 0};
  static const char kList[] = "A.JPG\0";
  // `message` is an ordinary local, so the rows that send it capture it by reference with [&]. It
  // lives until the loop below has finished.
  const Bytes message = Pc(0x12000099, 0x1234, {1});
  // Plain exchanges fail their reply check (0x2000060) once the send failed; bulk-in
  // starts, stream-out announcements, data phases and seekFile return the transport's
  // 0x2000002.
  const std::vector<Row> rows = {
      {"getDir",
       [](qzLLCommObject* o, Areas& a) { return o->getDir(kSubtree, &a.length); },
       {AnyCommand()},
       HeldAnswer(),
       180000,
       qzLLERROR_PORT_FAILED},
      {"baseStringRequest",
       [](qzLLCommObject* o, Areas&) { return o->baseStringRequest("x", 0, 0); },
       {AnyCommand()},
       HeldAnswer(),
       20000,
       qzLLERROR_INVALID},
      {"baseCreateDir",
       [](qzLLCommObject* o, Areas&) { return o->baseCreateDir("\\D"); },
       {AnyCommand()},
       HeldAnswer(),
       10000,
       qzLLERROR_INVALID},
      {"baseRemoveDir",
       [](qzLLCommObject* o, Areas&) { return o->baseRemoveDir("\\D"); },
       {AnyCommand()},
       HeldAnswer(),
       15000,
       qzLLERROR_INVALID},
      {"getFile",
       [](qzLLCommObject* o, Areas& a) { return o->getFile("\\F", &a.length); },
       {AnyCommand()},
       HeldAnswer(),
       10000,
       qzLLERROR_PORT_FAILED},
      {"getJpegParsingHeader",
       [](qzLLCommObject* o, Areas& a) { return o->getJpegParsingHeader("\\F", &a.length); },
       {AnyCommand()},
       HeldAnswer(),
       10000,
       qzLLERROR_PORT_FAILED},
      {"putFile announcement",
       [](qzLLCommObject* o, Areas& a) { return o->putFile("\\F", 4, 0, a.big); },
       {AnyCommand()},
       HeldAnswer(),
       15000,
       qzLLERROR_PORT_FAILED},
      {"putFile data",
       [](qzLLCommObject* o, Areas& a) { return o->putFile("\\F", 4, 0, a.big); },
       {AnyCommand(), ReadBulk(64, writeAccepted)},
       AnyBulkOut().Never(),
       30000,
       qzLLERROR_PORT_FAILED},
      {"putFile answer to the data",
       [](qzLLCommObject* o, Areas& a) { return o->putFile("\\F", 4, 0, a.big); },
       {AnyCommand(), ReadBulk(64, writeAccepted), AnyBulkOut()},
       HeldAnswer(),
       30000,
       qzLLERROR_PORT_FAILED},
      {"putFileEx announcement",
       [](qzLLCommObject* o, Areas& a) { return o->putFileEx("\\F", 4, 2, 0, a.big); },
       {AnyCommand()},
       HeldAnswer(),
       15000,
       qzLLERROR_PORT_FAILED},
      {"putFileEx data",
       [](qzLLCommObject* o, Areas& a) { return o->putFileEx("\\F", 4, 2, 0, a.big); },
       {AnyCommand(), ReadBulk(64, writeAccepted)},
       AnyBulkOut().Never(),
       30000,
       qzLLERROR_PORT_FAILED},
      {"baseDeleteFiles",
       [](qzLLCommObject* o, Areas&) { return o->baseDeleteFiles(kList); },
       {AnyCommand()},
       HeldAnswer(),
       15000,
       qzLLERROR_INVALID},
      {"baseSetFileAttributes",
       [](qzLLCommObject* o, Areas&) { return o->baseSetFileAttributes(kList, 1); },
       {AnyCommand()},
       HeldAnswer(),
       15000,
       qzLLERROR_INVALID},
      {"baseSetFileTimes",
       [](qzLLCommObject* o, Areas&) { return o->baseSetFileTimes(kList, 1); },
       {AnyCommand()},
       HeldAnswer(),
       15000,
       qzLLERROR_INVALID},
      {"openFile",
       [](qzLLCommObject* o, Areas& a) { return o->openFile("\\F", &a.length); },
       {AnyCommand()},
       HeldAnswer(),
       15000,
       qzLLERROR_INVALID},
      {"readFile",
       [](qzLLCommObject* o, Areas& a) { return o->readFile(1, 8, &a.length); },
       {AnyCommand()},
       HeldAnswer(),
       10000,
       qzLLERROR_PORT_FAILED},
      {"seekFile",
       [](qzLLCommObject* o, Areas&) { return o->seekFile(1, 2, 0); },
       {AnyCommand()},
       HeldAnswer(),
       15000,
       qzLLERROR_PORT_FAILED},
      {"closeFile",
       [](qzLLCommObject* o, Areas&) { return o->closeFile(1); },
       {AnyCommand()},
       HeldAnswer(),
       15000,
       qzLLERROR_INVALID},
      {"getDrives, the drive list",
       [](qzLLCommObject* o, Areas& a) { return o->getDrives(a.big, &a.count); },
       {AnyCommand()},
       HeldAnswer(),
       15000,
       qzLLERROR_PORT_FAILED},
      {"getDrives, reading the drive list",
       [](qzLLCommObject* o, Areas& a) { return o->getDrives(a.big, &a.count); },
       {AnyCommand(), ReadBulk(64, Wire(0x0302, 4))},
       HeldAnswer(),
       30000,
       qzLLERROR_PORT_FAILED},
      {"getDrives, a drive's space (not reported)",
       [](qzLLCommObject* o, Areas& a) { return o->getDrives(a.big, &a.count); },
       {AnyCommand(), ReadBulk(64, Wire(0x0302, 4)), ReadBulk(4, {'A', ':', 0, 0}), AnyCommand()},
       HeldAnswer(),
       15000,
       qzOK},
      {"getCameraInfo (returns 0 all the same)",
       [](qzLLCommObject* o, Areas& a) { return o->getCameraInfo(1, a.big); },
       {AnyCommand()},
       HeldAnswer(),
       15000,
       qzOK},
      {"setCameraInfo",
       [](qzLLCommObject* o, Areas& a) { return o->setCameraInfo(1, a.big); },
       {AnyCommand()},
       HeldAnswer(),
       15000,
       qzLLERROR_INVALID},
      {"getModelDescrip",
       [](qzLLCommObject* o, Areas& a) { return o->getModelDescrip(a.big); },
       {AnyCommand()},
       HeldAnswer(),
       15000,
       qzLLERROR_INVALID},
      {"getCameraFlags",
       [](qzLLCommObject* o, Areas& a) { return o->getCameraFlags(&a.length); },
       {AnyCommand()},
       HeldAnswer(),
       15000,
       qzLLERROR_INVALID},
      {"setUILock",
       [](qzLLCommObject* o, Areas&) { return o->setUILock(1); },
       {AnyCommand()},
       HeldAnswer(),
       15000,
       qzLLERROR_INVALID},
      {"resetUILock",
       [](qzLLCommObject* o, Areas&) { return o->resetUILock(); },
       {AnyCommand()},
       HeldAnswer(),
       15000,
       qzLLERROR_INVALID},
      {"usbReadData",
       [&](qzLLCommObject* o, Areas& a) {
         // usbReadData needs a transfer opened first, so the row sends `message` with
         // usbMessagaTx. The AnyCommand and readAnnounce steps answer that send, and only the
         // following data read is held.
         EXPECT_EQ(
             o->usbMessagaTx(message.data(), static_cast<uint32_t>(message.size()), &a.length),
             qzOK);
         return o->usbReadData(a.big, 8);
       },
       {AnyCommand(), ReadBulk(64, readAnnounce)},
       HeldAnswer(),
       30000,
       qzLLERROR_PORT_FAILED},
      {"usbMessageTxRx",
       [&](qzLLCommObject* o, Areas& a) {
         // usbMessageTxRx does its own send and receive. AnyCommand takes the send, and the held
         // bulk-in answer is what it waits 180000 ms for.
         return o->usbMessageTxRx(message.data(), static_cast<uint32_t>(message.size()), a.big, 24);
       },
       {AnyCommand()},
       HeldAnswer(),
       180000,
       qzLLERROR_PORT_FAILED},
      {"usbMessagaTx",
       [&](qzLLCommObject* o, Areas& a) {
         // Only the announcement's answer is held here, so the wait measured is usbMessagaTx's
         // own.
         return o->usbMessagaTx(message.data(), static_cast<uint32_t>(message.size()), &a.length);
       },
       {AnyCommand()},
       HeldAnswer(),
       15000,
       qzLLERROR_PORT_FAILED},
      {"baseSetDevelopParamSetting",
       [](qzLLCommObject* o, Areas& a) { return o->baseSetDevelopParamSetting(4, a.big); },
       {AnyCommand()},
       HeldAnswer(),
       15000,
       qzLLERROR_INVALID},
      {"baseGetDevelopParamSetting",
       [](qzLLCommObject* o, Areas& a) { return o->baseGetDevelopParamSetting(4, a.big); },
       {AnyCommand()},
       HeldAnswer(),
       15000,
       qzLLERROR_INVALID},
      {"releaseControlEx",
       [](qzLLCommObject* o, Areas&) { return o->releaseControlEx(1, 0, nullptr, 0, nullptr); },
       {AnyCommand()},
       HeldAnswer(),
       15000,
       qzLLERROR_INVALID},
      {"releaseControlGetViewFinderData",
       [](qzLLCommObject* o, Areas& a) { return o->releaseControlGetViewFinderData(&a.length); },
       {AnyCommand()},
       HeldAnswer(),
       10000,
       qzLLERROR_PORT_FAILED},
      {"releaseControlGetReleaseData",
       [](qzLLCommObject* o, Areas& a) { return o->releaseControlGetReleaseData(1, 2, &a.length); },
       {AnyCommand()},
       HeldAnswer(),
       10000,
       qzLLERROR_PORT_FAILED},
      {"multiMsgNoParamA",
       [](qzLLCommObject* o, Areas&) { return o->multiMsgNoParamA(); },
       {AnyCommand()},
       HeldAnswer(),
       15000,
       qzLLERROR_INVALID},
      {"multiMsgNoParamB",
       [](qzLLCommObject* o, Areas&) { return o->multiMsgNoParamB(); },
       {AnyCommand()},
       HeldAnswer(),
       15000,
       qzLLERROR_INVALID},
      {"multiMsgNoParamC",
       [](qzLLCommObject* o, Areas&) { return o->multiMsgNoParamC(); },
       {AnyCommand()},
       HeldAnswer(),
       15000,
       qzLLERROR_INVALID},
      {"multiMsgValueA",
       [](qzLLCommObject* o, Areas&) { return o->multiMsgValueA(1); },
       {AnyCommand()},
       HeldAnswer(),
       15000,
       qzLLERROR_INVALID},
      {"multiMsgValueB",
       [](qzLLCommObject* o, Areas&) { return o->multiMsgValueB(1); },
       {AnyCommand()},
       HeldAnswer(),
       15000,
       qzLLERROR_INVALID},
      {"multiMsgBlock",
       [](qzLLCommObject* o, Areas& a) { return o->multiMsgBlock(4, a.big); },
       {AnyCommand()},
       HeldAnswer(),
       15000,
       qzLLERROR_INVALID},
      {"baseGetPrintData",
       [](qzLLCommObject* o, Areas& a) { return o->baseGetPrintData(&a.length); },
       {AnyCommand()},
       HeldAnswer(),
       10000,
       qzLLERROR_PORT_FAILED},
      {"getCameraRecords",
       [](qzLLCommObject* o, Areas& a) { return o->getCameraRecords(a.big, 0, nullptr); },
       {AnyCommand()},
       HeldAnswer(),
       15000,
       qzLLERROR_INVALID},
      {"getCustomizeData",
       [](qzLLCommObject* o, Areas& a) { return o->getCustomizeData(1, &a.length); },
       {AnyCommand()},
       HeldAnswer(),
       10000,
       qzLLERROR_PORT_FAILED},
      {"setCustomizeData announcement",
       [](qzLLCommObject* o, Areas& a) { return o->setCustomizeData(1, 2, 4, 3, a.big); },
       {AnyCommand()},
       HeldAnswer(),
       15000,
       qzLLERROR_PORT_FAILED},
      {"setCustomizeData data",
       [](qzLLCommObject* o, Areas& a) { return o->setCustomizeData(1, 2, 4, 3, a.big); },
       {AnyCommand(), ReadBulk(64, writeAccepted)},
       AnyBulkOut().Never(),
       30000,
       qzLLERROR_PORT_FAILED},
      {"negotiation: the camera's verdict",
       [](qzLLCommObject* o, Areas&) {
         // The row's first step expects register 0x11 to receive exactly these four values as
         // little-endian words. The verdict read that follows is the held request.
         const uint32_t values[4] = {1, 2, 3, 4};
         return o->QZUSB_SendSetNegotiationDataRequest(values);
       },
       {WriteRegister(0x11, Wire(0, 0, Cat({U32(1), U32(2), U32(3), U32(4)})))},
       HeldAnswer(),
       5000,
       qzLLERROR_PORT_FAILED},
  };
  // Each row reuses the same object and fixture clock. Settle at the end of the body prepares the
  // next row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The script is the row's immediate steps followed by its held step, so the held request is
    // always the last one the device sees.
    std::vector<Step> script = row.before;
    script.push_back(row.held);
    device_->Expect(script);
    // The cancellation count is taken before the call so the check below counts only this row's
    // withdrawal.
    const size_t cancelled = device_->Cancellations();
    Operation op(obj_, row.call);
    // The op.done() branch keeps this wait from hanging when an operation returns before reaching
    // the held request. The ASSERT_FALSE that follows reports that case.
    ASSERT_TRUE(AwaitCondition([&] { return device_->Stalled() == 1 || op.done(); }));
    ASSERT_FALSE(op.done()) << "ended before the held request";
    // The wait starts when the request went out; the clock has not moved since.
    const uint64_t sent = device_->Arrivals().back();
    // This waits until the operation has read the clock while blocked, so its timed wait has begun
    // before ObserveTimeOut moves the time.
    ASSERT_TRUE(AwaitClockReads(clock_));
    // "Still waiting" means stalled on the held step with no cancellation yet. A withdrawn request
    // is the sign that the operation gave up.
    const uint32_t result = ObserveTimeOut(clock_, op, sent, row.timeoutMs, [&] {
      return device_->Stalled() == 1 && device_->Cancellations() == cancelled;
    });
    EXPECT_EQ(result, row.result);
    // Exactly one cancellation is expected, so giving up must withdraw the held request once and
    // not repeatedly.
    EXPECT_EQ(device_->Cancellations(), cancelled + 1) << "the given-up request is withdrawn";
    EXPECT_EQ(device_->StepsLeft(), 0u);
    // The block mutex must be released on the time-out path as well, or every later row would find
    // it held.
    EXPECT_TRUE(MutexFree());
    Settle();
  }
}

// ---- Another thread holds the block mutex -----------------------------------------------

struct MutexSlot {
  const char* what;
  Call call;
  // Every slot expects 2 on a time-out except getCameraRecords, which expects
  // qzLLERROR_PORT_FAILED.
  uint32_t timeoutResult;  // 2, or the operation's own code
  const char* line;        // the operation's own line on a time-out, if it has one
};

// Every slot that starts by waiting for the block mutex.
std::vector<MutexSlot> MutexSlots() {
  // Statics again let captureless lambdas use them. kMessageLength is a non-static const
  // initialized from size(), so the two message lambdas capture it by value.
  static const uint8_t kSubtree[2] = {0, 0};
  static const char kList[] = "A.JPG\0";
  static const Bytes kMessage = Pc(0x12000099, 0x1234, {1});
  const uint32_t kMessageLength = static_cast<uint32_t>(kMessage.size());
  // Each `what` starts with a number that the abandoned-mutex test reads with atoi to pick out 19
  // and 20. The number must stay the first thing in the name.
  return {
      {"1 disconnect", [](qzLLCommObject* o, Areas&) { return o->disconnect(); }, 2, nullptr},
      {"3 getDrives", [](qzLLCommObject* o, Areas& a) { return o->getDrives(a.big, &a.count); }, 2,
       nullptr},
      {"4 reservedOperation",
       [](qzLLCommObject* o, Areas&) { return o->reservedOperation(1, 2, 3); }, 2, nullptr},
      {"5 baseStringRequest",
       [](qzLLCommObject* o, Areas&) { return o->baseStringRequest("x", 0, 0); }, 2, nullptr},
      {"6 getDir", [](qzLLCommObject* o, Areas& a) { return o->getDir(kSubtree, &a.length); }, 2,
       nullptr},
      {"7 baseCreateDir", [](qzLLCommObject* o, Areas&) { return o->baseCreateDir("\\D"); }, 2,
       nullptr},
      {"8 baseRemoveDir", [](qzLLCommObject* o, Areas&) { return o->baseRemoveDir("\\D"); }, 2,
       nullptr},
      {"9 getFile", [](qzLLCommObject* o, Areas& a) { return o->getFile("\\F", &a.length); }, 2,
       "WaitForSingleObject err in getFile"},
      {"10 getJpegParsingHeader",
       [](qzLLCommObject* o, Areas& a) { return o->getJpegParsingHeader("\\F", &a.length); }, 2,
       "WaitForSingleObject err in getJpegParsingHeader"},
      {"11 putFile", [](qzLLCommObject* o, Areas& a) { return o->putFile("\\F", 4, 0, a.big); }, 2,
       "WaitForSingleObject err"},
      {"12 baseDeleteFiles", [](qzLLCommObject* o, Areas&) { return o->baseDeleteFiles(kList); }, 2,
       nullptr},
      {"13 baseSetFileAttributes",
       [](qzLLCommObject* o, Areas&) { return o->baseSetFileAttributes(kList, 1); }, 2, nullptr},
      {"14 baseSetFileTimes",
       [](qzLLCommObject* o, Areas&) { return o->baseSetFileTimes(kList, 1); }, 2, nullptr},
      {"15 getCameraInfo", [](qzLLCommObject* o, Areas& a) { return o->getCameraInfo(9, a.big); },
       2, nullptr},
      {"16 setCameraInfo", [](qzLLCommObject* o, Areas& a) { return o->setCameraInfo(5, a.big); },
       2, nullptr},
      {"17 setNotificationCallback",
       [](qzLLCommObject* o, Areas&) {
         // The callback is a captureless lambda converted to a function pointer. The mutex test
         // then checks m_notificationCB stayed null, so a timed-out call must not install it.
         return o->setNotificationCallback(
             [](uint32_t, const void*, uint32_t, uintptr_t) -> uint32_t { return 0; }, 5);
       },
       2, nullptr},
      {"18 getModelDescrip", [](qzLLCommObject* o, Areas& a) { return o->getModelDescrip(a.big); },
       2, "Err mutex in qzLLCommObject::getModelDescrip."},
      {"19 usbReadData without an open transfer",
       [](qzLLCommObject* o, Areas& a) { return o->usbReadData(a.big, 4); }, 2,
       " m_total_data_length == 0 && WaitForSingleObject(m_mutex, "
       "kTimeOutForLLFunctionIsFinished) err"},
      {"20 usbWriteData",
       [](qzLLCommObject* o, Areas& a) { return o->usbWriteData(a.big, 4, a.big + 64, 28); }, 2,
       "WaitForSingleObject err"},
      {"23 setUILock", [](qzLLCommObject* o, Areas&) { return o->setUILock(1); }, 2,
       "WaitForSingleObject err in setUILock"},
      {"24 resetUILock", [](qzLLCommObject* o, Areas&) { return o->resetUILock(); }, 2, nullptr},
      {"25 baseSetDevelopParamSetting",
       [](qzLLCommObject* o, Areas& a) { return o->baseSetDevelopParamSetting(4, a.big); }, 2,
       nullptr},
      {"26 baseGetDevelopParamSetting",
       [](qzLLCommObject* o, Areas& a) { return o->baseGetDevelopParamSetting(4, a.big); }, 2,
       nullptr},
      {"27 getCameraFlags",
       [](qzLLCommObject* o, Areas& a) { return o->getCameraFlags(&a.length); }, 2, nullptr},
      {"28 releaseControlEx",
       [](qzLLCommObject* o, Areas&) { return o->releaseControlEx(1, 0, nullptr, 0, nullptr); }, 2,
       "WaitForSingleObject err in qzLLCommObject::releaseControlEx()."},
      {"29 releaseControlGetViewFinderData",
       [](qzLLCommObject* o, Areas& a) { return o->releaseControlGetViewFinderData(&a.length); }, 2,
       nullptr},
      {"30 releaseControlGetReleaseData",
       [](qzLLCommObject* o, Areas& a) { return o->releaseControlGetReleaseData(1, 2, &a.length); },
       2, "WaitForSingleObject err in releaseControlGetReleaseData"},
      {"32 usbMessageTxRx",
       [kMessageLength](qzLLCommObject* o, Areas& a) {
         return o->usbMessageTxRx(kMessage.data(), kMessageLength, a.big, 24);
       },
       2, "WaitForSingleObject err"},
      {"33 usbMessagaTx",
       [kMessageLength](qzLLCommObject* o, Areas& a) {
         return o->usbMessagaTx(kMessage.data(), kMessageLength, &a.length);
       },
       2, "WaitForSingleObject err"},
      {"34 multiMsgNoParamA", [](qzLLCommObject* o, Areas&) { return o->multiMsgNoParamA(); }, 2,
       nullptr},
      {"35 multiMsgNoParamB", [](qzLLCommObject* o, Areas&) { return o->multiMsgNoParamB(); }, 2,
       nullptr},
      {"36 multiMsgNoParamC", [](qzLLCommObject* o, Areas&) { return o->multiMsgNoParamC(); }, 2,
       nullptr},
      {"37 multiMsgValueA", [](qzLLCommObject* o, Areas&) { return o->multiMsgValueA(1); }, 2,
       nullptr},
      {"38 multiMsgValueB", [](qzLLCommObject* o, Areas&) { return o->multiMsgValueB(1); }, 2,
       nullptr},
      {"39 multiMsgBlock", [](qzLLCommObject* o, Areas& a) { return o->multiMsgBlock(4, a.big); },
       2, nullptr},
      {"40 baseGetPrintData",
       [](qzLLCommObject* o, Areas& a) { return o->baseGetPrintData(&a.length); }, 2, nullptr},
      {"41 openFile", [](qzLLCommObject* o, Areas& a) { return o->openFile("\\F", &a.length); }, 2,
       nullptr},
      {"42 readFile", [](qzLLCommObject* o, Areas& a) { return o->readFile(1, 8, &a.length); }, 2,
       nullptr},
      {"43 seekFile", [](qzLLCommObject* o, Areas&) { return o->seekFile(1, 2, 0); }, 2, nullptr},
      {"44 closeFile", [](qzLLCommObject* o, Areas&) { return o->closeFile(1); }, 2, nullptr},
      {"45 putFileEx",
       [](qzLLCommObject* o, Areas& a) { return o->putFileEx("\\F", 4, 2, 0, a.big); }, 2,
       "WaitForSingleObject err"},
      {"46 getCameraRecords",
       [](qzLLCommObject* o, Areas& a) { return o->getCameraRecords(a.big, 0, nullptr); },
       qzLLERROR_PORT_FAILED, nullptr},
      {"47 getCustomizeData",
       [](qzLLCommObject* o, Areas& a) { return o->getCustomizeData(1, &a.length); }, 2, nullptr},
      {"48 setCustomizeData",
       [](qzLLCommObject* o, Areas& a) { return o->setCustomizeData(1, 2, 4, 3, a.big); }, 2,
       nullptr},
  };
}

// Each slot waits 30000 ms for a mutex that another thread holds and then gives up
// without sending anything (the script is empty) and without changing the object.
TEST_F(TimeOuts, EverySlotWaits30000msForTheBlockMutexAndGivesUpWithItsOwnResultAndLine) {
  // `held` tells the test the holder owns the mutex. `release` lets the holder let go after all
  // slots have run.
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    // wait(0) is granted at once on a free mutex. The holder is a separate thread, so each
    // operation's wait on its own thread has to wait out the full time-out.
    ASSERT_EQ(obj_->m_mutex->wait(0), plat::WaitResult::kGranted);
    held.store(true);
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    obj_->m_mutex->release();
  });
  // No slot may start before the holder owns the mutex, or the operation could obtain it and take
  // its normal path.
  ASSERT_TRUE(AwaitCondition([&] { return held.load(); }));
  for (const MutexSlot& slot : MutexSlots()) {
    SCOPED_TRACE(slot.what);
    // The log is cleared per slot so Logged below matches only this slot's lines.
    log_.Clear();
    // The start time is read before the operation thread exists. The clock does not move until
    // ObserveTimeOut, so the 30000 ms are counted from here.
    const uint64_t start = clock_.peek_ms();
    Operation op(obj_, slot.call);
    // Two reads: the wait has noted its start and looked at the time once more.
    ASSERT_TRUE(AwaitClockReads(clock_));
    // There is no device to observe, so `waiting` is always true. The op.done() checks inside
    // ObserveTimeOut decide whether the operation waited and then ended.
    const uint32_t result = ObserveTimeOut(clock_, op, start, 30000, [] { return true; });
    EXPECT_EQ(result, slot.timeoutResult);
    if (slot.line != nullptr) {
      EXPECT_TRUE(Logged(slot.line)) << slot.line;
    }
    // A slot that times out on the mutex must leave the callback and both ready flags as they
    // were, which is unset after the fixture's setup.
    EXPECT_EQ(obj_->m_notificationCB, nullptr);
    EXPECT_EQ(obj_->m_readDataRadyFlag, 0u);
    EXPECT_EQ(obj_->m_writeDataRadyFlag, 0u);
  }
  release.store(true);
  // The mutex is released only after every slot has run. Joining after that keeps the holder from
  // outliving the test.
  holder.join();
}

// A block mutex whose owner ended without releasing it is granted: every operation goes
// on as after a normal wait (here to a closed port, so that nothing is sent) and gives
// the mutex back; only the data-phase operations take nothing but a normal grant.
TEST_F(TimeOuts, AnAbandonedBlockMutexLetsOrdinaryOperationsProceed) {
  // With the port closed, every operation that gets past the mutex fails at the transport without
  // sending anything, so no device script is needed.
  obj_->ScanMngrClosePort();
  for (const MutexSlot& slot : MutexSlots()) {
    SCOPED_TRACE(slot.what);
    // This thread takes the mutex and ends without releasing it, which leaves it abandoned. The
    // join guarantees the owner has ended before the slot calls in.
    std::thread([&] { ASSERT_EQ(obj_->m_mutex->wait(0), plat::WaitResult::kGranted); }).join();
    log_.Clear();
    Areas areas;
    const uint32_t result = slot.call(obj_, areas);
    // atoi stops at the first space, so "19 usbReadData ..." gives 19.
    const int number = std::atoi(slot.what);
    if (number == 19 || number == 20) {
      // Slots 19 (usbReadData) and 20 (usbWriteData) must report qzBLOCK_MUTEX_TIMEOUT on an
      // abandoned mutex.
      EXPECT_EQ(result, qzBLOCK_MUTEX_TIMEOUT);
    } else {
      // Every other slot must neither return its time-out result nor log its time-out line. Either
      // would show the abandoned grant was treated as a failed wait.
      EXPECT_NE(result, slot.timeoutResult) << "treated the abandoned mutex as not obtained";
      if (slot.line != nullptr) {
        EXPECT_FALSE(Logged(slot.line)) << slot.line;
      }
    }
    // Whether the slot proceeded or refused, the abandoned mutex must end up free again, or the
    // next slot would face a held mutex.
    EXPECT_TRUE(MutexFree()) << "given back";
    // Slot 17 may have installed a callback. It is cleared so the next slot starts without one.
    obj_->_SetNotificationCB(nullptr, 0);
    Settle();
  }
}

}  // namespace
}  // namespace rapitest
