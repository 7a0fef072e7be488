// The connection lifecycle: setPortName to QZLL_DeleteObject against a scripted camera,
// the connection's refusals, the block mutex shared per port (also between processes),
// its security records, disconnect's shut-down rule and the pipe resets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "camlink/qzLLCommObject.h"
#include "notification.h"
#include "notification_support.h"
#include "platform/clock.h"
#include "platform/host.h"
#include "platform/osversion.h"
#include "platform/testing.h"
#include "security.h"
#include "support/log_capture.h"
#include "support/scripted_device.h"

namespace {

using notifytest::Bytes;
using notifytest::Notification;
using notifytest::PutU32;
using notifytest::Recorder;
using testsupport::ReadBulk;
using testsupport::ReadRegister;
using testsupport::ScriptedDevice;
using testsupport::Step;
using testsupport::TransportMessage;
using testsupport::WriteRegister;

constexpr uint32_t kNegotiation[4] = {0x11, 0x22, 0x33, 0x44};
constexpr uint32_t kOtherNegotiation[4] = {0x55, 0x66, 0x77, 0x88};

Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes b(words.size() * 4);
  size_t i = 0;
  for (uint32_t w : words) PutU32(b.data() + 4 * i++, w);
  return b;
}

// True when `text` is `before`, a non-zero number in the given base, then `after`: the
// system error code in a failure line is whatever the failing call reported.
bool LineWithErrorCode(const std::string& text, const std::string& before, bool hex,
                       const std::string& after) {
  const std::string digits = hex ? "[1-9a-f][0-9a-f]*" : "[1-9][0-9]*";
  const auto quote = [](const std::string& s) {
    return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  };
  return std::regex_match(text, std::regex(quote(before) + digits + quote(after)));
}

// ---- The camera's side of a connection, step by step ----------------------------------

Step WakeUp(uint8_t answer) { return ReadRegister(0x55, 1, {answer}); }

Step DeviceId(uint32_t version, const uint32_t (&negotiation)[4] = kNegotiation) {
  return ReadRegister(0x01, 88,
                      TransportMessage(0, 0,
                                       Words({version, 0xDEAD, negotiation[0], negotiation[1],
                                              negotiation[2], negotiation[3]})));
}

std::vector<Step> SetNegotiation(uint32_t cameraCode) {
  return {WriteRegister(0x11, TransportMessage(0, 0,
                                               Words({kNegotiation[0], kNegotiation[1],
                                                      kNegotiation[2], kNegotiation[3]}))),
          ReadBulk(68, TransportMessage(0x0302, 0, Words({cameraCode})))};
}

Step GetNegotiation() {
  return ReadRegister(0x04, 80,
                      TransportMessage(0, 0,
                                       Words({kOtherNegotiation[0], kOtherNegotiation[1],
                                              kOtherNegotiation[2], kOtherNegotiation[3]})));
}

// A Remote API request without payload (its TransactionTag is not known in advance) and
// the camera's response with `data`.
std::vector<Step> CameraRequest(uint32_t messageId, uint32_t errCode, const Bytes& data) {
  Bytes response(20 + data.size(), 0);
  PutU32(response.data() + 0, 2);
  PutU32(response.data() + 4, messageId + 0x10000000);
  PutU32(response.data() + 8, static_cast<uint32_t>(response.size()));
  PutU32(response.data() + 16, errCode);
  std::copy(data.begin(), data.end(), response.begin() + 20);
  return {WriteRegister(0x10, Bytes(64 + 16)).AnyBytes(),
          ReadBulk(static_cast<uint32_t>(64 + response.size()),
                   TransportMessage(0x0301, 0, response))};
}

std::vector<Step> Property(uint32_t flags, uint32_t errCode = 0) {
  Bytes data(72, 0);
  PutU32(data.data(), flags);
  std::memcpy(data.data() + 8, "Kavro S10", 10);
  return CameraRequest(0x12000001, errCode, data);
}

