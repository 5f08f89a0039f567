// The provider's algorithms: the two digests, key management for the national key, its
// SubjectPublicKeyInfo decoder and encoder, and the signature.
#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/core_object.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "crypto/uzdst/der.h"
#include "crypto/uzdst/digest/uzdst11062009a2/uzdst11062009a2.h"
#include "crypto/uzdst/uzdst.h"
#include "uzdst_provider/internal.h"
#include "uzdst_provider/uzdst_provider.h"

namespace varkoll::uzdst_provider::detail {
namespace {

namespace dg = crypto::uzdst::digest::uzdst11062009a2;
namespace uz = crypto::uzdst;

// Implements an OpenSSL provider: ProviderInit keeps the core's BIO read and write calls,
// registers the national objects and hands back kProvider, whose Query returns one algorithm table
// per operation. Each digest context is a heap dg::Hash. Key management keeps a Key with its
// parameter set, curve and optional public and private keys. The decoder turns
// SubjectPublicKeyInfo DER into a Key and passes it to key management by reference, and the
// encoder writes it back. The signature context borrows the Key from its EVP_PKEY and hashes into
// its own dg::Hash; kSignatureSize, twice the default digest size, is the length reported before
// signing.
constexpr size_t kSignatureSize = 2 * sig::DefaultDigestSize;
// Every algorithm's property string; FetchDigest and FromData ask for the same "provider=uzdst"
// when fetching.
constexpr const char* kProps = "provider=uzdst";
// OpenSSL separates a name's aliases with a colon, so key management, signature, decoder and
// encoder answer both to the name and to its dotted identifier.
constexpr const char* kKeyNames = "UZDST-1092-2009-2:1.2.860.3.15.1.1.2.1";

// The core's BIO calls, the same for every library context that loads the provider.
std::atomic<OSSL_FUNC_BIO_read_ex_fn*> coreRead{nullptr};
std::atomic<OSSL_FUNC_BIO_write_ex_fn*> coreWrite{nullptr};

// Any non-null pointer serves as the context of the stateless parts.
int providerToken = 0;

// --- errors ---

int ErrorLibrary() {
  // A function-local static, so the library number is taken and the strings loaded only once, even
  // when threads race on the first call.
  static const int lib = [] {
    int l = ERR_get_next_error_library();
    // Static, so the table stays alive after the lambda returns; the entry with null text ends it.
    static ERR_STRING_DATA strings[] = {
        {0, "uzdst provider"},
        {0, "national algorithm refused"},
        {0, nullptr},
    };
    // Reason 0 carries the library's name and reason 1 the reason text, the same reason code that
    // Raise passes to ERR_set_error.
    strings[0].error = ERR_PACK(l, 0, 0);
    strings[1].error = ERR_PACK(l, 0, 1);
    ERR_load_strings(l, strings);
    return l;
  }();
  return lib;
}

// Case-insensitive equality of whole strings: the size test comes first, so strncasecmp never
// accepts a prefix and never reads past either view; e.g. "abc" against "ABCD" is false.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Builds one error record: ERR_new starts it, ERR_set_debug records this source location, and
// ERR_set_error attaches reason 1 with the error's text, or "unknown" for a null error.
void Raise(const errors::Error& err) {
  ERR_new();
  ERR_set_debug(OPENSSL_FILE, OPENSSL_LINE, OPENSSL_FUNC);
  ERR_set_error(ErrorLibrary(), 1, "%s", err ? err.Text().c_str() : "unknown");
}

// Tries each pairing against its digest name and against that name's dotted identifier from
// OIDByName, ignoring case; the A digest's identifier in any case gives kHashIDA, while a name
// such as SHA256 gives 0. Each pairing's digest must be in OIDByName, because find's result is
// dereferenced.
int HashIDOfName(std::string_view name) {
  const auto& oids = uz::OIDByName();
  for (const SignaturePairing& p : kSignaturePairings) {
    if (EqualFold(name, p.digest) || EqualFold(name, oids.find(p.digest)->second.String())) return p.hashID;
  }
  return 0;
}

// Starts from the second pairing (hash A) and switches when a pairing's hash id matches, so 20
// gives the Test signature's identifier, and 21 or any other number gives the A one.
std::string SignatureOIDOfHash(int hashID) {
  std::string_view name = kSignaturePairings[1].signature;
  for (const SignaturePairing& p : kSignaturePairings) {
    if (p.hashID == hashID) name = p.signature;
  }
  return uz::OIDByName().find(name)->second.String();
}

namespace {

// --- digests ---

template <int ID>
void* DigestNew(void*) {
  // Each context is its own heap Hash, copied from the one NewByID makes for the template's id;
  // DigestFree deletes it and DigestDup copies it with its running state.
  return new dg::Hash(*dg::NewByID(ID));
}
void DigestFree(void* h) { delete static_cast<dg::Hash*>(h); }
void* DigestDup(void* h) { return new dg::Hash(*static_cast<dg::Hash*>(h)); }
// Reset clears whatever was written, so a context can be initialised again after a final; the
// parameters are ignored.
int DigestInit(void* h, const OSSL_PARAM[]) {
  static_cast<dg::Hash*>(h)->Reset();
  return 1;
}
int DigestUpdate(void* h, const unsigned char* in, size_t n) {
  static_cast<dg::Hash*>(h)->Write(bytes::View(in, n));
  return 1;
}
int DigestFinal(void* h, unsigned char* out, size_t* outl, size_t outsz) {
  // A buffer shorter than dg::kSize is refused before anything is computed; the length actually
  // written goes to outl.
  if (outsz < dg::kSize) return 0;
  const bytes::Bytes sum = static_cast<dg::Hash*>(h)->Sum();
  std::copy(sum.begin(), sum.end(), out);
  *outl = sum.size();
  return 1;
}
// Fills only the parameters the caller asked for; a located one that cannot take a size_t makes
// the whole call fail.
int DigestGetParams(OSSL_PARAM params[]) {
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_BLOCK_SIZE);
  if (p && !OSSL_PARAM_set_size_t(p, dg::kBlockSize)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_SIZE);
  if (p && !OSSL_PARAM_set_size_t(p, dg::kSize)) return 0;
  return 1;
}
const OSSL_PARAM* DigestGettable(void*) {
  static const OSSL_PARAM kTable[] = {OSSL_PARAM_size_t(OSSL_DIGEST_PARAM_BLOCK_SIZE, nullptr),
                                      OSSL_PARAM_size_t(OSSL_DIGEST_PARAM_SIZE, nullptr), OSSL_PARAM_END};
  return kTable;
}

// One dispatch table per hash id, so the two digests share every function except the context
// constructor.
template <int ID>
const OSSL_DISPATCH kDigest[] = {
    {OSSL_FUNC_DIGEST_NEWCTX, (void (*)())DigestNew<ID>},
    {OSSL_FUNC_DIGEST_FREECTX, (void (*)())DigestFree},
    {OSSL_FUNC_DIGEST_DUPCTX, (void (*)())DigestDup},
    {OSSL_FUNC_DIGEST_INIT, (void (*)())DigestInit},
    {OSSL_FUNC_DIGEST_UPDATE, (void (*)())DigestUpdate},
    {OSSL_FUNC_DIGEST_FINAL, (void (*)())DigestFinal},
    {OSSL_FUNC_DIGEST_GET_PARAMS, (void (*)())DigestGetParams},
    {OSSL_FUNC_DIGEST_GETTABLE_PARAMS, (void (*)())DigestGettable},
    {0, nullptr},
};

// --- keys ---

// A national key: its parameter set and the public key, and the private key when known.
struct Key {
  // The name under which ParamsByName knows the parameter set, reported as the group name.
  std::string set;
  // Built from that set; null until SetCurve succeeds, which KeyHas reads as having no domain
  // parameters.
  sig::CurvePtr curve;
  std::optional<sig::PublicKey> pub;
  // Present only when a private key was imported; the public key is then derived from it.
  std::optional<sig::PrivateKey> priv;
};

bool SameCurve(const sig::Curve& a, const sig::Curve& b) {
  // Curves count as the same when all six parameters are equal, whichever objects hold them.
  return a.P == b.P && a.Q == b.Q && a.A == b.A && a.B == b.B && a.Bx == b.Bx && a.By == b.By;
}

void* KeyNew(void*) { return new Key; }
void KeyFree(void* k) { delete static_cast<Key*>(k); }

// Each selected part must be present; with selection 0, any non-null key passes.
int KeyHas(const void* kp, int selection) {
  const Key* k = static_cast<const Key*>(kp);
  if (k == nullptr) return 0;
  bool ok = true;
  if (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) ok = ok && k->priv.has_value();
  if (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) ok = ok && k->pub.has_value();
  if (selection & OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS) ok = ok && k->curve != nullptr;
  return ok ? 1 : 0;
}

// Curves must match first, and keys without a curve never match. A selection with the public bit
// then compares both coordinates and ignores private keys; only a selection without the public bit
// compares private keys.
int KeyMatch(const void* ap, const void* bp, int selection) {
  const Key* a = static_cast<const Key*>(ap);
  const Key* b = static_cast<const Key*>(bp);
  if (!a->curve || !b->curve || !SameCurve(*a->curve, *b->curve)) return 0;
  if (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) {
    if (!a->pub || !b->pub || a->pub->GetX() != b->pub->GetX() || a->pub->GetY() != b->pub->GetY()) return 0;
  } else if (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) {
    if (!a->priv || !b->priv || a->priv->GetKey() != b->priv->GetKey()) return 0;
  }
  return 1;
}

// The stored name comes from the map entry, so it outlives the caller's string; an unknown name
// leaves the key untouched and gives ErrUnknownCurve.
errors::Error SetCurve(Key& k, std::string_view set) {
  const auto& sets = uz::ParamsByName();
  auto it = sets.find(set);
  if (it == sets.end()) return uz::ErrUnknownCurve;
  VK_TRY_ASSIGN(k.curve, sig::NewCurveFromParams(it->second));
  k.set = it->first;
  return nullptr;
}

// An absent parameter, or one that is not an octet string, gives an empty view, which the key
// constructors then receive.
bytes::View OctetParam(const OSSL_PARAM* p) {
  const void* data = nullptr;
  size_t n = 0;
  if (p == nullptr || !OSSL_PARAM_get_octet_string_ptr(p, &data, &n)) return {};
  return bytes::View(static_cast<const uint8_t*>(data), n);
}

// The group name is required even for a public-only import. When the private key is selected and
// given, the public key is derived from it and any supplied public key is ignored; otherwise the
// public key is read. With neither, only the curve is set and the import still succeeds.
errors::Error ImportKey(Key& k, int selection, const OSSL_PARAM params[]) {
  const OSSL_PARAM* group = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME);
  const char* name = nullptr;
  if (group == nullptr || !OSSL_PARAM_get_utf8_string_ptr(group, &name)) {
    return errors::New("national key without a parameter set");
  }
  VK_TRY(SetCurve(k, name));
  const OSSL_PARAM* priv = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PRIV_KEY);
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) && priv != nullptr) {
    VK_TRY_ASSIGN(auto key, sig::NewPrivateKey(k.curve, sig::DefaultDigestSize, OctetParam(priv)));
    VK_TRY_ASSIGN(auto pub, key.PublicKey());
    k.priv = std::move(key);
    k.pub = std::move(pub);
    return nullptr;
  }
  const OSSL_PARAM* pub = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PUB_KEY);
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) && pub != nullptr) {
    VK_TRY_ASSIGN(auto key, sig::NewPublicKey(k.curve, sig::DefaultDigestSize, OctetParam(pub)));
    k.pub = std::move(key);
  }
  return nullptr;
}

