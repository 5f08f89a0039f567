// Certificates, keys and PKCS#12 files through OpenSSL.
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <mutex>

#include "errors/result.h"
#include "tlsmanager/internal.h"
#include "utf8/utf8.h"
#include "uzdst_provider/uzdst_provider.h"

namespace varkoll::tlsmanager {

namespace {

constexpr size_t kSerialBytes = 16;  // uniform in [0, 2^128)
// Years beyond any representable validity; keeps the year arithmetic far from overflow.
constexpr int kMaxYears = 20000;

// Labels the newest OpenSSL error-queue entry with the step that failed.
errors::Error Fail(std::string_view what) { return ossl::LastError(what); }

// Lets helpers return any error value where a Result is expected.
template <class T>
tl::unexpected<errors::Error> Unexpected(T err) {
  return tl::unexpected(errors::Error(std::move(err)));
}

// Fills what both template builders share, and leaves notAfter for the caller. The serial comes
// from OpenSSL's random source, and the certificate is marked as an end entity with basic
// constraints present.
Result<CertTemplate> BaseTemplate(std::string_view cn, std::string_view o, TimePoint now) {
  CertTemplate t;
  auto serial = openssl::RandomBytes(kSerialBytes);
  if (!serial) return Unexpected(errors::Wrapf(serial.error(), "failed to generate serial number"));
  t.serial = std::move(*serial);
  t.basicConstraintsValid = true;
  t.isCA = false;
  t.commonName = std::string(cn);
  t.organization = {std::string(o)};
  // Floored to whole seconds, the resolution that X.509 times carry.
  t.notBefore = int64_t(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
  return t;
}

// The X.509 texts of the subject are UTF8Strings of any length, as given.
errors::Error AddNameEntry(X509_NAME* name, int nid, const std::string& text) {
  // The whole text is checked as UTF-8 first, so an invalid byte anywhere fails before anything is
  // added to the name.
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8::ValidLength(text, i);
    if (n == 0) return errors::Errorf("x509: %s is not valid UTF-8", OBJ_nid2sn(nid));
    i += n;
  }
  // Location -1 appends, so entries keep call order; set 0 starts a new RDN for each entry.
  if (text.size() > size_t(INT_MAX) ||
      X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(text.data()), int(text.size()), -1,
                                 0) != 1) {
    return Fail("X509_NAME_add_entry_by_NID");
  }
  return nullptr;
}

Result<ossl::Name> SubjectName(const CertTemplate& t) {
  ossl::Name name(X509_NAME_new());
  if (!name) return Unexpected(Fail("X509_NAME_new"));
  // Organization entries come before the common name in the subject.
  for (const auto& o : t.organization) {
    if (auto err = AddNameEntry(name.get(), NID_organizationName, o)) return tl::unexpected(err);
  }
  if (auto err = AddNameEntry(name.get(), NID_commonName, t.commonName)) return tl::unexpected(err);
  return name;
}

// ERR_clear_error drops whatever ASN1_TIME_set queued, so this message is the only error reported.
errors::Error SetTime(ASN1_TIME* field, int64_t t) {
  // X.509 times run from year 0 to 9999; OpenSSL refuses the rest.
  if (t < INT64_C(-62167219200) || t > INT64_C(253402300799) || !ASN1_TIME_set(field, time_t(t))) {
    ERR_clear_error();
    return errors::Errorf("x509: validity time %v is out of range", t);
  }
  return nullptr;
}

// Checks only that every byte is 7-bit ASCII; no hostname syntax is enforced.
bool IsIA5(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

errors::Error AddExtensions(X509* x, const CertTemplate& t) {
  // Basic constraints are marked critical; ca holds 0xFF for a CA and 0 otherwise.
  if (t.basicConstraintsValid) {
    ossl::BasicConstraints bc(BASIC_CONSTRAINTS_new());
    if (!bc) return Fail("BASIC_CONSTRAINTS_new");
    bc->ca = t.isCA ? 0xFF : 0;
    if (X509_add1_ext_i2d(x, NID_basic_constraints, bc.get(), 1, X509V3_ADD_DEFAULT) != 1) {
      return Fail("basic constraints");
    }
  }
  if (t.keyUsage != 0) {
    ossl::BitString ku(ASN1_BIT_STRING_new());
    if (!ku) return Fail("ASN1_BIT_STRING_new");
    // Bits 0 to 8 of keyUsage map one to one onto the bit string, and higher bits are ignored. The
    // extension is marked critical.
    for (int bit = 0; bit < 9; bit++) {
      if ((t.keyUsage & (1u << bit)) && ASN1_BIT_STRING_set_bit(ku.get(), bit, 1) != 1) return Fail("key usage");
    }
    if (X509_add1_ext_i2d(x, NID_key_usage, ku.get(), 1, X509V3_ADD_DEFAULT) != 1) return Fail("key usage");
  }
  if (!t.extKeyUsage.empty()) {
    ossl::Objects eku(sk_ASN1_OBJECT_new_null());
    if (!eku) return Fail("sk_ASN1_OBJECT_new_null");
    for (ExtKeyUsage u : t.extKeyUsage) {
      // Any value other than kServerAuth becomes clientAuth.
      ASN1_OBJECT* obj = OBJ_nid2obj(u == ExtKeyUsage::kServerAuth ? NID_server_auth : NID_client_auth);
      if (!obj || !sk_ASN1_OBJECT_push(eku.get(), obj)) return Fail("extended key usage");
    }
    // Extended key usage, like the subject alternative names below, is added non-critical.
    if (X509_add1_ext_i2d(x, NID_ext_key_usage, eku.get(), 0, X509V3_ADD_DEFAULT) != 1) {
      return Fail("extended key usage");
    }
  }
  if (!t.dnsNames.empty() || !t.ipAddresses.empty()) {
    ossl::GeneralNames names(GENERAL_NAMES_new());
    if (!names) return Fail("GENERAL_NAMES_new");
    // Built by hand: the configuration syntax cannot say an empty DNS name.
    auto add = [&](int type, std::string_view value) -> errors::Error {
      GENERAL_NAME* gen = GENERAL_NAME_new();
      ASN1_STRING* s = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
      if (!gen || !s || value.size() > size_t(INT_MAX) || ASN1_STRING_set(s, value.data(), int(value.size())) != 1) {
        GENERAL_NAME_free(gen);
        ASN1_STRING_free(s);
        return Fail("subject alternative name");
      }
      GENERAL_NAME_set0_value(gen, type, s);
      if (!sk_GENERAL_NAME_push(names.get(), gen)) {
        GENERAL_NAME_free(gen);
        return Fail("subject alternative name");
      }
      return nullptr;
    };
    for (const auto& dns : t.dnsNames) {
      if (!IsIA5(dns)) return errors::Errorf("x509: %q cannot be encoded as an IA5String", dns);
      if (auto err = add(GEN_DNS, dns)) return err;
    }
    for (const auto& ip : t.ipAddresses) {
      // IP addresses go in as raw octets of whatever length the template holds; CheckParsed later
      // refuses lengths other than 4 or 16.
      if (auto err = add(GEN_IPADD, bytes::AsString(ip))) return err;
    }
    if (X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
      return Fail("subject alternative name");
    }
  }
  return nullptr;
}

// What a strict reader refuses beyond the DER itself.
errors::Error CheckParsed(X509* x) {
  int crit = 0;
  // crit comes back as -2 when the extension occurs more than once, and the call then returns null
  // just as it does when the extension is absent (-1).
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, &crit, nullptr));
  ossl::GeneralNames owned(names);
  if (!names && crit == -2) {
    ERR_clear_error();
    return errors::New("x509: subject alternative names appear twice");
  }
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* gen = sk_GENERAL_NAME_value(names, i);
    if (gen->type == GEN_IPADD) {
      int n = ASN1_STRING_length(gen->d.iPAddress);
      // 4 bytes for IPv4, 16 for IPv6.
      if (n != 4 && n != 16) return errors::Errorf("x509: cannot parse IP address of length %d", n);
    } else if (gen->type == GEN_DNS) {
      auto* s = gen->d.dNSName;
      if (!IsIA5(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s))))) {
        return errors::New("x509: SAN dNSName is malformed");
      }
    }
  }
  // Makes OpenSSL decode and cache the extensions, which is what sets EXFLAG_INVALID.
  X509_check_purpose(x, -1, 0);
  if (X509_get_extension_flags(x) & EXFLAG_INVALID) {
    ERR_clear_error();
    return errors::New("x509: invalid certificate extensions");
  }
  // Leaves the error queue empty on success.
  ERR_clear_error();
  return nullptr;
}

