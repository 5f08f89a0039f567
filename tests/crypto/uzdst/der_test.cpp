/*
 * Checks the DER helpers: encoders for object identifiers, octet strings, bit strings and
 * sequences, and a Reader that takes elements off the front of a buffer. The Reader checks tags
 * and lengths and refuses non-DER forms with asn1-style error text. Sequence returns a Reader over
 * the contents, so nested elements are read in order until Empty.
 */
#include "crypto/uzdst/der.h"

#include <gtest/gtest.h>

#include "hex/hex.h"

namespace varkoll::crypto::uzdst::der {
namespace {

bytes::Bytes H(std::string_view s) { return hex::Decode(s).value(); }

TEST(DER, ObjectIdentifiers) {
  struct Case {
    std::vector<int> arcs;
    std::string_view der;
  } cases[] = {
      {{1, 2, 860, 3, 15, 1, 1, 2, 1}, "06092a865c030f01010201"},
      {{1, 2, 840, 113549}, "06062a864886f70d"},
      {{2, 999, 3}, "0603883703"},
      {{0, 0}, "060100"},
  };
  // The first two arcs share one base-128 value, 40 times the first plus the second. For {2, 999,
  // 3} that is 1079, written 88 37, followed by 03.
  for (const auto& c : cases) {
    ObjectIdentifier oid(c.arcs);
    auto enc = OID(oid);
    ASSERT_TRUE(enc.has_value()) << oid.String();
    EXPECT_EQ(hex::Encode(*enc), c.der);
    Reader r(*enc);
    auto back = r.OID();
    ASSERT_TRUE(back.has_value()) << oid.String();
    EXPECT_EQ(*back, oid);
    EXPECT_TRUE(r.Empty());
  }
  EXPECT_EQ(ObjectIdentifier({1, 2, 860, 3}).String(), "1.2.860.3");
  // Refused here: a lone arc, a first arc above 2, a second arc of 40 or more under a first arc
  // below 2, and a negative arc.
  for (auto bad :
       {std::vector<int>{1}, std::vector<int>{3, 1}, std::vector<int>{1, 40}, std::vector<int>{1, 2, -1}}) {
    EXPECT_FALSE(OID(ObjectIdentifier(bad)).has_value());
  }
}

TEST(DER, MalformedInputIsRefused) {
  struct Case {
    const char* name;
    std::string_view der;
    uint8_t tag;
    std::string_view text;
  } cases[] = {
      {"empty", "", kTagSequence, "asn1: syntax error: data truncated"},
      {"content cut", "3005060100", kTagSequence, "asn1: syntax error: data truncated"},
      {"wrong tag", "0400", kTagSequence, "asn1: structure error: tags don't match (want tag 30, got 04)"},
      {"indefinite", "3080060100", kTagSequence, "asn1: syntax error: indefinite length found (not DER)"},
      {"long form for a short length", "30810100", kTagSequence, "asn1: structure error: non-minimal length"},
      {"leading zero length byte", "3082000100", kTagSequence,
       "asn1: structure error: superfluous leading zeros in length"},
      {"huge length", "3084ffffffff", kTagSequence, "asn1: structure error: length too large"},
      {"length bytes cut", "3082ff", kTagSequence, "asn1: syntax error: data truncated"},
      {"high tag number", "1f0100", kTagSequence, "asn1: structure error: tag number too large"},
  };
  // Each case fails in Next before any content is returned. Definite lengths must use the shortest
  // form, so 81 01 and 82 00 01 are refused even though they name valid lengths.
  for (const auto& c : cases) {
    const bytes::Bytes r_in = H(c.der);
    Reader r(r_in);
    auto e = r.Next(c.tag);
    ASSERT_FALSE(e.has_value()) << c.name;
    EXPECT_EQ(e.error().Text(), c.text) << c.name;
  }
  // Object identifier content must be non-empty, must finish its last arc, must not start an arc
  // with an 80 byte, and must keep each arc within range.
  struct OIDCase {
    std::string_view der, text;
  } oids[] = {
      {"0600", "asn1: syntax error: invalid object identifier"},
      {"06022a86", "asn1: syntax error: data truncated"},
      {"06032a8001", "asn1: syntax error: invalid object identifier"},
      {"06062affffffff7f", "asn1: structure error: base 128 integer too large"},
  };
  for (const auto& c : oids) {
    const bytes::Bytes r_in = H(c.der);
    Reader r(r_in);
    auto e = r.OID();
    ASSERT_FALSE(e.has_value()) << c.der;
    EXPECT_EQ(e.error().Text(), c.text) << c.der;
  }
  // Refused here: a missing unused-bits count, a count of 8, and set bits among those the count
  // marks unused, as in 07 ff and 01 81.
  for (auto bits : {"0300", "030108", "03020801", "030207ff", "03020181"}) {
    const bytes::Bytes r_in = H(bits);
    Reader r(r_in);
    EXPECT_FALSE(r.BitString().has_value()) << bits;
  }
  // One data byte 80 with seven unused bits leaves a single meaningful bit, and second reports the
  // count.
  const bytes::Bytes ok_in = H("03020780");
  Reader ok(ok_in);
  auto b = ok.BitString();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->second, 7);
}

TEST(DER, LongLengthsAndSequences) {
  bytes::Bytes content(300, 0x5a);
  bytes::Bytes os = OctetString(content);
  // 300 is 0x012c, above the 127 that fits the short form, so the length takes 82 followed by two
  // bytes.
  EXPECT_EQ(hex::Encode(bytes::View(os).first(4)), "0482012c");
  bytes::Bytes seq = Sequence({os, BitString(H("0102"))});
  Reader top(seq);
  auto inner = top.Sequence();
  ASSERT_TRUE(inner.has_value());
  auto got = inner->OctetString();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(bytes::Equal(*got, content));
  auto bits = inner->BitString();
  ASSERT_TRUE(bits.has_value());
  EXPECT_EQ(hex::Encode(bits->first), "0102");
  EXPECT_EQ(bits->second, 0);
  EXPECT_TRUE(inner->Empty());
  // 128 is the smallest length that needs the long form: 81 80.
  EXPECT_EQ(hex::Encode(Encode(kTagOctetString, bytes::Bytes(128, 0))).substr(0, 6), "048180");
}

}  // namespace
}  // namespace varkoll::crypto::uzdst::der
