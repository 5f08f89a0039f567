/*
 * Tests the mock key service and the signature verifiers against fixed vectors and an independent
 * OpenSSL computation. National-curve secrets are checked two ways: against OracleProduct, and
 * against the card's own side of the agreement. P-256 secrets, including the SHA-1 form, are
 * checked against known values. Failure cases check both the wrapped cause and the text. Verifiers
 * must accept genuine signatures, reject altered ones, and report their raw key and trace lines.
 * The KeyFile fixture writes INI key files to a per-test temporary directory and checks loading,
 * the self-check, and that errors and logs never carry key material.
 */
#include "test_receipt_server/key_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>

#include <filesystem>
#include <fstream>

#include "crypto/uzdst/uzdst.h"
#include "hex/hex.h"
#include "logger/logger.h"
#include "rig/national_key.h"
#include "support/log_capture.h"
#include "test_receipt_server/digest.h"

namespace varkoll::test_receipt_server {
namespace {

using ::testing::HasSubstr;

// Throws through value() on bad hex, so it is meant only for the constants below.
bytes::Bytes H(std::string_view s) { return hex::Decode(s).value(); }

// RFC 5832 section 7.1: d and Q = d·P on the test curve.
constexpr std::string_view kRFC5832D = "7a929ade789bb9be10ed359dd39a72c11b60961f49397eee1d19ce9891ec3b28";
constexpr std::string_view kRFC5832Q =
    "7f2b49e270db6d90d8595bec458b50c58585ba1d4e9b788f6689dbd8e56fd80b"
    "26f1b489d6701dd185c8413a977b3cbbaf64d1c593d26627dffb101a87ff77da";
// RFC 5903 section 8.1 (256-bit random ECP group).
constexpr std::string_view kRFC5903I = "c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433";
constexpr std::string_view kRFC5903GR =
    "d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf63"
    "56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab";
constexpr std::string_view kRFC5903X = "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de";
// The P-256 base point, a valid point other than g^r.
constexpr std::string_view kP256G =
    "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
// Used as an x equal to the field prime. It must be refused even though it reduces to the same
// point as x = 0.
constexpr std::string_view kP256Prime = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
// y of the P-256 point with x = 0.
constexpr std::string_view kP256YAtZero = "66485c780e2f83d72433bd5d84a06bb6541c2af31dae871728bf856a174f93f4";
// RFC 6979 A.2.5.
constexpr std::string_view kRFC6979U =
    "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
constexpr std::string_view kRFC6979SHA1 =
    "61340c88c3aaebeb4f6d667f672ca9759a6ccaa9fa8811313039ee4a35471d32"
    "6d7f147dac089441bb2e2fe8f7a3fa264b9c475098fdcf6e00d7c996e1b8b7eb";
constexpr std::string_view kRFC6979SHA256 =
    "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
    "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";

// The defaults with the P-256 server key and expected X swapped in, so that agreeing with
// kRFC5903GR yields kRFC5903X.
KeySet RFC5903Keys() {
  KeySet k = DefaultKeySet();
  k.P256ServerPrivate = H(kRFC5903I);
  k.P256ExpectedX = H(kRFC5903X);
  return k;
}

// x·P on the national test curve, computed by OpenSSL's generic prime-curve code.
bytes::Bytes OracleProduct(bytes::View scalar, bytes::View point) {
  // The point is 64 bytes, x then y, each read by BN_bin2bn as big-endian.
  const auto& p = crypto::uzdst::ParamsByName().at(std::string(crypto::uzdst::kParamSetTest));
  auto bn = [](bytes::View b) { return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr); };
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *P = bn(p.P), *A = bn(p.A), *B = bn(p.B), *x = bn(point.first(32)), *y = bn(point.subspan(32)),
         *k = bn(scalar), *rx = BN_new(), *ry = BN_new();
  // No generator is set, because only the product of a scalar and the given point is needed.
  EC_GROUP* g = EC_GROUP_new_curve_GFp(P, A, B, ctx);
  EC_POINT *pt = EC_POINT_new(g), *r = EC_POINT_new(g);
  bytes::Bytes out(64);
  // If any step fails, such as a point off the curve, the result is empty. The callers catch that
  // with their 64-byte size check.
  if (EC_POINT_set_affine_coordinates(g, pt, x, y, ctx) == 1 && EC_POINT_mul(g, r, nullptr, pt, k, ctx) == 1 &&
      EC_POINT_get_affine_coordinates(g, r, rx, ry, ctx) == 1) {
    // Left-pads each coordinate to 32 bytes, so a short value keeps its place in the output.
    BN_bn2binpad(rx, out.data(), 32);
    BN_bn2binpad(ry, out.data() + 32, 32);
  } else {
    out.clear();
  }
  EC_POINT_free(pt);
  EC_POINT_free(r);
  EC_GROUP_free(g);
  for (BIGNUM* b : {P, A, B, x, y, k, rx, ry}) BN_free(b);
  BN_CTX_free(ctx);
  return out;
}

// The key ID does not change the answer: "0000" and "anything" both get the public key derived
// from ServerPrivate.
TEST(KeyService, PublicKeyOfTheRFC5832Key) {
  KeySet k = DefaultKeySet();
  k.ServerPrivate = H(kRFC5832D);
  MockKeyService ks(k);
  for (const char* id : {"0000", "anything"}) {
    auto pub = ks.GetPublicKey(id);
    ASSERT_TRUE(pub.has_value()) << pub.error().Text();
    EXPECT_EQ(hex::Encode(*pub), kRFC5832Q) << id;
  }
}

// The secret must equal the independent product (x then y, big-endian) and the card-side Shared
// result, so both ends agree. The seed is the SHA-256 of that secret.
TEST(KeyService, NationalSecretIsTheProductXThenY) {
  MockKeyService ks;
  const KeySet& k = DefaultKeySet();
  auto key = ks.GenerateDHKey(hex::EncodeUpper(k.CardPublic), kKeyAlgUZDST, "0000");
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  bytes::Bytes oracle = OracleProduct(k.ServerPrivate, k.CardPublic);
  ASSERT_EQ(oracle.size(), 64u);
  EXPECT_EQ(hex::Encode(key->secret), hex::Encode(oracle));
  EXPECT_EQ(key->seed, Sha256(key->secret));
  // the card's own side of the agreement gives the same point
  EXPECT_EQ(key->secret, rig::national::Shared(k.CardPrivate, k.ServerPublic));
}

// Algorithm ECDSA256 gives X followed by 32 zero bytes (64 + 64 hex digits). The SHA-1 form gives
// SHA-1 of X, 20 bytes, padded with 44 zero bytes (40 + 88 hex digits). Both come to 64 bytes.
TEST(KeyService, P256SecretsOfRFC5903) {
  MockKeyService ks(RFC5903Keys());
  auto a1 = ks.GenerateDHKey(std::string(kRFC5903GR), kKeyAlgECDSA256, "0000");
  ASSERT_TRUE(a1.has_value()) << a1.error().Text();
  EXPECT_EQ(hex::Encode(a1->secret), std::string(kRFC5903X) + std::string(64, '0'));
  EXPECT_EQ(a1->seed, Sha256(a1->secret));

  auto a2 = ks.GenerateDHKey(std::string(kRFC5903GR), kKeyAlgECDSA256SHA1, "0000");
  ASSERT_TRUE(a2.has_value()) << a2.error().Text();
  EXPECT_EQ(hex::Encode(a2->secret), hex::Encode(Sha1(H(kRFC5903X))) + std::string(88, '0'));
  EXPECT_EQ(a2->seed, Sha256(a2->secret));

  // another card: algorithm 1 checks the expected X, algorithm 2 does not
  auto other1 = ks.GenerateDHKey(std::string(kP256G), kKeyAlgECDSA256, "0000");
  ASSERT_FALSE(other1.has_value());
  EXPECT_TRUE(errors::Is(other1.error(), ErrBadKey));
  EXPECT_TRUE(ks.GenerateDHKey(std::string(kP256G), kKeyAlgECDSA256SHA1, "0000").has_value());
}

TEST(KeyService, Failures) {
  MockKeyService ks(RFC5903Keys());
  const std::string national = hex::Encode(DefaultKeySet().CardPublic);
  std::string nationalOff = national;
  // Changing the last hex digit of y moves the point off the curve.
  nationalOff.back() = nationalOff.back() == '0' ? '1' : '0';
  // the national card x plus the prime still fits 32 bytes and reduces to the same point
  auto& params = crypto::uzdst::ParamsByName().at(std::string(crypto::uzdst::kParamSetTest));
  // BN_bn2binpad returns -1 when the value needs more than 32 bytes, so the ASSERT proves x + p
  // still fits.
  BIGNUM* x = BN_bin2bn(DefaultKeySet().CardPublic.data(), 32, nullptr);
  BIGNUM* p = BN_bin2bn(params.P.data(), 32, nullptr);
  BN_add(x, x, p);
  bytes::Bytes xPlusP(32);
  ASSERT_EQ(BN_bn2binpad(x, xPlusP.data(), 32), 32);
  BN_free(x);
  BN_free(p);
  const std::string nationalWide =
      hex::Encode(xPlusP) + national.substr(64);
  std::string p256Off = std::string(kRFC5903GR);
  // Changes the last hex digit of y, so the point leaves the curve.
  p256Off.back() = 'a';
  struct Case {
    std::string name, key;
    int32_t alg;
    errors::Error cause;  // null: only the texts are checked
    std::string text;
  };
  // The odd-length key fails at decoding, before its algorithm is looked at. A 62-digit key is 31
  // bytes. Appending "00" makes y 33 bytes, which is refused as off the curve, not as a length
  // error.
  const std::vector<Case> cases = {
      {"odd hex digits", national.substr(1), kKeyAlgUZDST, nullptr, "failed to decode public key"},
      {"alg 3", national, 3, ErrBadKeyAlgID, "failed to generate dh key"},
      {"63-byte national key", national.substr(2), kKeyAlgUZDST, crypto::uzdst::signature::uzdst10922009a2::ErrInvalidPublicKeyLength, "failed to generate dh key"},
      {"31-byte P-256 key", std::string(kRFC5903GR.substr(0, 62)), kKeyAlgECDSA256, crypto::uzdst::signature::uzdst10922009a2::ErrInvalidPublicKeyLength, "failed to generate dh key"},
      {"national point off the curve", nationalOff, kKeyAlgUZDST, ErrPointNotOnCurve, "failed to generate dh key"},
      {"national x of the prime or more", nationalWide, kKeyAlgUZDST, ErrPointNotOnCurve, "failed to generate dh key"},
      {"P-256 point off the curve", p256Off, kKeyAlgECDSA256SHA1, ErrPointNotOnCurve, "failed to generate dh key"},
      {"P-256 x of the prime", std::string(kP256Prime) + std::string(kP256YAtZero), kKeyAlgECDSA256SHA1, ErrPointNotOnCurve, "failed to generate dh key"},
      {"P-256 y beyond 32 bytes", std::string(kRFC5903GR) + "00", kKeyAlgECDSA256SHA1, ErrPointNotOnCurve, "failed to generate dh key"},
  };
  for (const auto& c : cases) {
    auto r = ks.GenerateDHKey(c.key, c.alg, "0000");
    ASSERT_FALSE(r.has_value()) << c.name;
    // With a null cause, only the text is checked.
    if (c.cause) {
      // %+v prints the whole wrapped chain, so both the outer context and the cause can be
      // matched.
      EXPECT_TRUE(errors::Is(r.error(), c.cause)) << c.name << ": " << fmt::Sprintf("%+v", r.error());
    }
    EXPECT_THAT(fmt::Sprintf("%+v", r.error()), HasSubstr(c.text)) << c.name;
  }
  // the reduced form of the refused point is a good one
  EXPECT_TRUE(ks.GenerateDHKey("00" + std::string(62, '0') + std::string(kP256YAtZero), kKeyAlgECDSA256SHA1, "0000")
                  .has_value());
}

// The base point lies on the curve. y + 1 does not, and neither does (0, 0). x + P is refused even
// though it is congruent to x modulo P.
TEST(KeyService, IsOnCurveOfTheNationalCurve) {
  const auto& curve = *TestCurve();
  using crypto::uzdst::signature::uzdst10922009a2::Int;
  Int plusP;
  mpz_add(plusP.get(), curve.Bx.get(), curve.P.get());
  Int yPlusOne;
  mpz_add_ui(yPlusOne.get(), curve.By.get(), 1);
  EXPECT_TRUE(IsOnCurve(curve, curve.Bx, curve.By));
  EXPECT_FALSE(IsOnCurve(curve, curve.Bx, yPlusOne));
  EXPECT_FALSE(IsOnCurve(curve, plusP, curve.By));
  EXPECT_FALSE(IsOnCurve(curve, Int(0), Int(0)));
}

// For each digest: the matching verifier accepts. A verifier with the other digest rejects, and so
// does a single bit flipped at bytes 0, 40 and 63. A 65-byte or a 32-byte signature returns false
// rather than an error. Raw gives back x then y.
TEST(Verifiers, EcdsaOfRFC6979) {
  bytes::Bytes u = H(kRFC6979U);
  const bytes::Bytes msg = bytes::FromString("sample");
  struct Case {
    bool sha1;
    std::string_view sig;
  };
  for (const Case& c : {Case{true, kRFC6979SHA1}, Case{false, kRFC6979SHA256}}) {
    // The 64-byte vector is split into 32-byte x and y. The last argument picks SHA-1 when true.
    EcdsaSignatureVerifier v(bytes::Bytes(u.begin(), u.begin() + 32), bytes::Bytes(u.begin() + 32, u.end()), c.sha1);
    bytes::Bytes sig = H(c.sig);
    EXPECT_EQ(v.VerifyMessage(msg, sig), true) << c.sha1;
    EcdsaSignatureVerifier wrongDigest(bytes::Bytes(u.begin(), u.begin() + 32), bytes::Bytes(u.begin() + 32, u.end()),
                                       !c.sha1);
    EXPECT_EQ(wrongDigest.VerifyMessage(msg, sig), false);
    for (size_t at : {size_t{0}, size_t{40}, size_t{63}}) {
      bytes::Bytes flipped = sig;
      flipped[at] ^= 0x01;
      EXPECT_EQ(v.VerifyMessage(msg, flipped), false) << at;
    }
    bytes::Bytes longer = sig;
    longer.push_back(0);  // s grows by a byte
    EXPECT_EQ(v.VerifyMessage(msg, longer), false);
    EXPECT_EQ(v.VerifyMessage(msg, bytes::View(sig).first(32)), false);
    EXPECT_EQ(hex::Encode(v.Raw()), kRFC6979U);
  }
}

// With x = 0, Raw is exactly y: the leading zero bytes of x are all dropped.
TEST(Verifiers, EcdsaRawIsShortest) {
  EcdsaSignatureVerifier v(H("00" + std::string(62, '0')), H(kP256YAtZero), false);
  EXPECT_EQ(hex::Encode(v.Raw()), kP256YAtZero);
}

// Unlike ECDSA, the national verifier treats a 63-byte signature as an error with its own text. A
// flipped bit still gives a plain false.
TEST(Verifiers, NationalSignatureOfTheCard) {
  MockKeyService ks;
  const KeySet& k = DefaultKeySet();
  auto key = ks.GenerateSecretKey("0000", k.CardPublic, kKeyAlgUZDST);
  ASSERT_TRUE(key.has_value());
  const bytes::Bytes msg = bytes::FromString("a record of the drive");
  bytes::Bytes sig = rig::national::Sign(k.CardPrivate, msg);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_EQ(key->verifier->VerifyMessage(msg, sig), true);
  bytes::Bytes flipped = sig;
  flipped[10] ^= 0x80;
  EXPECT_EQ(key->verifier->VerifyMessage(msg, flipped), false);
  auto shortSig = key->verifier->VerifyMessage(msg, bytes::View(sig).first(63));
  ASSERT_FALSE(shortSig.has_value());
  EXPECT_EQ(shortSig.error().Text(), "Invalid signature length");
  // raw: X then Y, each least significant byte first
  bytes::Bytes raw = key->verifier->Raw();
  // Reversing X from raw matches the first 32 bytes of CardPublic, so CardPublic holds X most
  // significant byte first.
  EXPECT_EQ(bytes::Reversed(bytes::View(raw).first(32)), bytes::Bytes(k.CardPublic.begin(), k.CardPublic.begin() + 32));
}

// Expects exactly three trace lines, each ending in a newline: the message in hex, its SHA-256
// digest, and the signature in hex.
TEST(Verifiers, TraceLines) {
  testsupport::LogCapture log(6);
  EcdsaSignatureVerifier v(H(kRFC6979U.substr(0, 64)), H(kRFC6979U.substr(64)), false);
  (void)v.VerifyMessage(bytes::FromString("sample"), H(kRFC6979SHA256));
  auto msgs = log.Messages("trace");
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0], "mesg: 73616d706c65\n");
  EXPECT_EQ(msgs[1], "hash: " + hex::Encode(Sha256(bytes::FromString("sample"))) + "\n");
  EXPECT_EQ(msgs[2], "sign: " + std::string(kRFC6979SHA256) + "\n");
}

