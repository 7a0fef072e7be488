// Dispatcher of the Remote API: header checks, the request tables and the answer.
#include "remote_api.h"

#include <cstdio>
#include <string>

#include "camsim/protocol.h"

namespace camsim {

namespace {

// The tables are searched in this order, and the first match wins. An id listed in two tables is
// therefore served by the earlier one.
const RapiEntry* find_entry(uint32_t id) {
  for (const RapiEntry* table : {kFileRequests, kSettingsRequests, kReleaseRequests}) {
    for (const RapiEntry* s = table; s->message_id != 0; ++s) {
      if (s->message_id == id) return s;
    }
  }
  return nullptr;
}

// This formats ids for error messages. For example, 18 becomes "0x00000012".
std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

const char* mode_name(RapiMode mode) {
  switch (mode) {
    case RapiMode::kPlain:
      return "a command without data phase";
    case RapiMode::kStreamIn:
      return "a command with bulk-in data";
    case RapiMode::kBulkOut:
      return "a bulk-out message";
  }
  return "?";
}

// The log keeps the payload without its header, plus the answer code. The oldest entries are
// dropped once there are more than kMaxRequestLog.
void record(CameraState* state, uint32_t id, uint32_t tag, const uint8_t* payload, size_t length,
            uint32_t err) {
  RequestRecord r;
  r.message_id = id;
  r.transaction_tag = tag;
  r.payload.assign(payload, payload + length);
  r.answer = err;
  state->requests.push_back(std::move(r));
  while (state->requests.size() > CameraState::kMaxRequestLog) state->requests.pop_front();
}

}  // namespace

// This is true only when the reader has neither run past the end nor left bytes unread. Handlers
// call it before changing state, so a malformed payload alters nothing.
bool payload_complete(RapiContext* ctx) {
  if (ctx->payload.ok() && ctx->payload.at_end()) return true;
  ctx->state->protocol_error("request " + hex(ctx->message_id) +
                             ": payload does not match its layout");
  return false;
}

void handle_remote_api(CameraState* state, RapiMode mode, const uint8_t* message, size_t length,
                       uint32_t unplug_on, RapiAnswer* answer) {
  *answer = RapiAnswer();
  uint32_t id = 0;
  uint32_t tag = 0;
  uint32_t err = kCamOk;
  size_t reply_size = 0;
  Bytes data;

  // A message shorter than its header is not logged, and its response echoes id 0 and tag 0.
  if (length < kRapiHeaderSize) {
    state->protocol_error("Remote API message of " + std::to_string(length) +
                          " bytes is shorter than its header");
    err = kCamErrBadMessage;
  } else {
    const uint32_t format = get_u32(message);
    id = get_u32(message + 4);
    const uint32_t message_length = get_u32(message + 8);
    tag = get_u32(message + 12);
    const RapiEntry* entry = find_entry(id);
    // The reply size is taken before the checks, so a request rejected for its mode, format or
    // length still gets a response of its full size.
    if (entry != nullptr) reply_size = entry->reply_size;
    // The unplug check comes before logging and before any answer, so that request is neither
    // recorded nor answered.
    if (id != 0 && id == unplug_on) {
      answer->unplug = true;
      return;
    }
    // Talking before the negotiation is only reported; err stays kCamOk and the handler still
    // runs.
    if (!state->connected) {
      // The camera serves it, but a client that talks before negotiating is at fault.
      state->protocol_error("request " + hex(id) + " before the negotiation");
    }
    if (entry == nullptr) {
      state->protocol_error("unknown request " + hex(id));
      err = kCamErrUnknownRequest;
    } else if (entry->mode != mode) {
      state->protocol_error("request " + hex(id) + " sent as " + mode_name(mode));
      err = kCamErrBadMessage;
    } else if (format != kRapiHeaderFormat) {
      state->protocol_error("request " + hex(id) + ": HeaderFormat " + std::to_string(format));
      err = kCamErrBadMessage;
    } else if (message_length != length) {
      state->protocol_error("request " + hex(id) + ": MessageLength " +
                            std::to_string(message_length) + ", received " +
                            std::to_string(length));
      err = kCamErrBadMessage;
    } else {
      // The handler reads the bytes after the header. Its reply_size starts at the entry's value,
      // and handlers with variable replies change it.
      RapiContext ctx{state, id, Reader(message + kRapiHeaderSize, length - kRapiHeaderSize), &data,
                      entry->reply_size};
      err = entry->handler(&ctx);
      reply_size = ctx.reply_size;
    }
    // Every message with a full header is logged here, including unknown and rejected ones.
    record(state, id, tag, message + kRapiHeaderSize, length - kRapiHeaderSize, err);
  }

  answer->err = err;
  // A stream-in answer carries no header. On failure its data stays empty.
  if (mode == RapiMode::kStreamIn) {
    if (err == kCamOk) answer->data = std::move(data);
    return;
  }
  // A response always has the request's full size; a failed request's data is zero.
  if (err != kCamOk) data.assign(reply_size, 0);
  // On success the data is zero-padded or cut to reply_size. For example, get_buzzer writes 4
  // bytes against a reply size of 4.
  data.resize(reply_size, 0);
  Bytes& r = answer->response;
  r.resize(kRapiResponseHeaderSize);
  put_u32(r.data(), kRapiHeaderFormat);
  put_u32(r.data() + 4, id + kRapiResponseBit);
  // MessageLength counts the response header plus the data.
  put_u32(r.data() + 8, static_cast<uint32_t>(kRapiResponseHeaderSize + data.size()));
  put_u32(r.data() + 12, tag);
  put_u32(r.data() + 16, err);
  r.insert(r.end(), data.begin(), data.end());
}

}  // namespace camsim