Result<bytes::Bytes> PemEncode(const char* type, bytes::View der) {
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  // The empty string is the PEM header text, so no header lines are written.
  if (!bio || der.size() > size_t(LONG_MAX) ||
      PEM_write_bio(bio.get(), type, "", der.data(), long(der.size())) <= 0) {
    return Unexpected(Fail("PEM_write_bio"));
  }
  char* data = nullptr;
  // data points into the BIO and is freed with it, hence the copy.
  long n = BIO_get_mem_data(bio.get(), &data);
  return bytes::Bytes(data, data + n);
}

Result<bytes::Bytes> CertDER(const X509* x) {
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  if (n <= 0) return Unexpected(Fail("i2d_X509"));
  ossl::Data owned(der);
  return bytes::Bytes(der, der + n);
}

// The library context of PKCS#12 files: their certificate cipher, RC2-40, lives in the
// legacy provider, and loading it stops the default one from loading by itself (Load brings
// the default one beside the national algorithms).
OSSL_LIB_CTX* PKCS12Context() {
  // Built once on first call as a function-local static and kept for the life of the process. It
  // is null if OSSL_LIB_CTX_new failed, which EncodePKCS12 checks. The default provider is loaded
  // only when uzdst_provider::Load reports success.
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c) {
      if (uzdst_provider::Load(c)) OSSL_PROVIDER_load(c, "default");
      OSSL_PROVIDER_load(c, "legacy");
    }
    return c;
  }();
  return ctx;
}

