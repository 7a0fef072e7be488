// Fixture of the command-layer, file and settings tests: a library object whose port is
// open on a scripted device and whose block mutex exists (as after a connect), a trace
// capture, a manual clock, and builders for the bytes the camera must see.
//
// Expected bytes are built here from the protocol's layouts, independently of the
// library: a PC message is wrapped in a 64-byte transport header and written to
// register 0x10; its answer arrives on bulk-in.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camlink/qzLLCommObject.h"
#include "platform/clock.h"
#include "platform/host.h"
#include "platform/sync.h"
#include "support/log_capture.h"
#include "support/scoped_time_zone.h"
#include "support/scripted_device.h"

namespace rapitest {

using testsupport::Bytes;
using testsupport::ReadBulk;
using testsupport::ScopedTimeZone;
using testsupport::Step;
using testsupport::WriteBulk;
using testsupport::WriteRegister;

inline void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

inline Bytes U32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// The bytes of a text with its NUL.
inline Bytes Text(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) Append(out, p);
  return out;
}

// PC message: HeaderFormat 2, MessageId, MessageLength, TransactionTag, payload.
inline Bytes Pc(uint32_t id, uint32_t tag, const Bytes& payload = {}) {
  return Cat({U32(2), U32(id), U32(static_cast<uint32_t>(16 + payload.size())), U32(tag), payload});
}

// Response: header with the response id, errCode, data.
inline Bytes Response(uint32_t id, uint32_t tag, uint32_t err, const Bytes& data = {}) {
  return Cat(
      {U32(2), U32(id), U32(static_cast<uint32_t>(20 + data.size())), U32(tag), U32(err), data});
}

// The 64-byte transport header (length, category, param at byte 6, zeros) and payload.
inline Bytes Wire(uint16_t category, uint32_t param, const Bytes& payload = {}) {
  Bytes m(64, 0);
  const Bytes len = U32(static_cast<uint32_t>(payload.size()));
  std::copy(len.begin(), len.end(), m.begin());
  m[4] = static_cast<uint8_t>(category);
  m[5] = static_cast<uint8_t>(category >> 8);
  const Bytes p = U32(param);
  std::copy(p.begin(), p.end(), m.begin() + 6);
  Append(m, payload);
  return m;
}

// The TransactionTag is the sender's choice and opaque to the camera. A message the
// library builds carries this placeholder in the expected bytes: the scripted device
// takes whatever tag was sent there (and records it), and a response whose tag is the
// placeholder echoes the tag sent. Messages with any other tag (a client's own message,
// a reply with a tag of its own) are sent and answered exactly as written.
inline constexpr uint32_t kTag = 0x7A6B5C4D;
// Where the tag lies in a transport message: 64-byte header, then the PC message's
// header with the tag at its byte 12.
inline constexpr uint32_t kTagOffset = 64 + 12;

inline bool HasPlaceholderTag(const Bytes& message) {
  return message.size() >= 16 && message[12] == static_cast<uint8_t>(kTag) &&
         message[13] == static_cast<uint8_t>(kTag >> 8) &&
         message[14] == static_cast<uint8_t>(kTag >> 16) &&
         message[15] == static_cast<uint8_t>(kTag >> 24);
}

// The command message of `category` carrying `pc` to register 0x10.
inline Step Send(uint16_t category, const Bytes& pc) {
  Step s = WriteRegister(0x10, Wire(category, 0, pc));
  if (HasPlaceholderTag(pc)) s.TagAt(kTagOffset);
  return s;
}

// The camera's answer of `category` carrying `response`, read as `length` bytes.
inline Step Answer(uint32_t length, uint16_t category, const Bytes& response) {
  Step s = ReadBulk(length, Wire(category, 0, response));
  if (HasPlaceholderTag(response)) s.EchoTagAt(kTagOffset);
  return s;
}

// A request without data phase and its answer; `response` must be exactly the size the
// library allocates for the reply (20 + expected data).
inline std::vector<Step> Plain(const Bytes& pc, const Bytes& response) {
  return {Send(0x0201, pc), Answer(static_cast<uint32_t>(64 + response.size()), 0x0301, response)};
}