std::vector<Step> FunctionInfo(bool postConnectWanted, uint32_t errCode = 0) {
  Bytes info(832, 0);
  info[652] = 28;  // entries 0 to 27
  PutU32(info.data() + 654 + 4 * 27, postConnectWanted ? 0x80000001u : 0x00000001u);
  return CameraRequest(0x1200001f, errCode, info);
}

std::vector<Step> PostConnect() { return CameraRequest(0x12000020, 0, {}); }

std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A whole successful connection of a camera that wants the post-connect request.
std::vector<Step> FullConnection() {
  return Join({{WakeUp(0x43), DeviceId(0x20001)},
               SetNegotiation(0),
               {testsupport::Version(1, 0, 0)},
               Property(0x80000000),
               FunctionInfo(true),
               PostConnect()});
}

// Named mutexes and the OS version belong to the test; the clock runs five times faster
// than real time.
class ConnectionTest : public ::testing::Test {
 protected:
  static constexpr const char* kPort = "conn-port";

  ConnectionTest() : clock_(5), scoped_clock_(&clock_) { plat::testing::set_os_version(6, 1); }

  void SetUp() override {
    device_ = ScriptedDevice::Register(kPort);
    obj_ = QZLL_GetObject();
    ASSERT_NE(obj_, nullptr);
  }

  void TearDown() override {
    if (obj_ != nullptr) Delete(obj_);
    device_->Verify();
    EXPECT_EQ(device_->Outstanding(), 0u);
    plat::testing::reset_os_version();
  }

  static void Delete(qzLLCommObject* obj) {
    obj->disconnect();
    obj->closePort();
    qzReleaseNotificationService(obj);
    QZLL_DeleteObject(obj);
  }

  // An object with a block mutex and no running service: its wake-up is refused.
  uint32_t ConnectWithoutCamera(qzLLCommObject* obj, const char* port) {
    obj->setPortName(port);
    return obj->connect(0, nullptr, 0);
  }

  notifytest::TempHostRoot root_;
  plat::ScaledClock clock_;
  plat::ScopedClock scoped_clock_;
  testsupport::LogCapture log_;
  Recorder recorder_;
  std::shared_ptr<ScriptedDevice> device_;
  qzLLCommObject* obj_ = nullptr;
};

// ---- From setPortName to QZLL_DeleteObject ---------------------------------------------

TEST_F(ConnectionTest, ConnectsDeliversNotificationsAndDisconnects) {
  EXPECT_EQ(obj_->setPortName(kPort), qzOK);
  EXPECT_STREQ(obj_->m_portName, kPort);
  EXPECT_TRUE(log_.Contains("PortName(conn-port)."));

  device_->Expect(FullConnection());
  EXPECT_EQ(obj_->connect(0, &Recorder::Callback, recorder_.user()), qzOK);
  EXPECT_EQ(device_->StepsLeft(), 0u);
  EXPECT_EQ(std::memcmp(obj_->m_negotiation, kNegotiation, sizeof kNegotiation), 0);
  EXPECT_EQ(obj_->m_functionInfoValid, 1u);
  ASSERT_NE(obj_->m_mutex, nullptr);
  EXPECT_EQ(obj_->m_mutex->name(), "QZCLLUSB_BLOCK_MUTEXconn-port");
  for (const char* line :
       {"CreateMutex Name(QZCLLUSB_BLOCK_MUTEXconn-port) in qzlUSBConnectCamera",
        "CreateNewSecurityAttrib is OK", "CreateMutex pass1",
        " == Negotiation is complete in QZUSB_SendSetNegotiationDataRequest(). == "}) {
    EXPECT_TRUE(log_.Contains(line)) << line;
  }
  // Every user may open the block mutex: its lock file is readable and writable by all.
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator(plat::host().mutex_dir())) {
    const std::string file = entry.path().filename().string();
    if (file.find("QZCLLUSB_BLOCK_MUTEX") == std::string::npos) continue;
    struct stat st {};
    ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    found = true;
  }
  EXPECT_TRUE(found);

  // A camera event reaches the client's callback with its code and payload.
  ASSERT_NE(obj_->m_hInterruptThread, nullptr);
  device_->QueueInterrupt(Notification(0x3001, {0xCA, 0xFE}));
  ASSERT_TRUE(recorder_.WaitForEvent(0x3001));
  EXPECT_EQ(recorder_.Deliveries()[0].payload, (Bytes{0xCA, 0xFE}));

  EXPECT_EQ(obj_->disconnect(), qzOK);
  EXPECT_EQ(obj_->m_hInterruptThread, nullptr);
  EXPECT_EQ(obj_->m_notificationCB, nullptr);
  EXPECT_EQ(obj_->m_notificationUserData, 0u);
  EXPECT_EQ(device_->Outstanding(), 0u);
  EXPECT_NE(obj_->m_mutex, nullptr) << "the block mutex lives until the object is deleted";
  EXPECT_EQ(obj_->closePort(), qzOK);
  EXPECT_EQ(obj_->m_hDevice.load(), nullptr);
  QZLL_DeleteObject(obj_);
  obj_ = nullptr;
}