// A password as PKCS#12 takes it: UCS-2, so every character must lie in the basic plane.
errors::Error CheckUCS2(std::string_view password) {
  for (size_t i = 0; i < password.size();) {
    char32_t r = 0;
    size_t valid = utf8::ValidLength(password, i);
    // Validity is judged by ValidLength; r is used only for the range test.
    i += utf8::DecodeRune(password, i, r);
    // Refuses NUL and anything outside the basic plane: U+1F600 fails, U+00E9 passes.
    if (valid == 0 || r > 0xFFFF || r == 0) {
      return errors::New("pkcs12: string contains characters that cannot be encoded in UCS-2");
    }
  }
  return nullptr;
}

// RSAPrivateKey starts SEQUENCE { INTEGER version, INTEGER modulus, ... }; the PKCS#8 form
// has an algorithm SEQUENCE where the modulus stands, which the decoders would also take.
bool LooksPKCS1(bytes::View der) {
  const unsigned char* p = der.data();
  long left = long(std::min(der.size(), size_t(LONG_MAX)));
  long len = 0;
  int tag = 0, cls = 0;
  const unsigned char* end = p + left;
  // Bit 0x80 of the return flags a parse error. After the outer SEQUENCE header, p points at its
  // contents, so the loop reads the first two elements.
  if (ASN1_get_object(&p, &len, &tag, &cls, left) & 0x80 || tag != V_ASN1_SEQUENCE) return false;
  for (int i = 0; i < 2; i++) {
    int r = ASN1_get_object(&p, &len, &tag, &cls, long(end - p));
    // A PKCS#8 key has a SEQUENCE as its second element and fails here; the length check keeps p
    // inside der.
    if (r & 0x80 || tag != V_ASN1_INTEGER || cls != V_ASN1_UNIVERSAL || len > end - p) return false;
    p += len;
  }
  return true;
}

}  // namespace

Result<CertTemplate> GetCertTemplate(std::string_view cn, std::string_view o, int years, TimePoint now) {
  auto t = BaseTemplate(cn, o, now);
  if (!t) return t;
  time_t start = time_t(t->notBefore);
  std::tm local{};
  if (!localtime_r(&start, &local)) return Unexpected(errors::FromErrno(errno, "localtime"));
  // Years are added to the local calendar year and mktime normalises the result: 2024-02-29 plus
  // one year reads as 2025-02-29, which becomes 2025-03-01.
  local.tm_year += std::clamp(years, -kMaxYears, kMaxYears);
  // -1 lets mktime pick the offset in force at the end date, so the wall-clock time is kept across
  // a DST change.
  local.tm_isdst = -1;
  // mktime returns -1 both on failure and for one second before the epoch, so errno decides which
  // case this is.
  errno = 0;
  time_t end = std::mktime(&local);
  if (end == time_t(-1) && errno != 0) return Unexpected(errors::Errorf("cannot represent a validity of %v years", years));
  t->notAfter = int64_t(end);
  return t;
}

Result<CertTemplate> GetCertTemplateDays(std::string_view cn, std::string_view o, int days, TimePoint now) {
  auto t = BaseTemplate(cn, o, now);
  if (!t) return t;
  // Plain 86400-second days, with no local calendar or DST adjustment; 30 days adds 2592000
  // seconds.
  t->notAfter = t->notBefore + int64_t(days) * 86400;
  return t;
}

