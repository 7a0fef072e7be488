// The scripted camera's side of a connection and the fixture of the connection tests:
// the answers of a whole connect, an object on a scripted port, a test host root and
// clock.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "camlink/qzLLCommObject.h"
#include "notification.h"
#include "notification_support.h"
#include "platform/clock.h"
#include "platform/host.h"
#include "platform/osversion.h"
#include "platform/testing.h"
#include "security.h"
#include "support/log_capture.h"
#include "support/scripted_device.h"

namespace connectiontest {

using notifytest::Bytes;
using notifytest::Notification;
using notifytest::PutU32;
using notifytest::Recorder;
using testsupport::ReadBulk;
using testsupport::ReadRegister;
using testsupport::ScriptedDevice;
using testsupport::Step;
using testsupport::TransportMessage;
using testsupport::WriteRegister;

inline constexpr uint32_t kNegotiation[4] = {0x11, 0x22, 0x33, 0x44};
inline constexpr uint32_t kOtherNegotiation[4] = {0x55, 0x66, 0x77, 0x88};

inline Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes b(words.size() * 4);
  size_t i = 0;
  for (uint32_t w : words) PutU32(b.data() + 4 * i++, w);
  return b;
}

// True when `text` is `before`, a non-zero number in the given base, then `after`: the
// system error code in a failure line is whatever the failing call reported.
inline bool LineWithErrorCode(const std::string& text, const std::string& before, bool hex,
                              const std::string& after) {
  const std::string digits = hex ? "[1-9a-f][0-9a-f]*" : "[1-9][0-9]*";
  const auto quote = [](const std::string& s) {
    return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  };
  return std::regex_match(text, std::regex(quote(before) + digits + quote(after)));
}

// ---- The camera's side of a connection, step by step ----------------------------------

inline Step WakeUp(uint8_t answer) { return ReadRegister(0x55, 1, {answer}); }

inline Step DeviceId(uint32_t version, const uint32_t (&negotiation)[4] = kNegotiation) {
  return ReadRegister(0x01, 88,
                      TransportMessage(0, 0,
                                       Words({version, 0xDEAD, negotiation[0], negotiation[1],
                                              negotiation[2], negotiation[3]})));
}

inline std::vector<Step> SetNegotiation(uint32_t cameraCode) {
  return {WriteRegister(0x11, TransportMessage(0, 0,
                                               Words({kNegotiation[0], kNegotiation[1],
                                                      kNegotiation[2], kNegotiation[3]}))),
          ReadBulk(68, TransportMessage(0x0302, 0, Words({cameraCode})))};
}

inline Step GetNegotiation() {
  return ReadRegister(0x04, 80,
                      TransportMessage(0, 0,
                                       Words({kOtherNegotiation[0], kOtherNegotiation[1],
                                              kOtherNegotiation[2], kOtherNegotiation[3]})));
}

// A Remote API request without payload (its TransactionTag is not known in advance) and
// the camera's response with `data`.
inline std::vector<Step> CameraRequest(uint32_t messageId, uint32_t errCode, const Bytes& data) {
  Bytes response(20 + data.size(), 0);
  PutU32(response.data() + 0, 2);
  PutU32(response.data() + 4, messageId + 0x10000000);
  PutU32(response.data() + 8, static_cast<uint32_t>(response.size()));
  PutU32(response.data() + 16, errCode);
  std::copy(data.begin(), data.end(), response.begin() + 20);
  return {
      WriteRegister(0x10, Bytes(64 + 16)).AnyBytes(),
      ReadBulk(static_cast<uint32_t>(64 + response.size()), TransportMessage(0x0301, 0, response))};
}

inline std::vector<Step> Property(uint32_t flags, uint32_t errCode = 0) {
  Bytes data(72, 0);
  PutU32(data.data(), flags);
  std::memcpy(data.data() + 8, "Kavro S10", 10);
  return CameraRequest(0x12000001, errCode, data);
}

inline std::vector<Step> FunctionInfo(bool postConnectWanted, uint32_t errCode = 0) {
  Bytes info(832, 0);
  info[652] = 28;  // entries 0 to 27
  PutU32(info.data() + 654 + 4 * 27, postConnectWanted ? 0x80000001u : 0x00000001u);
  return CameraRequest(0x1200001f, errCode, info);
}

inline std::vector<Step> PostConnect() { return CameraRequest(0x12000020, 0, {}); }

inline std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A whole successful connection of a camera that wants the post-connect request.
inline std::vector<Step> FullConnection() {
  return Join({{WakeUp(0x43), DeviceId(0x20001)},
               SetNegotiation(0),
               {testsupport::Version(1, 0, 0)},
               Property(0x80000000),
               FunctionInfo(true),
               PostConnect()});
}

// Named mutexes and the OS version belong to the test; the clock runs five times faster
// than real time.
class ConnectionTest : public ::testing::Test {
 protected:
  static constexpr const char* kPort = "conn-port";

  ConnectionTest() : clock_(5), scoped_clock_(&clock_) { plat::testing::set_os_version(6, 1); }

  void SetUp() override {
    device_ = ScriptedDevice::Register(kPort);
    obj_ = QZLL_GetObject();
    ASSERT_NE(obj_, nullptr);
  }

  void TearDown() override {
    if (obj_ != nullptr) Delete(obj_);
    device_->Verify();
    EXPECT_EQ(device_->Outstanding(), 0u);
    plat::testing::reset_os_version();
  }

  static void Delete(qzLLCommObject* obj) {
    obj->disconnect();
    obj->closePort();
    qzReleaseNotificationService(obj);
    QZLL_DeleteObject(obj);
  }

  // An object with a block mutex and no running service: its wake-up is refused.
  uint32_t ConnectWithoutCamera(qzLLCommObject* obj, const char* port) {
    obj->setPortName(port);
    return obj->connect(0, nullptr, 0);
  }

  notifytest::TempHostRoot root_;
  plat::ScaledClock clock_;
  plat::ScopedClock scoped_clock_;
  testsupport::LogCapture log_;
  Recorder recorder_;
  std::shared_ptr<ScriptedDevice> device_;
  qzLLCommObject* obj_ = nullptr;
};

}  // namespace connectiontest
