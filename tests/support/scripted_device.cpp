// The scripted still-image device (see scripted_device.h).
//
// All state lives in Impl behind one mutex. Every completion (at once, delayed, by an
// interrupt piece, by Unplug) happens under that mutex, and so does cancel(): once
// cancel() has taken the mutex and withdrawn a request, nothing touches that request's
// buffer or record again. Delayed completions are made by a small thread that watches
// plat::clock().
#include "support/scripted_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/clock.h"
#include "platform/le_bytes.h"

namespace testsupport {

namespace {

// Low byte first, e.g. 0x1234 is stored as 34 12.
void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Same byte order as put_u16 over four bytes: 0x01020304 becomes 04 03 02 01.
void put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Names an operation for failure messages; the trailing "?" covers values outside the enumeration.
const char* OpName(Step::Op op) {
  switch (op) {
    case Step::Op::kVersion:
      return "Version";
    case Step::Op::kReadRegister:
      return "ReadRegister";
    case Step::Op::kWriteRegister:
      return "WriteRegister";
    case Step::Op::kReadBulk:
      return "ReadBulk";
    case Step::Op::kWriteBulk:
      return "WriteBulk";
  }
  return "?";
}

// Lowercase hex pairs separated by spaces, at most 96 bytes, then " ..." when there are more; e.g.
// {0x0a, 0xff} gives "0a ff".
std::string Hex(const uint8_t* data, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  const size_t shown = std::min<size_t>(n, 96);
  for (size_t i = 0; i < shown; ++i) {
    if (i != 0) s += ' ';
    s += kDigits[data[i] >> 4];
    s += kDigits[data[i] & 15];
  }
  if (shown < n) s += " ...";
  return s;
}

// Where two byte strings first differ, for the failure message.
std::string Difference(const Bytes& expected, const uint8_t* actual, size_t n) {
  std::ostringstream os;
  size_t i = 0;
  while (i < expected.size() && i < n && expected[i] == actual[i]) ++i;
  os << "first difference at byte " << i << "\n  expected (" << expected.size()
     << "): " << Hex(expected.data(), expected.size()) << "\n  actual   (" << n
     << "): " << Hex(actual, n);
  return os.str();
}

// The incoming request, as the device sees it.
struct Request {
  Step::Op op;
  uint8_t code = 0;
  uint32_t length = 0;
  const uint8_t* out_data = nullptr;  // writes
  uint8_t* in_buffer = nullptr;       // reads
  uint32_t in_room = 0;               // reads: bytes the buffer can take
  // Completed by Finish or Cancel, whether the request finishes at once or later.
  plat::IoRequest* req = nullptr;
};

std::string Describe(const Request& r) {
  std::ostringstream os;
  os << OpName(r.op);
  if (r.op == Step::Op::kReadRegister || r.op == Step::Op::kWriteRegister) {
    os << "(code 0x" << std::hex << static_cast<unsigned>(r.code) << std::dec << ", length "
       << r.length << ")";
  } else if (r.op != Step::Op::kVersion) {
    os << "(length " << r.length << ")";
  }
  // Only writes carry bytes; reads leave out_data null, so no payload is printed for them.
  if (r.out_data != nullptr) os << " bytes: " << Hex(r.out_data, r.length);
  return os.str();
}

std::string Describe(const Step& s) {
  std::ostringstream os;
  os << OpName(s.op);
  if (s.op == Step::Op::kReadRegister || s.op == Step::Op::kWriteRegister) {
    os << "(code 0x" << std::hex << static_cast<unsigned>(s.code) << std::dec;
    // A kAnyLength step matches any length, so no length is printed for it.
    if (s.length != Step::kAnyLength) os << ", length " << s.length;
    os << ")";
  } else if (s.op != Step::Op::kVersion && s.length != Step::kAnyLength) {
    os << "(length " << s.length << ")";
  }
  return os.str();
}

}  // namespace

// The reply is three 32-bit fields at offsets 0, 4 and 8, low byte first, and the step expects a
// request of kDrvVersionSize bytes.
Step Version(uint32_t major, uint32_t minor, uint32_t internal) {
  Step s;
  s.op = Step::Op::kVersion;
  s.length = plat::kDrvVersionSize;
  s.reply.resize(plat::kDrvVersionSize);
  put_u32(s.reply.data() + 0, major);
  put_u32(s.reply.data() + 4, minor);
  put_u32(s.reply.data() + 8, internal);
  return s;
}

Step ReadRegister(uint8_t code, uint32_t length, Bytes reply) {
  Step s;
  s.op = Step::Op::kReadRegister;
  s.code = code;
  s.length = length;
  s.reply = std::move(reply);
  return s;
}

Step WriteRegister(uint8_t code, Bytes expect) {
  Step s;
  s.op = Step::Op::kWriteRegister;
  s.code = code;
  // The expected length is the size of the expected bytes, so a write of any other length fails to
  // match as "another length".
  s.length = static_cast<uint32_t>(expect.size());
  s.expect = std::move(expect);
  return s;
}

Step ReadBulk(uint32_t length, Bytes reply) {
  Step s;
  s.op = Step::Op::kReadBulk;
  s.length = length;
  s.reply = std::move(reply);
  return s;
}

Step WriteBulk(Bytes expect) {
  Step s;
  s.op = Step::Op::kWriteBulk;
  s.length = static_cast<uint32_t>(expect.size());
  s.expect = std::move(expect);
  return s;
}

// A zeroed 64-byte header followed by the payload: payload size at byte 0, category at 4, param at
// 6, the rest of the header zero. A 3-byte payload gives 67 bytes starting 03 00 00 00.
Bytes TransportMessage(uint16_t category, uint32_t param, const Bytes& payload) {
  Bytes m(64 + payload.size(), 0);
  put_u32(m.data() + 0, static_cast<uint32_t>(payload.size()));
  put_u16(m.data() + 4, category);
  put_u32(m.data() + 6, param);
  std::copy(payload.begin(), payload.end(), m.begin() + 64);
  return m;
}

struct ScriptedDevice::Impl {
  // A request accepted and not yet completed.
  struct Outstanding {
    plat::IoRequest* req = nullptr;
    uint8_t* buffer = nullptr;  // reads: where the reply goes
    uint32_t room = 0;
    Bytes reply;
    // -1 reports the real byte count; a value of 0 or more replaces it on success.
    int64_t report_count = -1;
    uint32_t written = 0;  // writes: the count to report
    bool timed = false;    // completes at due_ms
    uint64_t due_ms = 0;
    bool interrupt = false;
    bool never = false;  // from a Never() step: only cancel or Unplug ends it
    bool held = false;   // from a Held() step: Deliver() completes it
    bool fails = false;  // from a Fails() step: completes unsuccessfully
  };

  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<Step> steps;
  size_t served = 0;               // steps used so far, for naming the step in messages
  std::vector<uint32_t> tags;      // recorded by TagAt() steps
  std::vector<uint64_t> arrivals;  // clock time of each step's request
  std::deque<Bytes> interrupt_pieces;
  std::list<Outstanding> outstanding;
  bool unplugged = false;
  bool stopping = false;
  size_t cancellations = 0;
  size_t opens = 0;
  size_t interrupt_waits = 0;
  std::thread completer;

