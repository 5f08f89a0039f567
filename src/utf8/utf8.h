// Package utf8: the one UTF-8 decoder and encoder of the system, with Go's rules: a byte
// that does not start a valid sequence (overlong forms and surrogates included) counts as
// one character, U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varkoll::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

// The length of the valid sequence at s[i], or 0 when none starts there. i < s.size().
size_t ValidLength(std::string_view s, size_t i);
// Decodes the character at s[i] into r and gives its length (at least 1); an invalid byte
// gives kRuneError and 1. i < s.size().
size_t DecodeRune(std::string_view s, size_t i, char32_t& r);
// The number of characters of s, each invalid byte counting as one.
size_t RuneCount(std::string_view s);
void AppendRune(std::string& out, char32_t r);

// Unicode white space: blank, tab, LF, VT, FF, CR, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpace(char32_t r);
// s without the white space at both ends; an invalid byte is no white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace varkoll::utf8