TEST_F(ConnectionTest, SecondConnectReusesMutexAndSecurityAndRestartsTheService) {
  obj_->setPortName(kPort);
  device_->Expect(FullConnection());
  ASSERT_EQ(obj_->connect(0, &Recorder::Callback, recorder_.user()), qzOK);
  plat::NamedMutex* mutex = obj_->m_mutex.get();
  qzSid* world = obj_->m_worldSid;
  log_.Clear();

  device_->Expect(FullConnection());
  ASSERT_EQ(obj_->connect(0, &Recorder::Callback, recorder_.user()), qzOK);
  EXPECT_EQ(obj_->m_mutex.get(), mutex);
  EXPECT_EQ(obj_->m_worldSid, world);
  EXPECT_FALSE(log_.Contains("CreateMutex pass1"));
  device_->QueueInterrupt(Notification(0x3002, {}));
  EXPECT_TRUE(recorder_.WaitForEvent(0x3002));
}

TEST_F(ConnectionTest, ConnectKindOtherThanZeroOnlyStoresTheCallback) {
  obj_->setPortName(kPort);
  EXPECT_EQ(obj_->connect(1, &Recorder::Callback, 0x77), qzOK);
  EXPECT_EQ(obj_->m_notificationCB, &Recorder::Callback);
  EXPECT_EQ(obj_->m_notificationUserData, 0x77u);
  EXPECT_EQ(obj_->m_mutex, nullptr);
}

TEST_F(ConnectionTest, AlreadyConnectedCameraIsSharedWithoutNotificationService) {
  obj_->setPortName(kPort);
  // No driver version request: the service does not start.
  device_->Expect(Join({{WakeUp(0x41), DeviceId(0x20001), GetNegotiation()},
                        Property(0x80000000),
                        FunctionInfo(false)}));
  EXPECT_EQ(obj_->connect(0, nullptr, 0), qzLLERROR_PORT_IS_IN_USE);
  EXPECT_TRUE(log_.Contains("qzLLERROR_PORT_IS_IN_USE"));
  EXPECT_EQ(std::memcmp(obj_->m_negotiation, kOtherNegotiation, sizeof kOtherNegotiation), 0);
  EXPECT_EQ(obj_->m_hInterruptThread, nullptr);
  EXPECT_EQ(obj_->m_hNotificationThread, nullptr);
  EXPECT_EQ(obj_->m_functionInfoValid, 1u);
}

