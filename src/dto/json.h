// The JSON form of the records in dto/records.h.
//
// Every record is described once by a field table (JSON key, member, left out when empty);
// the member's C++ type gives the JSON kind and the width. The same table drives both ways:
//
//   errors::Result<T> Decode<T>(const Json& params)
//     params null gives an empty record; an object fills the fields. Keys match field names
//     without regard to ASCII letter case, the last key naming a field wins, keys naming no
//     field are ignored, a missing key or null leaves the field empty. A value of another
//     JSON kind, a fraction or exponent form (1.0, 1e2) into a whole number, a number outside
//     the field's width or sign, a null element in a list of records, or params that are
//     neither null nor an object fail with a `DecodeError` (reach it with
//     errors::As<dto::DecodeError>(err)): Field() is the dotted path of the field
//     ("Receipt.Items.Price"), Message() the whole text, for instance
//       json: cannot unmarshal number 70000 into Go struct field NumberArgs.Number of type uint16
//     Unwrapping a params list of one object is left to the caller.
//
//   Json Encode<T>(const T& record)
//     An object with the keys in field order. Fields marked left out when empty are not
//     written while empty; other empty fields are written as "", 0, false or null (absent
//     nested record, optional number or never-filled list or map); map keys are sorted;
//     a point in time is RFC 3339 in local time with the fraction only as far as needed.
//
//   std::string Dump(const Json& value)
//     Compact text; invalid UTF-8 in texts is replaced by U+FFFD. Never throws.
//
// T is any record of dto/records.h, or dto::Empty. No function here throws.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "dto/records.h"
#include "errors/errors.h"

namespace varkoll::dto {

using Json = nlohmann::ordered_json;

// An argument that does not fit its record.
class DecodeError final : public errors::Node {
 public:
  DecodeError(std::string field, std::string message)
      : field_(std::move(field)), message_(std::move(message)) {}
  std::string Text() const override { return message_; }
  // Dotted path from the top of the params; empty when the params as a whole are wrong.
  const std::string& Field() const { return field_; }
  const std::string& Message() const { return message_; }

 private:
  std::string field_;
  std::string message_;
};

template <class T>
errors::Result<T> Decode(const Json& params);

template <class T>
Json Encode(const T& record);

std::string Dump(const Json& value);

}  // namespace varkoll::dto
