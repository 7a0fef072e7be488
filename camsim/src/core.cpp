// The camera behind its USB interface: start and shut-down, the bulk-in and interrupt
// queues and the helper thread that serves delayed answers. The USB interface itself is
// in core_usb.cpp, the faults and changes in core_faults.cpp, inspection in
// core_status.cpp.
#include "core.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "camsim/protocol.h"
#include "platform/clock.h"
#include "platform/sync.h"

namespace camsim {

namespace {

// Bound on the recorded protocol violations: a runaway client must not eat memory.
constexpr size_t kMaxProtocolErrors = 1000;
}  // namespace

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

Bytes transport_message(uint16_t category, uint32_t param, const Bytes& payload) {
  Bytes m(kTransportHeaderSize + payload.size(), 0);
  put_u32(m.data(), static_cast<uint32_t>(payload.size()));
  put_u16(m.data() + 4, category);
  put_u32(m.data() + 6, param);
  if (!payload.empty())
    std::memcpy(m.data() + kTransportHeaderSize, payload.data(), payload.size());
  return m;
}

Camera::Core::Core(CameraState state)
    : state_(std::move(state)), card_dir_(state_.card ? state_.card->folder() : std::string()) {
  negotiation_ = state_.options.negotiation;
  state_.protocol_error = [this](const std::string& text) { protocol_error_locked(text); };
}

Camera::Core::~Core() { shut_down(); }

int Camera::Core::start() {
  helper_ = plat::Thread::start([this] {
    helper_thread_id_.store(plat::current_thread_id());
    helper_main();
    return 0u;
  });
  return helper_ ? 0 : EAGAIN;
}

void Camera::Core::shut_down() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) {
      unplug_locked();
      closed_ = true;
    }
    stop_helper_ = true;
  }
  wake_helper_.notify_all();
  // The helper itself may drop the last reference to the camera; it cannot wait for its
  // own end.
  if (helper_ && helper_thread_id_.load() != plat::current_thread_id()) {
    helper_->join(plat::kInfinite);
  }
}

// ---- Helpers ---------------------------------------------------------------------------

void Camera::Core::protocol_error_locked(const std::string& text) {
  if (protocol_errors_.size() < kMaxProtocolErrors) protocol_errors_.push_back(text);
}

void Camera::Core::unplug_locked() {
  unplugged_ = true;
  for (const PendingRead& p : pending_bulk_) p.req->complete(false, 0);
  for (const PendingRead& p : pending_interrupt_) p.req->complete(false, 0);
  pending_bulk_.clear();
  pending_interrupt_.clear();
  bulk_in_.clear();
  interrupt_.clear();
  announced_out_ = 0;
  // Without power the camera forgets its session.
  state_.connected = false;
  state_.ui_locked = false;
  state_.release_mode = false;
  state_.close_handles();
}

uint8_t Camera::Core::next_wake_answer_locked() {
  const std::vector<uint8_t>& answers = state_.options.wake_up_answers;
  if (answers.empty()) return kWakeReady;
  uint8_t a = answers[std::min(wake_index_, answers.size() - 1)];
  if (wake_index_ < answers.size()) ++wake_index_;
  return a;
}

bool Camera::Core::check_header_locked(const uint8_t* header, uint32_t data_length,
                                       uint16_t category, uint32_t param, const char* what) {
  std::string fault;
  if (get_u32(header) != data_length) {
    fault = "dataLength " + std::to_string(get_u32(header)) + ", expected " +
            std::to_string(data_length);
  } else if (get_u16(header + 4) != category) {
    fault = "category " + hex(get_u16(header + 4)) + ", expected " + hex(category);
  } else if (get_u32(header + 6) != param) {
    fault = "param " + hex(get_u32(header + 6)) + ", expected " + hex(param);
  } else {
    for (uint32_t i = 10; i < kTransportHeaderSize; ++i) {
      if (header[i] != 0) {
        fault = "reserved byte " + std::to_string(i) + " is not zero";
        break;
      }
    }
  }
  if (fault.empty()) return true;
  protocol_error_locked(std::string(what) + ": " + fault);
  return false;
}