Result<CreatedCert> CreateCert(const CertTemplate& tmpl, const X509* parent, EVP_PKEY* pub, EVP_PKEY* signer) {
  auto create = [&]() -> Result<bytes::Bytes> {
    X509Ptr x(X509_new());
    if (!x) return Unexpected(Fail("X509_new"));
    if (X509_set_version(x.get(), X509_VERSION_3) != 1) return Unexpected(Fail("X509_set_version"));
    // The serial bytes are read as a big-endian unsigned number.
    openssl::BigNum bn(BN_bin2bn(tmpl.serial.data(), int(tmpl.serial.size()), nullptr));
    ossl::Integer serial(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
    if (!serial || X509_set_serialNumber(x.get(), serial.get()) != 1) return Unexpected(Fail("serial number"));
    VK_TRY_ASSIGN(auto subject, SubjectName(tmpl));
    // Without a parent the certificate names itself as issuer; either way, the signing key is the
    // one the caller passes in.
    const X509_NAME* issuer = parent ? X509_get_subject_name(parent) : subject.get();
    if (X509_set_subject_name(x.get(), subject.get()) != 1 || X509_set_issuer_name(x.get(), issuer) != 1) {
      return Unexpected(Fail("X509_set_subject_name"));
    }
    if (auto err = SetTime(X509_getm_notBefore(x.get()), tmpl.notBefore)) return tl::unexpected(err);
    if (auto err = SetTime(X509_getm_notAfter(x.get()), tmpl.notAfter)) return tl::unexpected(err);
    if (X509_set_pubkey(x.get(), pub) != 1) return Unexpected(Fail("X509_set_pubkey"));
    if (auto err = AddExtensions(x.get(), tmpl)) return tl::unexpected(err);
    if (X509_sign(x.get(), signer, EVP_sha256()) <= 0) return Unexpected(Fail("X509_sign"));
    return CertDER(x.get());
  };
  // Starts with an empty queue so that Fail reports errors from this call only.
  ERR_clear_error();
  auto der = create();
  if (!der) return tl::unexpected(errors::Wrapf(der.error(), "failed to create cert"));
  // The new DER is parsed back and put through CheckParsed, so a certificate is returned only if
  // the strict reading accepts it too; the X509 returned is that parsed copy.
  auto cert = internal::ParseCertificate(*der);
  if (!cert) return tl::unexpected(errors::Wrapf(cert.error(), "failed to parse cert"));
  if (auto err = CheckParsed(cert->get())) return tl::unexpected(errors::Wrapf(err, "failed to parse cert"));
  // The PEM is made from the same DER bytes that were checked.
  auto pem = PemEncode(PEM_STRING_X509, *der);
  if (!pem) return tl::unexpected(errors::Wrapf(pem.error(), "failed to parse cert"));
  return CreatedCert{std::move(*cert), std::move(*pem)};
}

errors::Error UseKeyPair(SSL_CTX* ctx, const X509KeyPair& pair) {
  ERR_clear_error();
  // chain[0] is the leaf; the remaining entries are sent as its chain.
  if (pair.chain.empty() || !pair.key) return errors::New("tls: no certificate or key");
  // The provider must be loaded and the key accepted before the context is changed.
  VK_TRY(uzdst_provider::LoadDefault());
  VK_TRY(uzdst_provider::CheckTLSKey(pair.key.get()));
  if (SSL_CTX_use_certificate(ctx, pair.chain[0].get()) != 1) return Fail("SSL_CTX_use_certificate");
  // Clearing first stops a repeated call from stacking chain certificates left by an earlier pair.
  if (SSL_CTX_clear_chain_certs(ctx) != 1) return Fail("SSL_CTX_clear_chain_certs");
  for (size_t i = 1; i < pair.chain.size(); i++) {
    if (SSL_CTX_add1_chain_cert(ctx, pair.chain[i].get()) != 1) return Fail("SSL_CTX_add1_chain_cert");
  }
  if (SSL_CTX_use_PrivateKey(ctx, pair.key.get()) != 1) return Fail("SSL_CTX_use_PrivateKey");
  // Confirms that the private key matches the leaf certificate's public key.
  if (SSL_CTX_check_private_key(ctx) != 1) return Fail("SSL_CTX_check_private_key");
  return nullptr;
}

namespace internal {

Result<PKeyPtr> GenerateRSAKey(int bits) {
  ERR_clear_error();
  // Uses the default library context and the given modulus size.
  PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits)));
  if (!key) return Unexpected(Fail("RSA key generation"));
  return key;
}

