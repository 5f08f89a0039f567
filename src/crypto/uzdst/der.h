// A small DER reader and writer for exactly the structures of a national public key:
// SEQUENCE, OBJECT IDENTIFIER, OCTET STRING and BIT STRING, with definite lengths only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "bytes/bytes.h"
#include "errors/errors.h"

namespace varkoll::crypto::uzdst {

// An object identifier as its arcs; prints in dotted decimal.
class ObjectIdentifier {
 public:
  ObjectIdentifier() = default;
  explicit ObjectIdentifier(std::vector<int> arcs) : arcs_(std::move(arcs)) {}

  const std::vector<int>& Arcs() const { return arcs_; }
  bool Empty() const { return arcs_.empty(); }
  std::string String() const;
  friend bool operator==(const ObjectIdentifier&, const ObjectIdentifier&) = default;

 private:
  std::vector<int> arcs_;
};

namespace der {

constexpr uint8_t kTagBitString = 0x03;
constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagOID = 0x06;
constexpr uint8_t kTagSequence = 0x30;

// One element: its tag and the content bytes (a view into the input).
struct Element {
  uint8_t tag = 0;
  bytes::View content;
};

// Reads elements one after another from a buffer; every length is checked against what is
// left before it is used.
class Reader {
 public:
  explicit Reader(bytes::View data) : rest_(data) {}

  bool Empty() const { return rest_.empty(); }
  // The next element, which must carry tag.
  tl::expected<Element, errors::Error> Next(uint8_t tag);
  tl::expected<Reader, errors::Error> Sequence();
  tl::expected<ObjectIdentifier, errors::Error> OID();
  tl::expected<bytes::View, errors::Error> OctetString();
  // The bit string's bytes and its count of unused trailing bits.
  tl::expected<std::pair<bytes::View, int>, errors::Error> BitString();

 private:
  bytes::View rest_;
};

// Encodings of single elements.
bytes::Bytes Encode(uint8_t tag, bytes::View content);
bytes::Bytes Sequence(std::initializer_list<bytes::View> parts);
tl::expected<bytes::Bytes, errors::Error> OID(const ObjectIdentifier& oid);
bytes::Bytes OctetString(bytes::View content);
// A bit string of whole bytes (no unused bits).
bytes::Bytes BitString(bytes::View content);

}  // namespace der
}  // namespace varkoll::crypto::uzdst
