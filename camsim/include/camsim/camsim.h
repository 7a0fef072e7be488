// The simulated camera: the device side of the camera's USB protocol, with a folder of
// the host as its memory card.
//
// A Camera is the whole camera: control-pipe register requests (wake-up, device ID,
// negotiation, shut-down, pipe resets), command messages and their answers on bulk-in,
// bulk-out data phases, the Remote API requests of the link library and notifications
// on the interrupt pipe. It is reached through the still-image device interface
// (platform/still_image.h), either in-process (open_device(), register_port()) or
// through the camsim daemon and the socket backend.
//
// The camera is strict: it checks every header it receives (transport header fields,
// reserved bytes, HeaderFormat, MessageLength, payload sizes, NUL-terminated texts
// within their message) and answers a violation with a camera error code, or for
// transport-level faults by failing the request as a stalled pipe would; each
// violation is also recorded (Status::protocol_errors) so that tests can assert that
// the library never made one.
//
// Camera paths ("A:\\DCIM\\IMG_0001.JPG") are confined to the card folder: "." and
// ".." components, other drives, paths without the drive, components that are symbolic
// links, and names that are not plain file names are refused with kCamErrBadPath, as is
// a file with more than one hard link (it may be a file outside the card as well) when
// it is to be read, written or changed; nothing outside the card folder is ever opened.
//
// Register requests (and the version request) complete inside the call, as the
// still-image driver's control requests do: kCompleted, or kRefused when the camera
// stalls the request (wrong length, malformed header, unknown code). Bulk and interrupt
// requests complete at once when they can, else stay pending.
//
// Bulk-in behaves like a USB pipe with short-packet endings: each answer message and
// each data phase is one transfer; a read returns at most the rest of the current
// transfer (a read longer than the transfer ends short), and a data phase can be read
// in pieces of any size. A read while nothing is queued stays pending until an answer
// is queued or the read is cancelled. The interrupt pipe works the same way with the
// pieces of injected notifications. Bulk-out takes each announced message as one write
// of exactly the announced length; a write of another length is a violation: it fails
// and ends the data phase (a new announcement starts the next one).
//
// Thread-safety: every method of Camera may be called from any thread at any time; the
// devices it hands out may be used from several threads as the interface allows.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "camsim/protocol.h"
#include "platform/still_image.h"

namespace camsim {

struct Options {
  // ---- Memory card ----
  // The folder that is the card; empty: no card in the camera.
  std::string card_dir;
  // The card's drive name as the camera reports it (a letter and a colon).
  std::string drive = "A:";
  // Capacity reported for the card in KiB; 0: taken from the file system (statvfs).
  // With a configured capacity, free space is capacity minus the bytes of the files on
  // the card (rounded up to KiB per file).
  uint64_t card_capacity_kib = 0;

  // ---- Identity ----
  std::string model_name = "Kavro S10";  // up to 31 characters
  std::string owner_name;                // up to 31 characters
  uint32_t firmware_version = 0x01000200;
  uint32_t property_flags = kPropertyHasFunctionInfo;
  uint32_t remote_api_version = 0x00020001;
  uint32_t device_id_word = 0;  // the second word of the device-ID data
  uint32_t body_id = 0x00C0FFEE;

  // ---- Connection ----
  // The four negotiation values the camera proposes in its device-ID data.
  std::array<uint32_t, 4> negotiation = {0x00000001, 0x00000040, 0x00010000, 0x00000000};
  // Code answered to a set-negotiation request carrying the proposed values (one with
  // other values is always refused with kCamErrBadParam).
  uint32_t negotiation_result = 0;
  uint32_t shutdown_result = 0;        // payload of the shut-down answer
  uint32_t bulk_out_reset_result = 0;  // payload of the bulk-out reset answer
  // Answers to successive wake-up requests, in order; once used up the last one
  // repeats. Empty: always kWakeReady (0x43).
  std::vector<uint8_t> wake_up_answers;

