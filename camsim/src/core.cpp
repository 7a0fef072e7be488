// The camera behind its USB interface: control-pipe registers, transport messages,
// bulk pipes and the interrupt pipe.
#include "core.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "camsim/protocol.h"
#include "platform/clock.h"
#include "remote_api.h"

namespace camsim {

namespace {

// Bound on the recorded protocol violations: a runaway client must not eat memory.
constexpr size_t kMaxProtocolErrors = 1000;
// Version record of the camera's still-image interface: major, minor, internal.
constexpr uint32_t kDriverVersion[3] = {1, 0, 0};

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
  if (!payload.empty()) std::memcpy(m.data() + kTransportHeaderSize, payload.data(), payload.size());
  return m;
}

}  // namespace

Camera::Core::Core(CameraState state)
    : state_(std::move(state)),
      card_dir_(state_.card ? state_.card->folder() : std::string()) {
  negotiation_ = state_.options.negotiation;
  state_.protocol_error = [this](const std::string& text) { protocol_error_locked(text); };
}

Camera::Core::~Core() {
  shut_down();
}

int Camera::Core::start() {
  try {
    helper_ = std::thread([this] { helper_main(); });
  } catch (const std::system_error& e) {
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  }
  return 0;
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
  if (helper_.joinable() && helper_.get_id() != std::this_thread::get_id()) helper_.join();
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

void Camera::Core::queue_message_locked(uint16_t category, uint32_t param,
                                        const Bytes& payload) {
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

// ---- The USB interface ---------------------------------------------------------------

plat::IoStart Camera::Core::get_version(uint8_t out[plat::kDrvVersionSize],
                                        plat::IoRequest* req) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (gone_locked()) return plat::IoStart::kRefused;
  for (int i = 0; i < 3; ++i) put_u32(out + 4 * i, kDriverVersion[i]);
  req->complete(true, plat::kDrvVersionSize);
  return plat::IoStart::kCompleted;
}

plat::IoStart Camera::Core::read_registers(const uint8_t block[plat::kIoBlockSize],
                                           uint8_t* data, uint32_t data_room,
                                           plat::IoRequest* req) {
  const plat::IoBlock b = plat::decode_io_block(block);
  std::lock_guard<std::mutex> lock(mutex_);
  if (gone_locked()) return plat::IoStart::kRefused;
  bool ok = false;
  if (b.uLength > data_room) {
    protocol_error_locked("register read of " + std::to_string(b.uLength) +
                          " bytes into a buffer of " + std::to_string(data_room));
  } else {
    ok = read_register_locked(static_cast<uint8_t>(b.uOffset & 0xFF), b.uLength, data);
  }
  // Control requests complete inside the call, as the driver's register requests do; one
  // the camera stalls fails the call itself and leaves the request untouched.
  if (!ok) return plat::IoStart::kRefused;
  req->complete(true, b.uLength);
  return plat::IoStart::kCompleted;
}

bool Camera::Core::read_register_locked(uint8_t code, uint32_t length, uint8_t* data) {
  auto expect = [&](uint32_t size) {
    if (length == size) return true;
    protocol_error_locked("register read " + hex(code) + " of " + std::to_string(length) +
                          " bytes, expected " + std::to_string(size));
    return false;
  };
  Bytes payload;
  switch (code) {
    case kRegWakeUp: {
      if (!expect(1)) return false;
      data[0] = next_wake_answer_locked();
      ++wake_ups_;
      return true;
    }
    case kRegDeviceId:
      if (!expect(kTransportHeaderSize + kDeviceIdSize)) return false;
      append_u32(&payload, state_.options.remote_api_version);
      append_u32(&payload, state_.options.device_id_word);
      for (uint32_t v : state_.options.negotiation) append_u32(&payload, v);
      break;
    case kRegGetNegotiation:
      if (!expect(kTransportHeaderSize + kNegotiationSize)) return false;
      for (uint32_t v : negotiation_) append_u32(&payload, v);
      break;
    case kRegShutDown:
      if (!expect(kTransportHeaderSize + 4)) return false;
      append_u32(&payload, state_.options.shutdown_result);
      shutdown_received_ = true;
      if (state_.options.shutdown_result == 0) {
        // The session ends: the camera gives its controls back and closes its files.
        state_.connected = false;
        state_.ui_locked = false;
        state_.release_mode = false;
        state_.close_handles();
        bulk_in_.clear();
      }
      break;
    case kRegResetBulkOut:
      if (!expect(kTransportHeaderSize + 4)) return false;
      append_u32(&payload, state_.options.bulk_out_reset_result);
      ++bulk_out_resets_;
      announced_out_ = 0;
      break;
    default:
      protocol_error_locked("register read of unknown code " + hex(code));
      return false;
  }
  // Answers of register reads carry a transport header the client does not examine;
  // the camera fills it as for any message of its own.
  Bytes m = transport_message(kCatControl, 0, payload);
  std::memcpy(data, m.data(), m.size());
  return true;
}

plat::IoStart Camera::Core::write_registers(const uint8_t block[plat::kIoBlockSize],
                                            const uint8_t* data, plat::IoRequest* req) {
  const plat::IoBlock b = plat::decode_io_block(block);
  std::lock_guard<std::mutex> lock(mutex_);
  if (gone_locked()) return plat::IoStart::kRefused;
  const bool ok = (b.uLength == 0 || data != nullptr) &&
                  write_register_locked(static_cast<uint8_t>(b.uOffset & 0xFF), data, b.uLength);
  if (!ok) return plat::IoStart::kRefused;  // a stalled control request
  req->complete(true, b.uLength);
  return plat::IoStart::kCompleted;
}

bool Camera::Core::write_register_locked(uint8_t code, const uint8_t* data, uint32_t length) {
  switch (code) {
    case kRegResetBulkIn:
      if (length != kTransportHeaderSize) {
        protocol_error_locked("bulk-in reset of " + std::to_string(length) + " bytes");
        return false;
      }
      if (!check_header_locked(data, 0, kCatControl, 0, "bulk-in reset")) return false;
      ++bulk_in_resets_;
      bulk_in_.clear();
      return true;
    case kRegSetNegotiation: {
      if (length != kTransportHeaderSize + kNegotiationSize) {
        protocol_error_locked("set negotiation of " + std::to_string(length) + " bytes");
        return false;
      }
      if (!check_header_locked(data, kNegotiationSize, kCatControl, 0, "set negotiation")) {
        return false;
      }
      flush_stale_answers_locked("set negotiation");
      std::array<uint32_t, 4> values;
      for (int i = 0; i < 4; ++i) values[i] = get_u32(data + kTransportHeaderSize + 4 * i);
      negotiation_received_ = true;
      last_negotiation_ = values;
      uint32_t code_back = state_.options.negotiation_result;
      if (values != state_.options.negotiation) {
        protocol_error_locked("set negotiation with values other than proposed");
        code_back = kCamErrBadParam;
      }
      if (code_back == 0) {
        negotiation_ = values;
        state_.connected = true;
        shutdown_received_ = false;
      }
      Bytes payload;
      append_u32(&payload, code_back);
      queue_message_locked(kCatResponseStreamIn, 0, payload);
      return true;
    }
    case kRegCommand:
      return command_locked(data, length);
    default:
      protocol_error_locked("register write of unknown code " + hex(code));
      return false;
  }
}

bool Camera::Core::command_locked(const uint8_t* message, uint32_t length) {
  if (length < kTransportHeaderSize) {
    protocol_error_locked("command message of " + std::to_string(length) + " bytes");
    return false;
  }
  const uint16_t category = get_u16(message + 4);
  const uint32_t payload_length = length - kTransportHeaderSize;
  const uint8_t* payload = message + kTransportHeaderSize;
  RapiAnswer answer;
  if (category == kCatCommand || category == kCatCommandStreamIn) {
    events_for_request_locked(payload, payload_length);
  }
  switch (category) {
    case kCatCommand:
      if (!check_header_locked(message, payload_length, kCatCommand, 0, "command")) return false;
      flush_stale_answers_locked("command");
      handle_remote_api(&state_, RapiMode::kPlain, payload, payload_length, unplug_on_id_,
                        &answer);
      if (answer.unplug) break;
      queue_message_locked(kCatResponse, 0, answer.response);
      return true;
    case kCatCommandStreamIn: {
      if (!check_header_locked(message, payload_length, kCatCommandStreamIn, 0,
                               "command with data")) {
        return false;
      }
      flush_stale_answers_locked("command with data");
      handle_remote_api(&state_, RapiMode::kStreamIn, payload, payload_length, unplug_on_id_,
                        &answer);
      if (answer.unplug) break;
      const uint32_t n = static_cast<uint32_t>(answer.data.size());
      queue_message_locked(kCatResponseStreamIn, n, {});
      queue_data_locked(std::move(answer.data));
      return true;
    }
    case kCatAnnounceOut: {
      const uint32_t total = get_u32(message + 6);
      if (!check_header_locked(message, 0, kCatAnnounceOut, total, "bulk-out announcement") ||
          payload_length != 0) {
        return false;
      }
      flush_stale_answers_locked("bulk-out announcement");
      uint32_t code = kAnnounceAccepted;
      if (refuse_left_ > 0) {
        --refuse_left_;
        code = refuse_code_;
      } else if (total < kTransportHeaderSize + kRapiHeaderSize || total > kMaxBulkOutMessage) {
        protocol_error_locked("bulk-out announcement of " + std::to_string(total) + " bytes");
        code = kCamErrBadParam;
      }
      if (code == kAnnounceAccepted) announced_out_ = total;
      queue_message_locked(kCatResponseOut, code, {});
      return true;
    }
    default:
      protocol_error_locked("command message of category " + hex(category));
      return false;
  }
  // The request pulled the cable: its bytes went out, then the camera vanished.
  unplug_locked();
  return true;
}

plat::IoStart Camera::Core::write_bulk(const uint8_t* data, uint32_t length,
                                       plat::IoRequest* req) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (gone_locked()) return plat::IoStart::kRefused;
  if (announced_out_ == 0) {
    protocol_error_locked("bulk-out write of " + std::to_string(length) +
                          " bytes without an announcement");
    req->complete(false, 0);
    return plat::IoStart::kCompleted;
  }
  if (unplug_out_left_ && length > *unplug_out_left_) {
    req->complete(false, 0);
    unplug_locked();
    return plat::IoStart::kCompleted;
  }
  if (unplug_out_left_) *unplug_out_left_ -= length;
  // The announcement names the length of the one write that carries the message: a
  // message split over several writes, or cut short, or run long, is a malformed data
  // phase. The camera drops it and waits for a new announcement.
  if (length != announced_out_) {
    protocol_error_locked("bulk-out write of " + std::to_string(length) + " bytes, " +
                          std::to_string(announced_out_) + " announced");
    announced_out_ = 0;
    req->complete(false, 0);
    return plat::IoStart::kCompleted;
  }
  announced_out_ = 0;
  bulk_out_bytes_ += length;
  req->complete(true, length);
  bulk_out_message_locked(data, length);
  return plat::IoStart::kCompleted;
}

