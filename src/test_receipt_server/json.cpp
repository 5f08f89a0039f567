/*
 * Writes a Value tree as indented JSON text. MarshalIndent hands the value to an Encoder, which
 * dispatches on the variant's alternative, recurses into members and elements one depth level
 * further, and appends to its out string. Strings go through AppendString and doubles through
 * FormatDouble, whose error for NaN or an infinity stops the whole encoding.
 */
#include "test_receipt_server/json.h"

#include <charconv>
#include <cmath>

#include "errors/result.h"
#include "fmt/fmt.h"
#include "utf8/utf8.h"

namespace varkoll::test_receipt_server::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xF]);
}

class Encoder {
 public:
  errors::Error Encode(const Value& v, int depth) {
    return std::visit([&](const auto& x) { return Put(x, depth); }, v.get());
  }
  std::string out;

 private:
  errors::Error Put(std::nullptr_t, int) {
    out += "null";
    return nullptr;
  }
  errors::Error Put(bool b, int) {
    out += b ? "true" : "false";
    return nullptr;
  }
  errors::Error Put(int64_t v, int) {
    out += std::to_string(v);
    return nullptr;
  }
  errors::Error Put(uint64_t v, int) {
    out += std::to_string(v);
    return nullptr;
  }
  errors::Error Put(double v, int) {
    VK_TRY_ASSIGN(auto text, FormatDouble(v));
    out += text;
    return nullptr;
  }
  errors::Error Put(const std::string& s, int) {
    AppendString(out, s);
    return nullptr;
  }
  errors::Error Put(const std::shared_ptr<Members>& m, int depth) {
    // Empty objects and arrays stay on one line, with no line break inside.
    if (m->empty()) {
      out += "{}";
      return nullptr;
    }
    out += "{";
    for (size_t i = 0; i < m->size(); ++i) {
      if (i) out += ",";
      NewLine(depth + 1);
      AppendString(out, (*m)[i].first);
      out += ": ";
      // The first error stops the walk; MarshalIndent then drops the half-written out.
      if (auto err = Encode((*m)[i].second, depth + 1)) return err;
    }
    NewLine(depth);
    out += "}";
    return nullptr;
  }
  errors::Error Put(const std::shared_ptr<Elements>& e, int depth) {
    if (e->empty()) {
      out += "[]";
      return nullptr;
    }
    out += "[";
    for (size_t i = 0; i < e->size(); ++i) {
      if (i) out += ",";
      NewLine(depth + 1);
      if (auto err = Encode((*e)[i], depth + 1)) return err;
    }
    NewLine(depth);
    out += "]";
    return nullptr;
  }
  void NewLine(int depth) {
    out += "\n";
    // Four blanks per level: depth 2 indents by 8.
    out.append(static_cast<size_t>(depth) * 4, ' ');
  }
};

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': AppendEscape(out, c); break;
        default:
          if (c < 0x20) {
            AppendEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8::ValidLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    // The line and paragraph separators are valid UTF-8 but are escaped; any other valid sequence
    // is copied as it is.
    if (seq == "\xE2\x80\xA8" || seq == "\xE2\x80\xA9") {
      AppendEscape(out, seq[2] == '\xA8' ? 0x2028 : 0x2029);
    } else {
      out.append(seq);
    }
    i += n;
  }
  out.push_back('"');
}

tl::expected<std::string, errors::Error> FormatDouble(double v) {
  if (std::isnan(v)) return tl::unexpected(errors::New("json: unsupported value: NaN"));
  if (std::isinf(v)) return tl::unexpected(errors::New(v > 0 ? "json: unsupported value: +Inf"
                                                             : "json: unsupported value: -Inf"));
  char buf[64];
  double a = std::fabs(v);
  // Zero stays in fixed form; without a precision, to_chars gives the shortest text that reads
  // back to the same double, e.g. 0.1 as "0.1".
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exponent) {
    // "1e-07" as "1e-7", the way Go writes it
    size_t n = text.size();
    // 1e+21 keeps its form, as does a three-digit exponent such as 1e-100.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  }
  return text;
}

tl::expected<std::string, errors::Error> MarshalIndent(const Value& v) {
  Encoder e;
  if (auto err = e.Encode(v, 0)) return tl::unexpected(err);
  return std::move(e.out);
}

}  // namespace varkoll::test_receipt_server::json
