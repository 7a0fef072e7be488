// The connection lifecycle: setPortName to QZLL_DeleteObject against a scripted camera,
// the connection's refusals, disconnect's shut-down rule and the pipe resets. The block
// mutex and its security records are in connection_mutex_test.cpp.
#include "connection_fixture.h"

namespace {

using namespace connectiontest;

// ---- From setPortName to QZLL_DeleteObject ---------------------------------------------

TEST_F(ConnectionTest, ConnectsDeliversNotificationsAndDisconnects) {
  // setPortName opens the port and also copies the name into m_portName. The log shows the name
  // inside "PortName(...)".
  EXPECT_EQ(obj_->setPortName(kPort), qzOK);
  EXPECT_STREQ(obj_->m_portName, kPort);
  EXPECT_TRUE(log_.Contains("PortName(conn-port)."));

  // FullConnection scripts every camera step of a fresh connection. StepsLeft of zero afterwards
  // shows that connect used the whole script.
  device_->Expect(FullConnection());
  EXPECT_EQ(obj_->connect(0, &Recorder::Callback, recorder_.user()), qzOK);
  EXPECT_EQ(device_->StepsLeft(), 0u);
  // The negotiation block that the camera accepted is kept byte for byte in m_negotiation.
  EXPECT_EQ(std::memcmp(obj_->m_negotiation, kNegotiation, sizeof kNegotiation), 0);
  EXPECT_EQ(obj_->m_functionInfoValid, 1u);
  ASSERT_NE(obj_->m_mutex, nullptr);
  // The block mutex name is the fixed prefix followed by the port name, so each port name gives a
  // different mutex.
  EXPECT_EQ(obj_->m_mutex->name(), "QZCLLUSB_BLOCK_MUTEXconn-port");
  for (const char* line :
       {"CreateMutex Name(QZCLLUSB_BLOCK_MUTEXconn-port) in qzlUSBConnectCamera",
        "CreateNewSecurityAttrib is OK", "CreateMutex pass1",
        " == Negotiation is complete in QZUSB_SendSetNegotiationDataRequest(). == "}) {
    EXPECT_TRUE(log_.Contains(line)) << line;
  }
  // Every user may open the block mutex: its lock file is readable and writable by all.
  bool found = false;
  // The block mutex is backed by a file in the host's mutex directory. Each file whose name has
  // the prefix is checked with the permission bits masked by 0777.
  for (const auto& entry : std::filesystem::directory_iterator(plat::host().mutex_dir())) {
    const std::string file = entry.path().filename().string();
    if (file.find("QZCLLUSB_BLOCK_MUTEX") == std::string::npos) continue;
    struct stat st {};
    ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    found = true;
  }
  // found makes the check fail if no lock file exists at all, instead of passing with nothing
  // checked.
  EXPECT_TRUE(found);

  // A camera event reaches the client's callback with its code and payload.
  ASSERT_NE(obj_->m_hInterruptThread, nullptr);
  // The event is fed into the interrupt pipe, and the interrupt thread hands it on to the
  // callback. The recorder then sees code 0x3001 with its two payload bytes.
  device_->QueueInterrupt(Notification(0x3001, {0xCA, 0xFE}));
  ASSERT_TRUE(recorder_.WaitForEvent(0x3001));
  EXPECT_EQ(recorder_.Deliveries()[0].payload, (Bytes{0xCA, 0xFE}));

  // disconnect stops the interrupt thread, clears the callback and its user data, and leaves no
  // transfer outstanding on the device.
  EXPECT_EQ(obj_->disconnect(), qzOK);
  EXPECT_EQ(obj_->m_hInterruptThread, nullptr);
  EXPECT_EQ(obj_->m_notificationCB, nullptr);
  EXPECT_EQ(obj_->m_notificationUserData, 0u);
  EXPECT_EQ(device_->Outstanding(), 0u);
  EXPECT_NE(obj_->m_mutex, nullptr) << "the block mutex lives until the object is deleted";
  // Only closePort clears m_hDevice; disconnect alone leaves the device open.
  EXPECT_EQ(obj_->closePort(), qzOK);
  EXPECT_EQ(obj_->m_hDevice.load(), nullptr);
  QZLL_DeleteObject(obj_);
  obj_ = nullptr;
}

// A second connect on the same object reuses the mutex and world SID from the first connect. It
// does not log mutex creation again, and it still restarts notification delivery.
TEST_F(ConnectionTest, SecondConnectReusesMutexAndSecurityAndRestartsTheService) {
  obj_->setPortName(kPort);
  device_->Expect(FullConnection());
  ASSERT_EQ(obj_->connect(0, &Recorder::Callback, recorder_.user()), qzOK);
  plat::NamedMutex* mutex = obj_->m_mutex.get();
  qzSid* world = obj_->m_worldSid;
  // The log is cleared here so that the later check for "CreateMutex pass1" sees only what the
  // second connect logged.
  log_.Clear();

  device_->Expect(FullConnection());
  ASSERT_EQ(obj_->connect(0, &Recorder::Callback, recorder_.user()), qzOK);
  EXPECT_EQ(obj_->m_mutex.get(), mutex);
  EXPECT_EQ(obj_->m_worldSid, world);
  EXPECT_FALSE(log_.Contains("CreateMutex pass1"));
  // An event with an empty payload and a new code confirms that the service runs again after the
  // second connect.
  device_->QueueInterrupt(Notification(0x3002, {}));
  EXPECT_TRUE(recorder_.WaitForEvent(0x3002));
}

// Connection kind 1 needs no camera script. connect returns qzOK after only recording the callback
// and its user data (0x77), and no block mutex is made.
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
  // The camera answers with another client's negotiation (GetNegotiation instead of
  // SetNegotiation). connect therefore reports PORT_IS_IN_USE, but it keeps that data and still
  // reads the function information.
  EXPECT_EQ(obj_->connect(0, nullptr, 0), qzLLERROR_PORT_IS_IN_USE);
  EXPECT_TRUE(log_.Contains("qzLLERROR_PORT_IS_IN_USE"));
  EXPECT_EQ(std::memcmp(obj_->m_negotiation, kOtherNegotiation, sizeof kOtherNegotiation), 0);
  // A shared connection starts neither the interrupt thread nor the notification thread.
  EXPECT_EQ(obj_->m_hInterruptThread, nullptr);
  EXPECT_EQ(obj_->m_hNotificationThread, nullptr);
  EXPECT_EQ(obj_->m_functionInfoValid, 1u);
}

