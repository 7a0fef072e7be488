// The Camera object: made from its options, handed out as a device, changed by tests.
#include <cctype>
#include <cerrno>
#include <memory>

#include "camsim/camsim.h"
#include "core.h"
#include "platform/camera_time.h"

namespace camsim {

namespace {

// Camera::create refuses a longer name with EINVAL, while set_model_name and set_owner_name cut it
// to this length instead.
constexpr size_t kMaxName = 31;  // the property record's text fields hold 31 + NUL
// The count of 4-byte table entries that fit in the function-info record after the table's offset,
// with 2 bytes held back; integer division drops a partial entry.
constexpr uint32_t kMaxFunctionEntries = (kFunctionInfoSize - kFunctionTableOffset - 2) / 4;

// Accepts "A:" or "d:" but not "AB", "1:" or "A:\"; the cast keeps isalpha defined for bytes above
// 0x7F.
bool valid_drive(const std::string& drive) {
  return drive.size() == 2 && drive[1] == ':' && std::isalpha(static_cast<unsigned char>(drive[0]));
}

}  // namespace

// Every option is checked before the card is opened or a core is made, and *out is emptied first,
// so a failure never leaves an earlier camera in *out.
int Camera::create(const Options& options, std::unique_ptr<Camera>* out) {
  if (out == nullptr) return EINVAL;
  out->reset();
  if (!valid_drive(options.drive) || options.model_name.size() > kMaxName ||
      options.owner_name.size() > kMaxName || options.function_count > kMaxFunctionEntries) {
    return EINVAL;
  }
  // Each configured entry's index must lie below function_count: with a count of 3, only indexes 0
  // to 2 pass.
  for (const auto& entry : options.function_entries) {
    if (entry.first >= options.function_count) return EINVAL;
  }
  CameraState state;
  state.options = options;
  if (!options.card_dir.empty()) {
    int rc = Card::open(options.card_dir, options.drive, options.card_capacity_kib, &state.card);
    // Any failure to open the card folder is reported as EINVAL, not as the errno Card::open gave.
    if (rc != 0) return EINVAL;
    state.card_present = true;
  }
  // A clock_start of 0 means "now", so a camera cannot be made to start at camera time 0.
  state.set_camera_time(options.clock_start != 0 ? options.clock_start : plat::camera_time_now());
  auto core = std::make_shared<Core>(std::move(state));
  // The core is started before a Camera exists; if start fails, the core is dropped here and *out
  // stays empty.
  int rc = core->start();
  if (rc != 0) return rc;
  out->reset(new Camera(std::move(core)));
  return 0;
}

Camera::Camera(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Camera::~Camera() {
  // The port is dropped from the registry before the core shuts down.
  core_->unregister_port();
  core_->shut_down();
}

std::shared_ptr<plat::StillImageDevice> Camera::open_device() { return core_->open_device(false); }

void Camera::Core::register_port(const std::string& port_name) {
  // Any earlier port of this core is dropped first, so a core is registered under at most one
  // name.
  unregister_port();
  std::weak_ptr<Core> weak = weak_from_this();
  // The registry holds only a weak reference: a camera that is gone leaves a port that
  // fails to open instead of a camera kept alive by the registry.
  plat::register_device(port_name, [weak]() -> std::shared_ptr<plat::StillImageDevice> {
    std::shared_ptr<Core> core = weak.lock();
    return core ? core->open_device(true) : nullptr;
  });
  // The registry call above is made without holding port_mutex_; only the stored name is guarded.
  std::lock_guard<std::mutex> lock(port_mutex_);
  port_name_ = port_name;
}

void Camera::Core::unregister_port() {
  std::string name;
  {
    std::lock_guard<std::mutex> lock(port_mutex_);
    // Swapping under the lock hands the name to one caller only, so two concurrent calls
    // unregister it once; the registry call happens outside the lock.
    name.swap(port_name_);
  }
  if (!name.empty()) plat::unregister_device(name);
}

void Camera::register_port(const std::string& port_name) { core_->register_port(port_name); }
void Camera::unregister_port() { core_->unregister_port(); }

bool Camera::inject_event(uint32_t event_code, const std::vector<uint8_t>& payload,
                          const std::vector<uint32_t>& pieces) {
  return core_->inject_event(event_code, payload, pieces);
}

void Camera::inject_interrupt_piece(const std::vector<uint8_t>& piece) {
  core_->inject_piece(piece);
}

void Camera::set_ui_lock_busy(uint32_t busy_answers) {
  core_->with_state([&](CameraState& s) { s.ui_busy_left = busy_answers; });
}

void Camera::set_battery_status(uint32_t status) {
  core_->with_state([&](CameraState& s) { s.options.battery_status = status; });
}

void Camera::set_card_present(bool present) {
  core_->with_state([&](CameraState& s) {
    // A camera made without a card folder has nothing to insert.
    s.card_present = present && s.card != nullptr;
    // Taking the card out closes every open file handle, so none survives removal.
    if (!s.card_present) s.close_handles();
  });
}

void Camera::set_card_full(bool full) {
  core_->with_state([&](CameraState& s) { s.card_full = full; });
}

void Camera::set_model_name(const std::string& name) {
  // A 40-character name keeps its first 31 characters; create would have refused it.
  core_->with_state([&](CameraState& s) { s.options.model_name = name.substr(0, kMaxName); });
}

void Camera::set_owner_name(const std::string& name) {
  core_->with_state([&](CameraState& s) { s.options.owner_name = name.substr(0, kMaxName); });
}

void Camera::set_firmware_version(uint32_t version) {
  core_->with_state([&](CameraState& s) { s.options.firmware_version = version; });
}

void Camera::set_wake_up_answers(const std::vector<uint8_t>& answers) {
  core_->set_wake_up_answers(answers);
}

void Camera::set_negotiation_result(uint32_t code) {
  core_->with_state([&](CameraState& s) { s.options.negotiation_result = code; });
}

void Camera::set_announce_refusal(uint32_t code, uint32_t count) {
  core_->set_announce_refusal(code, count);
}

void Camera::fault_next_answers(const AnswerFault& fault) { core_->set_answer_fault(fault); }
void Camera::unplug() { core_->unplug(); }
void Camera::replug() { core_->replug(); }
void Camera::unplug_after_bulk_in(uint64_t bytes) { core_->unplug_after_bulk_in(bytes); }
void Camera::unplug_after_bulk_out(uint64_t bytes) { core_->unplug_after_bulk_out(bytes); }
void Camera::unplug_on_request(uint32_t message_id) { core_->unplug_on_request(message_id); }

bool Camera::inject_event_on_request(uint32_t message_id, uint32_t event_code,
                                     const std::vector<uint8_t>& payload) {
  return core_->inject_event_on_request(message_id, event_code, payload);
}

Status Camera::status() const { return core_->status(); }
std::vector<RequestRecord> Camera::requests() const { return core_->requests(); }
void Camera::clear_requests() { core_->clear_requests(); }
const std::string& Camera::card_dir() const { return core_->card_dir(); }

}  // namespace camsim
