// The host side of the camera's USB protocol, written out by hand for the camsim tests:
// raw requests on a still-image device and the message layouts built byte by byte, so
// that the tests check the simulated camera against the protocol tables and not
// against the link library.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/still_image.h"
#include "platform/sync.h"

namespace camsim_test {

using Bytes = std::vector<uint8_t>;

// ---- Byte layouts ----
uint32_t u32_at(const Bytes& b, size_t offset);
uint16_t u16_at(const Bytes& b, size_t offset);
Bytes le32(std::initializer_list<uint32_t> values);
Bytes text0(const std::string& text);  // the text and its NUL
Bytes cat(std::initializer_list<Bytes> parts);
// A 64-byte transport header and its payload.
Bytes transport(uint16_t category, uint32_t param, const Bytes& payload);
// A Remote API request: HeaderFormat 2, MessageId, MessageLength, tag, payload.
Bytes rapi(uint32_t message_id, const Bytes& payload, uint32_t tag = 0x7A6B5C4Du);

// Outcome of one request on the device.
struct Io {
  plat::IoStart start = plat::IoStart::kRefused;
  bool ok = false;  // completed successfully (within the wait)
  uint32_t count = 0;
};

// Synchronous use of a still-image device. Every wait is bounded by real time (10 s),
// so that a faulty camera fails a test instead of hanging it, also under a test clock.
// Thread-safety: one thread per client, except where a test says otherwise.
class WireClient {
 public:
  explicit WireClient(std::shared_ptr<plat::StillImageDevice> device);

  Io read_register(uint8_t code, uint32_t length, Bytes* out);
  Io write_register(uint8_t code, const Bytes& data);
  Io read_bulk(uint32_t length, Bytes* out);
  Io write_bulk(const Bytes& data);
  Io wait_interrupt(Bytes* out, uint32_t length = 64);

  // Wake-up, device ID, set negotiation with the proposed values and its answer.
  bool connect();
  // 0x0201 command; returns the response payload (64 + 20 + reply_data bytes read).
  Bytes command(uint32_t message_id, const Bytes& payload, uint32_t reply_data,
                uint32_t tag = 0x7A6B5C4Du);
  // 0x0202 command and its whole data phase; returns false on a transport failure.
  bool stream_in(uint32_t message_id, const Bytes& payload, Bytes* data,
                 uint32_t* announced = nullptr);
  // 0x0203 announcement and the 0x0403 message; returns the 0x0303 answer's response
  // (20 + 8 bytes) or empty on a transport failure; `accept_code` gets the answer to
  // the announcement.
  Bytes bulk_out(uint32_t message_id, const Bytes& payload, uint32_t* accept_code = nullptr);

  plat::StillImageDevice& device() { return *device_; }

 private:
  Io finish(plat::IoStart start, plat::IoRequest& req);

  std::shared_ptr<plat::StillImageDevice> device_;
  std::unique_ptr<plat::Event> done_;
};

// Waits (real time) until `event` is set; false after `ms` milliseconds.
bool wait_real(plat::Event& event, int ms = 10000);

// A temporary folder, removed with its contents. Not thread-safe.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const Bytes& data) const;
  void write(const std::string& name, const std::string& text) const;
  Bytes read(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace camsim_test
