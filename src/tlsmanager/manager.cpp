/*
 * Implements TLSManager over a directory of PEM files. The generate methods make RSA keys and
 * certificate templates, sign them with CreateCert, and return PEM pairs, PKCS#12 bytes or sealed
 * access keys. The load, save and check methods work on the four fixed file names under tlsDir_.
 * Between calls the manager keeps only the directory and Options, and the constructor fills in
 * Options' print and clock so that later code calls them without a check. Each failing step is
 * wrapped with its own context message. NewTLSManager creates the directory before building the
 * manager.
 */
#include <arpa/inet.h>
#include <openssl/err.h>
#include <sys/stat.h>

#include <cstdio>

#include "errors/result.h"
#include "openssl/pem_files.h"
#include "tlsmanager/akey.h"
#include "tlsmanager/files.h"
#include "tlsmanager/internal.h"
#include "tlsmanager/tlsmanager.h"

namespace varkoll::tlsmanager {

namespace {

constexpr int kKeyBits = 2048;
// Owner read-only: once saved, WriteFile cannot reopen such a file for writing unless the process
// may bypass permission checks.
constexpr mode_t kFileMode = 0400;
constexpr mode_t kDirMode = 0755;

constexpr const char* kRootKey = "root.key";
constexpr const char* kRootCert = "root.crt";
constexpr const char* kServerKey = "server.key";
constexpr const char* kServerCert = "server.crt";

// Wraps any value convertible to errors::Error as the error side of a Result, for failures that
// have no earlier error to wrap.
template <class T>
tl::unexpected<errors::Error> Unexpected(T err) {
  return tl::unexpected(errors::Error(std::move(err)));
}

// An IP text as the bytes of its address; a text that is no address gives an empty entry,
// which makes a certificate that does not parse back.
bytes::Bytes ParseIP(const std::string& text) {
  uint8_t buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return bytes::Bytes(buf, buf + 4);
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    // An IPv4-mapped address is kept as its IPv4 form, as the certificate readers compare.
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(mapped, mapped + 12, buf)) return bytes::Bytes(buf + 12, buf + 16);
    return bytes::Bytes(buf, buf + 16);
  }
  return {};
}

class tlsManager final : public TLSManager {
 public:
  // print and now are defaulted here when missing, so every later use can call them directly.
  tlsManager(std::string dir, Options options) : tlsDir_(std::move(dir)), options_(std::move(options)) {
    if (!options_.print) {
      options_.print = [](std::string_view s) {
        std::fwrite(s.data(), 1, s.size(), stdout);
        std::fflush(stdout);
      };
    }
    if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
  }

  Result<bytes::Bytes> GenerateTlsClient(const X509* rootCert, EVP_PKEY* rootKey, std::string_view cn,
                                         std::string_view o, int years, std::string_view password) override {
    // The template is built from the injected clock; if the template failed, MakeClient only
    // reports it after generating the key.
    VK_TRY_ASSIGN(auto made, MakeClient(rootCert, rootKey, GetCertTemplate(cn, o, years, options_.now())));
    PrintLine(made.cert.pem);
    // The root certificate goes in as the one CA entry next to the client's key and certificate.
    auto p12 = internal::EncodePKCS12(made.key.get(), made.cert.cert.get(), rootCert, password);
    if (!p12) return tl::unexpected(errors::Wrapf(p12.error(), "failed to encode pkcs12 key"));
    return p12;
  }

  Result<bytes::Bytes> GenerateTlsClientAKey(const X509* rootCert, EVP_PKEY* rootKey, std::string_view cn,
                                             std::string_view o, int years, std::string_view password) override {
    // The years and days access-key variants differ only in the template and in the context text
    // used when the root cannot be PEM-encoded.
    return SealClient(rootCert, rootKey, GetCertTemplate(cn, o, years, options_.now()), password,
                      "failed to pem encode cert");
  }

  Result<bytes::Bytes> GenerateTlsClientAKeyDays(const X509* rootCert, EVP_PKEY* rootKey, std::string_view cn,
                                                 std::string_view o, int days,
                                                 std::string_view password) override {
    return SealClient(rootCert, rootKey, GetCertTemplateDays(cn, o, days, options_.now()), password,
                      "failed to create cert");
  }

