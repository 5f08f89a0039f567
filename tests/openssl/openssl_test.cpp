#include "openssl/openssl.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <string>
#include <vector>

namespace varkoll::openssl {
namespace {

TEST(LastError, ReadsTheWholeQueueAndEmptiesIt) {
  // DER garbage makes the ASN.1 decoder push several entries, innermost first.
  const std::vector<uint8_t> garbage{0x30, 0x03, 0x02, 0x01};
  const uint8_t* p = garbage.data();
  ASSERT_EQ(d2i_X509(nullptr, &p, static_cast<long>(garbage.size())), nullptr);
  std::vector<std::string> entries;
  for (int i = 0; unsigned long code = ERR_peek_error_all(nullptr, nullptr, nullptr, nullptr, nullptr); ++i) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    entries.emplace_back(text);
    ERR_get_error();
  }
  ASSERT_GE(entries.size(), 2u) << "the decoder should leave more than one entry";

  // Once more, now read by LastError.
  p = garbage.data();
  ASSERT_EQ(d2i_X509(nullptr, &p, static_cast<long>(garbage.size())), nullptr);
  const std::string text = LastError("d2i_X509").Text();
  EXPECT_EQ(ERR_peek_error(), 0u) << "the queue is left empty";
  EXPECT_EQ(text.rfind("d2i_X509: ", 0), 0u) << text;
  size_t at = 0;
  for (const std::string& e : entries) {
    const size_t found = text.find(e, at);
    ASSERT_NE(found, std::string::npos) << e << " in " << text;
    at = found + e.size();
  }
}

TEST(LastError, EmptyQueueAndDetailData) {
  ERR_clear_error();
  EXPECT_EQ(LastError("RAND_bytes").Text(), "RAND_bytes failed");

  ERR_raise_data(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED, "depth %d", 2);
  const std::string text = LastError("SSL_connect").Text();
  EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
  EXPECT_NE(text.find("(depth 2)"), std::string::npos) << text;

  ERR_raise(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED);
  ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
  EXPECT_EQ(DrainReasons(), "certificate verify failed; no start line");
  EXPECT_EQ(DrainReasons(), "");
}

TEST(Handles, OwnAndFreeTheirObjects) {
  // Run under the leak checker: every object made here is freed by its handle.
  CipherCtx cipher(EVP_CIPHER_CTX_new());
  MDCtx md(EVP_MD_CTX_new());
  Bio bio(BIO_new(BIO_s_mem()));
  BigNum bn(BN_new());
  BNCtx bnctx(BN_CTX_new());
  X509Ptr cert(X509_new());
  X509Store store(X509_STORE_new());
  SSLCtx ctx(SSL_CTX_new(TLS_client_method()));
  PKeyCtx kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
  ECGroup group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  ASSERT_TRUE(cipher && md && bio && bn && bnctx && cert && store && ctx && kctx && group);
  ECPoint point(EC_POINT_new(group.get()));
  SSLPtr ssl(SSL_new(ctx.get()));
  ASSERT_TRUE(point && ssl);
  ASSERT_EQ(BIO_write(bio.get(), "x", 1), 1);
  ASSERT_EQ(EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr), 1);
}

TEST(RandomBytes, FillsEveryByteAndDrawsAfresh) {
  // A generator that left part of the buffer untouched, or gave the same bytes twice, would
  // make serial numbers and initialisation vectors repeat.
  for (size_t n : {size_t{0}, size_t{1}, size_t{16}, size_t{4096}}) {
    SCOPED_TRACE(n);
    auto a = RandomBytes(n);
    auto b = RandomBytes(n);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->size(), n);
    ASSERT_EQ(b->size(), n);
    if (n >= 16) {
      EXPECT_NE(*a, *b);
    }
  }
  // Filling in place: no byte of a 4 KiB buffer keeps its marker in all of four draws.
  std::vector<uint8_t> buf(4096);
  std::vector<bool> changed(buf.size(), false);
  for (int round = 0; round < 4; round++) {
    std::fill(buf.begin(), buf.end(), uint8_t{0xA5});
    ASSERT_FALSE(RandomBytes(std::span<uint8_t>(buf)));
    for (size_t i = 0; i < buf.size(); i++) changed[i] = changed[i] || buf[i] != 0xA5;
  }
  EXPECT_EQ(std::count(changed.begin(), changed.end(), false), 0);
  EXPECT_EQ(ERR_peek_error(), 0ul);
}

}  // namespace
}  // namespace varkoll::openssl