void Camera::Core::bulk_out_message_locked(const uint8_t* message, uint32_t length) {
  const uint32_t payload_length = length - kTransportHeaderSize;
  RapiAnswer answer;
  if (check_header_locked(message, payload_length, kCatBulkOutData, 0, "bulk-out message")) {
    events_for_request_locked(message + kTransportHeaderSize, payload_length);
    handle_remote_api(&state_, RapiMode::kBulkOut, message + kTransportHeaderSize,
                      payload_length, unplug_on_id_, &answer);
    if (answer.unplug) {
      unplug_locked();
      return;
    }
  } else {
    // Still answered, so the client learns of the fault instead of waiting.
    Bytes bad(kRapiResponseHeaderSize + kPutFileReplySize, 0);
    put_u32(bad.data(), kRapiHeaderFormat);
    if (payload_length >= kRapiHeaderSize) {
      put_u32(bad.data() + 4, get_u32(message + kTransportHeaderSize + 4) + kRapiResponseBit);
      put_u32(bad.data() + 12, get_u32(message + kTransportHeaderSize + 12));
    }
    put_u32(bad.data() + 8, static_cast<uint32_t>(bad.size()));
    put_u32(bad.data() + 16, kCamErrBadMessage);
    answer.response = std::move(bad);
  }
  queue_message_locked(kCatResponseOut, 0, answer.response);
}

