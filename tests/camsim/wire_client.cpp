// Host side of the camera's USB protocol for the camsim tests.
#include "wire_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/le_bytes.h"

namespace camsim_test {

namespace {
// Every transport message starts with a 64-byte header; transport() zero-fills it and sets only
// the payload length (offset 0), the category (offset 4) and the parameter (offset 6). The payload
// starts at offset 64.
constexpr uint32_t kHeader = 64;
// Real-time limit in milliseconds for each request that finish() waits on.
constexpr int kWaitMs = 10000;
}  // namespace

// Reads a little-endian word at `offset`. When the four bytes would run past the end, it returns
// the sentinel instead; for example, size 66 and offset 64 give 68 > 66. A missing field then
// shows up as a wrong value rather than as a read out of bounds.
uint32_t u32_at(const Bytes& b, size_t offset) {
  if (offset + 4 > b.size()) return 0xDEADBEEFu;  // a test reading past the end fails
  return plat::get_u32(b.data() + offset);
}

// Same as u32_at, but for two bytes, with its own two-byte sentinel.
uint16_t u16_at(const Bytes& b, size_t offset) {
  if (offset + 2 > b.size()) return 0xDEADu;
  return plat::get_u16(b.data() + offset);
}

// Writes each value low byte first, four bytes per value. For example, le32({0x0302, 1}) gives 02
// 03 00 00 01 00 00 00.
Bytes le32(std::initializer_list<uint32_t> values) {
  Bytes b;
  for (uint32_t v : values) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return b;
}

// "AB" becomes three bytes: the two characters and a 0.
Bytes text0(const std::string& text) {
  Bytes b(text.begin(), text.end());
  b.push_back(0);
  return b;
}

// Appends the parts in the order given; empty parts add nothing.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Example: a 10-byte payload with category 0x0201 and parameter 0 gives bytes 0..3 = 0A 00 00 00
// and byte 4 = 01. Byte 5 = 02, bytes 6..63 are zero, and the payload follows at 64, for 74 bytes
// in all.
Bytes transport(uint16_t category, uint32_t param, const Bytes& payload) {
  Bytes m(kHeader, 0);
  Bytes len = le32({static_cast<uint32_t>(payload.size())});
  std::copy(len.begin(), len.end(), m.begin());
  m[4] = static_cast<uint8_t>(category);
  m[5] = static_cast<uint8_t>(category >> 8);
  Bytes p = le32({param});
  std::copy(p.begin(), p.end(), m.begin() + 6);
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

// A 16-byte header of four little-endian words (2, message id, 16 + payload size, tag) followed by
// the payload. An 8-byte payload gives a length word of 24 and 24 bytes in all.
Bytes rapi(uint32_t message_id, const Bytes& payload, uint32_t tag) {
  return cat({le32({2, message_id, static_cast<uint32_t>(16 + payload.size()), tag}), payload});
}

// Polls the event every 200 µs against steady_clock, so the limit is measured in real time
// whatever clock the device code runs on. It returns true as soon as the event is set, even when
// `ms` is 0.
bool wait_real(plat::Event& event, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!event.is_set()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// One event, `done_`, serves every request of this client; each request method resets it before it
// starts.
WireClient::WireClient(std::shared_ptr<plat::StillImageDevice> device)
    : device_(std::move(device)), done_(plat::Event::create(true, false)) {}

// A refused start returns at once with ok false and count 0, without waiting. On timeout the
// request is cancelled, because `req` lives on the caller's stack and must not be completed after
// this returns; ok stays false. Only a completed request copies its success flag and its byte
// count.
Io WireClient::finish(plat::IoStart start, plat::IoRequest& req) {
  Io io;
  io.start = start;
  if (start == plat::IoStart::kRefused) return io;
  if (!wait_real(*done_, kWaitMs)) {
    device_->cancel(&req);  // the request must not outlive this call
    return io;
  }
  io.ok = req.succeeded();
  io.count = req.transferred();
  return io;
}

// `out` is first sized to `length` zeros so that it can serve as the receive buffer. Afterwards it
// is cut to the bytes actually transferred, or emptied on failure, so callers can check its size
// as well as `ok`.
Io WireClient::read_register(uint8_t code, uint32_t length, Bytes* out) {
  out->assign(length, 0);
  uint8_t block[plat::kIoBlockSize];
  plat::encode_io_block(plat::IoBlock{code, length, 0}, out->data(), block);
  // Without this reset, a set left over from the previous request would make finish() return
  // before this request completed.
  done_->reset();
  plat::IoRequest req(done_.get());
  Io io = finish(device_->read_registers(block, out->data(), length, &req), req);
  out->resize(io.ok ? io.count : 0);
  return io;
}

// The register block carries the data length; the data itself is passed alongside it.
Io WireClient::write_register(uint8_t code, const Bytes& data) {
  uint8_t block[plat::kIoBlockSize];
  plat::encode_io_block(plat::IoBlock{code, static_cast<uint32_t>(data.size()), 0}, data.data(),
                        block);
  done_->reset();
  plat::IoRequest req(done_.get());
  return finish(device_->write_registers(block, data.data(), &req), req);
}

// Same buffer rule as read_register: sized to `length` before the request, then cut to the count,
// or to empty on failure.
Io WireClient::read_bulk(uint32_t length, Bytes* out) {
  out->assign(length, 0);
  done_->reset();
  plat::IoRequest req(done_.get());
  Io io = finish(device_->read_bulk(out->data(), length, &req), req);
  out->resize(io.ok ? io.count : 0);
  return io;
}

Io WireClient::write_bulk(const Bytes& data) {
  done_->reset();
  plat::IoRequest req(done_.get());
  return finish(device_->write_bulk(data.data(), static_cast<uint32_t>(data.size()), &req), req);
}

// Waits for one interrupt message of up to `length` bytes (64 by default). `out` ends with the
// bytes received, or empty on failure or timeout.
Io WireClient::wait_interrupt(Bytes* out, uint32_t length) {
  out->assign(length, 0);
  done_->reset();
  plat::IoRequest req(done_.get());
  Io io = finish(device_->wait_on_device_event(out->data(), length, &req), req);
  out->resize(io.ok ? io.count : 0);
  return io;
}

// The steps must run in this order, and any failure stops with false. First, read one byte from
// register 0x55, which must be 0x43. Second, read 88 bytes (64 + 24) from register 0x01. Third,
// send the last 16 of them back as a category-0 transport on register 0x11. Finally, read a
// 68-byte bulk answer whose category is 0x0302 and whose word at 64 is zero.
bool WireClient::connect() {
  Bytes b;
  if (!read_register(0x55, 1, &b).ok || b.size() != 1 || b[0] != 0x43) return false;
  if (!read_register(0x01, 64 + 24, &b).ok || b.size() != 88) return false;
  // The proposal is bytes 72..87 of the 88-byte reply, that is, 16 bytes.
  Bytes proposal(b.begin() + 64 + 8, b.end());
  if (!write_register(0x11, transport(0x0000, 0, proposal)).ok) return false;
  if (!read_bulk(64 + 4, &b).ok || b.size() != 68) return false;
  return u16_at(b, 4) == 0x0302 && u32_at(b, 64) == 0;
}

// The request goes out on register 0x10 as a category-0x0201 transport wrapping the Remote API
// message. It returns the bytes after the 64-byte header only when the answer is at least 64 bytes
// long and has category 0x0301. For example, a reply_data of 8 asks for 92 bytes. An empty result
// means either a failure or an answer with nothing after the header.
Bytes WireClient::command(uint32_t message_id, const Bytes& payload, uint32_t reply_data,
                          uint32_t tag) {
  if (!write_register(0x10, transport(0x0201, 0, rapi(message_id, payload, tag))).ok) return {};
  Bytes answer;
  if (!read_bulk(64 + 20 + reply_data, &answer).ok || answer.size() < 64) return {};
  if (u16_at(answer, 4) != 0x0301) return {};
  return Bytes(answer.begin() + 64, answer.end());
}

// `data` is cleared first, so it is empty on any failure. The 64-byte answer must have category
// 0x0302, and its parameter word (offset 6) announces the data length `n`. `announced` is set
// before the data is read, so it holds `n` even when that read fails. The data phase is a single
// bulk read that must deliver all `n` bytes; `n` = 0 succeeds with no data read.
bool WireClient::stream_in(uint32_t message_id, const Bytes& payload, Bytes* data,
                           uint32_t* announced) {
  data->clear();
  if (!write_register(0x10, transport(0x0202, 0, rapi(message_id, payload))).ok) return false;
  Bytes answer;
  if (!read_bulk(64, &answer).ok || answer.size() != 64 || u16_at(answer, 4) != 0x0302) {
    return false;
  }
  const uint32_t n = u32_at(answer, 6);
  if (announced != nullptr) *announced = n;
  if (n == 0) return true;
  return read_bulk(n, data).ok && data->size() == n;
}

// This runs in two phases. The announcement has no payload, and its parameter is the size of the
// transport that follows. For example, an 8-byte payload makes a 24-byte message and an announced
// total of 88. A non-zero accept code is reported through `accept_code` and then stops the
// exchange before any data is sent.
Bytes WireClient::bulk_out(uint32_t message_id, const Bytes& payload, uint32_t* accept_code) {
  const Bytes message = rapi(message_id, payload);
  const uint32_t total = static_cast<uint32_t>(64 + message.size());
  if (!write_register(0x10, transport(0x0203, total, {})).ok) return {};
  Bytes answer;
  if (!read_bulk(64, &answer).ok || answer.size() != 64 || u16_at(answer, 4) != 0x0303) return {};
  if (accept_code != nullptr) *accept_code = u32_at(answer, 6);
  if (u32_at(answer, 6) != 0) return {};
  if (!write_bulk(transport(0x0403, 0, message)).ok) return {};
  // The final answer must be 92 bytes with category 0x0303; the 28 bytes after its header are
  // returned.
  if (!read_bulk(64 + 28, &answer).ok || answer.size() != 92 || u16_at(answer, 4) != 0x0303) {
    return {};
  }
  return Bytes(answer.begin() + 64, answer.end());
}

// Uses TMPDIR when it is set and non-empty, otherwise /tmp. mkdtemp rewrites the six X's in place,
// so it needs a writable buffer that ends in NUL, which std::string::c_str() does not give. If
// mkdtemp fails, path_ stays empty, the destructor does nothing, and sub() yields paths starting
// at "/".
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/camsim-test-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Read-only files made by tests must not keep their folder alive.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks are skipped so that chmod cannot reach through a link to a target outside the
    // folder. Errors are collected in `ec`, not thrown.
    if (!it->is_symlink(ec)) ::chmod(it->path().c_str(), it->is_directory(ec) ? 0755 : 0644);
  }
  // Errors are ignored here too, so a destructor never throws.
  std::filesystem::remove_all(path_, ec);
}

// Truncates any existing file; a failed open or write is not reported.
void TempDir::write(const std::string& name, const Bytes& data) const {
  std::ofstream out(sub(name), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void TempDir::write(const std::string& name, const std::string& text) const {
  write(name, Bytes(text.begin(), text.end()));
}

// Reads the whole file; a missing file gives an empty result.
Bytes TempDir::read(const std::string& name) const {
  std::ifstream in(sub(name), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// lstat does not follow links, so a dangling symlink still counts as present.
bool TempDir::exists(const std::string& name) const {
  struct stat st {};
  return ::lstat(sub(name).c_str(), &st) == 0;
}

}  // namespace camsim_test
