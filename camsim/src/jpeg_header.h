// The header part of a JPEG file: what a viewer needs before the compressed image data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace camsim {

// Length of the JPEG header in `data` (the first `length` bytes of a file): up to and
// including the start-of-scan segment header. Returns 0 when the data does not begin
// with a start-of-image marker, and `length` when no start-of-scan segment ends within
// the data (a truncated or malformed header is sent as far as it goes). Every read is
// bounded by `length`: file contents are outside input.
size_t jpeg_header_length(const uint8_t* data, size_t length);

}  // namespace camsim