// What connect reports, and how far it gets, for the camera's answers.
TEST_F(ConnectionTest, ConnectResultFollowsTheCamerasAnswers) {
  // Each case gives the camera script, connect's expected result, the expected m_functionInfoValid
  // and one log line that must appear.
  struct Case {
    const char* what;
    std::vector<Step> script;
    uint32_t result;
    uint32_t functionInfoValid;
    const char* line;
  };
  // In these scripts, wake-up 0x43 leads to setting the negotiation (a connection of its own).
  // Wake-up 0x41 leads to reading another client's negotiation, and 0x45 fails. Bit 31 of the
  // property decides whether function information is asked for. A failing function-information
  // request replaces the result with its code 0x55, while a failing property request leaves
  // PORT_IS_IN_USE. Only valid function information followed by PostConnect gives
  // m_functionInfoValid of 1.
  const std::vector<Case> cases = {
      {"Remote API 0x20000 is too old",
       {WakeUp(0x41), DeviceId(0x20000)},
       qzLLERROR_OLD_REMOTE_API,
       0,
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
       Join({{WakeUp(0x41), DeviceId(0x20001), GetNegotiation()},
             Property(0x80000000),
             FunctionInfo(true, 0x55)}),
       0x55, 0, "qzLLERROR_PORT_IS_IN_USE"},
      {"entry 27 present: the post-connect request follows",
       Join({{WakeUp(0x41), DeviceId(0x20001), GetNegotiation()},
             Property(0x80000000),
             FunctionInfo(true),
             PostConnect()}),
       qzLLERROR_PORT_IS_IN_USE, 1, "qzLLERROR_PORT_IS_IN_USE"},
      {"negotiation refused by the camera",
       Join({{WakeUp(0x43), DeviceId(0x20001)}, SetNegotiation(5)}), qzLLERROR_NEGOTIATION, 0,
       "QZUSB_SendSetNegotiationDataRequest has an error code(20000c4) in _Negotiation()."},
      {"negotiation data of the other client unreadable",
       {WakeUp(0x41), DeviceId(0x20001), ReadRegister(0x04, 80, {}).Refused()},
       qzLLERROR_NEGOTIATION,
       0,
       "Negotiation error in qzlUSBConnectCamera()."},
      {"device identification unreadable",
       {WakeUp(0x43), ReadRegister(0x01, 88, {}).Refused()},
       qzLLERROR_PORT_FAILED,
       0,
       "GetDeveiceID error in qzlUSBConnectCamera()."},
      {"camera cannot wake up",
       {WakeUp(0x45)},
       qzLLERROR_PORT_NOT_OPEN,
       0,
       "SendWakeUp error in qzlUSBConnectCamera()."},
  };
  // Each case gets its own object and deletes it at the end, so no connection state carries into
  // the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qzLLCommObject* obj = QZLL_GetObject();
    ASSERT_EQ(obj->setPortName(kPort), qzOK);
    log_.Clear();
    device_->Expect(c.script);
    // No callback is passed here; only the result and the state it leaves are compared.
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
  // An unknown port fails to open: the result is PORT_NOT_OPEN, the name is still logged and
  // m_hDevice stays null.
  EXPECT_EQ(obj_->setPortName("no-such-port"), qzLLERROR_PORT_NOT_OPEN);
  EXPECT_TRUE(log_.Contains("PortName(no-such-port)."));
  EXPECT_TRUE(log_.Contains("CreateFile has errors."));
  EXPECT_EQ(obj_->m_hDevice.load(), nullptr);

  // 128 characters do not fit m_portName; cutting would name another port.
  const std::string tooLong(128, 'p');
  EXPECT_EQ(obj_->setPortName(tooLong.c_str()), qzLLERROR_PORT_NOT_OPEN);
  // m_portName still holds "no-such-port". This shows the name is stored even when the open fails,
  // and that the overlong name never replaced it.
  EXPECT_STREQ(obj_->m_portName, "no-such-port");
  EXPECT_EQ(device_->Opens(), 0u);
}

