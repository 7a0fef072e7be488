// Remote release control and auxiliary data against a scripted camera: the request bytes
// of each slot, reply checks, data phases and the limits of customize data and records.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camlink/qzLLCommObject.h"
#include "camsim/camsim.h"
#include "demem.h"
#include "notification.h"
#include "notification_support.h"
#include "platform/clock.h"
#include "platform/still_image.h"
#include "support/log_capture.h"
#include "support/scripted_device.h"
#include "support/unreadable_memory.h"

namespace {

using notifytest::Bytes;
using notifytest::PutU32;
using testsupport::ReadBulk;
using testsupport::ReadRegister;
using testsupport::ScriptedDevice;
using testsupport::Step;
using testsupport::TransportMessage;
using testsupport::WriteBulk;
using testsupport::WriteRegister;

// Assembles a 32-bit value from four bytes, least significant first, starting at offset `at`; `b`
// must hold at least at + 4 bytes. For example, bytes {0x0D, 0, 0, 0} at offset 16 give 13.
uint32_t U32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Each word takes four consecutive bytes, written in list order by PutU32. For example, Words({0,
// 5120}) gives 8 bytes with 5120 in the second slot.
Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes b(words.size() * 4);
  size_t i = 0;
  for (uint32_t w : words) PutU32(b.data() + 4 * i++, w);
  return b;
}

// Hands every request on to the scripted device and keeps the bytes the library sent
// (the scripted device checks order and lengths; the tests read the messages here,
// since their TransactionTag is not known in advance).
class RecordingDevice final : public plat::StillImageDevice {
 public:
  // The mutex and the vector belong to the fixture and are shared by pointer, so they must outlive
  // every device the factory creates.
  RecordingDevice(std::shared_ptr<plat::StillImageDevice> inner, std::mutex* mutex,
                  std::vector<Bytes>* sent)
      : inner_(std::move(inner)), mutex_(mutex), sent_(sent) {}

  // Reads and version queries pass straight through and are not recorded. Only write_registers and
  // write_bulk call Keep, so Sent() returns outgoing bytes only.
  plat::IoStart get_version(uint8_t out[plat::kDrvVersionSize], plat::IoRequest* req) override {
    return inner_->get_version(out, req);
  }
  plat::IoStart read_registers(const uint8_t block[plat::kIoBlockSize], uint8_t* data,
                               uint32_t room, plat::IoRequest* req) override {
    return inner_->read_registers(block, data, room, req);
  }
  plat::IoStart write_registers(const uint8_t block[plat::kIoBlockSize], const uint8_t* data,
                                plat::IoRequest* req) override {
    // write_registers has no length argument, so the length comes from the decoded I/O block. The
    // copy is kept before forwarding, so the bytes are recorded even when the inner device refuses
    // the step.
    Keep(data, plat::decode_io_block(block).uLength);
    return inner_->write_registers(block, data, req);
  }
  plat::IoStart read_bulk(uint8_t* buffer, uint32_t length, plat::IoRequest* req) override {
    return inner_->read_bulk(buffer, length, req);
  }
  plat::IoStart write_bulk(const uint8_t* data, uint32_t length, plat::IoRequest* req) override {
    Keep(data, length);
    return inner_->write_bulk(data, length, req);
  }
  plat::IoStart wait_on_device_event(uint8_t* buffer, uint32_t length,
                                     plat::IoRequest* req) override {
    return inner_->wait_on_device_event(buffer, length, req);
  }
  void cancel(plat::IoRequest* req) override { inner_->cancel(req); }

 private:
  // Takes the same mutex as Sent(), so a copy never overlaps the swap that empties the vector.
  void Keep(const uint8_t* data, uint32_t length) {
    std::lock_guard<std::mutex> lock(*mutex_);
    sent_->emplace_back(data, data + length);
  }
  std::shared_ptr<plat::StillImageDevice> inner_;
  std::mutex* mutex_;
  std::vector<Bytes>* sent_;
};

// A Remote API response message: header, errCode, then `data`.
Bytes Response(uint32_t requestId, uint32_t errCode, const Bytes& data) {
  // The header is five words: 2, the id plus 0x10000000, the total size, a zero word and errCode.
  // For example, Response(0x12000019, 0, {}) is 20 bytes, with size 20 and id 0x22000019.
  Bytes r(20 + data.size(), 0);
  PutU32(r.data() + 0, 2);
  PutU32(r.data() + 4, requestId + 0x10000000);
  PutU32(r.data() + 8, static_cast<uint32_t>(r.size()));
  PutU32(r.data() + 16, errCode);
  std::copy(data.begin(), data.end(), r.begin() + 20);
  return r;
}

// A plain exchange: the command (its bytes read from the recording) and the response.
std::vector<Step> Plain(uint32_t payloadLength, const Bytes& response) {
  // The command is a register write of 64 transport bytes, a 16-byte header and the payload.
  // AnyBytes leaves its content to the test, which reads it through Command(). For example,
  // payloadLength 14 gives 94 bytes, and a 32-byte response is read as 96.
  return {
      WriteRegister(0x10, Bytes(64 + 16 + payloadLength)).AnyBytes(),
      ReadBulk(static_cast<uint32_t>(64 + response.size()), TransportMessage(0x0301, 0, response))};
}

// A bulk-in start announcing `announced` bytes.
std::vector<Step> StreamIn(uint32_t payloadLength, uint32_t announced) {
  // Only the 64-byte transport message is read here, carrying the announced count and no body. The
  // announced bytes are fetched later by usbReadData.
  return {WriteRegister(0x10, Bytes(64 + 16 + payloadLength)).AnyBytes(),
          ReadBulk(64, TransportMessage(0x0302, announced, {}))};
}

class ReleaseTest : public ::testing::Test {
 protected:
  static constexpr const char* kPort = "release-port";
  static constexpr const char* kInnerPort = "release-port-scripted";

  // scoped_clock_ is declared after clock_, so it is built after it and destroyed before it. The
  // installed clock therefore never outlives its target.
  ReleaseTest() : clock_(5), scoped_clock_(&clock_) {}

  void SetUp() override {
    device_ = ScriptedDevice::Register(kInnerPort);
    // The library opens kPort, and this factory opens the scripted port underneath and wraps it.
    // Every write the library makes thus lands in sent_. A failed open yields nullptr.
    plat::register_device(kPort, [this]() -> std::shared_ptr<plat::StillImageDevice> {
      std::shared_ptr<plat::StillImageDevice> inner;
      if (plat::open_still_image_device(kInnerPort, &inner) != 0) return nullptr;
      return std::make_shared<RecordingDevice>(inner, &mutex_, &sent_);
    });
    obj_ = QZLL_GetObject();
    ASSERT_NE(obj_, nullptr);
    ASSERT_EQ(obj_->setPortName(kPort), qzOK);
    // The camera does not wake up, but the block mutex exists from then on.
    device_->Expect({ReadRegister(0x55, 1, {0x45})});
    // The result of connect is not checked; only the existence of m_mutex matters to the tests.
    obj_->connect(0, nullptr, 0);
    ASSERT_NE(obj_->m_mutex, nullptr);
    // Drops whatever connect sent, and the log is cleared, so each test starts with an empty
    // recording.
    Sent();
    log_.Clear();
  }

  void TearDown() override {
    // The port is closed before the object is deleted and the device unregistered. Verify then
    // fails the test if a scripted step was left unused.
    obj_->closePort();
    QZLL_DeleteObject(obj_);
    plat::unregister_device(kPort);
    device_->Verify();
  }

  // The messages sent since the last call (register writes and bulk writes, each with
  // its 64-byte transport header).
  std::vector<Bytes> Sent() {
    // Swapping under the lock returns the recording and empties it in one step.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Bytes> s;
    s.swap(sent_);
    return s;
  }
  // The one PC message sent since the last call.
  Bytes Command() {
    // Exactly one message is expected. If there is none, 80 zero bytes stand in, so the callers'
    // U32 reads below offset 80 stay in range. Otherwise the 64-byte transport header is cut off,
    // so offset 4 is the message id and offset 8 the size.
    std::vector<Bytes> s = Sent();
    EXPECT_EQ(s.size(), 1u);
    if (s.empty()) return Bytes(64 + 16, 0);
    return Bytes(s.back().begin() + 64, s.back().end());
  }

  // True when another thread can take the block mutex at once.
  bool MutexFree() {
    bool free = false;
    // A separate thread probes the mutex, so the answer concerns holders other than that thread.
    // wait(0) does not block, and a granted wait is released at once, so the probe leaves the
    // state unchanged.
    std::thread([&] {
      free = obj_->m_mutex->wait(0) == plat::WaitResult::kGranted;
      if (free) obj_->m_mutex->release();
    }).join();
    return free;
  }

  notifytest::TempHostRoot root_;
  plat::ScaledClock clock_;
  plat::ScopedClock scoped_clock_;
  testsupport::LogCapture log_;
  std::mutex mutex_;
  std::vector<Bytes> sent_;
  std::shared_ptr<ScriptedDevice> device_;
  qzLLCommObject* obj_ = nullptr;
};

// ---- releaseControlEx ------------------------------------------------------------------

Bytes ExtendedResponse(uint32_t errCode, uint32_t echoed, const Bytes& data) {
  // The reply body starts with the echoed control code and a 0xFFFF word before the data. For
  // example, ExtendedResponse(0, 0x0D, four bytes) is 20 + 8 + 4 = 32 bytes, with id 0x22000013.
  Bytes body = Words({echoed, 0xFFFF});
  body.insert(body.end(), data.begin(), data.end());
  return Response(0x12000013, errCode, body);
}

TEST_F(ReleaseTest, ReleaseControlExSendsCodeAndParametersAndChecksTheEcho) {
  const Bytes params = {1, 2, 3, 4, 5, 6};
  // The payload is the code word, the size word and 6 parameter bytes, 14 in all, so the message
  // size at offset 8 is 16 + 14 = 30.
  device_->Expect(Plain(8 + 6, ExtendedResponse(0, 0x0D, {0xA, 0xB, 0xC, 0xD})));
  uint8_t reply[4] = {};
  EXPECT_EQ(obj_->releaseControlEx(0x0D, 6, params.data(), 4, reply), qzOK);
  const Bytes m = Command();
  EXPECT_EQ(U32(m, 4), 0x12000013u);
  EXPECT_EQ(U32(m, 8), 30u);
  EXPECT_EQ(U32(m, 16), 0x0Du);
  EXPECT_EQ(U32(m, 20), 6u);
  EXPECT_EQ(Bytes(m.begin() + 24, m.end()), params);
  EXPECT_EQ(Bytes(reply, reply + 4), (Bytes{0xA, 0xB, 0xC, 0xD}));
  // The code is printed in decimal: 0x0D shows as 13.
  EXPECT_TRUE(log_.Contains("\tCode (13) sizeOfParam (6) "));
  EXPECT_TRUE(log_.Contains("exit error(0) in baseReleaseControlEx()."));
  EXPECT_TRUE(MutexFree());

  // The line's numbers are 32-bit: a code with the top bit set prints negative.
  device_->Expect(Plain(8, ExtendedResponse(0, 0x80000001, {})));
  EXPECT_EQ(obj_->releaseControlEx(0x80000001, 0, nullptr, 0, nullptr), qzOK);
  // 0x80000001 read as signed 32-bit is 2147483649 − 4294967296 = −2147483647.
  EXPECT_TRUE(log_.Contains("\tCode (-2147483647) sizeOfParam (0) "));
}

TEST_F(ReleaseTest, ReleaseControlExWithoutParametersSendsTwentyFourBytes) {
  // A parameter block that faults on any read: a size of 0 must not touch it.
  const testsupport::UnreadableMemory notRead;
  ASSERT_TRUE(notRead.valid());
  device_->Expect(Plain(8, ExtendedResponse(0, 7, {})));
  EXPECT_EQ(obj_->releaseControlEx(7, 0, notRead.get(), 0, nullptr), qzOK);
  // 24 bytes are the 16-byte header plus the code and size words, with no parameter bytes.
  EXPECT_EQ(Command().size(), 24u);
}

TEST_F(ReleaseTest, ReleaseControlExRefusesAWrongEchoOrPassesTheCamerasError) {
  struct Case {
    const char* what;
    Bytes response;
    uint32_t result;
    const char* line;
  };
  // The first case keeps errCode 0 but echoes 8 instead of 7. The second echoes correctly but
  // carries 0x2A, which is returned as is.
  const Case cases[] = {
      {"echoed control code differs", ExtendedResponse(0, 8, {1, 2, 3, 4}), qzLLERROR_INVALID,
       "pHeader->echoedBackControlCode != controlCode in _GetDataFromMesssage()."},
      {"camera error", ExtendedResponse(0x2A, 7, {1, 2, 3, 4}), 0x2A,
       "pHeader->errCode != qzOK in _GetDataFromMesssage()."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.Clear();
    device_->Expect(Plain(8, c.response));
    // Filled with 0x5A so that any write into the reply area on a failed exchange shows up.
    uint8_t reply[4] = {0x5A, 0x5A, 0x5A, 0x5A};
    EXPECT_EQ(obj_->releaseControlEx(7, 0, nullptr, 4, reply), c.result);
    // Discards the recorded command so the next case starts from an empty recording.
    Sent();
    EXPECT_EQ(Bytes(reply, reply + 4), Bytes(4, 0x5A)) << "reply area untouched";
    EXPECT_TRUE(log_.Contains(c.line));
    char error[64];
    // The expected line carries the result in hexadecimal. The fixed text plus at most 8 hex
    // digits stays well under 64 bytes.
    std::snprintf(error, sizeof error, " +++++++ error(%lx) in baseReleaseControlEx().",
                  static_cast<unsigned long>(c.result));
    EXPECT_TRUE(log_.Contains(error));
    EXPECT_TRUE(MutexFree());
  }
}

// ---- Develop parameters and the six short requests -------------------------------------

TEST_F(ReleaseTest, DevelopParametersGoOutAndComeBackOverTheBlock) {
  Bytes block = {1, 2, 3, 4, 5};
  device_->Expect(Plain(5, Response(0x12000019, 0, {})));
  // Set sends the five caller bytes unchanged as the payload after the 16-byte header.
  EXPECT_EQ(obj_->baseSetDevelopParamSetting(5, block.data()), qzOK);
  Bytes m = Command();
  EXPECT_EQ(U32(m, 4), 0x12000019u);
  EXPECT_EQ(Bytes(m.begin() + 16, m.end()), block);

  device_->Expect(Plain(5, Response(0x1200001a, 0, {9, 8, 7, 6, 5})));
  // Get sends the caller's block as its payload too, then overwrites the same five bytes with the
  // reply data.
  EXPECT_EQ(obj_->baseGetDevelopParamSetting(5, block.data()), qzOK);
  m = Command();
  EXPECT_EQ(U32(m, 4), 0x1200001au);
  EXPECT_EQ(Bytes(m.begin() + 16, m.end()), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(block, (Bytes{9, 8, 7, 6, 5}));
  EXPECT_TRUE(MutexFree());
}

TEST_F(ReleaseTest, ShortRequestsCarryTheirIdsAndValues) {
  struct Case {
    const char* what;
    std::function<uint32_t(qzLLCommObject*)> call;
    uint32_t messageId;
    Bytes payload;
  };
  const Bytes block = {0xB1, 0xB2, 0xB3};
  // NoParam requests carry no payload, Value requests one word and multiMsgBlock the caller's raw
  // bytes. Note that multiMsgNoParamC and the last three use ids starting 0x11.
  const std::vector<Case> cases = {
      {"multiMsgNoParamA", [](qzLLCommObject* o) { return o->multiMsgNoParamA(); }, 0x12001002, {}},
      {"multiMsgNoParamB", [](qzLLCommObject* o) { return o->multiMsgNoParamB(); }, 0x12001003, {}},
      {"multiMsgNoParamC", [](qzLLCommObject* o) { return o->multiMsgNoParamC(); }, 0x11001005, {}},
      {"multiMsgValueA", [](qzLLCommObject* o) { return o->multiMsgValueA(0x01020304); },
       0x11001006, Words({0x01020304})},
      {"multiMsgValueB", [](qzLLCommObject* o) { return o->multiMsgValueB(0xA0B0C0D0); },
       0x11001007, Words({0xA0B0C0D0})},
      {"multiMsgBlock", [&](qzLLCommObject* o) { return o->multiMsgBlock(3, block.data()); },
       0x11001004, block},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The camera's code comes back unchanged.
    device_->Expect(
        Plain(static_cast<uint32_t>(c.payload.size()), Response(c.messageId, 0x31, {})));
    // 0x31 is the reply's errCode; each request returns it without translation.
    EXPECT_EQ(c.call(obj_), 0x31u);
    const Bytes m = Command();
    EXPECT_EQ(U32(m, 4), c.messageId);
    EXPECT_EQ(Bytes(m.begin() + 16, m.end()), c.payload);
    EXPECT_TRUE(MutexFree());
  }
}

// ---- Bulk-in data ----------------------------------------------------------------------

TEST_F(ReleaseTest, BulkInRequestsAnnounceDataThatTheClientReads) {
  struct Case {
    const char* what;
    std::function<uint32_t(qzLLCommObject*, uint32_t*)> call;
    uint32_t messageId;
    Bytes payload;  // 5120: the block size of a camera without a function table
  };
  // For example, releaseControlGetReleaseData(7, 9) sends the words 0, 5120, 7 and 9, which is 16
  // payload bytes.
  const std::vector<Case> cases = {
      {"releaseControlGetViewFinderData",
       [](qzLLCommObject* o, uint32_t* n) { return o->releaseControlGetViewFinderData(n); },
       0x12000018, Words({0, 5120})},
      {"releaseControlGetReleaseData",
       [](qzLLCommObject* o, uint32_t* n) { return o->releaseControlGetReleaseData(7, 9, n); },
       0x12000017, Words({0, 5120, 7, 9})},
      {"baseGetPrintData", [](qzLLCommObject* o, uint32_t* n) { return o->baseGetPrintData(n); },
       0x11001001, Words({5120})},
      {"getCustomizeData", [](qzLLCommObject* o, uint32_t* n) { return o->getCustomizeData(3, n); },
       0x12000023, Words({0, 3, 5120, 5120})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t payloadLength = static_cast<uint32_t>(c.payload.size());
    // The reply announces 6 bytes. The call reports them through `length`, sets
    // m_total_data_length and the ready flag, and keeps the block mutex.
    device_->Expect(StreamIn(payloadLength, 6));
    uint32_t length = 0;
    ASSERT_EQ(c.call(obj_, &length), qzOK);
    EXPECT_EQ(length, 6u);
    const Bytes m = Command();
    EXPECT_EQ(U32(m, 4), c.messageId);
    EXPECT_EQ(Bytes(m.begin() + 16, m.end()), c.payload);
    EXPECT_EQ(obj_->m_total_data_length, 6u);
    EXPECT_EQ(obj_->m_readDataRadyFlag, 1u);
    EXPECT_FALSE(MutexFree()) << "held until the data is read";

    // Reading exactly the announced 6 bytes clears the ready flag and releases the mutex taken by
    // the request.
    device_->Expect({ReadBulk(6, {1, 2, 3, 4, 5, 6})});
    uint8_t data[6] = {};
    EXPECT_EQ(obj_->usbReadData(data, 6), qzOK);
    EXPECT_EQ(Bytes(data, data + 6), (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(obj_->m_readDataRadyFlag, 0u);
    EXPECT_TRUE(MutexFree());

    // Nothing announced: no data phase, the mutex is given back.
    device_->Expect(StreamIn(payloadLength, 0));
    // Preset to 99 so the test sees the call overwrite it with 0.
    length = 99;
    ASSERT_EQ(c.call(obj_, &length), qzOK);
    Sent();
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(obj_->m_readDataRadyFlag, 0u);
    EXPECT_TRUE(MutexFree());
  }
  EXPECT_TRUE(
      log_.Contains("@@@@@@@ Start Get Data "
                    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@"));
}

// ---- Customize data --------------------------------------------------------------------

TEST_F(ReleaseTest, CustomizeDataOf8192BytesIsSentAnd8193Refused) {
  // The byte pattern i * 7 makes any shift or truncation of the sent data visible.
  Bytes data(8193);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);

  // 8193 is refused before anything is sent, and the mutex is not left held.
  EXPECT_EQ(obj_->setCustomizeData(1, 2, 8193, 4, data.data()), qzLLERROR_INVALID);
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(MutexFree());
  // The receive message comes before the length check: out of memory wins over it.
  camlink::testing::fail_next_allocations(1);
  EXPECT_EQ(obj_->setCustomizeData(1, 2, 8193, 4, data.data()), qzLLERROR_NO_MEMORY);
  EXPECT_TRUE(MutexFree());

  // 32 bytes are the 16-byte header plus four words, so total is 8224. The register write
  // announces 64 + 8224 bytes before a transport-only read. The data then goes out as one bulk
  // write, and the reply is 20 + 8 = 28 bytes.
  const uint32_t total = 32 + 8192;
  device_->Expect(
      {WriteRegister(0x10, TransportMessage(0x0203, 64 + total, {})),
       ReadBulk(64, TransportMessage(0x0303, 0, {})), WriteBulk(Bytes(64 + total)).AnyBytes(),
       ReadBulk(64 + 28, TransportMessage(0x0303, 0, Response(0x12000024, 0x44, Bytes(8, 0))))});
  EXPECT_EQ(obj_->setCustomizeData(1, 2, 8192, 4, data.data()), 0x44u) << "the reply's errCode";
  const std::vector<Bytes> sent = Sent();
  // Only the two writes are recorded: the announcing register write and the bulk write. The Remote
  // API message is in sent[1].
  ASSERT_EQ(sent.size(), 2u);
  const Bytes m(sent[1].begin() + 64, sent[1].end());
  EXPECT_EQ(U32(m, 4), 0x12000024u);
  EXPECT_EQ(U32(m, 8), total);
  // The four integer arguments appear as 1, 2, 4 and then the length 8192. The third argument is
  // placed last.
  EXPECT_EQ(U32(m, 16), 1u);
  EXPECT_EQ(U32(m, 20), 2u);
  EXPECT_EQ(U32(m, 24), 4u);
  EXPECT_EQ(U32(m, 28), 8192u);
  EXPECT_EQ(Bytes(m.begin() + 32, m.end()), Bytes(data.begin(), data.begin() + 8192));
  // The write-data flag is back at 0 once the reply has been read.
  EXPECT_EQ(obj_->m_writeDataRadyFlag, 0u);
  EXPECT_TRUE(MutexFree());
}

// ---- Camera records --------------------------------------------------------------------

Bytes Record(uint8_t fill) { return Bytes(16, fill); }

TEST_F(ReleaseTest, CameraRecordsAreReadOneByOne) {
  struct Case {
    const char* what;
    uint32_t count;
    bool withArea;
    std::vector<Bytes> responses;  // after the header's
    uint32_t result;
    size_t recordsWritten;
  };
  // The first request fetches the 20-byte header even when the count is then refused for lack of
  // an area. One 0x12000022 request follows per record, up to the first one that fails.
  const std::vector<Case> cases = {
      {"count 0 without area: the header only", 0, false, {}, qzOK, 0},
      {"count 3 without area", 3, false, {}, qzLLERROR_INVALID, 0},
      {"count 3",
       3,
       true,
       {Response(0x12000022, 0, Record(1)), Response(0x12000022, 0, Record(2)),
        Response(0x12000022, 0, Record(3))},
       qzOK,
       3},
      {"the second record fails",
       3,
       true,
       {Response(0x12000022, 0, Record(1)), Response(0x12000022, 0x66, Record(2))},
       0x66,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts with the header exchange. Its 0x11 bytes reach the caller's header even
    // when a later record fails.
    device_->Expect(Plain(0, Response(0x12000021, 0, Bytes(20, 0x11))));
    for (const Bytes& r : c.responses) device_->Expect(Plain(0, r));
    Bytes header(20, 0);
    // Room for three 16-byte records, filled with 0xEE. Records before a failure are kept, while
    // the failing record and those after it leave their slots untouched.
    Bytes area(48, 0xEE);
    EXPECT_EQ(obj_->getCameraRecords(header.data(), c.count, c.withArea ? area.data() : nullptr),
              c.result);
    const std::vector<Bytes> sent = Sent();
    ASSERT_EQ(sent.size(), 1 + c.responses.size());
    EXPECT_EQ(U32(Bytes(sent[0].begin() + 64, sent[0].end()), 4), 0x12000021u);
    for (size_t i = 1; i < sent.size(); ++i) {
      EXPECT_EQ(U32(Bytes(sent[i].begin() + 64, sent[i].end()), 4), 0x12000022u);
    }
    EXPECT_EQ(header, Bytes(20, 0x11));
    for (size_t i = 0; i < 3; ++i) {
      const Bytes expected =
          i < c.recordsWritten ? Record(static_cast<uint8_t>(i + 1)) : Bytes(16, 0xEE);
      EXPECT_EQ(Bytes(area.begin() + 16 * i, area.begin() + 16 * (i + 1)), expected) << i;
    }
    EXPECT_TRUE(MutexFree());
  }
}

// ---- The block mutex -------------------------------------------------------------------

TEST(ReleaseTimeOut, EverySlotGivesUpWhenAnotherThreadHoldsTheBlockMutex) {
  notifytest::TempHostRoot root;
  // ScopedClock installs the fast clock until the end of the test.
  plat::ScaledClock fast(1000);  // 30 s of waiting in 30 ms
  plat::ScopedClock scoped(&fast);
  qzLLCommObject* obj = QZLL_GetObject();
  obj->setPortName("release-timeout-port");  // no device: nothing can be sent
  obj->connect(0, nullptr, 0);
  ASSERT_NE(obj->m_mutex, nullptr);
  uint8_t buffer[32] = {};
  uint32_t length = 0;
  const std::vector<std::pair<const char*, std::function<uint32_t()>>> slots = {
      {"25", [&] { return obj->baseSetDevelopParamSetting(4, buffer); }},
      {"26", [&] { return obj->baseGetDevelopParamSetting(4, buffer); }},
      {"28", [&] { return obj->releaseControlEx(1, 0, nullptr, 0, nullptr); }},
      {"29", [&] { return obj->releaseControlGetViewFinderData(&length); }},
      {"30", [&] { return obj->releaseControlGetReleaseData(1, 2, &length); }},
      {"34", [&] { return obj->multiMsgNoParamA(); }},
      {"35", [&] { return obj->multiMsgNoParamB(); }},
      {"36", [&] { return obj->multiMsgNoParamC(); }},
      {"37", [&] { return obj->multiMsgValueA(1); }},
      {"38", [&] { return obj->multiMsgValueB(1); }},
      {"39", [&] { return obj->multiMsgBlock(4, buffer); }},
      {"40", [&] { return obj->baseGetPrintData(&length); }},
      {"47", [&] { return obj->getCustomizeData(1, &length); }},
      {"48", [&] { return obj->setCustomizeData(1, 2, 4, 3, buffer); }},
  };
  testsupport::LogCapture log;
  // The test thread holds the mutex while a second thread makes every call. Each slot must return
  // qzBLOCK_MUTEX_TIMEOUT; the slot strings only label a failure.
  ASSERT_EQ(obj->m_mutex->wait(0), plat::WaitResult::kGranted);
  std::thread([&] {
    for (const auto& [slot, call] : slots) EXPECT_EQ(call(), qzBLOCK_MUTEX_TIMEOUT) << slot;
    uint8_t header[20];
    // getCameraRecords with count 0 and no area reports qzLLERROR_PORT_FAILED here rather than the
    // time-out.
    EXPECT_EQ(obj->getCameraRecords(header, 0, nullptr), qzLLERROR_PORT_FAILED) << "46";
  }).join();
  // Released only after the worker thread has joined, and before the object is deleted.
  obj->m_mutex->release();
  EXPECT_TRUE(log.Contains("WaitForSingleObject err in qzLLCommObject::releaseControlEx()."));
  EXPECT_TRUE(log.Contains("WaitForSingleObject err in releaseControlGetReleaseData"));
  QZLL_DeleteObject(obj);
}

// ---- Against the simulated camera ------------------------------------------------------

class ReleaseOnSimulatedCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    camsim::Options options;
    // Two records, filled 0xA1 and 0xA2. Asking for a third yields kCamErrNoMoreRecords later on.
    options.records = {{}, {}};
    options.records[0].fill(0xA1);
    options.records[1].fill(0xA2);
    ASSERT_EQ(camsim::Camera::create(options, &camera_), 0);
    camera_->register_port("camsim-release");
    obj_ = QZLL_GetObject();
    ASSERT_EQ(obj_->setPortName("camsim-release"), qzOK);
    ASSERT_EQ(obj_->connect(0, nullptr, 0), qzOK);
  }

  void TearDown() override {
    EXPECT_EQ(obj_->disconnect(), qzOK);
    obj_->closePort();
    QZLL_DeleteObject(obj_);
    // The simulated camera collects every protocol violation it sees; an empty list means each
    // exchange followed the protocol.
    EXPECT_EQ(camera_->status().protocol_errors, std::vector<std::string>{});
    camera_.reset();
  }

  // Reads the announced data in chunks of at most 1000 bytes until all of it is read. For example,
  // 2500 bytes are read as 1000, 1000 and 500.
  Bytes ReadAll(uint32_t length) {
    Bytes data(length);
    for (uint32_t done = 0; done < length;) {
      const uint32_t n = std::min<uint32_t>(1000, length - done);
      EXPECT_EQ(obj_->usbReadData(data.data() + done, n), qzOK);
      done += n;
    }
    return data;
  }

  notifytest::TempHostRoot root_;
  std::unique_ptr<camsim::Camera> camera_;
  qzLLCommObject* obj_ = nullptr;
};

TEST_F(ReleaseOnSimulatedCamera, RemoteReleaseTakesAPictureThatIsReadBack) {
  // Shooting before kReleaseEnter is refused with the camera's wrong-state code.
  EXPECT_EQ(obj_->releaseControlEx(camsim::kReleaseShoot, 0, nullptr, 4, nullptr),
            camsim::kCamErrWrongState);
  ASSERT_EQ(obj_->releaseControlEx(camsim::kReleaseEnter, 0, nullptr, 0, nullptr), qzOK);
  uint8_t size[4] = {};
  ASSERT_EQ(obj_->releaseControlEx(camsim::kReleaseShoot, 0, nullptr, 4, size), qzOK);
  // The shoot reply's four bytes hold the image size, read least significant byte first.
  const uint32_t imageSize = U32(Bytes(size, size + 4), 0);
  ASSERT_GT(imageSize, 0u);

  uint32_t length = 0;
  ASSERT_EQ(obj_->releaseControlGetReleaseData(1, 0, &length), qzOK);
  ASSERT_EQ(length, imageSize);
  const Bytes image = ReadAll(length);
  EXPECT_EQ(image[0], 0xFF);
  EXPECT_EQ(image[1], 0xD8);
  EXPECT_EQ(obj_->m_readDataRadyFlag, 0u);

  ASSERT_EQ(obj_->releaseControlGetViewFinderData(&length), qzOK);
  EXPECT_EQ(ReadAll(length).size(), length);
  // The block size of the camera's function table went out with the request.
  EXPECT_EQ(camera_->status().last_block_size, 0x10000u);
  // Only the successful shoot is counted; the refused one before kReleaseEnter is not.
  EXPECT_EQ(camera_->status().shots, 1u);
  EXPECT_EQ(obj_->releaseControlEx(camsim::kReleaseExit, 0, nullptr, 0, nullptr), qzOK);
}

TEST_F(ReleaseOnSimulatedCamera, CustomizeDataAndRecordsMakeTheRoundTrip) {
  Bytes data(8192);
  // The pattern i * 13 + 1 repeats every 256 bytes and gives no zero run, so a misplaced chunk
  // would show in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
  ASSERT_EQ(obj_->setCustomizeData(5, 0, 8192, 0, data.data()), qzOK);
  uint32_t length = 0;
  ASSERT_EQ(obj_->getCustomizeData(5, &length), qzOK);
  ASSERT_EQ(length, 8192u);
  EXPECT_EQ(ReadAll(length), data);

  Bytes header(20, 0);
  Bytes records(32, 0);
  ASSERT_EQ(obj_->getCameraRecords(header.data(), 2, records.data()), qzOK);
  EXPECT_EQ(U32(header, 0), 2u);
  EXPECT_EQ(Bytes(records.begin(), records.begin() + 16), Bytes(16, 0xA1));
  EXPECT_EQ(Bytes(records.begin() + 16, records.end()), Bytes(16, 0xA2));
  // The 48-byte temporary lives until the end of the full expression, which covers the whole call.
  EXPECT_EQ(obj_->getCameraRecords(header.data(), 3, Bytes(48).data()),
            camsim::kCamErrNoMoreRecords);

  // These requests return qzOK from the simulated camera, unlike the 0x31 sent back by the
  // scripted one.
  EXPECT_EQ(obj_->multiMsgNoParamA(), qzOK);
  EXPECT_EQ(obj_->multiMsgValueB(3), qzOK);
  EXPECT_EQ(obj_->multiMsgBlock(3, data.data()), qzOK);
}

}  // namespace
