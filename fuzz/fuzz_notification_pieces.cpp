// Fuzz target: interrupt-pipe pieces as the camera sends them, into the interrupt
// thread's message assembly and on to the delivery of complete messages.
//
// Input: a sequence of pieces, each one length byte (1 + b % 64 bytes follow; the last
// piece may be shorter) and its bytes. Each piece goes through MessageAssembler::Take
// exactly as the interrupt thread hands it over: in a 64-byte interrupt buffer that is
// zero beyond the piece.
//
// Checked besides memory safety:
//   - a piece is ignored only when it holds a header whose MessageLength is 0;
//   - a complete message kept whole is exactly the bytes of the pieces taken since the
//     previous one, and is at most 64 bytes long; a discarded one is longer than that;
//   - delivery hands the callback the event code of bytes 4..7 and the bytes after the
//     12-byte header, never more.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "camlink/qzLLCommObject.h"
#include "demem.h"
#include "fuzz_input.h"
#include "notification.h"
#include "notification_assembly.h"

namespace {

struct Delivered {
  bool called = false;
  uint32_t eventCode = 0;
  std::vector<uint8_t> data;
};

uint32_t Callback(uint32_t eventCode, const void* data, uint32_t length, uintptr_t userData) {
  auto* out = reinterpret_cast<Delivered*>(userData);
  out->called = true;
  out->eventCode = eventCode;
  const auto* bytes = static_cast<const uint8_t*>(data);
  out->data.assign(bytes, bytes + length);  // touches every byte handed over
  return 0;
}

void Deliver(qzLLCommObject* object, const uint8_t* message, uint32_t length) {
  // The queue holds each message in a DEmem block of its exact length.
  uint8_t* block = DEmem_Malloc(length);
  if (block == nullptr) fuzz::fail("DEmem_Malloc");
  std::memcpy(block, message, length);
  Delivered delivered;
  object->_SetNotificationCB(Callback, reinterpret_cast<uintptr_t>(&delivered));
  qzLLCommObject::_DeliverNotification(object, block, DEmem_GetSize(block));
  if (length >= kNotificationHeaderSize) {
    if (!delivered.called) fuzz::fail("complete message not delivered");
    if (delivered.eventCode != fuzz::get_u32(message + 4)) fuzz::fail("wrong event code");
    if (delivered.data !=
        std::vector<uint8_t>(message + kNotificationHeaderSize, message + length)) {
      fuzz::fail("wrong event data");
    }
  } else if (delivered.called) {
    fuzz::fail("message without header delivered");
  }
  DEmem_Free(block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qzLLCommObject* const object = QZLL_GetObject();
  uint8_t assembly[kNotificationMessageMax] = {};
  uint8_t interrupt[kNotificationMessageMax] = {};
  MessageAssembler assembler(assembly);
  std::vector<uint8_t> since;  // bytes taken since the last complete message

  size_t pos = 0;
  while (pos < size) {
    const uint32_t wanted = 1 + data[pos++] % kNotificationMessageMax;
    if (pos >= size) break;
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(wanted, size - pos));
    std::memcpy(interrupt, data + pos, n);
    pos += n;

    const PieceOutcome outcome = assembler.Take(interrupt, n, 0);
    const bool header = n >= kNotificationHeaderSize;
    if (outcome == PieceOutcome::kIgnored) {
      if (!header || fuzz::get_u32(interrupt + 8) != 0) fuzz::fail("notification ignored");
    } else {
      if (header && fuzz::get_u32(interrupt + 8) == 0) fuzz::fail("non-notification taken");
      since.insert(since.end(), interrupt, interrupt + n);
    }
    if (outcome == PieceOutcome::kComplete) {
      if (assembler.completeLength() != since.size()) fuzz::fail("wrong message length");
      if (assembler.discarded()) {
        if (since.size() <= kNotificationMessageMax) fuzz::fail("short message discarded");
      } else {
        if (since.size() > kNotificationMessageMax) fuzz::fail("long message kept");
        if (!std::equal(since.begin(), since.end(), assembler.buffer())) {
          fuzz::fail("message bytes differ from the pieces");
        }
        Deliver(object, assembler.buffer(), static_cast<uint32_t>(since.size()));
      }
      since.clear();
    }
    std::memset(interrupt, 0, n);  // as the interrupt thread clears its buffer
  }
  return 0;
}