plat::IoStart Camera::Core::read_bulk(uint8_t* buffer, uint32_t length, plat::IoRequest* req) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (gone_locked()) return plat::IoStart::kRefused;
  if (length == 0) {
    req->complete(true, 0);
    return plat::IoStart::kCompleted;
  }
  PendingRead p{req, buffer, length};
  if (pending_bulk_.empty() && !bulk_in_.empty() &&
      bulk_in_.front().ready_at_ms <= plat::clock().now_ms()) {
    deliver_bulk_locked(p);
    return plat::IoStart::kCompleted;
  }
  pending_bulk_.push_back(p);
  wake_helper_.notify_all();
  return plat::IoStart::kPending;
}

plat::IoStart Camera::Core::wait_on_device_event(uint8_t* buffer, uint32_t length,
                                                 plat::IoRequest* req) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (gone_locked()) return plat::IoStart::kRefused;
  pending_interrupt_.push_back(PendingRead{req, buffer, length});
  serve_interrupt_locked();
  const bool done = pending_interrupt_.empty() || pending_interrupt_.back().req != req;
  return done ? plat::IoStart::kCompleted : plat::IoStart::kPending;
}

void Camera::Core::cancel(plat::IoRequest* req) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Requests are completed only under the lock, so once this returns the camera no
  // longer touches the request or its buffer.
  for (auto* queue : {&pending_bulk_, &pending_interrupt_}) {
    for (auto it = queue->begin(); it != queue->end(); ++it) {
      if (it->req == req) {
        queue->erase(it);
        req->complete(false, 0);
        return;
      }
    }
  }
}

