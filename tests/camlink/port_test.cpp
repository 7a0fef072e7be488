// The still-image driver port: open and close, version and register requests, bulk
// reads and writes with their time-out rules, and the withdrawal of abandoned requests.
#include <cstring>
#include <functional>
#include <vector>

#include "demem.h"
#include "platform/testing.h"
#include "port_fixture.h"
#include "support/clock_watch.h"

namespace {

using porttest::Bytes;
using porttest::PortFixture;
using porttest::TimeDriver;
using testsupport::ReadBulk;
using testsupport::ReadRegister;
using testsupport::Step;
using testsupport::Version;
using testsupport::WriteBulk;
using testsupport::WriteRegister;

Bytes Sequence(size_t n, uint8_t first = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// ---- Open and close --------------------------------------------------------------------

using PortOpenTest = PortFixture;

TEST_F(PortOpenTest, OpensByNameAndLogsIt) {
  // The fixture opened the port once; a second open replaces the handle.
  EXPECT_EQ(obj_->ScanMngrOpenPort(kPort), qzOK);
  EXPECT_EQ(device_->Opens(), 2u);
  EXPECT_TRUE(Logged(std::string("ScanMngrOpenPort(") + kPort + ")"));
  EXPECT_NE(obj_->m_hDevice.load(), nullptr);
}

TEST_F(PortOpenTest, NameThatCannotBeOpenedLeavesThePortInvalid) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"unknown name", [] {}, "/nonexistent/camera"},
      {"open fails", [] { plat::testing::fail_next(plat::testing::Fault::kDeviceOpen); }, kPort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(obj_->ScanMngrOpenPort(kPort), qzOK);
    log_.Clear();
    c.arrange();
    EXPECT_EQ(obj_->ScanMngrOpenPort(c.name), qzLLERROR_PORT_NOT_OPEN);
    EXPECT_EQ(obj_->m_hDevice.load(), nullptr);
    EXPECT_TRUE(Logged("CreateFile has errors."));
  }
}

TEST_F(PortOpenTest, ClosedPortIssuesNothingAndReports0x2000080) {
  EXPECT_EQ(obj_->ScanMngrClosePort(), qzOK);
  EXPECT_EQ(obj_->ScanMngrClosePort(), qzOK) << "closing a closed port";
  EXPECT_EQ(obj_->m_hDevice.load(), nullptr);

  // The device has no steps: any request would fail the test.
  uint8_t buffer[8] = {};
  uint32_t count = 77;
  USBScanDrvVersion version{1, 2, 3};
  EXPECT_EQ(obj_->ScanMngrGetUSBScanDrvVersion(&version, 100), qzLLERROR_PORT_NOT_OPEN);
  EXPECT_EQ(version.major, 1);
  EXPECT_EQ(obj_->ScanMngrReadRegistor(0x55, buffer, 1, 100), qzLLERROR_PORT_NOT_OPEN);
  EXPECT_EQ(obj_->ScanMngrWriteRegistor(0x10, buffer, 8, 100), qzLLERROR_PORT_NOT_OPEN);
  EXPECT_EQ(obj_->ScanMngrReadData(buffer, 8, &count, 100), qzLLERROR_PORT_NOT_OPEN);
  EXPECT_EQ(obj_->ScanMngrReadData(buffer, 0, &count, 100), qzLLERROR_PORT_NOT_OPEN);
  EXPECT_EQ(obj_->ScanMngrWriteData(buffer, 8, &count, 100), qzLLERROR_PORT_NOT_OPEN);
  EXPECT_TRUE(log_.Texts().empty());
}

// ---- Version and registers ---------------------------------------------------------------

using PortRequestTest = PortFixture;

TEST_F(PortRequestTest, VersionKeepsTheLow16BitsOfEachValue) {
  device_->Expect({Version(0x00070001, 0xABCD0002, 0x12345678)});
  USBScanDrvVersion version{};
  EXPECT_EQ(obj_->ScanMngrGetUSBScanDrvVersion(&version, 1000), qzOK);
  EXPECT_EQ(version.major, 0x0001);
  EXPECT_EQ(version.minor, 0x0002);
  EXPECT_EQ(version.internal, 0x5678);
  EXPECT_EQ(log_.Texts(), (std::vector<std::string>{"IOCTL_GET_VERSION", "WaitForSingleObject"}));
}

