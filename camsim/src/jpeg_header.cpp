// Walks the marker segments of a JPEG file up to the start of the scan.
#include "jpeg_header.h"

namespace camsim {

namespace {
constexpr uint8_t kMarkerPrefix = 0xFF;
constexpr uint8_t kStartOfImage = 0xD8;
constexpr uint8_t kEndOfImage = 0xD9;
constexpr uint8_t kStartOfScan = 0xDA;
constexpr uint8_t kTem = 0x01;

// Markers without a length field.
bool standalone(uint8_t marker) { return marker == kTem || (marker >= 0xD0 && marker <= 0xD7); }
}  // namespace

size_t jpeg_header_length(const uint8_t* data, size_t length) {
  if (length < 2 || data[0] != kMarkerPrefix || data[1] != kStartOfImage) return 0;
  size_t pos = 2;
  while (pos < length) {
    if (data[pos] != kMarkerPrefix) return length;  // not a marker: malformed
    // Any number of fill bytes may precede a marker code.
    while (pos < length && data[pos] == kMarkerPrefix) ++pos;
    if (pos >= length) return length;
    const uint8_t marker = data[pos++];
    if (marker == kEndOfImage) return length;
    if (standalone(marker)) continue;
    if (length - pos < 2) return length;
    const size_t segment = (static_cast<size_t>(data[pos]) << 8) | data[pos + 1];
    if (segment < 2) return length;  // the length field counts itself
    if (segment > length - pos) return length;
    pos += segment;
    if (marker == kStartOfScan) return pos;
  }
  return length;
}

}  // namespace camsim
