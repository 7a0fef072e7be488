// Camera requests of the Remote API: property record, function information, clock,
// owner name, file-name prefix, buzzer, battery, body ID, string request, UI lock.
#include <algorithm>
#include <cstring>
#include <string>

#include "camsim/protocol.h"
#include "remote_api.h"

namespace camsim {

namespace {

// Text fields of the property record: 31 characters and a NUL.
constexpr size_t kNameField = 32;
// The zero words and text field that precede the caller's text in a string request.
constexpr size_t kStringRequestFixed = kStringRequestTextOffset - kRapiHeaderSize;
// Room in the function information for the function table's entries.
constexpr uint32_t kMaxFunctionEntries = (kFunctionInfoSize - kFunctionTableOffset - 2) / 4;

// Copies the text into a zero-filled field of `field` bytes, taking at most field - 1 characters,
// so the field always ends with a NUL. For example, a 40-character name in a 32-byte field keeps
// its first 31 characters.
void append_field(Bytes* out, const std::string& text, size_t field) {
  Bytes f(field, 0);
  std::memcpy(f.data(), text.data(), std::min(text.size(), field - 1));
  out->insert(out->end(), f.begin(), f.end());
}

// The reply is two words followed by two 32-byte text fields. The dispatcher then zero-pads or
// cuts this data to the entry's kPropertySize.
uint32_t get_property(RapiContext* ctx) {
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  const Options& o = ctx->state->options;
  append_u32(ctx->data, o.property_flags);
  append_u32(ctx->data, o.firmware_version);
  append_field(ctx->data, o.model_name, kNameField);
  append_field(ctx->data, o.owner_name, kNameField);
  return kCamOk;
}

// Builds a zero-filled block of kFunctionInfoSize bytes. A 16-bit entry count sits at
// kFunctionTableOffset, and 4-byte entries follow it.
uint32_t get_function_info(RapiContext* ctx) {
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  const Options& o = ctx->state->options;
  Bytes info(kFunctionInfoSize, 0);
  // The count is capped at the number of 4-byte entries that fit after the count word, so no entry
  // is written past the block's end.
  const uint32_t count = std::min<uint32_t>(o.function_count, kMaxFunctionEntries);
  put_u16(info.data() + kFunctionTableOffset, static_cast<uint16_t>(count));
  // An index at or beyond the count is skipped, so an entry that the count does not cover is
  // dropped rather than written.
  auto set_entry = [&](uint32_t index, uint32_t value) {
    if (index < count) put_u32(info.data() + kFunctionTableOffset + 2 + 4 * index, value);
  };
  // The block size goes into the low 30 bits beside the present flag. This entry is only set when
  // the block size is non-zero.
  if (o.block_size != 0) {
    set_entry(kFunctionEntryBlockSize, kFunctionEntryPresent | (o.block_size & 0x3FFFFFFF));
  }
  if (o.post_connect_wanted) set_entry(kFunctionEntryPostConnect, kFunctionEntryPresent | 1);
  // The configured entries are applied last, so they override the block-size and post-connect
  // entries that share their index.
  for (const auto& [index, value] : o.function_entries) set_entry(index, value);
  ctx->data->swap(info);
  return kCamOk;
}

// This only counts the requests; it sets no other state.
uint32_t post_connect(RapiContext* ctx) {
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  ++ctx->state->post_connect_requests;
  return kCamOk;
}

// The time word is followed by two zero words, which is the same layout that set_time reads.
uint32_t get_time(RapiContext* ctx) {
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  append_u32(ctx->data, ctx->state->camera_time());
  append_u32(ctx->data, 0);
  append_u32(ctx->data, 0);
  return kCamOk;
}

uint32_t set_time(RapiContext* ctx) {
  const uint32_t t = ctx->payload.u32();
  const uint32_t zero1 = ctx->payload.u32();
  const uint32_t zero2 = ctx->payload.u32();
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  // The completeness check comes first, so a message of the wrong length answers BadMessage even
  // when its extra words are non-zero.
  if (zero1 != 0 || zero2 != 0) return kCamErrBadParam;
  ctx->state->set_camera_time(t);
  return kCamOk;
}

uint32_t set_owner(RapiContext* ctx) {
  // The text must end the payload: the completeness check below fails if anything follows it.
  std::string owner = ctx->payload.cstr();
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  // At most 31 characters are accepted, so get_property returns the owner name whole.
  if (owner.size() >= kNameField) return kCamErrBadParam;
  ctx->state->options.owner_name = owner;
  return kCamOk;
}

uint32_t get_prefix(RapiContext* ctx) {
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  const auto& p = ctx->state->options.file_name_prefix;
  append_bytes(ctx->data, p.data(), p.size());
  return kCamOk;
}

uint32_t set_prefix(RapiContext* ctx) {
  // The payload must hold exactly kPrefixSize bytes, which are stored as they come.
  const uint8_t* p = ctx->payload.take(kPrefixSize);
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  std::memcpy(ctx->state->options.file_name_prefix.data(), p, kPrefixSize);
  return kCamOk;
}

uint32_t get_buzzer(RapiContext* ctx) {
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  append_u32(ctx->data, ctx->state->options.buzzer);
  return kCamOk;
}

uint32_t set_buzzer(RapiContext* ctx) {
  const uint32_t v = ctx->payload.u32();
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  ctx->state->options.buzzer = v;
  return kCamOk;
}

uint32_t get_battery(RapiContext* ctx) {
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  append_u32(ctx->data, ctx->state->options.battery_status);
  return kCamOk;
}

uint32_t get_body_id(RapiContext* ctx) {
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  append_u32(ctx->data, ctx->state->options.body_id);
  return kCamOk;
}

uint32_t string_request(RapiContext* ctx) {
  // Every byte of the fixed part between the header and the text must be zero. They are checked
  // only after the payload's length has passed.
  const uint8_t* fixed = ctx->payload.take(kStringRequestFixed);
  std::string text = ctx->payload.cstr();
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  for (size_t i = 0; i < kStringRequestFixed; ++i) {
    if (fixed[i] != 0) return kCamErrBadParam;  // the zero words and the text field
  }
  ctx->state->last_string_request = text;
  return kCamOk;
}

uint32_t ui_lock(RapiContext* ctx) {
  const uint32_t value = ctx->payload.u32();
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  CameraState* s = ctx->state;
  // While ui_busy_left is positive, each lock request uses one up and answers busy without
  // locking. With 2, the first two requests get kCamErrBusy and the third one locks.
  if (s->ui_busy_left > 0) {
    --s->ui_busy_left;
    return kCamErrBusy;
  }
  s->ui_locked = true;
  s->ui_lock_value = value;
  return kCamOk;
}

// This clears the lock whatever its state, and ui_lock_value is left as it was.
uint32_t ui_unlock(RapiContext* ctx) {
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  ctx->state->ui_locked = false;
  return kCamOk;
}

}  // namespace

// Each entry gives the message id, the mode the request must arrive in, the fixed reply size, and
// the handler. The all-zero entry ends the table for find_entry.
const RapiEntry kSettingsRequests[] = {
    {kMsgGetProperty, RapiMode::kPlain, kPropertySize, get_property},
    {kMsgGetTime, RapiMode::kPlain, kTimeReplySize, get_time},
    {kMsgSetTime, RapiMode::kPlain, 0, set_time},
    {kMsgSetOwner, RapiMode::kPlain, 0, set_owner},
    {kMsgGetPrefix, RapiMode::kPlain, kPrefixSize, get_prefix},
    {kMsgSetPrefix, RapiMode::kPlain, 0, set_prefix},
    {kMsgGetBuzzer, RapiMode::kPlain, 4, get_buzzer},
    {kMsgSetBuzzer, RapiMode::kPlain, 0, set_buzzer},
    {kMsgGetBattery, RapiMode::kPlain, 4, get_battery},
    {kMsgStringRequest, RapiMode::kPlain, 0, string_request},
    {kMsgUiLock, RapiMode::kPlain, 0, ui_lock},
    {kMsgUiUnlock, RapiMode::kPlain, 0, ui_unlock},
    {kMsgGetBodyId, RapiMode::kPlain, 4, get_body_id},
    {kMsgGetFunctionInfo, RapiMode::kPlain, kFunctionInfoSize, get_function_info},
    {kMsgPostConnect, RapiMode::kPlain, 0, post_connect},
    {0, RapiMode::kPlain, 0, nullptr},
};

}  // namespace camsim
