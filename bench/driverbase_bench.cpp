// The driver base library as the wizard uses it: Qzcl2STI.dll loaded by path, its table
// looked up by name, the link library taken from the host's system directory, and
// SendFile writing a local file onto the card of a simulated camera served by the
// camsim daemon.
//
// SendFile is bound by the protocol: every putFile data phase waits 100 ms before its
// data, so 64 KiB blocks cannot go faster than 65,536 bytes per 100 ms. The first
// benchmark prints how close a 4 MiB file comes to that ceiling (goal: 0.97 or more).
//
// The second sends 8 MiB and 32 MiB, each in a child process of its own, and reports the
// child's peak resident memory: the file is streamed through one block, never held
// whole, so the two figures stay within 2 MiB of each other.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "camsim_daemon.h"
#include "driverbase/qzl_base_api.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kBlock = 65536;
constexpr double kPauseSeconds = 0.1;  // the camera's pause before each data phase

// ---- A file stream over a local file, as the wizard's -----------------------------------
struct FileStream {
  FILE* file = nullptr;
  std::string path;

  static FileStream* self(void* c) { return static_cast<FileStream*>(c); }
  static uint32_t Open(void* c, uint32_t, uint32_t* e) {
    self(c)->file = std::fopen(self(c)->path.c_str(), "rb");
    return *e = self(c)->file != nullptr ? 0 : kStreamErrOpen;
  }
  static uint32_t Close(void* c, uint32_t* e) {
    const bool ok = self(c)->file != nullptr && std::fclose(self(c)->file) == 0;
    self(c)->file = nullptr;
    return *e = ok ? 0 : kStreamErrClose;
  }
  static uint32_t Read(void* c, void* buffer, uint32_t* count, uint32_t* e) {
    *count = static_cast<uint32_t>(std::fread(buffer, 1, *count, self(c)->file));
    return *e = std::ferror(self(c)->file) ? kStreamErrRead : 0;
  }
  static uint32_t Write(void*, const void*, uint32_t*, uint32_t* e) { return *e = kStreamErrWrite; }
  static uint32_t Seek(void* c, uint32_t origin, int32_t offset, uint32_t* e) {
    const int whence = origin == kStreamSeekEnd       ? SEEK_END
                       : origin == kStreamSeekCurrent ? SEEK_CUR
                                                      : SEEK_SET;
    return *e = std::fseek(self(c)->file, offset, whence) == 0 ? 0 : kStreamErrSeek;
  }
  static uint32_t Tell(void* c, uint32_t* e) {
    const long p = std::ftell(self(c)->file);
    *e = p >= 0 ? 0 : kStreamErrTell;
    return static_cast<uint32_t>(p);
  }
  static uint32_t Progress(void*, uint32_t, uint32_t* e) { return *e = 0; }

  StreamCallbacks callbacks() {
    return StreamCallbacks{this,
                           kStreamReservedByte,
                           kStreamLayoutByte,
                           kStreamKindFile,
                           &Open,
                           &Close,
                           &Read,
                           &Write,
                           &Seek,
                           &Tell,
                           &Progress};
  }
};

// ---- The client's side ----------------------------------------------------------------
const QzlBaseEntry* g_table = nullptr;
std::string g_root;

template <typename Fn>
Fn entry(size_t position) {
  return qzl_base_entry<Fn>(g_table, position);
}

std::string LocalFile(uint32_t size) {
  const std::string path = g_root + "/local-" + std::to_string(size) + ".bin";
  if (fs::exists(path)) return path;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return path;
  std::vector<uint8_t> block(kBlock);
  for (uint32_t done = 0; done < size; done += kBlock) {
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>((done + i) * 31);
    std::fwrite(block.data(), 1, std::min(kBlock, size - done), f);
  }
  std::fclose(f);
  return path;
}

// Opens the camera FindCamera chooses; 0 when none could be opened.
uint32_t OpenCamera() {
  DeviceRecord record{};
  if (entry<QzlFindCameraFn>(kQzlFindCamera)(kFindCameraAny, nullptr, 0, &record, 0) != 0) return 0;
  uint32_t handle = 0;
  if (entry<QzlOpenConnectionFn>(kQzlOpenConnection)(&record, nullptr, 0, &handle) != 0) return 0;
  return handle;
}