  // completer is the last member, so the mutex, condition variable and lists it uses are built
  // before its thread starts.
  Impl() : completer([this] { CompletionLoop(); }) {}
  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // stopping is set under the mutex so that the loop cannot test it and then miss the notify
      // before it waits.
      stopping = true;
    }
    wake.notify_all();
    completer.join();
  }

  // Delivers a read reply into the issuer's buffer and completes the request. Called
  // with the mutex held.
  static void Finish(Outstanding& o, bool ok) {
    // Writes report o.written; reads report the bytes copied, the smaller of reply size and room.
    // Example: a 10-byte reply with room 8 and report_count -1 copies 8 bytes and gives
    // complete(true, 8); report_count 3 gives complete(true, 3). On failure nothing is copied and
    // the count is 0.
    uint32_t count = o.written;
    if (o.buffer != nullptr) {
      count = static_cast<uint32_t>(std::min<size_t>(o.reply.size(), o.room));
      if (ok && count != 0) std::memcpy(o.buffer, o.reply.data(), count);
      if (!ok) count = 0;
    }
    if (ok && o.report_count >= 0) count = static_cast<uint32_t>(o.report_count);
    o.req->complete(ok, ok ? count : 0);
  }

  // Runs on the completer thread, holding the mutex except while waiting. It sleeps without a
  // limit until a timed request exists, then in real slices until the earliest due time, then
  // completes every timed request due by one reading of the clock.
  void CompletionLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
      bool any_timed = false;
      uint64_t next_due = 0;
      // The clock is read only while delayed requests exist: tests swap clocks when no
      // request is in flight.
      for (const Outstanding& o : outstanding) {
        if (!o.timed) continue;
        if (!any_timed || o.due_ms < next_due) next_due = o.due_ms;
        any_timed = true;
      }
      if (!any_timed) {
        wake.wait(lock);
        continue;
      }
      const uint64_t now = plat::clock().now_ms();
      if (now < next_due) {
        // The wait ends early when Serve notifies it of a new timed request, so a sooner due time
        // is picked up.
        wake.wait_for(lock, plat::clock().real_slice(next_due - now));
        continue;
      }
      // Due requests finish in list order, and those from kFailed steps finish unsuccessfully.
      for (auto it = outstanding.begin(); it != outstanding.end();) {
        if (it->timed && it->due_ms <= now) {
          Finish(*it, !it->fails);
          it = outstanding.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  // Matches `r` against the next step. On a match the step is taken out of the script
  // into *step; otherwise the test fails and the request is refused.
  bool Match(const Request& r, Step* step) {
    // Steps are numbered from 1 across all Expect calls, so messages name the same step that
    // Verify would list.
    const size_t number = served + 1;
    if (steps.empty()) {
      ADD_FAILURE() << "scripted device: unexpected request " << Describe(r)
                    << " after the last step (" << served << " steps used)";
      return false;
    }
    const Step& s = steps.front();
    std::string why;
    // Checks run in the order op, code, length, bytes; the first mismatch is the one reported, and
    // the byte check is reached only when the others agree.
    if (s.op != r.op) {
      why = "a different request";
    } else if ((s.op == Step::Op::kReadRegister || s.op == Step::Op::kWriteRegister) &&
               s.code != r.code) {
      why = "another request code";
    } else if (s.length != Step::kAnyLength && s.length != r.length) {
      why = "another length";
    } else if ((s.op == Step::Op::kWriteRegister || s.op == Step::Op::kWriteBulk) &&
               s.check_bytes) {
      // The tag's bytes are taken as sent; everything around them must match.
      Bytes sent(r.out_data, r.out_data + r.length);
      // The tag is masked only when its four bytes fit in both the sent and the expected strings;
      // otherwise the whole string is compared. Example: tag_at 4 with 12 bytes each copies
      // expected bytes 4..7 over the sent copy, so any tag value passes.
      const bool has_tag = s.tag_at >= 0 && static_cast<size_t>(s.tag_at) + 4 <= sent.size() &&
                           static_cast<size_t>(s.tag_at) + 4 <= s.expect.size();
      if (has_tag) {
        std::copy_n(s.expect.begin() + s.tag_at, 4, sent.begin() + s.tag_at);
      }
      if (sent != s.expect) {
        ADD_FAILURE() << "scripted device: step " << number << " " << Describe(s)
                      << " got other bytes: " << Difference(s.expect, r.out_data, r.length);
        return false;
      }
    }
    if (!why.empty()) {
      ADD_FAILURE() << "scripted device: step " << number << " expects " << Describe(s)
                    << " but got " << Describe(r) << " (" << why << ")";
      return false;
    }
    // The tag is recorded from the request's own bytes, not the masked copy, so SentTags holds
    // what the code under test sent.
    if (s.tag_at >= 0 && r.out_data != nullptr && static_cast<size_t>(s.tag_at) + 4 <= r.length) {
      const uint8_t* t = r.out_data + s.tag_at;
      tags.push_back(plat::get_u32(t));
    }
    *step = s;
    // The step was copied into *step before pop_front because s refers to the front; the echo
    // writes the most recent tag into that copy's reply and needs echo_tag_at + 4 reply bytes.
    if (step->echo_tag_at >= 0 && !tags.empty() &&
        static_cast<size_t>(step->echo_tag_at) + 4 <= step->reply.size()) {
      put_u32(step->reply.data() + step->echo_tag_at, tags.back());
    }
    steps.pop_front();
    ++served;
    // Recorded before any advance_ms, so a step's delay counts from the clock time at its arrival.
    arrivals.push_back(plat::clock().now_ms());
    return true;
  }

  plat::IoStart Serve(const Request& r) {
    std::unique_lock<std::mutex> lock(mutex);
    // After Unplug every request is refused before matching, so it uses up no step.
    if (unplugged) return plat::IoStart::kRefused;
    Step s;
    if (!Match(r, &s)) return plat::IoStart::kRefused;

    const uint64_t arrival = arrivals.back();
    // advance_ms takes effect only when the global clock is a ManualClock; with any other clock it
    // is ignored.
    if (s.advance_ms != 0) {
      if (auto* manual = dynamic_cast<plat::ManualClock*>(&plat::clock())) {
        manual->advance(s.advance_ms);
      }
    }
    // A refused step is still consumed and its arrival recorded.
    if (s.completion == Step::Completion::kRefused) return plat::IoStart::kRefused;

    Outstanding o;
    o.req = r.req;
    o.report_count = s.report_count;
    // Reads carry the reply to copy into the issuer's buffer; writes carry only the count they
    // report.
    if (r.in_buffer != nullptr) {
      o.buffer = r.in_buffer;
      o.room = r.in_room;
      o.reply = std::move(s.reply);
    } else {
      o.written = r.length;
    }
    switch (s.completion) {
      case Step::Completion::kAtOnce:
        Finish(o, true);
        return plat::IoStart::kCompleted;
      case Step::Completion::kFailed:
      case Step::Completion::kPending:
        o.fails = s.completion == Step::Completion::kFailed;
        o.timed = true;
        // Example: arrival 1000, advance_ms 50 and delay_ms 20 give due 1020, already passed at
        // 1050, so the completer finishes the request on its next pass. kFailed uses the same
        // timing but finishes unsuccessfully.
        o.due_ms = arrival + s.delay_ms;
        outstanding.push_back(std::move(o));
        // Unlocked before notifying so that the completer can take the mutex at once and recompute
        // its earliest due time.
        lock.unlock();
        wake.notify_all();
        return plat::IoStart::kPending;
      // Never and held requests are not timed, so the completer skips them and no notify is
      // needed.
      case Step::Completion::kNever:
        o.never = true;
        outstanding.push_back(std::move(o));
        return plat::IoStart::kPending;
      case Step::Completion::kHeld:
        o.held = true;
        outstanding.push_back(std::move(o));
        return plat::IoStart::kPending;
      case Step::Completion::kRefused:
        break;
    }
    return plat::IoStart::kRefused;
  }

  plat::IoStart WaitInterrupt(uint8_t* buffer, uint32_t length, plat::IoRequest* req) {
    std::lock_guard<std::mutex> lock(mutex);
    // Counted before the unplugged check, so refused waits count too.
    ++interrupt_waits;
    if (unplugged) return plat::IoStart::kRefused;
    Outstanding o;
    o.req = req;
    o.buffer = buffer;
    o.room = length;
    o.interrupt = true;
    // A piece queued before the wait completes it at once, oldest piece first.
    if (!interrupt_pieces.empty()) {
      o.reply = std::move(interrupt_pieces.front());
      interrupt_pieces.pop_front();
      Finish(o, true);
      return plat::IoStart::kCompleted;
    }
    outstanding.push_back(std::move(o));
    return plat::IoStart::kPending;
  }

  // A request that is not outstanding, e.g. one already completed, is left alone and not counted.
  // Completion happens under the mutex, so once this returns nothing writes that request's buffer.
  void Cancel(plat::IoRequest* req) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = outstanding.begin(); it != outstanding.end(); ++it) {
      if (it->req != req) continue;
      ++cancellations;
      it->req->complete(false, 0);
      outstanding.erase(it);
      return;
    }
  }
};