TEST_F(PortRequestTest, VersionNotCompletedAtOnceFailsAndLeavesTheRecord) {
  for (Step step :
       {Version(1, 2, 3).Refused(), Version(1, 2, 3).Never(), Version(1, 2, 3).Pending(10)}) {
    log_.Clear();
    device_->Expect({step});
    USBScanDrvVersion version{9, 9, 9};
    EXPECT_EQ(obj_->ScanMngrGetUSBScanDrvVersion(&version, 1000), qzLLERROR_PORT_FAILED);
    EXPECT_EQ(version.major, 9);
    EXPECT_EQ(version.internal, 9);
    EXPECT_TRUE(Logged("return FALSE in ScanMngrGetUSBScanDrvVersion()"));
  }
  EXPECT_EQ(device_->Cancellations(), 2u) << "both accepted requests are withdrawn";
}

TEST_F(PortRequestTest, RegisterRequestsCarryTheLow8BitsOfCodeAndReadLength) {
  // Register reads cut the length to 8 bits; writes carry it whole.
  Bytes reply = Sequence(300);
  device_->Expect({ReadRegister(0x55, 1, {0x43}), ReadRegister(0x01, 300 & 0xFF, reply),
                   WriteRegister(0x10, Sequence(300, 7))});
  uint8_t one = 0;
  EXPECT_EQ(obj_->ScanMngrReadRegistor(0x155, &one, 1, 1000), qzOK);
  EXPECT_EQ(one, 0x43);
  EXPECT_TRUE(Logged("bRet == TRUE in ScanMngrReadRegistor()"));

  std::vector<uint8_t> big(300, 0xEE);
  EXPECT_EQ(obj_->ScanMngrReadRegistor(0x01, big.data(), 300, 1000), qzOK);
  EXPECT_EQ(Bytes(big.begin(), big.begin() + 44), Bytes(reply.begin(), reply.begin() + 44));
  EXPECT_EQ(big[44], 0xEE) << "only uLength bytes are read";

  const Bytes out = Sequence(300, 7);
  EXPECT_EQ(obj_->ScanMngrWriteRegistor(0x310, out.data(), 300, 1000), qzOK);
  EXPECT_TRUE(Logged("bRet == TRUE in ScanMngrWriteRegistor()"));
}

TEST_F(PortRequestTest, RegisterRequestNotCompletedAtOnceFails) {
  struct Case {
    const char* what;
    Step step;
  };
  const std::vector<Case> cases = {
      {"read refused", ReadRegister(0x04, 80, {}).Refused()},
      {"read pending", ReadRegister(0x04, 80, Sequence(80)).Pending(5)},
      {"read never", ReadRegister(0x04, 80, {}).Never()},
      {"write refused", WriteRegister(0x11, Sequence(80)).Refused()},
      {"write pending", WriteRegister(0x11, Sequence(80)).Pending(5)},
  };
  size_t withdrawn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.Clear();
    device_->Expect({c.step});
    const bool pending = c.step.completion != Step::Completion::kRefused;
    if (c.step.op == Step::Op::kReadRegister) {
      // A heap buffer released right after the call: the device must be done with it.
      auto buffer = std::make_unique<uint8_t[]>(80);
      EXPECT_EQ(obj_->ScanMngrReadRegistor(0x04, buffer.get(), 80, 1000), qzLLERROR_PORT_FAILED);
      EXPECT_EQ(log_.Texts(), std::vector<std::string>{"return FALSE in ScanMngrReadRegistor()"});
    } else {
      const Bytes out = Sequence(80);
      EXPECT_EQ(obj_->ScanMngrWriteRegistor(0x11, out.data(), 80, 1000), qzLLERROR_PORT_FAILED);
      EXPECT_EQ(log_.Texts(), std::vector<std::string>{"return FALSE in ScanMngrWriteRegistor()"});
    }
    if (pending) ++withdrawn;
    EXPECT_EQ(device_->Cancellations(), withdrawn);
    EXPECT_EQ(device_->Outstanding(), 0u);
  }
}

// ---- Bulk reads ----------------------------------------------------------------------------

using PortReadTest = PortFixture;

TEST_F(PortReadTest, ZeroBytesIssueNothing) {
  uint32_t count = 5;
  EXPECT_EQ(obj_->ScanMngrReadData(nullptr, 0, &count, 1000), qzOK);
  EXPECT_EQ(count, 0u);
}

