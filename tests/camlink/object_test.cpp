// The library object: slot order of the operation table, the two exports, DEmem blocks,
// trace lines and deletion.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "camlink/qzLLCommObject.h"
#include "camlink/slots.h"
#include "demem.h"
#include "support/log_capture.h"
#include "trace.h"

namespace {

using testsupport::LogCapture;

// Member pointers in the order the driver stack calls the operations.
struct SlotEntry {
  const char* name;
  uintptr_t raw;  // Itanium member-pointer word: 1 + byte offset in the table
  size_t listed;  // its slot in camlink/slots.h
};

template <typename F>
SlotEntry entry(const char* name, F member, size_t listed) {
  // A pointer to a member function is two words under the Itanium ABI: the function word first,
  // then the this-adjustment. Only the first word is copied below, so this check keeps the copy
  // from reading a layout it does not expect.
  static_assert(sizeof(F) == 2 * sizeof(uintptr_t));
  uintptr_t raw = 0;
  // The memcpy takes the function word alone. For a virtual member that word is odd. For slot 2 on
  // a 64-bit host it is 1 + 2*8 = 17.
  std::memcpy(&raw, &member, sizeof raw);
  return {name, raw, listed};
}

// The operation name is written once and used three times: as text for failure messages, as a
// member pointer, and as the key into camlink::kSlotOf. A rename or reorder in the class or in
// slots.h then shows up as a mismatch here.
#define SLOT(op) entry(#op, &qzLLCommObject::op, camlink::kSlotOf<&qzLLCommObject::op>)

TEST(OperationTable, HoldsTheFortyNineOperationsInSlotOrder) {
  // The list order is the expected slot order, so entry i must sit at table index i.
  const std::array<SlotEntry, 49> slots = {SLOT(connect),
                                           SLOT(disconnect),
                                           SLOT(nullOperation),
                                           SLOT(getDrives),
                                           SLOT(reservedOperation),
                                           SLOT(baseStringRequest),
                                           SLOT(getDir),
                                           SLOT(baseCreateDir),
                                           SLOT(baseRemoveDir),
                                           SLOT(getFile),
                                           SLOT(getJpegParsingHeader),
                                           SLOT(putFile),
                                           SLOT(baseDeleteFiles),
                                           SLOT(baseSetFileAttributes),
                                           SLOT(baseSetFileTimes),
                                           SLOT(getCameraInfo),
                                           SLOT(setCameraInfo),
                                           SLOT(setNotificationCallback),
                                           SLOT(getModelDescrip),
                                           SLOT(usbReadData),
                                           SLOT(usbWriteData),
                                           SLOT(setPortName),
                                           SLOT(closePort),
                                           SLOT(setUILock),
                                           SLOT(resetUILock),
                                           SLOT(baseSetDevelopParamSetting),
                                           SLOT(baseGetDevelopParamSetting),
                                           SLOT(getCameraFlags),
                                           SLOT(releaseControlEx),
                                           SLOT(releaseControlGetViewFinderData),
                                           SLOT(releaseControlGetReleaseData),
                                           SLOT(resetBulkPipe),
                                           SLOT(usbMessageTxRx),
                                           SLOT(usbMessagaTx),
                                           SLOT(multiMsgNoParamA),
                                           SLOT(multiMsgNoParamB),
                                           SLOT(multiMsgNoParamC),
                                           SLOT(multiMsgValueA),
                                           SLOT(multiMsgValueB),
                                           SLOT(multiMsgBlock),
                                           SLOT(baseGetPrintData),
                                           SLOT(openFile),
                                           SLOT(readFile),
                                           SLOT(seekFile),
                                           SLOT(closeFile),
                                           SLOT(putFileEx),
                                           SLOT(getCameraRecords),
                                           SLOT(getCustomizeData),
                                           SLOT(setCustomizeData)};
  for (size_t i = 0; i < slots.size(); ++i) {
    // A non-virtual member gives an even function word, and the index arithmetic below would be
    // meaningless for it. That is why this is an ASSERT that stops the test.
    ASSERT_EQ(slots[i].raw & 1u, 1u) << slots[i].name << " is not virtual";
    // The index is recovered from the word. For example, (17 - 1) / 8 = 2 for nullOperation on a
    // 64-bit host.
    EXPECT_EQ((slots[i].raw - 1) / sizeof(void*), i) << slots[i].name;
    // The layout found by the compiler and the hand-kept list in slots.h must agree slot for slot.
    EXPECT_EQ(slots[i].listed, i) << slots[i].name << " in camlink/slots.h";
  }
  // The table is the whole interface: the object begins with it and holds nothing else
  // virtual (no destructor entries), so the last slot is 48.
  EXPECT_EQ(qzLLCommObject::kSlotCount, 49);
}

using camlink::call_slot;

// The operations are reached through call_slot by their table index, not by a normal virtual call.
// This shows that the numbered slots dispatch to the operation named for them.
TEST(OperationTable, SlotsReachedByIndexAnswerAsTheirOperation) {
  LogCapture log;
  qzLLCommObject* object = QZLL_GetObject();
  ASSERT_NE(object, nullptr);
  static_assert(camlink::kNullOperation == 2 && camlink::kClosePort == 22 &&
                camlink::kSetPortName == 21);
  // Any argument value, even an all-ones pattern like this one, gives qzOK.
  EXPECT_EQ(call_slot<&qzLLCommObject::nullOperation>(object, uint32_t{0xDEADBEEF}), qzOK);
  // closePort of a closed port
  EXPECT_EQ(call_slot<&qzLLCommObject::closePort>(object), qzOK);
  // A port name that cannot be opened gives qzLLERROR_PORT_NOT_OPEN. The name is still written to
  // the trace, as the next check shows.
  EXPECT_EQ(call_slot<&qzLLCommObject::setPortName>(object, "no-such-port-for-tests"),
            qzLLERROR_PORT_NOT_OPEN);
  EXPECT_TRUE(log.Contains("PortName(no-such-port-for-tests)."));
  QZLL_DeleteObject(object);
}

// A new object has every handle, pointer, counter and flag at zero or null. Later tests depend on
// this, such as the block mutex before connect and the close failure on delete.
TEST(LibraryObject, StartsWithItsInitialValues) {
  qzLLCommObject* o = QZLL_GetObject();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->m_notificationCB, nullptr);
  EXPECT_EQ(o->m_notificationUserData, 0u);
  // The device handle and the notification mutex are atomics, so they are read with load().
  EXPECT_EQ(o->m_hDevice.load(), nullptr);
  EXPECT_EQ(o->m_pNotificationContext, nullptr);
  for (uint32_t v : o->m_negotiation) EXPECT_EQ(v, 0u);
  EXPECT_EQ(o->m_total_data_length, 0u);
  EXPECT_EQ(o->m_read_data_length, 0u);
  EXPECT_EQ(o->m_pNotifyHead, nullptr);
  EXPECT_EQ(o->m_pNotifyTail, nullptr);
  EXPECT_EQ(o->m_hInterruptThread, nullptr);
  EXPECT_EQ(o->m_hNotificationThread, nullptr);
  EXPECT_EQ(o->m_hNotificationMutex.load(), nullptr);
  EXPECT_EQ(o->m_functionInfoValid, 0u);
  EXPECT_EQ(o->m_readDataRadyFlag, 0u);
  EXPECT_EQ(o->m_writeDataRadyFlag, 0u);
  EXPECT_EQ(o->m_mutex, nullptr);
  EXPECT_EQ(o->m_worldSid, nullptr);
  EXPECT_EQ(o->m_adminSid, nullptr);
  EXPECT_EQ(o->m_acl, nullptr);
  EXPECT_EQ(o->m_securityDescriptor, nullptr);
  EXPECT_EQ(o->m_hThreadExit, nullptr);
  QZLL_DeleteObject(o);
}

