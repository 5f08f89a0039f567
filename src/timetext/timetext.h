// Package timetext: the texts of points in time that the system writes and reads, in the local
// zone of the process (tests pin TZ).
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace varkoll::timetext {

using Time = std::chrono::system_clock::time_point;

// "2006-01-02 15:04:05": 19 characters, local time.
std::string Short(Time t);
// "2006-01-02 15:04:05 +0500 +05": local time, zone offset and zone name.
std::string Long(Time t);
// "2006-01-02T15:04:05+05:00", or "...Z" at offset zero; local time, whole seconds.
std::string RFC3339(Time t);

// Reads the short text strictly: exactly 19 characters, every field zero-padded and in range,
// the day within its month. The fields are returned as written (no zone conversion;
// tm_isdst is -1). Errors read
//   parsing time "<text>" as "YYYY-MM-DD hh:mm:ss": <reason>
errors::Result<std::tm> ParseShort(std::string_view text);

// The broken-down local time of t.
std::tm Local(Time t);

}  // namespace varkoll::timetext
