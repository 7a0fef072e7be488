// Release control and auxiliary data of the Remote API: develop parameters, remote
// release with view-finder and release data, print data, customize data, the record
// list and the six short requests.
#include <algorithm>
#include <string>

#include "camsim/protocol.h"
#include "remote_api.h"

namespace camsim {

namespace {

constexpr size_t kDefaultViewFinderSize = 4096;
constexpr size_t kDefaultPrintSize = 1024;
constexpr size_t kReleaseImageSize = 2048;

// A recognisable byte pattern: position and seed mixed, so a misplaced piece shows.
Bytes pattern(size_t size, uint32_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i)
    b[i] = static_cast<uint8_t>((i * 31 + seed * 7 + (i >> 8)) & 0xFF);
  return b;
}

// The picture a remote release takes: a small image with a JPEG frame around the shot
// number, so that clients that parse it find its markers.
Bytes release_image(uint32_t shot) {
  Bytes img = {0xFF,
               0xD8,
               0xFF,
               0xE0,
               0x00,
               0x06,
               'S',
               'H',
               static_cast<uint8_t>(shot >> 8),
               static_cast<uint8_t>(shot),
               0xFF,
               0xDA,
               0x00,
               0x02};
  Bytes body = pattern(kReleaseImageSize - img.size() - 2, shot);
  for (uint8_t& b : body) b = b == 0xFF ? 0xFE : b;  // no markers inside the scan
  img.insert(img.end(), body.begin(), body.end());
  img.push_back(0xFF);
  img.push_back(0xD9);
  return img;
}

uint32_t no_payload(RapiContext* ctx) { return payload_complete(ctx) ? kCamOk : kCamErrBadMessage; }

uint32_t one_value(RapiContext* ctx) {
  ctx->payload.u32();
  return payload_complete(ctx) ? kCamOk : kCamErrBadMessage;
}

uint32_t any_block(RapiContext* ctx) {
  ctx->payload.take(ctx->payload.left());
  return kCamOk;
}

uint32_t set_develop(RapiContext* ctx) {
  const size_t n = ctx->payload.left();
  const uint8_t* p = ctx->payload.take(n);
  ctx->state->develop_params.assign(p, p + n);
  return kCamOk;
}

uint32_t get_develop(RapiContext* ctx) {
  // The request carries a block of the length the client wants back; the camera
  // answers with its parameters cut or zero-padded to that length.
  const size_t n = ctx->payload.left();
  ctx->payload.take(n);
  ctx->reply_size = n;
  *ctx->data = ctx->state->develop_params;
  ctx->data->resize(n, 0);
  return kCamOk;
}

uint32_t release_control(RapiContext* ctx) {
  const uint32_t code = ctx->payload.u32();
  const uint32_t size = ctx->payload.u32();
  ctx->payload.take(size);
  // Reply data of the extended response: echoed code, a word, then the code's data.
  Bytes& d = *ctx->data;
  append_u32(&d, code);
  append_u32(&d, 0);
  ctx->reply_size = 8;
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  CameraState* s = ctx->state;
  switch (code) {
    case kReleaseEnter:
      s->release_mode = true;
      return kCamOk;
    case kReleaseExit:
      s->release_mode = false;
      return kCamOk;
    case kReleaseShoot:
      ctx->reply_size += 4;
      if (!s->release_mode) return kCamErrWrongState;
      ++s->shots;
      s->release_image = release_image(s->shots);
      append_u32(&d, static_cast<uint32_t>(s->release_image.size()));
      return kCamOk;
    case kReleaseGetState:
      ctx->reply_size += 8;
      append_u32(&d, s->release_mode ? 1 : 0);
      append_u32(&d, s->shots);
      return kCamOk;
    default:
      return kCamErrUnknownRequest;
  }
}

uint32_t view_finder(RapiContext* ctx) {
  const uint32_t zero = ctx->payload.u32();
  const uint32_t block_size = ctx->payload.u32();
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  ctx->state->last_block_size = block_size;
  if (zero != 0 || block_size == 0) return kCamErrBadParam;
  const Bytes& v = ctx->state->options.view_finder_data;
  *ctx->data = v.empty() ? pattern(kDefaultViewFinderSize, 0x56) : v;
  return kCamOk;
}

uint32_t release_data(RapiContext* ctx) {
  const uint32_t zero = ctx->payload.u32();
  const uint32_t block_size = ctx->payload.u32();
  ctx->payload.u32();  // first value: which picture; the camera keeps only the last
  ctx->payload.u32();  // second value
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  ctx->state->last_block_size = block_size;
  if (zero != 0 || block_size == 0) return kCamErrBadParam;
  if (ctx->state->release_image.empty()) return kCamErrWrongState;
  *ctx->data = ctx->state->release_image;
  return kCamOk;
}

uint32_t print_data(RapiContext* ctx) {
  const uint32_t block_size = ctx->payload.u32();
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  ctx->state->last_block_size = block_size;
  if (block_size == 0) return kCamErrBadParam;
  const Bytes& p = ctx->state->options.print_data;
  *ctx->data = p.empty() ? pattern(kDefaultPrintSize, 0x50) : p;
  return kCamOk;
}

uint32_t get_customize(RapiContext* ctx) {
  const uint32_t zero = ctx->payload.u32();
  const uint32_t kind = ctx->payload.u32();
  const uint32_t block_size = ctx->payload.u32();
  const uint32_t block_size_again = ctx->payload.u32();
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  ctx->state->last_block_size = block_size;
  if (zero != 0 || block_size == 0 || block_size != block_size_again) return kCamErrBadParam;
  auto it = ctx->state->customize.find(kind);
  if (it == ctx->state->customize.end()) return kCamErrNoSuchFile;
  *ctx->data = it->second;
  return kCamOk;
}

uint32_t set_customize(RapiContext* ctx) {
  const uint32_t kind = ctx->payload.u32();  // first argument: which data
  ctx->payload.u32();                        // second argument
  ctx->payload.u32();                        // fourth argument
  const uint32_t length = ctx->payload.u32();
  const uint8_t* data = ctx->payload.take(length);
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  if (length > kMaxCustomizeData) return kCamErrBadParam;
  ctx->state->customize[kind].assign(data, data + length);
  append_u32(ctx->data, length);
  append_u32(ctx->data, 0);
  return kCamOk;
}

uint32_t records_header(RapiContext* ctx) {
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  ctx->state->record_cursor = 0;  // the next record request starts from the first
  append_u32(ctx->data, static_cast<uint32_t>(ctx->state->options.records.size()));
  append_u32(ctx->data, kRecordSize);
  ctx->data->resize(kRecordsHeaderSize, 0);
  return kCamOk;
}

uint32_t next_record(RapiContext* ctx) {
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  CameraState* s = ctx->state;
  if (s->record_cursor >= s->options.records.size()) return kCamErrNoMoreRecords;
  const auto& r = s->options.records[s->record_cursor++];
  append_bytes(ctx->data, r.data(), r.size());
  return kCamOk;
}

}  // namespace