void Camera::Core::flush_stale_answers_locked(const char* before) {
  size_t unread = 0;
  for (const Transfer& t : bulk_in_) unread += t.bytes.size() - t.pos;
  if (!bulk_in_.empty()) {
    protocol_error_locked(std::string(before) + " while " + std::to_string(unread) +
                          " bytes of earlier answers were unread");
    bulk_in_.clear();
  }
  if (announced_out_ != 0) {
    protocol_error_locked(std::string(before) + " while an announced bulk-out message (" +
                          std::to_string(announced_out_) + " bytes) was not sent");
    announced_out_ = 0;
  }
}

// ---- Bulk-in queue -------------------------------------------------------------------

void Camera::Core::queue_locked(Bytes bytes, bool is_message) {
  Transfer t;
  if (fault_left_ > 0) {
    --fault_left_;
    t.ready_at_ms = fault_.delay_ms != 0 ? plat::clock().now_ms() + fault_.delay_ms : 0;
    if (is_message && fault_.category >= 0 && bytes.size() >= 6) {
      put_u16(bytes.data() + 4, static_cast<uint16_t>(fault_.category));
    }
    bytes.resize(bytes.size() - std::min<size_t>(fault_.cut_bytes, bytes.size()));
  }
  t.bytes = std::move(bytes);
  bulk_in_.push_back(std::move(t));
  serve_locked();
  wake_helper_.notify_all();
}

void Camera::Core::queue_message_locked(uint16_t category, uint32_t param, const Bytes& payload) {
  queue_locked(transport_message(category, param, payload), true);
}

void Camera::Core::queue_data_locked(Bytes data) {
  if (!data.empty()) queue_locked(std::move(data), false);
}

bool Camera::Core::deliver_bulk_locked(const PendingRead& p) {
  Transfer& t = bulk_in_.front();
  const size_t n = std::min<size_t>(p.length, t.bytes.size() - t.pos);
  if (unplug_in_left_ && n > *unplug_in_left_) {
    // The cable goes in the middle of this transfer: it fails and moves nothing.
    p.req->complete(false, 0);
    unplug_locked();
    return false;
  }
  if (unplug_in_left_) *unplug_in_left_ -= n;
  if (n != 0) std::memcpy(p.buffer, t.bytes.data() + t.pos, n);
  t.pos += n;
  bulk_in_bytes_ += n;
  // A read ends with its transfer (a short packet), so transfers never run together.
  if (t.pos == t.bytes.size()) bulk_in_.pop_front();
  p.req->complete(true, static_cast<uint32_t>(n));
  return true;
}

void Camera::Core::serve_locked() {
  const uint64_t now = plat::clock().now_ms();
  while (!pending_bulk_.empty() && !bulk_in_.empty() && !unplugged_) {
    if (bulk_in_.front().ready_at_ms > now) break;  // the helper thread comes back
    PendingRead p = pending_bulk_.front();
    pending_bulk_.pop_front();
    if (!deliver_bulk_locked(p)) return;
  }
  serve_interrupt_locked();
}

void Camera::Core::serve_interrupt_locked() {
  while (!pending_interrupt_.empty() && !interrupt_.empty() && !unplugged_) {
    PendingRead p = pending_interrupt_.front();
    pending_interrupt_.pop_front();
    Bytes& piece = interrupt_.front();
    const size_t n = std::min<size_t>(p.length, piece.size());
    if (n != 0) std::memcpy(p.buffer, piece.data(), n);
    // A piece longer than the waiter's buffer leaves its rest for the next wait.
    if (n == piece.size()) {
      interrupt_.pop_front();
    } else {
      piece.erase(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    }
    p.req->complete(true, static_cast<uint32_t>(n));
  }
}

void Camera::Core::helper_main() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_helper_) {
    serve_locked();
    // Sleep until the delayed answer at the head of the queue is due, or until woken.
    if (!pending_bulk_.empty() && !bulk_in_.empty() && !unplugged_) {
      const uint64_t now = plat::clock().now_ms();
      const uint64_t due = bulk_in_.front().ready_at_ms;
      wake_helper_.wait_for(lock, plat::clock().real_slice(due > now ? due - now : 0));
    } else {
      wake_helper_.wait(lock);
    }
  }
}

}  // namespace camsim