TEST_F(PortReadTest, PiecesAddUpToTheWantedLength) {
  const Bytes data = Sequence(100);
  device_->Expect(
      {ReadBulk(100, Bytes(data.begin(), data.begin() + 30)),
       ReadBulk(70, Bytes(data.begin() + 30, data.begin() + 31)).Pending(10).Advance(10),
       ReadBulk(69, Bytes(data.begin() + 31, data.begin() + 90)).Pending(0),
       ReadBulk(10, Bytes(data.begin() + 90, data.end())).Pending(20).Advance(20)});
  Bytes buffer(100, 0);
  uint32_t count = 0;
  EXPECT_EQ(obj_->ScanMngrReadData(buffer.data(), 100, &count, 5000), qzOK);
  EXPECT_EQ(count, 100u);
  EXPECT_EQ(buffer, data);
  EXPECT_TRUE(log_.Texts().empty());
}

// The elapsed-time rule: before each new request the time since the start is compared
// with the time-out, strictly greater, in unsigned 32-bit ticks. The fixture's clock
// starts 16 ms before the tick count wraps, so every case below crosses the wrap.
TEST_F(PortReadTest, TotalTimeIsCheckedBeforeEachNewRequest) {
  struct Case {
    uint32_t first_piece_ms;
    uint32_t expected_result;
    uint32_t expected_count;
  };
  const Case cases[] = {
      {4999, qzOK, 64},
      {5000, qzOK, 64},               // exactly the time-out: still in time
      {5001, qzLLERROR_TRANSFER, 0},  // one tick more: the whole read fails, count 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_piece_ms);
    clock_.set(kStartMs);
    std::vector<Step> steps = {ReadBulk(64, Sequence(16)).Advance(c.first_piece_ms)};
    if (c.expected_result == qzOK) steps.push_back(ReadBulk(48, Sequence(48)));
    device_->Expect(steps);
    Bytes buffer(64, 0);
    uint32_t count = 99;
    EXPECT_EQ(obj_->ScanMngrReadData(buffer.data(), 64, &count, 5000), c.expected_result);
    EXPECT_EQ(count, c.expected_count);
    EXPECT_TRUE(log_.Texts().empty());
  }
}

TEST_F(PortReadTest, PiecesThatTogetherTakeTooLongFailEvenIfEachWasInTime) {
  device_->Expect({ReadBulk(90, Sequence(30)).Pending(3000).Advance(3000),
                   ReadBulk(60, Sequence(30)).Pending(3000).Advance(3000)});
  Bytes buffer(90, 0);
  uint32_t count = 0;
  EXPECT_EQ(obj_->ScanMngrReadData(buffer.data(), 90, &count, 5000), qzLLERROR_TRANSFER);
  EXPECT_EQ(count, 0u);
}

TEST_F(PortReadTest, DataThatStopsArrivingEndsAfterOneTimeOutWithThePartialCount) {
  device_->Expect({ReadBulk(64, Sequence(20)), ReadBulk(44, {}).Never()});
  auto buffer = std::make_unique<uint8_t[]>(64);
  uint32_t count = 0;
  {
    TimeDriver driver(&clock_, device_.get(), 500);
    EXPECT_EQ(obj_->ScanMngrReadData(buffer.get(), 64, &count, 5000), qzOK);
  }
  EXPECT_EQ(count, 20u);
  EXPECT_EQ(log_.Texts(),
            std::vector<std::string>{"FAIL, ReadData WaitForMultipleObjects() dwIndex = 258"});
  EXPECT_EQ(device_->Cancellations(), 1u);
  buffer.reset();  // the abandoned read was withdrawn: nothing may write here any more
}

TEST_F(PortReadTest, EveryWaitGetsTheWholeTimeOut) {
  // The first piece uses 4000 ms of the 5000 ms time-out; the camera holds the second
  // for 4999 ms more. Its wait must not be cut to the 1000 ms that are left, and the read
  // ends complete although 8999 ms passed: the total is checked only before a new request.
  device_->Expect({ReadBulk(64, Sequence(16)).Advance(4000), ReadBulk(48, Sequence(48)).Held()});
  Bytes buffer(64, 0);
  uint32_t count = 0;
  std::thread mover([this] {
    ASSERT_TRUE(testsupport::AwaitCondition([&] { return device_->HeldRequests() == 1; }));
    // The wait has begun once it noted its start and looked at the time again.
    ASSERT_TRUE(testsupport::AwaitClockReads(clock_));
    clock_.advance(4999);  // far past what a shortened wait would allow
    // The wait has seen that time and decided on it before the answer comes.
    EXPECT_TRUE(testsupport::AwaitClockReads(clock_));
    EXPECT_EQ(device_->HeldRequests(), 1u) << "the wait gave up early";
    device_->Deliver();
  });
  EXPECT_EQ(obj_->ScanMngrReadData(buffer.data(), 64, &count, 5000), qzOK);
  mover.join();
  EXPECT_EQ(count, 64u);
  EXPECT_TRUE(log_.Texts().empty());
}

