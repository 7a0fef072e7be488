// Trace facility of the library.
//
// A line is "QZLLUSB: " + the formatted text + "\n\r", at most 127 characters. The
// library builds every line and hands it to the sink, which drops it by default. Tests
// install a sink to read the lines; the environment variable QZLLUSB_TRACE=1 sends them
// to stderr. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kLogLevelDefault = 4;
constexpr uint32_t kLogLevelTransportMemory = 0;

// printf-style arguments; `level` and `reserved` do not change the line.
void _LogMessage(uint32_t level, uint32_t reserved, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Shorthand used by the call sites: level 4.
#define QZ_LOG(...) _LogMessage(kLogLevelDefault, 0, __VA_ARGS__)

namespace camlink {

// A 32-bit value for a "%ld" of a trace line. The library's values are 32-bit words and
// its lines were laid down for a 32-bit long: a word of 2^31 or more prints negative
// there, and does here too.
inline long AsLong(uint32_t value) { return static_cast<long>(static_cast<int32_t>(value)); }

// Receives each finished line (NUL-terminated, `length` bytes without the NUL).
using TraceSink = void (*)(const char* line, size_t length, void* context);
// Installs a sink (null restores the default: drop, or stderr with QZLLUSB_TRACE=1).
void set_trace_sink(TraceSink sink, void* context);

}  // namespace camlink
