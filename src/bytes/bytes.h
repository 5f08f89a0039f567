// Package bytes: the byte-string types and the small helpers that every codec uses.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace varkoll::bytes {

using Bytes = std::vector<uint8_t>;
using View = std::span<const uint8_t>;

inline Bytes FromString(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Reads the same bytes as characters without copying; the view lives only as long as the bytes it
// views.
inline std::string_view AsString(View v) {
  return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
}
// The reverse view, again without a copy, valid only while s's characters live.
inline View AsView(std::string_view s) { return View(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

inline bool Equal(View a, View b) { return std::ranges::equal(a, b); }

// Concatenation of any number of byte strings.
template <class... V>
Bytes Concat(const V&... parts) {
  Bytes out;
  // The fold adds up all sizes, so there is a single allocation: parts of 2 and 3 bytes reserve 5.
  out.reserve((std::size(parts) + ... + 0));
  (out.insert(out.end(), std::begin(parts), std::end(parts)), ...);
  return out;
}

// A reversed copy: 01 02 03 gives 03 02 01.
inline Bytes Reversed(View v) { return Bytes(v.rbegin(), v.rend()); }

// Fixed-width integers. Big-endian is reading order; little-endian is least significant first.
inline uint16_t BigEndian16(View v) { return static_cast<uint16_t>(v[0] << 8 | v[1]); }
// Needs at least four bytes: 12 34 56 78 gives 0x12345678 here and 0x78563412 from LittleEndian32.
inline uint32_t BigEndian32(View v) {
  return uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | uint32_t(v[3]);
}
inline uint32_t LittleEndian32(View v) {
  return uint32_t(v[3]) << 24 | uint32_t(v[2]) << 16 | uint32_t(v[1]) << 8 | uint32_t(v[0]);
}
// p must have room for two bytes; 0x1234 is written as 12 34.
inline void PutBigEndian16(uint8_t* p, uint16_t x) {
  p[0] = uint8_t(x >> 8);
  p[1] = uint8_t(x);
}
inline void PutBigEndian32(uint8_t* p, uint32_t x) {
  p[0] = uint8_t(x >> 24);
  p[1] = uint8_t(x >> 16);
  p[2] = uint8_t(x >> 8);
  p[3] = uint8_t(x);
}
// 0x12345678 is written as 78 56 34 12.
inline void PutLittleEndian32(uint8_t* p, uint32_t x) {
  p[0] = uint8_t(x);
  p[1] = uint8_t(x >> 8);
  p[2] = uint8_t(x >> 16);
  p[3] = uint8_t(x >> 24);
}

}  // namespace varkoll::bytes