TEST(LibraryObject, NullOperationAndCallbackStoreTouchNothingElse) {
  qzLLCommObject* o = QZLL_GetObject();
  EXPECT_EQ(o->nullOperation(0), qzOK);
  EXPECT_EQ(o->nullOperation(0xFFFFFFFF), qzOK);
  // The unary plus turns the captureless lambda into a plain function pointer. That lets it be
  // compared with the stored m_notificationCB.
  auto cb = +[](uint32_t, const void*, uint32_t, uintptr_t) -> uint32_t { return 0; };
  EXPECT_EQ(o->_SetNotificationCB(cb, 77), qzOK);
  EXPECT_EQ(o->m_notificationCB, cb);
  EXPECT_EQ(o->m_notificationUserData, 77u);
  QZLL_DeleteObject(o);
}

TEST(LibraryObject, BeforeTheFirstConnectTheBlockMutexGivesNoExclusion) {
  qzLLCommObject* o = QZLL_GetObject();
  // Before a connect there is no mutex handle. Waiting therefore reports kFailed, while entering
  // still reports true.
  EXPECT_EQ(o->_WaitBlockMutex(), plat::WaitResult::kFailed);
  EXPECT_TRUE(o->_EnterBlockMutex());
  o->_ReleaseBlockMutex();  // no effect, no crash
  QZLL_DeleteObject(o);
}

TEST(LibraryObject, DeleteOfNeverConnectedObjectLogsTheCloseFailure) {
  LogCapture log;
  // An object that never connected has no device handle to close. Its deletion logs the failed
  // close after the delete line.
  QZLL_DeleteObject(QZLL_GetObject());
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"delete qzLLCommObject",
                                                   "deCloseHandle err in QZLL_DeleteObject"}));
  log.Clear();
  // A null object logs only the delete line, with no close attempt.
  QZLL_DeleteObject(nullptr);
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"delete qzLLCommObject"});
}

