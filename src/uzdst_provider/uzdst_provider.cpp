#include "uzdst_provider/uzdst_provider.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <mutex>
#include <vector>

#include "crypto/uzdst/digest/uzdst11062009a2/uzdst11062009a2.h"
#include "crypto/uzdst/uzdst.h"
#include "uzdst_provider/internal.h"

namespace varkoll::uzdst_provider {

namespace uz = crypto::uzdst;
namespace dg = crypto::uzdst::digest::uzdst11062009a2;

const errors::Error ErrNoTLSSignatureScheme =
    errors::New("tls: the national key UZDST-1092-2009-2 has no TLS signature scheme");

errors::Error Load(OSSL_LIB_CTX* ctx) {
  // The providers stay loaded for the life of the process; their handles are kept where the
  // leak checker still sees them after OpenSSL's own clean-up at exit.
  static std::mutex mu;
  static auto* held = new std::vector<OSSL_PROVIDER*>();
  std::lock_guard lock(mu);
  if (OSSL_PROVIDER_available(ctx, kProviderName.data()) == 1) return nullptr;
  detail::RegisterObjects();
  // Loading any provider by hand stops the default one from loading by itself.
  OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(ctx, "default");
  if (deflt == nullptr) return openssl::LastError("OSSL_PROVIDER_load default");
  held->push_back(deflt);
  OSSL_PROVIDER* ours = nullptr;
  if (OSSL_PROVIDER_add_builtin(ctx, kProviderName.data(), detail::ProviderInit) != 1 ||
      (ours = OSSL_PROVIDER_load(ctx, kProviderName.data())) == nullptr) {
    return openssl::LastError("OSSL_PROVIDER_load uzdst");
  }
  held->push_back(ours);
  return nullptr;
}

errors::Error LoadDefault() {
  static const errors::Error err = Load(nullptr);
  return err;
}

errors::Result<MD> FetchDigest(int hashID, OSSL_LIB_CTX* ctx) {
  if (hashID != dg::kHashIDTest && hashID != dg::kHashIDA)
    return tl::unexpected(errors::Errorf("unknown hash id %v", hashID));
  MD md(
      EVP_MD_fetch(ctx, hashID == dg::kHashIDTest ? kDigestTest.data() : kDigestA.data(), "provider=uzdst"));
  if (!md) return tl::unexpected(openssl::LastError("EVP_MD_fetch"));
  return md;
}

namespace {

errors::Result<openssl::PKey> FromData(OSSL_LIB_CTX* ctx, int selection, const std::string& set,
                                       const char* name, bytes::Bytes raw) {
  openssl::PKeyCtx pctx(EVP_PKEY_CTX_new_from_name(ctx, kKeyType.data(), "provider=uzdst"));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(set.c_str()), 0),
      OSSL_PARAM_construct_octet_string(name, raw.data(), raw.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* key = nullptr;
  const bool ok = pctx && EVP_PKEY_fromdata_init(pctx.get()) == 1 &&
                  EVP_PKEY_fromdata(pctx.get(), &key, selection, params) == 1;
  OPENSSL_cleanse(raw.data(), raw.size());
  if (!ok) return tl::unexpected(openssl::LastError("EVP_PKEY_fromdata"));
  return openssl::PKey(key);
}

errors::Result<std::string> SetName(const sig::CurvePtr& curve) {
  std::string set = curve ? uz::GetCurveName(*curve) : std::string();
  if (set.empty()) return tl::unexpected(uz::ErrUnknownCurve);
  return set;
}

}  // namespace

errors::Result<openssl::PKey> PrivateKeyToPKey(const sig::PrivateKey& key, OSSL_LIB_CTX* ctx) {
  VK_TRY(Load(ctx));
  VK_TRY_ASSIGN(std::string set, SetName(key.GetCurve()));
  return FromData(ctx, EVP_PKEY_KEYPAIR, set, OSSL_PKEY_PARAM_PRIV_KEY, key.Raw());
}

errors::Result<openssl::PKey> PublicKeyToPKey(const sig::PublicKey& key, OSSL_LIB_CTX* ctx) {
  VK_TRY(Load(ctx));
  VK_TRY_ASSIGN(std::string set, SetName(key.GetCurve()));
  return FromData(ctx, EVP_PKEY_PUBLIC_KEY, set, OSSL_PKEY_PARAM_PUB_KEY, key.Raw());
}

bool IsNationalKey(const EVP_PKEY* key) { return key != nullptr && EVP_PKEY_is_a(key, kKeyType.data()) == 1; }

namespace {

// The dotted identifier of the certificate's key algorithm.
std::string KeyAlgorithm(const X509_PUBKEY* pub) {
  ASN1_OBJECT* alg = nullptr;
  char text[128] = {};
  if (pub && X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr, pub) == 1)
    OBJ_obj2txt(text, sizeof text, alg, 1);
  return text;
}

bool OnNationalArc(const std::string& oid) { return oid.rfind("1.2.860.3.15.", 0) == 0; }

// DER elements one after another, each header read by OpenSSL's own reader, which refuses a
// length that reaches past what is left.
class DERCursor {
 public:
  struct Element {
    int cls = 0, tag = 0;
    bytes::View whole, content;
  };

