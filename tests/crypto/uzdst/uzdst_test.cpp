/*
 * Tests the named parameter sets, the object identifier tables and the DER encoding of public keys
 * for this signature scheme. ParamsByName supplies raw curve parameters that
 * sig::NewCurveFromParams turns into curves, and GetCurveName maps a curve back to its set name.
 * X509PublicKey::Marshal builds a SubjectPublicKeyInfo from a key by looking up its curve's name
 * and then that name's OID. Unmarshal walks the same path backwards, and both calls fill the
 * object's own fields as they go.
 */
#include "crypto/uzdst/uzdst.h"

#include <gtest/gtest.h>

#include <set>

#include "hex/hex.h"

namespace varkoll::crypto::uzdst {
namespace {

// value() aborts the test on malformed hex, so this is only given literal hex.
bytes::Bytes H(std::string_view s) { return hex::Decode(s).value(); }

sig::CurvePtr CurveOf(std::string_view name) {
  auto it = ParamsByName().find(name);
  EXPECT_NE(it, ParamsByName().end()) << name;
  auto c = sig::NewCurveFromParams(it->second);
  EXPECT_TRUE(c.has_value()) << name;
  // Gives nullptr rather than throwing when the parameters are rejected.
  return c.value_or(nullptr);
}

// A key with a fixed scalar on the named set.
sig::PublicKey KeyOn(std::string_view name) {
  bytes::Bytes raw(32);
  // Scalar bytes are 1, 8, 15, … (7·i+1 kept to a byte). The last byte is then forced to 0x01, so
  // every call on the same set yields the same key.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(7 * i + 1);
  raw[31] = 0x01;
  // Derives the public point from the 32-byte scalar; value() stops the test if either step fails.
  return sig::NewPrivateKey(CurveOf(name), 32, raw).value().PublicKey().value();
}

TEST(ParamSets, NamesAndCurves) {
  EXPECT_EQ(ParamsByName().size(), 5u);
  // XchA has a name constant but no parameter entry, which is why Unmarshal later refuses its
  // curve OID.
  EXPECT_EQ(ParamsByName().count(std::string(kParamSetXchA)), 0u);
  for (const auto& [name, p] : ParamsByName()) {
    // Each of the six parameters is held as exactly 32 bytes.
    for (const auto* v : {&p.P, &p.Q, &p.A, &p.B, &p.Bx, &p.By}) EXPECT_EQ(v->size(), 32u) << name;
    auto c = CurveOf(name);
    ASSERT_NE(c, nullptr);
    // Q is the order of the base point: (Q − 1)·G = −G.
    sig::Int qm1 = c->Q;
    // Negation keeps x and maps y to P − y. So (Q − 1)·G = −G means x equals Bx and y + By equals
    // P, which makes Q·G the point at infinity.
    mpz_sub_ui(qm1.get(), qm1.get(), 1);
    auto neg = c->Exp(qm1, c->Bx, c->By);
    ASSERT_TRUE(neg.has_value());
    sig::Int sum;
    mpz_add(sum.get(), neg->y.get(), c->By.get());
    EXPECT_EQ(neg->x, c->Bx);
    EXPECT_EQ(sum, c->P);
    std::string got = GetCurveName(*c);
    // C and XchB share every parameter, so the reverse lookup may yield either name for a curve
    // built from either one.
    if (name == kParamSetC || name == kParamSetXchB) {
      EXPECT_TRUE(got == kParamSetC || got == kParamSetXchB) << got;
    } else {
      EXPECT_EQ(got, name);
    }
  }
  EXPECT_TRUE(CurveOf(kParamSetC)->Bx.IsZero());
  const auto& c = ParamsByName().at(std::string(kParamSetC));
  const auto& x = ParamsByName().at(std::string(kParamSetXchB));
  // Confirms field by field that the two sets are identical, which is what allows the either-name
  // result above.
  EXPECT_TRUE(c.P == x.P && c.Q == x.Q && c.A == x.A && c.B == x.B && c.Bx == x.Bx && c.By == x.By);
  // The test set is the RFC 5832 example curve.
  EXPECT_EQ(hex::Encode(ParamsByName().at(std::string(kParamSetTest)).Q),
            "8000000000000000000000000000000150fe8a1892976154c59cfc193accf5b3");

  // Flipping the low bit of Q's last byte gives a curve that matches no named set, so the reverse
  // lookup yields the empty name.
  auto other = sig::NewCurveFromParams([] {
    auto p = ParamsByName().at(std::string(kParamSetA));
    p.Q.back() ^= 1;
    return p;
  }());
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(GetCurveName(**other), "");
}

TEST(ObjectIdentifiers, Tables) {
  // Both tables have sixteen entries and every name maps back through its OID, so the tables are
  // exact inverses.
  EXPECT_EQ(OIDByName().size(), 16u);
  EXPECT_EQ(NameByOID().size(), 16u);
  for (const auto& [name, oid] : OIDByName()) EXPECT_EQ(NameByOID().at(oid.String()), name);
  EXPECT_EQ(OIDByName().at("UZDST-1092-2009-2").String(), "1.2.860.3.15.1.1.2.1");
  EXPECT_EQ(OIDByName().at("UZDST-1092-2009-2-XchB").String(), "1.2.860.3.15.1.1.2.1.6");
  EXPECT_EQ(NameByOID().at("1.2.860.3.15.1.3.2.1.0"), "UZDST-1106-2009-2-Test");
  EXPECT_EQ(NameByOID().at("1.2.860.3.15.1.1.2.2.2.2"), "UZDST-1106-2009-2-A-WITH-1092-2009-2");
  // The test set has parameters but no OID, so it cannot be marshalled.
  EXPECT_EQ(OIDByName().count(std::string(kParamSetTest)), 0u);

  EXPECT_EQ(NewObjectIdentifier("1.2.860.3").Arcs(), (std::vector<int>{1, 2, 860, 3}));
  // A non-numeric arc does not fail. The parser writes one line to stderr and stores 0 for that
  // arc, giving the arcs 1, 0, 3.
  testing::internal::CaptureStderr();
  auto bad = NewObjectIdentifier("1.x.3");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(bad.Arcs(), (std::vector<int>{1, 0, 3}));
  EXPECT_EQ(err, "NewObjectIdentifier(\"1.x.3\"): strconv.Atoi: parsing \"x\": invalid syntax\n");
}

TEST(X509PublicKey, MarshalOnSetA) {
  sig::PublicKey key = KeyOn(kParamSetA);
  X509PublicKey spki;
  // Besides returning DER, Marshal fills spki's AlgorithmIdentifier, ParametersDER and PublicKey
  // fields, which are checked below.
  auto der = spki.Marshal(key);
  ASSERT_TRUE(der.has_value()) << der.error().Text();
  // The outer SEQUENCE has 0x60 = 96 content bytes, 98 in all. It holds the algorithm SEQUENCE
  // (key OID plus a parameter SEQUENCE with the curve OID), then a BIT STRING of 0x43 = 67 bytes:
  // one unused-bits byte plus OCTET STRING 04 40 of 64 bytes. That makes 34 header bytes plus 64
  // key bytes.
  ASSERT_EQ(der->size(), 98u);
  EXPECT_EQ(hex::Encode(bytes::View(*der).first(34)),
            "306030190609"
            "2a865c030f01010201"
            "300c060a2a865c030f0101020101"
            "0343000440");
  EXPECT_EQ(bytes::Bytes(der->begin() + 34, der->end()), key.Raw());
  EXPECT_EQ(spki.AlgorithmIdentifier.ObjectID.String(), "1.2.860.3.15.1.1.2.1");
  EXPECT_EQ(spki.AlgorithmIdentifier.Parameters.ObjectID.String(), "1.2.860.3.15.1.1.2.1.1");
  EXPECT_EQ(hex::Encode(spki.ParametersDER), "300c060a2a865c030f0101020101");
  EXPECT_EQ(hex::Encode(spki.PublicKey.Bytes), "0440" + hex::Encode(key.Raw()));
  // Counts the 66 bytes inside the bit string, 04 40 plus the 64-byte key, but not the unused-bits
  // byte.
  EXPECT_EQ(spki.PublicKey.BitLength, 66 * 8);
}

TEST(X509PublicKey, RoundTripOnNamedSets) {
  // The test set is left out because it has no OID to marshal.
  for (auto name : {kParamSetA, kParamSetB, kParamSetC, kParamSetXchB}) {
    SCOPED_TRACE(name);
    sig::PublicKey key = KeyOn(name);
    X509PublicKey out;
    auto der = out.Marshal(key);
    ASSERT_TRUE(der.has_value());
    X509PublicKey in;
    auto back = in.Unmarshal(*der);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(back->GetX(), key.GetX());
    EXPECT_EQ(back->GetY(), key.GetY());
    const auto& a = *back->GetCurve();
    const auto& b = *key.GetCurve();
    // The curve is compared by parameters. For C and XchB this holds whichever name the lookup
    // picked, since their parameters are equal.
    EXPECT_TRUE(a.P == b.P && a.Q == b.Q && a.A == b.A && a.B == b.B && a.Bx == b.Bx && a.By == b.By);
    EXPECT_EQ(in.AlgorithmIdentifier.Parameters.ObjectID, out.AlgorithmIdentifier.Parameters.ObjectID);
    // Bytes after the structure are ignored.
    bytes::Bytes trailing = bytes::Concat(*der, H("0000ff"));
    EXPECT_TRUE(X509PublicKey{}.Unmarshal(trailing).has_value());
  }
}

TEST(X509PublicKey, MarshalErrors) {
  X509PublicKey spki;
  // Fails at the OID lookup, because the test set has a name but no OID.
  auto test_set = spki.Marshal(KeyOn(kParamSetTest));
  ASSERT_FALSE(test_set.has_value());
  EXPECT_EQ(test_set.error().Text(), "Unknown curve OID");

  auto p = ParamsByName().at(std::string(kParamSetA));
  p.Q.back() ^= 1;
  auto curve = sig::NewCurveFromParams(p).value();
  // The curve with altered Q matches no set. The key reuses the base point as its public point,
  // and the error must be the ErrUnknownCurve value itself, not only its text.
  sig::PublicKey odd(curve, 32, curve->Bx, curve->By);
  auto unknown = spki.Marshal(odd);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), ErrUnknownCurve);
}