namespace {

// The record's own fields that no step names: the index is always 0 and the pointer
// field holds the low 32 bits of the data pointer that travels beside it.
void CheckIoBlock(const uint8_t block[plat::kIoBlockSize], const void* data) {
  // Offset 8 holds the pointer field; only the low 32 bits of the data address are compared.
  const uint32_t pointer = plat::get_u32(block + 8);
  EXPECT_EQ(pointer, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data)))
      << "scripted device: register request record does not point at its data";
  EXPECT_EQ(plat::decode_io_block(block).uIndex, 0u)
      << "scripted device: register request record has a non-zero index";
}

// What an open hands out: a handle on the shared device state.
class Handle final : public plat::StillImageDevice {
 public:
  explicit Handle(std::shared_ptr<ScriptedDevice::Impl> impl) : impl_(std::move(impl)) {}

  plat::IoStart get_version(uint8_t out[plat::kDrvVersionSize], plat::IoRequest* req) override {
    Request r{Step::Op::kVersion};
    r.length = plat::kDrvVersionSize;
    r.in_buffer = out;
    r.in_room = plat::kDrvVersionSize;
    r.req = req;
    return impl_->Serve(r);
  }

  plat::IoStart read_registers(const uint8_t block[plat::kIoBlockSize], uint8_t* data,
                               uint32_t data_room, plat::IoRequest* req) override {
    CheckIoBlock(block, data);
    const plat::IoBlock b = plat::decode_io_block(block);
    Request r{Step::Op::kReadRegister};
    // The register code comes from the record's offset field, cut to its low 8 bits.
    r.code = static_cast<uint8_t>(b.uOffset);
    r.length = b.uLength;
    r.in_buffer = data;
    // The device returns at most what the record asks for, and never more than fits.
    r.in_room = std::min(b.uLength, data_room);
    r.req = req;
    return impl_->Serve(r);
  }