const RapiEntry kReleaseRequests[] = {
    {kMsgSetDevelopParams, RapiMode::kPlain, 0, set_develop},
    {kMsgGetDevelopParams, RapiMode::kPlain, 0, get_develop},
    {kMsgReleaseControl, RapiMode::kPlain, 8, release_control},
    {kMsgViewFinderData, RapiMode::kStreamIn, 0, view_finder},
    {kMsgReleaseData, RapiMode::kStreamIn, 0, release_data},
    {kMsgPrintData, RapiMode::kStreamIn, 0, print_data},
    {kMsgGetCustomize, RapiMode::kStreamIn, 0, get_customize},
    {kMsgSetCustomize, RapiMode::kBulkOut, kPutFileReplySize, set_customize},
    {kMsgRecordsHeader, RapiMode::kPlain, kRecordsHeaderSize, records_header},
    {kMsgRecord, RapiMode::kPlain, kRecordSize, next_record},
    {kMsgShortNoParamA, RapiMode::kPlain, 0, no_payload},
    {kMsgShortNoParamB, RapiMode::kPlain, 0, no_payload},
    {kMsgShortNoParamC, RapiMode::kPlain, 0, no_payload},
    {kMsgShortValueA, RapiMode::kPlain, 0, one_value},
    {kMsgShortValueB, RapiMode::kPlain, 0, one_value},
    {kMsgShortBlock, RapiMode::kPlain, 0, any_block},
    {0, RapiMode::kPlain, 0, nullptr},
};

}  // namespace camsim
