// The Remote API command layer: message layouts, the dispatcher's choice of exchange,
// the response checks, the data phases and the driver stack's own messages.
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "demem.h"
#include "rapi_fixture.h"

namespace rapitest {
namespace {

// _CreatePCMessage puts a 16-byte header before the data, so 3 data bytes make a 19-byte block and
// 4 make 20; DEmem_GetSize reports the whole block, and Pc builds the expected header and payload
// to compare byte for byte.
TEST(PCMessage, HeaderPayloadAndReceiveBuffer) {
  const uint8_t data[3] = {0xA1, 0xB2, 0xC3};
  uint8_t* m = qzLLCommObject::_CreatePCMessage(2, data, 3, 0x11000005, 0xDEADBEEF);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(DEmem_GetSize(m), 19u);
  EXPECT_EQ(Bytes(m, m + 19), Pc(0x11000005, 0xDEADBEEF, {0xA1, 0xB2, 0xC3}));
  DEmem_Free(m);

  // Without data the payload stays zero.
  m = qzLLCommObject::_CreatePCMessage(2, nullptr, 4, 0x12000001, 7);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Bytes(m, m + 20), Pc(0x12000001, 7, {0, 0, 0, 0}));
  DEmem_Free(m);

  // size starts at 99 so the test sees it overwritten: 8 data bytes plus a 20-byte response header
  // give 28, and the whole block comes back zeroed.
  uint32_t size = 99;
  uint8_t* r = qzLLCommObject::_AllocReceiveMessageBuffer(8, &size);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(size, 28u);
  EXPECT_EQ(Bytes(r, r + 28), Bytes(28, 0));
  DEmem_Free(r);

  // The two forced allocation failures are used up one per call, in order; the receive-buffer call
  // also sets *size to 0 and logs its failure, which LogCapture collects for this scope.
  testsupport::LogCapture log;
  camlink::testing::fail_next_allocations(2);
  EXPECT_EQ(qzLLCommObject::_CreatePCMessage(2, data, 3, 1, 1), nullptr);
  EXPECT_EQ(qzLLCommObject::_AllocReceiveMessageBuffer(8, &size), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(log.Contains("Memory alloc failed in _AllocReceiveMessageBuffer()."));
}

// 4 threads × 20000 tags = 80000 values; a set of exactly that size proves no tag repeats within
// or across threads, and the count of 0 shows zero is never handed out.
TEST(TransactionTag, NeverZeroAndDistinctAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::vector<std::vector<uint32_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, t] {
      // Each thread appends only to its own vector in seen, so the vectors need no lock; they are
      // read only after every join.
      for (int i = 0; i < kPerThread; ++i) seen[t].push_back(qzLLCommObject::_NewTransactionTag());
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint32_t> all;
  for (const auto& v : seen) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), size_t{kThreads} * kPerThread);
  EXPECT_EQ(all.count(0), 0u);
}

// A DEmem receive buffer of `size` bytes holding `bytes` at its start.
uint8_t* ReceiveBlock(uint32_t size, const Bytes& bytes) {
  // Calloc zeroes whatever the copy does not reach, and the copy is clipped to size, so a reply
  // longer than the buffer is cut rather than overrunning it.
  uint8_t* b = DEmem_Calloc(size);
  std::memcpy(b, bytes.data(), std::min<size_t>(size, bytes.size()));
  return b;
}

