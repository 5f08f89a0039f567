// The JSON text of the test server's copies, in the forms of Go's encoding/json with an
// indent of four blanks: keys in the order given, <, >, & and U+2028/U+2029 escaped, each
// byte that starts no valid UTF-8 sequence as \ufffd, doubles in their shortest form that
// reads back the same (exponent form only below 1e-6 or from 1e21 on).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "errors/errors.h"

namespace varkoll::test_receipt_server::json {

class Value;
using Members = std::vector<std::pair<std::string, Value>>;
using Elements = std::vector<Value>;

class Value {
 public:
  Value() : v_(nullptr) {}
  Value(bool b) : v_(b) {}  // NOLINT
  Value(int v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  Value(int64_t v) : v_(v) {}  // NOLINT
  Value(uint64_t v) : v_(v) {}  // NOLINT
  Value(double v) : v_(v) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT
  Value(Members m) : v_(std::make_shared<Members>(std::move(m))) {}  // NOLINT
  Value(Elements e) : v_(std::make_shared<Elements>(std::move(e))) {}  // NOLINT

  using Variant = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string,
                               std::shared_ptr<Members>, std::shared_ptr<Elements>>;
  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

// Appends s as a JSON string (quoted, escaped).
void AppendString(std::string& out, std::string_view s);
// The number text of v; NaN and infinities fail with "json: unsupported value: NaN" (+Inf, -Inf).
tl::expected<std::string, errors::Error> FormatDouble(double v);
// Indented by four blanks per level, no prefix, no final line break.
tl::expected<std::string, errors::Error> MarshalIndent(const Value& v);

}  // namespace varkoll::test_receipt_server::json
