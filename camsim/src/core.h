// The camera's state machine behind its USB interface: register requests on the
// control pipe, transport messages, the bulk-in and interrupt queues with their pending
// reads, bulk-out data phases, and the injected faults.
//
// Thread-safety: every public method is thread-safe (one lock guards the whole camera,
// so each request is handled whole before the next one starts). A helper thread
// completes reads whose answer is delayed by a fault.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bytes.h"
#include "camera_state.h"
#include "camsim/camsim.h"
#include "platform/still_image.h"
#include "platform/thread.h"

namespace camsim {

// Shared by the core's files: a number as "0x..." for protocol-error texts, and a
// transport message (64-byte header, then the payload).
std::string hex(uint32_t v);
Bytes transport_message(uint16_t category, uint32_t param, const Bytes& payload);

class Camera::Core : public std::enable_shared_from_this<Camera::Core> {
 public:
  explicit Core(CameraState state);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Starts the helper thread. Returns 0 or an errno value.
  int start();
  // The camera is going away: everything pending fails, later requests are refused,
  // the helper thread ends.
  void shut_down();

  // ---- The USB interface (see platform/still_image.h) ----
  plat::IoStart get_version(uint8_t out[plat::kDrvVersionSize], plat::IoRequest* req);
  plat::IoStart read_registers(const uint8_t block[plat::kIoBlockSize], uint8_t* data,
                               uint32_t data_room, plat::IoRequest* req);
  plat::IoStart write_registers(const uint8_t block[plat::kIoBlockSize], const uint8_t* data,
                                plat::IoRequest* req);
  plat::IoStart read_bulk(uint8_t* buffer, uint32_t length, plat::IoRequest* req);
  plat::IoStart write_bulk(const uint8_t* data, uint32_t length, plat::IoRequest* req);
  plat::IoStart wait_on_device_event(uint8_t* buffer, uint32_t length, plat::IoRequest* req);
  void cancel(plat::IoRequest* req);

  // A new device handle; null when `only_if_present` and the camera is unplugged or
  // gone (a registered port then fails to open, as a pulled camera would).
  std::shared_ptr<plat::StillImageDevice> open_device(bool only_if_present);

  // In-process registration under a port name (one at a time).
  void register_port(const std::string& port_name);
  void unregister_port();

  // ---- Faults and changes ----
  bool inject_event(uint32_t code, const Bytes& payload, const std::vector<uint32_t>& pieces);
  void inject_piece(const Bytes& piece);
  void set_answer_fault(const AnswerFault& fault);
  void set_wake_up_answers(const std::vector<uint8_t>& answers);
  void set_announce_refusal(uint32_t code, uint32_t count);
  void unplug();
  void replug();
  void unplug_after_bulk_in(uint64_t bytes);
  void unplug_after_bulk_out(uint64_t bytes);
  void unplug_on_request(uint32_t message_id);
  bool inject_event_on_request(uint32_t message_id, uint32_t code, const Bytes& payload);

  // Runs `f(CameraState&)` under the camera's lock.
  template <class F>
  auto with_state(F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(state_);
  }

  Status status();
  std::vector<RequestRecord> requests();
  void clear_requests();
  const std::string& card_dir() const { return card_dir_; }

 private:
  struct Transfer {
    Bytes bytes;
    size_t pos = 0;
    uint64_t ready_at_ms = 0;
  };
  struct PendingRead {
    plat::IoRequest* req;
    uint8_t* buffer;
    uint32_t length;
  };

  bool gone_locked() const { return unplugged_ || closed_; }
  void protocol_error_locked(const std::string& text);
  void unplug_locked();
  uint8_t next_wake_answer_locked();

  // Register requests.
  bool read_register_locked(uint8_t code, uint32_t length, uint8_t* data);
  bool write_register_locked(uint8_t code, const uint8_t* data, uint32_t length);
  bool command_locked(const uint8_t* message, uint32_t length);
  // Handles a whole bulk-out message (transport header included) and queues the answer.
  void bulk_out_message_locked(const uint8_t* message, uint32_t length);
  // Checks a received transport header; records and returns false on a violation.
  bool check_header_locked(const uint8_t* header, uint32_t data_length, uint16_t category,
                           uint32_t param, const char* what);
  void flush_stale_answers_locked(const char* before);
  // Queues the events waiting for the Remote API request in `message`, if any.
  void events_for_request_locked(const uint8_t* message, size_t length);
  void queue_event_locked(Bytes message, const std::vector<uint32_t>& pieces);

  // Answers on bulk-in.
  void queue_message_locked(uint16_t category, uint32_t param, const Bytes& payload);
  void queue_data_locked(Bytes data);
  void queue_locked(Bytes bytes, bool is_message);
  void serve_locked();
  bool deliver_bulk_locked(const PendingRead& p);
  void serve_interrupt_locked();

  void helper_main();

  std::mutex port_mutex_;  // guards port_name_ only; never held with mutex_
  std::string port_name_;

  std::mutex mutex_;
  std::condition_variable wake_helper_;
  std::unique_ptr<plat::Thread> helper_;
  std::atomic<uint64_t> helper_thread_id_{0};  // plat::current_thread_id() of the helper
  bool stop_helper_ = false;

  CameraState state_;
  const std::string card_dir_;

  std::deque<Transfer> bulk_in_;
  std::deque<Bytes> interrupt_;
  std::deque<PendingRead> pending_bulk_;
  std::deque<PendingRead> pending_interrupt_;

  // Length of the announced bulk-out message, which the next bulk-out write must carry
  // whole; 0 while none is announced.
  uint32_t announced_out_ = 0;

  bool unplugged_ = false;
  bool closed_ = false;
  std::optional<uint64_t> unplug_in_left_;
  std::optional<uint64_t> unplug_out_left_;
  uint32_t unplug_on_id_ = 0;
  struct RequestEvent {
    uint32_t message_id;
    Bytes message;  // the whole notification
  };
  std::vector<RequestEvent> request_events_;

  AnswerFault fault_;
  uint32_t fault_left_ = 0;
  uint32_t refuse_code_ = 0;
  uint32_t refuse_left_ = 0;

  // Counters and records for Status.
  size_t wake_index_ = 0;
  uint32_t wake_ups_ = 0;
  bool shutdown_received_ = false;
  bool negotiation_received_ = false;
  std::array<uint32_t, 4> negotiation_ = {};  // values in force (proposal until set)
  std::array<uint32_t, 4> last_negotiation_ = {};
  uint32_t bulk_in_resets_ = 0;
  uint32_t bulk_out_resets_ = 0;
  uint64_t bulk_in_bytes_ = 0;
  uint64_t bulk_out_bytes_ = 0;
  std::vector<std::string> protocol_errors_;
};

}  // namespace camsim