TEST(Trace, LineIsPrefixedAndEndsWithLineFeedThenCarriageReturn) {
  LogCapture log;
  // The level and reserved arguments do not change the output. Only the format and its arguments
  // make the text.
  _LogMessage(4, 0, "value %d of %s", 7, "x");
  _LogMessage(0, 99, "level and reserved change nothing");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Each line is "QZLLUSB: " (9 characters), then the formatted text, then "\n\r" in that order.
  EXPECT_EQ(lines[0], "QZLLUSB: value 7 of x\n\r");
  EXPECT_EQ(lines[1], "QZLLUSB: level and reserved change nothing\n\r");
}

// A trace line holds at most 127 characters, prefix included.
TEST(Trace, LongTextIsCutTo127CharactersWithoutOverrun) {
  LogCapture log;
  std::string long_text(300, 'a');
  _LogMessage(4, 0, "%s", long_text.c_str());
  std::string almost(118, 'b');  // prefix 9 + 118 = 127: the line ending no longer fits
  _LogMessage(4, 0, "%s", almost.c_str());
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The 300 characters are cut to 127 - 9 = 118, and the line ending is dropped.
  EXPECT_EQ(lines[0].size(), 127u);
  EXPECT_EQ(lines[0], "QZLLUSB: " + std::string(118, 'a'));
  EXPECT_EQ(lines[1], "QZLLUSB: " + almost);
}