// The buffer must be exactly the 20-byte header plus the expected data, here 20 + 4 = 24: 25 and
// 23 both give qzLLERROR_NO_MEMORY with the range log. The checks run size, then errCode, then
// MessageId, which is why the camera-error case returns 0x8C despite its wrong id.
TEST(ResponseCheck, SizeErrCodeIdAndCopy) {
  struct Case {
    const char* what;
    uint32_t size;  // of the receive buffer, for 4 expected data bytes
    uint32_t id;
    uint32_t err;
    uint32_t expected;
    bool copied;
  };
  const Case cases[] = {
      {"exact size accepted", 24, 0x22000008, 0, qzOK, true},
      {"one byte larger refused", 25, 0x22000008, 0, qzLLERROR_NO_MEMORY, false},
      {"smaller cannot hold the data", 23, 0x22000008, 0, qzLLERROR_NO_MEMORY, false},
      {"errCode before MessageId", 24, 0x12345678, 0x8C, 0x8C, false},
      {"wrong MessageId", 24, 0x22000009, 0, qzLLERROR_INVALID, false},
      {"empty buffer of a failed exchange", 24, 0, 0, qzLLERROR_INVALID, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::LogCapture log;
    const Bytes reply =
        c.id == 0 ? Bytes(24, 0) : Response(c.id, 1, c.err, {0x11, 0x22, 0x33, 0x44});
    uint8_t* r = ReceiveBlock(c.size, reply);
    // Filled with 0xEE so that any byte written by a refused check shows up in the comparison.
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(qzLLCommObject::_GetDataFromMesssage(out, r, 0x22000008, 4), c.expected);
    EXPECT_EQ(Bytes(out, out + 4), c.copied ? Bytes({0x11, 0x22, 0x33, 0x44}) : Bytes(4, 0xEE));
    EXPECT_EQ(log.Contains("Message size is out of range in _GetDataFromMesssage()."),
              c.expected == qzLLERROR_NO_MEMORY);
    DEmem_Free(r);
  }
  // No destination: checked, nothing copied.
  uint8_t* r = ReceiveBlock(20, Response(0x21000005, 1, 0));
  EXPECT_EQ(qzLLCommObject::_GetDataFromMesssage(nullptr, r, 0x21000005, 0), qzOK);
  DEmem_Free(r);
}

// The extended form has seven 4-byte words before the data, a 28-byte header, so 2 data bytes need
// 30; here the fourth argument is the control code (7) and the fifth the data length (2).
TEST(ResponseCheck, ExtendedFormChecksTheEchoedControlCode) {
  struct Case {
    const char* what;
    uint32_t size;
    uint32_t id;
    uint32_t err;
    uint32_t echoed;
    uint32_t expected;
    const char* line;
  };
  const Case cases[] = {
      {"accepted", 30, 0x22000013, 0, 7, qzOK, nullptr},
      {"one byte larger", 31, 0x22000013, 0, 7, qzLLERROR_NO_MEMORY,
       "Message size is out of range in _GetDataFromMesssage()."},
      {"camera error", 30, 0x22000013, 0x41, 9, 0x41,
       "pHeader->errCode != qzOK in _GetDataFromMesssage()."},
      {"wrong id", 30, 0x22000014, 0, 7, qzLLERROR_INVALID,
       "pHeader->MessageId != messageID in _GetDataFromMesssage()."},
      {"other control code", 30, 0x22000013, 0, 8, qzLLERROR_INVALID,
       "pHeader->echoedBackControlCode != controlCode in _GetDataFromMesssage()."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::LogCapture log;
    // The message id is the second word, errCode the fifth and the echoed control code the sixth;
    // each case changes one of them or the buffer size, and the checks run size, errCode, id, then
    // echoed code.
    uint8_t* r = ReceiveBlock(c.size, Cat({U32(2), U32(c.id), U32(30), U32(1), U32(c.err),
                                           U32(c.echoed), U32(0xFFFF), Bytes{0x5A, 0x5B}}));
    uint8_t out[2] = {0, 0};
    EXPECT_EQ(qzLLCommObject::_GetDataFromMesssage(out, r, 0x22000013, 7, 2), c.expected);
    EXPECT_EQ(Bytes(out, out + 2), c.expected == qzOK ? Bytes({0x5A, 0x5B}) : Bytes(2, 0));
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(c.line));
    }
    DEmem_Free(r);
  }
}

using CommandLayer = RapiFixture;

