// Throughput of a bulk-in data phase from the camsim daemon through the socket backend
// of the still-image device, against a plain copy over a Unix-domain socket in the same
// run. Prints both and their ratio: the ratio is the price of the device framing and
// the camera's queue over the bare kernel path.
//
// Each side moves 64 MiB per iteration in reads of 1 MiB. Only the data phase is timed
// on the device side: the command that makes the camera read the file is paused out.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camsim_daemon.h"
#include "platform/le_bytes.h"
#include "platform/still_image.h"
#include "platform/sync.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kTotal = 64u << 20;
constexpr uint32_t kChunk = 1u << 20;
constexpr int kIterations = 5;

// 64-byte transport header and payload, as the host writes it.
Bytes transport(uint16_t category, const Bytes& payload) {
  Bytes m;
  plat::append_u32(&m, static_cast<uint32_t>(payload.size()));
  m.push_back(static_cast<uint8_t>(category));
  m.push_back(static_cast<uint8_t>(category >> 8));
  m.resize(64, 0);
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

Bytes get_file_request(const std::string& path) {
  Bytes payload;
  plat::append_u32(&payload, 0);        // whole file
  plat::append_u32(&payload, 0x10000);  // block size
  payload.insert(payload.end(), path.begin(), path.end());
  payload.push_back(0);
  Bytes m;
  plat::append_u32(&m, 2);
  plat::append_u32(&m, 0x11000001);
  plat::append_u32(&m, static_cast<uint32_t>(16 + payload.size()));
  plat::append_u32(&m, 1);
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

// Synchronous requests on the device; false on any failure.
class Device {
 public:
  explicit Device(std::shared_ptr<plat::StillImageDevice> d)
      : d_(std::move(d)), done_(plat::Event::create(true, false)) {}

  bool read_register(uint8_t code, uint32_t length, Bytes* out) {
    out->assign(length, 0);
    uint8_t block[plat::kIoBlockSize];
    plat::encode_io_block(plat::IoBlock{code, length, 0}, out->data(), block);
    plat::IoRequest req(done_.get());
    done_->reset();
    return finish(d_->read_registers(block, out->data(), length, &req), req, length);
  }
  bool write_register(uint8_t code, const Bytes& data) {
    uint8_t block[plat::kIoBlockSize];
    plat::encode_io_block(plat::IoBlock{code, static_cast<uint32_t>(data.size()), 0}, data.data(),
                          block);
    plat::IoRequest req(done_.get());
    done_->reset();
    return finish(d_->write_registers(block, data.data(), &req), req,
                  static_cast<uint32_t>(data.size()));
  }
  bool read_bulk(uint8_t* buffer, uint32_t length) {
    plat::IoRequest req(done_.get());
    done_->reset();
    return finish(d_->read_bulk(buffer, length, &req), req, length);
  }

 private:
  bool finish(plat::IoStart start, plat::IoRequest& req, uint32_t expected) {
    if (start == plat::IoStart::kRefused) return false;
    if (done_->wait(30000) != plat::WaitResult::kGranted) {
      d_->cancel(&req);
      return false;
    }
    return req.succeeded() && req.transferred() == expected;
  }
  std::shared_ptr<plat::StillImageDevice> d_;
  std::unique_ptr<plat::Event> done_;
};

struct Daemon {
  bench::CamsimDaemon daemon;  // declared first: it ends after the device it serves
  std::shared_ptr<plat::StillImageDevice> device;
  std::string error;

  bool start() {
    const auto fill = [](const std::string& card) {
      Bytes data(kTotal);
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
      std::ofstream out(card + "/BIG.BIN", std::ios::binary);
      out.write(reinterpret_cast<const char*>(data.data()), data.size());
    };
    if (!daemon.start(CAMSIM_BINARY, fill)) return fail(daemon.error());
    if (plat::open_still_image_device(daemon.socket(), &device) != 0) return fail("cannot open");
    // Wake, identify and negotiate, as a host does before any command.
    Device d(device);
    Bytes b;
    if (!d.read_register(0x55, 1, &b) || !d.read_register(0x01, 88, &b)) return fail("no camera");
    if (!d.write_register(0x11, transport(0x0000, Bytes(b.begin() + 72, b.end())))) {
      return fail("negotiation refused");
    }
    b.assign(68, 0);
    if (!d.read_bulk(b.data(), 68)) return fail("no negotiation answer");
    return true;
  }

  bool fail(const std::string& why) {
    error = why;
    return false;
  }
};

Daemon* g_daemon = nullptr;

void BM_SocketBackendBulkIn(benchmark::State& state) {
  if (g_daemon == nullptr || !g_daemon->device) {
    state.SkipWithError("no daemon");
    return;
  }
  Device d(g_daemon->device);
  Bytes buffer(kChunk);
  const Bytes command = transport(0x0202, get_file_request("A:\\BIG.BIN"));
  for (auto _ : state) {
    state.PauseTiming();
    Bytes answer(64);
    if (!d.write_register(0x10, command) || !d.read_bulk(answer.data(), 64) ||
        plat::get_u32(answer.data() + 6) != kTotal) {
      state.SkipWithError("command failed");
      break;
    }
    state.ResumeTiming();
    for (uint32_t done = 0; done < kTotal; done += kChunk) {
      if (!d.read_bulk(buffer.data(), kChunk)) {
        state.SkipWithError("bulk read failed");
        return;
      }
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotal);
}

void BM_RawUnixSocketCopy(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  const int iterations = static_cast<int>(state.max_iterations);
  std::thread writer([&] {
    Bytes chunk(kChunk, 0x5A);
    for (int i = 0; i < iterations; ++i) {
      for (uint32_t done = 0; done < kTotal; done += kChunk) {
        size_t sent = 0;
        while (sent < kChunk) {
          ssize_t n = ::send(fds[1], chunk.data() + sent, kChunk - sent, MSG_NOSIGNAL);
          if (n <= 0) return;
          sent += static_cast<size_t>(n);
        }
      }
    }
  });
  Bytes buffer(kChunk);
  for (auto _ : state) {
    for (uint64_t got = 0; got < kTotal;) {
      // Never past this iteration's 64 MiB, or the last iteration would come up short.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, kTotal - got));
      ssize_t n = ::recv(fds[0], buffer.data(), want, 0);
      if (n <= 0) {
        state.SkipWithError("recv failed");
        break;
      }
      got += static_cast<uint64_t>(n);
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  ::shutdown(fds[0], SHUT_RDWR);
  writer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotal);
}

BENCHMARK(BM_SocketBackendBulkIn)
    ->Iterations(kIterations)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawUnixSocketCopy)
    ->Iterations(kIterations)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Keeps each benchmark's throughput for the summary line.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end() && !run.error_occurred) {
        rates[run.run_name.function_name] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  Daemon daemon;
  if (daemon.start()) {
    g_daemon = &daemon;
  } else {
    std::fprintf(stderr, "sti_socket_bench: %s\n", daemon.error.c_str());
  }
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  g_daemon = nullptr;
  const double device = reporter.rates["BM_SocketBackendBulkIn"];
  const double raw = reporter.rates["BM_RawUnixSocketCopy"];
  std::printf("\nbulk-in through the socket backend: %.0f MiB/s\n", device / (1 << 20));
  std::printf("raw Unix-socket copy:               %.0f MiB/s\n", raw / (1 << 20));
  if (device > 0 && raw > 0)
    std::printf("ratio (backend / raw):              %.2f\n", device / raw);
  benchmark::Shutdown();
  return device > 0 && raw > 0 ? 0 : 1;
}