Result<bytes::Bytes> KeyPEM(EVP_PKEY* key) {
  ERR_clear_error();
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return Unexpected(errors::New("x509: not an RSA key"));
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(key, &der);  // an RSA key gives its PKCS#1 form
  if (n <= 0) return Unexpected(Fail("i2d_PrivateKey"));
  ossl::Data owned(der);
  bytes::Bytes copy(der, der + n);
  // The DER and its copy both hold the private key, so both are cleansed; the returned PEM still
  // holds it in plain text.
  OPENSSL_cleanse(der, size_t(n));
  auto pem = PemEncode(PEM_STRING_RSA, copy);
  OPENSSL_cleanse(copy.data(), copy.size());
  return pem;
}

Result<bytes::Bytes> CertPEM(const X509* cert) {
  ERR_clear_error();
  auto der = CertDER(cert);
  if (!der) return der;
  return PemEncode(PEM_STRING_X509, *der);
}

Result<PKeyPtr> ParsePKCS1PrivateKey(bytes::View der) {
  ERR_clear_error();
  // Checked first because the decoder alone would not refuse the PKCS#8 form.
  if (!LooksPKCS1(der)) return Unexpected(errors::New("x509: failed to parse private key (not a PKCS#1 RSA key)"));
  EVP_PKEY* pkey = nullptr;
  OsslPtr<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free> dctx(OSSL_DECODER_CTX_new_for_pkey(
      &pkey, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  const unsigned char* p = der.data();
  size_t left = der.size();
  // On success the decoder sets pkey and lowers left by the bytes it consumed.
  bool ok = dctx && OSSL_DECODER_from_data(dctx.get(), &p, &left) == 1;
  // Taken into key before any return.
  PKeyPtr key(pkey);
  if (!ok || !key) {
    ERR_clear_error();
    return Unexpected(errors::New("x509: failed to parse private key (not a PKCS#1 RSA key)"));
  }
  // Bytes left after the key are refused, as they are for certificates.
  if (left != 0) return Unexpected(errors::New("x509: trailing data after PKCS#1 private key"));
  return key;
}

Result<X509Ptr> ParseCertificate(bytes::View der) {
  ERR_clear_error();
  const unsigned char* p = der.data();
  if (der.size() > size_t(LONG_MAX)) return Unexpected(errors::New("x509: malformed certificate"));
  X509Ptr x(d2i_X509(nullptr, &p, long(der.size())));
  if (!x) return Unexpected(Fail("x509: malformed certificate"));
  // d2i_X509 advances p past what it read, and anything after the certificate is refused.
  if (p != der.data() + der.size()) return Unexpected(errors::New("x509: trailing data after certificate"));
  return x;
}

Result<bytes::Bytes> EncodePKCS12(EVP_PKEY* key, const X509* cert, const X509* ca, std::string_view password) {
  // The password is checked before any OpenSSL state is touched.
  if (auto err = CheckUCS2(password)) return tl::unexpected(err);
  OSSL_LIB_CTX* ctx = PKCS12Context();
  if (!ctx) return Unexpected(Fail("OSSL_LIB_CTX_new"));
  ERR_clear_error();
  ossl::Certs cas(sk_X509_new_null());
  // The CA is duplicated because the stack takes ownership of what it holds; release hands the
  // copy over only after the push has succeeded.
  X509Ptr caCopy(X509_dup(ca));
  if (!cas || !caCopy || !sk_X509_push(cas.get(), caCopy.get())) return Unexpected(Fail("CA list"));
  caCopy.release();
  // A NUL-terminated copy for the C API, cleansed once both calls have used it.
  std::string pass(password);
  // Certificates under RC2-40 and the key under 3DES, 2048 iterations each; the MAC is set
  // afterwards, as the default one is not HMAC-SHA-1 with one iteration.
  ossl::PKCS12Ptr p12(PKCS12_create_ex(pass.c_str(), nullptr, key, const_cast<X509*>(cert), cas.get(),
                                       NID_pbe_WithSHA1And3_Key_TripleDES_CBC, NID_pbe_WithSHA1And40BitRC2_CBC,
                                       2048, -1, 0, ctx, nullptr));
  // 8-byte random salt, one iteration, SHA-1; a length of -1 makes OpenSSL take the password's
  // length from its terminating NUL.
  bool ok = p12 && PKCS12_set_mac(p12.get(), pass.c_str(), -1, nullptr, 8, 1, EVP_sha1()) == 1;
  OPENSSL_cleanse(pass.data(), pass.size());
  if (!ok) return Unexpected(Fail("PKCS12_create"));
  unsigned char* der = nullptr;
  int n = i2d_PKCS12(p12.get(), &der);
  if (n <= 0) return Unexpected(Fail("i2d_PKCS12"));
  ossl::Data owned(der);
  return bytes::Bytes(der, der + n);
}

}  // namespace internal

}  // namespace varkoll::tlsmanager
