// The camera link library end to end, on the path the wizard uses: a connected object
// writes a 4 MiB file onto the card in blocks of 64 KiB (putFile, the most a call
// carries), reads it back whole (getFile and usbReadData in reads of 64 KiB), and asks
// the camera for a small item (battery status) as a measure of the round trip of one
// plain exchange.
//
// Writing is bound by the protocol, not the transport: every bulk-out data phase waits
// 100 ms before its data (the camera's pause), so 64 KiB blocks cannot go faster than
// 640 KiB/s whatever the backend.
//
// Each runs against the simulated camera twice: in-process (the library and the camera
// engine, no sockets) and through the camsim daemon (the socket backend and a second
// process), so that the difference is the price of the transport.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "camlink/qzLLCommObject.h"
#include "camsim/camsim.h"
#include "camsim_daemon.h"
#include "platform/host.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFileSize = 4u << 20;
constexpr uint32_t kBlock = 65536;
constexpr uint32_t kInfoBattery = 6;
constexpr const char* kPath = "A:\\BENCH.BIN";

// One connected link object; null when the camera could not be reached.
struct Link {
  qzLLCommObject* object = nullptr;
  std::string error;

  bool connect(const std::string& port) {
    object = QZLL_GetObject();
    if (object == nullptr) return fail("no object");
    if (object->setPortName(port.c_str()) != qzOK) return fail("cannot open " + port);
    if (object->connect(0, nullptr, 0) != qzOK) return fail("connect refused");
    return true;
  }

  bool fail(const std::string& why) {
    error = why;
    return false;
  }

  ~Link() {
    if (object == nullptr) return;
    object->disconnect();
    object->closePort();
    QZLL_DeleteObject(object);
  }
};

Link* g_links[2] = {nullptr, nullptr};  // in-process, daemon
const char* const kBackendNames[2] = {"in-process", "daemon"};

Link* LinkFor(benchmark::State& state) {
  Link* link = g_links[state.range(0)];
  if (link == nullptr || link->object == nullptr) {
    state.SkipWithError("no camera");
    return nullptr;
  }
  state.SetLabel(kBackendNames[state.range(0)]);
  return link;
}

void BM_PutFile4MiB(benchmark::State& state) {
  Link* link = LinkFor(state);
  if (link == nullptr) return;
  Bytes data(kFileSize);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
  for (auto _ : state) {
    for (uint32_t offset = 0; offset < kFileSize; offset += kBlock) {
      if (link->object->putFile(kPath, kBlock, offset, data.data() + offset) != qzOK) {
        state.SkipWithError("putFile failed");
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}

void BM_GetFile4MiB(benchmark::State& state) {
  Link* link = LinkFor(state);
  if (link == nullptr) return;
  Bytes buffer(kBlock);
  for (auto _ : state) {
    uint32_t length = 0;
    if (link->object->getFile(kPath, &length) != qzOK || length != kFileSize) {
      state.SkipWithError("getFile failed (run after the putFile benchmark)");
      return;
    }
    for (uint32_t done = 0; done < length; done += kBlock) {
      if (link->object->usbReadData(buffer.data(), kBlock) != qzOK) {
        state.SkipWithError("usbReadData failed");
        return;
      }
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}

void BM_BatteryStatusRoundTrip(benchmark::State& state) {
  Link* link = LinkFor(state);
  if (link == nullptr) return;
  uint8_t status[8] = {};
  for (auto _ : state) {
    if (link->object->getCameraInfo(kInfoBattery, status) != qzOK) {
      state.SkipWithError("getCameraInfo failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_PutFile4MiB)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetFile4MiB)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatteryStatusRoundTrip)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);

  // Named mutexes and sockets of this run live in a folder of its own.
  char pattern[] = "/tmp/link-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string root = pattern;
  plat::set_host_root(root);

  int status = 0;
  {
    std::unique_ptr<camsim::Camera> camera;
    camsim::Options options;
    options.card_dir = root + "/card";
    std::filesystem::create_directory(options.card_dir);
    Link in_process;
    if (camsim::Camera::create(options, &camera) == 0) {
      camera->register_port("bench-camera");
      if (in_process.connect("bench-camera")) g_links[0] = &in_process;
    } else {
      in_process.error = "no simulated camera";
    }

    bench::CamsimDaemon daemon;
    Link through_daemon;
    if (daemon.start(CAMSIM_BINARY, nullptr)) {
      if (through_daemon.connect(daemon.socket())) g_links[1] = &through_daemon;
    } else {
      through_daemon.error = daemon.error();
    }
    for (const Link* link : {&in_process, &through_daemon}) {
      if (!link->error.empty()) {
        std::fprintf(stderr, "link_bench: %s\n", link->error.c_str());
        status = 1;
      }
    }

    benchmark::RunSpecifiedBenchmarks();
    g_links[0] = g_links[1] = nullptr;
    // The objects disconnect here, before their cameras go.
  }
  benchmark::Shutdown();
  std::filesystem::remove_all(root);
  return status;
}