  plat::IoStart write_registers(const uint8_t block[plat::kIoBlockSize], const uint8_t* data,
                                plat::IoRequest* req) override {
    CheckIoBlock(block, data);
    const plat::IoBlock b = plat::decode_io_block(block);
    Request r{Step::Op::kWriteRegister};
    r.code = static_cast<uint8_t>(b.uOffset);
    r.length = b.uLength;
    r.out_data = data;
    r.req = req;
    return impl_->Serve(r);
  }

  plat::IoStart read_bulk(uint8_t* buffer, uint32_t length, plat::IoRequest* req) override {
    Request r{Step::Op::kReadBulk};
    r.length = length;
    r.in_buffer = buffer;
    r.in_room = length;
    r.req = req;
    return impl_->Serve(r);
  }

  plat::IoStart write_bulk(const uint8_t* data, uint32_t length, plat::IoRequest* req) override {
    Request r{Step::Op::kWriteBulk};
    r.length = length;
    r.out_data = data;
    r.req = req;
    return impl_->Serve(r);
  }

  plat::IoStart wait_on_device_event(uint8_t* buffer, uint32_t length,
                                     plat::IoRequest* req) override {
    return impl_->WaitInterrupt(buffer, length, req);
  }

  void cancel(plat::IoRequest* req) override { impl_->Cancel(req); }

