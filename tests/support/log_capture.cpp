/*
 * Collects every trace line the library emits while the object lives. The constructor installs
 * Sink with this object as its context, the destructor removes it, and Sink appends each line
 * under the mutex. Texts strips the prefix and trailer from a copy taken by Lines, and Contains
 * compares whole stripped texts for equality.
 */
#include "support/log_capture.h"

#include "trace.h"

namespace testsupport {

namespace {
constexpr const char kPrefix[] = "QZLLUSB: ";
// Length without the terminating zero, so the compare and erase cover just the prefix characters.
constexpr size_t kPrefixLength = sizeof kPrefix - 1;
}  // namespace

LogCapture::LogCapture() { camlink::set_trace_sink(&LogCapture::Sink, this); }
LogCapture::~LogCapture() { camlink::set_trace_sink(nullptr, nullptr); }

void LogCapture::Sink(const char* line, size_t length, void* context) {
  auto* self = static_cast<LogCapture*>(context);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->lines_.emplace_back(line, length);
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::Texts() const {
  std::vector<std::string> texts;
  for (const std::string& line : Lines()) {
    std::string t = line;
    if (t.compare(0, kPrefixLength, kPrefix) == 0) t.erase(0, kPrefixLength);
    if (t.size() >= 2 && t.compare(t.size() - 2, 2, "\n\r") == 0) t.resize(t.size() - 2);
    texts.push_back(std::move(t));
  }
  return texts;
}

bool LogCapture::Contains(const std::string& text) const {
  for (const std::string& t : Texts()) {
    if (t == text) return true;
  }
  return false;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

}  // namespace testsupport
