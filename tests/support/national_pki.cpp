/*
 * Builds a small PKI for tests: national-curve and RSA keys, X.509 certificates signed with a
 * chosen digest, DER and PEM encodings, and certificates damaged on purpose. It also verifies
 * chains and makes a TLS client POST to a local port. Make is the shared builder behind Root and
 * Issue, and NationalChain combines them into a root, a leaf and a copy of the leaf with a broken
 * signature. Failures are reported as gtest failures, and the helpers still return an empty or
 * partial result so the test can continue.
 */
#include "support/national_pki.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>

#include "crypto/uzdst/der.h"
#include "crypto/uzdst/uzdst.h"
#include "fileio/fileio.h"
#include "uzdst_provider/uzdst_provider.h"

namespace varkoll::testing::pki {

namespace up = uzdst_provider;

sig::PrivateKey NationalKey(std::string_view set) {
  // The set name must be one of the named parameter sets, because find is dereferenced without a
  // check.
  auto curve = sig::NewCurveFromParams(crypto::uzdst::ParamsByName().find(set)->second);
  EXPECT_TRUE(curve) << set;
  // Draws random keys until NewPrivateKey accepts one.
  for (;;) {
    auto raw = openssl::RandomBytes(32);
    raw->back() &= 0x3f;  // below Q on every named set
    auto key = sig::NewPrivateKey(*curve, 32, *raw);
    if (key) return *key;
  }
}

openssl::PKey NationalPKey(std::string_view set) {
  auto key = up::PrivateKeyToPKey(NationalKey(set));
  EXPECT_TRUE(key) << (key ? "" : key.error().Text());
  // On failure an empty PKey is returned after the failure has been recorded.
  return key ? std::move(*key) : openssl::PKey();
}

openssl::PKey RSAKey() { return openssl::PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048))); }

namespace {

void AddExtension(X509* cert, const X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Setting the issuer and subject lets the "hash" and "keyid" key identifier values be computed.
  X509V3_set_ctx(&ctx, const_cast<X509*>(issuer), cert, nullptr, nullptr, 0);
  openssl::X509Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  ASSERT_TRUE(ext) << openssl::DrainErrors();
  // Index -1 appends the extension after those already present.
  ASSERT_EQ(X509_add_ext(cert, ext.get(), -1), 1);
}

// A certificate of key signed by issuerKey (by key itself for a root); leaf is null for a CA.
openssl::X509Ptr Make(EVP_PKEY* key, const X509* issuer, EVP_PKEY* issuerKey, int hashID, std::string_view cn,
                      const Leaf* leaf) {
  openssl::X509Ptr x(X509_new());
  // A single counter across all calls in the process gives every certificate a distinct serial.
  static long serial = 1;
  // Version value 2 means an X.509 v3 certificate, which the extensions require.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  // Valid from one hour ago for one year.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400L * 365);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                             int(cn.size()), -1, 0);
  // A root names itself as its issuer.
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  EXPECT_EQ(X509_set_pubkey(x.get(), key), 1) << openssl::DrainErrors();
  const X509* signer = issuer ? issuer : x.get();
  AddExtension(x.get(), signer, NID_basic_constraints, leaf ? "critical,CA:FALSE" : "critical,CA:TRUE");
  AddExtension(x.get(), signer, NID_key_usage,
               leaf ? "critical,digitalSignature,keyEncipherment" : "critical,keyCertSign,cRLSign");
  AddExtension(x.get(), signer, NID_subject_key_identifier, "hash");
  // Only an issued certificate points back to its issuer's key identifier.
  if (issuer) AddExtension(x.get(), signer, NID_authority_key_identifier, "keyid");
  if (leaf) {
    std::string san;
    // Builds "IP:a,IP:b" from the leaf's addresses, and the extension is skipped when there are
    // none.
    for (const auto& ip : leaf->ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
    if (!san.empty()) AddExtension(x.get(), signer, NID_subject_alt_name, san.c_str());
    AddExtension(x.get(), signer, NID_ext_key_usage, leaf->client ? "clientAuth" : "serverAuth");
  }
  auto md = up::FetchDigest(hashID);
  EXPECT_TRUE(md);
  // Signed by issuerKey, or for a root by its own key.
  EXPECT_GT(X509_sign(x.get(), issuerKey ? issuerKey : key, md ? md->get() : nullptr), 0)
      << openssl::DrainErrors();
  // Returns the certificate as re-read from its own DER encoding.
  return FromDER(DER(x.get()));
}

}  // namespace

openssl::X509Ptr Root(EVP_PKEY* key, int hashID, std::string_view cn) {
  return Make(key, nullptr, nullptr, hashID, cn, nullptr);
}

openssl::X509Ptr Issue(EVP_PKEY* key, const X509* issuer, EVP_PKEY* issuerKey, int hashID, const Leaf& leaf) {
  return Make(key, issuer, issuerKey, hashID, leaf.cn, &leaf);
}

Chain NationalChain(const Leaf& leaf) {
  Chain c;
  // The root uses a national key and the leaf an RSA key, both signed with digest id 21.
  c.rootKey = NationalPKey("UZDST-1092-2009-2-A");
  c.root = Root(c.rootKey.get(), 21);
  c.leafKey = RSAKey();
  c.leaf = Issue(c.leafKey.get(), c.root.get(), c.rootKey.get(), 21, leaf);
  // broken differs from leaf in one signature bit.
  c.broken = FlipSignatureBit(c.leaf.get());
  EXPECT_TRUE(c.root && c.leaf && c.broken);
  return c;
}

std::vector<uint8_t> DER(const X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  EXPECT_GT(n, 0) << openssl::DrainErrors();
  // On a failed encoding n is negative, and max turns the result into an empty vector.
  std::vector<uint8_t> out(der, der + std::max(n, 0));
  OPENSSL_free(der);
  return out;
}

openssl::X509Ptr FromDER(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  // Returns null, with a test failure, when the bytes are not a certificate.
  openssl::X509Ptr x(d2i_X509(nullptr, &p, long(der.size())));
  EXPECT_TRUE(x) << openssl::DrainErrors();
  return x;
}

std::string PEM(const X509* cert) {
  openssl::Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), const_cast<X509*>(cert));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(n));
}

