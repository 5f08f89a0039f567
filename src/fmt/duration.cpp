#include <cstdint>
#include <string>

#include "fmt/fmt.h"

namespace varkoll::fmt {
namespace {

// v / 10^prec as digits, the fraction without trailing zeros and without a point when it is
// zero.
std::string Fixed(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return out;
  std::string digits(static_cast<size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i, frac /= 10) digits[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
  digits.erase(digits.find_last_not_of('0') + 1);
  return out + "." + digits;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  // The magnitude as unsigned, so that the most negative value has one too.
  uint64_t u = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out = n < 0 ? "-" : "";
  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (u < kMicro) return out + Fixed(u, 0) + "ns";
  if (u < kMilli) return out + Fixed(u, 3) + "µs";
  if (u < kSecond) return out + Fixed(u, 6) + "ms";
  const uint64_t secs = u / kSecond;
  const std::string seconds = Fixed((secs % 60) * kSecond + u % kSecond, 9) + "s";
  const uint64_t mins = secs / 60;
  if (mins == 0) return out + seconds;
  const uint64_t hours = mins / 60;
  if (hours == 0) return out + std::to_string(mins) + "m" + seconds;
  return out + std::to_string(hours) + "h" + std::to_string(mins % 60) + "m" + seconds;
}

}  // namespace varkoll::fmt