// What connect reports, and how far it gets, for the camera's answers.
TEST_F(ConnectionTest, ConnectResultFollowsTheCamerasAnswers) {
  struct Case {
    const char* what;
    std::vector<Step> script;
    uint32_t result;
    uint32_t functionInfoValid;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"Remote API 0x20000 is too old",
       {WakeUp(0x41), DeviceId(0x20000)}, qzLLERROR_OLD_REMOTE_API, 0,
       "Not supported version of RemoteAPI in qzlUSBConnectCamera()."},
      {"fresh connection, property without bit 31: no function information",
       Join({{WakeUp(0x43), DeviceId(0x20001)},
             SetNegotiation(0),
             {testsupport::Version(1, 0, 0)},
             Property(0x7FFFFFFF)}),
       qzOK, 0, " == Negotiation is complete in QZUSB_SendSetNegotiationDataRequest(). == "},
      {"Remote API 0x20001 is accepted; property without bit 31",
       Join({{WakeUp(0x41), DeviceId(0x20001), GetNegotiation()}, Property(0x7FFFFFFF)}),
       qzLLERROR_PORT_IS_IN_USE, 0, "qzLLERROR_PORT_IS_IN_USE"},
      {"property request fails: the connection result stands",
       Join({{WakeUp(0x41), DeviceId(0x20001), GetNegotiation()}, Property(0x80000000, 0x99)}),
       qzLLERROR_PORT_IS_IN_USE, 0, "qzLLERROR_PORT_IS_IN_USE"},
      {"function information fails: its code, the connection stays",
       Join({{WakeUp(0x41), DeviceId(0x20001), GetNegotiation()}, Property(0x80000000),
             FunctionInfo(true, 0x55)}),
       0x55, 0, "qzLLERROR_PORT_IS_IN_USE"},
      {"entry 27 present: the post-connect request follows",
       Join({{WakeUp(0x41), DeviceId(0x20001), GetNegotiation()}, Property(0x80000000),
             FunctionInfo(true), PostConnect()}),
       qzLLERROR_PORT_IS_IN_USE, 1, "qzLLERROR_PORT_IS_IN_USE"},
      {"negotiation refused by the camera",
       Join({{WakeUp(0x43), DeviceId(0x20001)}, SetNegotiation(5)}), qzLLERROR_NEGOTIATION, 0,
       "QZUSB_SendSetNegotiationDataRequest has an error code(20000c4) in _Negotiation()."},
      {"negotiation data of the other client unreadable",
       {WakeUp(0x41), DeviceId(0x20001), ReadRegister(0x04, 80, {}).Refused()},
       qzLLERROR_NEGOTIATION, 0, "Negotiation error in qzlUSBConnectCamera()."},
      {"device identification unreadable",
       {WakeUp(0x43), ReadRegister(0x01, 88, {}).Refused()}, qzLLERROR_PORT_FAILED, 0,
       "GetDeveiceID error in qzlUSBConnectCamera()."},
      {"camera cannot wake up", {WakeUp(0x45)}, qzLLERROR_PORT_NOT_OPEN, 0,
       "SendWakeUp error in qzlUSBConnectCamera()."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qzLLCommObject* obj = QZLL_GetObject();
    ASSERT_EQ(obj->setPortName(kPort), qzOK);
    log_.Clear();
    device_->Expect(c.script);
    EXPECT_EQ(obj->connect(0, nullptr, 0), c.result);
    EXPECT_EQ(device_->StepsLeft(), 0u);
    EXPECT_EQ(obj->m_functionInfoValid, c.functionInfoValid);
    // Only a connection of its own runs the notification service.
    if (c.result == qzOK) {
      EXPECT_NE(obj->m_hInterruptThread, nullptr);
    } else {
      EXPECT_EQ(obj->m_hInterruptThread, nullptr) << "no notification service";
    }
    EXPECT_TRUE(log_.Contains(c.line)) << c.line;
    Delete(obj);
  }
}

// ---- Port name and block mutex ---------------------------------------------------------

TEST_F(ConnectionTest, SetPortNameOpensThePortOrRefuses) {
  EXPECT_EQ(obj_->setPortName("no-such-port"), qzLLERROR_PORT_NOT_OPEN);
  EXPECT_TRUE(log_.Contains("PortName(no-such-port)."));
  EXPECT_TRUE(log_.Contains("CreateFile has errors."));
  EXPECT_EQ(obj_->m_hDevice.load(), nullptr);

  // 128 characters do not fit m_portName; cutting would name another port.
  const std::string tooLong(128, 'p');
  EXPECT_EQ(obj_->setPortName(tooLong.c_str()), qzLLERROR_PORT_NOT_OPEN);
  EXPECT_STREQ(obj_->m_portName, "no-such-port");
  EXPECT_EQ(device_->Opens(), 0u);
}