// The mock has one key, "0000", so generating a new key returns it, and VerifyAllKeys reports one
// verified entry. The names are indexed by algorithm ID.
TEST(KeyService, FixedAnswers) {
  MockKeyService ks;
  EXPECT_EQ(ks.ListKeyIDs().value(), std::vector<std::string>{"0000"});
  EXPECT_EQ(ks.GenerateNewKey().value(), "0000");
  auto all = ks.VerifyAllKeys();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].ID, "0000");
  EXPECT_TRUE((*all)[0].Verified);
  EXPECT_EQ(KeyAlgNames().at(0), "SHA256withUZDST10922009a2");
  EXPECT_EQ(KeyAlgNames().at(1), "SHA256withECDSA256");
  EXPECT_EQ(KeyAlgNames().at(2), "SHA1withECDSA256");
}

// --- key files -----------------------------------------------------------------------------

class KeyFile : public ::testing::Test {
 protected:
  // The directory name carries the process ID and the test name, so parallel runs and tests do not
  // share files. TearDown removes it.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("keyfile-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The map sorts the keys, so the INI lines come out in name order.
  static std::map<std::string, std::string> DefaultEntries() {
    const KeySet& k = DefaultKeySet();
    return {{"server_private", hex::Encode(k.ServerPrivate)},
            {"server_public", hex::Encode(k.ServerPublic)},
            {"card_private", hex::Encode(k.CardPrivate)},
            {"card_public", hex::Encode(k.CardPublic)},
            {"p256_server_private", hex::Encode(k.P256ServerPrivate)},
            {"p256_card_public", hex::Encode(k.P256CardPublic)},
            {"p256_expected_x", hex::Encode(k.P256ExpectedX)}};
  }
  std::string Write(const std::string& text) {
    std::string path = (dir_ / "keys.ini").string();
    // The temporary stream is flushed and closed at the end of the statement, before the path is
    // returned.
    std::ofstream(path) << text;
    return path;
  }
  std::string WriteEntries(const std::map<std::string, std::string>& entries) {
    std::string text = "[keys]\n";
    for (const auto& [k, v] : entries) text += k + " = " + v + "\n";
    return Write(text);
  }
  std::filesystem::path dir_;
};

