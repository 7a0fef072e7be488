// Faults and changes of the running camera: injected events (whole, in pieces, or when a
// request arrives), answer faults, wake-up answers, refused announcements and unplugs.
#include "core.h"

#include "camsim/protocol.h"

namespace camsim {

namespace {

// A notification message: word 0 zero, event code, total length, payload. False when
// it would not fit the interrupt pipe's 64 bytes.
bool notification(uint32_t code, const Bytes& payload, Bytes* out) {
  // The size limit covers the header too, and the length stored at offset 8 is this same total;
  // word 0 stays zero from the assign.
  const size_t total = kNotifyHeaderSize + payload.size();
  if (total > kNotifyMaxSize) return false;
  out->assign(total, 0);
  put_u32(out->data() + 4, code);
  put_u32(out->data() + 8, static_cast<uint32_t>(total));
  if (!payload.empty())
    std::memcpy(out->data() + kNotifyHeaderSize, payload.data(), payload.size());
  return true;
}

}  // namespace

bool Camera::Core::inject_event(uint32_t code, const Bytes& payload,
                                const std::vector<uint32_t>& pieces) {
  Bytes m;
  // Both checks run before the lock is taken: an oversized message or any zero-sized piece refuses
  // the whole event.
  if (!notification(code, payload, &m)) return false;
  for (uint32_t n : pieces) {
    if (n == 0) return false;
  }
  // The pieces as queue_event_locked() cuts them (sizes past the message's end are none).
  size_t count = 0;
  size_t pos = 0;
  for (uint32_t n : pieces) {
    if (pos == m.size()) break;
    pos += std::min<size_t>(n, m.size() - pos);
    ++count;
  }
  if (pos < m.size()) ++count;
  std::lock_guard<std::mutex> lock(mutex_);
  if (interrupt_.size() + count > Camera::kMaxQueuedPieces) return false;
  queue_event_locked(std::move(m), pieces);
  return true;
}

bool Camera::Core::inject_event_on_request(uint32_t message_id, uint32_t code,
                                           const Bytes& payload) {
  Bytes m;
  if (!notification(code, payload, &m)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // The event waits here until a request with this message id arrives.
  if (request_events_.size() >= Camera::kMaxRequestEvents) return false;
  request_events_.push_back(RequestEvent{message_id, std::move(m)});
  return true;
}

void Camera::Core::events_for_request_locked(const uint8_t* message, size_t length) {
  if (request_events_.empty() || length < kRapiHeaderSize) return;
  // The id is the word at offset 4 of the Remote API header; every stored event with that id is
  // queued and removed, so each fires once.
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
  // Sizes are applied in order; whatever they leave uncovered goes out as one last piece.
  size_t pos = 0;
  for (uint32_t n : pieces) {
    if (pos == m.size()) break;
    const size_t take = std::min<size_t>(n, m.size() - pos);
    interrupt_.emplace_back(m.begin() + static_cast<std::ptrdiff_t>(pos),
                            m.begin() + static_cast<std::ptrdiff_t>(pos + take));
    pos += take;
  }
  if (pos < m.size())
    interrupt_.emplace_back(m.begin() + static_cast<std::ptrdiff_t>(pos), m.end());
  // Waiting interrupt reads are handed the new pieces at once.
  serve_interrupt_locked();
}

void Camera::Core::inject_piece(const Bytes& piece) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The piece goes out as given, without a notification header, and is dropped silently when the
  // camera is gone or the queue is full.
  if (gone_locked() || interrupt_.size() >= Camera::kMaxQueuedPieces) return;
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
  // The new list is answered from its first entry.
  wake_index_ = 0;
}

void Camera::Core::set_announce_refusal(uint32_t code, uint32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuse_code_ = code;
  // Code 0 switches refusals off whatever the count; otherwise each bulk-out announcement is
  // refused with this code until the count is spent.
  refuse_left_ = code == 0 ? 0 : count;
}

void Camera::Core::unplug() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!closed_) unplug_locked();
}

void Camera::Core::replug() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A shut-down camera stays gone; replugging also drops every armed unplug trigger, so an old
  // byte budget or message id does not pull the cable again.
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
  // Each bulk-out write spends its length; a write longer than what is left fails and unplugs the
  // camera.
  unplug_out_left_ = bytes;
}

void Camera::Core::unplug_on_request(uint32_t message_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  unplug_on_id_ = message_id;
}

}  // namespace camsim