  Result<PemPair> GenerateTlsRoot(std::string_view cn, std::string_view o, int years) override {
    auto key = internal::GenerateRSAKey(kKeyBits);
    if (!key) return tl::unexpected(errors::Wrapf(key.error(), "failed to generate tls root key"));
    auto tmpl = GetCertTemplate(cn, o, years, options_.now());
    if (!tmpl) return tl::unexpected(errors::Wrapf(tmpl.error(), "failed to create cert template"));
    // GetCertTemplate starts as a non-CA; the root is marked as a CA, given certificate-signing
    // usage, and allowed both server and client authentication.
    tmpl->isCA = true;
    tmpl->keyUsage = kKeyUsageDigitalSignature | kKeyUsageCertSign;
    tmpl->extKeyUsage = {ExtKeyUsage::kServerAuth, ExtKeyUsage::kClientAuth};
    // No parent, and the same key as both public key and signer, make the certificate self-signed.
    auto cert = CreateCert(*tmpl, nullptr, key->get(), key->get());
    if (!cert) return tl::unexpected(errors::Wrapf(cert.error(), "failed to create cert"));
    // An empty PEM counts as a failure even when CreateCert succeeded; the server path makes no
    // such check.
    if (cert->pem.empty()) return Unexpected(errors::New("failed to encode pem cert"));
    auto keyPEM = internal::KeyPEM(key->get());
    if (!keyPEM) return tl::unexpected(errors::Wrapf(keyPEM.error(), "failed to encode pem key"));
    return PemPair{std::move(cert->pem), std::move(*keyPEM)};
  }

  Result<PemPair> GenerateTlsServer(const X509* rootCert, EVP_PKEY* rootKey, std::string_view cn, std::string_view o,
                                    int years, const std::vector<std::string>& dnsNames,
                                    const std::vector<std::string>& ipAddrs) override {
    auto key = internal::GenerateRSAKey(kKeyBits);
    if (!key) return tl::unexpected(errors::Wrapf(key.error(), "failed to generate tls server key"));
    auto tmpl = GetCertTemplate(cn, o, years, options_.now());
    if (!tmpl) return tl::unexpected(errors::Wrapf(tmpl.error(), "failed to create cert template"));
    tmpl->keyUsage = kKeyUsageDigitalSignature;
    tmpl->extKeyUsage = {ExtKeyUsage::kServerAuth};
    tmpl->dnsNames = dnsNames;
    // Each IP text is converted in order. An unparseable one still adds an empty entry, which
    // CreateCert refuses, so one bad address fails the whole call.
    for (const auto& ip : ipAddrs) tmpl->ipAddresses.push_back(ParseIP(ip));
    // Issued under rootCert and signed with rootKey; the new key only supplies the certificate's
    // public key.
    auto cert = CreateCert(*tmpl, rootCert, key->get(), rootKey);
    if (!cert) return tl::unexpected(errors::Wrapf(cert.error(), "failed to create cert"));
    auto keyPEM = internal::KeyPEM(key->get());
    if (!keyPEM) return tl::unexpected(errors::Wrapf(keyPEM.error(), "failed to encode pem key"));
    return PemPair{std::move(cert->pem), std::move(*keyPEM)};
  }

  Result<bytes::Bytes> GetRootCertPEM() override { return ReadCert(Path(kRootCert)); }
  Result<bytes::Bytes> GetServerCertPEM() override { return ReadCert(Path(kServerCert)); }

  Result<X509KeyPair> GetServerX509KeyPair() override {
    std::string keyPath = Path(kServerKey), certPath = Path(kServerCert);
    auto keyPEM = ReadFile(keyPath);
    if (!keyPEM) return tl::unexpected(errors::Wrapf(keyPEM.error(), "error reading key file %v", keyPath));
    auto certPEM = ReadFile(certPath);
    if (!certPEM) return tl::unexpected(errors::Wrapf(certPEM.error(), "error reading cert file %v", certPath));
    // The key text is wiped right after parsing, whether or not parsing worked; the certificate
    // text is left as it is.
    auto pair = KeyPair(*certPEM, *keyPEM);
    OPENSSL_cleanse(keyPEM->data(), keyPEM->size());
    if (!pair) return tl::unexpected(errors::Wrapf(pair.error(), "bad x509 key pair %v and %v", keyPath, certPath));
    return pair;
  }