// A request that announces bulk-in data of `announced` bytes.
inline std::vector<Step> StreamIn(const Bytes& pc, uint32_t announced) {
  return {Send(0x0202, pc), ReadBulk(64, Wire(0x0302, announced))};
}

// Announcement of a bulk-out data phase carrying `pc`, the camera's answer to it, and
// (when accepted) the data message with the camera's 8-data-byte reply.
inline std::vector<Step> StreamOut(const Bytes& pc, uint32_t cameraCode,
                                   const Bytes& response = {}) {
  std::vector<Step> s = {WriteRegister(0x10, Wire(0x0203, static_cast<uint32_t>(64 + pc.size()))),
                         ReadBulk(64, Wire(0x0303, cameraCode))};
  if (cameraCode == 0) {
    Step data = WriteBulk(Wire(0x0403, 0, pc));
    if (HasPlaceholderTag(pc)) data.TagAt(kTagOffset);
    s.push_back(data);
    s.push_back(Answer(64 + 28, 0x0303, response));
  }
  return s;
}

inline std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Runs `body` on another thread and moves the manual clock on until it has finished:
// a wait there on a held mutex then times out at once in real time.
template <typename F>
void RunWhileClockRuns(plat::ManualClock& clock, F body) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    body();
    done.store(true);
  });
  while (!done.load()) {
    clock.advance(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  worker.join();
}

class RapiFixture : public ::testing::Test {
 protected:
  static constexpr const char* kPort = "rapi-scripted-port";

  RapiFixture() : scoped_clock_(&clock_) {}

  void SetUp() override {
    char pattern[] = "/tmp/camlink-rapi-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    plat::set_host_root(root_);
    device_ = testsupport::ScriptedDevice::Register(kPort);
    obj_ = QZLL_GetObject();
    ASSERT_NE(obj_, nullptr);
    ASSERT_EQ(obj_->ScanMngrOpenPort(kPort), qzOK);
    // The block mutex as connect creates it.
    ASSERT_EQ(plat::NamedMutex::create(std::string("QZCLLUSB_BLOCK_MUTEX") + kPort,
                                       plat::MutexAccess::kOwnerOnly, &obj_->m_mutex),
              0);
    log_.Clear();
  }

  void TearDown() override {
    if (obj_ != nullptr) {
      obj_->ScanMngrClosePort();
      QZLL_DeleteObject(obj_);
    }
    device_->Verify();
    device_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // The "☆Check Const☆" line with the tag of the last request sent and the one its
  // reply carried.
  static std::string CheckConstLine(uint32_t sent, uint32_t echoed) {
    char line[64];
    std::snprintf(line, sizeof line,
                  "\x81\x99"
                  "Check Const"
                  "\x81\x99"
                  " (0x%.8x)->(0x%.8x)",
                  sent, echoed);
    return line;
  }
  uint32_t LastSentTag() const {
    const std::vector<uint32_t> tags = device_->SentTags();
    EXPECT_FALSE(tags.empty()) << "no tagged request was sent";
    return tags.empty() ? 0 : tags.back();
  }

  // True when another thread can take the block mutex right now.
  bool MutexFree() {
    bool free = false;
    std::thread probe([&] {
      std::unique_ptr<plat::NamedMutex> other;
      ASSERT_EQ(plat::NamedMutex::create(std::string("QZCLLUSB_BLOCK_MUTEX") + kPort,
                                         plat::MutexAccess::kOwnerOnly, &other),
                0);
      const plat::WaitResult r = other->wait(0);
      free = r == plat::WaitResult::kGranted || r == plat::WaitResult::kAbandoned;
      if (free) other->release();
    });
    probe.join();
    return free;
  }

  bool Logged(const std::string& text) const { return log_.Contains(text); }
  // Trace lines are cut to 127 characters: long banners are matched by their start.
  bool LoggedPrefix(const std::string& start) const {
    for (const std::string& t : log_.Texts()) {
      if (t.compare(0, start.size(), start) == 0) return true;
    }
    return false;
  }

  plat::ManualClock clock_;
  plat::ScopedClock scoped_clock_;
  std::string root_;
  std::shared_ptr<testsupport::ScriptedDevice> device_;
  qzLLCommObject* obj_ = nullptr;
  testsupport::LogCapture log_;
};

}  // namespace rapitest
