// The TLS manager: the one owner of the TLS directory. It makes the private certificate
// hierarchy of the JSON-RPC endpoint (a root authority, the HTTPS server's certificate,
// client certificates), keeps the root and server pairs as PEM files and hands the server
// pair and the root to the HTTPS layer. Nothing is cached: every call reads or writes the
// files anew.
//
// The directory holds "root.key", "root.crt", "server.key" and "server.crt", each written
// with permission 0400, the key before its certificate. Keys are RSA 2048 in PKCS#1 PEM
// blocks ("RSA PRIVATE KEY"), certificates X.509 v3 signed with SHA-256 with RSA.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "bytes/bytes.h"
#include "errors/errors.h"
#include "tlsmanager/errors.h"
#include "tlsmanager/ossl.h"

namespace varkoll::tlsmanager {

using errors::Result;

using TimePoint = std::chrono::system_clock::time_point;

// Key usage bits, as numbered in the certificate's key-usage extension.
enum KeyUsage : unsigned {
  kKeyUsageDigitalSignature = 1u << 0,
  kKeyUsageCertSign = 1u << 5,
};

enum class ExtKeyUsage { kServerAuth, kClientAuth };

// What CreateCert makes a certificate from. Times are seconds since the epoch.
struct CertTemplate {
  bytes::Bytes serial;  // big-endian, unsigned
  std::string commonName;
  std::vector<std::string> organization;
  int64_t notBefore = 0;
  int64_t notAfter = 0;
  bool basicConstraintsValid = false;
  bool isCA = false;  // a CA is made without a path-length limit
  unsigned keyUsage = 0;
  std::vector<ExtKeyUsage> extKeyUsage;
  std::vector<std::string> dnsNames;  // taken as they are, an empty name included
  // IPv4 (4 bytes) or IPv6 (16 bytes) addresses; any other length makes a certificate
  // that does not parse back, so CreateCert refuses it.
  std::vector<bytes::Bytes> ipAddresses;
};

// A fresh template: a random 128-bit serial, SHA-256 with RSA, basic constraints of a
// non-CA, subject CN and O as given, valid from now until now plus the calendar years
// (local date and time of day kept; a date that does not exist rolls over).
Result<CertTemplate> GetCertTemplate(std::string_view cn, std::string_view o, int years,
                                     TimePoint now = std::chrono::system_clock::now());
// The same, valid until now plus days × 86400 seconds.
Result<CertTemplate> GetCertTemplateDays(std::string_view cn, std::string_view o, int days,
                                         TimePoint now = std::chrono::system_clock::now());

struct CreatedCert {
  X509Ptr cert;
  bytes::Bytes pem;  // one "CERTIFICATE" block
};

// Makes the certificate of tmpl for the public key pub, issued by parent (nullptr: the
// template is its own parent, a self-signed certificate) and signed by signer, and parses
// it back.
Result<CreatedCert> CreateCert(const CertTemplate& tmpl, const X509* parent, EVP_PKEY* pub, EVP_PKEY* signer);

// A PEM certificate and the PEM of its private key.
struct PemPair {
  bytes::Bytes cert;
  bytes::Bytes key;
};

// A parsed certificate and its private key.
struct CertKey {
  X509Ptr cert;
  PKeyPtr key;
};

// What the HTTPS server presents: the certificate chain (leaf first) and the leaf's key.
struct X509KeyPair {
  std::vector<X509Ptr> chain;
  PKeyPtr key;
};

// Puts the pair into an SSL context: the leaf, the rest of the chain, the key.
errors::Error UseKeyPair(SSL_CTX* ctx, const X509KeyPair& pair);

class TLSManager {
 public:
  virtual ~TLSManager() = default;

  // A PKCS#12 file with the new client certificate, its key and the root, under the
  // password. The client certificate's PEM and a line end are printed.
  virtual Result<bytes::Bytes> GenerateTlsClient(const X509* rootCert, EVP_PKEY* rootKey, std::string_view cn,
                                                 std::string_view o, int years, std::string_view password) = 0;
  // An access key (see akey.h) with the root, a new client certificate and its key.
  virtual Result<bytes::Bytes> GenerateTlsClientAKey(const X509* rootCert, EVP_PKEY* rootKey, std::string_view cn,
                                                     std::string_view o, int years,
                                                     std::string_view password) = 0;
  virtual Result<bytes::Bytes> GenerateTlsClientAKeyDays(const X509* rootCert, EVP_PKEY* rootKey,
                                                         std::string_view cn, std::string_view o, int days,
                                                         std::string_view password) = 0;
  virtual Result<PemPair> GenerateTlsRoot(std::string_view cn, std::string_view o, int years) = 0;
  virtual Result<PemPair> GenerateTlsServer(const X509* rootCert, EVP_PKEY* rootKey, std::string_view cn,
                                            std::string_view o, int years, const std::vector<std::string>& dnsNames,
                                            const std::vector<std::string>& ipAddrs) = 0;
  virtual Result<bytes::Bytes> GetRootCertPEM() = 0;
  virtual Result<bytes::Bytes> GetServerCertPEM() = 0;
  virtual Result<X509KeyPair> GetServerX509KeyPair() = 0;
  virtual bool HasTlsRoot() = 0;
  virtual bool HasTlsServer() = 0;
  virtual Result<CertKey> LoadRootCertKey() = 0;
  virtual Result<CertKey> LoadServerCertKey() = 0;
  virtual errors::Error SaveRootCertKey(bytes::View certPEM, bytes::View keyPEM) = 0;
  // Also prints the certificate PEM and a line end.
  virtual errors::Error SaveServerCertKey(bytes::View certPEM, bytes::View keyPEM) = 0;
};

// Where the manager prints certificates, and its clock; both default to the process's.
struct Options {
  std::function<void(std::string_view)> print;  // default: standard output, flushed
  std::function<TimePoint()> now;               // default: the system clock
};

// The manager of the directory (empty: "tls"), which is created with its missing parents.
Result<std::unique_ptr<TLSManager>> NewTLSManager(std::string_view dir, Options options = {});

}  // namespace varkoll::tlsmanager
