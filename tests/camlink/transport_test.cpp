// The USB message transport, byte for byte against a scripted device: message layout,
// the control requests, the three command exchanges and the two data phases.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "demem.h"
#include "port_fixture.h"

namespace {

using porttest::Bytes;
using porttest::PortFixture;
using porttest::TimeDriver;
using testsupport::ReadBulk;
using testsupport::ReadRegister;
using testsupport::Step;
using testsupport::TransportMessage;
using testsupport::WriteBulk;
using testsupport::WriteRegister;
using Texts = std::vector<std::string>;

// The cast wraps modulo 256. Sequence(64, 0x80) gives 0x80 through 0xBF, and a longer run would
// continue past 0xFF at 0x00.
Bytes Sequence(size_t n, uint8_t first = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// Each value is written least significant byte first. For example, 0x00020001 becomes 01 00 02 00.
Bytes Le32(std::initializer_list<uint32_t> values) {
  Bytes b;
  for (uint32_t v : values) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return b;
}

// Neither helper checks bounds, so the caller must keep n and from within b.size().
Bytes Head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); }
Bytes Tail(const Bytes& b, size_t from) { return Bytes(b.begin() + from, b.end()); }

// The category sits little-endian in bytes 4 and 5. WithCategory(x, 0x0301) writes 01 03 there and
// leaves the rest of the message unchanged.
Bytes WithCategory(Bytes message, uint16_t category) {
  message[4] = static_cast<uint8_t>(category);
  message[5] = static_cast<uint8_t>(category >> 8);
  return message;
}

using TransportTest = PortFixture;

// ---- Messages ------------------------------------------------------------------------------

TEST_F(TransportTest, MessagesAreLaidOutByteByByte) {
  uint32_t total = 0;
  const Bytes payload = Sequence(5, 0xA0);
  uint8_t* m = obj_->_CreateQZUSBMessage(payload.data(), 5, 0x0403, 0x11223344, &total);
  ASSERT_NE(m, nullptr);
  // 69 is the 64-byte header plus the 5 payload bytes. Every total in these tests is 64 plus the
  // payload.
  EXPECT_EQ(total, 69u);
  EXPECT_EQ(DEmem_GetSize(m), 69u) << "messages are DEmem blocks";
  EXPECT_EQ(Bytes(m, m + total), TransportMessage(0x0403, 0x11223344, payload));
  // The category check returns 1 on a match and 0 otherwise. It is called through the class,
  // without an object.
  EXPECT_EQ(qzLLCommObject::QzUtl_CheckMessageCategory(m, 0x0403), 1u);
  EXPECT_EQ(qzLLCommObject::QzUtl_CheckMessageCategory(m, 0x0303), 0u);
  obj_->_FreeUSBMessage(m);
  // Freeing null is accepted and logs nothing, as the empty log check shows.
  obj_->_FreeUSBMessage(nullptr);
  EXPECT_TRUE(log_.Texts().empty());

  // A header-only message has no payload to copy and says so.
  m = obj_->_CreateQZUSBMessage(nullptr, 0, 0x0203, 64, &total);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Bytes(m, m + total), TransportMessage(0x0203, 64, {}));
  // A header-only message still logs the null-payload line, even though a length of 0 was asked
  // for.
  EXPECT_EQ(log_.Texts(), Texts{" (pSendMessage == NULL) in _CreateQZUSBMessage()."});
  obj_->_FreeUSBMessage(m);

  // Answer buffers start zeroed: a register answer shorter than asked leaves zeros.
  m = obj_->_AllocateQZUSBMessage(16, &total);
  ASSERT_NE(m, nullptr);
  // 80 = 64 + 16. The whole block is expected to be zero, which is why a short register answer
  // leaves zeros.
  EXPECT_EQ(total, 80u);
  EXPECT_EQ(Bytes(m, m + total), Bytes(80, 0));
  obj_->_FreeUSBMessage(m);
}

