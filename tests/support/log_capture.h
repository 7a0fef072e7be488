// Captures the library's trace lines for the life of the object. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines without the "QZLLUSB: " prefix and without the trailing "\n\r".
  std::vector<std::string> Texts() const;
  // Whole lines as built.
  std::vector<std::string> Lines() const;
  bool Contains(const std::string& text) const;  // some text equals `text`
  void Clear();

 private:
  static void Sink(const char* line, size_t length, void* context);
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