// Also shows that upper-case hex loads to the same bytes as lower-case.
TEST_F(KeyFile, DefaultsPassTheSelfCheck) {
  EXPECT_EQ(MockKeyService().VerifyKey("0000"), true);
  auto entries = DefaultEntries();
  entries["server_private"] = hex::EncodeUpper(DefaultKeySet().ServerPrivate);
  auto keys = LoadKeySet(WriteEntries(entries));
  ASSERT_TRUE(keys.has_value()) << keys.error().Text();
  EXPECT_EQ(keys->ServerPrivate, DefaultKeySet().ServerPrivate);
  EXPECT_EQ(MockKeyService(*keys).VerifyKey("0000"), true);
}

TEST_F(KeyFile, ChangedPublicKeysFailTheSelfCheck) {
  struct Case {
    std::string key, text;
  };
  for (const Case& c : {Case{"server_public", "bad server key"}, Case{"card_public", "bad card key"}}) {
    auto entries = DefaultEntries();
    // Flipping one hex digit keeps the file well-formed, so LoadKeySet accepts it. The self-check
    // then fails with a text naming which public key is wrong.
    entries[c.key][5] = entries[c.key][5] == '0' ? '1' : '0';
    auto keys = LoadKeySet(WriteEntries(entries));
    ASSERT_TRUE(keys.has_value());
    auto ok = MockKeyService(*keys).VerifyKey("0000");
    ASSERT_FALSE(ok.has_value()) << c.key;
    EXPECT_EQ(fmt::Sprintf("%+v", ok.error()), c.text);
  }
}