 private:
  std::shared_ptr<ScriptedDevice::Impl> impl_;
};

}  // namespace

ScriptedDevice::ScriptedDevice(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<ScriptedDevice> ScriptedDevice::Register(const std::string& port_name) {
  auto impl = std::make_shared<Impl>();
  // The opener keeps only a weak reference, so the registry does not keep the state alive; once
  // the device and every open handle are gone, an open yields nullptr. Each handle holds the
  // state, so the state outlives the ScriptedDevice while a handle exists.
  std::weak_ptr<Impl> weak = impl;
  plat::register_device(port_name, [weak]() -> std::shared_ptr<plat::StillImageDevice> {
    std::shared_ptr<Impl> locked = weak.lock();
    if (!locked) return nullptr;
    {
      std::lock_guard<std::mutex> lock(locked->mutex);
      ++locked->opens;
    }
    return std::make_shared<Handle>(locked);
  });
  std::shared_ptr<ScriptedDevice> device(new ScriptedDevice(impl));
  device->port_name_ = port_name;
  return device;
}

// Removes the port's opener; handles already open keep the shared state and go on working.
ScriptedDevice::~ScriptedDevice() { plat::unregister_device(port_name_); }

void ScriptedDevice::Expect(std::vector<Step> steps) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Steps are appended after any not yet used, so a script can be given in parts.
  for (Step& s : steps) impl_->steps.push_back(std::move(s));
}

