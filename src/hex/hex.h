// Package hex: the one hexadecimal encoder and decoder of the system.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace varkoll::hex {

// Lower-case hexadecimal, two digits per byte.
std::string Encode(std::span<const uint8_t> data);
// Upper-case hexadecimal, two digits per byte.
std::string EncodeUpper(std::span<const uint8_t> data);
// Appends the lower- or upper-case hexadecimal of data to out.
void AppendTo(std::string& out, std::span<const uint8_t> data, bool upper = false);

// Parses hexadecimal text of either case. Fails on an odd length ("odd length hex string")
// or a byte that is not a hexadecimal digit ("invalid byte: U+0067 'g'"); the failure text
// is returned as the error value.
tl::expected<std::vector<uint8_t>, std::string> Decode(std::string_view text);

}  // namespace varkoll::hex
