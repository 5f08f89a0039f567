/*
 * Turns format strings and Arg lists into text by Go's rules. FormatArgs scans the format, parses
 * flags, width and precision into a Spec, and hands each verb, with a State over the shared
 * output, to the next Arg. That Arg's thunk lands in one of the Format functions below. These
 * build the body of a value first and then pad it through State::Pad, mostly on a copy of the Spec
 * with the zero flag cleared once zeros have been placed. JoinPlain and JoinLine print every
 * argument with %v and differ only in where blanks go.
 */
#include "fmt/fmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "hex/hex.h"
#include "utf8/utf8.h"

namespace varkoll::fmt {
namespace {

// Truncates s to at most n runes.
std::string_view TruncateRunes(std::string_view s, int n) {
  size_t i = 0;
  for (int k = 0; k < n && i < s.size(); ++k) {
    size_t len = utf8::ValidLength(s, i);
    // An invalid byte (ValidLength 0) counts as one rune, so the loop always moves on and never
    // cuts a valid sequence in two.
    i += len == 0 ? 1 : len;
  }
  return s.substr(0, i);
}

// Built-in verbs see %+v and %#v as plain %v (Go keeps those flags for Format methods only).
Spec PlainSpec(const Spec& spec, char verb) {
  Spec s = spec;
  if (verb == 'v') s.plus = s.sharp = false;
  return s;
}

// Takes the magnitude and the sign apart, so the most negative int64 formats from its unsigned
// magnitude; isSigned only names the type in a bad-verb marker.
void WriteInteger(State& st, char verb, uint64_t mag, bool negative, bool isSigned) {
  const Spec spec = PlainSpec(st.spec(), verb);
  int base = 10;
  bool upper = false;
  switch (verb) {
    case 'd': case 'v': break;
    case 'x': base = 16; break;
    case 'X': base = 16; upper = true; break;
    case 'o': case 'O': base = 8; break;
    case 'b': base = 2; break;
    case 'c': {
      std::string s;
      utf8::AppendRune(s, static_cast<char32_t>(mag));
      // A rune is padded with the caller's own spec and gets no sign or prefix.
      st.Pad(s);
      return;
    }
    default: {
      std::string v = negative ? "-" : "";
      v += std::to_string(mag);
      BadVerb(st, verb, isSigned ? "int" : "uint", v);
      return;
    }
  }
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string body;
  if (mag == 0) {
    body = "0";
  } else {
    // Digits come out least significant first, so each one is inserted at the front.
    for (uint64_t m = mag; m; m /= base) body.insert(body.begin(), digits[m % base]);
  }
  int prec = -1;
  if (spec.precision) {
    prec = *spec.precision;
    // Precision 0 with the value 0 prints no digits at all, so %.0d of 0 gives only padding.
    if (prec == 0 && mag == 0) body.clear();
  } else if (spec.zero && spec.width && !spec.minus) {
    prec = *spec.width;
    if (negative || spec.plus || spec.space) --prec;
  }
  if (prec > 0 && static_cast<int>(body.size()) < prec) body.insert(0, prec - body.size(), '0');
  std::string prefix;
  if (negative) {
    prefix = "-";
  } else if (spec.plus) {
    prefix = "+";
  } else if (spec.space) {
    prefix = " ";
  }
  if (spec.sharp) {
    if (base == 16) prefix += upper ? "0X" : "0x";
    // Octal gets its leading 0 only when the digits do not already start with one, as they do
    // after zero padding.
    if (base == 8 && (body.empty() || body[0] != '0')) prefix += "0";
    if (base == 2) prefix += "0b";
  }
  if (verb == 'O') prefix += "0o";
  // Zeros were placed as precision: pad the rest with blanks.
  std::string all = prefix + body;
  Spec blankSpec = spec;
  blankSpec.zero = false;
  std::string out;
  State tmp(out, blankSpec);
  tmp.Pad(all);
  st.Write(out);
}

}  // namespace

bool State::Flag(char c) const {
  switch (c) {
    case '-': return spec_.minus;
    case '+': return spec_.plus;
    case '#': return spec_.sharp;
    case ' ': return spec_.space;
    case '0': return spec_.zero;
    default: return false;
  }
}

// Width counts runes, not bytes: é padded to width 3 takes two fill characters, and a negative
// width counts as 0.
void State::Pad(std::string_view s) {
  if (!spec_.width) {
    Write(s);
    return;
  }
  size_t n = utf8::RuneCount(s);
  size_t w = static_cast<size_t>(std::max(*spec_.width, 0));
  if (n >= w) {
    Write(s);
    return;
  }
  std::string fill(w - n, spec_.zero && !spec_.minus ? '0' : ' ');
  if (spec_.minus) {
    Write(s);
    Write(fill);
  } else {
    Write(fill);
    Write(s);
  }
}

void BadVerb(State& st, char verb, std::string_view type, std::string_view value) {
  st.Write("%!");
  st.Write(verb);
  st.Write('(');
  st.Write(type);
  st.Write('=');
  st.Write(value);
  st.Write(')');
}

void FormatSigned(State& st, char verb, int64_t v) {
  // The negation is done in unsigned arithmetic, so INT64_MIN gives 9223372036854775808 without
  // overflow.
  uint64_t mag = v < 0 ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  WriteInteger(st, verb, mag, v < 0, true);
}

void FormatUnsigned(State& st, char verb, uint64_t v) { WriteInteger(st, verb, v, false, false); }

void FormatBool(State& st, char verb, bool v) {
  if (verb == 't' || verb == 'v') {
    st.Pad(v ? "true" : "false");
  } else {
    BadVerb(st, verb, "bool", v ? "true" : "false");
  }
}

void FormatFloat(State& st, char verb, double v) {
  const Spec spec = PlainSpec(st.spec(), verb);
  std::string num;
  if (std::isnan(v)) {
    num = "NaN";
  } else if (std::isinf(v)) {
    num = v < 0 ? "-Inf" : "+Inf";
  } else {
    char buf[512];
    switch (verb) {
      case 'f': case 'F':
        // Without a precision, %f and %e take 6 digits after the point.
        std::snprintf(buf, sizeof buf, "%.*f", spec.precision.value_or(6), v);
        break;
      case 'e': case 'E':
        std::snprintf(buf, sizeof buf, verb == 'e' ? "%.*e" : "%.*E", spec.precision.value_or(6), v);
        break;
      case 'g': case 'G': case 'v':
        if (spec.precision) {
          std::snprintf(buf, sizeof buf, verb == 'G' ? "%.*G" : "%.*g", *spec.precision, v);
        } else {
          // Shortest digits that read back to v, in Go's %g layout.
          char sci[64];
          // to_chars gives the shortest scientific form, which is split into mantissa digits and
          // an exponent and laid out again: 1234.5 gives 1.2345e+03, digits 12345 and exponent 3,
          // and so the text 1234.5.
          auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
          std::string_view s(sci, r.ptr - sci);
          size_t e = s.find('e');
          std::string mant(s.substr(0, e));
          int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
          bool neg = !mant.empty() && mant[0] == '-';
          if (neg) mant.erase(0, 1);
          std::string digits;
          for (char c : mant) {
            if (c != '.') digits.push_back(c);
          }
          std::string out = neg ? "-" : "";
          // Exponents below -4, or 6 and up, stay in e-form: 1234567.0 gives 1.234567e+06.
          if (exp < -4 || exp >= 6) {
            out += digits.substr(0, 1);
            if (digits.size() > 1) {
              out += '.';
              out.append(digits, 1);
            }
            char eb[16];
            // The exponent keeps at least two digits, as in e-05 and e+06.
            std::snprintf(eb, sizeof eb, "%c%c%02d", verb == 'G' ? 'E' : 'e', exp < 0 ? '-' : '+', std::abs(exp));
            out += eb;
          } else if (exp < 0) {
            out += "0.";
            out.append(static_cast<size_t>(-exp - 1), '0');
            out += digits;
          } else if (static_cast<int>(digits.size()) <= exp + 1) {
            out += digits;
            out.append(exp + 1 - digits.size(), '0');
          } else {
            out.append(digits, 0, exp + 1);
            out += '.';
            out.append(digits, exp + 1);
          }
          // Copied into buf so that every verb goes on from the same num = buf below.
          std::snprintf(buf, sizeof buf, "%s", out.c_str());
        }
        break;
      default:
        // For a verb with no case here, the value shows in %g inside the marker.
        std::snprintf(buf, sizeof buf, "%g", v);
        BadVerb(st, verb, "float64", buf);
        return;
    }
    num = buf;
  }
  // A sign is added only where the number has none: under + NaN becomes +NaN, while -Inf and +Inf
  // keep their own sign.
  if (num[0] != '-' && num[0] != '+') {
    if (spec.plus) {
      num.insert(0, 1, '+');
    } else if (spec.space) {
      num.insert(0, 1, ' ');
    }
  }
  // Zeros go between the sign and the digits, counted in bytes, and only for finite values; NaN
  // and the infinities are padded with blanks below. %08.2f of -3.5 gives -0003.50.
  if (spec.zero && spec.width && !spec.minus && std::isfinite(v)) {
    size_t signLen = (num[0] == '-' || num[0] == '+' || num[0] == ' ') ? 1 : 0;
    size_t w = static_cast<size_t>(*spec.width);
    if (num.size() < w) num.insert(signLen, w - num.size(), '0');
    st.Write(num);
    return;
  }
  Spec blank = spec;
  blank.zero = false;
  std::string out;
  State tmp(out, blank);
  tmp.Pad(num);
  st.Write(out);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8::ValidLength(s, i);
    char32_t r = 0;
    if (len) utf8::DecodeRune(s, i, r);
    char buf[16];
    // An invalid byte is written as \x and its value, one byte at a time, and the scan goes on at
    // the next byte.
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          out += buf;
        } else if (r >= 0x80 && r < 0xA0) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          out += buf;
        } else if (r == 0xFEFF || r == 0x2028 || r == 0x2029 || r == 0xAD) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          out += buf;
        } else {
          // Anything else is copied unchanged from s.
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += "\"";
  return out;
}

