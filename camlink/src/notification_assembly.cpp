// Reassembly of notification messages from interrupt pieces (see notification_assembly.h).
#include "notification_assembly.h"

#include <cstring>

#include "notification.h"
#include "trace.h"

namespace {

// The little-endian word at `offset` of a piece of `n` bytes; bytes past the piece's
// end count as zero (the interrupt buffer holds zeros there).
uint32_t PieceWord(const uint8_t* piece, uint32_t n, uint32_t offset) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    if (offset + i < n) value |= static_cast<uint32_t>(piece[offset + i]) << (8 * i);
  }
  return value;
}

}  // namespace

PieceOutcome MessageAssembler::Take(const uint8_t* piece, uint32_t n, unsigned long deviceValue) {
  if (n == 0) return PieceOutcome::kIgnored;
  const uint32_t messageLength = PieceWord(piece, n, 8);
  QZ_LOG("pHeader->MessageLength(%ld) ", camlink::AsLong(messageLength));
  // Not a notification: ignored, also in the middle of a message being assembled.
  if (n >= kNotificationHeaderSize && messageLength == 0) return PieceOutcome::kIgnored;
  return Add(piece, n, deviceValue) ? PieceOutcome::kComplete : PieceOutcome::kPartial;
}

bool MessageAssembler::Add(const uint8_t* piece, uint32_t n, unsigned long deviceValue) {
  if (headerPending_) {
    msaSize_ = PieceWord(piece, n, 0);
    headerPending_ = false;
  }
  if (totalCount_ == 0) {
    if (n >= kNotificationHeaderSize) {
      msaSize_ = PieceWord(piece, n, 8);
    } else {
      headerPending_ = true;
      msaSize_ = kNotificationHeaderSize;
    }
  }
  QZ_LOG("We receive an interrupt from 0x%lX", deviceValue);
  QZ_LOG("Notification ");
  if (!overflow_ && totalCount_ + n <= kNotificationMessageMax) {
    std::memcpy(buffer_ + totalCount_, piece, n);
  } else {
    overflow_ = true;
  }
  totalCount_ += n;
  if (totalCount_ < msaSize_) {
    QZ_LOG("msaSize(%ld) totalCount(%ld) ", static_cast<long>(msaSize_),
           static_cast<long>(totalCount_));
    return false;
  }
  completeLength_ = totalCount_;
  discarded_ = overflow_;
  msaSize_ = 0;
  totalCount_ = 0;
  overflow_ = false;
  headerPending_ = false;
  return true;
}
