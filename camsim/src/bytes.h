// Little-endian reading and writing of byte layouts, one byte at a time.
//
// Every message of the camera's protocol is read and written through these helpers, so
// no code depends on the host's byte order or on the layout of a C++ struct. Readers
// take the buffer's length and check bounds before touching a byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/le_bytes.h"

namespace camsim {

using Bytes = std::vector<uint8_t>;

// The words themselves come from the platform's one reader and writer.
using plat::append_u32;
using plat::get_u16;
using plat::get_u32;
using plat::put_u16;
using plat::put_u32;

inline void append_u8(Bytes* out, uint8_t v) { out->push_back(v); }

inline void append_bytes(Bytes* out, const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  out->insert(out->end(), p, p + length);
}

// Appends `text` and its NUL.
inline void append_cstr(Bytes* out, const std::string& text) {
  append_bytes(out, text.data(), text.size());
  out->push_back(0);
}

// A bounded cursor over received bytes. Every read checks that the bytes are there;
// after the first failed read ok() stays false and reads yield zeros / empty texts.
class Reader {
 public:
  Reader(const uint8_t* data, size_t length) : data_(data), length_(length) {}

  bool ok() const { return ok_; }
  size_t left() const { return length_ - pos_; }
  size_t pos() const { return pos_; }
  bool at_end() const { return pos_ == length_; }

  uint32_t u32() {
    if (!ok_ || left() < 4) return fail32();
    uint32_t v = get_u32(data_ + pos_);
    pos_ += 4;
    return v;
  }

  uint8_t u8() {
    if (!ok_ || left() < 1) {
      ok_ = false;
      return 0;
    }
    return data_[pos_++];
  }

  // A NUL-terminated text that must end within the bytes left.
  std::string cstr() {
    if (!ok_) return {};
    const void* nul = std::memchr(data_ + pos_, 0, left());
    if (nul == nullptr) {
      ok_ = false;
      return {};
    }
    size_t n = static_cast<size_t>(static_cast<const uint8_t*>(nul) - (data_ + pos_));
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n + 1;
    return s;
  }

  // The next `n` bytes, or null (and not ok) when fewer are left.
  const uint8_t* take(size_t n) {
    if (!ok_ || left() < n) {
      ok_ = false;
      return nullptr;
    }
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }

 private:
  uint32_t fail32() {
    ok_ = false;
    return 0;
  }
  const uint8_t* data_;
  size_t length_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace camsim
