// Package tlv: the tag-length-value encoding of receipts, exchange records and framed
// messages. One tag byte (bit 7 set: constructed, the value is a list of elements), a length
// of 1 to 3 bytes in 7-bit groups, least significant first, bit 7 = more follows (not BER),
// then the value. The byte 00 in tag position ends a level.
//
// A decoded tree shares ownership of the bytes it points into, so values never dangle;
// decoding refuses nesting deeper than kMaxLevels.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "bytes/bytes.h"
#include "codec/stream.h"
#include "errors/errors.h"
#include "fmt/fmt.h"

namespace varkoll::codec::tlv {

// Levels a decoded tree may have (level 0 is the top); real data has at most 4.
constexpr int kMaxLevels = 32;
// The largest value length that a 3-byte length field carries.
constexpr int64_t kMaxSize = (int64_t{1} << 21) - 1;

// A tag path from a top-level element down; prints as "8a.8f.0e".
class OID {
 public:
  OID() = default;
  explicit OID(bytes::Bytes tags) : tags_(std::move(tags)) {}
  OID(std::initializer_list<uint8_t> tags) : tags_(tags) {}

  OID Append(uint8_t tag) const;
  std::string String() const;
  const bytes::Bytes& Tags() const { return tags_; }
  size_t size() const { return tags_.size(); }
  bool empty() const { return tags_.empty(); }
  bool operator==(const OID&) const = default;
  // %v %s the path text, %q quoted, %x the hexadecimal of the text.
  void Format(fmt::State& st, char verb) const;

 private:
  bytes::Bytes tags_;
};

// An enclosing element whose path is numbered, and its occurrence among same-path siblings.
struct ParentOID {
  tlv::OID OID;
  int Index = 0;
};

// One leaf of a tree as listed by TVS::Values.
struct OIDValue {
  std::vector<ParentOID> Parents;  // innermost first
  tlv::OID OID;
  bytes::View Value;
  std::shared_ptr<const bytes::Bytes> Owner;

  // The path with "[index]" after each numbered enclosing path.
  std::string IndexedPath() const;
  // %s "path = hex", %q quoted; %v without parents "path = hex" (with - the path alone);
  // %v with parents: with + "indexed = hex", with - "indexed " and nothing otherwise.
  void Format(fmt::State& st, char verb) const;
};

struct TV;
using TVPtr = std::shared_ptr<TV>;

// An ordered list of elements.
class TVS : public std::vector<TVPtr> {
 public:
  using std::vector<TVPtr>::vector;

  // One line "Tag: %02x, Len: %7v, Value: %x" per element, children indented by two blanks.
  std::string String() const;
  void Format(fmt::State& st, char verb) const;
  // The first top-level element with tag, then the first child along path at each level.
  TVPtr Find(uint8_t tag, std::initializer_list<uint8_t> path = {}) const;
  // The same with the path's first tag at the top level; an empty path finds nothing.
  TVPtr FindByOID(const OID& oid) const;
  // The distinct paths of all elements without children, in no fixed order.
  std::vector<OID> TagList() const;
  // Every leaf with its path and value in document order; the paths named in counters are
  // numbered per occurrence (the map is updated and left at 0 for every path met).
  std::vector<OIDValue> Values(std::map<std::string, int>& counters) const;
};

// One element. Value is a view into Owner (for a constructed element: all child bytes).
struct TV {
  uint8_t Tag = 0;
  bytes::View Value;
  TVS TVs;
  std::shared_ptr<const bytes::Bytes> Owner;

  TV() = default;
  // An element that owns a copy of its value (for building trees by hand).
  TV(uint8_t tag, bytes::View value);
  TV(const TV&) = delete;
  TV& operator=(const TV&) = delete;
  // Takes the subtree apart without recursion.
  ~TV();

  bool Constructed() const { return (Tag & 0x80) != 0; }
};

// --- encoding --------------------------------------------------------------------------

// The length field for a value of length n (0 to kMaxSize).
tl::expected<bytes::Bytes, errors::Error> SizeBytes(int64_t n);
// tag, length field, value.
tl::expected<bytes::Bytes, errors::Error> Encode(uint8_t tag, bytes::View value);

// Builds a list of elements; the first failure sticks and the rest is not added.
class Builder {
 public:
  Builder& Add(uint8_t tag, bytes::View value);
  // Adds the element when ok, else records err (for nested records that failed).
  Builder& AddNested(uint8_t tag, const tl::expected<bytes::Bytes, errors::Error>& value);
  const errors::Error& Err() const { return err_; }
  tl::expected<bytes::Bytes, errors::Error> Take();

 private:
  bytes::Bytes out_;
  errors::Error err_;
};

// --- decoding --------------------------------------------------------------------------

// The elements decoded and, on failure, the error; on failure tvs holds the top-level
// elements decoded before the one that failed.
struct Decoded {
  TVS tvs;
  errors::Error err;
};

// Decodes a copy of data.
Decoded Decode(bytes::View data);
// Decodes data in place; the tree shares it.
Decoded Decode(std::shared_ptr<const bytes::Bytes> data);

struct Header {
  uint8_t tag = 0;
  int64_t length = 0;
  errors::Error err;
};
// Reads a tag and its length field from r byte by byte, copying each byte to copy (whose
// errors are ignored). The stream ending before the tag gives errors::ErrEOF, after it
// errors::ErrUnexpectedEOF.
Header ReadHeader(Reader& r, Writer& copy);

// Refuses a second element with the same tag within one record.
class SingleTagReader {
 public:
  explicit SingleTagReader(errors::Error duplicate) : duplicate_(std::move(duplicate)) {}
  // Runs action unless tv's tag was read before; the tag counts as read only when the
  // action succeeds.
  errors::Error Read(const TV& tv, const std::function<errors::Error(const TV&)>& action);
  const errors::Error& DuplicateTagError() const { return duplicate_; }

 private:
  errors::Error duplicate_;
  bool read_[256] = {};
};

}  // namespace varkoll::codec::tlv