int KeyImport(void* kp, int selection, const OSSL_PARAM params[]) {
  // The error text goes onto OpenSSL's queue before failure is reported.
  if (auto err = ImportKey(*static_cast<Key*>(kp), selection, params)) {
    Raise(err);
    return 0;
  }
  return 1;
}

// Shared by import and export, which use the same three parameters.
const OSSL_PARAM* KeyTypes(int) {
  static const OSSL_PARAM kTable[] = {OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
                                      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, nullptr, 0),
                                      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
                                      OSSL_PARAM_END};
  return kTable;
}

// params holds at most the group name, two keys and the end marker. The raw private bytes are
// wiped after the callback, whatever it returns.
int KeyExport(void* kp, int selection, OSSL_CALLBACK* cb, void* cbarg) {
  const Key* k = static_cast<const Key*>(kp);
  if (!k->curve) return 0;
  bytes::Bytes pub = k->pub ? k->pub->Raw() : bytes::Bytes{};
  bytes::Bytes priv = k->priv ? k->priv->Raw() : bytes::Bytes{};
  OSSL_PARAM params[4];
  size_t n = 0;
  params[n++] =
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(k->set.c_str()), 0);
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) && k->pub) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  }
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) && k->priv) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, priv.data(), priv.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  int ok = cb(params, cbarg);
  OPENSSL_cleanse(priv.data(), priv.size());
  return ok;
}