std::string KeyPEM(EVP_PKEY* key) {
  openssl::Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(n));
}

// Assembles a PKCS#8 PrivateKeyInfo by hand: version 0, the AlgorithmIdentifier copied from pub's
// SubjectPublicKeyInfo, and the raw key as an OCTET STRING.
std::string NationalKeyPKCS8PEM(const sig::PrivateKey& key, EVP_PKEY* pub) {
  namespace der = crypto::uzdst::der;
  unsigned char* spki = nullptr;
  int n = i2d_PUBKEY(pub, &spki);
  EXPECT_GT(n, 0) << openssl::DrainErrors();
  const std::vector<uint8_t> info(spki, spki + std::max(n, 0));
  OPENSSL_free(spki);
  // SubjectPublicKeyInfo: SEQUENCE { AlgorithmIdentifier, BIT STRING }.
  auto alg = der::Reader(info).Sequence().and_then([](der::Reader r) { return r.Next(der::kTagSequence); });
  EXPECT_TRUE(alg) << alg.error().Text();
  if (!alg) return "";
  const uint8_t version0[] = {0x00};
  const bytes::Bytes pkcs8 = der::Sequence({der::Encode(0x02, version0), der::Encode(der::kTagSequence, alg->content),
                                            der::OctetString(key.Raw())});
  openssl::Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), "PRIVATE KEY", "", pkcs8.data(), long(pkcs8.size()));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(len));
}

openssl::X509Ptr FlipSignatureBit(const X509* cert) {
  // The signature value is the certificate's last element.
  std::vector<uint8_t> der = DER(cert);
  // Flips the lowest bit of the final byte.
  der.back() ^= 0x01;
  return FromDER(der);
}