void FormatString(State& st, char verb, std::string_view v) {
  const Spec& spec = st.spec();
  switch (verb) {
    case 'v': case 's':
      // Precision cuts %s and %q by runes, before quoting, but cuts %x and %X by bytes.
      st.Pad(spec.precision ? TruncateRunes(v, *spec.precision) : v);
      return;
    case 'q':
      st.Pad(Quote(spec.precision ? TruncateRunes(v, *spec.precision) : v));
      return;
    case 'x': case 'X': {
      std::string_view in = v;
      if (spec.precision && static_cast<size_t>(*spec.precision) < in.size()) in = in.substr(0, *spec.precision);
      std::string out;
      auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(in.data()), in.size());
      // The space flag writes each byte as its own hex pair, with a 0x prefix on each one under #.
      // Without it, a single prefix leads, and empty input gets none.
      if (spec.space) {
        for (size_t i = 0; i < bytes.size(); ++i) {
          if (i) out += ' ';
          if (spec.sharp) out += verb == 'x' ? "0x" : "0X";
          hex::AppendTo(out, bytes.subspan(i, 1), verb == 'X');
        }
      } else {
        if (spec.sharp && !bytes.empty()) out += verb == 'x' ? "0x" : "0X";
        hex::AppendTo(out, bytes, verb == 'X');
      }
      st.Pad(out);
      return;
    }
    default:
      BadVerb(st, verb, "string", v);
  }
}