// The sizes are constants of this key type, not read from the key; the public key is filled in
// only when the key has one.
int KeyGetParams(void* kp, OSSL_PARAM params[]) {
  const Key* k = static_cast<const Key*>(kp);
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) && !OSSL_PARAM_set_int(p, 256)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) && !OSSL_PARAM_set_int(p, 128)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) &&
      !OSSL_PARAM_set_int(p, int(kSignatureSize)))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_DEFAULT_DIGEST)) &&
      !OSSL_PARAM_set_utf8_string(p, kDigestA.data()))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_GROUP_NAME)) &&
      !OSSL_PARAM_set_utf8_string(p, k->set.c_str()))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_PUB_KEY)) && k->pub) {
    const bytes::Bytes raw = k->pub->Raw();
    if (!OSSL_PARAM_set_octet_string(p, raw.data(), raw.size())) return 0;
  }
  return 1;
}

const OSSL_PARAM* KeyGettable(void*) {
  static const OSSL_PARAM kTable[] = {OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
                                      OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
                                      OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
                                      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
                                      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
                                      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
                                      OSSL_PARAM_END};
  return kTable;
}

// A decoder hands over its key by reference; the key management takes it.
void* KeyLoad(const void* reference, size_t size) {
  // The reference must be exactly the pointer-sized value Decode puts in
  // OSSL_OBJECT_PARAM_REFERENCE; anything else loads nothing.
  if (reference == nullptr || size != sizeof(Key*)) return nullptr;
  Key** ref = static_cast<Key**>(const_cast<void*>(reference));
  // Nulling the decoder's pointer hands over ownership: Decode then deletes null, and the key
  // lives on in the EVP_PKEY.
  Key* k = *ref;
  *ref = nullptr;
  return k;
}

