/*
 * One-shot SHA-1 and SHA-256 through OpenSSL's EVP_Digest, into a buffer of EVP_MAX_MD_SIZE bytes
 * cut to the length written.
 */
#include "test_receipt_server/digest.h"

#include <openssl/evp.h>

namespace varkoll::test_receipt_server {
namespace {

bytes::Bytes Digest(const EVP_MD* md, bytes::View data) {
  bytes::Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  // On failure the result is empty.
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) n = 0;
  out.resize(n);
  return out;
}

}  // namespace

bytes::Bytes Sha1(bytes::View data) { return Digest(EVP_sha1(), data); }
bytes::Bytes Sha256(bytes::View data) { return Digest(EVP_sha256(), data); }

}  // namespace varkoll::test_receipt_server
