/*
 * Checks the 0300 crypter. Body encryption is GOST 28147 in ECB mode with the CryptoPro S-box and
 * a 32-byte key, while header parts and the body key are opened with AES in ECB mode.
 * DecryptVerifyHeader decrypts the enciphered part of a stored receipt header and joins it with
 * the open information. It hands that message and the signature to a SignatureVerifier and passes
 * on the verdict or the error. MakeHeader builds such headers from the decoder's test answer, so
 * decrypted parts can be checked against known values.
 */
#include "codec/crypter/crypter0300/crypter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codec/crypter/crypter0300/aes.h"
#include "codec/decoder/decoder0300/answer.h"
#include "codec/decoder/decoder0300/decoder.h"
#include "crypto/uzdst/engine/gost28147/gost28147.h"
#include "hex/hex.h"

namespace varkoll::codec::crypter::crypter0300 {
namespace {

namespace dec = decoder::decoder0300;
namespace gost = crypto::uzdst::engine::gost28147;

bytes::Bytes Hex(std::string_view s) { return *hex::Decode(s); }

bytes::Bytes Counting(size_t n, uint8_t from = 0) {
  bytes::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

class MockVerifier : public SignatureVerifier {
 public:
  MOCK_METHOD(bytes::Bytes, Raw, (), (const, override));
  MOCK_METHOD((tl::expected<bool, errors::Error>), VerifyMessage, (bytes::View, bytes::View),
              (const, override));
};

TEST(Crypter, RoundTripForWholeBlocks) {
  const bytes::Bytes key = Counting(32, 0x40);
  // Lengths are multiples of 8, zero included, and output size always equals input size.
  for (size_t n : {0, 8, 16, 64, 1000}) {
    const bytes::Bytes data = Counting(n, 7);
    auto enc = Encrypt(key, data);
    ASSERT_TRUE(enc) << n;
    EXPECT_EQ(enc->size(), n);
    if (n > 0) {
      EXPECT_NE(*enc, data);
    }
    auto dec = Decrypt(key, *enc);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, data);
  }
}

TEST(Crypter, IsGostECBWithTheCryptoProSbox) {
  const bytes::Bytes key = Counting(32, 0x40);
  gost::Key k{};
  std::copy(key.begin(), key.end(), k.begin());
  const gost::Cipher c(k, gost::SboxCryptoPro);
  const bytes::Bytes block = Counting(8, 1);
  bytes::Bytes want(8);
  // The expected block comes straight from the GOST cipher under the same key and S-box.
  c.Encrypt(want, block);
  // Two equal plain blocks give two equal cipher blocks.
  auto enc = Encrypt(key, bytes::Concat(block, block));
  ASSERT_TRUE(enc);
  EXPECT_EQ(*enc, bytes::Concat(want, want));
}

TEST(Crypter, RefusesBadSizes) {
  const bytes::Bytes key = Counting(32);
  // Data that is not a whole number of 8-byte blocks is refused in both directions with
  // ErrBadData.
  for (size_t n : {1, 7, 12, 17}) {
    auto enc = Encrypt(key, Counting(n));
    ASSERT_FALSE(enc);
    EXPECT_TRUE(errors::Is(enc.error(), ErrBadData));
    EXPECT_EQ(fmt::Sprintf("%+v", enc.error()),
              fmt::Sprintf("bad data size %v, it should be divisible by 8\n  bad data\n", n));
    EXPECT_FALSE(Decrypt(key, Counting(n)));
  }
  // A body key of another length is refused rather than zero-filled or cut.
  for (size_t k : {0, 16, 31, 33, 40}) {
    auto enc = Encrypt(Counting(k), Counting(8));
    ASSERT_FALSE(enc) << k;
    EXPECT_TRUE(errors::Is(enc.error(), ErrBadData));
    EXPECT_EQ(enc.error().AsChain()->Messages().at(0), fmt::Sprintf("bad key size %v, it should be 32", k));
    EXPECT_FALSE(Decrypt(Counting(k), Counting(8)));
  }
}

TEST(Crypter, AESKnownAnswer) {
  // FIPS-197 appendix C.1.
  const bytes::Bytes key = Hex("000102030405060708090a0b0c0d0e0f");
  const bytes::Bytes plain = Hex("00112233445566778899aabbccddeeff");
  const bytes::Bytes cipher = Hex("69c4e0d86a7b0430d8cdb78070b4c55a");
  EXPECT_EQ(*AESEncryptBlocks(key, plain), cipher);
  EXPECT_EQ(*AESDecryptBlocks(key, cipher), plain);
  // Blocks are independent.
  EXPECT_EQ(*AESDecryptBlocks(key, bytes::Concat(cipher, cipher)), bytes::Concat(plain, plain));
  // AES keys of 16, 24 and 32 bytes are accepted; other sizes fail as invalid.
  for (size_t n : {16, 24, 32}) EXPECT_TRUE(AESDecryptBlocks(Counting(n), cipher)) << n;
  auto bad = AESDecryptBlocks(Counting(15), cipher);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid aes key size 15");
}

// Keeps the decoded answer and receipt information together with the plain header part and body
// key they were built from.
struct Header {
  std::unique_ptr<dec::RegisterReceiptResponse> answer;
  std::unique_ptr<dec::SemiEncryptedReceiptInfo> info;
  bytes::Bytes plain;
  bytes::Bytes bodyKey;
};

// A stored header whose enciphered parts are made under key.
Header MakeHeader(const bytes::Bytes& key) {
  // Bytes 0..64 of the 191-byte answer become the AES-enciphered plain part, and bytes 159..191
  // the enciphered 32-byte body key.
  Header h;
  h.plain = Counting(64, 0x80);
  h.bodyKey = Counting(32, 0x20);
  bytes::Bytes stored = dec::testing::Answer(191);
  const bytes::Bytes enc = *AESEncryptBlocks(key, h.plain);
  std::copy(enc.begin(), enc.end(), stored.begin());
  const bytes::Bytes encKey = *AESEncryptBlocks(key, h.bodyKey);
  std::copy(encKey.begin(), encKey.end(), stored.begin() + 159);
  auto decoded = dec::DecodeFullReceiptHeaderOnly(stored);
  EXPECT_TRUE(decoded);
  h.answer = std::move(decoded->answer);
  h.info = std::move(decoded->info);
  return h;
}

TEST(Crypter, DecryptVerifyHeaderPassesTheVerdictOn) {
  const bytes::Bytes key = Counting(16, 0x01);
  Header h = MakeHeader(key);
  // The verifier must see the 64 plain bytes followed by the open information, 95 bytes in all,
  // and the answer's signature.
  const bytes::Bytes message = bytes::Concat(h.plain, dec::testing::kOpenInfo);
  for (bool verdict : {true, false}) {
    MockVerifier v;
    EXPECT_CALL(v, VerifyMessage(::testing::_, ::testing::_))
        .WillOnce([&](bytes::View m, bytes::View sig) -> tl::expected<bool, errors::Error> {
          EXPECT_EQ(m.size(), 95u);
          EXPECT_TRUE(bytes::Equal(m, message));
          EXPECT_TRUE(bytes::Equal(sig, h.answer->Signature));
          return verdict;
        });
    // A false verdict is still a successful result; only the valid field reports it.
    auto r = DecryptVerifyHeader(key, v, *h.answer, *h.info);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->plain, h.plain);
    EXPECT_EQ(r->valid, verdict);
  }
}

TEST(Crypter, DecryptVerifyHeaderReportsAFailedCheck) {
  const bytes::Bytes key = Counting(16, 0x01);
  Header h = MakeHeader(key);
  // A verifier error is wrapped rather than replaced, and the message gives signature, message and
  // the key from Raw, all in hex.
  const errors::Error cause = errors::New("Invalid signature length");
  MockVerifier v;
  EXPECT_CALL(v, VerifyMessage(::testing::_, ::testing::_))
      .WillOnce(::testing::Return(tl::unexpected(cause)));
  EXPECT_CALL(v, Raw()).WillOnce(::testing::Return(bytes::Bytes{0xab, 0xcd}));
  auto r = DecryptVerifyHeader(key, v, *h.answer, *h.info);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), cause));
  const bytes::Bytes message = bytes::Concat(h.plain, dec::testing::kOpenInfo);
  EXPECT_EQ(r.error().AsChain()->Messages().at(0), "failed to verify signature " +
                                                       hex::Encode(h.answer->Signature) + " of message " +
                                                       hex::Encode(message) + " with public key abcd");
}