// Copies the whole key, then drops the private key unless the selection asks for it, so a
// public-only copy carries no private key.
void* KeyDup(const void* kp, int selection) {
  const Key* k = static_cast<const Key*>(kp);
  auto* copy = new Key(*k);
  if (!(selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY)) copy->priv.reset();
  return copy;
}

// The same key type name answers for every operation.
const char* KeyOperationName(int) { return kKeyType.data(); }

const OSSL_DISPATCH kKeyManagement[] = {
    {OSSL_FUNC_KEYMGMT_NEW, (void (*)())KeyNew},
    {OSSL_FUNC_KEYMGMT_FREE, (void (*)())KeyFree},
    {OSSL_FUNC_KEYMGMT_HAS, (void (*)())KeyHas},
    {OSSL_FUNC_KEYMGMT_MATCH, (void (*)())KeyMatch},
    {OSSL_FUNC_KEYMGMT_IMPORT, (void (*)())KeyImport},
    {OSSL_FUNC_KEYMGMT_IMPORT_TYPES, (void (*)())KeyTypes},
    {OSSL_FUNC_KEYMGMT_EXPORT, (void (*)())KeyExport},
    {OSSL_FUNC_KEYMGMT_EXPORT_TYPES, (void (*)())KeyTypes},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, (void (*)())KeyGetParams},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, (void (*)())KeyGettable},
    {OSSL_FUNC_KEYMGMT_LOAD, (void (*)())KeyLoad},
    {OSSL_FUNC_KEYMGMT_DUP, (void (*)())KeyDup},
    {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, (void (*)())KeyOperationName},
    {0, nullptr},
};

