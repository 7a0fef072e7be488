// Card and file requests of the Remote API: drives, listings, folders, whole files,
// JPEG header parts, files through handles, blocks written at offsets, deletion,
// attributes and times.
#include <algorithm>
#include <cctype>
#include <climits>
#include <string>

#include "camsim/protocol.h"
#include "jpeg_header.h"
#include "remote_api.h"

namespace camsim {

namespace {

// A camera has few file handles; a client that leaks them runs out, as on the camera.
constexpr size_t kMaxHandles = 16;

// Saturates instead of wrapping: 5000000000 becomes 4294967295.
uint32_t clamp32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

// The card, or the reason there is none.
const Card* card_or(RapiContext* ctx, uint32_t* err) {
  // `err` is set either way; callers return it when the card is null.
  const Card* card = ctx->state->card_in();
  *err = card == nullptr ? kCamErrNoCard : kCamOk;
  return card;
}

uint32_t free_kib(CameraState* state, const Card* card) {
  // A card marked full reports no free space, as does one whose space query fails.
  if (state->card_full) return 0;
  uint64_t capacity = 0, free = 0;
  if (card->space(&capacity, &free) != kCamOk) return 0;
  return clamp32(free);
}

// A file list: NUL-terminated names closed by an empty name, ending the payload.
bool read_file_list(RapiContext* ctx, std::vector<std::string>* names) {
  // Names are read until the empty name; reading past the payload's end makes payload_complete
  // record the fault and return false.
  for (;;) {
    std::string name = ctx->payload.cstr();
    if (!ctx->payload.ok()) return payload_complete(ctx);  // false, fault recorded
    if (name.empty()) break;
    names->push_back(std::move(name));
  }
  return payload_complete(ctx);
}

uint32_t drive_strings(RapiContext* ctx) {
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  const Card* card = ctx->state->card_in();
  // Without a card the camera has no drive: the list holds only its closing NUL.
  if (card != nullptr) append_cstr(ctx->data, card->drive());
  append_u8(ctx->data, 0);
  // Without a card, two zero bytes are sent.
  if (card == nullptr) append_u8(ctx->data, 0);
  return kCamOk;
}

uint32_t drive_space(RapiContext* ctx) {
  std::string drive = ctx->payload.cstr();
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  uint32_t err;
  const Card* card = card_or(ctx, &err);
  if (card == nullptr) return err;
  // The drive must name the card's drive followed by a backslash, with letters compared
  // case-insensitively.
  std::string expected = card->drive() + "\\";
  if (drive.size() != expected.size() ||
      !std::equal(drive.begin(), drive.end(), expected.begin(), [](char a, char b) {
        return std::toupper(static_cast<unsigned char>(a)) ==
               std::toupper(static_cast<unsigned char>(b));
      })) {
    return kCamErrBadPath;
  }
  uint64_t capacity = 0, free = 0;
  err = card->space(&capacity, &free);
  if (err != kCamOk) return err;
  // A full card reports free space 0 while its capacity stays as measured.
  if (ctx->state->card_full) free = 0;
  append_u32(ctx->data, clamp32(capacity));
  append_u32(ctx->data, clamp32(free));
  return kCamOk;
}

uint32_t get_dir(RapiContext* ctx) {
  struct Subtree {
    uint8_t flags;
    std::string path;
    std::string pattern;
  };
  std::vector<Subtree> subtrees;
  for (;;) {
    Subtree s;
    // Each record is a flags byte, then a path, then a pattern only when the pattern flag is set;
    // the closing record's flags byte is read too.
    s.flags = ctx->payload.u8();
    s.path = ctx->payload.cstr();
    if (!ctx->payload.ok()) {
      payload_complete(ctx);  // records the fault
      return kCamErrBadMessage;
    }
    if (s.path.empty()) break;  // the closing record
    if ((s.flags & kDirFlagPattern) != 0) s.pattern = ctx->payload.cstr();
    subtrees.push_back(std::move(s));
  }
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  uint32_t err;
  const Card* card = card_or(ctx, &err);
  if (card == nullptr) return err;
  for (const Subtree& s : subtrees) {
    std::vector<CardEntry> entries;
    err = card->list(s.path, (s.flags & kDirFlagRecursive) != 0, s.pattern, &entries);
    if (err != kCamOk) return err;
    for (const CardEntry& e : entries) {
      append_u8(ctx->data, e.attributes);
      append_u32(ctx->data, e.size);
      append_u32(ctx->data, e.time);
      append_cstr(ctx->data, e.path);
    }
    // The size is checked after each subtree, so one subtree's entries may pass the limit before
    // the request fails with kCamErrIo.
    if (ctx->data->size() > kMaxDataPhase) return kCamErrIo;
  }
  return kCamOk;
}

uint32_t create_dir(RapiContext* ctx) {
  std::string path = ctx->payload.cstr();
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  uint32_t err;
  const Card* card = card_or(ctx, &err);
  return card == nullptr ? err : card->create_folder(path);
}

uint32_t remove_dir(RapiContext* ctx) {
  std::string path = ctx->payload.cstr();
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  uint32_t err;
  const Card* card = card_or(ctx, &err);
  return card == nullptr ? err : card->remove_folder(path);
}

uint32_t get_file(RapiContext* ctx) {
  const uint32_t part = ctx->payload.u32();
  const uint32_t block_size = ctx->payload.u32();
  std::string path = ctx->payload.cstr();
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  // The block size is recorded for Status even when it is then refused or the request fails.
  ctx->state->last_block_size = block_size;
  if (block_size == 0) return kCamErrBadParam;
  uint32_t err;
  const Card* card = card_or(ctx, &err);
  if (card == nullptr) return err;
  // A whole file is read up to one data phase.
  if (part == kPartWhole) return card->read_file(path, kMaxDataPhase, ctx->data);
  if (part != kPartJpegHeader) return kCamErrBadParam;
  // The block size is the client's word: the header is looked for in no more than one
  // data phase's worth of the file, however large the block.
  err = card->read_head(path, std::min(block_size, kMaxDataPhase), ctx->data);
  if (err != kCamOk) return err;
  // 0 means the head does not begin with a start-of-image marker. Otherwise the data is cut after
  // the scan header: a 4096-byte head whose scan header ends at 623 sends 623 bytes, and a head
  // with no scan header is sent whole.
  size_t header = jpeg_header_length(ctx->data->data(), ctx->data->size());
  if (header == 0) {
    ctx->data->clear();
    return kCamErrBadParam;
  }
  ctx->data->resize(header);
  return kCamOk;
}

uint32_t put_file(RapiContext* ctx) {
  const uint32_t kind = ctx->payload.u32();
  const uint32_t offset = ctx->payload.u32();
  const uint32_t length = ctx->payload.u32();
  std::string path = ctx->payload.cstr();
  // The data bytes follow the path; a length past the payload's end leaves the payload incomplete.
  const uint8_t* data = ctx->payload.take(length);
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  if (length > kMaxPutFileData) return kCamErrBadParam;
  uint32_t err;
  const Card* card = card_or(ctx, &err);
  if (card == nullptr) return err;
  // Open handles see the new bytes at once; nothing to do for them.
  err = card->write_block(path, kind, offset, data, length, free_kib(ctx->state, card));
  if (err != kCamOk) return err;
  append_u32(ctx->data, length);  // bytes written
  append_u32(ctx->data, 0);
  return kCamOk;
}

// Runs `op` on every name of the request's file list; the first failure ends the
// request, and the files before it stay done.
template <typename Op>
uint32_t for_each_listed_file(RapiContext* ctx, Op op) {
  std::vector<std::string> names;
  // The whole list is read and checked before the card is looked at, so a malformed list fails
  // with kCamErrBadMessage even without a card.
  if (!read_file_list(ctx, &names)) return kCamErrBadMessage;
  uint32_t err;
  const Card* card = card_or(ctx, &err);
  if (card == nullptr) return err;
  for (const std::string& name : names) {
    err = op(*card, name);
    if (err != kCamOk) return err;
  }
  return kCamOk;
}

uint32_t delete_files(RapiContext* ctx) {
  return for_each_listed_file(
      ctx, [](const Card& card, const std::string& name) { return card.delete_file(name); });
}

uint32_t set_attributes(RapiContext* ctx) {
  // The attribute word comes before the file list.
  const uint32_t attributes = ctx->payload.u32();
  return for_each_listed_file(ctx, [attributes](const Card& card, const std::string& name) {
    return card.set_attributes(name, attributes);
  });
}

uint32_t set_times(RapiContext* ctx) {
  // The time word comes before the file list.
  const uint32_t time = ctx->payload.u32();
  return for_each_listed_file(
      ctx, [time](const Card& card, const std::string& name) { return card.set_time(name, time); });
}

uint32_t open_file(RapiContext* ctx) {
  std::string path = ctx->payload.cstr();
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  uint32_t err;
  const Card* card = card_or(ctx, &err);
  if (card == nullptr) return err;
  CameraState* s = ctx->state;
  // The limit is checked before the file is opened, so at most kMaxHandles are open at once.
  if (s->handles.size() >= kMaxHandles) return kCamErrTooManyHandles;
  OpenFile file;
  err = card->open_for_reading(path, &file.fd);
  if (err != kCamOk) return err;
  // Handles count up and skip 0 and those in use, so a stale handle of a closed file
  // is not quietly taken for a new one.
  uint32_t handle = s->next_handle;
  while (handle == 0 || s->handles.count(handle) != 0) ++handle;
  s->next_handle = handle + 1;
  s->handles.emplace(handle, std::move(file));
  append_u32(ctx->data, handle);
  return kCamOk;
}

uint32_t read_file(RapiContext* ctx) {
  const uint32_t handle = ctx->payload.u32();
  const uint32_t block_size = ctx->payload.u32();
  const uint32_t wanted = ctx->payload.u32();
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  ctx->state->last_block_size = block_size;
  if (block_size == 0) return kCamErrBadParam;
  auto it = ctx->state->handles.find(handle);
  if (it == ctx->state->handles.end()) return kCamErrBadHandle;
  OpenFile& f = it->second;
  uint64_t size = 0;
  if (Card::file_size(f.fd, &size) != kCamOk) return kCamErrIo;
  // A position at or past the end gives 0 bytes left and an empty answer.
  const uint64_t left = size > f.position ? size - f.position : 0;
  // Example: size 10000, position 9000, 4096 wanted: 1000 bytes are read.
  const uint64_t n = std::min<uint64_t>({left, wanted, kMaxDataPhase});
  ctx->data->resize(static_cast<size_t>(n));
  size_t done = 0;
  if (Card::read_at(f.fd, f.position, ctx->data->data(), static_cast<size_t>(n), &done) != kCamOk) {
    ctx->data->clear();
    return kCamErrIo;
  }
  ctx->data->resize(done);
  // The position advances by the bytes actually read, which may be fewer than asked for.
  f.position += done;
  return kCamOk;
}

uint32_t seek_file(RapiContext* ctx) {
  const uint32_t handle = ctx->payload.u32();
  const uint32_t offset = ctx->payload.u32();
  const uint32_t origin = ctx->payload.u32();
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  auto it = ctx->state->handles.find(handle);
  if (it == ctx->state->handles.end()) return kCamErrBadHandle;
  OpenFile& f = it->second;
  uint64_t file_size = 0;
  if (Card::file_size(f.fd, &file_size) != kCamOk) return kCamErrIo;
  const int64_t size = static_cast<int64_t>(file_size);
  int64_t target;
  switch (origin) {
    case kSeekSet:
      target = static_cast<int64_t>(offset);
      break;
    case kSeekCurrent:
      // For the current and end origins the offset is taken as signed, so a move can go backwards:
      // position 100 with offset 0xFFFFFFF6 moves by -10 to 90.
      target = static_cast<int64_t>(f.position) + static_cast<int32_t>(offset);
      break;
    case kSeekEnd:
      target = size + static_cast<int32_t>(offset);
      break;
    default:
      return kCamErrBadParam;
  }
  // Targets from 0 up to the file size are accepted, the end itself included.
  if (target < 0 || target > size) return kCamErrBadParam;
  f.position = static_cast<uint64_t>(target);
  return kCamOk;
}

uint32_t close_file(RapiContext* ctx) {
  const uint32_t handle = ctx->payload.u32();
  if (!payload_complete(ctx)) return kCamErrBadMessage;
  // Closing an unknown or already closed handle gives kCamErrBadHandle.
  return ctx->state->handles.erase(handle) == 1 ? kCamOk : kCamErrBadHandle;
}

}  // namespace

// Each entry pairs a message id and its transport mode with a handler; the table ends with an
// entry whose handler is null.
const RapiEntry kFileRequests[] = {
    {kMsgDriveStrings, RapiMode::kStreamIn, 0, drive_strings},
    {kMsgDriveSpace, RapiMode::kPlain, 8, drive_space},
    {kMsgGetDir, RapiMode::kStreamIn, 0, get_dir},
    {kMsgCreateDir, RapiMode::kPlain, 0, create_dir},
    {kMsgRemoveDir, RapiMode::kPlain, 0, remove_dir},
    {kMsgGetFile, RapiMode::kStreamIn, 0, get_file},
    {kMsgPutFile, RapiMode::kBulkOut, kPutFileReplySize, put_file},
    {kMsgDeleteFiles, RapiMode::kPlain, 0, delete_files},
    {kMsgSetAttributes, RapiMode::kPlain, 0, set_attributes},
    {kMsgSetTimes, RapiMode::kPlain, 0, set_times},
    {kMsgOpenFile, RapiMode::kPlain, 4, open_file},
    {kMsgReadFile, RapiMode::kStreamIn, 0, read_file},
    {kMsgSeekFile, RapiMode::kPlain, 0, seek_file},
    {kMsgCloseFile, RapiMode::kPlain, 0, close_file},
    {0, RapiMode::kPlain, 0, nullptr},
};

}  // namespace camsim
