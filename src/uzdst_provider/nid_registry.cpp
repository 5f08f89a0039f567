// The national algorithms in OpenSSL's process-wide tables: object identifiers by number, the
// signature identifiers with their digest and key algorithm, and the two digests by number
// (the certificate code looks a signature's digest up by its number, in a table only the
// deprecated method API fills).
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include "crypto/uzdst/digest/uzdst11062009a2/uzdst11062009a2.h"
#include "crypto/uzdst/uzdst.h"
#include "uzdst_provider/internal.h"
#include "uzdst_provider/uzdst_provider.h"

namespace varkoll::uzdst_provider::detail {
namespace {

namespace dg = crypto::uzdst::digest::uzdst11062009a2;
static_assert(std::is_trivially_copyable_v<dg::Hash>, "the method table copies a hash byte for byte");

int NidOf(std::string_view name) {
  const auto& byName = crypto::uzdst::OIDByName();
  auto it = byName.find(name);
  return it == byName.end() ? NID_undef : OBJ_txt2nid(it->second.String().c_str());
}

template <int ID>
int Init(EVP_MD_CTX* ctx) {
  auto made = dg::NewByID(ID);
  new (EVP_MD_CTX_md_data(ctx)) dg::Hash(*made);
  return 1;
}

int Update(EVP_MD_CTX* ctx, const void* data, size_t count) {
  static_cast<dg::Hash*>(EVP_MD_CTX_md_data(ctx))
      ->Write(bytes::View(static_cast<const uint8_t*>(data), count));
  return 1;
}

int Final(EVP_MD_CTX* ctx, unsigned char* md) {
  const bytes::Bytes sum = static_cast<dg::Hash*>(EVP_MD_CTX_md_data(ctx))->Sum();
  std::copy(sum.begin(), sum.end(), md);
  return 1;
}

template <int ID>
void AddDigest(std::string_view name) {
  const int nid = NidOf(name);
  if (nid == NID_undef || EVP_get_digestbynid(nid) != nullptr) return;
  EVP_MD* md = EVP_MD_meth_new(nid, NID_undef);
  if (md == nullptr) return;
  EVP_MD_meth_set_result_size(md, int(dg::kSize));
  EVP_MD_meth_set_input_blocksize(md, int(dg::kBlockSize));
  EVP_MD_meth_set_app_datasize(md, int(sizeof(dg::Hash)));
  EVP_MD_meth_set_init(md, Init<ID>);
  EVP_MD_meth_set_update(md, Update);
  EVP_MD_meth_set_final(md, Final);
  // The method table refers to the method until the process ends, without owning it.
  static std::vector<std::unique_ptr<EVP_MD, decltype(&EVP_MD_meth_free)>> owned;
  owned.emplace_back(md, EVP_MD_meth_free);
  EVP_add_digest(md);
}

void AddSignature(std::string_view signature, std::string_view digest) {
  const int sig = NidOf(signature), md = NidOf(digest), key = NidOf(kKeyType);
  int known_md = NID_undef, known_key = NID_undef;
  if (sig == NID_undef || OBJ_find_sigid_algs(sig, &known_md, &known_key)) return;
  OBJ_add_sigid(sig, md, key);
}

}  // namespace

void RegisterObjects() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const auto& [name, oid] : crypto::uzdst::OIDByName()) {
      const std::string text = oid.String();
      if (OBJ_txt2nid(text.c_str()) == NID_undef) OBJ_create(text.c_str(), name.c_str(), name.c_str());
    }
    for (const SignaturePairing& p : kSignaturePairings) AddSignature(p.signature, p.digest);
    AddDigest<dg::kHashIDTest>(kDigestTest);
    AddDigest<dg::kHashIDA>(kDigestA);
    ERR_clear_error();
  });
}

}  // namespace varkoll::uzdst_provider::detail