TEST(Crypter, DecryptKeyAndKeySizeErrors) {
  const bytes::Bytes key = Counting(16, 0x01);
  Header h = MakeHeader(key);
  auto k = DecryptKey(key, *h.answer);
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, h.bodyKey);
  // The body key recovered on the receiving side opens what the sending side enciphered.
  const bytes::Bytes body = Counting(24, 3);
  EXPECT_EQ(*Decrypt(*k, *Encrypt(h.bodyKey, body)), body);

  // A 159-byte answer carries no enciphered key, so DecryptKey returns an empty key without error.
  auto r159 = dec::NewRegisterReceiptResponse(dec::testing::Answer(159));
  ASSERT_TRUE(r159);
  auto none = DecryptKey(key, **r159);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  MockVerifier v;
  // A bad AES key fails before the verifier is ever called.
  EXPECT_CALL(v, VerifyMessage(::testing::_, ::testing::_)).Times(0);
  const bytes::Bytes shortKey = Counting(15);
  auto d = DecryptVerifyHeader(shortKey, v, *h.answer, *h.info);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "invalid aes key size 15");
  auto dk = DecryptKey(shortKey, *h.answer);
  ASSERT_FALSE(dk);
  EXPECT_EQ(dk.error().Text(), "invalid aes key size 15");
}

}  // namespace
}  // namespace varkoll::codec::crypter::crypter0300
