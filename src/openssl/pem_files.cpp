/*
 * Finds PEM blocks in a byte span with OpenSSL's memory BIO and PEM reader, and turns the first
 * private-key block into a PKey. NextPemBlock moves a caller-held offset forward, so
 * ReadPrivateKeyPEM can loop over blocks until one has a private-key type. Each decoded body is
 * wiped with OPENSSL_cleanse once it has been copied or passed over. OpenSSL's error queue is
 * cleared after each parse, so failures surface only as this file's own errors.
 */
#include "openssl/pem_files.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>

namespace varkoll::openssl {
namespace {

void FreeData(unsigned char* p) { OPENSSL_free(p); }
using Data = Owned<unsigned char, FreeData>;

bool IsPrivateKeyType(const std::string& t) {
  static constexpr std::string_view kSuffix = " PRIVATE KEY";
  // Matches "PRIVATE KEY" and any longer type ending in " PRIVATE KEY", such as "EC PRIVATE KEY";
  // the size check stops the bare suffix, with its leading space, from matching.
  return t == "PRIVATE KEY" || (t.size() > kSuffix.size() && t.ends_with(kSuffix));
}

}  // namespace

std::optional<PemBlock> NextPemBlock(std::span<const uint8_t> text, size_t& pos) {
  if (pos >= text.size() || text.size() - pos > size_t(INT_MAX)) return std::nullopt;
  Bio bio(BIO_new_mem_buf(text.data() + pos, int(text.size() - pos)));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  ERR_clear_error();
  Data n(reinterpret_cast<unsigned char*>(name)), h(reinterpret_cast<unsigned char*>(header)), d(data);
  if (ok != 1) return std::nullopt;
  // The BIO's unread bytes are what follows the block, so pos ends just past it.
  pos = text.size() - size_t(BIO_pending(bio.get()));
  PemBlock block{name, std::vector<uint8_t>(data, data + len)};
  OPENSSL_cleanse(data, size_t(len));
  return block;
}

errors::Result<PKey> ReadPrivateKeyPEM(std::span<const uint8_t> text) {
  size_t pos = 0;
  std::optional<PemBlock> keyBlock;
  while (auto block = NextPemBlock(text, pos)) {
    if (IsPrivateKeyType(block->type)) {
      keyBlock = std::move(block);
      break;
    }
    OPENSSL_cleanse(block->der.data(), block->der.size());
  }
  if (!keyBlock) return tl::unexpected(errors::New("tls: failed to find any PEM data in key input"));
  std::vector<uint8_t>& der = keyBlock->der;
  PKey key;
  if (der.size() <= size_t(LONG_MAX)) {
    const unsigned char* p = der.data();
    key.reset(d2i_AutoPrivateKey(nullptr, &p, long(der.size())));
  }
  ERR_clear_error();
  OPENSSL_cleanse(der.data(), der.size());
  if (!key) return tl::unexpected(errors::New("tls: failed to parse private key"));
  return key;
}

}  // namespace varkoll::openssl