TEST_F(TransportTest, MessagesThatCannotBeMadeReportNoneAndLengthZero) {
  // `fail_allocation` forces the next allocation to fail, and `expected_log` is the single line
  // the failure must leave.
  struct Case {
    const char* what;
    std::function<uint8_t*(uint32_t*)> make;
    bool fail_allocation;
    const char* expected_log;
  };
  const uint8_t byte = 0;
  const std::vector<Case> cases = {
      {"create, memory exhausted",
       [&](uint32_t* t) { return obj_->_CreateQZUSBMessage(&byte, 1, 0x0201, 0, t); }, true,
       "QZUTL_AllocMemory Error in _CreateQZUSBMessage()."},
      {"allocate, memory exhausted", [&](uint32_t* t) { return obj_->_AllocateQZUSBMessage(4, t); },
       true, "QZUTL_AllocMemory Error in _AllocateQZUSBMessage()."},
      {"allocate, length beyond 32 bits",
       [&](uint32_t* t) { return obj_->_AllocateQZUSBMessage(0xFFFFFFC1u, t); }, false,
       "QZUTL_AllocMemory Error in _AllocateQZUSBMessage()."},
      {"create, absent payload with a length",
       [&](uint32_t* t) { return obj_->_CreateQZUSBMessage(nullptr, 8, 0x0201, 0, t); }, false,
       " (pSendMessage == NULL) in _CreateQZUSBMessage()."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.Clear();
    if (c.fail_allocation) camlink::testing::fail_next_allocations(1);
    // total is seeded with 1234 so the check proves a failed call sets it to 0 rather than leaving
    // it alone.
    uint32_t total = 1234;
    EXPECT_EQ(c.make(&total), nullptr);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(log_.Texts(), Texts{c.expected_log});
  }
}

// ---- Wake-up ---------------------------------------------------------------------------

TEST_F(TransportTest, WakeUpAnswers) {
  struct Answer {
    uint8_t byte;
    uint32_t takes_ms;
  };
  struct Case {
    const char* what;
    // `byte` is the register's answer and `takes_ms` is how far the device moves the clock while
    // answering.
    std::vector<Answer> answers;  // empty: the register read is refused
    uint32_t expected;
    Texts expected_log;
  };
  // A 0x49 answer is asked again while at most 5000 ms have passed. After 5000 exactly the request
  // is repeated, but after 2500 + 2500 + 1 = 5001 the call gives up with the time-out line.
  const std::vector<Case> cases = {
      {"awake", {{0x43, 0}}, qzOK, {}},
      {"already connected",
       {{0x41, 0}},
       qzLLERROR_PORT_IS_IN_USE,
       {"wakeupResponceCode(41) = kAlreadyConnected in QZUSB_SendWakeUpRequest()."}},
      {"cannot wake up",
       {{0x45, 0}},
       qzLLERROR_CANNOT_WAKE_UP,
       {"wakeupResponceCode(45) = kCannotWakeUp in QZUSB_SendWakeUpRequest()."}},
      {"unknown answer",
       {{0x42, 0}},
       qzLLERROR_WAKE_UP_TIMEOUT,
       {"wakeupResponceCode(42) != kResponceCode in QZUSB_SendWakeUpRequest()."}},
      {"no answer byte",
       {{0x00, 0}},
       qzLLERROR_WAKE_UP_TIMEOUT,
       {"wakeupResponceCode(0) != kResponceCode in QZUSB_SendWakeUpRequest()."}},
      {"waking, then awake", {{0x49, 1000}, {0x49, 1000}, {0x43, 0}}, qzOK, {}},
      {"waking for exactly 5000 ms asks again",
       {{0x49, 5000}, {0x41, 0}},
       qzLLERROR_PORT_IS_IN_USE,
       {"wakeupResponceCode(41) = kAlreadyConnected in QZUSB_SendWakeUpRequest()."}},
      {"waking for longer than 5000 ms",
       {{0x49, 2500}, {0x49, 2500}, {0x49, 1}},
       qzLLERROR_WAKE_UP_TIMEOUT,
       {"TimeOut for wakeup in QZUSB_SendWakeUpRequest()."}},
      {"register read fails",
       {},
       qzLLERROR_PORT_FAILED,
       {"ScanMngrReadRegistor() error in QZUSB_SendWakeUpRequest()."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clock_.set(kStartMs);  // every case crosses the tick wrap
    uint64_t spent = 0;
    std::vector<Step> steps;
    for (const Answer& a : c.answers) {
      // Advance moves the fixture clock as the step completes, so `spent` sums all the time the
      // device took.
      steps.push_back(ReadRegister(0x55, 1, {a.byte}).Advance(a.takes_ms));
      spent += a.takes_ms;
    }
    if (c.answers.empty()) steps.push_back(ReadRegister(0x55, 1, {}).Refused());
    device_->Expect(steps);
    log_.Clear();
    EXPECT_EQ(obj_->QZUSB_SendWakeUpRequest(), c.expected);
    EXPECT_EQ(device_->StepsLeft(), 0u);
    // No time passes besides the steps' own Advance, so the clock must read kStartMs + spent
    // exactly.
    EXPECT_EQ(clock_.now_ms(), kStartMs + spent) << "the request is repeated without a pause";
    Texts texts = log_.Texts();
    // Only the transport's own lines; the port's register lines are tested elsewhere.
    std::erase_if(texts, [](const std::string& t) {
      return t.find("ScanMngrReadRegistor()") != t.npos && t.find("QZUSB") == t.npos;
    });
    EXPECT_EQ(texts, c.expected_log);
  }
}

// ---- Control requests ----------------------------------------------------------------------

TEST_F(TransportTest, DeviceIdentificationAndNegotiationDataAreReadFromTheAnswerPayload) {
  // The 64-byte header of a register answer is not examined: give it noise.
  const Bytes noise = Sequence(64, 0x80);
  Bytes id = noise;
  // Six words make 24 payload bytes, so the request asks for 88 = 64 + 24.
  const Bytes id_payload = Le32({0x00020001, 0xCAFEBABE, 11, 22, 33, 44});
  id.insert(id.end(), id_payload.begin(), id_payload.end());
  Bytes neg = noise;
  // Four words make 16 payload bytes, so the negotiation read asks for 80.
  const Bytes neg_payload = Le32({0x01020304, 5, 6, 0xFFFFFFFF});
  neg.insert(neg.end(), neg_payload.begin(), neg_payload.end());
  // The third answer carries only the header and 6 payload bytes, which is shorter than the 88
  // asked for.
  device_->Expect({ReadRegister(0x01, 88, id), ReadRegister(0x04, 80, neg),
                   ReadRegister(0x01, 88, Head(id, 64 + 6))});

  DeviceIDData data{};
  EXPECT_EQ(obj_->QZUSB_SendGetDeviceIDDataRequest(&data), qzOK);
  EXPECT_EQ(data.remoteAPIVersion, 0x00020001u);
  EXPECT_EQ(data.unexamined, 0xCAFEBABEu);
  EXPECT_EQ(data.negotiation[0], 11u);
  EXPECT_EQ(data.negotiation[3], 44u);

  uint32_t values[4] = {};
  EXPECT_EQ(obj_->QZUSB_SendGetNegotiationDataRequest(values), qzOK);
  EXPECT_EQ(values[0], 0x01020304u);
  EXPECT_EQ(values[3], 0xFFFFFFFFu);

  // A short answer leaves zeros, never stale memory, in the record.
  EXPECT_EQ(obj_->QZUSB_SendGetDeviceIDDataRequest(&data), qzOK);
  EXPECT_EQ(data.remoteAPIVersion, 0x00020001u);
  // The six bytes are 01 00 02 00 BE BA, because 0xCAFEBABE is stored as BE BA FE CA. The second
  // field reads 0xBABE with zero upper bytes.
  EXPECT_EQ(data.unexamined, 0xBABEu);
  EXPECT_EQ(data.negotiation[0], 0u);
}

TEST_F(TransportTest, ShutDownAndBulkOutResetPassTheCameraCodeOn) {
  struct Case {
    const char* name;
    uint8_t code;
    std::function<uint32_t()> call;
  };
  const std::vector<Case> requests = {
      {"QZUSB_SendShutDownRequest", 0x66, [this] { return obj_->QZUSB_SendShutDownRequest(); }},
      {"QZUSB_SendResetBulkOut", 0x06, [this] { return obj_->QZUSB_SendResetBulkOut(); }},
  };
  for (const Case& r : requests) {
    SCOPED_TRACE(r.name);
    const std::string name = r.name;
    // Each answer is 68 = 64 + 4 bytes. The first payload word decides the result: code 0 passes
    // despite the value 9, and 5 and 0x2000002 are returned as given even with category 0.
    device_->Expect({ReadRegister(r.code, 68, TransportMessage(0x0302, 9, Le32({0}))),
                     ReadRegister(r.code, 68, TransportMessage(0x0302, 0, Le32({5}))),
                     ReadRegister(r.code, 68, TransportMessage(0, 0, Le32({0x2000002}))),
                     ReadRegister(r.code, 68, {}).Refused()});
    log_.Clear();
    EXPECT_EQ(r.call(), qzOK);
    // On success the transport adds no line of its own, so only the port's line remains.
    EXPECT_TRUE(log_.Texts().size() == 1) << "only the port's line";
    log_.Clear();
    EXPECT_EQ(r.call(), 5u);
    EXPECT_TRUE(Logged("returnError(5) in " + name + "()."));
    EXPECT_EQ(r.call(), 0x2000002u);
    // The code is logged in hex without a prefix, so 0x2000002 appears as "2000002".
    EXPECT_TRUE(Logged("returnError(2000002) in " + name + "()."));
    EXPECT_EQ(r.call(), qzLLERROR_PORT_FAILED);
    EXPECT_TRUE(Logged("ScanMngrReadRegistor() error in " + name + "()."));
  }
}

TEST_F(TransportTest, SetNegotiationSendsTheValuesAndReadsTheCameraVerdict) {
  // Each value's bytes sit in a different position, so any swapped or shifted word in the 80-byte
  // message would show.
  const uint32_t values[4] = {0x11, 0x2200, 0x330000, 0x44000000};
  const Bytes sent = TransportMessage(0x0000, 0, Le32({0x11, 0x2200, 0x330000, 0x44000000}));
  ASSERT_EQ(sent.size(), 80u);
  struct Case {
    const char* what;
    std::vector<Step> steps;
    uint32_t expected;
    const char* expected_log;
  };
  // The verdict comes back on bulk-in (ReadBulk), not from a register. 33554434 in the log is
  // 0x2000002 written in decimal.
  const std::vector<Case> cases = {
      {"accepted",
       {WriteRegister(0x11, sent), ReadBulk(68, TransportMessage(0x0302, 0, Le32({0})))},
       qzOK,
       " == Negotiation is complete in QZUSB_SendSetNegotiationDataRequest(). == "},
      {"refused by the camera",
       {WriteRegister(0x11, sent), ReadBulk(68, TransportMessage(0x0302, 0, Le32({1})))},
       qzLLERROR_TRANSFER,
       "Negotiation return code is errorCode in QZUSB_SendSetNegotiationDataRequest()."},
      {"answer of another category",
       {WriteRegister(0x11, sent), ReadBulk(68, TransportMessage(0x0303, 0, Le32({0})))},
       qzLLERROR_PORT_FAILED,
       "QZUSB_GetData has errors(33554434) in QZUSB_SendSetNegotiationDataRequest()."},
      {"register write fails",
       {WriteRegister(0x11, sent).Refused()},
       qzLLERROR_PORT_FAILED,
       "ScanMngrWriteRegistor() error in QZUSB_SendSetNegotiationDataRequest()."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    device_->Expect(c.steps);
    log_.Clear();
    EXPECT_EQ(obj_->QZUSB_SendSetNegotiationDataRequest(values), c.expected);
    EXPECT_TRUE(Logged(c.expected_log));
  }
}

TEST_F(TransportTest, BulkInResetSendsAHeaderAndPauses100ms) {
  // The reset is a header-only message to register 0x05. The second call finds the write refused.
  device_->Expect({WriteRegister(0x05, TransportMessage(0x0000, 0, {})),
                   WriteRegister(0x05, TransportMessage(0x0000, 0, {})).Refused()});
  EXPECT_EQ(obj_->QZUSB_SendResetBulkIn(), qzOK);
  EXPECT_EQ(clock_.now_ms(), kStartMs + 100);
  // This line comes from _CreateQZUSBMessage being given no payload. It is logged on the
  // successful reset as well.
  EXPECT_TRUE(Logged(" (pSendMessage == NULL) in _CreateQZUSBMessage()."));
  EXPECT_EQ(obj_->QZUSB_SendResetBulkIn(), qzLLERROR_PORT_FAILED);
  EXPECT_TRUE(Logged("ScanMngrWriteRegistor() error in QZUSB_SendResetBulkIn()."));
  // The clock stays at kStartMs + 100, so the 100 ms pause follows only a successful write.
  EXPECT_EQ(clock_.now_ms(), kStartMs + 100) << "no pause after a failure";
}

TEST_F(TransportTest, ControlRequestsWithoutMemoryOrPort) {
  struct Case {
    const char* name;
    std::function<uint32_t()> call;
  };
  DeviceIDData id{};
  uint32_t values[4] = {};
  const std::vector<Case> cases = {
      {"QZUSB_SendGetDeviceIDDataRequest",
       [&] { return obj_->QZUSB_SendGetDeviceIDDataRequest(&id); }},
      {"QZUSB_SendGetNegotiationDataRequest",
       [&] { return obj_->QZUSB_SendGetNegotiationDataRequest(values); }},
      {"QZUSB_SendSetNegotiationDataRequest",
       [&] { return obj_->QZUSB_SendSetNegotiationDataRequest(values); }},
      {"QZUSB_SendShutDownRequest", [&] { return obj_->QZUSB_SendShutDownRequest(); }},
      {"QZUSB_SendResetBulkIn", [&] { return obj_->QZUSB_SendResetBulkIn(); }},
      {"QZUSB_SendResetBulkOut", [&] { return obj_->QZUSB_SendResetBulkOut(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    // These two requests allocate an outgoing message first, so their memory line names the send
    // buffer. The others allocate the answer buffer first.
    const bool sends =
        name == "QZUSB_SendSetNegotiationDataRequest" || name == "QZUSB_SendResetBulkIn";
    log_.Clear();
    // Only one allocation is failed, and it is the first one each request makes. That is what
    // decides which buffer name is logged.
    camlink::testing::fail_next_allocations(1);
    EXPECT_EQ(c.call(), qzLLERROR_NO_MEMORY);
    EXPECT_TRUE(Logged(std::string("Mem Alloc err (") +
                       (sends ? "pSendUSBMessage" : "pReceivedUSBMessage") + " == NULL) in " +
                       name + "()."));
  }
  // Every port failure, a closed port included, is 0x2000002 here.
  obj_->ScanMngrClosePort();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), qzLLERROR_PORT_FAILED);
  }
  // The wake-up request on a closed port gives the same 0x2000002.
  EXPECT_EQ(obj_->QZUSB_SendWakeUpRequest(), qzLLERROR_PORT_FAILED);
}

// ---- Command exchanges ---------------------------------------------------------------------

// One exchange with its good conversation: the command it must send and the answer.
struct ExchangeCase {
  const char* name;
  // The command is the 20-byte Sequence wrapped with the exchange's category and value.
  Bytes command_message;  // what register 0x10 must receive
  Bytes answer;           // the good answer on bulk-in
  std::function<uint32_t(qzLLCommObject*)> call;
  // check_delivered runs only after a qzOK result and checks what reached the caller.
  std::function<void()> check_delivered;  // after a good exchange
};

// The trace prints each value's number, so the order of the enumerators is what identifies a
// failing case.
enum class Failure {
  kNone,
  kInPieces,       // the answer arrives in two pieces: still good
  kWriteRefused,   // register write fails
  kWrongCategory,  // answer complete but of another category
  kShortAnswer,    // answer stops arriving before its end
  kAnswerTooSlow,  // the pieces take longer than the time-out together
  kNoMemory,       // the command message cannot be made
  kPortClosed,
};

class ExchangeTest : public PortFixture {
 protected:
  // The exchanges are built after PortFixture::SetUp. Their lambdas capture `this` so the results
  // land in reply_ and value_.
  void SetUp() override {
    PortFixture::SetUp();
    const Bytes command = Sequence(20, 0x30);
    exchanges_ = {
        {"QZUSB_SendMessageNonStream", TransportMessage(0x0201, 0, command),
         TransportMessage(0x0301, 0xDEAD, Sequence(12, 100)),
         [this, command](qzLLCommObject* o) {
           // reply_ is reset to 12 zeros before each call so check_delivered sees only this
           // exchange's bytes.
           reply_.assign(12, 0);
           return o->QZUSB_SendMessageNonStream(command.data(), 20, reply_.data(), 12, 5000);
         },
         [this] { EXPECT_EQ(reply_, Sequence(12, 100)); }},
        {"QZUSB_SendMessageStreamIn", TransportMessage(0x0202, 0, command),
         TransportMessage(0x0302, 123456, {}),
         [this, command](qzLLCommObject* o) {
           value_ = 0;
           return o->QZUSB_SendMessageStreamIn(command.data(), 20, 5000, &value_);
         },
         [this] { EXPECT_EQ(value_, 123456u); }},
        {"QZUSB_SendMessageStreamOut", TransportMessage(0x0203, 1000 + 64, {}),
         TransportMessage(0x0303, 0, {}),
         [this](qzLLCommObject* o) {
           // value_ is preset to 99 so the check proves stream-out writes 0 on a good answer.
           value_ = 99;
           return o->QZUSB_SendMessageStreamOut(1000, 5000, &value_);
         },
         [this] { EXPECT_EQ(value_, 0u); }},
    };
  }

  std::vector<ExchangeCase> exchanges_;
  Bytes reply_;
  uint32_t value_ = 0;
};

TEST_F(ExchangeTest, GoodPathsAndEveryFailure) {
  struct Expectation {
    Failure failure;
    uint32_t result;
    // "<category>" is a placeholder that is replaced below, because stream-out logs a different
    // category line.
    const char* stem;  // of the exchange's log line; null: no line of its own
  };
  const Expectation expectations[] = {
      {Failure::kNone, qzOK, nullptr},
      {Failure::kInPieces, qzOK, nullptr},
      {Failure::kWriteRefused, qzLLERROR_PORT_FAILED, "ScanMngrWriteRegistor timeout"},
      {Failure::kWrongCategory, qzLLERROR_PORT_FAILED, "<category>"},
      {Failure::kShortAnswer, qzLLERROR_PORT_FAILED, "readLength != sizeOfReceiveMsgTotalLength"},
      {Failure::kAnswerTooSlow, qzLLERROR_PORT_FAILED, "ScanMngrReadData timeout"},
      {Failure::kNoMemory, qzLLERROR_NO_MEMORY, "Mem Alloc err (pSendUSBMessage == NULL)"},
      {Failure::kPortClosed, qzLLERROR_PORT_FAILED, "ScanMngrWriteRegistor timeout"},
  };
  // There are three exchanges and eight failures, so 24 runs share one object.
  for (const ExchangeCase& x : exchanges_) {
    for (const Expectation& e : expectations) {
      SCOPED_TRACE(std::string(x.name) + ", failure " +
                   std::to_string(static_cast<int>(e.failure)));
      // The port is reopened on every run because kPortClosed leaves it closed for the next one.
      ASSERT_EQ(obj_->ScanMngrOpenPort(kPort), qzOK);
      clock_.set(kStartMs);
      const Step write = WriteRegister(0x10, x.command_message);
      const uint32_t n = static_cast<uint32_t>(x.answer.size());
      std::vector<Step> steps;
      switch (e.failure) {
        case Failure::kNone:
          steps = {write, ReadBulk(n, x.answer)};
          break;
        case Failure::kInPieces:
          // The first 10 bytes take 5000 ms, equal to the 5000 each call passes. The remaining n -
          // 10 bytes are pending for 10 ms, and the answer still counts as good.
          steps = {write, ReadBulk(n, Head(x.answer, 10)).Advance(5000),
                   ReadBulk(n - 10, Tail(x.answer, 10)).Pending(10).Advance(10)};
          break;
        case Failure::kWriteRefused:
          steps = {Step(write).Refused()};
          break;
        case Failure::kWrongCategory:
          // The neighbouring category, e.g. a stream-in answer to a plain command.
          steps = {write,
                   ReadBulk(n, WithCategory(x.answer, static_cast<uint16_t>(x.answer[4] + 1 +
                                                                            (x.answer[5] << 8))))};
          break;
        case Failure::kShortAnswer:
          // The answers are 76 bytes for the plain exchange and 64 for the others. Only 40 arrive,
          // and the rest never comes.
          steps = {write, ReadBulk(n, Head(x.answer, 40)), ReadBulk(n - 40, {}).Never()};
          break;
        case Failure::kAnswerTooSlow:
          // The only piece takes 5001 ms, one past the 5000 passed in.
          steps = {write, ReadBulk(n, Head(x.answer, 10)).Advance(5001)};
          break;
        case Failure::kNoMemory:
          // No steps are scripted, so the device expects nothing because no command can be built.
          camlink::testing::fail_next_allocations(1);
          break;
        case Failure::kPortClosed:
          obj_->ScanMngrClosePort();
          break;
      }
      device_->Expect(steps);
      log_.Clear();
      uint32_t result = 0;
      {
        // The braces limit the TimeDriver to the call, so it no longer moves the clock while the
        // results are checked.
        TimeDriver driver(&clock_, device_.get(), 1000);
        result = x.call(obj_);
      }
      EXPECT_EQ(result, e.result);
      EXPECT_EQ(device_->StepsLeft(), 0u);
      if (e.result == qzOK) {
        x.check_delivered();
      }
      if (e.stem != nullptr) {
        std::string stem = e.stem;
        if (stem == "<category>") {
          // Stream-out logs "returns Error" where the other two exchanges log "error".
          stem = std::string(x.name) == "QZUSB_SendMessageStreamOut"
                     ? "QzUtl_CheckMessageCategory() returns Error"
                     : "QzUtl_CheckMessageCategory() error";
        }
        EXPECT_TRUE(Logged(stem + " in " + x.name + "().")) << stem;
      }
    }
  }
}

TEST_F(ExchangeTest, StreamOutRefusedByTheCameraStillReturns0) {
  // 64 + 4096 is the header plus the announced data length. The camera's 0x2A is handed back
  // through `code` while the call returns qzOK.
  device_->Expect({WriteRegister(0x10, TransportMessage(0x0203, 64 + 4096, {})),
                   ReadBulk(64, TransportMessage(0x0303, 0x2A, {}))});
  uint32_t code = 0;
  EXPECT_EQ(obj_->QZUSB_SendMessageStreamOut(4096, 5000, &code), qzOK);
  EXPECT_EQ(code, 0x2Au);
  EXPECT_TRUE(Logged("Camera returns Error(2a) in QZUSB_SendMessageStreamOut()."));
}

// ---- Data phases -----------------------------------------------------------------------------

using DataPhaseTest = PortFixture;

TEST_F(DataPhaseTest, GetDataRawAndAsMessage) {
  struct Case {
    const char* what;
    // `raw` reads the bytes as they are. Otherwise a 64-byte header is read in front of `length`
    // payload bytes and its category is checked.
    bool raw;
    uint32_t length;
    std::vector<Step> steps;
    uint32_t expected;
    Bytes delivered;  // expected start of the buffer after the call
    Texts expected_log;
  };
  const Bytes data = Sequence(100);
  const Bytes answer = TransportMessage(0x0302, 0, Le32({0xA1B2C3D4}));
  // Time(35) is 30 + 5 ms. Message mode logs Size(68) (64 + 4) where raw mode logs the caller's
  // length.
  const std::vector<Case> cases = {
      {"raw in pieces",
       true,
       100,
       {ReadBulk(100, Head(data, 60)).Advance(30),
        ReadBulk(40, Tail(data, 60)).Pending(5).Advance(5)},
       qzOK,
       data,
       {"Time(35) Size(100)\n\r"}},
      {"raw nothing", true, 0, {}, qzOK, {}, {"Time(0) Size(0)\n\r"}},
      {"raw short",
       true,
       100,
       {ReadBulk(100, Head(data, 99)), ReadBulk(1, {}).Never()},
       qzLLERROR_PORT_FAILED,
       {},
       {"FAIL, ReadData WaitForMultipleObjects() dwIndex = 258",
        "readLength != sizeOfReceiveMsgTotalLength in QZUSB_GetData().", "<time> Size(100)\n\r"}},
      {"raw too slow",
       true,
       100,
       {ReadBulk(100, Head(data, 50)).Advance(5001)},
       qzLLERROR_PORT_FAILED,
       {},
       {"ScanMngrReadData timeout in QZUSB_GetData().", "Time(5001) Size(100)\n\r"}},
      {"message",
       false,
       4,
       {ReadBulk(68, answer)},
       qzOK,
       Le32({0xA1B2C3D4}),
       {"Time(0) Size(68)\n\r"}},
      {"message of another category",
       false,
       4,
       {ReadBulk(68, WithCategory(answer, 0x0301))},
       qzLLERROR_PORT_FAILED,
       Bytes(4, 0xEE),
       {"QzUtl_CheckMessageCategory() returns Error in QZUSB_GetData().", "Time(0) Size(68)\n\r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clock_.set(kStartMs);
    device_->Expect(c.steps);
    log_.Clear();
    // The buffer is filled with 0xEE so bytes the call did not write stay recognisable, as in the
    // wrong-category case.
    Bytes buffer(c.length, 0xEE);
    {
      TimeDriver driver(&clock_, device_.get(), 1000);
      EXPECT_EQ(obj_->QZUSB_GetData(buffer.data(), c.length, 5000, c.raw), c.expected);
    }
    if (!c.delivered.empty()) {
      EXPECT_EQ(Head(buffer, c.delivered.size()), c.delivered);
    }
    Texts texts = log_.Texts();
    Texts expected = c.expected_log;
    // A time-out driven by the test's clock mover takes an unknown number of ms.
    for (size_t i = 0; i < expected.size() && i < texts.size(); ++i) {
      // rfind(prefix, 0) == 0 tests whether the string starts with the prefix.
      if (expected[i].rfind("<time>", 0) == 0) {
        EXPECT_EQ(texts[i].rfind("Time(", 0), 0u);
        EXPECT_NE(texts[i].find(") Size(100)\n\r"), std::string::npos);
        // Once the time is checked by shape, the line is replaced with the expected placeholder so
        // the whole list can be compared at once.
        texts[i] = expected[i];
      }
    }
    EXPECT_EQ(texts, expected);
  }
}

TEST_F(DataPhaseTest, GetDataWithoutMemoryOrPort) {
  uint8_t buffer[4] = {};
  camlink::testing::fail_next_allocations(1);
  EXPECT_EQ(obj_->QZUSB_GetData(buffer, 4, 5000, false), qzLLERROR_NO_MEMORY);
  // Even the failed allocation ends with the timing line, and that line reports Size(0).
  EXPECT_EQ(log_.Texts(), (Texts{"QZUTL_AllocMemory Error in _AllocateQZUSBMessage().",
                                 "Mem Alloc err (pReceivedUSBMessage == NULL) in QZUSB_GetData().",
                                 "Time(0) Size(0)\n\r"}));
  obj_->ScanMngrClosePort();
  log_.Clear();
  // A closed port in raw mode is reported as a read time-out, with Size(4) and no time spent.
  EXPECT_EQ(obj_->QZUSB_GetData(buffer, 4, 5000, true), qzLLERROR_PORT_FAILED);
  EXPECT_EQ(log_.Texts(),
            (Texts{"ScanMngrReadData timeout in QZUSB_GetData().", "Time(0) Size(4)\n\r"}));
}

TEST_F(DataPhaseTest, PutDataSendsOneDataMessageAndReadsTheAnswer) {
  const Bytes data = Sequence(100, 0x40);
  // The data message is 164 = 64 + 100 bytes. The answer is 72 = 64 + 8, matching the 8-byte
  // reply.
  const Bytes message = TransportMessage(0x0403, 0, data);
  const Bytes answer = TransportMessage(0x0303, 0, Sequence(8, 0x90));
  struct Case {
    const char* what;
    std::vector<Step> steps;
    uint32_t expected;
    const char* expected_log;  // null: none of the transport's own
  };
  const std::vector<Case> cases = {
      {"accepted", {WriteBulk(message), ReadBulk(72, answer)}, qzOK, nullptr},
      {"accepted later, answer in pieces",
       {WriteBulk(message).Pending(100).Advance(100), ReadBulk(72, Head(answer, 64)),
        ReadBulk(8, Tail(answer, 64)).Pending(1).Advance(1)},
       qzOK,
       nullptr},
      {"written short",
       {WriteBulk(message).ReportCount(163)},
       qzLLERROR_PORT_FAILED,
       "ScanMngrWriteData timeout in QZUSB_PutData()."},
      {"write refused",
       {WriteBulk(message).Refused()},
       qzLLERROR_PORT_FAILED,
       "wrritenLength != sizeOfSendMsgTotalLength in QZUSB_PutData()."},
      {"write never completes",
       {WriteBulk(message).Never()},
       qzLLERROR_PORT_FAILED,
       "wrritenLength != sizeOfSendMsgTotalLength in QZUSB_PutData()."},
      {"answer of another category",
       {WriteBulk(message), ReadBulk(72, WithCategory(answer, 0x0302))},
       qzLLERROR_PORT_FAILED,
       "QzUtl_CheckMessageCategory() error in QZUSB_PutData()."},
      {"answer short",
       {WriteBulk(message), ReadBulk(72, Head(answer, 70)), ReadBulk(2, {}).Never()},
       qzLLERROR_PORT_FAILED,
       "readLength != sizeOfReceiveMsgTotalLength in QZUSB_PutData()."},
      {"answer too slow",
       {WriteBulk(message), ReadBulk(72, Head(answer, 8)).Advance(5001)},
       qzLLERROR_PORT_FAILED,
       "ScanMngrReadData timeout in QZUSB_PutData()."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clock_.set(kStartMs);
    device_->Expect(c.steps);
    log_.Clear();
    // reply is checked only on qzOK, against the answer's 8 payload bytes.
    Bytes reply(8, 0);
    {
      TimeDriver driver(&clock_, device_.get(), 1000);
      EXPECT_EQ(obj_->QZUSB_PutData(data.data(), 100, reply.data(), 8, 5000), c.expected);
    }
    EXPECT_EQ(device_->StepsLeft(), 0u);
    if (c.expected == qzOK) {
      EXPECT_EQ(reply, Sequence(8, 0x90));
    }
    if (c.expected_log != nullptr) {
      EXPECT_TRUE(Logged(c.expected_log));
    }
  }
}

TEST_F(DataPhaseTest, PutDataWithoutMemory) {
  const uint8_t data[4] = {1, 2, 3, 4};
  uint8_t reply[4] = {};
  // The first allocation fails, so the outgoing data message cannot be built.
  camlink::testing::fail_next_allocations(1);
  EXPECT_EQ(obj_->QZUSB_PutData(data, 4, reply, 4, 5000), qzLLERROR_NO_MEMORY);
  EXPECT_TRUE(Logged("Mem Alloc err (pSendUSBMessage == NULL) in QZUSB_PutData()."));
}

}  // namespace