// ---- Faults and changes ----------------------------------------------------------------

namespace {

// A notification message: word 0 zero, event code, total length, payload. False when
// it would not fit the interrupt pipe's 64 bytes.
bool notification(uint32_t code, const Bytes& payload, Bytes* out) {
  const size_t total = kNotifyHeaderSize + payload.size();
  if (total > kNotifyMaxSize) return false;
  out->assign(total, 0);
  put_u32(out->data() + 4, code);
  put_u32(out->data() + 8, static_cast<uint32_t>(total));
  if (!payload.empty()) std::memcpy(out->data() + kNotifyHeaderSize, payload.data(), payload.size());
  return true;
}

}  // namespace

bool Camera::Core::inject_event(uint32_t code, const Bytes& payload,
                                const std::vector<uint32_t>& pieces) {
  Bytes m;
  if (!notification(code, payload, &m)) return false;
  for (uint32_t n : pieces) {
    if (n == 0) return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  queue_event_locked(std::move(m), pieces);
  return true;
}

bool Camera::Core::inject_event_on_request(uint32_t message_id, uint32_t code,
                                           const Bytes& payload) {
  Bytes m;
  if (!notification(code, payload, &m)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  request_events_.push_back(RequestEvent{message_id, std::move(m)});
  return true;
}

void Camera::Core::events_for_request_locked(const uint8_t* message, size_t length) {
  if (request_events_.empty() || length < kRapiHeaderSize) return;
  const uint32_t id = get_u32(message + 4);
  for (auto it = request_events_.begin(); it != request_events_.end();) {
    if (it->message_id == id) {
      queue_event_locked(std::move(it->message), {});
      it = request_events_.erase(it);
    } else {
      ++it;
    }
  }
}

void Camera::Core::queue_event_locked(Bytes m, const std::vector<uint32_t>& pieces) {
  if (gone_locked()) return;  // nobody hears it, as with a pulled cable
  size_t pos = 0;
  for (uint32_t n : pieces) {
    if (pos == m.size()) break;
    const size_t take = std::min<size_t>(n, m.size() - pos);
    interrupt_.emplace_back(m.begin() + static_cast<std::ptrdiff_t>(pos),
                            m.begin() + static_cast<std::ptrdiff_t>(pos + take));
    pos += take;
  }
  if (pos < m.size()) interrupt_.emplace_back(m.begin() + static_cast<std::ptrdiff_t>(pos), m.end());
  serve_interrupt_locked();
}

void Camera::Core::inject_piece(const Bytes& piece) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (gone_locked()) return;
  interrupt_.push_back(piece);
  serve_interrupt_locked();
}

void Camera::Core::set_answer_fault(const AnswerFault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  fault_ = fault;
  fault_left_ = fault.count;
}

void Camera::Core::set_wake_up_answers(const std::vector<uint8_t>& answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.options.wake_up_answers = answers;
  wake_index_ = 0;
}

void Camera::Core::set_announce_refusal(uint32_t code, uint32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuse_code_ = code;
  refuse_left_ = code == 0 ? 0 : count;
}

void Camera::Core::unplug() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!closed_) unplug_locked();
}