  // Only presence is checked; the files are neither read nor parsed.
  bool HasTlsRoot() override { return Exists(Path(kRootKey)) && Exists(Path(kRootCert)); }
  bool HasTlsServer() override {
    // The server only counts as present when the root files are present too.
    return HasTlsRoot() && Exists(Path(kServerKey)) && Exists(Path(kServerCert));
  }

  Result<CertKey> LoadRootCertKey() override { return Load(Path(kRootKey), Path(kRootCert)); }
  Result<CertKey> LoadServerCertKey() override { return Load(Path(kServerKey), Path(kServerCert)); }

  errors::Error SaveRootCertKey(bytes::View certPEM, bytes::View keyPEM) override {
    return Save(Path(kRootKey), Path(kRootCert), certPEM, keyPEM);
  }

  errors::Error SaveServerCertKey(bytes::View certPEM, bytes::View keyPEM) override {
    // The certificate is printed only after both files have been written.
    if (auto err = Save(Path(kServerKey), Path(kServerCert), certPEM, keyPEM)) return err;
    PrintLine(certPEM);
    return nullptr;
  }

 private:
  // A new client certificate together with its private key, held until they are encoded.
  struct Client {
    CreatedCert cert;
    PKeyPtr key;
  };

  // Joins with a single slash, so "tls" and "root.key" give "tls/root.key".
  std::string Path(const char* name) const { return tlsDir_ + "/" + name; }

  // print receives the PEM and one trailing line feed in a single call.
  void PrintLine(bytes::View pem) {
    std::string line(bytes::AsString(pem));
    line += '\n';
    options_.print(line);
  }

  // Takes the template as a Result so callers can pass GetCertTemplate's output straight in. The
  // key is generated before the template result is checked.
  Result<Client> MakeClient(const X509* rootCert, EVP_PKEY* rootKey, Result<CertTemplate> tmpl) {
    auto key = internal::GenerateRSAKey(kKeyBits);
    if (!key) return tl::unexpected(errors::Wrapf(key.error(), "failed to generate tls client key"));
    if (!tmpl) return tl::unexpected(errors::Wrapf(tmpl.error(), "failed to create cert template"));
    // Client certificates get digital-signature usage and client authentication only.
    tmpl->keyUsage = kKeyUsageDigitalSignature;
    tmpl->extKeyUsage = {ExtKeyUsage::kClientAuth};
    auto cert = CreateCert(*tmpl, rootCert, key->get(), rootKey);
    if (!cert) return tl::unexpected(errors::Wrapf(cert.error(), "failed to create cert"));
    return Client{std::move(*cert), std::move(*key)};
  }

  // Prints the client certificate, PEM-encodes the root and the new key, and seals root, client
  // certificate and key under the password. The key PEM is wiped after sealing, whether sealing
  // worked or not. rootPEMContext gives each caller its own message for a failed root encoding.
  Result<bytes::Bytes> SealClient(const X509* rootCert, EVP_PKEY* rootKey, Result<CertTemplate> tmpl,
                                  std::string_view password, std::string_view rootPEMContext) {
    VK_TRY_ASSIGN(auto made, MakeClient(rootCert, rootKey, std::move(tmpl)));
    PrintLine(made.cert.pem);
    auto rootPEM = internal::CertPEM(rootCert);
    if (!rootPEM) return tl::unexpected(errors::Wrapf(rootPEM.error(), "%s", rootPEMContext));
    auto keyPEM = internal::KeyPEM(made.key.get());
    if (!keyPEM) return tl::unexpected(errors::Wrapf(keyPEM.error(), "failed to encode pem key"));
    auto sealed = AKeyEncypt(password, *rootPEM, made.cert.pem, *keyPEM);
    OPENSSL_cleanse(keyPEM->data(), keyPEM->size());
    if (!sealed) return tl::unexpected(errors::Wrapf(sealed.error(), "failed to encrypt access key"));
    return sealed;
  }

  // Returns the file's raw bytes; nothing checks that they hold a certificate.
  static Result<bytes::Bytes> ReadCert(const std::string& path) {
    auto pem = ReadFile(path);
    if (!pem) return tl::unexpected(errors::Wrapf(pem.error(), "error reading cert file %v", path));
    return pem;
  }