// SubjectPublicKeyInfo with the given algorithm, parameter identifiers and raw key.
bytes::Bytes Spki(std::string_view alg, std::vector<std::string_view> params, bytes::View raw) {
  // All parameter OIDs are concatenated inside one SEQUENCE, with the curve read from the first.
  // An empty list gives an empty SEQUENCE, which yields the truncation error.
  bytes::Bytes param_content;
  for (auto p : params) {
    auto oid = der::OID(NewObjectIdentifier(p)).value();
    param_content.insert(param_content.end(), oid.begin(), oid.end());
  }
  // The raw key is wrapped as an OCTET STRING inside the BIT STRING, the same nesting Marshal
  // produces.
  return der::Sequence({der::Sequence({der::OID(NewObjectIdentifier(alg)).value(),
                                       der::Encode(der::kTagSequence, param_content)}),
                        der::BitString(der::OctetString(raw))});
}

TEST(X509PublicKey, UnmarshalCases) {
  const bytes::Bytes raw = KeyOn(kParamSetA).Raw();
  // kAlg is the key algorithm OID and kA the curve OID of set A, the pair Marshal wrote above.
  // Swapping roles gives distinct texts: a curve OID in the algorithm slot is 'Invalid key alg',
  // an OID missing from the table is 'Unknown alg OID'.
  constexpr std::string_view kAlg = "1.2.860.3.15.1.1.2.1", kA = "1.2.860.3.15.1.1.2.1.1";
  struct Case {
    const char* name;
    bytes::Bytes der;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {"plain", Spki(kAlg, {kA}, raw), ""},
      {"with digest parameter set", Spki(kAlg, {kA, "1.2.860.3.15.1.3.2.1.1"}, raw), ""},
      {"XchA", Spki(kAlg, {"1.2.860.3.15.1.1.2.1.5"}, raw), "Unknown curve OID"},
      {"digest set as curve", Spki(kAlg, {"1.2.860.3.15.1.3.2.1.1"}, raw), "Unknown curve OID"},
      {"key alg as curve", Spki(kAlg, {kAlg}, raw), "Unknown curve OID"},
      {"curve outside the table", Spki(kAlg, {"1.2.643.2.2.35.1"}, raw), "Unknown curve OID"},
      {"curve as algorithm", Spki(kA, {kA}, raw), "Invalid key alg"},
      {"algorithm outside the table", Spki("1.2.643.2.2.19", {kA}, raw), "Unknown alg OID"},
      {"32-byte key", Spki(kAlg, {kA}, bytes::View(raw).first(32)), "Invalid public key length"},
      {"no curve identifier", Spki(kAlg, {}, raw), "asn1: syntax error: data truncated"},
      {"bit string not an octet string",
       der::Sequence({der::Sequence({der::OID(NewObjectIdentifier(kAlg)).value(),
                                     der::Sequence({der::OID(NewObjectIdentifier(kA)).value()})}),
                      der::BitString(H("0500"))}),
       "asn1: structure error: tags don't match (want tag 04, got 05)"},
  };
  // Accepted cases must return the same 64 raw bytes. They must also record the first parameter
  // OID as the curve even when a digest set OID follows it.
  for (const auto& c : cases) {
    X509PublicKey spki;
    auto key = spki.Unmarshal(c.der);
    if (c.error.empty()) {
      ASSERT_TRUE(key.has_value()) << c.name << ": " << key.error().Text();
      EXPECT_EQ(key->Raw(), raw) << c.name;
      EXPECT_EQ(spki.AlgorithmIdentifier.Parameters.ObjectID.String(), kA);
    } else {
      ASSERT_FALSE(key.has_value()) << c.name;
      EXPECT_EQ(key.error().Text(), c.error) << c.name;
    }
  }
}

TEST(X509PublicKey, EveryTruncationFailsCleanly) {
  const bytes::Bytes der = X509PublicKey{}.Marshal(KeyOn(kParamSetB)).value();
  // Every proper prefix must fail, including the empty one; n stops one short of the full length.
  for (size_t n = 0; n < der.size(); ++n) {
    EXPECT_FALSE(X509PublicKey{}.Unmarshal(bytes::View(der).first(n)).has_value()) << n;
  }
  // Single-byte damage anywhere never crashes; most of it is refused.
  std::set<std::string> texts;
  for (size_t i = 0; i < der.size(); ++i) {
    bytes::Bytes bad = der;
    // Flips the top bit of one byte at a time. Accepted results are not inspected, and more than
    // three distinct texts show that failures reach several different checks.
    bad[i] ^= 0x80;
    auto k = X509PublicKey{}.Unmarshal(bad);
    if (!k) texts.insert(k.error().Text());
  }
  EXPECT_GT(texts.size(), 3u);
}

}  // namespace
}  // namespace varkoll::crypto::uzdst