uint32_t Send(uint32_t handle, const std::string& local) {
  FileStream stream;
  stream.path = local;
  const StreamCallbacks callbacks = stream.callbacks();
  return entry<QzlSendFileFn>(kQzlSendFile)(handle, "A:\\BENCH.BIN", &callbacks);
}

// ---- Peak memory while sending -----------------------------------------------------------
std::map<int64_t, double> g_peak_mib;

void BM_PeakRssWhileSending(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0)) << 20;
  const std::string local = LocalFile(size);
  for (auto _ : state) {
    // A child of its own, forked before this process opens any connection (no other
    // thread runs yet): its peak is that of one client sending one file.
    const pid_t pid = fork();
    if (pid == 0) {
      const uint32_t handle = OpenCamera();
      const uint32_t rc = handle != 0 ? Send(handle, local) : 1;
      if (handle != 0) entry<QzlCloseConnectionFn>(kQzlCloseConnection)(handle);
      _exit(rc == 0 ? 0 : 1);
    }
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      state.SkipWithError("the sending child failed");
      return;
    }
    g_peak_mib[state.range(0)] = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB
    state.counters["peak_rss_MiB"] = g_peak_mib[state.range(0)];
  }
}

// ---- Throughput against the pacing ceiling -----------------------------------------------
double g_best_ratio = 0;

void BM_SendFile4MiB(benchmark::State& state) {
  constexpr uint32_t kSize = 4u << 20;
  const std::string local = LocalFile(kSize);
  const uint32_t handle = OpenCamera();
  if (handle == 0) {
    state.SkipWithError("no camera");
    return;
  }
  const double ceiling_seconds = (kSize / kBlock) * kPauseSeconds;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (Send(handle, local) != 0) {
      state.SkipWithError("SendFile failed");
      break;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double ratio = ceiling_seconds / took.count();
    g_best_ratio = std::max(g_best_ratio, ratio);
    state.counters["ratio_to_ceiling"] = ratio;
  }
  entry<QzlCloseConnectionFn>(kQzlCloseConnection)(handle);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

BENCHMARK(BM_PeakRssWhileSending)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_SendFile4MiB)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);

  // The host of this run: a system directory with the link library, sockets and named
  // mutexes in a folder of its own.
  char pattern[] = "/tmp/driverbase-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  g_root = pattern;
  fs::create_directories(g_root + "/usr/lib/tamsel");
  std::error_code ec;
  fs::copy_file(std::string(QZ_LINK_DLL_DIR) + "/QZCLE121.DLL",
                g_root + "/usr/lib/tamsel/QZCLE121.DLL", ec);
  setenv("TAMSEL_HOST_ROOT", g_root.c_str(), 1);

  int status = 1;
  {
    bench::CamsimDaemon daemon;
    void* library = nullptr;
    if (!daemon.start(CAMSIM_BINARY, nullptr)) {
      std::fprintf(stderr, "driverbase_bench: %s\n", daemon.error().c_str());
    } else if ((library = dlopen(QZ_BASE_DLL, RTLD_NOW | RTLD_LOCAL)) == nullptr) {
      std::fprintf(stderr, "driverbase_bench: %s\n", dlerror());
    } else {
      // The camera is named outright: the daemon serves in the bench's own folder.
      setenv("TAMSEL_CAMERA_PORT", daemon.socket().c_str(), 1);
      g_table = static_cast<const QzlBaseEntry*>(dlsym(library, "g_qzlBaseAPI"));
      benchmark::RunSpecifiedBenchmarks();
      status = 0;
      if (g_best_ratio > 0) {
        std::printf(
            "SendFile 4 MiB through the table: %.3f of the pacing ceiling "
            "(65,536 bytes per 100 ms; goal >= 0.97)\n",
            g_best_ratio);
      }
      if (g_peak_mib.count(8) != 0 && g_peak_mib.count(32) != 0) {
        std::printf(
            "Peak RSS sending 8 MiB: %.1f MiB, 32 MiB: %.1f MiB, difference %.1f MiB "
            "(goal <= 2)\n",
            g_peak_mib[8], g_peak_mib[32], g_peak_mib[32] - g_peak_mib[8]);
      }
    }
  }
  benchmark::Shutdown();
  fs::remove_all(g_root, ec);
  return status;
}