// The dispatcher looks only at bits 31 and 30 of the control code; 0xC0000001 has both set and
// still takes the stream-in path, so bit 31 decides first.
TEST_F(CommandLayer, DispatcherPicksTheExchangeByTheDirectionBits) {
  const Bytes pc = Pc(0x11000001, 5, {1, 2, 3, 4});

  // Bit 31 (also with bit 30): stream-in; the reply receives the announced length.
  for (uint32_t code : {0x80000006u, 0xC0000001u}) {
    device_->Expect(StreamIn(pc, 1234));
    uint32_t announced = 0;
    EXPECT_EQ(obj_->qzlUSBSendRemoteAPICommand(code, 999, pc.data(), 20, &announced, 4, 10000),
              qzOK);
    EXPECT_EQ(announced, 1234u);
  }

  // Bit 30: only the announcement, with the data phase's length; the message is not sent.
  device_->Expect(StreamOut(Bytes(100, 0), 0x77));  // announcement of 100 bytes only
  uint32_t cameraCode = 0;
  EXPECT_EQ(obj_->qzlUSBSendRemoteAPICommand(0x40000007, 100, pc.data(), 20, &cameraCode, 4, 15000),
            qzOK);
  EXPECT_EQ(cameraCode, 0x77u);

  // Neither: request and response; the reply buffer gets the whole response message.
  const Bytes response = Response(0x21000001, 5, 0, {9, 8});
  // 22 bytes are the 20-byte response header plus 2 data bytes; the plain exchange copies the
  // whole response, header included, into the reply.
  device_->Expect(Plain(pc, response));
  Bytes reply(22, 0);
  EXPECT_EQ(obj_->qzlUSBSendRemoteAPICommand(0x3C, 999, pc.data(), 20, reply.data(), 22, 15000),
            qzOK);
  EXPECT_EQ(reply, response);
}

// A refused send in the plain exchange is logged as error 2000002, yet baseCreateDir returns
// qzLLERROR_INVALID, the result of checking the reply it never filled; the mutex is given back
// either way.
TEST_F(CommandLayer, FailedPlainExchangeLogsTheSendErrorAndReturnsTheCheck) {
  const uint32_t tag = kTag;
  device_->Expect({Send(0x0201, Pc(0x11000005, tag, Text("\\DCIM"))).Refused()});
  EXPECT_EQ(obj_->baseCreateDir("\\DCIM"), qzLLERROR_INVALID);
  EXPECT_TRUE(Logged("qzlUSBSendRemoteAPICommand has error(2000002) in baseCreateDir()."));
  EXPECT_TRUE(MutexFree());
}