  // ---- Camera function table (inside the 832-byte function information) ----
  uint16_t function_count = 28;
  // Entry 0, the block size of bulk-in transfers; 0 leaves the entry absent.
  uint32_t block_size = 0x10000;
  // Entry 27: the camera wants the post-connect request.
  bool post_connect_wanted = true;
  // Further raw entries (index, value with bit 31 for "present"); they override the
  // two above when they name the same index.
  std::vector<std::pair<uint16_t, uint32_t>> function_entries;

  // ---- Settings ----
  uint32_t battery_status = 6;  // low four bits 6: normal
  uint32_t buzzer = 1;
  std::array<uint8_t, kPrefixSize> file_name_prefix = {'I', 'M', 'G', '_'};
  // The camera clock at creation, local seconds since 1970; 0: the host's local time.
  // The clock runs on plat::clock().
  uint32_t clock_start = 0;

  // ---- Data of the release and auxiliary requests ----
  std::vector<uint8_t> view_finder_data;  // empty: a 4096-byte test pattern
  std::vector<uint8_t> print_data;        // empty: a 1024-byte test pattern
  // Records of the record list (16 bytes each); the header reports their number.
  std::vector<std::array<uint8_t, kRecordSize>> records;
};

// A fault applied to the next answers the camera queues on bulk-in (messages and data
// phases alike), `count` of them.
struct AnswerFault {
  uint32_t delay_ms = 0;   // the answer becomes readable this long (plat::clock) later
  uint32_t cut_bytes = 0;  // the answer is this many bytes shorter (at most all of it)
  int32_t category = -1;   // >= 0: the answer message carries this category instead
  uint32_t count = 1;
};

// One Remote API request as the camera received it.
struct RequestRecord {
  uint32_t message_id = 0;
  uint32_t transaction_tag = 0;
  std::vector<uint8_t> payload;  // the bytes after the 16-byte header
  uint32_t answer = 0;           // the errCode the camera answered
};

// What a test can look at.
struct Status {
  bool unplugged = false;
  bool connected = false;  // set negotiation accepted, no shut-down since
  bool shutdown_received = false;
  uint32_t wake_ups = 0;  // wake-up requests answered
  bool negotiation_received = false;
  std::array<uint32_t, 4> last_negotiation = {};  // values of the last set request
  uint32_t bulk_in_resets = 0;
  uint32_t bulk_out_resets = 0;
  bool ui_locked = false;
  uint32_t ui_lock_value = 0;  // value of the last accepted lock request
  uint32_t ui_busy_left = 0;   // busy answers still to give
  uint32_t post_connect_requests = 0;
  uint32_t last_block_size = 0;  // block size of the last bulk-in request
  uint32_t open_handles = 0;
  std::string owner_name;
  std::string model_name;
  uint32_t firmware_version = 0;
  uint32_t battery_status = 0;
  uint32_t buzzer = 0;
  uint32_t camera_time = 0;  // camera clock now
  std::array<uint8_t, kPrefixSize> file_name_prefix = {};
  std::string last_string_request;
  std::vector<uint8_t> develop_params;
  std::map<uint32_t, std::vector<uint8_t>> customize_data;  // by kind
  bool release_mode = false;
  uint32_t shots = 0;
  bool card_present = false;
  bool card_full = false;
  uint64_t bulk_in_bytes = 0;   // bytes delivered on bulk-in so far
  uint64_t bulk_out_bytes = 0;  // bytes accepted on bulk-out so far
  size_t bulk_in_queued = 0;    // bytes queued and not yet read
  size_t interrupt_pieces_queued = 0;
  // Every violation of the protocol the camera noticed, as a short text.
  std::vector<std::string> protocol_errors;
};

class Camera {
 public:
  // Returns 0, or EINVAL when the options are unusable (card folder missing or not a
  // folder, drive not a letter and a colon, names longer than 31 characters), or
  // another errno value when the camera's helper thread cannot start.
  static int create(const Options& options, std::unique_ptr<Camera>* out);
  // Unregisters the port, fails every pending request and makes every device handed
  // out fail from then on.
  ~Camera();
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  // ---- Reaching the camera ----
  // A new handle to the camera's USB interface. Handles stay valid objects after the
  // Camera is gone, but then fail every request.
  std::shared_ptr<plat::StillImageDevice> open_device();
  // Registers the camera as an in-process still-image device under `port_name`; each
  // open of that name gets a new handle. One port per camera; a second call moves it.
  void register_port(const std::string& port_name);
  void unregister_port();