// --- SubjectPublicKeyInfo ---

void* CoderNew(void*) { return &providerToken; }
void CoderFree(void*) {}
// Selection 0 means any part; otherwise only a request that includes the public key is taken,
// since only public keys are coded.
int CoderSelection(void*, int selection) {
  return selection == 0 || (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 ? 1 : 0;
}

// Reads in 4096-byte chunks until a read fails or returns no bytes; e.g. 5000 bytes arrive as 4096
// and then 904, and an empty read ends the loop. Without the core's read call, the result is
// empty.
bytes::Bytes ReadAll(OSSL_CORE_BIO* in) {
  bytes::Bytes out;
  auto* read = coreRead.load();
  uint8_t buf[4096];
  size_t n = 0;
  while (read != nullptr && read(in, buf, sizeof buf, &n) == 1 && n > 0) out.insert(out.end(), buf, buf + n);
  return out;
}

// Whether the key's algorithm lies under 1.2.860.3.15: only then are Unmarshal's refusals
// worth reporting, another key type simply is not ours.
bool NationalArc(bytes::View der) {
  // Walks into the SubjectPublicKeyInfo, then its AlgorithmIdentifier, then the OID; any step that
  // does not parse means the key is not ours.
  uz::der::Reader r(der);
  auto spki = r.Sequence();
  if (!spki) return false;
  auto alg = spki->Sequence();
  if (!alg) return false;
  auto oid = alg->OID();
  if (!oid) return false;
  const std::vector<int>& a = oid->Arcs();
  static const std::vector<int> kArc = {1, 2, 860, 3, 15};
  return a.size() >= kArc.size() && std::equal(kArc.begin(), kArc.end(), a.begin());
}

int Decode(void*, OSSL_CORE_BIO* in, int selection, OSSL_CALLBACK* cb, void* cbarg, OSSL_PASSPHRASE_CALLBACK*,
           void*) {
  // A request for neither all parts nor the public key is declined without reading, and the result
  // 1 lets the decoding go on.
  if (selection != 0 && !(selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY)) return 1;
  const bytes::Bytes der = ReadAll(in);
  uz::X509PublicKey spki;
  auto pub = spki.Unmarshal(der);
  if (!pub) {
    // Not decoded: another decoder may try; the refusal stays on the queue.
    if (NationalArc(der)) Raise(pub.error());
    return 1;
  }
  // The key travels by reference: OSSL_OBJECT_PARAM_REFERENCE carries the address of key, and
  // KeyLoad nulls it when taking ownership.
  auto* key = new Key;
  key->curve = pub->GetCurve();
  key->set = uz::GetCurveName(*key->curve);
  key->pub = std::move(*pub);
  int type = OSSL_OBJECT_PKEY;
  OSSL_PARAM params[4] = {
      OSSL_PARAM_construct_int(OSSL_OBJECT_PARAM_TYPE, &type),
      OSSL_PARAM_construct_utf8_string(OSSL_OBJECT_PARAM_DATA_TYPE, const_cast<char*>(kKeyType.data()), 0),
      OSSL_PARAM_construct_octet_string(OSSL_OBJECT_PARAM_REFERENCE, &key, sizeof key),
      OSSL_PARAM_construct_end(),
  };
  // The callback's result is passed back; if the callback never loaded the key, the delete below
  // frees it.
  int ok = cb(params, cbarg);
  delete key;  // null when the key management took it
  return ok;
}

const OSSL_DISPATCH kDecoder[] = {
    {OSSL_FUNC_DECODER_NEWCTX, (void (*)())CoderNew},
    {OSSL_FUNC_DECODER_FREECTX, (void (*)())CoderFree},
    {OSSL_FUNC_DECODER_DOES_SELECTION, (void (*)())CoderSelection},
    {OSSL_FUNC_DECODER_DECODE, (void (*)())Decode},
    {0, nullptr},
};

int Encode(void*, OSSL_CORE_BIO* out, const void* raw, const OSSL_PARAM[], int selection,
           OSSL_PASSPHRASE_CALLBACK*, void*) {
  const Key* k = static_cast<const Key*>(raw);
  auto* write = coreWrite.load();
  // Only public keys are written; a missing key, a missing public part, no core write call, or a
  // selection without the public bit gives 0.
  if (k == nullptr || !k->pub || write == nullptr) return 0;
  if (selection != 0 && !(selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY)) return 0;
  uz::X509PublicKey spki;
  auto der = spki.Marshal(*k->pub);
  if (!der) {
    Raise(der.error());
    return 0;
  }
  size_t written = 0;
  // A short write counts as failure, so a truncated DER is never reported as written.
  return write(out, der->data(), der->size(), &written) == 1 && written == der->size() ? 1 : 0;
}

const OSSL_DISPATCH kEncoder[] = {
    {OSSL_FUNC_ENCODER_NEWCTX, (void (*)())CoderNew},
    {OSSL_FUNC_ENCODER_FREECTX, (void (*)())CoderFree},
    {OSSL_FUNC_ENCODER_DOES_SELECTION, (void (*)())CoderSelection},
    {OSSL_FUNC_ENCODER_ENCODE, (void (*)())Encode},
    {0, nullptr},
};

// --- signature ---

struct SigCtx {
  const Key* key = nullptr;  // kept alive by the operation's EVP_PKEY
  // Id 21 unless an init names a digest.
  int hashID = dg::kHashIDA;
  // Empty until an init succeeds; update and final return 0 before then.
  std::optional<dg::Hash> hash;
  bytes::Bytes algorithmID;  // DER, for the certificate writer
};

void* SigNew(void*, const char*) { return new SigCtx; }
void SigFree(void* c) { delete static_cast<SigCtx*>(c); }
// Copies the running hash too, so the duplicate continues from the same state; both contexts point
// at the same Key.
void* SigDup(void* c) { return new SigCtx(*static_cast<SigCtx*>(c)); }

// A SEQUENCE holding only the signature algorithm's OID, with no parameters; empty when the OID
// cannot be built, and SigGetParams then reports an empty octet string.
bytes::Bytes AlgorithmID(int hashID) {
  auto oid = uz::der::OID(uz::NewObjectIdentifier(SignatureOIDOfHash(hashID)));
  return oid ? uz::der::Sequence({*oid}) : bytes::Bytes{};
}

// The operation's key (with a private key when signing) and digest; the digest name may be
// absent (the default, id 21).
int SigInit(void* c, const char* mdname, void* provkey, bool signing) {
  auto* ctx = static_cast<SigCtx*>(c);
  // A null key keeps the key from an earlier init, so a context can be initialised again without
  // passing the key.
  if (provkey != nullptr) ctx->key = static_cast<const Key*>(provkey);
  if (ctx->key == nullptr || !ctx->key->pub || (signing && !ctx->key->priv)) {
    Raise(errors::New(signing ? "national key without its private part"
                              : "national key without its public part"));
    return 0;
  }
  // An absent or empty digest name keeps the current hash id, either the default 21 or what an
  // earlier init chose; e.g. the Test digest's name selects 20, and SHA256 is refused.
  if (mdname != nullptr && *mdname != '\0') {
    ctx->hashID = HashIDOfName(mdname);
    if (ctx->hashID == 0) {
      Raise(errors::Errorf("digest %s does not go with the national signature", mdname));
      return 0;
    }
  }
  // Each init starts a fresh hash, discarding anything written before.
  ctx->hash = dg::NewByID(ctx->hashID);
  ctx->algorithmID = AlgorithmID(ctx->hashID);
  return 1;
}

int SigDigestSignInit(void* c, const char* mdname, void* provkey, const OSSL_PARAM[]) {
  return SigInit(c, mdname, provkey, true);
}
int SigDigestVerifyInit(void* c, const char* mdname, void* provkey, const OSSL_PARAM[]) {
  return SigInit(c, mdname, provkey, false);
}
int SigSignInit(void* c, void* provkey, const OSSL_PARAM[]) { return SigInit(c, nullptr, provkey, true); }
int SigVerifyInit(void* c, void* provkey, const OSSL_PARAM[]) { return SigInit(c, nullptr, provkey, false); }

int SigUpdate(void* c, const unsigned char* data, size_t n) {
  auto* ctx = static_cast<SigCtx*>(c);
  if (!ctx->hash) return 0;
  ctx->hash->Write(bytes::View(data, n));
  return 1;
}

// Signs a digest as the platform's hash gives it (Sign reads it little-endian).
int SignDigestBytes(const SigCtx& ctx, unsigned char* sig, size_t* siglen, size_t sigsize,
                    bytes::View digest) {
  *siglen = kSignatureSize;
  // A null buffer is a size query and reports kSignatureSize without signing.
  if (sig == nullptr) return 1;
  if (sigsize < kSignatureSize) return 0;
  auto s = ctx.key->priv->Sign(sig::SecureRandom, digest);
  if (!s) {
    Raise(s.error());
    return 0;
  }
  std::copy(s->begin(), s->end(), sig);
  *siglen = s->size();
  return 1;
}

// Verifies over the digest reversed, as Sign signs it.
int VerifyDigestBytes(const SigCtx& ctx, const unsigned char* sig, size_t siglen, bytes::View digest) {
  // A digest 01 02 03 is checked here as 03 02 01.
  bytes::Bytes e(digest.rbegin(), digest.rend());
  auto ok = ctx.key->pub->VerifyDigest(e, bytes::View(sig, siglen));
  // A failed check puts an error on the queue and gives 0; a plain mismatch only gives 0.
  if (!ok) {
    Raise(ok.error());
    return 0;
  }
  return *ok ? 1 : 0;
}

int SigDigestSignFinal(void* c, unsigned char* sig, size_t* siglen, size_t sigsize) {
  auto* ctx = static_cast<SigCtx*>(c);
  if (!ctx->hash) return 0;
  // A size query returns before Sum, so the hash is not touched.
  if (sig == nullptr) {
    *siglen = kSignatureSize;
    return 1;
  }
  return SignDigestBytes(*ctx, sig, siglen, sigsize, ctx->hash->Sum());
}

int SigDigestVerifyFinal(void* c, const unsigned char* sig, size_t siglen) {
  auto* ctx = static_cast<SigCtx*>(c);
  if (!ctx->hash) return 0;
  return VerifyDigestBytes(*ctx, sig, siglen, ctx->hash->Sum());
}

int SigSign(void* c, unsigned char* sig, size_t* siglen, size_t sigsize, const unsigned char* tbs,
            size_t tbslen) {
  // One-shot signing takes tbs as the digest itself and signs it without hashing; SigVerify checks
  // it the same way.
  return SignDigestBytes(*static_cast<SigCtx*>(c), sig, siglen, sigsize, bytes::View(tbs, tbslen));
}

int SigVerify(void* c, const unsigned char* sig, size_t siglen, const unsigned char* tbs, size_t tbslen) {
  return VerifyDigestBytes(*static_cast<SigCtx*>(c), sig, siglen, bytes::View(tbs, tbslen));
}

int SigGetParams(void* c, OSSL_PARAM params[]) {
  auto* ctx = static_cast<SigCtx*>(c);
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_ALGORITHM_ID);
  if (p && !OSSL_PARAM_set_octet_string(p, ctx->algorithmID.data(), ctx->algorithmID.size())) return 0;
  p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_DIGEST);
  // Any hash id other than 20 reports the A digest's name.
  if (p &&
      !OSSL_PARAM_set_utf8_string(p, ctx->hashID == dg::kHashIDTest ? kDigestTest.data() : kDigestA.data()))
    return 0;
  return 1;
}

