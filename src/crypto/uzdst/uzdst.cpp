/*
 * Keeps the built-in curve parameter sets and the identifier table, builds lookup maps from them
 * once on first use, and converts national public keys to and from SubjectPublicKeyInfo DER.
 * Marshal maps the key's curve values to a set name with GetCurveName, then to the curve
 * identifier. Unmarshal runs the other way: identifier text, then name, then parameter set, then a
 * new curve and key. Both record the pieces they write or read in the X509PublicKey receiver, and
 * identifiers are matched by their String() text.
 */
#include "crypto/uzdst/uzdst.h"

#include <charconv>
#include <cstdio>

#include "errors/result.h"
#include "fmt/fmt.h"
#include "hex/hex.h"

namespace varkoll::crypto::uzdst {

const errors::Error ErrUnknownCurve = errors::New("Unknown curve");
const errors::Error ErrUnknownCurveOID = errors::New("Unknown curve OID");
const errors::Error ErrUnknownAlgOID = errors::New("Unknown alg OID");
const errors::Error ErrInvalidKeyAlg = errors::New("Invalid key alg");

namespace {

// The built-in values are known to be valid hexadecimal.
bytes::Bytes Hex(std::string_view s) { return hex::Decode(s).value_or(bytes::Bytes{}); }

// The hex strings are decoded in P, Q, A, B, Bx, By order. A string that fails to decode becomes
// empty bytes through value_or.
sig::CurveParams Params(std::string_view p, std::string_view q, std::string_view a, std::string_view b,
                        std::string_view bx, std::string_view by) {
  return {Hex(p), Hex(q), Hex(a), Hex(b), Hex(bx), Hex(by)};
}

// The CryptoPro sets of RFC 4357; C is also its exchange set XchB.
sig::CurveParams SetC() {
  // Both the C and the XchB map entries call this, so their six values are defined once.
  return Params("9b9f605f5a858107ab1ec85e6b41c8aacf846e86789051d37998f7b9022d759b",
                "9b9f605f5a858107ab1ec85e6b41c8aa582ca3511eddfb74f02f3a6598980bb9",
                "9b9f605f5a858107ab1ec85e6b41c8aacf846e86789051d37998f7b9022d7598",
                "000000000000000000000000000000000000000000000000000000000000805a",
                "0000000000000000000000000000000000000000000000000000000000000000",
                "41ece55743711a8c3cbf3783cd08c0ee4d4dc440d4641a8f366e550dfdb3bb67");
}

// oid is dotted text parsed when the maps are built, and name is the key both lookup maps share.
struct OIDRow {
  const char* oid;
  std::string_view name;
};

// Some names here, such as the XchA set and the 1106 names, have no entry in ParamsByName.
// Unmarshal turns their identifiers into ErrUnknownCurveOID at the set lookup.
constexpr OIDRow kOIDs[] = {
    {"1.2.860.3.15.1.1.2.1", kKeyAlgorithm},
    {"1.2.860.3.15.1.1.2.1.1", kParamSetA},
    {"1.2.860.3.15.1.1.2.1.2", kParamSetB},
    {"1.2.860.3.15.1.1.2.1.3", kParamSetC},
    {"1.2.860.3.15.1.1.2.1.5", kParamSetXchA},
    {"1.2.860.3.15.1.1.2.1.6", kParamSetXchB},
    {"1.2.860.3.15.1.3.2.1.0", "UZDST-1106-2009-2-Test"},
    {"1.2.860.3.15.1.3.2.1.1", "UZDST-1106-2009-2-A"},
    {"1.2.860.3.15.1.3.2.1.2", "UZDST-1106-2009-2-B"},
    {"1.2.860.3.15.1.3.2.1.3", "UZDST-1106-2009-2-C"},
    {"1.2.860.3.15.1.3.2.1.4", "UZDST-1106-2009-2-D"},
    {"1.2.860.3.15.1.1.2.2.2.1", "UZDST-1106-2009-2-Test-WITH-1092-2009-2"},
    {"1.2.860.3.15.1.1.2.2.2.2", "UZDST-1106-2009-2-A-WITH-1092-2009-2"},
    {"1.2.860.3.15.1.1.2.2.2.3", "UZDST-1106-2009-2-B-WITH-1092-2009-2"},
    {"1.2.860.3.15.1.1.2.2.2.4", "UZDST-1106-2009-2-C-WITH-1092-2009-2"},
    {"1.2.860.3.15.1.1.2.2.2.5", "UZDST-1106-2009-2-D-WITH-1092-2009-2"},
};

}  // namespace

const std::map<std::string, sig::CurveParams, std::less<>>& ParamsByName() {
  // A function-local static is initialized once, on the first call. std::less<> lets find take a
  // string_view without building a string.
  static const std::map<std::string, sig::CurveParams, std::less<>> table = {
      {std::string(kParamSetA), Params("fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffd97",
                                       "ffffffffffffffffffffffffffffffff6c611070995ad10045841b09b761b893",
                                       "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffd94",
                                       "00000000000000000000000000000000000000000000000000000000000000a6",
                                       "0000000000000000000000000000000000000000000000000000000000000001",
                                       "8d91e471e0989cda27df505a453f2b7635294f2ddf23e3b122acc99c9e9f1e14")},
      {std::string(kParamSetB), Params("8000000000000000000000000000000000000000000000000000000000000c99",
                                       "800000000000000000000000000000015f700cfff1a624e5e497161bcc8a198f",
                                       "8000000000000000000000000000000000000000000000000000000000000c96",
                                       "3e1af419a269a5f866a7d3c25c3df80ae979259373ff2b182f49d4ce7e1bbc8b",
                                       "0000000000000000000000000000000000000000000000000000000000000001",
                                       "3fa8124359f96680b83d1c3eb2c070e5c545c9858d03ecfb744bf8d717717efc")},
      {std::string(kParamSetC), SetC()},
      {std::string(kParamSetXchB), SetC()},
      {std::string(kParamSetTest),
       Params("8000000000000000000000000000000000000000000000000000000000000431",
              "8000000000000000000000000000000150fe8a1892976154c59cfc193accf5b3",
              "0000000000000000000000000000000000000000000000000000000000000007",
              "5fbff498aa938ce739b8e022fbafef40563f6e6a3472fc2a514c0ce9dae23b7e",
              "0000000000000000000000000000000000000000000000000000000000000002",
              "08e2a8a0e65147d4bd6316030e16d19c85c97f0a9ca267122b96abbcea7e8fc8")},
  };
  return table;
}

const std::map<std::string, ObjectIdentifier, std::less<>>& OIDByName() {
  static const auto table = [] {
    std::map<std::string, ObjectIdentifier, std::less<>> m;
    // Each name appears once in kOIDs, so emplace never skips a row.
    for (const auto& row : kOIDs) m.emplace(std::string(row.name), NewObjectIdentifier(row.oid));
    return m;
  }();
  return table;
}

const std::map<std::string, std::string, std::less<>>& NameByOID() {
  static const auto table = [] {
    std::map<std::string, std::string, std::less<>> m;
    // Keys are the String() of the parsed identifier, the same form Unmarshal looks up with
    // alg.String() and curve_oid.String().
    for (const auto& row : kOIDs) m.emplace(NewObjectIdentifier(row.oid).String(), std::string(row.name));
    return m;
  }();
  return table;
}

std::string GetCurveName(const sig::Curve& c) {
  // std::map iterates in name order. "…-C" sorts before "…-XchB", so a curve with the C values
  // gets the C name.
  for (const auto& [name, p] : ParamsByName()) {
    const bytes::Bytes* values[] = {&p.P, &p.Q, &p.A, &p.B, &p.Bx, &p.By};
    const sig::Int* have[] = {&c.P, &c.Q, &c.A, &c.B, &c.Bx, &c.By};
    bool equal = true;
    // The values are compared as integers, so leading zero bytes in a set's hex do not matter. The
    // loop stops at the first mismatch.
    for (size_t i = 0; i < 6 && equal; ++i) equal = sig::Int::FromBigEndian(*values[i]) == *have[i];
    if (equal) return name;
  }
  return {};
}

// The text is split at each dot. For example, "1..2" gives arcs 1, 0, 2, with the empty piece
// reported on stderr, and empty text gives the single arc 0.
ObjectIdentifier NewObjectIdentifier(std::string_view text) {
  std::vector<int> arcs;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string_view piece =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    int v = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // The check also rejects trailing characters, such as "3a", since from_chars must consume the
    // whole piece.
    if (ec != std::errc() || end != piece.data() + piece.size() || piece.empty()) {
      v = 0;
      // result_out_of_range means the piece does not fit in an int.
      std::string why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
      std::fputs(
          fmt::Sprintf("NewObjectIdentifier(%q): strconv.Atoi: parsing %q: %v\n", text, piece, why).c_str(),
          stderr);
    }
    arcs.push_back(v);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return ObjectIdentifier(std::move(arcs));
}

tl::expected<bytes::Bytes, errors::Error> X509PublicKey::Marshal(const sig::PublicKey& key) {
  // The raw key x‖y is wrapped in an OCTET STRING, which becomes the BIT STRING's content.
  bytes::Bytes inner = der::OctetString(key.Raw());
  std::string name = GetCurveName(*key.GetCurve());
  // The Test set has a name but no row under that name in kOIDs. A key on that curve therefore
  // fails at the next check with ErrUnknownCurveOID.
  if (name.empty()) return tl::unexpected(ErrUnknownCurve);
  auto curve_oid = OIDByName().find(name);
  if (curve_oid == OIDByName().end()) return tl::unexpected(ErrUnknownCurveOID);

  // The key algorithm's row is in kOIDs, so this find always succeeds.
  AlgorithmIdentifier.ObjectID = OIDByName().find(kKeyAlgorithm)->second;
  AlgorithmIdentifier.Parameters.ObjectID = curve_oid->second;
  PublicKey.Bytes = std::move(inner);
  // Every byte counts in full; Marshal records no unused bits.
  PublicKey.BitLength = static_cast<int>(8 * PublicKey.Bytes.size());

  auto alg = der::OID(AlgorithmIdentifier.ObjectID);
  auto param = der::OID(AlgorithmIdentifier.Parameters.ObjectID);
  // The receiver already holds the new identifiers and key bytes when an encoding error is
  // returned here.
  VK_TRY(alg);
  VK_TRY(param);
  // ParametersDER is stored and also reused inside the outer sequence, so both hold the same
  // bytes.
  ParametersDER = der::Sequence({*param});
  return der::Sequence({der::Sequence({*alg, ParametersDER}), der::BitString(PublicKey.Bytes)});
}

tl::expected<sig::PublicKey, errors::Error> X509PublicKey::Unmarshal(bytes::View data) {
  der::Reader top(data);
  VK_TRY_ASSIGN(auto spki, top.Sequence());
  VK_TRY_ASSIGN(auto algid, spki.Sequence());
  VK_TRY_ASSIGN(auto alg, algid.OID());
  // The element must be tagged SEQUENCE, and only its first identifier is read.
  VK_TRY_ASSIGN(auto params, algid.Next(der::kTagSequence));
  der::Reader params_reader(params.content);
  VK_TRY_ASSIGN(auto curve_oid, params_reader.OID());
  VK_TRY_ASSIGN(auto bits, spki.BitString());

  AlgorithmIdentifier.ObjectID = alg;
  AlgorithmIdentifier.Parameters.ObjectID = curve_oid;
  // Re-encoding the content gives ParametersDER the same form that Marshal stores.
  ParametersDER = der::Encode(der::kTagSequence, params.content);
  PublicKey.Bytes.assign(bits.first.begin(), bits.first.end());
  // The count of unused bits in the BIT STRING's last byte is subtracted from the bit length.
  PublicKey.BitLength = static_cast<int>(8 * bits.first.size()) - bits.second;

  der::Reader inner(PublicKey.Bytes);
  // The receiver is filled before the identifiers are checked, so it keeps the parsed values even
  // when an error follows.
  VK_TRY_ASSIGN(auto raw, inner.OctetString());

  auto alg_name = NameByOID().find(alg.String());
  if (alg_name == NameByOID().end()) return tl::unexpected(ErrUnknownAlgOID);
  // A known identifier in the algorithm position that is not the key algorithm, such as a curve
  // identifier, gives ErrInvalidKeyAlg.
  if (alg_name->second != kKeyAlgorithm) return tl::unexpected(ErrInvalidKeyAlg);
  auto curve_name = NameByOID().find(curve_oid.String());
  if (curve_name == NameByOID().end()) return tl::unexpected(ErrUnknownCurveOID);
  auto set = ParamsByName().find(curve_name->second);
  if (set == ParamsByName().end()) return tl::unexpected(ErrUnknownCurveOID);

  // Each call builds a new Curve, and NewCurve checks that the base point lies on it.
  VK_TRY_ASSIGN(auto curve, sig::NewCurveFromParams(set->second));
  // The digest size is fixed at 32, so the OCTET STRING must hold exactly 64 bytes.
  return sig::NewPublicKey(curve, sig::DefaultDigestSize, raw);
}

}  // namespace varkoll::crypto::uzdst
