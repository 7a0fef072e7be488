// Framing of the still-image socket backend: how device requests travel over a
// Unix-domain stream socket to the camsim daemon and how its replies come back.
//
// All numbers are little-endian.
//
// Request, client to daemon (13-byte header, then `length` payload bytes for the ops
// that carry data):
//   0  u8  op        (kOp*)
//   1  u32 id        chosen by the client; the reply carries it back
//   5  u32 code      register requests: the request record's uOffset (request code);
//                    cancel: the id of the request to withdraw; hello: kWireVersion
//   9  u32 length    reads: bytes wanted; write registers, write bulk, control: the
//                    payload length that follows; others: 0
// Reply, daemon to client (16-byte header, then `length` payload bytes):
//   0  u32 id
//   4  u32 status    kStatus*
//   8  u32 count     bytes the device moved (the request's transferred())
//   12 u32 length    payload bytes that follow: the bytes read (reads), the answer text
//                    (control), 0 otherwise; never more than the request asked for
//
// Ops: hello (code = kWireVersion; answered with id 0), get version, read registers
// (code = request code, length = bytes), write registers (payload), read bulk (length =
// bytes wanted), write bulk (payload), wait on the interrupt pipe, cancel (code = the id
// to withdraw), control (payload = one line of text for the daemon; the reply's
// payload is its answer, status ok when understood). A daemon that does not serve a
// connection says so before it closes it: a reply with id 0, kStatusRefused and the
// reason as text.
//
// The daemon handles the requests of one connection one after the other, each whole,
// so requests of different processes never interleave inside one request. A cancel
// has no reply of its own: the withdrawn request is answered (kStatusCancelled, or its
// real outcome if it finished first). Interrupt waits travel on a second connection so
// that a long wait never holds up control and bulk requests. Both ends move whole
// frames with plat::UnixStream's send_all and recv_all.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/le_bytes.h"

namespace plat::wire {

constexpr uint32_t kWireVersion = 1;

constexpr uint8_t kOpHello = 1;
constexpr uint8_t kOpGetVersion = 2;
constexpr uint8_t kOpReadRegisters = 3;
constexpr uint8_t kOpWriteRegisters = 4;
constexpr uint8_t kOpReadBulk = 5;
constexpr uint8_t kOpWriteBulk = 6;
constexpr uint8_t kOpWaitInterrupt = 7;
constexpr uint8_t kOpCancel = 8;
constexpr uint8_t kOpControl = 9;

constexpr uint32_t kStatusOk = 0;         // completed successfully
constexpr uint32_t kStatusFailed = 1;     // completed unsuccessfully
constexpr uint32_t kStatusRefused = 2;    // the device refused the request (unplugged)
constexpr uint32_t kStatusCancelled = 3;  // withdrawn before it completed

constexpr uint32_t kRequestHeaderSize = 13;
constexpr uint32_t kReplyHeaderSize = 16;

// Largest payload either side accepts in one frame; a read asking for more is served
// with at most this many bytes (a short transfer).
constexpr uint32_t kMaxPayload = 64u << 20;

using plat::get_u32;
using plat::put_u32;

}  // namespace plat::wire
