// Inspection of the camera: its status and the record of received requests.
#include "core.h"

namespace camsim {

Status Camera::Core::status() {
  // One lock covers every field, so no request is handled halfway through the snapshot.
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
  // Counts file handles opened through the Remote API, not device handles.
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
  // Only bytes not yet read count: a 100-byte transfer with 40 bytes delivered adds 60.
  for (const Transfer& t : bulk_in_) s.bulk_in_queued += t.bytes.size() - t.pos;
  s.interrupt_pieces_queued = interrupt_.size();
  s.protocol_errors = protocol_errors_;
  return s;
}

std::vector<RequestRecord> Camera::Core::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy, so the caller may use it after the lock is released.
  return {state_.requests.begin(), state_.requests.end()};
}

void Camera::Core::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the request record is cleared; counters and protocol errors stay.
  state_.requests.clear();
}

}  // namespace camsim
