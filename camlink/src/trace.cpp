/*
 * Formats trace lines and hands each one to an installed sink, or else to stderr when the
 * QZLLUSB_TRACE switch is set, or else drops it. One process-wide slot keeps the sink and its
 * context behind a mutex: each line is built outside the lock and delivered inside it.
 */
#include "trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/environment.h"

namespace {

// Both buffers hold 128 bytes: at most 127 characters and the NUL.
constexpr size_t kTraceBufferSize = 128;

struct SinkSlot {
  std::mutex mutex;
  camlink::TraceSink sink = nullptr;
  void* context = nullptr;
};

SinkSlot& slot() {
  static SinkSlot s;
  return s;
}

bool trace_to_stderr() {
  // Read once, at the first traced line; later changes to the environment have no effect.
  static const bool enabled = plat::environment_switch("QZLLUSB_TRACE");
  return enabled;
}

}  // namespace

void _LogMessage(uint32_t /*level*/, uint32_t /*reserved*/, const char* format, ...) {
  char text[kTraceBufferSize];
  va_list args;
  va_start(args, format);
  // vsnprintf never writes past the buffer and cuts the text to 127 characters.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = std::vsnprintf(text, sizeof text, format, args);
#pragma GCC diagnostic pop
  va_end(args);
  if (n < 0) text[0] = '\0';

  char line[kTraceBufferSize];
  int m = std::snprintf(line, sizeof line, "QZLLUSB: %s\n\r", text);
  if (m < 0) return;
  // Example: a 120-character text gives m = 131, so length is clamped to 127 and the line loses
  // its ending.
  size_t length = static_cast<size_t>(m) < sizeof line ? static_cast<size_t>(m) : sizeof line - 1;

  SinkSlot& s = slot();
  // The sink runs with the mutex held, so it must not trace through _LogMessage, because
  // std::mutex is not recursive.
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.sink != nullptr) {
    s.sink(line, length, s.context);
  } else if (trace_to_stderr()) {
    std::fwrite(line, 1, length, stderr);
  }
}

namespace camlink {

void set_trace_sink(TraceSink sink, void* context) {
  SinkSlot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.sink = sink;
  s.context = context;
}

}  // namespace camlink
