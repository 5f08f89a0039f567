// Package bcd: the two decimal encodings of the fiscal formats.
//
// `BCD8` is the eight-byte unsigned number of every amount, counter and sequence number:
// least significant byte first, and in each byte the LOWER digit of its pair in the HIGH
// nibble (1234 is 43 21 00 00 00 00 00 00). The packed date-time is ordinary packed decimal
// (most significant first, higher digit in the high nibble): year in two bytes, month, day,
// the byte 0x54, hour, minute, second.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <ctime>
#include <string>
#include <tl/expected.hpp>
#include <utility>

#include "bytes/bytes.h"
#include "errors/errors.h"
#include "fmt/fmt.h"

namespace varkoll::codec::bcd {

extern const errors::Error ErrBadBCDArray;     // "bad bcd array"
extern const errors::Error ErrBadBCDDigit;     // "bad bcd digit"
extern const errors::Error ErrNumberOverflow;  // "number overflow error"
extern const errors::Error ErrBadBCDLength;    // "bad bcd length"
extern const errors::Error ErrBadBCDTime;      // "bad bcd time"

class BCD8;

// Sixteen decimal digits, index 0 the least significant: the work form of addition and
// subtraction. Prints as its 16 bytes.
class Array16 {
 public:
  Array16() = default;
  explicit Array16(const std::array<uint8_t, 16>& digits) : d_(digits) {}

  // The digit sum and the carry out of the 16th digit.
  std::pair<Array16, bool> Add(const Array16& other) const;
  // The digit difference and the final borrow.
  std::pair<Array16, bool> Sub(const Array16& other) const;
  tl::expected<BCD8, errors::Error> ToBCD8() const;
  int Compare(const Array16& other) const;

  const std::array<uint8_t, 16>& Digits() const { return d_; }
  bool operator==(const Array16&) const = default;
  void Format(fmt::State& st, char verb) const;

 private:
  std::array<uint8_t, 16> d_{};
};

class BCD8 {
 public:
  BCD8() = default;
  // The raw bytes as they are, unchecked.
  explicit BCD8(const std::array<uint8_t, 8>& raw) : b_(raw) {}

  // The decimal sum; a carry beyond 16 digits fails with ErrNumberOverflow.
  tl::expected<BCD8, errors::Error> Add(const BCD8& other) const;
  // The decimal difference; a negative result fails with ErrNumberOverflow.
  tl::expected<BCD8, errors::Error> Sub(const BCD8& other) const;
  // 1, -1 or 0 by value (low nibble before high nibble within each byte).
  int Compare(const BCD8& other) const;
  bool IsZero() const;
  void CopyTo(BCD8& dst) const { dst.b_ = b_; }
  // Decimal text without leading zeros, "0" for zero.
  std::string String() const;
  tl::expected<Array16, errors::Error> ToArray16() const;
  // Nibbles are not checked: a nibble above 9 counts with its value.
  uint64_t ToLong() const;
  // The short form: trailing zero bytes removed, byte 0 always kept.
  bytes::Bytes Bytes() const;

  const std::array<uint8_t, 8>& Raw() const { return b_; }
  bool operator==(const BCD8&) const = default;
  // %v %s the decimal text, %q quoted, %x %X the hexadecimal of the text; other verbs the bytes.
  void Format(fmt::State& st, char verb) const;

 private:
  std::array<uint8_t, 8> b_{};
};

// 0 to 8 bytes in BCD8 order; the missing high bytes are zero.
tl::expected<BCD8, errors::Error> NewBCD8(bytes::View data);
// Fails with ErrNumberOverflow itself for 10^16 and above.
tl::expected<BCD8, errors::Error> NewBCD8fromLong(uint64_t value);
// The first up to 8 bytes, zero-extended, as a number; no digit check.
uint64_t BuftoBCD8toLong(bytes::View data);
// Succeeds when every nibble is 0 to 9; the index in the message counts from data's start.
errors::Error CheckBCD(bytes::View data);

using Time = std::chrono::system_clock::time_point;

// The packed date-time of the clock fields as given (no zone conversion). Years above 9999
// keep their last four digits.
std::array<uint8_t, 8> PackTime(const std::tm& fields);
// The packed date-time of t in the local zone; the fraction of a second is dropped.
std::array<uint8_t, 8> PackTime(Time t);
// The local time of a packed date-time; day and second overflow carry as in the calendar.
// Times that Time cannot hold (after 11 April 2262) are refused as an illegal year.
tl::expected<Time, errors::Error> UnpackTime(bytes::View data);
// Succeeds when the packed form of t reads back, that is when its local year lies in 1999 to
// 9999; else the reader's "illegal year %v" on ErrBadBCDTime. Writers of times that are read
// back later check with it, so that nothing is written that cannot be read.
errors::Error CheckPackableTime(Time t);

}  // namespace varkoll::codec::bcd
