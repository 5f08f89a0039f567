// Package fmt: the one formatter of the system's texts. It follows the verbs of the Go
// formatting family that the log and error texts are written in: %v %+v %s %q %x %X %d %o
// %b %c %t %f %e %g %%, flags "+-# 0", width and precision ("%3v", "%016v", "%-10s",
// "%0.2f", "%+2.4v").
//
// A type takes part in three ways, checked in this order:
//   - a member  void Format(fmt::State&, char verb) const   (full control, like Go's Formatter);
//   - a member  std::string Text() const  marks an error value: %v %s its text, %q quoted,
//     %x %X the hexadecimal of the text;
//   - a member  std::string String() const  (like Go's Stringer), handled the same way.
// Integers, floating-point numbers, bool, texts and byte strings are built in.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace varkoll::fmt {

// Flags, width and precision of one verb.
struct Spec {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  std::optional<int> width;
  std::optional<int> precision;
};

// The output of one verb: where a Format method writes, and the verb's flags.
class State {
 public:
  State(std::string& out, const Spec& spec) : out_(out), spec_(spec) {}

  void Write(std::string_view s) { out_.append(s); }
  void Write(char c) { out_.push_back(c); }
  const Spec& spec() const { return spec_; }
  bool Flag(char c) const;
  std::optional<int> Width() const { return spec_.width; }
  std::optional<int> Precision() const { return spec_.precision; }

  // Writes s padded to the width with blanks (or zeros under the 0 flag), left-aligned
  // under the - flag.
  void Pad(std::string_view s);

 private:
  std::string& out_;
  const Spec& spec_;
};

// Built-in formatting of the plain kinds, for Format methods that fall back to them.
void FormatSigned(State& st, char verb, int64_t v);
void FormatUnsigned(State& st, char verb, uint64_t v);
void FormatBool(State& st, char verb, bool v);
void FormatFloat(State& st, char verb, double v);
void FormatString(State& st, char verb, std::string_view v);
void FormatBytes(State& st, char verb, std::span<const uint8_t> v);
void FormatStrings(State& st, char verb, std::span<const std::string> v);
// Writes the text of a Go bad-verb marker: %!z(type=value).
void BadVerb(State& st, char verb, std::string_view type, std::string_view value);

// Go's text of a duration: "0s", "1.5µs", "1.25ms", "2.5s", "1m30s", "1h0m0s", "-3ns"; the
// largest unit first, the fraction of the smallest without trailing zeros.
std::string DurationText(std::chrono::nanoseconds d);

// Go's strconv.Quote: double quotes, backslash escapes for the quote, the backslash, control
// characters and invalid UTF-8 bytes; printable non-ASCII characters stay as they are.
std::string Quote(std::string_view s);

template <class T>
concept HasFormat = requires(const T& t, State& st, char verb) { t.Format(st, verb); };
template <class T>
concept HasText = requires(const T& t) {
  { t.Text() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

namespace detail {
void FormatTextLike(State& st, char verb, const std::string& text, std::string_view type);
template <class T>
struct IsByteArray : std::false_type {};
template <std::size_t N>
struct IsByteArray<std::array<uint8_t, N>> : std::true_type {};
}  // namespace detail

// One argument of a formatting call, by reference; lives only for the call.
class Arg {
 public:
  template <class T>
  Arg(const T& v) : ptr_(&v), fn_(&Thunk<T>), is_string_(IsStringType<T>()) {}  // NOLINT

  void Format(State& st, char verb) const { fn_(ptr_, st, verb); }
  // Texts are not separated by blanks when values are joined (Go's Sprint rule).
  bool IsString() const { return is_string_; }

 private:
  template <class T>
  static constexpr bool IsStringType() {
    using U = std::remove_cvref_t<T>;
    if constexpr (HasFormat<U> || HasText<U> || HasString<U>) return false;
    return std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
           std::is_same_v<std::decay_t<U>, const char*> || std::is_same_v<std::decay_t<U>, char*>;
  }

  template <class T>
  static void Thunk(const void* p, State& st, char verb) {
    using U = std::remove_cvref_t<T>;
    const U& v = *static_cast<const U*>(p);
    if constexpr (HasFormat<U>) {
      v.Format(st, verb);
    } else if constexpr (HasText<U>) {
      detail::FormatTextLike(st, verb, v.Text(), "error");
    } else if constexpr (HasString<U>) {
      detail::FormatTextLike(st, verb, v.String(), "stringer");
    } else if constexpr (std::is_same_v<U, bool>) {
      FormatBool(st, verb, v);
    } else if constexpr (std::is_enum_v<U>) {
      using I = std::underlying_type_t<U>;
      if constexpr (std::is_signed_v<I>) {
        FormatSigned(st, verb, static_cast<int64_t>(v));
      } else {
        FormatUnsigned(st, verb, static_cast<uint64_t>(v));
      }
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      FormatSigned(st, verb, static_cast<int64_t>(v));
    } else if constexpr (std::is_integral_v<U>) {
      FormatUnsigned(st, verb, static_cast<uint64_t>(v));
    } else if constexpr (std::is_floating_point_v<U>) {
      FormatFloat(st, verb, static_cast<double>(v));
    } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
      FormatString(st, verb, v);
    } else if constexpr (std::is_array_v<U> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
      FormatString(st, verb, std::string_view(v));
    } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
      FormatString(st, verb, v ? std::string_view(v) : std::string_view("<nil>"));
    } else if constexpr (std::is_same_v<U, std::vector<uint8_t>> || detail::IsByteArray<U>::value ||
                         std::is_same_v<U, std::span<const uint8_t>> ||
                         std::is_same_v<U, std::span<uint8_t>>) {
      FormatBytes(st, verb, std::span<const uint8_t>(v.data(), v.size()));
    } else if constexpr (std::is_same_v<U, std::vector<std::string>>) {
      FormatStrings(st, verb, v);
    } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
      FormatString(st, verb, "<nil>");
    } else {
      static_assert(sizeof(U) == 0, "type cannot be formatted: give it Format, Text or String");
    }
  }

  const void* ptr_;
  void (*fn_)(const void*, State&, char);
  bool is_string_;
};

std::string FormatArgs(std::string_view format, std::span<const Arg> args);
// Go's Sprint: values in their default form, a blank between two neighbours of which
// neither is a text.
std::string JoinPlain(std::span<const Arg> args);
// Go's Sprintln without its line break: a blank between every two neighbours.
std::string JoinLine(std::span<const Arg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatArgs(format, {});
  } else {
    const Arg list[] = {Arg(args)...};
    return FormatArgs(format, list);
  }
}

template <class... A>
std::string Sprint(const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return {};
  } else {
    const Arg list[] = {Arg(args)...};
    return JoinPlain(list);
  }
}

// Go's Sprintln: blanks between all values and a line break at the end.
template <class... A>
std::string Sprintln(const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return "\n";
  } else {
    const Arg list[] = {Arg(args)...};
    return JoinLine(list) + "\n";
  }
}

}  // namespace varkoll::fmt
