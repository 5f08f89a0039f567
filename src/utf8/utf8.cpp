/*
 * Hand-written UTF-8 decoding and encoding. ValidLength checks one encoded sequence, and
 * DecodeRune, RuneCount and TrimSpace build on it, treating each invalid byte as one unit that
 * decodes to kRuneError. AppendRune goes the other way and replaces code points that UTF-8 may not
 * carry.
 */
#include "utf8/utf8.h"

namespace varkoll::utf8 {

// i must be below s.size(). Returns 0 for an invalid lead byte, a missing or out-of-range
// continuation, or a cut-off sequence. C0, C1 and F5 and above are never leads. Narrowed
// second-byte ranges reject overlong forms (E0, F0), surrogates (ED) and values above 10FFFF (F4);
// for example ED A0 80 gives 0.
size_t ValidLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i + k < s.size() && b(k) >= lo && b(k) <= hi;
  };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Invalid input gives kRuneError and a length of 1, so callers always move forward. For example C3
// A9 gives (0x03 << 6) | 0x29 = 0xE9.
size_t DecodeRune(std::string_view s, size_t i, char32_t& r) {
  const size_t len = ValidLength(s, i);
  const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: r = b(0); return 1;
    case 2: r = (b(0) & 0x1F) << 6 | (b(1) & 0x3F); return 2;
    case 3: r = (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F); return 3;
    case 4: r = (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F); return 4;
    default: r = kRuneError; return 1;
  }
}

// Each invalid byte counts as one rune; for example "a\xFFb" counts 3.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    const size_t len = ValidLength(s, i);
    i += len == 0 ? 1 : len;
  }
  return n;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values above 10FFFF are turned into kRuneError before encoding.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Unicode white space: the ASCII tab to carriage return and space, NEL, no-break space, ogham
// space, U+2000 to U+200A, line and paragraph separators, narrow no-break space, medium
// mathematical space and ideographic space.
bool IsSpace(char32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  // Returns a view into s. first stays s.size() until a non-space is seen, and end is one past the
  // last one. Invalid bytes count as non-space and are kept. Empty or all-space input gives an
  // empty view.
  size_t first = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t r = kRuneError;
    const size_t valid = ValidLength(s, i);
    const size_t n = DecodeRune(s, i, r);
    if (valid == 0 || !IsSpace(r)) {
      if (first == s.size()) first = i;
      end = i + n;
    }
    i += n;
  }
  return first == s.size() ? std::string_view() : s.substr(first, end - first);
}

}  // namespace varkoll::utf8
