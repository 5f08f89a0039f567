/*
 * Reads and writes the few DER forms a key needs: SEQUENCE, OBJECT IDENTIFIER, OCTET STRING and
 * BIT STRING. Reader::Next is the single place that parses a tag and length and enforces the DER
 * rules: low tag numbers and definite, minimal lengths of at most three length bytes. The typed
 * readers take their content from Next, which consumes it from the reader's remaining view, so
 * calls must follow the order of the encoded fields. The writers build each element through Encode
 * with the shortest length form, so their output passes the reader's checks.
 */
#include "crypto/uzdst/der.h"

#include <climits>

#include "errors/result.h"

namespace varkoll::crypto::uzdst {

// Arcs are joined by dots, so {1, 2, 840} prints as 1.2.840.
std::string ObjectIdentifier::String() const {
  std::string s;
  for (size_t i = 0; i < arcs_.size(); ++i) {
    if (i > 0) s += '.';
    s += std::to_string(arcs_[i]);
  }
  return s;
}

namespace der {

namespace {

const errors::Error ErrTruncated = errors::New("asn1: syntax error: data truncated");
const errors::Error ErrIndefinite = errors::New("asn1: syntax error: indefinite length found (not DER)");
const errors::Error ErrLeadingZeros =
    errors::New("asn1: structure error: superfluous leading zeros in length");
const errors::Error ErrNonMinimal = errors::New("asn1: structure error: non-minimal length");
const errors::Error ErrTooLong = errors::New("asn1: structure error: length too large");
const errors::Error ErrHighTag = errors::New("asn1: structure error: tag number too large");
const errors::Error ErrBadOID = errors::New("asn1: syntax error: invalid object identifier");
const errors::Error ErrBigArc = errors::New("asn1: structure error: base 128 integer too large");
const errors::Error ErrBadPadding = errors::New("asn1: syntax error: invalid padding bits in BIT STRING");
const errors::Error ErrEmptyBitString = errors::New("asn1: syntax error: zero length BIT STRING");

// Lengths above this never occur in a key and are refused before any arithmetic.
constexpr size_t kMaxLengthBytes = 3;

void AppendLength(bytes::Bytes& out, size_t n) {
  // Lengths 0 to 127 use the short form. Longer ones write 0x80 | byte count, then the big-endian
  // bytes with no leading zero, so 300 (0x012C) becomes 82 01 2C.
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  uint8_t tmp[sizeof(size_t)];
  size_t k = 0;
  for (size_t v = n; v > 0; v >>= 8) tmp[k++] = static_cast<uint8_t>(v);
  out.push_back(static_cast<uint8_t>(0x80 | k));
  while (k > 0) out.push_back(tmp[--k]);
}

void AppendBase128(bytes::Bytes& out, uint32_t v) {
  uint8_t tmp[5];
  size_t k = 0;
  // Groups are gathered least significant first and written back in reverse, with bit 7 set on
  // every byte but the last, so 840 becomes 86 48.
  do {
    tmp[k++] = static_cast<uint8_t>(v & 0x7f);
    v >>= 7;
  } while (v > 0);
  while (k > 1) out.push_back(static_cast<uint8_t>(tmp[--k] | 0x80));
  out.push_back(tmp[0]);
}

// One base-128 number from the front of data.
tl::expected<int, errors::Error> ReadBase128(bytes::View& data) {
  int v = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (i == 0 && data[0] == 0x80) return tl::unexpected(ErrBadOID);  // not minimal
    // Checked before the shift: a v of at most INT_MAX >> 7 keeps v << 7 | 0x7f within int.
    if (v > (INT_MAX >> 7)) return tl::unexpected(ErrBigArc);
    v = v << 7 | (data[i] & 0x7f);
    if ((data[i] & 0x80) == 0) {
      // The caller's view advances past the consumed bytes; running out while bit 7 is still set
      // counts as truncation.
      data = data.subspan(i + 1);
      return v;
    }
  }
  return tl::unexpected(ErrTruncated);
}

}  // namespace

tl::expected<Element, errors::Error> Reader::Next(uint8_t tag) {
  // The tag and the first length byte must both be present.
  if (rest_.size() < 2) return tl::unexpected(ErrTruncated);
  uint8_t got = rest_[0];
  if ((got & 0x1f) == 0x1f) return tl::unexpected(ErrHighTag);
  if (got != tag) {
    return tl::unexpected(
        errors::Errorf("asn1: structure error: tags don't match (want tag %02x, got %02x)", tag, got));
  }
  size_t len = rest_[1], off = 2;
  if (len == 0x80) return tl::unexpected(ErrIndefinite);
  if (len > 0x80) {
    size_t k = len & 0x7f;
    if (k > kMaxLengthBytes) return tl::unexpected(ErrTooLong);
    if (rest_.size() < off + k) return tl::unexpected(ErrTruncated);
    // A zero first length byte or a value below 0x80 would have a shorter encoding, so both are
    // refused: 81 7F is non-minimal, while 81 80 is accepted as 128.
    if (rest_[off] == 0) return tl::unexpected(ErrLeadingZeros);
    len = 0;
    for (size_t i = 0; i < k; ++i) len = len << 8 | rest_[off + i];
    off += k;
    if (len < 0x80) return tl::unexpected(ErrNonMinimal);
  }
  // The checks above keep off at most rest_.size(), so the subtraction cannot wrap.
  if (rest_.size() - off < len) return tl::unexpected(ErrTruncated);
  Element e{got, rest_.subspan(off, len)};
  // The element is consumed only on success; a failed call leaves rest_ as it was.
  rest_ = rest_.subspan(off + len);
  return e;
}

tl::expected<Reader, errors::Error> Reader::Sequence() {
  return Next(kTagSequence).map([](const Element& e) { return Reader(e.content); });
}

tl::expected<ObjectIdentifier, errors::Error> Reader::OID() {
  VK_TRY_ASSIGN(auto e, Next(kTagOID));
  bytes::View data = e.content;
  if (data.empty()) return tl::unexpected(ErrBadOID);
  VK_TRY_ASSIGN(auto first, ReadBase128(data));
  std::vector<int> arcs;
  // The first number packs two arcs: 42 gives 1.2, and any value of 80 or more puts the whole
  // excess in the second arc under arc 2, so 100 gives 2.20.
  if (first < 80) {
    arcs = {first / 40, first % 40};
  } else {
    arcs = {2, first - 80};
  }
  while (!data.empty()) {
    VK_TRY_ASSIGN(auto arc, ReadBase128(data));
    arcs.push_back(arc);
  }
  return ObjectIdentifier(std::move(arcs));
}

tl::expected<bytes::View, errors::Error> Reader::OctetString() {
  return Next(kTagOctetString).map([](const Element& e) { return e.content; });
}

tl::expected<std::pair<bytes::View, int>, errors::Error> Reader::BitString() {
  VK_TRY_ASSIGN(auto e, Next(kTagBitString));
  bytes::View c = e.content;
  if (c.empty()) return tl::unexpected(ErrEmptyBitString);
  int unused = c[0];
  // The first byte counts the padding bits, 0 to 7, and those low bits of the last byte must be
  // zero. Content {06, C0} passes because C0 has its low six bits clear, and a lone count byte
  // must be 0.
  if (unused > 7 || (c.size() == 1 && unused > 0) || (c.back() & ((1 << unused) - 1)) != 0) {
    return tl::unexpected(ErrBadPadding);
  }
  return std::pair{c.subspan(1), unused};
}

bytes::Bytes Encode(uint8_t tag, bytes::View content) {
  bytes::Bytes out{tag};
  AppendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

bytes::Bytes Sequence(std::initializer_list<bytes::View> parts) {
  bytes::Bytes content;
  for (auto p : parts) content.insert(content.end(), p.begin(), p.end());
  return Encode(kTagSequence, content);
}

tl::expected<bytes::Bytes, errors::Error> OID(const ObjectIdentifier& oid) {
  const auto& a = oid.Arcs();
  // Only first arcs 0 to 2 can be encoded, and below 2 the second arc must fit the 0 to 39 that
  // the times-40 packing leaves.
  if (a.size() < 2 || a[0] < 0 || a[0] > 2 || a[1] < 0 || (a[0] < 2 && a[1] >= 40)) {
    return tl::unexpected(ErrBadOID);
  }
  bytes::Bytes content;
  AppendBase128(content, static_cast<uint32_t>(a[0]) * 40 + static_cast<uint32_t>(a[1]));
  for (size_t i = 2; i < a.size(); ++i) {
    // A negative arc fails the whole call, and the content built so far is dropped.
    if (a[i] < 0) return tl::unexpected(ErrBadOID);
    AppendBase128(content, static_cast<uint32_t>(a[i]));
  }
  return Encode(kTagOID, content);
}

bytes::Bytes OctetString(bytes::View content) { return Encode(kTagOctetString, content); }

bytes::Bytes BitString(bytes::View content) {
  // The leading 0 declares no padding bits, so the content is always taken as whole bytes.
  bytes::Bytes c{0};
  c.insert(c.end(), content.begin(), content.end());
  return Encode(kTagBitString, c);
}

}  // namespace der
}  // namespace varkoll::crypto::uzdst