const OSSL_PARAM* SigGettable(void*, void*) {
  static const OSSL_PARAM kTable[] = {OSSL_PARAM_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, nullptr, 0),
                                      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
                                      OSSL_PARAM_END};
  return kTable;
}

// Every parameter is accepted and ignored, matching the empty settable table.
int SigSetParams(void*, const OSSL_PARAM[]) { return 1; }
const OSSL_PARAM* SigSettable(void*, void*) {
  static const OSSL_PARAM kTable[] = {OSSL_PARAM_END};
  return kTable;
}

const OSSL_DISPATCH kSignature[] = {
    {OSSL_FUNC_SIGNATURE_NEWCTX, (void (*)())SigNew},
    {OSSL_FUNC_SIGNATURE_FREECTX, (void (*)())SigFree},
    {OSSL_FUNC_SIGNATURE_DUPCTX, (void (*)())SigDup},
    {OSSL_FUNC_SIGNATURE_SIGN_INIT, (void (*)())SigSignInit},
    {OSSL_FUNC_SIGNATURE_SIGN, (void (*)())SigSign},
    {OSSL_FUNC_SIGNATURE_VERIFY_INIT, (void (*)())SigVerifyInit},
    {OSSL_FUNC_SIGNATURE_VERIFY, (void (*)())SigVerify},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, (void (*)())SigDigestSignInit},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, (void (*)())SigUpdate},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, (void (*)())SigDigestSignFinal},
    {OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, (void (*)())SigDigestVerifyInit},
    {OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE, (void (*)())SigUpdate},
    {OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL, (void (*)())SigDigestVerifyFinal},
    {OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, (void (*)())SigGetParams},
    {OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, (void (*)())SigGettable},
    {OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, (void (*)())SigSetParams},
    {OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, (void (*)())SigSettable},
    {0, nullptr},
};