// Replaces every occurrence of from, and equal sizes keep the DER lengths valid.
openssl::X509Ptr ReplaceBytes(const X509* cert, const std::vector<uint8_t>& from,
                              const std::vector<uint8_t>& to) {
  EXPECT_EQ(from.size(), to.size());
  std::vector<uint8_t> der = DER(cert);
  int replaced = 0;
  for (auto it = der.begin(); (it = std::search(it, der.end(), from.begin(), from.end())) != der.end();
       ++replaced) {
    // The search resumes after the copied bytes, so replaced text is not matched again.
    it = std::copy(to.begin(), to.end(), it);
  }
  EXPECT_GT(replaced, 0);
  return FromDER(der);
}

openssl::X509Ptr SetKeyPaddingBits(const X509* cert) {
  std::vector<uint8_t> der = DER(cert);
  // The key's BIT STRING: 67 content bytes, the unused-bits count first, then the OCTET STRING
  // of the 64 key bytes.
  const std::vector<uint8_t> head = {0x03, 0x43, 0x00, 0x04, 0x40};
  auto at = std::search(der.begin(), der.end(), head.begin(), head.end());
  EXPECT_NE(at, der.end());
  if (at == der.end()) return nullptr;
  // The unused-bits count becomes 6.
  at[2] = 0x06;
  // The last content byte keeps its top two bits, and its low six bits become non-zero padding.
  at[2 + 66] = uint8_t((at[2 + 66] & 0xc0) | 0x12);
  return FromDER(der);
}

std::vector<uint8_t> OIDBytes(std::string_view dotted) {
  // The 1 accepts only dotted numeric form. The result is the full DER object, tag and length
  // included.
  openssl::Owned<ASN1_OBJECT, ASN1_OBJECT_free> obj(OBJ_txt2obj(std::string(dotted).c_str(), 1));
  unsigned char* der = nullptr;
  int n = i2d_ASN1_OBJECT(obj.get(), &der);
  std::vector<uint8_t> out(der, der + std::max(n, 0));
  OPENSSL_free(der);
  return out;
}

// Only root is trusted, and chain holds untrusted intermediates. The result is X509_V_OK, the
// verify error, or X509_V_ERR_UNSPECIFIED if verification failed without setting a code.
int Verify(const X509* root, const X509* leaf, const std::vector<const X509*>& chain) {
  openssl::X509Store store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), const_cast<X509*>(root));
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (const X509* c : chain) sk_X509_push(untrusted, const_cast<X509*>(c));
  openssl::X509StoreCtx ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), const_cast<X509*>(leaf), untrusted);
  const int ok = X509_verify_cert(ctx.get());
  const int err = X509_STORE_CTX_get_error(ctx.get());
  // sk_X509_free frees the stack only, not the certificates, which the caller still owns.
  sk_X509_free(untrusted);
  // Clears the error queue so these errors do not leak into later checks.
  ERR_clear_error();
  return ok == 1 ? X509_V_OK : (err == X509_V_OK ? X509_V_ERR_UNSPECIFIED : err);
}

std::string PostWithOpenSSL(int port, const std::string& caFile, X509* cert, EVP_PKEY* key,
                            const std::string& body) {
  // A server that hangs up on a refused client must not end the test with SIGPIPE.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // Blocks SIGPIPE only in the calling thread.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  EXPECT_FALSE(up::LoadDefault());
  openssl::SSLCtx ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1 ||
      SSL_CTX_use_certificate(ctx.get(), cert) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key) != 1) {
    ADD_FAILURE() << openssl::DrainErrors();
    return "";
  }
  // The server's certificate must chain to the CA file.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  fileio::Fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval limit{10, 0};  // a stuck server fails the test instead of hanging it
  setsockopt(sock.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(sock.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(sock.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect: " << errno;
    return "";
  }
  openssl::SSLPtr ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), sock.Get());
  std::string answer;
  const std::string request =
      "POST /rpc/api HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  if (SSL_connect(ssl.get()) == 1 && SSL_write(ssl.get(), request.data(), int(request.size())) > 0) {
    char buf[4096];
    // Reads until the peer closes, an error occurs, or the receive timeout expires.
    for (int n; (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0;) answer.append(buf, size_t(n));
  }
  // Errors left by the exchange are cleared, and whatever answer was received is returned.
  openssl::DrainErrors();
  return answer;
}

}  // namespace varkoll::testing::pki
