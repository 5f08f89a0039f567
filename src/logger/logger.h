// Package logger: the one process-wide leveled logger and its facade.
//
//   logger::Infof("sync files with server %v", addr);     // formatted
//   logger::Info("started");                                // values joined by the plain rule
//   if (logger::GetLevel() >= logger::kDump) logger::Print(dump);   // raw dump text
//
// An entry of level L is written when L is at most the configured level. Each entry is
// written whole with one write, so lines from many threads never mix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fmt/fmt.h"

namespace varkoll::logger {

enum Level : uint32_t {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
  kDump = 7,
  kCallReport = 8,
};

uint32_t GetLevel();

// Configuration, done by the logging mode before other threads exist (and by tests).
void SetLevel(uint32_t level);
void SetCallerReporting(bool on);
// The output file descriptor; the logger does not own it.
void SetOutput(int fd);
int GetOutput();

// The place of a call, taken as a defaulted argument (works on g++ and clang alike).
struct Location {
  const char* file;
  int line;
  const char* func;
  static constexpr Location Current(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                                    const char* func = __builtin_FUNCTION()) {
    return {file, line, func};
  }
};

namespace detail {
inline bool Enabled(uint32_t level) { return level <= GetLevel(); }
void Write(uint32_t level, const std::string& msg, const Location& loc);
void Raw(const std::string& text);
[[noreturn]] void ExitFatal();
[[noreturn]] void Abort();

// A format text with the place of the call, so that level 8 can name it.
struct Where {
  std::string_view format;
  Location loc;
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  Where(const S& f, Location l = Location::Current())  // NOLINT
      : format(f), loc(l) {}
};
}  // namespace detail

// The line text of one entry: time, level, msg, and at level 8 func and file. Exposed for
// tests; `time` is the 19-character local time text.
std::string FormatLine(std::string_view time, uint32_t level, std::string_view msg, bool caller,
                       std::string_view func, std::string_view file);
// Writes s bare when it holds only letters, digits and "-._/@^+", else quoted.
std::string QuoteValue(std::string_view s);

#define VARKOLL_LOG_FORMATTED(Name, Level)                                \
  template <class... A>                                                  \
  void Name(detail::Where f, const A&... args) {                         \
    if (detail::Enabled(Level)) detail::Write(Level, fmt::Sprintf(f.format, args...), f.loc); \
  }
VARKOLL_LOG_FORMATTED(Tracef, kTrace)
VARKOLL_LOG_FORMATTED(Debugf, kDebug)
VARKOLL_LOG_FORMATTED(Infof, kInfo)
VARKOLL_LOG_FORMATTED(Warnf, kWarn)
VARKOLL_LOG_FORMATTED(Errorf, kError)
#undef VARKOLL_LOG_FORMATTED

template <class... A>
[[noreturn]] void Fatalf(detail::Where f, const A&... args) {
  if (detail::Enabled(kFatal)) detail::Write(kFatal, fmt::Sprintf(f.format, args...), f.loc);
  detail::ExitFatal();
}

template <class... A>
[[noreturn]] void Panicf(detail::Where f, const A&... args) {
  detail::Write(kPanic, fmt::Sprintf(f.format, args...), f.loc);
  detail::Abort();
}

// The plain-value functions are class templates so that they can take the call's place as
// a defaulted last argument: logger::Info("started", n) logs at once.
#define VARKOLL_LOG_PLAIN(Name, Level, Join)                                            \
  template <class... A>                                                                \
  struct Name {                                                                         \
    Name(const A&... args, Location loc = Location::Current()) { \
      if (detail::Enabled(Level)) detail::Write(Level, Join(args...), loc);             \
    }                                                                                   \
  };                                                                                    \
  template <class... A>                                                                \
  Name(const A&...) -> Name<A...>;
VARKOLL_LOG_PLAIN(Trace, kTrace, fmt::Sprint)
VARKOLL_LOG_PLAIN(Debug, kDebug, fmt::Sprint)
VARKOLL_LOG_PLAIN(Info, kInfo, fmt::Sprint)
VARKOLL_LOG_PLAIN(Warn, kWarn, fmt::Sprint)
VARKOLL_LOG_PLAIN(Error, kError, fmt::Sprint)
#undef VARKOLL_LOG_PLAIN

namespace detail {
template <class... A>
std::string JoinLine(const A&... args) {
  std::string s = fmt::Sprintln(args...);
  s.pop_back();
  return s;
}
}  // namespace detail

// One error entry, values separated by blanks; no line break is added.
template <class... A>
struct Errorln {
  Errorln(const A&... args, Location loc = Location::Current()) {
    if (detail::Enabled(kError)) detail::Write(kError, detail::JoinLine(args...), loc);
  }
};
template <class... A>
Errorln(const A&...) -> Errorln<A...>;

// Writes a fatal entry and ends the process with status 1, also when level 0 hides it.
template <class... A>
struct Fatal {
  [[noreturn]] Fatal(const A&... args, Location loc = Location::Current()) {
    if (detail::Enabled(kFatal)) detail::Write(kFatal, fmt::Sprint(args...), loc);
    detail::ExitFatal();
  }
};
template <class... A>
Fatal(const A&...) -> Fatal<A...>;

// Raw dump text to the current output: no time, no level, no level filter.
template <class... A>
void Print(const A&... args) {
  detail::Raw(fmt::Sprint(args...));
}
template <class... A>
void Println(const A&... args) {
  detail::Raw(fmt::Sprintln(args...));
}
template <class... A>
void Printf(std::string_view format, const A&... args) {
  detail::Raw(fmt::Sprintf(format, args...));
}

}  // namespace varkoll::logger
