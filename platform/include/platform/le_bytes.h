// Little-endian 16- and 32-bit words, written and read byte by byte: the one reader and
// writer of every byte layout the system shares with other code (the camera's messages,
// the driver's records, the socket framing), so that no code depends on the host's byte
// order or on the layout of a C++ struct.
#pragma once

#include <cstdint>
#include <vector>

namespace plat {

inline void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Appends the word's bytes to a buffer being built.
inline void append_u16(std::vector<uint8_t>* out, uint16_t v) {
  uint8_t b[2];
  put_u16(b, v);
  out->insert(out->end(), b, b + 2);
}

inline void append_u32(std::vector<uint8_t>* out, uint32_t v) {
  uint8_t b[4];
  put_u32(b, v);
  out->insert(out->end(), b, b + 4);
}

}  // namespace plat
