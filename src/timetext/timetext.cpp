/*
 * Formats system_clock times as local-zone text through strftime, and reads the short form back
 * with a strict hand-written scanner. Short, Long and RFC3339 all go through Local, which floors
 * to whole seconds and asks localtime_r for the broken-down time. ParseShort drives ShortReader
 * one field at a time and stops at the first failure. It then fills a std::tm itself, taking the
 * weekday and day of year from DaysFromCivil rather than from the zone.
 */
#include "timetext/timetext.h"

#include <array>
#include <cstdint>
#include <cstdlib>

#include "fmt/fmt.h"

namespace varkoll::timetext {
namespace {

// Used only when quoting parse errors; the layout ParseShort actually follows is its sequence of
// reader calls.
constexpr std::string_view kShortLayout = "YYYY-MM-DD hh:mm:ss";

// strftime returns 0 when the result does not fit in the 80-byte buffer, which gives an empty
// string; the layouts used here are far shorter than that.
std::string Strftime(const std::tm& tm, const char* layout) {
  char buf[80];
  const size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

// Gregorian rule: 2024 and 2000 are leap years, 2100 is not.
bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Expects month 1..12; ParseShort calls it only after the month range check has passed.
int DaysIn(int year, int month) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[static_cast<size_t>(month - 1)];
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counting years from March puts February last, so a leap day can only end a year. Worked:
  // 1970-01-01 gives y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  // Floor division for negative years, so era does not round toward zero; 146097 is the day count
  // of one 400-year cycle.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Walks the text along the layout, one element at a time.
class ShortReader {
 public:
  explicit ShortReader(std::string_view text) : text_(text), rest_(text) {}

  // Reads n digits as the element named by layout; false with the reason set otherwise.
  bool Digits(size_t n, std::string_view element, int& out) {
    // On failure nothing is consumed, so the reason quotes the text from the failing element
    // onward.
    if (rest_.size() < n) return Fail(element);
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = rest_[i];
      if (c < '0' || c > '9') return Fail(element);
      v = v * 10 + (c - '0');
    }
    rest_.remove_prefix(n);
    out = v;
    return true;
  }
  bool Literal(char c) {
    // The reason names the single expected character as the element.
    if (rest_.empty() || rest_.front() != c) return Fail(std::string_view(&c, 1));
    rest_.remove_prefix(1);
    return true;
  }
  bool Range(int v, int lo, int hi, std::string_view field) {
    if (v >= lo && v <= hi) return true;
    reason_ = std::string(field) + " out of range";
    return false;
  }
  bool End() {
    if (rest_.empty()) return true;
    reason_ = "extra text: " + fmt::Quote(rest_);
    return false;
  }
  errors::Error Error() const {
    return errors::Errorf("parsing time %s as %s: %s", fmt::Quote(text_), fmt::Quote(kShortLayout), reason_);
  }

 private:
  bool Fail(std::string_view element) {
    reason_ = "cannot parse " + fmt::Quote(rest_) + " as " + fmt::Quote(element);
    return false;
  }

  std::string_view text_, rest_;
  std::string reason_;
};

}  // namespace

std::tm Local(Time t) {
  // Floors rather than truncates, so a time half a second before the epoch becomes -1 and lands in
  // the right second.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

std::string Short(Time t) { return Strftime(Local(t), "%Y-%m-%d %H:%M:%S"); }

std::string Long(Time t) { return Strftime(Local(t), "%Y-%m-%d %H:%M:%S %z %Z"); }

std::string RFC3339(Time t) {
  const std::tm tm = Local(t);
  std::string out = Strftime(tm, "%Y-%m-%dT%H:%M:%S");
  // tm_gmtoff is seconds east of UTC; -12600 gives a=210 minutes and the suffix -03:30.
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const long a = std::labs(off) / 60;  // minutes; a zone is less than a day off
  return out + fmt::Sprintf("%c%02d:%02d", off < 0 ? '-' : '+', a / 60, a % 60);
}

errors::Result<std::tm> ParseShort(std::string_view text) {
  ShortReader r(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Short-circuiting stops at the first failure and leaves that step's reason in the reader. The
  // day is checked against its month last, after End, so DaysIn only sees a month already known to
  // be 1..12; 2023-02-29 passes the 1..31 check and fails only at that final step.
  const bool ok = r.Digits(4, "YYYY", year) && r.Literal('-') && r.Digits(2, "MM", month) &&
                  r.Range(month, 1, 12, "month") && r.Literal('-') && r.Digits(2, "DD", day) &&
                  r.Range(day, 1, 31, "day") && r.Literal(' ') && r.Digits(2, "hh", hour) &&
                  r.Range(hour, 0, 23, "hour") && r.Literal(':') && r.Digits(2, "mm", minute) &&
                  r.Range(minute, 0, 59, "minute") && r.Literal(':') && r.Digits(2, "ss", second) &&
                  r.Range(second, 0, 59, "second") && r.End() && r.Range(day, 1, DaysIn(year, month), "day");
  if (!ok) return tl::unexpected(r.Error());
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 leaves daylight saving undecided for whatever normalises this later.
  tm.tm_isdst = -1;
  const int64_t days = DaysFromCivil(year, month, day);
  // days % 7 is negative for dates before 1970; adding 11 keeps the sum positive. days=0 gives 4
  // (Thursday), days=-1 gives 3.
  tm.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // Zero-based: January 1 gives 0.
  tm.tm_yday = static_cast<int>(days - DaysFromCivil(year, 1, 1));
  return tm;
}

}  // namespace varkoll::timetext