// getFile announcing 10 bytes, read as 4, 4 and 2: only the last read completes the
// phase and gives the mutex back; meanwhile another thread's operation times out.
TEST_F(CommandLayer, AnnouncedDataKeepsTheMutexUntilTheLastRead) {
  // The stream-in announces 10 bytes, and the three bulk reads of 4, 4 and 2 are queued for the
  // reads below.
  const uint32_t tag = kTag;
  device_->Expect(
      Join({StreamIn(Pc(0x11000001, tag, Cat({U32(0), U32(0x1400), Text("\\A.JPG")})), 10),
            {ReadBulk(4, {1, 2, 3, 4}), ReadBulk(4, {5, 6, 7, 8}), ReadBulk(2, {9, 10})}}));
  uint32_t length = 0;
  ASSERT_EQ(obj_->getFile("\\A.JPG", &length), qzOK);
  EXPECT_EQ(length, 10u);
  // m_total_data_length and m_readDataRadyFlag now mark an open read phase, and the mutex taken by
  // getFile stays held across it.
  EXPECT_EQ(obj_->m_total_data_length, 10u);
  EXPECT_EQ(obj_->m_readDataRadyFlag, 1u);

  // Another thread waits the whole 30 s and gets 2 without sending anything.
  uint32_t other = 0;
  // The held mutex makes baseCreateDir give up with qzBLOCK_MUTEX_TIMEOUT without any USB traffic.
  RunWhileClockRuns(clock_, [&] { other = obj_->baseCreateDir("\\X"); });
  EXPECT_EQ(other, qzBLOCK_MUTEX_TIMEOUT);

  // A read without a buffer is refused and leaves the phase as it was.
  EXPECT_EQ(obj_->usbReadData(nullptr, 4), qzLLERROR_INVALID);
  // m_read_data_length counts bytes read so far in the phase; a refused read adds nothing.
  EXPECT_EQ(obj_->m_read_data_length, 0u);

  uint8_t buf[10] = {};
  EXPECT_EQ(obj_->usbReadData(buf, 4), qzOK);
  EXPECT_FALSE(MutexFree());
  EXPECT_EQ(obj_->usbReadData(buf + 4, 4), qzOK);
  EXPECT_FALSE(MutexFree());
  // 4 + 4 = 8 of the 10 announced bytes: the phase is still open, so the mutex stays held until
  // the last 2 bytes reach 10.
  EXPECT_EQ(obj_->m_read_data_length, 8u);
  EXPECT_EQ(obj_->usbReadData(buf + 8, 2), qzOK);
  EXPECT_TRUE(MutexFree());
  EXPECT_EQ(obj_->m_total_data_length, 0u);
  EXPECT_EQ(obj_->m_readDataRadyFlag, 0u);
  EXPECT_EQ(Bytes(buf, buf + 10), Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

  // The phase is over: a further read is refused and leaves the mutex free.
  EXPECT_EQ(obj_->usbReadData(buf, 1), qzNO_DATA_PHASE);
  // The log line is matched as the code writes it, leading space included.
  EXPECT_TRUE(Logged(" m_readDataRadyFlag != TRUE err"));
  EXPECT_TRUE(MutexFree());
}

// readFile announces 8 bytes; the first read of 4 is refused at the device yet still adds 4 to
// m_read_data_length, so the second read of 4 reaches 8, ends the phase and frees the mutex.
TEST_F(CommandLayer, FailedReadStillCountsTowardsThePhase) {
  const uint32_t tag = kTag;
  device_->Expect(Join({StreamIn(Pc(0x11000015, tag, Cat({U32(3), U32(0x1400), U32(8)})), 8),
                        {ReadBulk(4, {}).Refused(), ReadBulk(4, {1, 2, 3, 4})}}));
  uint32_t length = 0;
  ASSERT_EQ(obj_->readFile(3, 8, &length), qzOK);
  uint8_t buf[4];
  EXPECT_EQ(obj_->usbReadData(buf, 4), qzLLERROR_PORT_FAILED);
  EXPECT_EQ(obj_->m_read_data_length, 4u);
  EXPECT_FALSE(MutexFree());
  EXPECT_EQ(obj_->usbReadData(buf, 4), qzOK);
  EXPECT_TRUE(MutexFree());
}

// No stream-out operation has opened a write phase, so the call returns qzNO_DATA_PHASE at once
// and takes nothing.
TEST_F(CommandLayer, WriteOutsideAStreamOutOperationIsRefused) {
  uint8_t reply[28];
  EXPECT_EQ(obj_->usbWriteData("x", 1, reply, sizeof reply), qzNO_DATA_PHASE);
  EXPECT_TRUE(Logged("m_writeDataRadyFlag != TRUE err"));
  EXPECT_TRUE(MutexFree());
}

// usbReadData and usbWriteData accept only a normal grant: before the first connect
// (no mutex) and after an abandoned owner they return 2, and keep nothing.
TEST_F(CommandLayer, DataPhaseOperationsNeedANormalGrant) {
  // Both flags are set directly with a total length of 0, so the data operations try to take the
  // mutex themselves.
  obj_->m_readDataRadyFlag = 1;
  obj_->m_writeDataRadyFlag = 1;
  // The helper thread takes the mutex and ends without releasing it, leaving an abandoned owner;
  // the next grant is therefore not a normal one and is refused with 2, yet the mutex is freed.
  std::thread([&] { ASSERT_EQ(obj_->m_mutex->wait(0), plat::WaitResult::kGranted); }).join();
  uint8_t buf[4];
  EXPECT_EQ(obj_->usbReadData(buf, 4), qzBLOCK_MUTEX_TIMEOUT);
  EXPECT_TRUE(
      Logged(" m_total_data_length == 0 && WaitForSingleObject(m_mutex, "
             "kTimeOutForLLFunctionIsFinished) err"));
  EXPECT_TRUE(MutexFree());

  std::thread([&] { ASSERT_EQ(obj_->m_mutex->wait(0), plat::WaitResult::kGranted); }).join();
  EXPECT_EQ(obj_->usbWriteData(buf, 4, buf, 4), qzBLOCK_MUTEX_TIMEOUT);
  EXPECT_TRUE(Logged("WaitForSingleObject err"));
  EXPECT_TRUE(MutexFree());

  // With no mutex object at all both operations return 2 as well.
  obj_->m_mutex.reset();
  EXPECT_EQ(obj_->usbReadData(buf, 4), qzBLOCK_MUTEX_TIMEOUT);
  EXPECT_EQ(obj_->usbWriteData(buf, 4, buf, 4), qzBLOCK_MUTEX_TIMEOUT);
}

TEST_F(CommandLayer, MessageTxRxPassesTheResponseThroughUnexamined) {
  const Bytes request = Pc(0x12000099, 0x1234, {7, 7});
  // 0x55 sits in the errCode field, yet usbMessageTxRx returns qzOK and copies the response
  // unchanged.
  const Bytes response = Response(0x22000099, 0x1234, 0x55, {1});  // camera error inside
  device_->Expect(Plain(request, response));
  Bytes reply(response.size(), 0);
  EXPECT_EQ(obj_->usbMessageTxRx(request.data(), static_cast<uint32_t>(request.size()),
                                 reply.data(), static_cast<uint32_t>(reply.size())),
            qzOK);
  EXPECT_EQ(reply, response);
  EXPECT_TRUE(MutexFree());

  // A refused register write fails the exchange with qzLLERROR_PORT_FAILED and the send-error log.
  device_->Expect({WriteRegister(0x10, Wire(0x0201, 0, request)).Refused()});
  EXPECT_EQ(obj_->usbMessageTxRx(request.data(), static_cast<uint32_t>(request.size()),
                                 reply.data(), static_cast<uint32_t>(reply.size())),
            qzLLERROR_PORT_FAILED);
  EXPECT_TRUE(Logged("qzlUSBSendRemoteAPICommand has error(2000002) in qzlUSBMessageTxRx()."));

  // The one forced failure hits the DEmem_Calloc in usbMessageTxRx, giving qzLLERROR_NO_MEMORY;
  // the mutex is still given back.
  camlink::testing::fail_next_allocations(1);
  EXPECT_EQ(obj_->usbMessageTxRx(request.data(), static_cast<uint32_t>(request.size()),
                                 reply.data(), static_cast<uint32_t>(reply.size())),
            qzLLERROR_NO_MEMORY);
  EXPECT_TRUE(Logged("DEmem_Calloc has error in qzlUSBMessageTxRx()."));
  EXPECT_TRUE(MutexFree());
}

// usbMessagaTx gives the mutex back before its data phase; with an announced length of
// 0 reads stay allowed, and each read then takes and gives back the mutex itself.
TEST_F(CommandLayer, MessagaTxReleasesTheMutexBeforeItsDataPhase) {
  const Bytes request = Pc(0x11000001, 0x99, {1});
  device_->Expect(Join({StreamIn(request, 6), {ReadBulk(6, {1, 2, 3, 4, 5, 6})}}));
  uint32_t length = 0;
  ASSERT_EQ(obj_->usbMessagaTx(request.data(), static_cast<uint32_t>(request.size()), &length),
            qzOK);
  EXPECT_EQ(length, 6u);
  // The mutex is free right after usbMessagaTx returns, although 6 announced bytes are still
  // unread.
  EXPECT_TRUE(MutexFree());
  uint8_t buf[6];
  EXPECT_EQ(obj_->usbReadData(buf, 6), qzOK);
  // One read of all 6 bytes completes the phase and clears the flag.
  EXPECT_EQ(obj_->m_readDataRadyFlag, 0u);
  EXPECT_TRUE(MutexFree());

  device_->Expect(StreamIn(request, 0));
  // length starts at 99 so the announced 0 is seen to overwrite it.
  length = 99;
  ASSERT_EQ(obj_->usbMessagaTx(request.data(), static_cast<uint32_t>(request.size()), &length),
            qzOK);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(obj_->m_readDataRadyFlag, 1u);
  EXPECT_EQ(obj_->m_total_data_length, 0u);
  // With nothing announced the read waits for the mutex like any operation: while
  // another thread holds it, the read gives up after 30 s without reading.
  {
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    // The holder takes the mutex and spins until told to release; the main thread waits for held
    // first, so the read surely meets a held mutex.
    std::thread holder([&] {
      ASSERT_EQ(obj_->m_mutex->wait(0), plat::WaitResult::kGranted);
      held.store(true);
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      obj_->m_mutex->release();
    });
    while (!held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    uint32_t waited = 0;
    RunWhileClockRuns(clock_, [&] { waited = obj_->usbReadData(buf, 3); });
    release.store(true);
    holder.join();
    EXPECT_EQ(waited, qzBLOCK_MUTEX_TIMEOUT);
    // After the timeout the phase stays open, which is why the next read of 3 bytes still goes
    // through.
    EXPECT_EQ(obj_->m_readDataRadyFlag, 1u) << "the phase stays open";
  }
  device_->Expect({ReadBulk(3, {7, 8, 9})});
  EXPECT_EQ(obj_->usbReadData(buf, 3), qzOK);
  EXPECT_EQ(Bytes(buf, buf + 3), Bytes({7, 8, 9}));
  EXPECT_TRUE(MutexFree());
}

// usbMessagaTx's own failures: no memory for the copy of the message, and a failed
// exchange; neither opens a data phase, and both give the mutex back.
TEST_F(CommandLayer, MessagaTxFailuresOpenNoPhase) {
  const Bytes request = Pc(0x11000001, 0x99, {1});
  // length starts at 77 to show that neither failure writes it.
  uint32_t length = 77;
  camlink::testing::fail_next_allocations(1);
  EXPECT_EQ(obj_->usbMessagaTx(request.data(), static_cast<uint32_t>(request.size()), &length),
            qzLLERROR_NO_MEMORY);
  EXPECT_TRUE(Logged("DEmem_Calloc has error in qzlUSBMessageTxRx()."));
  EXPECT_EQ(length, 77u);
  EXPECT_EQ(obj_->m_readDataRadyFlag, 0u);
  EXPECT_TRUE(MutexFree());

  // The reply is taken in one 64-byte bulk read; its category is not the one the exchange expects,
  // so the exchange fails with qzLLERROR_PORT_FAILED.
  device_->Expect({Send(0x0202, request), ReadBulk(64, Wire(0x0301, 6))});  // wrong category
  EXPECT_EQ(obj_->usbMessagaTx(request.data(), static_cast<uint32_t>(request.size()), &length),
            qzLLERROR_PORT_FAILED);
  EXPECT_TRUE(Logged("qzlUSBSendRemoteAPICommand has error(2000002) in qzlUSBMessageTxRx()."));
  EXPECT_EQ(length, 77u);
  EXPECT_EQ(obj_->m_readDataRadyFlag, 0u);
  EXPECT_EQ(obj_->m_total_data_length, 0u);
  EXPECT_TRUE(MutexFree());
}

TEST_F(CommandLayer, OperationsWaitForAHeldMutexAndReturn2) {
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    ASSERT_EQ(obj_->m_mutex->wait(0), plat::WaitResult::kGranted);
    held.store(true);
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    obj_->m_mutex->release();
  });
  while (!held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  uint32_t r1 = 0, r2 = 0, r3 = 0;
  uint32_t length = 0;
  // Each of the three operations meets the held mutex in turn and returns 2; only getFile's log
  // line is checked.
  RunWhileClockRuns(clock_, [&] {
    r1 = obj_->usbMessageTxRx("x", 1, &length, 4);
    r2 = obj_->getFile("\\A", &length);
    r3 = obj_->usbMessagaTx("x", 1, &length);
  });
  release.store(true);
  holder.join();
  EXPECT_EQ(r1, qzBLOCK_MUTEX_TIMEOUT);
  EXPECT_EQ(r2, qzBLOCK_MUTEX_TIMEOUT);
  EXPECT_EQ(r3, qzBLOCK_MUTEX_TIMEOUT);
  EXPECT_TRUE(Logged("WaitForSingleObject err in getFile"));
}

}  // namespace
}  // namespace rapitest
