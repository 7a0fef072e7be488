// Reassembly of notification messages from the pieces of the interrupt pipe: the step
// the interrupt thread runs on every completed interrupt transfer.
//
// A message may arrive whole or in pieces; a piece shorter than the 12-byte header
// leaves the expected size open until the next piece, whose first four bytes are then
// the header's MessageLength. A piece of 12 bytes or more whose MessageLength is 0 is
// not a notification and is ignored, also in the middle of a message being assembled.
// A message longer than the assembly buffer is followed to its announced end, so that
// the next message starts in step, but its bytes are not kept.
//
// Bytes of a piece are read only within its length; a header field that lies beyond
// the end of a short piece reads as zero.
//
// Thread-safety: none; one assembler belongs to one interrupt thread.
#pragma once

#include <cstdint>

enum class PieceOutcome {
  kIgnored,   // not a notification (or an empty piece): nothing changed
  kPartial,   // added; the message continues in a later piece
  kComplete,  // added; the message is complete (see completeLength() and discarded())
};

class MessageAssembler {
 public:
  // `buffer` holds kNotificationMessageMax bytes and is borrowed for the assembler's life.
  explicit MessageAssembler(uint8_t* buffer) : buffer_(buffer) {}

  // Takes one interrupt transfer of `n` bytes (at most kNotificationMessageMax).
  // `deviceValue` only names the device in the trace. After kComplete the message is in
  // buffer()[0..completeLength()) unless discarded() says it could not be kept; it stays
  // there until the next piece is taken.
  PieceOutcome Take(const uint8_t* piece, uint32_t n, unsigned long deviceValue);

  const uint8_t* buffer() const { return buffer_; }
  uint64_t completeLength() const { return completeLength_; }
  bool discarded() const { return discarded_; }

 private:
  bool Add(const uint8_t* piece, uint32_t n, unsigned long deviceValue);

  uint8_t* buffer_;
  uint64_t totalCount_ = 0;  // wide: a corrupt MessageLength must not make it wrap
  uint64_t msaSize_ = 0;
  bool headerPending_ = false;
  bool overflow_ = false;
  uint64_t completeLength_ = 0;
  bool discarded_ = false;
};
