/*
 * Tests the national digest and signature provider through the public OpenSSL API, with the
 * Provider fixture loading it into the default library context before each test. Known digest
 * answers, object identifier registrations, public key encoding and decoding, and signature byte
 * order are checked against the crypto::uzdst package, so the two stay consistent. Certificate
 * chains built with the support PKI helpers are verified whole, with one bit or one identifier
 * changed, across threads, and in a separate library context. CertificateKey and
 * CheckCertificateKey are required to agree with what OpenSSL itself manages to parse.
 */
#include "uzdst_provider/uzdst_provider.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "crypto/uzdst/digest/uzdst11062009a2/uzdst11062009a2.h"
#include "crypto/uzdst/uzdst.h"
#include "hex/hex.h"
#include "support/national_pki.h"

namespace varkoll::uzdst_provider {
namespace {

namespace dg = crypto::uzdst::digest::uzdst11062009a2;
namespace uz = crypto::uzdst;
namespace pki = testing::pki;
using openssl::DrainErrors;
using openssl::MDCtx;
using openssl::Owned;
using openssl::PKey;
using openssl::X509Ptr;

class Provider : public ::testing::Test {
 protected:
  // The error is evaluated a second time only to print its text, because gtest builds the streamed
  // message only when the assertion fails.
  void SetUp() override { ASSERT_FALSE(LoadDefault()) << LoadDefault().Text(); }
};

// If EVP_Digest fails the EXPECT records it and n stays 0, so the function returns an empty hex
// string instead of aborting the test.
std::string Digest(const EVP_MD* md, std::string_view msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(msg.data(), msg.size(), out, &n, md, nullptr), 1) << DrainErrors();
  return hex::Encode(bytes::View(out, n));
}

TEST_F(Provider, DigestsByNameAndByNumberGiveTheKnownAnswers) {
  // "abc" with both S-boxes, most significant byte first (the values of RFC 5831's sets reversed).
  struct Case {
    int id;
    const char* name;
    const char* abc;
  } cases[] = {
      {dg::kHashIDTest, "UZDST-1106-2009-2-Test",
       "1dd5a4067c49703b75bc75c9290f5ecbb5eb85229e7277a2b2b14fc4484313f3"},
      {dg::kHashIDA, "UZDST-1106-2009-2-A",
       "2cd42ff986293b167e994381ed59747414dd24953677762d39d718bf6d0585b2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The digest is fetched by the package's hash id and then looked up again by the object number
    // registered under its short name. Both lookups must give the same 32-byte answer.
    auto fetched = FetchDigest(c.id);
    ASSERT_TRUE(fetched) << fetched.error().Text();
    EXPECT_EQ(EVP_MD_get_size(fetched->get()), 32);
    EXPECT_EQ(Digest(fetched->get(), "abc"), c.abc);
    // The certificate code finds a signature's digest by its number.
    const EVP_MD* byNumber = EVP_get_digestbynid(OBJ_txt2nid(c.name));
    ASSERT_NE(byNumber, nullptr);
    EXPECT_EQ(Digest(byNumber, "abc"), c.abc);
  }
  // Set A's digest of the empty message is pinned as well, so a zero-length input is covered.
  EXPECT_EQ(Digest(FetchDigest(dg::kHashIDA)->get(), ""),
            "c056d64c2383c44a58139c9b560111ac133e43fb840f838714840ca33c5f1e98");
}

TEST_F(Provider, SignatureIdentifiersNameTheirDigestAndKey) {
  struct Case {
    const char* signature;
    const char* digest;
  } cases[] = {
      {"1.2.860.3.15.1.1.2.2.2.1", "UZDST-1106-2009-2-Test"},
      {"1.2.860.3.15.1.1.2.2.2.2", "UZDST-1106-2009-2-A"},
  };
  for (const Case& c : cases) {
    int md = 0, key = 0;
    // OBJ_find_sigid_algs only succeeds if the provider linked the signature identifier to a
    // digest and a key type. Both identifiers must share the same key algorithm.
    ASSERT_EQ(OBJ_find_sigid_algs(OBJ_txt2nid(c.signature), &md, &key), 1) << c.signature;
    EXPECT_STREQ(OBJ_nid2sn(md), c.digest);
    EXPECT_STREQ(OBJ_nid2sn(key), "UZDST-1092-2009-2");
  }
  // Every identifier in the package's name table must resolve in OpenSSL to the very same short
  // name.
  for (const auto& [name, oid] : uz::OIDByName())
    EXPECT_STREQ(OBJ_nid2sn(OBJ_txt2nid(oid.String().c_str())), name.c_str());
}

TEST_F(Provider, KeysGoThroughMarshalAndUnmarshal) {
  const auto key = pki::NationalKey(uz::kParamSetA);
  // For a key of set A the test expects 256 bits and a 64-byte maximum signature.
  auto pkey = PrivateKeyToPKey(key);
  ASSERT_TRUE(pkey) << pkey.error().Text();
  EXPECT_TRUE(IsNationalKey(pkey->get()));
  EXPECT_EQ(EVP_PKEY_get_bits(pkey->get()), 256);
  EXPECT_EQ(EVP_PKEY_get_size(pkey->get()), 64);

  // With der null, i2d_PUBKEY allocates the buffer itself. That is why it is copied into spki and
  // then released with OPENSSL_free.
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(pkey->get(), &der);
  ASSERT_GT(n, 0) << DrainErrors();
  const bytes::Bytes spki(der, der + n);
  OPENSSL_free(der);
  uz::X509PublicKey want;
  // The provider's SubjectPublicKeyInfo must match the package's X509PublicKey encoding byte for
  // byte. The first 34 bytes are also pinned to a literal, so both encoders cannot drift together
  // unnoticed.
  EXPECT_EQ(hex::Encode(spki), hex::Encode(*want.Marshal(*key.PublicKey())));
  EXPECT_EQ(hex::Encode(bytes::View(spki).first(34)),
            "3060301906092a865c030f01010201300c060a2a865c030f0101020101034300"
            "0440");

  const unsigned char* p = spki.data();
  // d2i_PUBKEY advances p, which is why a copy of the data pointer is passed rather than spki
  // itself.
  PKey back(d2i_PUBKEY(nullptr, &p, long(spki.size())));
  ASSERT_TRUE(back) << DrainErrors();
  EXPECT_EQ(EVP_PKEY_eq(back.get(), pkey->get()), 1);
  // The round-tripped key must equal its source, and the test expects it to differ from another
  // key made for the same set.
  EXPECT_NE(EVP_PKEY_eq(back.get(), pki::NationalPKey(uz::kParamSetA).get()), 1);
}

TEST_F(Provider, SignaturesKeepThePackagesByteOrders) {
  // EVP signs the digest as the hash writes it; the package verifies it reversed, and the
  // other way round.
  const auto key = pki::NationalKey(uz::kParamSetB);
  auto pkey = PrivateKeyToPKey(key);
  ASSERT_TRUE(pkey);
  const std::string msg = "a certificate body";
  auto sum = dg::NewA();
  sum.Write(bytes::FromString(msg));
  const bytes::Bytes digest = sum.Sum();
  // The reversed copy is what the package's VerifyDigest must accept for a signature made through
  // EVP.
  const bytes::Bytes reversed(digest.rbegin(), digest.rend());

  MDCtx ctx(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestSignInit_ex(ctx.get(), nullptr, "UZDST-1106-2009-2-A", nullptr, nullptr, pkey->get(),
                                  nullptr),
            1)
      << DrainErrors();
  unsigned char s[64];
  size_t slen = sizeof s;
  ASSERT_EQ(
      EVP_DigestSign(ctx.get(), s, &slen, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()), 1)
      << DrainErrors();
  ASSERT_EQ(slen, 64u);
  // value_or(false) counts a verification error the same as a rejected signature.
  EXPECT_EQ(key.PublicKey()->VerifyDigest(reversed, bytes::View(s, slen)).value_or(false), true);

  // In the other direction, the package signs the digest unreversed and EVP must still verify it.
  auto theirs = key.Sign(sig::SecureRandom, digest);
  ASSERT_TRUE(theirs);
  MDCtx vctx(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestVerifyInit_ex(vctx.get(), nullptr, "UZDST-1106-2009-2-A", nullptr, nullptr, pkey->get(),
                                    nullptr),
            1);
  EXPECT_EQ(EVP_DigestVerify(vctx.get(), theirs->data(), theirs->size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
            1);
  // Clears anything left in the thread's error queue so it does not show up in a later
  // DrainErrors.
  ERR_clear_error();
}

// Each named set with an identifier, with both digests, as a root over an RSA leaf.
TEST_F(Provider, NationalRootsSignRSALeavesThatVerify) {
  PKey rsa = pki::RSAKey();
  // Four parameter sets times two digests give eight root and leaf pairs.
  for (std::string_view set : {uz::kParamSetA, uz::kParamSetB, uz::kParamSetC, uz::kParamSetXchB}) {
    for (int hashID : {dg::kHashIDTest, dg::kHashIDA}) {
      SCOPED_TRACE(std::string(set) + " hash " + std::to_string(hashID));
      const auto national = pki::NationalKey(set);
      auto made = PrivateKeyToPKey(national);
      ASSERT_TRUE(made);
      PKey rootKey = std::move(*made);
      X509Ptr root = pki::Root(rootKey.get(), hashID);
      ASSERT_TRUE(root);
      X509Ptr leaf = pki::Issue(rsa.get(), root.get(), rootKey.get(), hashID, {"leaf", {"127.0.0.1"}, false});
      ASSERT_TRUE(leaf);
      // Verify runs a second time only to turn the failing code into text for the message.
      EXPECT_EQ(pki::Verify(root.get(), leaf.get()), X509_V_OK)
          << X509_verify_cert_error_string(pki::Verify(root.get(), leaf.get()));

      // The parsed root gives its key, which is the signer's.
      EVP_PKEY* pub = X509_get0_pubkey(root.get());
      ASSERT_NE(pub, nullptr) << DrainErrors();
      EXPECT_TRUE(IsNationalKey(pub));
      EXPECT_EQ(X509_check_private_key(root.get(), rootKey.get()), 1);
      EXPECT_EQ(X509_verify(root.get(), pub), 1);
      // The leaf's signature identifier follows hashID: the one ending in .2 for digest A, the one
      // ending in .1 for the test digest.
      EXPECT_EQ(
          X509_get_signature_nid(leaf.get()),
          OBJ_txt2nid(hashID == dg::kHashIDA ? "1.2.860.3.15.1.1.2.2.2.2" : "1.2.860.3.15.1.1.2.2.2.1"));
      // CertificateKey must give back the same raw public key and curve prime as the national key
      // that signed the root.
      auto key = CertificateKey(root.get());
      ASSERT_TRUE(key) << key.error().Text();
      EXPECT_EQ(key->Raw(), national.PublicKey()->Raw());
      EXPECT_EQ(key->GetCurve()->P, national.GetCurve()->P);
    }
  }
}

TEST_F(Provider, BrokenNationalChainsAreRefused) {
  PKey rsa = pki::RSAKey();
  PKey rootKey = pki::NationalPKey(uz::kParamSetA);
  X509Ptr root = pki::Root(rootKey.get(), dg::kHashIDA);
  X509Ptr leaf = pki::Issue(rsa.get(), root.get(), rootKey.get(), dg::kHashIDA, {"leaf", {}, false});
  // The unchanged chain must verify first, so that each failure below comes from its single
  // change.
  ASSERT_EQ(pki::Verify(root.get(), leaf.get()), X509_V_OK);

  // oid yields an identifier's encoded bytes, which ReplaceBytes swaps inside a certificate's DER.
  const auto oid = pki::OIDBytes;
  struct Case {
    const char* what;
    X509Ptr root, leaf;
    int code;
    const char* keyError;  // Unmarshal's text for the root's key, if it refuses it
  };
  std::vector<Case> cases;
  // Each case gets its own certificates parsed anew from DER, and only one of the two is altered.
  cases.push_back({"one flipped bit in the signature", pki::FromDER(pki::DER(root.get())),
                   pki::FlipSignatureBit(leaf.get()), X509_V_ERR_CERT_SIGNATURE_FAILURE, nullptr});
  // Here the key is still readable, only on another curve, so the chain fails at the signature and
  // no key error is expected.
  cases.push_back(
      {"the root's key read on set B",
       pki::ReplaceBytes(root.get(), oid("1.2.860.3.15.1.1.2.1.1"), oid("1.2.860.3.15.1.1.2.1.2")),
       pki::FromDER(pki::DER(leaf.get())), X509_V_ERR_CERT_SIGNATURE_FAILURE, nullptr});
  // A root whose key OpenSSL cannot read, or a signature it cannot place, issues nothing:
  // the chain ends without a trusted issuer.
  cases.push_back(
      {"the root's key on XchA",
       pki::ReplaceBytes(root.get(), oid("1.2.860.3.15.1.1.2.1.1"), oid("1.2.860.3.15.1.1.2.1.5")),
       pki::FromDER(pki::DER(leaf.get())), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
       "Unknown curve OID"});
  cases.push_back({"an unknown key algorithm",
                   pki::ReplaceBytes(root.get(), oid("1.2.860.3.15.1.1.2.1"), oid("1.2.860.3.15.1.1.2.9")),
                   pki::FromDER(pki::DER(leaf.get())), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
                   "Unknown alg OID"});
  // OpenSSL clears the unused bits as it parses; the decoder reads them as the root carries them.
  cases.push_back({"unused bits that are not zero in the root's key", pki::SetKeyPaddingBits(root.get()),
                   pki::FromDER(pki::DER(leaf.get())), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
                   "asn1: syntax error: invalid padding bits in BIT STRING"});
  // The root stays intact here, so its key must still be read without error while the leaf's
  // signature cannot be placed.
  cases.push_back(
      {"an unknown signature algorithm", pki::FromDER(pki::DER(root.get())),
       pki::ReplaceBytes(leaf.get(), oid("1.2.860.3.15.1.1.2.2.2.2"), oid("1.2.860.3.15.1.1.2.2.2.3")),
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, nullptr});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.root && c.leaf);
    const int code = pki::Verify(c.root.get(), c.leaf.get());
    EXPECT_EQ(code, c.code) << X509_verify_cert_error_string(code);
    auto key = CertificateKey(c.root.get());
    // CheckCertificateKey returns an error that is false when the key is accepted.
    const errors::Error check = CheckCertificateKey(c.root.get());
    // CertificateKey reads the key exactly when OpenSSL, through the provider, does.
    EVP_PKEY* parsed = X509_get0_pubkey(c.root.get());
    // X509_get0_pubkey can leave errors queued when parsing fails, and those are cleared before
    // the next case.
    ERR_clear_error();
    EXPECT_EQ(parsed != nullptr, bool(key));
    // When both sides read a key, converting the package's key back to a PKey must give one equal
    // to OpenSSL's own.
    if (parsed && key) {
      auto same = PublicKeyToPKey(*key);
      ASSERT_TRUE(same) << same.error().Text();
      EXPECT_EQ(EVP_PKEY_eq(parsed, same->get()), 1);
    }
    if (c.keyError) {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().Text(), c.keyError);
      // The check's text must be identical to CertificateKey's text; it is compared as "" when
      // there is no error.
      EXPECT_EQ(check ? check.Text() : "", c.keyError);
    } else {
      EXPECT_TRUE(key) << key.error().Text();
      EXPECT_FALSE(check);
    }
  }
  // Another key type (the RSA leaf's) is not the provider's to judge.
  EXPECT_FALSE(CheckCertificateKey(leaf.get()));
  // For the RSA leaf, CheckCertificateKey reports no error, yet CertificateKey still returns no
  // key.
  EXPECT_FALSE(CertificateKey(leaf.get()));
}

