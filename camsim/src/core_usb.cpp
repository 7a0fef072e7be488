// The camera's USB interface: the still-image device's requests (version, register reads
// and writes, bulk-in and bulk-out, the interrupt wait, cancellation) and the command
// messages and bulk-out data phases they carry.
#include "core.h"

#include <cstring>

#include "camsim/protocol.h"
#include "platform/clock.h"
#include "remote_api.h"

namespace camsim {

namespace {

// Version record of the camera's still-image interface: major, minor, internal.
constexpr uint32_t kDriverVersion[3] = {1, 0, 0};

}  // namespace

plat::IoStart Camera::Core::get_version(uint8_t out[plat::kDrvVersionSize], plat::IoRequest* req) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (gone_locked()) return plat::IoStart::kRefused;
  // Three 32-bit words fill the first 12 bytes of `out`.
  for (int i = 0; i < 3; ++i) put_u32(out + 4 * i, kDriverVersion[i]);
  req->complete(true, plat::kDrvVersionSize);
  return plat::IoStart::kCompleted;
}

plat::IoStart Camera::Core::read_registers(const uint8_t block[plat::kIoBlockSize], uint8_t* data,
                                           uint32_t data_room, plat::IoRequest* req) {
  const plat::IoBlock b = plat::decode_io_block(block);
  std::lock_guard<std::mutex> lock(mutex_);
  if (gone_locked()) return plat::IoStart::kRefused;
  bool ok = false;
  // The block's length is checked against the caller's buffer before any byte is written into it.
  if (b.uLength > data_room) {
    protocol_error_locked("register read of " + std::to_string(b.uLength) +
                          " bytes into a buffer of " + std::to_string(data_room));
  } else {
    // Only the low byte of the offset picks the register.
    ok = read_register_locked(static_cast<uint8_t>(b.uOffset & 0xFF), b.uLength, data);
  }
  // Control requests complete inside the call, as the driver's register requests do; one
  // the camera stalls fails the call itself and leaves the request untouched.
  if (!ok) return plat::IoStart::kRefused;
  req->complete(true, b.uLength);
  return plat::IoStart::kCompleted;
}

// Each register answers only its exact length; any other length is recorded and stalls. The
// wake-up register answers one raw byte, the others a transport message whose size equals the
// length checked by `expect`.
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
      // Each wake-up read takes the next configured answer and is counted for Status.
      data[0] = next_wake_answer_locked();
      ++wake_ups_;
      return true;
    }
    case kRegDeviceId:
      // The payload ends with the proposed negotiation values, the same ones a set-negotiation
      // write must echo.
      if (!expect(kTransportHeaderSize + kDeviceIdSize)) return false;
      append_u32(&payload, state_.options.remote_api_version);
      append_u32(&payload, state_.options.device_id_word);
      for (uint32_t v : state_.options.negotiation) append_u32(&payload, v);
      break;
    case kRegGetNegotiation:
      if (!expect(kTransportHeaderSize + kNegotiationSize)) return false;
      // Reports the values currently in force.
      for (uint32_t v : negotiation_) append_u32(&payload, v);
      break;
    case kRegShutDown:
      if (!expect(kTransportHeaderSize + 4)) return false;
      append_u32(&payload, state_.options.shutdown_result);
      shutdown_received_ = true;
      // Only a result of 0 ends the session; any other result leaves connection, handles and
      // queued answers as they were.
      if (state_.options.shutdown_result == 0) {
        // The session ends: the camera gives its controls back and closes its files.
        state_.connected = false;
        state_.ui_locked = false;
        state_.release_mode = false;
        state_.close_handles();
        // Unread answers of the ended session are discarded.
        bulk_in_.clear();
      }
      break;
    case kRegResetBulkOut:
      if (!expect(kTransportHeaderSize + 4)) return false;
      append_u32(&payload, state_.options.bulk_out_reset_result);
      ++bulk_out_resets_;
      // The reset forgets any announcement, so the next bulk-out write needs a new one.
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
  // A non-empty write without data stalls before the register is looked at.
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
      // A bulk-in reset carries a transport header and no payload.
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
      // The set must repeat the proposal exactly. A mismatch is recorded and answered with
      // kCamErrBadParam, yet the register write itself succeeds, so the client reads the refusal
      // on bulk-in.
      if (values != state_.options.negotiation) {
        protocol_error_locked("set negotiation with values other than proposed");
        code_back = kCamErrBadParam;
      }
      // Only a successful set puts the values in force and connects; shutdown_received_ is cleared
      // so Status shows a shutdown of this session only.
      if (code_back == 0) {
        negotiation_ = values;
        state_.connected = true;
        shutdown_received_ = false;
      }
      Bytes payload;
      append_u32(&payload, code_back);
      // The result code goes back on bulk-in as a response message, not in the register write.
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
    // Events waiting on the request's id are queued before the request is handled.
    events_for_request_locked(payload, payload_length);
  }
  switch (category) {
    case kCatCommand:
      if (!check_header_locked(message, payload_length, kCatCommand, 0, "command")) return false;
      flush_stale_answers_locked("command");
      // The handler is given the unplug id; when it marks the answer as unplugging, no response is
      // queued and the switch falls through to unplug_locked.
      handle_remote_api(&state_, RapiMode::kPlain, payload, payload_length, unplug_on_id_, &answer);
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
      // A stream-in answer is two bulk-in transfers: a response whose param is the data length and
      // which has no payload, then the data itself. Example: a 300-byte listing gives a response
      // with param 300, followed by 300 data bytes.
      const uint32_t n = static_cast<uint32_t>(answer.data.size());
      queue_message_locked(kCatResponseStreamIn, n, {});
      queue_data_locked(std::move(answer.data));
      return true;
    }
    case kCatAnnounceOut: {
      // The total message length travels in the param field at offset 6; the header must carry it
      // there and no payload.
      const uint32_t total = get_u32(message + 6);
      if (!check_header_locked(message, 0, kCatAnnounceOut, total, "bulk-out announcement") ||
          payload_length != 0) {
        return false;
      }
      flush_stale_answers_locked("bulk-out announcement");
      uint32_t code = kAnnounceAccepted;
      // Refusals are spent first, even for an announcement whose length would be valid.
      if (refuse_left_ > 0) {
        --refuse_left_;
        code = refuse_code_;
      } else if (total < kTransportHeaderSize + kRapiHeaderSize || total > kMaxBulkOutMessage) {
        protocol_error_locked("bulk-out announcement of " + std::to_string(total) + " bytes");
        code = kCamErrBadParam;
      }
      if (code == kAnnounceAccepted) announced_out_ = total;
      // The announcement's answer code goes in the param field, with no payload.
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

plat::IoStart Camera::Core::write_bulk(const uint8_t* data, uint32_t length, plat::IoRequest* req) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (gone_locked()) return plat::IoStart::kRefused;
  // The write completes as failed, but the camera stays present and no announcement is consumed.
  if (announced_out_ == 0) {
    protocol_error_locked("bulk-out write of " + std::to_string(length) +
                          " bytes without an announcement");
    req->complete(false, 0);
    return plat::IoStart::kCompleted;
  }
  // A write equal to the remaining budget passes and leaves 0. Example: budget 100, write 60
  // leaves 40; a later 60-byte write exceeds it, fails and unplugs.
  if (unplug_out_left_ && length > *unplug_out_left_) {
    req->complete(false, 0);
    unplug_locked();
    return plat::IoStart::kCompleted;
  }
  // The budget is spent before the length check, so a malformed write still uses it up.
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
  // The write completes first; the message is handled and its answer queued afterwards.
  bulk_out_message_locked(data, length);
  return plat::IoStart::kCompleted;
}

