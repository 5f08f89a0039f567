/*
 * Implements BCD8 numbers and packed date-times. Sums and differences go through Array16: each
 * BCD8 unpacks into 16 digits, least significant first, the digits are added or subtracted with a
 * carry, and the result is packed back. Packed times convert to and from local clock time through
 * localtime_r and mktime. The year must be 1999 to 9999 both when a time is read and when it is
 * checked for writing.
 */
#include "codec/bcd/bcd.h"

#include <algorithm>

#include "codec/text_form.h"
#include "errors/result.h"

namespace varkoll::codec::bcd {

const errors::Error ErrBadBCDArray = errors::New("bad bcd array");
const errors::Error ErrBadBCDDigit = errors::New("bad bcd digit");
const errors::Error ErrNumberOverflow = errors::New("number overflow error");
const errors::Error ErrBadBCDLength = errors::New("bad bcd length");
const errors::Error ErrBadBCDTime = errors::New("bad bcd time");

namespace {

// Bytes in a BCD8, and the most that input copies take.
constexpr size_t kMaxBytes = 8;
constexpr uint64_t kLimit = 10'000'000'000'000'000ULL;  // 10^16: the first value without a BCD8 form
// The fixed byte between day and hour in a packed date-time.
constexpr uint8_t kTimeMark = 0x54;
constexpr int kFirstYear = 1999;
constexpr int kLastYear = 9999;

uint8_t Hi(uint8_t b) { return b >> 4; }
uint8_t Lo(uint8_t b) { return b & 0x0F; }

// Ordinary packed decimal of 0..99: tens high, units low.
uint8_t PackPair(int v) { return static_cast<uint8_t>((v / 10 % 10) << 4 | v % 10); }
// No digit check here; UnpackTime runs CheckBCD on the bytes first.
int UnpackPair(uint8_t b) { return Hi(b) * 10 + Lo(b); }

}  // namespace

// --- Array16 ---------------------------------------------------------------------------

std::pair<Array16, bool> Array16::Add(const Array16& other) const {
  // Digit-wise addition from the least significant digit up: 9999999999999999 + 1 gives sixteen
  // zeros with a carry of true.
  Array16 r;
  int carry = 0;
  for (size_t i = 0; i < 16; ++i) {
    int s = carry + d_[i] + other.d_[i];
    r.d_[i] = static_cast<uint8_t>(s % 10);
    carry = s / 10;
  }
  return {r, carry != 0};
}

// 0 - 1 borrows through every digit, which gives sixteen 9s and a borrow of true.
std::pair<Array16, bool> Array16::Sub(const Array16& other) const {
  Array16 r;
  int borrow = 0;
  for (size_t i = 0; i < 16; ++i) {
    int d = int(d_[i]) - int(other.d_[i]) - borrow;
    borrow = d < 0 ? 1 : 0;
    r.d_[i] = static_cast<uint8_t>(d < 0 ? d + 10 : d);
  }
  return {r, borrow != 0};
}

// Repacks digit 2i into byte i's high nibble and digit 2i+1 into its low nibble, the inverse of
// ToArray16. Digits above 9 fail, since an Array16 may be built from any bytes.
tl::expected<BCD8, errors::Error> Array16::ToBCD8() const {
  std::array<uint8_t, 8> raw{};
  for (size_t i = 0; i < 8; ++i) {
    uint8_t lo = d_[2 * i], hi = d_[2 * i + 1];
    if (lo > 9 || hi > 9) return tl::unexpected(errors::Wrapf(ErrBadBCDArray, "not a bcd array %x", *this));
    raw[i] = static_cast<uint8_t>(lo << 4 | hi);
  }
  return BCD8(raw);
}

int Array16::Compare(const Array16& other) const {
  // Compares from the most significant digit, index 15, down.
  for (size_t i = 16; i-- > 0;) {
    if (d_[i] != other.d_[i]) return d_[i] > other.d_[i] ? 1 : -1;
  }
  return 0;
}

void Array16::Format(fmt::State& st, char verb) const { fmt::FormatBytes(st, verb, d_); }

// --- BCD8 ------------------------------------------------------------------------------

tl::expected<BCD8, errors::Error> NewBCD8(bytes::View data) {
  // Up to 8 bytes, zero-extended at the high end: 43 21 gives 1234, and empty data gives zero.
  if (data.size() > kMaxBytes) {
    return tl::unexpected(errors::Wrapf(ErrBadBCDLength, "bad bcd number len %v, should be %v or less",
                                        data.size(), kMaxBytes));
  }
  if (auto err = CheckBCD(data)) return tl::unexpected(errors::Wrapf(err, "not a bcd number %x", data));
  std::array<uint8_t, 8> raw{};
  std::copy(data.begin(), data.end(), raw.begin());
  return BCD8(raw);
}

tl::expected<BCD8, errors::Error> NewBCD8fromLong(uint64_t value) {
  // At most 16 digits: 10^16 would need a 17th.
  if (value >= kLimit) return tl::unexpected(ErrNumberOverflow);
  std::array<uint8_t, 8> raw{};
  for (size_t k = 0; value > 0; ++k, value /= 10) {
    auto digit = static_cast<uint8_t>(value % 10);
    // Even digit positions go into the high nibble. 1234 fills byte 0 with 0x40, then 0x43, and
    // byte 1 with 0x20, then 0x21.
    raw[k / 2] |= k % 2 == 0 ? static_cast<uint8_t>(digit << 4) : digit;
  }
  return BCD8(raw);
}

uint64_t BuftoBCD8toLong(bytes::View data) {
  std::array<uint8_t, 8> raw{};
  // Longer input is cut to its first 8 bytes.
  std::copy_n(data.begin(), std::min(data.size(), kMaxBytes), raw.begin());
  return BCD8(raw).ToLong();
}

errors::Error CheckBCD(bytes::View data) {
  for (size_t i = 0; i < data.size(); ++i) {
    // A byte 0x4A at index 1 fails with "not a bcd digit at 1: 4a".
    if (Hi(data[i]) > 9 || Lo(data[i]) > 9) {
      return errors::Wrapf(ErrBadBCDDigit, "not a bcd digit at %v: %02x", i, data[i]);
    }
  }
  return nullptr;
}

namespace {

// Digit arithmetic shared by Add and Sub: op gives the result digits and the carry or borrow.
template <class Op>
tl::expected<BCD8, errors::Error> Arith(const BCD8& a, const BCD8& b, Op op, const char* overflow) {
  VK_TRY_ASSIGN(auto x, a.ToArray16());
  VK_TRY_ASSIGN(auto y, b.ToArray16());
  auto [digits, out] = op(x, y);
  // A conversion error is reported before overflow, and subtraction below zero also wraps
  // ErrNumberOverflow.
  auto r = digits.ToBCD8();
  if (!r) return tl::unexpected(errors::Wrapf(r.error(), "failed to convert array %x to bcd number", digits));
  if (out) return tl::unexpected(errors::Wrapf(ErrNumberOverflow, overflow, a, b));
  return r;
}

}  // namespace

tl::expected<BCD8, errors::Error> BCD8::Add(const BCD8& other) const {
  return Arith(
      *this, other, [](const Array16& x, const Array16& y) { return x.Add(y); }, "overflow after %v + %v");
}

tl::expected<BCD8, errors::Error> BCD8::Sub(const BCD8& other) const {
  return Arith(
      *this, other, [](const Array16& x, const Array16& y) { return x.Sub(y); }, "underflow after %v - %v");
}

int BCD8::Compare(const BCD8& other) const {
  for (size_t i = 8; i-- > 0;) {
    // Byte 7 holds the most significant pair, and its low nibble is the higher digit, so it is
    // compared first.
    if (Lo(b_[i]) != Lo(other.b_[i])) return Lo(b_[i]) > Lo(other.b_[i]) ? 1 : -1;
    if (Hi(b_[i]) != Hi(other.b_[i])) return Hi(b_[i]) > Hi(other.b_[i]) ? 1 : -1;
  }
  return 0;
}

bool BCD8::IsZero() const {
  return std::all_of(b_.begin(), b_.end(), [](uint8_t b) { return b == 0; });
}

std::string BCD8::String() const {
  std::string out;
  for (size_t i = 8; i-- > 0;) {
    for (uint8_t nibble : {Lo(b_[i]), Hi(b_[i])}) {
      // Skips leading zeros from the top: 43 21 00.. prints "1234".
      if (out.empty() && nibble == 0) continue;
      out += std::to_string(nibble);
    }
  }
  return out.empty() ? "0" : out;
}

tl::expected<Array16, errors::Error> BCD8::ToArray16() const {
  std::array<uint8_t, 16> d{};
  for (size_t i = 0; i < 8; ++i) {
    if (Hi(b_[i]) > 9 || Lo(b_[i]) > 9) {
      return tl::unexpected(errors::Wrapf(ErrBadBCDDigit, "failed to convert bcd number %x to array", *this));
    }
    d[2 * i] = Hi(b_[i]);
    d[2 * i + 1] = Lo(b_[i]);
  }
  return Array16(d);
}

uint64_t BCD8::ToLong() const {
  uint64_t v = 0;
  uint64_t weight = 1;
  // Per byte, the high nibble is the units and the low nibble the tens: 0x43 is 34 and 0x21 is 12
  // times 100, which gives 1234.
  for (size_t i = 0; i < 8; ++i, weight *= 100) v += (Hi(b_[i]) + 10ULL * Lo(b_[i])) * weight;
  return v;
}

bytes::Bytes BCD8::Bytes() const {
  size_t n = 8;
  while (n > 1 && b_[n - 1] == 0) --n;
  return bytes::Bytes(b_.begin(), b_.begin() + static_cast<std::ptrdiff_t>(n));
}

void BCD8::Format(fmt::State& st, char verb) const { FormatTextForm(st, verb, String(), b_); }

// --- packed date-time ------------------------------------------------------------------

std::array<uint8_t, 8> PackTime(const std::tm& f) {
  // Only the last four digits of the year are kept, and month becomes 1-based: 2024 packs as 20
  // 24.
  int year = (f.tm_year + 1900) % 10000;
  return {PackPair(year / 100), PackPair(year % 100), PackPair(f.tm_mon + 1), PackPair(f.tm_mday), kTimeMark,
          PackPair(f.tm_hour),  PackPair(f.tm_min),   PackPair(f.tm_sec)};
}

std::array<uint8_t, 8> PackTime(Time t) {
  // floor rounds times before the epoch down rather than toward zero, so the packed second is the
  // one the time lies in.
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm f{};
  localtime_r(&secs, &f);
  return PackTime(f);
}

errors::Error CheckPackableTime(Time t) {
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm f{};
  // The same local conversion as PackTime, so the year checked is the year that would be written.
  localtime_r(&secs, &f);
  const long year = long{f.tm_year} + 1900;
  if (year < kFirstYear || year > kLastYear) return errors::Wrapf(ErrBadBCDTime, "illegal year %v", year);
  return nullptr;
}

tl::expected<Time, errors::Error> UnpackTime(bytes::View data) {
  std::array<uint8_t, 8> b{};
  // Short data is zero-padded: fewer than 5 bytes leave byte 4 at zero and fail the mark check.
  std::copy_n(data.begin(), std::min(data.size(), kMaxBytes), b.begin());
  if (b[4] != kTimeMark) return tl::unexpected(errors::Wrapf(ErrBadBCDTime, "not a bcd time %x", b));
  for (auto run : {bytes::View(b).subspan(0, 4), bytes::View(b).subspan(5, 3)}) {
    if (auto err = CheckBCD(run)) {
      return tl::unexpected(errors::Wrapf(err, "not a bcd time %x", errors::Limit(data, kMaxBytes)));
    }
  }
  // 0x20 0x24 gives the year 2024.
  const int year = UnpackPair(b[0]) * 100 + UnpackPair(b[1]);
  if (year < kFirstYear || year > kLastYear)
    return tl::unexpected(errors::Wrapf(ErrBadBCDTime, "illegal year %v", year));
  struct Field {
    int value, lo, hi;
    const char* message;
  };
  const Field fields[] = {
      {UnpackPair(b[2]), 1, 12, "illegal month %v"},  {UnpackPair(b[3]), 1, 31, "illegal day %v"},
      {UnpackPair(b[5]), 0, 23, "illegal hour %v"},   {UnpackPair(b[6]), 0, 59, "illegal minute %v"},
      {UnpackPair(b[7]), 0, 60, "illegal second %v"},
  };
  for (const Field& f : fields) {
    if (f.value < f.lo || f.value > f.hi)
      return tl::unexpected(errors::Wrapf(ErrBadBCDTime, f.message, f.value));
  }
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = fields[0].value - 1;
  t.tm_mday = fields[1].value;
  t.tm_hour = fields[2].value;
  t.tm_min = fields[3].value;
  t.tm_sec = fields[4].value;
  // -1 lets mktime decide whether daylight saving applies.
  t.tm_isdst = -1;
  // mktime normalises like the calendar: 31 April becomes 1 May, second 60 the next minute.
  const std::time_t secs = std::mktime(&t);
  // A clock point counts nanoseconds in 64 bits: later years would overflow it.
  constexpr auto kLast = std::chrono::duration_cast<std::chrono::seconds>(Time::duration::max()).count();
  if (secs > kLast) return tl::unexpected(errors::Wrapf(ErrBadBCDTime, "illegal year %v", year));
  return Time(std::chrono::seconds(secs));
}

}  // namespace varkoll::codec::bcd
