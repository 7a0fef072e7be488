// The wizard as a whole against the simulated camera: the copy of a firmware package
// through the wizard's core, the driver base library Qzcl2STI.dll, the link library and
// the camsim daemon.
//
// The copy is bound by the protocol: every putFile data phase waits 100 ms before its
// data, so no copy beats 65,536 bytes per 100 ms. BM_WizardCopy4MiB runs the pre-copy
// checks and then times the copy itself (the progress dialog with its worker, drawn by
// the terminal front-end into memory) of a 4 MiB package: a 3 MiB file at the top and a
// folder with two files of 512 KiB, one of them in a sub-folder. It prints the ratio to
// that ceiling (goal: 0.97 or more).
//
// BM_WizardPeakRss runs the whole program corvane-text --yes in a child process from a
// package folder of 8 MiB and of 32 MiB and reports the child's peak resident memory
// (goal: within 2 MiB of each other, under 40 MiB). The child is forked before this
// process has loaded or copied anything, and what it had resident then is printed with
// the figures (a fork's peak includes the pages it shares with its parent until exec).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "camsim_daemon.h"
#include "corvane/checks.h"
#include "corvane/copy.h"
#include "corvane/descriptor.h"
#include "corvane/wizard.h"
#include "text_user_interface.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kBlock = 65536;
constexpr double kPauseSeconds = 0.1;  // the camera's pause before each data phase
constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;

std::string g_root;    // the host root of the run
std::string g_socket;  // the daemon's socket
std::string g_card;    // the daemon's card folder
double g_best_ratio = 0;
std::map<int64_t, double> g_peak_mib;
double g_parent_mib_at_fork = 0;

void WriteBytes(const fs::path& path, uint64_t size, uint32_t seed) {
  fs::create_directories(path.parent_path());
  std::mt19937 random(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(random());
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
}

// A package as one ships: descriptor, a file at the top, a folder with a sub-folder, and
// the link library files the wizard swaps in. Every file a multiple of the block size, so
// that the ceiling is exact.
std::string MakePackage(const std::string& name, uint64_t totalBytes) {
  const fs::path dir = fs::path(g_root) / name;
  fs::create_directories(dir);
  std::ofstream(dir / "FirmInfo.txt") << "[Firmware Folder Name]\nFW\n\n[Firmware File Name]\n"
                                         "MAIN.FIR\n\n[Camera Model Name]\nS10\n\n"
                                         "[Firmware Version]\nFirmware Version 9.9.9\n\n"
                                         "[CF Capacity]\n1024\n";
  WriteBytes(dir / "MAIN.FIR", totalBytes - 1 * kMiB, 1);
  WriteBytes(dir / "FW" / "PART1.BIN", 512 * kKiB, 2);
  WriteBytes(dir / "FW" / "SUB" / "PART2.BIN", 512 * kKiB, 3);
  for (const char* library : {"QZCLE121.DLL", "QZCLE124.DLL"}) {
    fs::copy_file(std::string(QZ_LINK_DLL_DIR) + "/" + library, dir / library,
                  fs::copy_options::overwrite_existing);
  }
  return dir.string();
}

void EmptyCard() {
  for (const auto& entry : fs::directory_iterator(g_card)) fs::remove_all(entry.path());
}

double CurrentRssMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;  // kB
  }
  return 0;
}

void BM_WizardPeakRss(benchmark::State& state) {
  const uint64_t size = static_cast<uint64_t>(state.range(0)) * kMiB;
  const std::string package = MakePackage("pkg" + std::to_string(state.range(0)), size);
  for (auto _ : state) {
    EmptyCard();
    g_parent_mib_at_fork = CurrentRssMiB();
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_RDWR);
      if (null < 0 || chdir(package.c_str()) != 0) _exit(126);
      dup2(null, 0);
      dup2(null, 1);
      execl(CORVANE_TEXT_BINARY, "corvane-text", "--yes", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      state.SkipWithError("the wizard did not complete the copy");
      break;
    }
    g_peak_mib[state.range(0)] = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB
    state.counters["peak_rss_MiB"] = g_peak_mib[state.range(0)];
  }
}

