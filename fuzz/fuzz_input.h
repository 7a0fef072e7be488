// The fuzzer's bytes, read from two ends: the device side takes what it answers from the
// front, the driving side takes its choices (which operation, which arguments) from the
// back, so that a mutation of one rarely shifts the other. Once the two ends meet every
// read yields zeros and empty() is true.
//
// Thread-safety: all reads take a lock, so a device served from several threads may
// share one input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/le_bytes.h"

namespace fuzz {

using Bytes = std::vector<uint8_t>;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), front_(0), back_(size) {}

  bool empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return front_ >= back_;
  }

  // ---- Front: the device's answers ----
  uint8_t byte() {
    std::lock_guard<std::mutex> lock(mutex_);
    return front_ < back_ ? data_[front_++] : 0;
  }
  // Multi-byte values are little-endian. (Each read is its own statement: the order of
  // two calls inside one expression is unspecified, and every compiler must read the same
  // input the same way.)
  uint16_t u16() {
    const uint16_t low = byte();
    const uint16_t high = byte();
    return static_cast<uint16_t>(low | (high << 8));
  }
  uint32_t u32() {
    const uint32_t low = u16();
    const uint32_t high = u16();
    return low | (high << 16);
  }
  // `n` bytes; zeros once the input is used up.
  void fill(uint8_t* out, size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < n; ++i) out[i] = front_ < back_ ? data_[front_++] : 0;
  }
  // Up to `n` bytes (fewer when the input ends).
  Bytes bytes(size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t take = n < back_ - front_ ? n : back_ - front_;
    Bytes out(data_ + front_, data_ + front_ + take);
    front_ += take;
    return out;
  }
  // A text of at most `max` characters: bytes up to a NUL (consumed) or the limit.
  std::string text(size_t max) {
    std::string s;
    while (s.size() < max) {
      const uint8_t c = byte();
      if (c == 0) break;
      s.push_back(static_cast<char>(c));
    }
    return s;
  }

  // ---- Back: the driver's choices ----
  uint8_t choice() {
    std::lock_guard<std::mutex> lock(mutex_);
    return front_ < back_ ? data_[--back_] : 0;
  }
  uint32_t choice_u16() {
    const uint32_t low = choice();
    const uint32_t high = choice();
    return low | (high << 8);
  }
  uint32_t choice_u32() {
    const uint32_t low = choice_u16();
    const uint32_t high = choice_u16();
    return low | (high << 16);
  }
  // A value in [0, n); n > 0.
  uint32_t pick(uint32_t n) { return choice() % n; }

 private:
  mutable std::mutex mutex_;
  const uint8_t* data_;
  size_t front_;
  size_t back_;
};

// Byte layouts are built and read with the platform's one reader and writer.
using plat::append_u32;
using plat::get_u16;
using plat::get_u32;
using plat::put_u16;
using plat::put_u32;

// Stops the run with a message: a broken invariant is a finding like a crash.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

}  // namespace fuzz