TEST_F(ConnectionTest, BlockMutexNameIsBuiltFromThePortName) {
  const std::string long1 = "/tmp/some/rather/long/runtime/folder/camera-one.sock";
  const std::string long2 = "/tmp/some/rather/long/runtime/folder/camera-two.sock";
  struct Case {
    std::string port;
    std::string name;  // empty: only checked for length and uniqueness
  };
  const std::vector<Case> cases = {
      {"\\\\.\\Scanner0", "QZCLLUSB_BLOCK_MUTEX  . Scanner0"},
      {std::string(43, 'x'), "QZCLLUSB_BLOCK_MUTEX" + std::string(43, 'x')},
      {long1, ""},
      {long2, ""},
  };
  std::vector<std::string> names;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    qzLLCommObject* obj = QZLL_GetObject();
    ConnectWithoutCamera(obj, c.port.c_str());
    ASSERT_NE(obj->m_mutex, nullptr);
    const std::string name = obj->m_mutex->name();
    EXPECT_LE(name.size(), 63u);
    EXPECT_EQ(name.find('\\'), std::string::npos);
    EXPECT_EQ(name.rfind("QZCLLUSB_BLOCK_MUTEX", 0), 0u);
    if (!c.name.empty()) {
      EXPECT_EQ(name, c.name);
    }
    EXPECT_TRUE(log_.Contains("CreateMutex Name(" + name + ") in qzlUSBConnectCamera"));
    names.push_back(name);
    Delete(obj);
  }
  // Two long names that share their beginning still get mutexes of their own.
  EXPECT_NE(names[2], names[3]);
  qzLLCommObject* again = QZLL_GetObject();
  ConnectWithoutCamera(again, long1.c_str());
  EXPECT_EQ(again->m_mutex->name(), names[2]) << "every process derives the same name";
  Delete(again);
}

TEST_F(ConnectionTest, ObjectsOfOnePortShareTheBlockMutexAndOtherPortsDoNot) {
  qzLLCommObject* a = QZLL_GetObject();
  qzLLCommObject* b = QZLL_GetObject();
  qzLLCommObject* other = QZLL_GetObject();
  ConnectWithoutCamera(a, "port-one");
  ConnectWithoutCamera(b, "port-one");
  ConnectWithoutCamera(other, "port-two");

  std::thread holder([&] {
    ASSERT_EQ(a->m_mutex->wait(0), plat::WaitResult::kGranted);
    // One mutex: its owner takes it again through the other object's handle.
    EXPECT_EQ(b->m_mutex->wait(0), plat::WaitResult::kGranted);
    b->m_mutex->release();
    std::thread([&] {
      EXPECT_EQ(b->m_mutex->wait(0), plat::WaitResult::kTimeout);
      EXPECT_EQ(other->m_mutex->wait(0), plat::WaitResult::kGranted);
      other->m_mutex->release();
    }).join();
    a->m_mutex->release();
  });
  holder.join();
  Delete(a);
  Delete(b);
  Delete(other);
}