void BM_WizardCopy4MiB(benchmark::State& state) {
  constexpr uint64_t kSize = 4 * kMiB;
  const std::string package = MakePackage("pkg4", kSize);
  if (chdir(package.c_str()) != 0) {
    state.SkipWithError("no package folder");
    return;
  }
  const double ceiling_seconds = static_cast<double>(kSize / kBlock) * kPauseSeconds;
  std::istringstream in;
  std::ostringstream out;
  corvane::text_ui::TextUserInterface ui(in, out, {.yes = true});
  corvane::InstallUserInterface(&ui);
  for (auto _ : state) {
    state.PauseTiming();
    EmptyCard();
    corvane::ResetWizardFlags();
    corvane::FirmwarePackage record;
    const int32_t checks =
        corvane::RunPreCopyChecks(ui, corvane::Window::kInstructionsPage, record);
    if (checks != 0) {
      state.SkipWithError(("the checks failed with message " + std::to_string(checks)).c_str());
      break;
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const int32_t copied = corvane::RunCopyDialog(ui, corvane::Window::kConfirmPage, record);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.PauseTiming();
    corvane::ReleaseFirmwarePackage(ui, corvane::Window::kConfirmPage, false, record);
    state.ResumeTiming();
    if (copied != 0) {
      state.SkipWithError(("the copy failed with message " + std::to_string(copied)).c_str());
      break;
    }
    const double ratio = ceiling_seconds / took.count();
    g_best_ratio = std::max(g_best_ratio, ratio);
    state.counters["ratio_to_ceiling"] = ratio;
  }
  corvane::InstallUserInterface(nullptr);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// The memory figures first: their children are forked while this process is still small.
BENCHMARK(BM_WizardPeakRss)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_WizardCopy4MiB)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);

  // The host of this run: the system directory with the base library and an installed
  // link library, sockets and named mutexes in a folder of its own; the camera named
  // outright, as the daemon serves in the benchmark's own folder.
  char pattern[] = "/tmp/wizard-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  g_root = pattern;
  fs::create_directories(g_root + "/usr/lib/tamsel");
  std::error_code ec;
  fs::copy_file(std::string(QZ_LINK_DLL_DIR) + "/QZCLE121.DLL",
                g_root + "/usr/lib/tamsel/QZCLE121.DLL", ec);
  fs::copy_file(QZ_BASE_DLL, g_root + "/usr/lib/tamsel/Qzcl2STI.dll", ec);
  setenv("TAMSEL_HOST_ROOT", g_root.c_str(), 1);
  setenv("CORVANE_README_VIEWER", "/bin/true", 1);

  int status = 1;
  {
    bench::CamsimDaemon daemon;
    if (!daemon.start(CAMSIM_BINARY, nullptr, {"--capacity", "262144"})) {
      std::fprintf(stderr, "wizard_bench: %s\n", daemon.error().c_str());
    } else {
      g_socket = daemon.socket();
      g_card = daemon.dir() + "/card";
      setenv("TAMSEL_CAMERA_PORT", g_socket.c_str(), 1);
      benchmark::RunSpecifiedBenchmarks();
      status = 0;
      if (g_best_ratio > 0) {
        std::printf(
            "Whole copy of a 4 MiB package (core, Qzcl2STI.dll, QZCLE121.DLL, daemon): "
            "%.3f of the pacing ceiling (65,536 bytes per 100 ms; goal >= 0.97)\n",
            g_best_ratio);
      }
      if (g_peak_mib.count(8) != 0 && g_peak_mib.count(32) != 0) {
        std::printf(
            "Peak RSS of corvane-text copying 8 MiB: %.1f MiB, 32 MiB: %.1f MiB, "
            "difference %.1f MiB (goal: <= 2, both < 40; this process had %.1f MiB "
            "resident when it forked)\n",
            g_peak_mib[8], g_peak_mib[32], g_peak_mib[32] - g_peak_mib[8], g_parent_mib_at_fork);
      }
    }
  }
  benchmark::Shutdown();
  fs::remove_all(g_root, ec);
  return status;
}