void Camera::Core::bulk_out_message_locked(const uint8_t* message, uint32_t length) {
  const uint32_t payload_length = length - kTransportHeaderSize;
  RapiAnswer answer;
  if (check_header_locked(message, payload_length, kCatBulkOutData, 0, "bulk-out message")) {
    events_for_request_locked(message + kTransportHeaderSize, payload_length);
    handle_remote_api(&state_, RapiMode::kBulkOut, message + kTransportHeaderSize, payload_length,
                      unplug_on_id_, &answer);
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
    // The length field counts the whole reply.
    put_u32(bad.data() + 8, static_cast<uint32_t>(bad.size()));
    put_u32(bad.data() + 16, kCamErrBadMessage);
    answer.response = std::move(bad);
  }
  queue_message_locked(kCatResponseOut, 0, answer.response);
}

plat::IoStart Camera::Core::read_bulk(uint8_t* buffer, uint32_t length, plat::IoRequest* req) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (gone_locked()) return plat::IoStart::kRefused;
  // A zero-length read completes at once and takes nothing from the queue.
  if (length == 0) {
    req->complete(true, 0);
    return plat::IoStart::kCompleted;
  }
  PendingRead p{req, buffer, length};
  // Delivery is immediate only when no earlier read waits, which keeps reads in order, and the
  // front answer's ready time has come; otherwise the helper thread is woken to complete the read
  // once a delayed answer becomes ready.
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
  // The read was served at once if serve_interrupt_locked removed it, which shows as it no longer
  // being the last pending entry.
  const bool done = pending_interrupt_.empty() || pending_interrupt_.back().req != req;
  return done ? plat::IoStart::kCompleted : plat::IoStart::kPending;
}

void Camera::Core::cancel(plat::IoRequest* req) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Requests are completed only under the lock, so once this returns the camera no
  // longer touches the request or its buffer.
  for (auto* queue : {&pending_bulk_, &pending_interrupt_}) {
    // Both queues are searched; a request already completed is not found and is left alone.
    for (auto it = queue->begin(); it != queue->end(); ++it) {
      if (it->req == req) {
        queue->erase(it);
        req->complete(false, 0);
        return;
      }
    }
  }
}

}  // namespace camsim
