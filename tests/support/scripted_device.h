// A still-image device for tests that follows a script: a table of expected requests
// and the device's answer to each. Any request that the script does not expect fails
// the running test (ADD_FAILURE) and is refused.
//
//   auto dev = ScriptedDevice::Register("scripted0");
//   dev->Expect({ReadRegister(0x55, 1, {0x43}),
//                WriteRegister(0x10, command_bytes),
//                ReadBulk(64, answer).Pending(10)});
//   obj->setPortName("scripted0");
//   ...
//   dev->Verify();   // every step was used
//
// Interrupt-pipe traffic is not part of the ordered script: QueueInterrupt() hands the
// next interrupt wait its bytes, in order.
//
// A request that does not match the next step fails the test and is refused; the step
// stays in the script. Unplug() refuses every later request without failing the test.
//
// Thread-safety: all methods are thread-safe; requests may arrive from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/still_image.h"

namespace testsupport {

using Bytes = std::vector<uint8_t>;

struct Step {
  enum class Op { kVersion, kReadRegister, kWriteRegister, kReadBulk, kWriteBulk };
  enum class Completion {
    kAtOnce,   // completes inside the call
    kPending,  // accepted; completes after delay_ms of plat::clock() time
    kNever,    // accepted; never completes (only cancel ends it)
    kHeld,     // accepted; the device holds its answer until Deliver() (or cancel)
    kRefused,  // the request is refused
    kFailed,   // accepted; completes unsuccessfully (no bytes) after delay_ms
  };
  static constexpr uint32_t kAnyLength = 0xFFFFFFFFu;

  Op op = Op::kReadRegister;
  uint8_t code = 0;              // register request code
  uint32_t length = kAnyLength;  // requested length (register uLength, bulk length)
  Bytes expect;                  // writes: the bytes that must be sent
  bool check_bytes = true;       // writes: compare `expect`
  Bytes reply;                   // reads: the bytes delivered (fewer: short transfer)
  Completion completion = Completion::kAtOnce;
  uint32_t delay_ms = 0;      // kPending: counted from the request's arrival
  uint32_t advance_ms = 0;    // ManualClock installed: advance it when the request
                              // arrives (after the arrival time was noted, so
                              // Pending(n).Advance(n) completes promptly)
  int64_t report_count = -1;  // >= 0: report this count instead of the real one
  int64_t tag_at = -1;        // writes: the 4 bytes here are the sender's transaction
                              // tag: any value matches, and it is recorded
  int64_t echo_tag_at = -1;   // reads: the last recorded tag goes into the reply here

  Step& Pending(uint32_t ms) {
    completion = Completion::kPending;
    delay_ms = ms;
    return *this;
  }
  Step& Never() {
    completion = Completion::kNever;
    return *this;
  }
  Step& Held() {
    completion = Completion::kHeld;
    return *this;
  }
  Step& Refused() {
    completion = Completion::kRefused;
    return *this;
  }
  Step& Fails(uint32_t ms = 0) {
    completion = Completion::kFailed;
    delay_ms = ms;
    return *this;
  }
  Step& Advance(uint32_t ms) {
    advance_ms = ms;
    return *this;
  }
  Step& ReportCount(uint32_t n) {
    report_count = n;
    return *this;
  }
  Step& AnyBytes() {
    check_bytes = false;
    return *this;
  }
  // The tag is opaque to the camera: it only echoes it. Scripts leave it to the sender.
  Step& TagAt(uint32_t offset) {
    tag_at = offset;
    return *this;
  }
  Step& EchoTagAt(uint32_t offset) {
    echo_tag_at = offset;
    return *this;
  }
};

Step Version(uint32_t major, uint32_t minor, uint32_t internal);
Step ReadRegister(uint8_t code, uint32_t length, Bytes reply);
Step WriteRegister(uint8_t code, Bytes expect);
Step ReadBulk(uint32_t length, Bytes reply);
Step WriteBulk(Bytes expect);

class ScriptedDevice {
 public:
  // Registers an in-process device under `port_name` (unregistered on destruction).
  static std::shared_ptr<ScriptedDevice> Register(const std::string& port_name);
  ~ScriptedDevice();

  void Expect(std::vector<Step> steps);
  void QueueInterrupt(Bytes piece);
  // Every later request is refused and every pending one completes unsuccessfully.
  void Unplug();
  // Completes the oldest request of a Held() step with its reply; false when none waits.
  bool Deliver();
  // Every interrupt wait outstanding now completes unsuccessfully; later ones are
  // accepted as before (a driver that fails a request it had taken).
  void FailInterruptWaits();

  // Fails the test when steps remain unused.
  void Verify();
  size_t StepsLeft() const;
  // The transaction tags recorded by TagAt() steps, in the order they were sent.
  std::vector<uint32_t> SentTags() const;
  // plat::clock() when the request of each step used so far arrived, in order.
  std::vector<uint64_t> Arrivals() const;
  // Requests withdrawn by cancel() while still outstanding. cancel() returns only after
  // the device let go of the request, so the issuer may then release it.
  size_t Cancellations() const;
  // Number of times the port name was opened.
  size_t Opens() const;
  // Requests accepted and not completed yet (interrupt waits included).
  size_t Outstanding() const;
  // Requests accepted from Never() steps and not ended yet.
  size_t Stalled() const;
  // Interrupt waits accepted and not completed yet.
  size_t InterruptWaiters() const;
  // Requests of Held() steps accepted and neither delivered nor cancelled yet.
  size_t HeldRequests() const;
  // Interrupt waits asked for so far (accepted or not).
  size_t InterruptWaitsAsked() const;

  struct Impl;

 private:
  explicit ScriptedDevice(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
  std::string port_name_;
};

// Message helpers for scripts: the 64-byte transport header and its payload.
Bytes TransportMessage(uint16_t category, uint32_t param, const Bytes& payload);

}  // namespace testsupport