TEST_F(PortReadTest, RefusedReadStopsWithWhatArrivedAndResult0) {
  device_->Expect({ReadBulk(64, Sequence(10)), ReadBulk(54, {}).Refused()});
  Bytes buffer(64, 0);
  uint32_t count = 0;
  EXPECT_EQ(obj_->ScanMngrReadData(buffer.data(), 64, &count, 5000), qzOK);
  EXPECT_EQ(count, 10u);
  EXPECT_TRUE(log_.Texts().empty());
}

TEST_F(PortReadTest, DeviceReportingMoreThanAskedNeverMovesPastTheBuffer) {
  device_->Expect({ReadBulk(8, Sequence(8)).ReportCount(1000)});
  Bytes buffer(8, 0);
  uint32_t count = 0;
  EXPECT_EQ(obj_->ScanMngrReadData(buffer.data(), 8, &count, 5000), qzOK);
  EXPECT_EQ(count, 8u);
}

// ---- Bulk writes ---------------------------------------------------------------------------

using PortWriteTest = PortFixture;

TEST_F(PortWriteTest, OutcomesOfOneWrite) {
  struct Case {
    const char* what;
    Step step;
    uint32_t expected_result;
    uint32_t expected_count;
    const char* expected_log;  // null: none
  };
  const Bytes data = Sequence(100);
  const std::vector<Case> cases = {
      {"at once", WriteBulk(data), qzOK, 100, nullptr},
      {"later", WriteBulk(data).Pending(50).Advance(50), qzOK, 100, nullptr},
      {"short at once", WriteBulk(data).ReportCount(99), qzLLERROR_TRANSFER, 0, nullptr},
      {"short later", WriteBulk(data).ReportCount(64).Pending(5).Advance(5), qzLLERROR_TRANSFER, 0,
       nullptr},
      {"refused", WriteBulk(data).Refused(), qzOK, 0, nullptr},
      {"never", WriteBulk(data).Never(), qzOK, 0,
       "FAIL, WriteData WaitForMultipleObjects() dwIndex = 258"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.Clear();
    device_->Expect({c.step});
    uint32_t count = 12345;
    {
      TimeDriver driver(&clock_, device_.get(), 1000);
      EXPECT_EQ(obj_->ScanMngrWriteData(data.data(), 100, &count, 5000), c.expected_result);
    }
    EXPECT_EQ(count, c.expected_count);
    if (c.expected_log != nullptr) {
      EXPECT_EQ(log_.Texts(), std::vector<std::string>{c.expected_log});
    } else {
      EXPECT_TRUE(log_.Texts().empty());
    }
  }
  EXPECT_EQ(device_->Cancellations(), 1u);
}

// A DEmem message, as the transport hands it to the port, released at once after an
// abandoned transfer: under AddressSanitizer a late write by the device would show.
TEST_F(PortWriteTest, AbandonedTransfersAreWithdrawnBeforeTheBufferIsReleased) {
  device_->Expect({WriteBulk(Sequence(64)).Never(), ReadBulk(64, Sequence(64)).Never()});
  TimeDriver driver(&clock_, device_.get(), 1000);

  uint8_t* out = DEmem_Malloc(64);
  ASSERT_NE(out, nullptr);
  std::memcpy(out, Sequence(64).data(), 64);
  uint32_t count = 0;
  EXPECT_EQ(obj_->ScanMngrWriteData(out, 64, &count, 3000), qzOK);
  EXPECT_EQ(device_->Outstanding(), 0u);
  DEmem_Free(out);

  uint8_t* in = DEmem_Malloc(64);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(obj_->ScanMngrReadData(in, 64, &count, 3000), qzOK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(device_->Outstanding(), 0u);
  DEmem_Free(in);
  EXPECT_EQ(device_->Cancellations(), 2u);
}

}  // namespace