void FormatBytes(State& st, char verb, std::span<const uint8_t> v) {
  switch (verb) {
    case 's': case 'q': case 'x': case 'X':
      FormatString(st, verb, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
      return;
    // Other verbs, %v and %d among them, print each byte as a number with the same spec and verb.
    default: {
      // Go prints other verbs element by element: [1 2 3].
      st.Write('[');
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) st.Write(' ');
        FormatUnsigned(st, verb, v[i]);
      }
      st.Write(']');
    }
  }
}

void FormatStrings(State& st, char verb, std::span<const std::string> v) {
  st.Write('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) st.Write(' ');
    FormatString(st, verb, v[i]);
  }
  st.Write(']');
}

namespace detail {
// Values with Text or String take the string verbs on their text; any other verb gets a bad-verb
// marker that names the type, such as error or stringer.
void FormatTextLike(State& st, char verb, const std::string& text, std::string_view type) {
  switch (verb) {
    case 'v': case 's': case 'q': case 'x': case 'X':
      FormatString(st, verb, text);
      return;
    default:
      BadVerb(st, verb, type, text);
  }
}
}  // namespace detail

std::string FormatArgs(std::string_view format, std::span<const Arg> args) {
  std::string out;
  size_t argi = 0;
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    Spec spec;
    for (; i < n; ++i) {
      char c = format[i];
      if (c == '#') {
        spec.sharp = true;
      } else if (c == '0') {
        // A 0 after - is ignored and a - clears an earlier 0, so left alignment pads with blanks.
        spec.zero = !spec.minus;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == '-') {
        spec.minus = true;
        spec.zero = false;
      } else if (c == ' ') {
        spec.space = true;
      } else {
        break;
      }
    }
    auto readNumber = [&](std::optional<int>& into) {
      // A * takes the next argument, printed with %d and read back by atoi, so text that atoi
      // cannot read gives 0. A negative width turns into left alignment, and with no argument left
      // nothing is set.
      if (i < n && format[i] == '*') {
        ++i;
        if (argi < args.size()) {
          std::string w;
          Spec none;
          State ws(w, none);
          args[argi++].Format(ws, 'd');
          int val = std::atoi(w.c_str());
          if (val < 0 && &into == &spec.width) {
            spec.minus = true;
            spec.zero = false;
            val = -val;
          }
          into = val;
        }
        return;
      }
      int val = 0;
      bool any = false;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        // Digits are capped at 1000000 so that a long run cannot overflow int.
        val = std::min(val * 10 + (format[i] - '0'), 1000000);
        any = true;
        ++i;
      }
      if (any) into = val;
    };
    readNumber(spec.width);
    if (i < n && format[i] == '.') {
      ++i;
      // A bare point means precision 0, so %.f is %.0f.
      spec.precision = 0;
      readNumber(spec.precision);
    }
    // A format that ends after the %, its flags or its numbers writes %!(NOVERB) and stops.
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i++];
    // %% writes a percent sign and takes no argument, whatever flags stood before it.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    State st(out, spec);
    args[argi++].Format(st, verb);
  }
  // Arguments that no verb used are listed in %v: Sprintf("a", 1, "x") ends in %!(EXTRA 1, x).
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      Spec none;
      State st(out, none);
      args[k].Format(st, 'v');
    }
    out += ")";
  }
  return out;
}

std::string JoinPlain(std::span<const Arg> args) {
  std::string out;
  Spec none;
  for (size_t k = 0; k < args.size(); ++k) {
    // A blank goes only between two neighbours that are both not texts: 1, 2, "a", 3 gives 1 2a3.
    if (k > 0 && !args[k].IsString() && !args[k - 1].IsString()) out += ' ';
    State st(out, none);
    args[k].Format(st, 'v');
  }
  return out;
}

std::string JoinLine(std::span<const Arg> args) {
  std::string out;
  Spec none;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k > 0) out += ' ';
    State st(out, none);
    args[k].Format(st, 'v');
  }
  return out;
}

}  // namespace varkoll::fmt
