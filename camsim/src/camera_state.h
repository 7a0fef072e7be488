// Everything the simulated camera remembers between requests: identity, settings, the
// card and its open file handles, release state and the record of received requests.
//
// Thread-safety: none; the camera's core guards it with its lock.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bytes.h"
#include "camsim/camsim.h"
#include "card.h"

namespace camsim {

struct OpenFile {
  UniqueFd fd;
  uint64_t position = 0;
};

struct CameraState {
  Options options;  // identity, table and data as configured (changed by setters)

  // Card.
  std::unique_ptr<Card> card;  // null when the camera was made without a card folder
  bool card_present = false;
  bool card_full = false;
  std::map<uint32_t, OpenFile> handles;
  uint32_t next_handle = 1;

  // Settings.
  uint32_t clock_base_time = 0;  // camera time at clock_base_ms
  uint64_t clock_base_ms = 0;    // plat::clock() when the clock was last set
  bool ui_locked = false;
  uint32_t ui_lock_value = 0;
  uint32_t ui_busy_left = 0;
  uint32_t post_connect_requests = 0;
  uint32_t last_block_size = 0;
  std::string last_string_request;

  // Release and auxiliary data.
  bool release_mode = false;
  uint32_t shots = 0;
  Bytes release_image;  // the last picture taken by remote release
  Bytes develop_params;
  std::map<uint32_t, Bytes> customize;
  size_t record_cursor = 0;

  // Connection.
  bool connected = false;

  // Requests received (the newest kMaxRequestLog).
  static constexpr size_t kMaxRequestLog = 1000;
  std::deque<RequestRecord> requests;

  // Reports a violation of the protocol (kept for Status::protocol_errors).
  std::function<void(const std::string&)> protocol_error;

  uint32_t camera_time() const;
  void set_camera_time(uint32_t t);
  // The card when it is in the camera, else null.
  const Card* card_in() const { return card_present ? card.get() : nullptr; }
  void close_handles() { handles.clear(); }
};

}  // namespace camsim