void Camera::Core::replug() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return;
  unplugged_ = false;
  unplug_in_left_.reset();
  unplug_out_left_.reset();
  unplug_on_id_ = 0;
}

void Camera::Core::unplug_after_bulk_in(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  unplug_in_left_ = bytes;
}

void Camera::Core::unplug_after_bulk_out(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  unplug_out_left_ = bytes;
}

void Camera::Core::unplug_on_request(uint32_t message_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  unplug_on_id_ = message_id;
}

// ---- Inspection ------------------------------------------------------------------------

Status Camera::Core::status() {
  std::lock_guard<std::mutex> lock(mutex_);
  Status s;
  s.unplugged = unplugged_;
  s.connected = state_.connected;
  s.shutdown_received = shutdown_received_;
  s.wake_ups = wake_ups_;
  s.negotiation_received = negotiation_received_;
  s.last_negotiation = last_negotiation_;
  s.bulk_in_resets = bulk_in_resets_;
  s.bulk_out_resets = bulk_out_resets_;
  s.ui_locked = state_.ui_locked;
  s.ui_lock_value = state_.ui_lock_value;
  s.ui_busy_left = state_.ui_busy_left;
  s.post_connect_requests = state_.post_connect_requests;
  s.last_block_size = state_.last_block_size;
  s.open_handles = static_cast<uint32_t>(state_.handles.size());
  s.owner_name = state_.options.owner_name;
  s.model_name = state_.options.model_name;
  s.firmware_version = state_.options.firmware_version;
  s.battery_status = state_.options.battery_status;
  s.buzzer = state_.options.buzzer;
  s.camera_time = state_.camera_time();
  s.file_name_prefix = state_.options.file_name_prefix;
  s.last_string_request = state_.last_string_request;
  s.develop_params = state_.develop_params;
  s.customize_data = state_.customize;
  s.release_mode = state_.release_mode;
  s.shots = state_.shots;
  s.card_present = state_.card_in() != nullptr;
  s.card_full = state_.card_full;
  s.bulk_in_bytes = bulk_in_bytes_;
  s.bulk_out_bytes = bulk_out_bytes_;
  for (const Transfer& t : bulk_in_) s.bulk_in_queued += t.bytes.size() - t.pos;
  s.interrupt_pieces_queued = interrupt_.size();
  s.protocol_errors = protocol_errors_;
  return s;
}

std::vector<RequestRecord> Camera::Core::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {state_.requests.begin(), state_.requests.end()};
}

void Camera::Core::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.requests.clear();
}

}  // namespace camsim