TEST(DEmem, BlocksCarryTheirSizeAndCheckWord) {
  // DEmem blocks carry a header of ten bytes just before the payload. The last four bytes of that
  // header are the check word.
  uint8_t* p = DEmem_Malloc(100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(DEmem_GetSize(p), 100u);
  EXPECT_EQ(DEmem_Check(p), qzOK);
  // The header: owner marker 1, size, check word = low 32 bits of the payload address.
  EXPECT_EQ(p[-10], 1);
  EXPECT_EQ(p[-9], 0);
  EXPECT_EQ(p[-8], 100);
  // The check word is the payload address cut to 32 bits. A block copied or moved elsewhere no
  // longer matches it.
  uint32_t check = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
  EXPECT_EQ(std::memcmp(p - 4, &check, 4), 0);  // host is little-endian
  EXPECT_EQ(DEmem_Free(p), qzOK);

  uint8_t* z = DEmem_Calloc(64);
  ASSERT_NE(z, nullptr);
  // Calloc zero-fills each of the 64 payload bytes.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(z[i], 0) << i;
  EXPECT_EQ(DEmem_Free(z), qzOK);
}

TEST(DEmem, EdgeCases) {
  // Size 0 measures as 0, like an invalid block, but is valid and is freed.
  uint8_t* empty = DEmem_Malloc(0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(DEmem_GetSize(empty), 0u);
  EXPECT_EQ(DEmem_Check(empty), qzOK);
  EXPECT_EQ(DEmem_Free(empty), qzOK);

  // An overwritten check word: neither freed nor measured.
  uint8_t* p = DEmem_Calloc(16);
  ASSERT_NE(p, nullptr);
  // Flipping one byte of the check word makes the block look foreign to every DEmem call.
  p[-1] ^= 0xFF;
  EXPECT_EQ(DEmem_GetSize(p), 0u);
  EXPECT_EQ(DEmem_Check(p), qzLLERROR_INVALID);
  EXPECT_EQ(DEmem_Free(p), qzLLERROR_INVALID);
  EXPECT_EQ(QzUtl_FreeMemory(p), qzOK);  // the transport's name always reports success
  // The byte is restored so the real free below succeeds. Otherwise the block would leak.
  p[-1] ^= 0xFF;
  EXPECT_EQ(DEmem_Free(p), qzOK);

  // Not a block at all.
  EXPECT_EQ(DEmem_Free(nullptr), qzLLERROR_INVALID);
  EXPECT_EQ(DEmem_GetSize(nullptr), 0u);
  alignas(8) uint8_t plain[32] = {};
  // A zeroed buffer has a check word of 0, which does not match the payload address, so it is
  // refused.
  EXPECT_EQ(DEmem_Check(plain + 16), qzLLERROR_INVALID);
  EXPECT_EQ(DEmem_Free(plain + 16), qzLLERROR_INVALID);

  // Memory exhaustion.
  camlink::testing::fail_next_allocations(2);
  EXPECT_EQ(DEmem_Malloc(8), nullptr);
  EXPECT_EQ(QZUTL_AllocMemory(8), nullptr);
  uint8_t* ok = QZUTL_AllocMemory(8);
  EXPECT_NE(ok, nullptr);
  EXPECT_EQ(QzUtl_FreeMemory(ok), qzOK);
}

// A hand-built header with a correct check word but an owner marker of 2 passes validation.
// DEmem_Free then returns qzOK without releasing it, which matters here because the storage is on
// the stack.
TEST(DEmem, OwnerMarkerOtherThanHeapIsNotFreed) {
  alignas(8) uint8_t storage[32] = {};
  uint8_t* payload = storage + 10;
  storage[0] = 2;  // not the run-time heap
  uint32_t check = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(payload));
  std::memcpy(payload - 4, &check, 4);
  EXPECT_EQ(DEmem_Free(payload), qzOK);  // valid, but nothing to free
}

// ---- The shared libraries ---------------------------------------------------------------

std::string dll_path(const char* name) { return std::string(QZ_DLL_DIR) + "/" + name; }

// This runs a shell command and returns everything it wrote to stdout. If popen fails it returns
// an empty string, so the comparisons fail instead of crashing.
std::string run(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // pclose waits for the command to finish before the output is returned.
  pclose(f);
  return out;
}

class SharedLibraryFile : public ::testing::TestWithParam<const char*> {};

TEST_P(SharedLibraryFile, ExportsExactlyTheTwoEntryPoints) {
  // nm lists defined dynamic symbols in name order, and awk keeps only the name column. Any extra
  // export, or a missing one, changes the exact string compared below.
  std::string out = run("nm -D --defined-only '" + dll_path(GetParam()) + "' | awk '{print $3}'");
  EXPECT_EQ(out, "QZLL_DeleteObject\nQZLL_GetObject\n");
}

TEST_P(SharedLibraryFile, CarriesItsOwnVersionString) {
  // The version string is found by its "@(#)" marker. It must begin with the first 8 characters of
  // the file name, such as "QZCLE121", followed by " camera link library".
  std::string out = run("strings '" + dll_path(GetParam()) + "' | grep '@(#)'");
  EXPECT_NE(out.find(std::string(GetParam()).substr(0, 8) + " camera link library"),
            std::string::npos)
      << out;
}

TEST_P(SharedLibraryFile, LoadsCreatesAndDeletesAnObjectAndLogsLoadAndUnload) {
  // A child process loads the library with its trace sent to stderr, which we read.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child process can load and unload the library without affecting the test process.
  if (pid == 0) {
    // The write end of the pipe becomes the child's stderr, so the trace reaches the parent.
    dup2(pipe_fds[1], 2);
    close(pipe_fds[0]);
    setenv("QZLLUSB_TRACE", "1", 1);
    // RTLD_NOW makes unresolved symbols fail at dlopen, which gives exit code 2, rather than
    // failing at first use.
    void* lib = dlopen(dll_path(GetParam()).c_str(), RTLD_NOW | RTLD_LOCAL);
    // Each exit code from 2 to 5 names the step that failed: load, symbol lookup, object creation,
    // or the call result.
    if (lib == nullptr) _exit(2);
    auto get = reinterpret_cast<qzLLCommObject* (*)()>(dlsym(lib, "QZLL_GetObject"));
    auto del = reinterpret_cast<void (*)(qzLLCommObject*)>(dlsym(lib, "QZLL_DeleteObject"));
    if (get == nullptr || del == nullptr) _exit(3);
    qzLLCommObject* object = get();
    if (object == nullptr) _exit(4);
    // nullOperation through the table
    uint32_t r = call_slot<&qzLLCommObject::nullOperation>(object, uint32_t{5});
    del(object);
    dlclose(lib);
    // _exit leaves without running the test framework's exit handlers or flushing stdio buffers
    // copied from the parent.
    _exit(r == 0 ? 0 : 5);
  }
  // The parent must close its own write end. Otherwise read never sees end-of-file and the loop
  // blocks after the child exits.
  close(pipe_fds[1]);
  std::string err;
  char buf[512];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  // The child is reaped only after its output is drained, so a full pipe cannot stall it.
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The attach line is written on load and the detach line on dlclose. The delete line comes
  // between them from QZLL_DeleteObject.
  EXPECT_NE(err.find("QZLLUSB: DllMain: DLL_PROCESS_ATTACH.\n\r"), std::string::npos) << err;
  EXPECT_NE(err.find("QZLLUSB: delete qzLLCommObject\n\r"), std::string::npos) << err;
  EXPECT_NE(err.find("QZLLUSB: DllMain: DLL_PROCESS_DETACH.\n\r"), std::string::npos) << err;
}

// The export, version and load tests run once for each of the two library file names.
INSTANTIATE_TEST_SUITE_P(BothNames, SharedLibraryFile,
                         ::testing::Values("QZCLE121.DLL", "QZCLE124.DLL"));

}  // namespace
