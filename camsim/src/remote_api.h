// The camera's Remote API: one request message in, one answer out.
//
// The dispatcher checks the request header (HeaderFormat 2, MessageLength equal to the
// bytes received, a known MessageId sent the way that request travels), hands the
// payload to the request's handler and builds the answer: a response message for plain
// and bulk-out requests (MessageId + 0x10000000, the TransactionTag echoed, errCode,
// then always the full data size of that request, zero-filled on failure, so that the
// link library reads the camera's code instead of a short message), or the data of a
// bulk-in data phase (empty on failure: a data announcement has no error field).
//
// Thread-safety: none; called under the camera's lock.
#pragma once

#include <cstdint>

#include "bytes.h"
#include "camera_state.h"

namespace camsim {

// How a request reached the camera.
enum class RapiMode {
  kPlain,     // transport category 0x0201, answered with 0x0301
  kStreamIn,  // 0x0202, answered with 0x0302 and a data phase
  kBulkOut,   // a 0x0403 bulk-out message, answered with 0x0303
};

struct RapiAnswer {
  Bytes response;         // kPlain, kBulkOut: the whole response message
  Bytes data;             // kStreamIn: the data phase (its length is announced)
  uint32_t err = kCamOk;  // the camera's code for this request
  bool unplug = false;    // the request pulled the cable (fault injection)
};

// Handles one request. `unplug_on` is a MessageId that pulls the cable (0: none).
void handle_remote_api(CameraState* state, RapiMode mode, const uint8_t* message, size_t length,
                       uint32_t unplug_on, RapiAnswer* answer);

// ---- Request handlers, grouped by family (rapi_*.cpp) ---------------------------------

// What a handler works with: the payload and where its answer goes.
struct RapiContext {
  CameraState* state;
  uint32_t message_id;
  Reader payload;     // the bytes after the 16-byte header
  Bytes* data;        // reply data (plain, bulk-out) or the data phase (stream-in)
  size_t reply_size;  // plain and bulk-out: data bytes the response carries
};

using RapiHandler = uint32_t (*)(RapiContext* ctx);

struct RapiEntry {
  uint32_t message_id;
  RapiMode mode;
  size_t reply_size;  // fixed reply data size (handlers of variable ones change it)
  RapiHandler handler;
};

// The request tables of each family; each ends with an entry whose message_id is 0.
extern const RapiEntry kFileRequests[];
extern const RapiEntry kSettingsRequests[];
extern const RapiEntry kReleaseRequests[];

// Checks that the payload has been read exactly to its end; records a protocol error
// and returns false otherwise.
bool payload_complete(RapiContext* ctx);

}  // namespace camsim