void ScriptedDevice::QueueInterrupt(Bytes piece) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // The oldest interrupt wait takes the piece; when none is waiting, the piece is queued for the
  // next WaitInterrupt.
  for (auto it = impl_->outstanding.begin(); it != impl_->outstanding.end(); ++it) {
    if (!it->interrupt) continue;
    it->reply = std::move(piece);
    Impl::Finish(*it, true);
    impl_->outstanding.erase(it);
    return;
  }
  impl_->interrupt_pieces.push_back(std::move(piece));
}

void ScriptedDevice::Unplug() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Every outstanding request fails with count 0, including never and held ones, and later
  // requests and interrupt waits are refused.
  impl_->unplugged = true;
  for (Impl::Outstanding& o : impl_->outstanding) Impl::Finish(o, false);
  impl_->outstanding.clear();
}

bool ScriptedDevice::Deliver() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Completes only the oldest held request, successfully; false when none is held.
  for (auto it = impl_->outstanding.begin(); it != impl_->outstanding.end(); ++it) {
    if (!it->held) continue;
    Impl::Finish(*it, true);
    impl_->outstanding.erase(it);
    return true;
  }
  return false;
}

void ScriptedDevice::FailInterruptWaits() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Fails every pending interrupt wait with count 0 and leaves all other requests pending.
  for (auto it = impl_->outstanding.begin(); it != impl_->outstanding.end();) {
    if (it->interrupt) {
      Impl::Finish(*it, false);
      it = impl_->outstanding.erase(it);
    } else {
      ++it;
    }
  }
}

size_t ScriptedDevice::InterruptWaitsAsked() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->interrupt_waits;
}

void ScriptedDevice::Verify() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->steps.empty()) return;
  std::ostringstream os;
  // Unused steps are numbered on from the used ones: with 3 used and 2 left they are listed as
  // steps 4 and 5.
  size_t number = impl_->served + 1;
  for (const Step& s : impl_->steps) os << "\n  step " << number++ << ": " << Describe(s);
  ADD_FAILURE() << "scripted device: " << impl_->steps.size() << " step(s) not used:" << os.str();
}

size_t ScriptedDevice::StepsLeft() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->steps.size();
}

std::vector<uint32_t> ScriptedDevice::SentTags() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->tags;
}

std::vector<uint64_t> ScriptedDevice::Arrivals() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->arrivals;
}

size_t ScriptedDevice::Cancellations() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->cancellations;
}

size_t ScriptedDevice::Opens() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->opens;
}

size_t ScriptedDevice::Outstanding() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->outstanding.size();
}

// Counts requests from Never() steps still waiting; held and timed ones are not counted.
size_t ScriptedDevice::Stalled() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return static_cast<size_t>(std::count_if(impl_->outstanding.begin(), impl_->outstanding.end(),
                                           [](const Impl::Outstanding& o) { return o.never; }));
}

size_t ScriptedDevice::HeldRequests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return static_cast<size_t>(std::count_if(impl_->outstanding.begin(), impl_->outstanding.end(),
                                           [](const Impl::Outstanding& o) { return o.held; }));
}

size_t ScriptedDevice::InterruptWaiters() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return static_cast<size_t>(std::count_if(impl_->outstanding.begin(), impl_->outstanding.end(),
                                           [](const Impl::Outstanding& o) { return o.interrupt; }));
}

}  // namespace testsupport