  explicit DERCursor(bytes::View der) : p_(der.data()), end_(der.data() + der.size()) {}

  errors::Result<Element> Next() {
    const unsigned char* start = p_;
    long len = 0;
    int tag = 0, cls = 0;
    // 0x80: a broken header or a length past the end; 0x01: an indefinite length.
    if ((ASN1_get_object(&p_, &len, &tag, &cls, long(end_ - start)) & 0x81) != 0) {
      ERR_clear_error();
      return tl::unexpected(errors::Errorf("certificate: bad DER element"));
    }
    Element e{cls, tag, bytes::View(start, p_ + len), bytes::View(p_, size_t(len))};
    p_ += len;
    return e;
  }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
};

// The SubjectPublicKeyInfo as the certificate carries it, which the provider's decoder reads.
// OpenSSL's parsed key differs from it: parsing clears a BIT STRING's unused bits. A parsed
// certificate that nobody changed encodes to the bytes it was read from.
errors::Result<bytes::Bytes> CarriedKeyInfo(const X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  if (n <= 0) return tl::unexpected(openssl::LastError("i2d_X509"));
  const bytes::Bytes encoded(der, der + n);
  OPENSSL_free(der);
  VK_TRY_ASSIGN(auto certificate, DERCursor(encoded).Next());
  VK_TRY_ASSIGN(auto tbs, DERCursor(certificate.content).Next());
  DERCursor fields(tbs.content);
  VK_TRY_ASSIGN(auto field, fields.Next());
  if (field.cls == V_ASN1_CONTEXT_SPECIFIC && field.tag == 0) {  // the version
    VK_TRY_ASSIGN(field, fields.Next());
  }
  // Past the serial number: signature algorithm, issuer, validity, subject, then the key.
  for (int i = 0; i < 5; i++) {
    VK_TRY_ASSIGN(field, fields.Next());
  }
  return bytes::Bytes(field.whole.begin(), field.whole.end());
}

}  // namespace

errors::Result<sig::PublicKey> CertificateKey(const X509* cert) {
  const std::string alg = KeyAlgorithm(cert ? X509_get_X509_PUBKEY(cert) : nullptr);
  if (!OnNationalArc(alg)) return tl::unexpected(errors::Errorf("not a national key: %s", alg));
  VK_TRY_ASSIGN(const bytes::Bytes spki, CarriedKeyInfo(cert));
  uz::X509PublicKey x;
  return x.Unmarshal(spki);
}

errors::Error CheckCertificateKey(const X509* cert) {
  if (!cert || !OnNationalArc(KeyAlgorithm(X509_get_X509_PUBKEY(cert)))) return nullptr;
  auto key = CertificateKey(cert);
  return key ? nullptr : key.error();
}

errors::Error CheckTLSKey(const EVP_PKEY* key) {
  return IsNationalKey(key) ? ErrNoTLSSignatureScheme : nullptr;
}

}  // namespace varkoll::uzdst_provider
