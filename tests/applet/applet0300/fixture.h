// Hand-built drive records: every field written at its offset, the numbers as BCD8.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "bytes/bytes.h"
#include "codec/bcd/bcd.h"
#include "errors/errors.h"
#include "hex/hex.h"

namespace varkoll::applet::applet0300::testing {

// Times print in the local zone: the tests read them in UTC.
inline const bool kZonePinned = [] {
  // Setting TZ and then calling tzset makes the C library re-read the zone; this runs during
  // static initialisation, before any test body.
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

// value() throws on malformed hex, so a typo in a fixture fails the test at once.
inline bytes::Bytes H(std::string_view s) { return hex::Decode(s).value(); }

// The newest context message of an error chain.
inline std::string Message(const errors::Error& err) {
  // Returns an empty string when the error is not a chain or carries no messages.
  auto* chain = err.AsChain();
  return chain && !chain->Messages().empty() ? chain->Messages().back() : std::string();
}

// A record under construction: fields are written at their offsets.
struct Record {
  bytes::Bytes b;
  explicit Record(size_t n) : b(n) {}
  // Overwrites bytes at offset without resizing; offset plus the decoded length must stay within
  // b.
  Record& Put(size_t offset, std::string_view hexText) {
    auto v = H(hexText);
    std::copy(v.begin(), v.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
    return *this;
  }
  Record& Number(size_t offset, size_t length, uint64_t value) {
    // Copies the first length bytes of the BCD8 encoding of value, so that encoding must have at
    // least length bytes.
    auto raw = codec::bcd::NewBCD8fromLong(value).value().Raw();
    std::copy_n(raw.begin(), length, b.begin() + static_cast<std::ptrdiff_t>(offset));
    return *this;
  }
};

inline constexpr std::string_view kTID = "555a000000001234";    // UZ000000001234
inline constexpr std::string_view kTime1 = "2023070554090807";  // 2023-07-05 09:08:07
inline constexpr std::string_view kTime2 = "2024123154235958";  // 2024-12-31 23:59:58
inline constexpr std::string_view kNoTime = "0000000000000000";

inline Record GoodInfo() {
  // 52 bytes: three 3-byte memory sizes, four 2-byte counts, the first-receipt and current times
  // at 17 and 25, an 8-byte receipt sequence at 33, the type at 41, the version at 42 and the
  // terminal ID at 44.
  Record r(52);
  r.Number(0, 3, 123456).Number(3, 3, 2048).Number(6, 3, 512);
  r.Number(9, 2, 12).Number(11, 2, 9999).Number(13, 2, 3).Number(15, 2, 500);
  r.Put(17, kTime1).Put(25, kTime2).Number(33, 8, 1234567890123ULL);
  r.Put(41, "04").Put(42, "0325").Put(44, kTID);
  return r;
}

inline Record GoodFiscalMemory() {
  // 80 bytes: terminal ID, receipt sequence, current time at 16, first receipt time at 24, then
  // six 8-byte accumulated totals starting at 32.
  Record r(80);
  r.Put(0, kTID).Number(8, 8, 77).Put(16, kTime2).Put(24, kTime1);
  for (int i = 0; i < 6; ++i) r.Number(32 + 8 * i, 8, 1000 + i);
  return r;
}

inline Record GoodReceipt() {
  // 50 bytes: the sale flag, three 6-byte totals, then the header from 19 on: time, sequence,
  // count, number, type at 39, version at 40 and terminal ID at 42.
  Record r(50);
  r.Put(0, "00").Number(1, 6, 150000).Number(7, 6, 25000).Number(13, 6, 18750);
  r.Put(19, kTime1).Number(27, 8, 4242).Number(35, 2, 17).Number(37, 2, 9);
  r.Put(39, "01").Put(40, "0321").Put(42, kTID);
  return r;
}

inline Record GoodZReport() {
  // 87 bytes: the sale and refund groups, each a count plus three totals, fill 0 to 39; the header
  // starts at 40 with the open time, first and last sequence, close time at 64, count, number,
  // type at 76, version at 77 and terminal ID at 79.
  Record r(87);
  r.Number(0, 2, 10).Number(2, 6, 100).Number(8, 6, 200).Number(14, 6, 30);
  r.Number(20, 2, 2).Number(22, 6, 40).Number(28, 6, 50).Number(34, 6, 6);
  r.Put(40, kTime1).Number(48, 8, 1001).Number(56, 8, 1012).Put(64, kTime2);
  r.Number(72, 2, 12).Number(74, 2, 7).Put(76, "03").Put(77, "0321").Put(79, kTID);
  return r;
}

}  // namespace varkoll::applet::applet0300::testing