// --- the provider ---

const OSSL_ALGORITHM kDigests[] = {
    {"UZDST-1106-2009-2-Test:1.2.860.3.15.1.3.2.1.0", kProps, kDigest<dg::kHashIDTest>, nullptr},
    {"UZDST-1106-2009-2-A:1.2.860.3.15.1.3.2.1.1", kProps, kDigest<dg::kHashIDA>, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
const OSSL_ALGORITHM kKeyManagers[] = {
    {kKeyNames, kProps, kKeyManagement, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
const OSSL_ALGORITHM kSignatures[] = {
    {kKeyNames, kProps, kSignature, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
const OSSL_ALGORITHM kDecoders[] = {
    {kKeyNames, "provider=uzdst,input=der,structure=SubjectPublicKeyInfo", kDecoder, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
const OSSL_ALGORITHM kEncoders[] = {
    {kKeyNames, "provider=uzdst,output=der,structure=SubjectPublicKeyInfo", kEncoder, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM* Query(void*, int operation, int* noCache) {
  *noCache = 0;
  switch (operation) {
    case OSSL_OP_DIGEST:
      return kDigests;
    case OSSL_OP_KEYMGMT:
      return kKeyManagers;
    case OSSL_OP_SIGNATURE:
      return kSignatures;
    case OSSL_OP_DECODER:
      return kDecoders;
    case OSSL_OP_ENCODER:
      return kEncoders;
    default:
      return nullptr;
  }
}

// Nothing to free: the BIO calls and providerToken are process-wide and stay in place for other
// contexts.
void Teardown(void*) {}

const OSSL_DISPATCH kProvider[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, (void (*)())Teardown},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, (void (*)())Query},
    {0, nullptr},
};

}  // namespace

int ProviderInit(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH* in, const OSSL_DISPATCH** out,
                 void** provctx) {
  // Walks the core's table up to the zero id, keeping the BIO calls that ReadAll and Encode use;
  // each load stores them again.
  for (; in != nullptr && in->function_id != 0; in++) {
    if (in->function_id == OSSL_FUNC_BIO_READ_EX) coreRead.store(OSSL_FUNC_BIO_read_ex(in));
    if (in->function_id == OSSL_FUNC_BIO_WRITE_EX) coreWrite.store(OSSL_FUNC_BIO_write_ex(in));
  }
  // Load also calls this before loading, and call_once makes every call after the first do
  // nothing.
  RegisterObjects();
  *out = kProvider;
  *provctx = &providerToken;
  return 1;
}

}  // namespace varkoll::uzdst_provider::detail
