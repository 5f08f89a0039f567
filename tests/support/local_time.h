// Test support: local clock fields, and a time point from them (the zone set by TZ).
#pragma once

#include <chrono>
#include <ctime>

namespace varkoll::testsupport {

// The clock fields as written; the zone decides nothing yet.
inline std::tm LocalFields(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return t;
}

inline std::chrono::system_clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm t = LocalFields(y, mo, d, h, mi, s);
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

}  // namespace varkoll::testsupport