// For each key there are four cases: missing, two digits short, odd length, and not hex. %%v
// survives the first Sprintf as %v, so the path is filled in by the second Sprintf below. size is
// the expected length in bytes.
TEST_F(KeyFile, BadFilesNameTheKeyNeverItsValue) {
  testsupport::LogCapture log(8);
  const auto good = DefaultEntries();
  struct Case {
    std::string name, content, text;
  };
  std::vector<Case> cases;
  for (const auto& [key, value] : good) {
    auto missing = good;
    missing.erase(key);
    auto shorter = good;
    shorter[key] = value.substr(2);
    auto odd = good;
    odd[key] = value.substr(1);
    auto notHex = good;
    notHex[key] = "zz" + value.substr(2);
    size_t size = value.size() / 2;
    auto render = [](const std::map<std::string, std::string>& m) {
      std::string t = "[keys]\n";
      for (const auto& [k, v] : m) t += k + " = " + v + "\n";
      return t;
    };
    std::string bad = fmt::Sprintf("bad key %v in key file %%v, it should be %v bytes of hexadecimal", key, size);
    cases.push_back({key + " missing", render(missing), fmt::Sprintf("missing key %v in key file %%v", key)});
    cases.push_back({key + " short", render(shorter), bad});
    cases.push_back({key + " odd", render(odd), bad});
    cases.push_back({key + " not hex", render(notHex), bad});
  }
  // A line without "=" makes the file invalid INI. A key in another section counts as missing.
  cases.push_back({"not INI", "[keys]\n" + good.at("server_private") + "\n", "key file %v is not a valid INI file"});
  cases.push_back({"other section", "[other]\nserver_private = " + good.at("server_private") + "\n",
                   "missing key server_private in key file %v"});
  for (const auto& c : cases) {
    std::string path = Write(c.content);
    auto keys = LoadKeySet(path);
    ASSERT_FALSE(keys.has_value()) << c.name;
    std::string full = fmt::Sprintf("%+v", keys.error());
    EXPECT_EQ(full, fmt::Sprintf(c.text, path)) << c.name;
    // Logs each error, so the final check also covers what reaches the log.
    logger::Errorf("%+v", keys.error());
    for (const auto& [key, value] : good) {
      // A 24-character slice from inside each value stands in for the key. Its absence shows the
      // value is not echoed in the error.
      EXPECT_THAT(full, ::testing::Not(HasSubstr(value.substr(4, 24)))) << c.name;
    }
  }
  // A missing file reports the system error text.
  auto missingFile = LoadKeySet((dir_ / "none.ini").string());
  ASSERT_FALSE(missingFile.has_value());
  EXPECT_THAT(missingFile.error().Text(), HasSubstr("no such file or directory"));
  for (const auto& [key, value] : good) EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr(value.substr(4, 24))));
}

}  // namespace
}  // namespace varkoll::test_receipt_server