  // ---- Notifications ----
  // Queues a notification message (12-byte header: word 0 zero, event code, total
  // length; then the payload) on the interrupt pipe. `pieces` splits it into interrupt
  // transfers of the given sizes (the rest, if any, goes as one more piece); empty
  // sends it whole. Returns false (and queues nothing) when the message would exceed
  // 64 bytes, a piece size is 0, or the interrupt pipe already holds kMaxQueuedPieces
  // pieces nobody has read (events come from control lines of any client: the queue
  // must not grow without end).
  static constexpr size_t kMaxQueuedPieces = 1024;
  // Events waiting for a request (inject_event_on_request) at most.
  static constexpr size_t kMaxRequestEvents = 256;
  bool inject_event(uint32_t event_code, const std::vector<uint8_t>& payload,
                    const std::vector<uint32_t>& pieces = {});
  // Queues raw bytes as one interrupt transfer (malformed notifications, tests).
  void inject_interrupt_piece(const std::vector<uint8_t>& piece);

  // ---- Faults and changes at run time ----
  void set_ui_lock_busy(uint32_t busy_answers);  // that many kCamErrBusy, then success
  void set_battery_status(uint32_t status);
  void set_card_present(bool present);  // absent: empty drive list, kCamErrNoCard
  void set_card_full(bool full);        // free space 0, writes kCamErrCardFull
  void set_model_name(const std::string& name);
  void set_owner_name(const std::string& name);
  void set_firmware_version(uint32_t version);
  void set_wake_up_answers(const std::vector<uint8_t>& answers);
  void set_negotiation_result(uint32_t code);
  // Refuses the next bulk-out announcements with this code (0 ends it).
  void set_announce_refusal(uint32_t code, uint32_t count = 1);
  void fault_next_answers(const AnswerFault& fault);
  // The cable is pulled now: pending requests fail, every later request is refused.
  void unplug();
  // Pulls the cable once this many more bytes went over bulk-in (or bulk-out): the
  // transfer that would cross the mark fails and moves nothing.
  void unplug_after_bulk_in(uint64_t bytes);
  void unplug_after_bulk_out(uint64_t bytes);
  // Pulls the cable when a Remote API request with this MessageId arrives (it is not
  // answered).
  void unplug_on_request(uint32_t message_id);
  // Queues a notification (as inject_event) when the next Remote API request with this
  // MessageId arrives, before the camera answers it: an event at a chosen moment, such
  // as the card cover opened in the middle of a copy. Returns false when the message
  // would exceed 64 bytes or kMaxRequestEvents are waiting already.
  bool inject_event_on_request(uint32_t message_id, uint32_t event_code,
                               const std::vector<uint8_t>& payload);
  // Puts the cable back: requests work again (camera state is kept, queues are empty).
  void replug();

  // Applies one line of the control language (used by the daemon's control requests):
  //   event CODE [HEXPAYLOAD] [split=N,N,...]   inject a notification
  //   busy N | battery VALUE | card present|absent|full|notfull
  //   model NAME... | owner NAME... | firmware WORD | wakeup B,B,...
  //   delay MS [COUNT] | short BYTES [COUNT] | category CAT [COUNT]
  //   refuse-announce CODE [COUNT] | negotiation-result CODE
  //   unplug | replug | unplug-after-in BYTES | unplug-after-out BYTES
  //   unplug-on-request MESSAGEID | event-on-request MESSAGEID CODE [HEXPAYLOAD] | status
  // Numbers are decimal or 0x-hex. Returns true when the line was understood; `reply`
  // receives a short text (the status for "status", the reason for a refusal).
  bool apply_control(const std::string& line, std::string* reply);

  // ---- Inspection ----
  Status status() const;
  std::vector<RequestRecord> requests() const;  // the last 1000 Remote API requests
  void clear_requests();
  // The card folder ("" when the camera has none).
  const std::string& card_dir() const;

  class Core;  // the camera's state machine (implementation detail)

 private:
  explicit Camera(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace camsim