// ---- Disconnect and pipe resets --------------------------------------------------------

TEST_F(ConnectionTest, ShutDownRequestIsSentOnlyOnVersion5Point1WithThePortPresent) {
  // version is what the OS version query reports to the library. port decides whether disconnect
  // can open the device again.
  struct Case {
    const char* what;
    std::optional<std::pair<uint32_t, uint32_t>> version;  // none: the query fails
    const char* port;
    std::vector<Step> script;
    uint32_t result;
  };
  // Only version 5.1 with the port present sends the shut-down read (register 0x66, 68 bytes), and
  // an answer word of 5 turns it into PORT_FAILED. Versions 5.0 and 6.1, an unknown version and a
  // missing port send nothing and return qzOK.
  const std::vector<Case> cases = {
      {"5.1",
       std::make_pair(5u, 1u),
       kPort,
       {ReadRegister(0x66, 68, TransportMessage(0, 0, Words({0})))},
       qzOK},
      {"5.1, shut-down answered with 5",
       std::make_pair(5u, 1u),
       kPort,
       {ReadRegister(0x66, 68, TransportMessage(0, 0, Words({5})))},
       qzLLERROR_PORT_FAILED},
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
    // Only the real port gets a wake-up step; the gone port never opens, so nothing is scripted
    // for it.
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
      // The log was cleared before disconnect, so this failed open comes from disconnect trying
      // the port again.
      EXPECT_TRUE(log_.Contains("CreateFile has errors."));
    }
    // The version is put back to 6.1 so that an override does not leak into the next case.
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
  // Selector 1 writes register 0x05, and a refused write gives PORT_FAILED. Selector 2 reads 68
  // bytes from register 0x06 and fails on an answer word of 5. Selector 3 sends nothing and fails.
  const std::vector<Case> cases = {
      {1, {WriteRegister(0x05, TransportMessage(0, 0, {}))}, qzOK},
      {2, {ReadRegister(0x06, 68, TransportMessage(0, 0, Words({0})))}, qzOK},
      {2, {ReadRegister(0x06, 68, TransportMessage(0, 0, Words({5})))}, qzLLERROR_PORT_FAILED},
      {1, {WriteRegister(0x05, TransportMessage(0, 0, {})).Refused()}, qzLLERROR_PORT_FAILED},
      {3, {}, qzLLERROR_PORT_FAILED},
  };
  obj_->setPortName(kPort);
  // WakeUp(0x45) makes connect stop once the block mutex exists, which is all the resets need.
  device_->Expect({WakeUp(0x45)});
  obj_->connect(0, nullptr, 0);
  ASSERT_NE(obj_->m_mutex, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    // A bulk-in phase holds the mutex; the reset ends that hold.
    ASSERT_EQ(obj_->m_mutex->wait(0), plat::WaitResult::kGranted);
    // The flag is set so the check below shows that the reset cleared it. Selector 3 does not
    // clear it, so it is not checked there.
    obj_->m_writeDataRadyFlag = 1;
    device_->Expect(c.script);
    EXPECT_EQ(obj_->resetBulkPipe(c.selector), c.result);
    EXPECT_EQ(device_->StepsLeft(), 0u);
    if (c.selector != 3) {
      EXPECT_EQ(obj_->m_writeDataRadyFlag, 0u);
    }
    // A different thread gets the mutex with a zero timeout only if the reset dropped the test
    // thread's hold. Releasing it there leaves it free for the next case.
    std::thread([&] {
      EXPECT_EQ(obj_->m_mutex->wait(0), plat::WaitResult::kGranted) << "released";
      obj_->m_mutex->release();
    }).join();
  }
}

