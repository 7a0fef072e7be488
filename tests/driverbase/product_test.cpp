// The product as a client meets it: Qzcl2STI.dll loaded by path, its table looked up by
// name, the link library file taken from the host's system directory, and a simulated
// camera served by the camsim daemon in another process.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "api.h"
#include "camsim/socket_server.h"
#include "platform/still_image.h"
#include "streams.h"
#include "support/test_bytes.h"

extern char** environ;

namespace dbtest {
namespace {

namespace fs = std::filesystem;
using testsupport::Pattern;
using testsupport::ReadHostFile;

// Runs a shell command and returns everything it wrote to standard output. Standard error is not
// captured, and the result is empty if popen fails.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// Lists the dynamic symbols that the base library defines and keeps only the name column. Any
// second exported name adds a line, so the output no longer equals the single expected line.
TEST(BaseLibraryFile, ExportsTheTableAlone) {
  EXPECT_EQ(
      RunCommand(std::string("nm -D --defined-only '") + QZ_BASE_DLL + "' | awk '{print $3}'"),
      "g_qzlBaseAPI\n");
}

// Collects notifications from the library, so the test thread can wait on arrived until the first
// one is recorded.
struct Events {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<uint32_t, uint32_t>> seen;
  // Callback given to OpenConnection. user carries the Events address passed there, and only the
  // first four bytes of data are read as the payload word.
  static uint32_t Notify(uint32_t code, const void* data, uintptr_t user, uint32_t) {
    auto* events = reinterpret_cast<Events*>(user);
    uint32_t word = 0;
    // Copying the bytes avoids reading data through a possibly misaligned uint32_t pointer.
    std::memcpy(&word, data, sizeof word);
    {
      std::lock_guard<std::mutex> lock(events->mutex);
      events->seen.emplace_back(code, word);
    }
    // Notifying after the lock is released lets the waiting thread take the mutex at once.
    events->arrived.notify_all();
    return 0;
  }
};

// The library file keeps the host root it first saw for the life of the process
// (it is never unloaded), so the whole client's run is one test.
TEST(BaseLibraryFile, AClientsRunAgainstTheDaemon) {
  // Without the build directory variable or the built daemon, the test is skipped instead of
  // failing.
  const char* binary_dir = std::getenv("TAMSEL_TEST_BINARY_DIR");
  const fs::path daemon = fs::path(binary_dir != nullptr ? binary_dir : "") / "camsim" / "camsim";
  if (binary_dir == nullptr || !fs::exists(daemon)) GTEST_SKIP() << "camsim daemon not built";

  // Everything lives under a temporary root: the system directory searched for link libraries, the
  // daemon's socket directory and the card directory the daemon serves.
  TempRoot root;
  const fs::path system_dir = root.path() / "usr" / "lib" / "tamsel";
  const fs::path socket_dir = plat::HostLayout(root.path().string()).camsim_socket_dir();
  fs::create_directories(system_dir);
  fs::create_directories(socket_dir);
  fs::create_directories(root.path() / "card");
  // The previous root value is saved so it can be restored, or the variable removed, at the end.
  const char* old_root = std::getenv(plat::HostLayout::kRootVariable);
  const std::string saved_root = old_root != nullptr ? old_root : "";
  ::setenv(plat::HostLayout::kRootVariable, root.path().c_str(), 1);

  // The root variable is set before the library is loaded, because the library keeps the first
  // root it sees.
  void* library = dlopen(QZ_BASE_DLL, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  Api api{static_cast<const QzlBaseEntry*>(dlsym(library, "g_qzlBaseAPI"))};
  ASSERT_NE(api.table, nullptr);

  DeviceRecord record{};
  // Before the daemon runs there is no socket, so no camera is found.
  EXPECT_EQ(api.FindCamera(&record), kQzlBaseErrNoCamera);

  const fs::path socket = socket_dir / "camsim.sock";
  std::vector<std::string> args = {
      daemon.string(), "--card", (root.path() / "card").string(), "--socket", socket.string(),
      "--capacity",    "4096"};
  // posix_spawn needs a null-terminated array of mutable char pointers. These point into args,
  // which must outlive the call.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The daemon inherits this process's environment, including the root variable just set.
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  // Polls for up to 500 × 10 ms = 5 s. If the socket never appears, the FindCamera assertion below
  // fails.
  for (int i = 0; i < 500 && !plat::still_image_device_present(socket.string()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  ASSERT_EQ(api.FindCamera(&record), kQzlBaseOk);
  // The record's port is the daemon's socket path.
  EXPECT_EQ(PortOf(record), socket.string());

  // No link library in the system directory: one in the working directory is not taken.
  const fs::path package = root.path() / "package";
  fs::create_directories(package);
  // QZCLE121 is copied only into the package directory, never into the system directory.
  fs::copy_file(fs::path(QZ_LINK_DLL_DIR) / "QZCLE121.DLL", package / "QZCLE121.DLL");
  const fs::path old_cwd = fs::current_path();
  // With the working directory set to package, the only copy of the link library is in the working
  // directory, and OpenConnection must still refuse it.
  fs::current_path(package);
  uint32_t handle = 0;
  EXPECT_EQ(api.OpenConnection(&record, nullptr, 0, &handle), kQzlBaseErrNoLinkLibrary);
  // The old working directory is restored before the rest of the run.
  fs::current_path(old_cwd);

  // QZCLE124 serves when QZCLE121 is missing.
  fs::copy_file(fs::path(QZ_LINK_DLL_DIR) / "QZCLE124.DLL", system_dir / "QZCLE124.DLL");
  Events events;
  // The address of events becomes the user value that Notify casts back, so events must outlive
  // the connection.
  ASSERT_EQ(
      api.OpenConnection(&record, &Events::Notify, reinterpret_cast<uintptr_t>(&events), &handle),
      kQzlBaseOk);

  ModelRecord model{};
  EXPECT_EQ(api.GetModelRecord(handle, &model), kQzlBaseOk);
  EXPECT_STREQ(reinterpret_cast<const char*>(model.bytes + kModelRecordNameOffset), "S10");
  MemoryStream memory;
  const StreamCallbacks info = memory.callbacks();
  // Card info is written into the memory stream and read back at fixed little-endian offsets.
  ASSERT_EQ(api.ReadCardInfo(handle, &info), kQzlBaseOk);
  EXPECT_EQ(memory.u32(kCardInfoPresentOffset), 1u);
  // The free space equals the --capacity of 4096 given to the daemon, since nothing has been
  // written yet.
  EXPECT_EQ(memory.u32(kCardInfoFreeOffset), 4096u);
  EXPECT_EQ(memory.text(kCardInfoRootOffset), "A:");
  uint32_t capabilities = 0;
  EXPECT_EQ(api.QueryProperty(handle, PROP_CAPABILITIES, &capabilities), kQzlBaseOk);
  EXPECT_EQ(capabilities, CAP_UI_LOCK);
  EXPECT_EQ(api.LockUI(handle, kLockUIValue), kQzlBaseOk);
  EXPECT_EQ(api.CreateFolder(handle, "A:\\FIRM"), kQzlBaseOk);
  // Creating a folder that already exists also succeeds.
  EXPECT_EQ(api.CreateFolder(handle, "A:\\FIRM"), kQzlBaseOk);

  const std::vector<uint8_t> content = Pattern(150000, 7);
  FileStream file;
  file.path = (root.path() / "local.bin").string();
  {
    std::ofstream out(file.path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
  }
  const StreamCallbacks stream = file.callbacks();
  ASSERT_EQ(api.SendFile(handle, "A:\\FIRM\\FW.BIN", &stream), kQzlBaseOk);
  // The camera path A:\FIRM\FW.BIN lands as card/FIRM/FW.BIN under the daemon's card directory.
  EXPECT_EQ(ReadHostFile(root.path() / "card" / "FIRM" / "FW.BIN"), content);
  // Progress arrives in percent, three times, ending at 100.
  EXPECT_EQ(file.progress, (std::vector<uint32_t>{43, 87, 100}));
  EXPECT_EQ(api.QueryFile(handle, "A:\\FIRM\\FW.BIN", kQueryFileExists), kQzlBaseOk);
  EXPECT_EQ(api.QueryFile(handle, "A:\\FIRM\\NO.BIN", kQueryFileExists), kQzlBaseErrFileNotFound);

  // An event from the camera in the other process, with its payload word.
  std::string answer;
  // The daemon is told through its control socket to raise the event. Its reply goes to answer,
  // which is printed if the call fails.
  ASSERT_EQ(camsim::send_control(socket.string(), "event 0x40003 02000000", &answer), 0) << answer;
  {
    std::unique_lock<std::mutex> lock(events.mutex);
    // The predicate covers spurious wakeups and an event that arrived before the wait began. The
    // wait gives up after 10 s.
    ASSERT_TRUE(events.arrived.wait_for(lock, std::chrono::seconds(10),
                                        [&] { return !events.seen.empty(); }));
    EXPECT_EQ(events.seen[0], (std::pair<uint32_t, uint32_t>(0x40003, 2)));
  }

  EXPECT_EQ(api.UnlockUI(handle), kQzlBaseOk);
  EXPECT_EQ(api.CloseConnection(handle), kQzlBaseOk);
  // A second close of the same handle fails because the handle is no longer valid.
  EXPECT_EQ(api.CloseConnection(handle), kQzlBaseErrBadHandle);

  // The daemon is stopped and reaped before the library is unloaded and the root variable is put
  // back.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  dlclose(library);
  if (old_root != nullptr) {
    ::setenv(plat::HostLayout::kRootVariable, saved_root.c_str(), 1);
  } else {
    ::unsetenv(plat::HostLayout::kRootVariable);
  }
}

}  // namespace
}  // namespace dbtest