TEST_F(ConnectionTest, ProcessesOfOnePortShareTheBlockMutex) {
  qzLLCommObject* a = QZLL_GetObject();
  ConnectWithoutCamera(a, "port-shared");
  ASSERT_EQ(a->m_mutex->wait(0), plat::WaitResult::kGranted);

  // The child answers with its exit code: 0 when it saw what the port names imply.
  const auto childSees = [](const char* port, plat::WaitResult expected) {
    const pid_t pid = fork();
    if (pid == 0) {
      qzLLCommObject* obj = QZLL_GetObject();
      obj->setPortName(port);
      obj->connect(0, nullptr, 0);
      const bool ok = obj->m_mutex && obj->m_mutex->wait(0) == expected;
      _exit(ok ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_TRUE(childSees("port-shared", plat::WaitResult::kTimeout));
  EXPECT_TRUE(childSees("port-private", plat::WaitResult::kGranted));

  // An operation of the other process's object waits its whole 30 s for the block
  // mutex and returns 2 without sending anything (on a fast clock in the child).
  const pid_t pid = fork();
  if (pid == 0) {
    plat::ScaledClock fast(1000);
    plat::ScopedClock scoped(&fast);
    qzLLCommObject* obj = QZLL_GetObject();
    obj->setPortName("port-shared");
    obj->connect(0, nullptr, 0);
    uint32_t flags = 0;
    const uint64_t started = fast.now_ms();
    const bool timedOut = obj->getCameraFlags(&flags) == qzBLOCK_MUTEX_TIMEOUT;
    _exit(timedOut && fast.now_ms() - started >= 30000 ? 0 : 1);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  a->m_mutex->release();
  EXPECT_TRUE(childSees("port-shared", plat::WaitResult::kGranted));
  Delete(a);
}

// ---- Security of the block mutex -------------------------------------------------------

TEST_F(ConnectionTest, SecurityRecordsGrantEveryoneAndAdministratorsAllRights) {
  ASSERT_EQ(obj_->CreateNewSecurityAttrib(), 1u);
  const qzSid* world = obj_->m_worldSid;
  const qzSid* admins = obj_->m_adminSid;
  ASSERT_NE(world, nullptr);
  ASSERT_NE(admins, nullptr);
  EXPECT_EQ(world->identifierAuthority[5], 1);
  EXPECT_EQ(world->subAuthorityCount, 1);
  EXPECT_EQ(world->subAuthority[0], 0u);
  EXPECT_EQ(admins->identifierAuthority[5], 5);
  EXPECT_EQ(admins->subAuthorityCount, 2);
  EXPECT_EQ(admins->subAuthority[0], 32u);
  EXPECT_EQ(admins->subAuthority[1], 544u);

  ASSERT_NE(obj_->m_acl, nullptr);
  ASSERT_EQ(obj_->m_acl->entryCount, 2u);
  const qzExplicitAccess& e1 = obj_->m_acl->entries[0];
  const qzExplicitAccess& e2 = obj_->m_acl->entries[1];
  EXPECT_EQ(e1.trustee, world);
  EXPECT_EQ(e1.trusteeType, kTrusteeTypeWellKnownGroup);
  EXPECT_EQ(e2.trustee, admins);
  EXPECT_EQ(e2.trusteeType, kTrusteeTypeGroup);
  for (const qzExplicitAccess* e : {&e1, &e2}) {
    EXPECT_EQ(e->accessPermissions, 0x1FFFFFu);
    EXPECT_EQ(e->accessMode, kAccessModeSet);
    EXPECT_EQ(e->inheritance, kNoInheritance);
    EXPECT_EQ(e->trusteeForm, kTrusteeIsSid);
  }

  const qzSecurityDescriptor* sd = obj_->m_securityDescriptor;
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(sd->revision, 1);
  EXPECT_EQ(sd->daclPresent, 1);
  EXPECT_EQ(sd->daclDefaulted, 0);
  EXPECT_EQ(sd->dacl, obj_->m_acl);
  EXPECT_EQ(obj_->m_securityAttributes.nLength, 12u);
  EXPECT_EQ(obj_->m_securityAttributes.lpSecurityDescriptor, sd);
  EXPECT_EQ(obj_->m_securityAttributes.bInheritHandle, 0u);
  EXPECT_EQ(qzMutexAccessFor(&obj_->m_securityAttributes), plat::MutexAccess::kEveryone);
  EXPECT_EQ(qzMutexAccessFor(nullptr), plat::MutexAccess::kOwnerOnly);
}

TEST_F(ConnectionTest, EachFailedSecurityStepPrintsItsLineAndCleansUp) {
  using camlink::testing::SecurityStep;
  // The line names the failed call and the system's error code in decimal.
  const std::pair<SecurityStep, const char*> cases[] = {
      {SecurityStep::kWorldSid, "AllocateAndInitializeSid Error "},
      {SecurityStep::kAdminSid, "AllocateAndInitializeSid Error "},
      {SecurityStep::kSetEntriesInAcl, "SetEntriesInAcl Error "},
      {SecurityStep::kLocalAlloc, "LocalAlloc Error "},
      {SecurityStep::kInitializeDescriptor, "InitializeSecurityDescriptor Error "},
      {SecurityStep::kSetDescriptorDacl, "SetSecurityDescriptorDacl Error "},
  };
  for (const auto& [step, line] : cases) {
    SCOPED_TRACE(line);
    qzLLCommObject* obj = QZLL_GetObject();
    camlink::testing::fail_security_step(step);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(obj->CreateNewSecurityAttrib(), 0u);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(LineWithErrorCode(printed, line, false, "\n")) << printed;
    EXPECT_EQ(obj->m_worldSid, nullptr);
    EXPECT_EQ(obj->m_adminSid, nullptr);
    EXPECT_EQ(obj->m_acl, nullptr);
    EXPECT_EQ(obj->m_securityDescriptor, nullptr);
    QZLL_DeleteObject(obj);
  }
  camlink::testing::clear_security_faults();
}

TEST_F(ConnectionTest, BlockMutexThatCannotBeMadeFailsTheConnectAndCanBeRetried) {
  obj_->setPortName(kPort);
  plat::testing::fail_next(plat::testing::Fault::kMutexCreate);
  EXPECT_EQ(obj_->connect(0, &Recorder::Callback, recorder_.user()), qzLLERROR_PORT_FAILED);
  bool logged = false;
  for (const std::string& text : log_.Texts()) {
    logged = logged || LineWithErrorCode(text, "CreateMutex err error code(", true, ")");
  }
  EXPECT_TRUE(logged) << "the system's error code in hexadecimal";
  EXPECT_EQ(obj_->m_mutex, nullptr);
  EXPECT_EQ(device_->StepsLeft(), 0u) << "nothing is sent without the block mutex";

  // The retry builds the security records again (the sanitizer build sees any leak).
  device_->Expect(FullConnection());
  EXPECT_EQ(obj_->connect(0, &Recorder::Callback, recorder_.user()), qzOK);
  ASSERT_NE(obj_->m_mutex, nullptr);
  EXPECT_NE(obj_->m_worldSid, nullptr);
  EXPECT_EQ(obj_->m_securityAttributes.lpSecurityDescriptor, obj_->m_securityDescriptor);
}

TEST_F(ConnectionTest, WithoutSecurityRecordsTheMutexGetsDefaultSecurity) {
  camlink::testing::fail_security_step(camlink::testing::SecurityStep::kSetEntriesInAcl);
  ::testing::internal::CaptureStdout();
  ConnectWithoutCamera(obj_, "port-default-security");
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(log_.Contains("CreateNewSecurityAttrib is NG"));
  ASSERT_NE(obj_->m_mutex, nullptr);
  for (const auto& entry : std::filesystem::directory_iterator(plat::host().mutex_dir())) {
    if (entry.path().filename().string().find("default-security") == std::string::npos) continue;
    struct stat st {};
    ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "owner only";
  }
}

// ---- Disconnect and pipe resets --------------------------------------------------------

TEST_F(ConnectionTest, ShutDownRequestIsSentOnlyOnVersion5Point1WithThePortPresent) {
  struct Case {
    const char* what;
    std::optional<std::pair<uint32_t, uint32_t>> version;  // none: the query fails
    const char* port;
    std::vector<Step> script;
    uint32_t result;
  };
  const std::vector<Case> cases = {
      {"5.1", std::make_pair(5u, 1u), kPort,
       {ReadRegister(0x66, 68, TransportMessage(0, 0, Words({0})))}, qzOK},
      {"5.1, shut-down answered with 5", std::make_pair(5u, 1u), kPort,
       {ReadRegister(0x66, 68, TransportMessage(0, 0, Words({5})))}, qzLLERROR_PORT_FAILED},
      {"5.1, port gone", std::make_pair(5u, 1u), "port-gone", {}, qzOK},
      {"5.0", std::make_pair(5u, 0u), kPort, {}, qzOK},
      {"6.1", std::make_pair(6u, 1u), kPort, {}, qzOK},
      {"version unknown", std::nullopt, kPort, {}, qzOK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.version) {
      plat::testing::set_os_version(c.version->first, c.version->second);
    } else {
      plat::testing::fail_os_version();
    }
    qzLLCommObject* obj = QZLL_GetObject();
    obj->setPortName(c.port);
    if (std::strcmp(c.port, kPort) == 0) device_->Expect({WakeUp(0x45)});
    obj->connect(0, &Recorder::Callback, 1);  // makes the block mutex only
    log_.Clear();
    device_->Expect(c.script);
    EXPECT_EQ(obj->disconnect(), c.result);
    EXPECT_EQ(device_->StepsLeft(), 0u);
    EXPECT_EQ(obj->m_notificationCB, nullptr);
    if (c.result != qzOK) {
      EXPECT_TRUE(log_.Contains("QZUSB_SendShutDownRequest error in qzlUSBDisconnectCamera()."));
    }
    if (std::strcmp(c.port, kPort) != 0) {
      EXPECT_TRUE(log_.Contains("CreateFile has errors."));
    }
    plat::testing::set_os_version(6, 1);
    Delete(obj);
  }
}

TEST_F(ConnectionTest, ResetBulkPipeResetsThePipeAndReleasesTheMutexOnce) {
  struct Case {
    uint16_t selector;
    std::vector<Step> script;
    uint32_t result;
  };
  const std::vector<Case> cases = {
      {1, {WriteRegister(0x05, TransportMessage(0, 0, {}))}, qzOK},
      {2, {ReadRegister(0x06, 68, TransportMessage(0, 0, Words({0})))}, qzOK},
      {2, {ReadRegister(0x06, 68, TransportMessage(0, 0, Words({5})))}, qzLLERROR_PORT_FAILED},
      {1, {WriteRegister(0x05, TransportMessage(0, 0, {})).Refused()}, qzLLERROR_PORT_FAILED},
      {3, {}, qzLLERROR_PORT_FAILED},
  };
  obj_->setPortName(kPort);
  device_->Expect({WakeUp(0x45)});
  obj_->connect(0, nullptr, 0);
  ASSERT_NE(obj_->m_mutex, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    // A bulk-in phase holds the mutex; the reset ends that hold.
    ASSERT_EQ(obj_->m_mutex->wait(0), plat::WaitResult::kGranted);
    obj_->m_writeDataRadyFlag = 1;
    device_->Expect(c.script);
    EXPECT_EQ(obj_->resetBulkPipe(c.selector), c.result);
    EXPECT_EQ(device_->StepsLeft(), 0u);
    if (c.selector != 3) {
      EXPECT_EQ(obj_->m_writeDataRadyFlag, 0u);
    }
    std::thread([&] {
      EXPECT_EQ(obj_->m_mutex->wait(0), plat::WaitResult::kGranted) << "released";
      obj_->m_mutex->release();
    }).join();
  }
}

TEST(ConnectionTimeOut, DisconnectWhileAnotherThreadHoldsTheBlockMutexReturns2) {
  notifytest::TempHostRoot root;
  plat::ScaledClock fast(1000);  // 30 s of waiting in 30 ms
  plat::ScopedClock scoped(&fast);
  qzLLCommObject* obj = QZLL_GetObject();
  obj->setPortName("timeout-port");
  obj->connect(0, &Recorder::Callback, 9);
  ASSERT_NE(obj->m_mutex, nullptr);
  std::thread([&] {
    ASSERT_EQ(obj->m_mutex->wait(0), plat::WaitResult::kGranted);
    EXPECT_EQ(obj->disconnect(), qzOK) << "re-entrant for its owner";
    std::thread([&] { EXPECT_EQ(obj->disconnect(), qzBLOCK_MUTEX_TIMEOUT); }).join();
    obj->m_mutex->release();
  }).join();
  QZLL_DeleteObject(obj);
}

}  // namespace