TEST_F(Provider, TheTestSetHasNoIdentifierSoNoCertificate) {
  PKey testKey = pki::NationalPKey(uz::kParamSetTest);
  ASSERT_TRUE(testKey);
  X509Ptr x(X509_new());
  // A PKey can be made on the test set, but placing it in a certificate fails because the set has
  // no identifier. The error text is then read from the queue.
  EXPECT_NE(X509_set_pubkey(x.get(), testKey.get()), 1);
  const std::string text = DrainErrors();
  EXPECT_NE(text.find("Unknown curve OID"), std::string::npos) << text;
}

TEST_F(Provider, ANationalKeyCannotSignATLSHandshake) {
  PKey national = pki::NationalPKey(uz::kParamSetA);
  // errors::Is must find ErrNoTLSSignatureScheme in the national key's result, while an RSA key
  // gives no error.
  EXPECT_TRUE(errors::Is(CheckTLSKey(national.get()), ErrNoTLSSignatureScheme));
  EXPECT_FALSE(CheckTLSKey(pki::RSAKey().get()));
}

TEST_F(Provider, ThreadsShareKeysAndChains) {
  // As the API's connection threads do: one root, one key, many verifications and signatures.
  PKey rsa = pki::RSAKey();
  PKey rootKey = pki::NationalPKey(uz::kParamSetA);
  X509Ptr root = pki::Root(rootKey.get(), dg::kHashIDA);
  X509Ptr leaf = pki::Issue(rsa.get(), root.get(), rootKey.get(), dg::kHashIDA, {"leaf", {}, false});
  // Each connection reads its peer's certificate afresh; the root is shared, as in a store.
  ASSERT_EQ(pki::Verify(root.get(), leaf.get()), X509_V_OK);
  const std::vector<uint8_t> leafDER = pki::DER(leaf.get());
  // Four threads run five rounds each, so both counters must reach 20. They are atomic because
  // every thread adds to them.
  std::atomic<int> verified{0}, signed_{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    // Capturing by reference shares root, rootKey and leafDER across threads without copying them.
    threads.emplace_back([&] {
      for (int i = 0; i < 5; i++) {
        X509Ptr peer = pki::FromDER(leafDER);
        if (pki::Verify(root.get(), peer.get()) == X509_V_OK) verified++;
        MDCtx ctx(EVP_MD_CTX_new());
        unsigned char s[64];
        size_t n = sizeof s;
        const unsigned char msg[] = "m";
        // The key is initialised for signing in each round and signs one byte, which must give a
        // 64-byte signature.
        if (EVP_DigestSignInit_ex(ctx.get(), nullptr, "UZDST-1106-2009-2-A", nullptr, nullptr, rootKey.get(),
                                  nullptr) == 1 &&
            EVP_DigestSign(ctx.get(), s, &n, msg, 1) == 1 && n == 64) {
          signed_++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(verified, 20);
  EXPECT_EQ(signed_, 20);
}

TEST_F(Provider, LoadsIntoAContextOfItsOwn) {
  // Kept for the process, as the service keeps its contexts.
  static OSSL_LIB_CTX* const ctx = OSSL_LIB_CTX_new();
  // Load returns an error that is false on success. Calling it again on the same context must also
  // succeed.
  ASSERT_FALSE(Load(ctx));
  ASSERT_FALSE(Load(ctx)) << "a second load is harmless";
  auto md = FetchDigest(dg::kHashIDTest, ctx);
  ASSERT_TRUE(md) << md.error().Text();
  EXPECT_EQ(Digest(md->get(), "abc"), "1dd5a4067c49703b75bc75c9290f5ecbb5eb85229e7277a2b2b14fc4484313f3");
  // The default provider is there too.
  Owned<EVP_MD, EVP_MD_free> sha(EVP_MD_fetch(ctx, "SHA256", nullptr));
  EXPECT_TRUE(sha);
  // Key import must work in the separate context too, not only in the default one.
  auto key = PrivateKeyToPKey(pki::NationalKey(uz::kParamSetC), ctx);
  EXPECT_TRUE(key) << key.error().Text();
}

}  // namespace
}  // namespace varkoll::uzdst_provider
