// Package uzdst: the named curve parameter sets of the national signature, the object
// identifiers of the national key, curve, digest and signature algorithms, and the national
// public key as an X.509 SubjectPublicKeyInfo in the shape RFC 4491 gives GOST R 34.10-2001
// keys (the parameters carry only the curve identifier).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "bytes/bytes.h"
#include "crypto/uzdst/der.h"
#include "crypto/uzdst/signature/uzdst10922009a2/uzdst10922009a2.h"
#include "errors/errors.h"

namespace varkoll::crypto::uzdst {

namespace sig = signature::uzdst10922009a2;

// Names of the public-key algorithm and of the curve parameter sets.
inline constexpr std::string_view kKeyAlgorithm = "UZDST-1092-2009-2";
inline constexpr std::string_view kParamSetA = "UZDST-1092-2009-2-A";
inline constexpr std::string_view kParamSetB = "UZDST-1092-2009-2-B";
inline constexpr std::string_view kParamSetC = "UZDST-1092-2009-2-C";
inline constexpr std::string_view kParamSetXchA = "UZDST-1092-2009-2-XchA";
inline constexpr std::string_view kParamSetXchB = "UZDST-1092-2009-2-XchB";
inline constexpr std::string_view kParamSetTest = "UZDST-1092-2009-2-Test";

extern const errors::Error ErrUnknownCurve;     // "Unknown curve"
extern const errors::Error ErrUnknownCurveOID;  // "Unknown curve OID"
extern const errors::Error ErrUnknownAlgOID;    // "Unknown alg OID"
extern const errors::Error ErrInvalidKeyAlg;    // "Invalid key alg"

// The five named curve sets (A, B, C, XchB, Test); XchB holds the values of C.
const std::map<std::string, sig::CurveParams, std::less<>>& ParamsByName();
// The sixteen identifiers by name, and the names by dotted identifier text.
const std::map<std::string, ObjectIdentifier, std::less<>>& OIDByName();
const std::map<std::string, std::string, std::less<>>& NameByOID();

// The name of a set whose six values equal the curve's, or empty. A curve with the C values
// may get either "UZDST-1092-2009-2-C" or "UZDST-1092-2009-2-XchB".
std::string GetCurveName(const sig::Curve& curve);

// Dotted decimal text; a piece that is not a decimal number counts as 0 and is reported on
// standard error.
ObjectIdentifier NewObjectIdentifier(std::string_view text);

struct Parameter {
  ObjectIdentifier ObjectID;  // the curve's identifier
};

struct AlgorithmIdentifier {
  ObjectIdentifier ObjectID;
  Parameter Parameters;
};

struct BitString {
  bytes::Bytes Bytes;
  int BitLength = 0;
};

// SEQUENCE { SEQUENCE { OID, SEQUENCE { OID } }, BIT STRING { OCTET STRING raw key } }
struct X509PublicKey {
  uzdst::AlgorithmIdentifier AlgorithmIdentifier;
  uzdst::BitString PublicKey;
  // DER of the parameters sequence, as the certificate layer writes it.
  bytes::Bytes ParametersDER;

  // Fills the receiver for key and returns its DER.
  tl::expected<bytes::Bytes, errors::Error> Marshal(const sig::PublicKey& key);
  // Reads a SubjectPublicKeyInfo into the receiver and returns its key (digest size 32).
  // Bytes after the structure and elements after the curve identifier are ignored.
  tl::expected<sig::PublicKey, errors::Error> Unmarshal(bytes::View der);
};

}  // namespace varkoll::crypto::uzdst