  static Result<CertKey> Load(const std::string& keyPath, const std::string& certPath) {
    auto keyPEM = ReadFile(keyPath);
    if (!keyPEM) return tl::unexpected(errors::Wrapf(keyPEM.error(), "error reading key file %v", keyPath));
    // Only the first PEM block of each file is used, whatever its type; the parsers decide whether
    // it fits.
    size_t pos = 0;
    auto keyBlock = openssl::NextPemBlock(*keyPEM, pos);
    // The raw key file is wiped as soon as its first block is taken out, and the block's DER is
    // wiped after parsing.
    OPENSSL_cleanse(keyPEM->data(), keyPEM->size());
    if (!keyBlock) return tl::unexpected(errors::Wrapf(ErrBadPemFile, "bad pem file %v", keyPath));
    auto key = internal::ParsePKCS1PrivateKey(keyBlock->der);
    OPENSSL_cleanse(keyBlock->der.data(), keyBlock->der.size());
    if (!key) return tl::unexpected(errors::Wrapf(key.error(), "bad pkcs1 file %v", keyPath));

    // The key is read and parsed first, so a bad key file is reported even when the certificate
    // file is bad too.
    auto certPEM = ReadFile(certPath);
    if (!certPEM) return tl::unexpected(errors::Wrapf(certPEM.error(), "error reading cert file %v", certPath));
    pos = 0;
    auto certBlock = openssl::NextPemBlock(*certPEM, pos);
    if (!certBlock) return tl::unexpected(errors::Wrapf(ErrBadPemFile, "bad pem file %v", certPath));
    auto cert = internal::ParseCertificate(certBlock->der);
    if (!cert) return tl::unexpected(errors::Wrapf(cert.error(), "bad x509 file %v", certPath));
    return CertKey{std::move(*cert), std::move(*key)};
  }

  // Every certificate block of the certificate text forms the chain; the first private-key
  // block of the key text is the key, which must belong to the first certificate.
  static Result<X509KeyPair> KeyPair(bytes::View certPEM, bytes::View keyPEM) {
    X509KeyPair pair;
    size_t pos = 0;
    bool any = false;
    // Blocks of other types are skipped, but a certificate block that fails to parse fails the
    // whole call.
    while (auto block = openssl::NextPemBlock(certPEM, pos)) {
      any = true;
      if (block->type != "CERTIFICATE") continue;
      VK_TRY_ASSIGN(auto cert, internal::ParseCertificate(block->der));
      pair.chain.push_back(std::move(cert));
    }
    // The two messages tell input with no PEM at all apart from input whose PEM blocks are not
    // certificates.
    if (pair.chain.empty()) {
      return Unexpected(errors::New(any ? "tls: failed to find certificate PEM data in certificate input"
                                        : "tls: failed to find any PEM data in certificate input"));
    }
    VK_TRY_ASSIGN(auto key, openssl::ReadPrivateKeyPEM(keyPEM));
    // The key is checked only against the first certificate. The OpenSSL error queue is cleared so
    // that this mismatch does not show up in a later LastError.
    if (X509_check_private_key(pair.chain[0].get(), key.get()) != 1) {
      ERR_clear_error();
      return Unexpected(errors::New("tls: private key does not match public key"));
    }
    pair.key = std::move(key);
    return pair;
  }

  static errors::Error Save(const std::string& keyPath, const std::string& certPath, bytes::View certPEM,
                            bytes::View keyPEM) {
    // The key is written before its certificate, so a failure writing the certificate leaves the
    // key file already rewritten.
    if (auto err = WriteFile(keyPath, keyPEM, kFileMode)) return errors::Wrapf(err, "error writing key file %v", keyPath);
    if (auto err = WriteFile(certPath, certPEM, kFileMode)) {
      return errors::Wrapf(err, "error writing cert file %v", certPath);
    }
    return nullptr;
  }

  std::string tlsDir_;
  Options options_;
};

}  // namespace

Result<std::unique_ptr<TLSManager>> NewTLSManager(std::string_view dir, Options options) {
  // An empty dir means "tls", relative to the working directory.
  std::string d = dir.empty() ? "tls" : std::string(dir);
  // The directory and its missing parents are made with 0755 before the manager is built, so it
  // exists when the manager is returned.
  if (auto err = MkdirAll(d, kDirMode)) return tl::unexpected(errors::Wrapf(err, "cannot create dir: %v", d));
  return std::unique_ptr<TLSManager>(new tlsManager(d, std::move(options)));
}

}  // namespace varkoll::tlsmanager
