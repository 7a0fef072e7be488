// The block mutex of a camera port: its name, shared by the objects and processes of one
// port, its security records and what a connect does when they cannot be made.
#include "connection_fixture.h"

namespace {

using namespace connectiontest;

// Each port gets an object that connects with no camera answering; the connect still builds the
// block mutex, whose name is checked.
TEST_F(ConnectionTest, BlockMutexNameIsBuiltFromThePortName) {
  const std::string long1 = "/tmp/some/rather/long/runtime/folder/camera-one.sock";
  const std::string long2 = "/tmp/some/rather/long/runtime/folder/camera-two.sock";
  struct Case {
    std::string port;
    std::string name;  // empty: only checked for length and uniqueness
  };
  // For example, "\\.\Scanner0" appends its characters after the prefix with each backslash turned
  // into a space, giving "  . Scanner0"; the 43 x's plus the 20-character prefix make exactly 63
  // characters, kept whole.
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
    // The connect's result is ignored; only the mutex it leaves behind matters.
    ConnectWithoutCamera(obj, c.port.c_str());
    ASSERT_NE(obj->m_mutex, nullptr);
    const std::string name = obj->m_mutex->name();
    EXPECT_LE(name.size(), 63u);
    EXPECT_EQ(name.find('\\'), std::string::npos);
    // rfind at position 0 checks that the name starts with the prefix.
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
  // A fresh object on the same port has to derive the same name again.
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

  // All mutex waits here run on one thread, so a and b act for the same owner.
  std::thread holder([&] {
    ASSERT_EQ(a->m_mutex->wait(0), plat::WaitResult::kGranted);
    // One mutex: its owner takes it again through the other object's handle.
    EXPECT_EQ(b->m_mutex->wait(0), plat::WaitResult::kGranted);
    b->m_mutex->release();
    // A different thread owns nothing: b's handle times out because a's thread still holds the one
    // mutex, while port-two's mutex is free.
    std::thread([&] {
      EXPECT_EQ(b->m_mutex->wait(0), plat::WaitResult::kTimeout);
      EXPECT_EQ(other->m_mutex->wait(0), plat::WaitResult::kGranted);
      other->m_mutex->release();
    }).join();
    // a releases only after the inner thread has joined, so the inner timeout cannot race the
    // release.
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
  // The parent holds the port-shared mutex until the release below, so every child before that
  // sees it taken.
  ASSERT_EQ(a->m_mutex->wait(0), plat::WaitResult::kGranted);

  // The child answers with its exit code: 0 when it saw what the port names imply.
  const auto childSees = [](const char* port, plat::WaitResult expected) {
    // Each child builds its own object, reports by exit code, and leaves with _exit.
    const pid_t pid = fork();
    if (pid == 0) {
      qzLLCommObject* obj = QZLL_GetObject();
      obj->setPortName(port);
      obj->connect(0, nullptr, 0);
      // A child whose connect made no mutex also reports failure.
      const bool ok = obj->m_mutex && obj->m_mutex->wait(0) == expected;
      _exit(ok ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    // Only a normal exit with code 0 counts as success; a crashed child fails.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_TRUE(childSees("port-shared", plat::WaitResult::kTimeout));
  EXPECT_TRUE(childSees("port-private", plat::WaitResult::kGranted));

  // An operation of the other process's object waits its whole 30 s for the block
  // mutex and returns 2 without sending anything (on a fast clock in the child).
  const pid_t pid = fork();
  if (pid == 0) {
    // At 1000 times real speed the 30 s wait takes about 30 ms, and the elapsed time is read on
    // that same scaled clock.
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
  // Once released, a new process on the same port gets the mutex at once.
  EXPECT_TRUE(childSees("port-shared", plat::WaitResult::kGranted));
  Delete(a);
}

// ---- Security of the block mutex -------------------------------------------------------

TEST_F(ConnectionTest, SecurityRecordsGrantEveryoneAndAdministratorsAllRights) {
  // CreateNewSecurityAttrib returns 1 on success and leaves its records in the object.
  ASSERT_EQ(obj_->CreateNewSecurityAttrib(), 1u);
  const qzSid* world = obj_->m_worldSid;
  const qzSid* admins = obj_->m_adminSid;
  ASSERT_NE(world, nullptr);
  ASSERT_NE(admins, nullptr);
  // The world record has authority byte 1 and one sub-authority 0; the administrators record has
  // authority 5 and sub-authorities 32 and 544.
  EXPECT_EQ(world->identifierAuthority[5], 1);
  EXPECT_EQ(world->subAuthorityCount, 1);
  EXPECT_EQ(world->subAuthority[0], 0u);
  EXPECT_EQ(admins->identifierAuthority[5], 5);
  EXPECT_EQ(admins->subAuthorityCount, 2);
  EXPECT_EQ(admins->subAuthority[0], 32u);
  EXPECT_EQ(admins->subAuthority[1], 544u);

  // Two entries, differing only in trustee and trustee type; both get the rights mask 0x1FFFFF,
  // set mode, no inheritance, and a trustee given by SID.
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
  // The descriptor is revision 1 with a present, non-defaulted DACL pointing at the object's own
  // ACL.
  EXPECT_EQ(sd->revision, 1);
  EXPECT_EQ(sd->daclPresent, 1);
  EXPECT_EQ(sd->daclDefaulted, 0);
  EXPECT_EQ(sd->dacl, obj_->m_acl);
  // The attributes carry the descriptor, are not inheritable, and have nLength 12.
  EXPECT_EQ(obj_->m_securityAttributes.nLength, 12u);
  EXPECT_EQ(obj_->m_securityAttributes.lpSecurityDescriptor, sd);
  EXPECT_EQ(obj_->m_securityAttributes.bInheritHandle, 0u);
  // Attributes built this way map to mutex access for everyone, while no attributes map to
  // owner-only access, the case the last test checks on disk.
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
  // Each step is failed in turn on a fresh object, so no records are left over from an earlier
  // case.
  for (const auto& [step, line] : cases) {
    SCOPED_TRACE(line);
    qzLLCommObject* obj = QZLL_GetObject();
    camlink::testing::fail_security_step(step);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(obj->CreateNewSecurityAttrib(), 0u);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // regex_match must cover the whole captured output: the call's line, a non-zero decimal code,
    // and a newline, with nothing else printed.
    EXPECT_TRUE(LineWithErrorCode(printed, line, false, "\n")) << printed;
    // Whichever step fails, every record is null afterwards, including those built before the
    // failing step.
    EXPECT_EQ(obj->m_worldSid, nullptr);
    EXPECT_EQ(obj->m_adminSid, nullptr);
    EXPECT_EQ(obj->m_acl, nullptr);
    EXPECT_EQ(obj->m_securityDescriptor, nullptr);
    QZLL_DeleteObject(obj);
  }
  // The injected faults are cleared once the loop ends.
  camlink::testing::clear_security_faults();
}

TEST_F(ConnectionTest, BlockMutexThatCannotBeMadeFailsTheConnectAndCanBeRetried) {
  obj_->setPortName(kPort);
  plat::testing::fail_next(plat::testing::Fault::kMutexCreate);
  // A mutex that cannot be created fails the connect with qzLLERROR_PORT_FAILED and leaves m_mutex
  // null.
  EXPECT_EQ(obj_->connect(0, &Recorder::Callback, recorder_.user()), qzLLERROR_PORT_FAILED);
  bool logged = false;
  for (const std::string& text : log_.Texts()) {
    // Any captured log line may carry the failure, so matches are accumulated over all of them.
    logged = logged || LineWithErrorCode(text, "CreateMutex err error code(", true, ")");
  }
  EXPECT_TRUE(logged) << "the system's error code in hexadecimal";
  EXPECT_EQ(obj_->m_mutex, nullptr);
  EXPECT_EQ(device_->StepsLeft(), 0u) << "nothing is sent without the block mutex";

  // The retry builds the security records again (the sanitizer build sees any leak).
  device_->Expect(FullConnection());
  // The retry needs the whole scripted connection, and TearDown's Verify checks that every step
  // was used.
  EXPECT_EQ(obj_->connect(0, &Recorder::Callback, recorder_.user()), qzOK);
  ASSERT_NE(obj_->m_mutex, nullptr);
  EXPECT_NE(obj_->m_worldSid, nullptr);
  EXPECT_EQ(obj_->m_securityAttributes.lpSecurityDescriptor, obj_->m_securityDescriptor);
}

TEST_F(ConnectionTest, WithoutSecurityRecordsTheMutexGetsDefaultSecurity) {
  // Failing SetEntriesInAcl makes CreateNewSecurityAttrib fail; its printed error line is captured
  // only to keep it off stdout.
  camlink::testing::fail_security_step(camlink::testing::SecurityStep::kSetEntriesInAcl);
  ::testing::internal::CaptureStdout();
  ConnectWithoutCamera(obj_, "port-default-security");
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(log_.Contains("CreateNewSecurityAttrib is NG"));
  ASSERT_NE(obj_->m_mutex, nullptr);
  // Mutex files whose names contain the port's "default-security" part must have owner-only
  // permissions, the mode for mutexes made without security records.
  for (const auto& entry : std::filesystem::directory_iterator(plat::host().mutex_dir())) {
    if (entry.path().filename().string().find("default-security") == std::string::npos) continue;
    struct stat st {};
    ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "owner only";
  }
}
}  // namespace
