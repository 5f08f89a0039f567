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

}  // namespace varkoll::utf8