// disconnect waits on the block mutex. When another thread holds it, the wait runs out and
// disconnect returns qzBLOCK_MUTEX_TIMEOUT.
TEST(ConnectionTimeOut, DisconnectWhileAnotherThreadHoldsTheBlockMutexReturns2) {
  notifytest::TempHostRoot root;
  plat::ScaledClock fast(1000);  // 30 s of waiting in 30 ms
  // The scaled clock is installed for the scope of the test, so the library's timed wait ends in
  // milliseconds.
  plat::ScopedClock scoped(&fast);
  qzLLCommObject* obj = QZLL_GetObject();
  // No camera is scripted; the test needs only the block mutex that connect creates.
  obj->setPortName("timeout-port");
  obj->connect(0, &Recorder::Callback, 9);
  ASSERT_NE(obj->m_mutex, nullptr);
  std::thread([&] {
    ASSERT_EQ(obj->m_mutex->wait(0), plat::WaitResult::kGranted);
    EXPECT_EQ(obj->disconnect(), qzOK) << "re-entrant for its owner";
    // This inner thread does not own the mutex, so its disconnect waits out the timeout while the
    // outer thread still holds it.
    std::thread([&] { EXPECT_EQ(obj->disconnect(), qzBLOCK_MUTEX_TIMEOUT); }).join();
    // The hold is released only after the inner thread has returned, so the timeout is certain.
    obj->m_mutex->release();
  }).join();
  QZLL_DeleteObject(obj);
}

}  // namespace
