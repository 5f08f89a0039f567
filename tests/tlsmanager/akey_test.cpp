#include "tlsmanager/akey.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "hex/hex.h"

namespace varkoll::tlsmanager {
namespace {

std::string Full(const errors::Error& e) { return fmt::Sprintf("%+v", e); }

bytes::Bytes Sha(bytes::View v) {
  bytes::Bytes d(SHA256_DIGEST_LENGTH);
  SHA256(v.data(), v.size(), d.data());
  return d;
}

// A body record written independently of the code under test.
bytes::Bytes Rec(int32_t size, std::string_view text) {
  uint32_t u = uint32_t(size);
  bytes::Bytes r(4 + text.size());
  for (int i = 0; i < 4; ++i) r[i] = uint8_t(u >> (8 * i));
  std::copy(text.begin(), text.end(), r.begin() + 4);
  return r;
}

// Seals any plaintext with the openssl command line (which pads with PKCS#7 itself): the
// format is plain AES-256-CBC, so a key made by hand opens like one of ours.
bytes::Bytes SealWithOpenSSL(std::string_view password, const bytes::Bytes& plain) {
  char dir[] = "/tmp/akeyXXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  std::string in = std::string(dir) + "/plain", out = std::string(dir) + "/sealed";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(plain.data()), long(plain.size()));
  const std::string iv = "000102030405060708090a0b0c0d0e0f";
  std::string key = hex::Encode(Sha(bytes::FromString(password)));
  std::string cmd = "openssl enc -aes-256-cbc -K " + key + " -iv " + iv + " -in " + in + " -out " + out;
  EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
  std::ifstream f(out, std::ios::binary);
  bytes::Bytes sealed = hex::Decode(iv).value();
  sealed.insert(sealed.end(), std::istreambuf_iterator<char>(f), {});
  std::remove(in.c_str());
  std::remove(out.c_str());
  rmdir(dir);
  return sealed;
}

bytes::Bytes WithDigest(const bytes::Bytes& body) { return bytes::Concat(Sha(body), body); }

const std::string kRoot = "-----BEGIN CERTIFICATE-----\nroot\n-----END CERTIFICATE-----\n";
const std::string kClient = "-----BEGIN CERTIFICATE-----\nclient\n-----END CERTIFICATE-----\n";
const std::string kKey = "-----BEGIN RSA PRIVATE KEY-----\nkey\n-----END RSA PRIVATE KEY-----\n";

TEST(AccessKey, RoundTrip) {
  for (auto texts :
       std::vector<std::array<std::string, 3>>{{kRoot, kClient, kKey}, {"", kClient, ""}, {"", "", ""}}) {
    auto a = AKeyEncypt("s3cret", bytes::FromString(texts[0]), bytes::FromString(texts[1]),
                        bytes::FromString(texts[2]));
    ASSERT_TRUE(a) << a.error().Text();
    auto b = AKeyEncypt("s3cret", bytes::FromString(texts[0]), bytes::FromString(texts[1]),
                        bytes::FromString(texts[2]));
    ASSERT_TRUE(b);
    EXPECT_NE(*a, *b) << "a new IV for every sealing";
    size_t plain = 32 + 12 + texts[0].size() + texts[1].size() + texts[2].size();
    EXPECT_EQ(a->size(), 16 + (plain / 16 + 1) * 16);
    for (auto& sealed : {*a, *b}) {
      auto k = AKeyDecrypt("s3cret", sealed);
      ASSERT_TRUE(k) << Full(k.error());
      EXPECT_EQ(bytes::AsString(k->rootCert), texts[0]);
      EXPECT_EQ(bytes::AsString(k->clientCert), texts[1]);
      EXPECT_EQ(bytes::AsString(k->clientKey), texts[2]);
    }
  }
}

TEST(AccessKey, OpensAKeySealedByTheOpenSSLCommand) {
  bytes::Bytes body = bytes::Concat(Rec(int32_t(kRoot.size()), kRoot), Rec(int32_t(kClient.size()), kClient),
                                    Rec(int32_t(kKey.size()), kKey), bytes::FromString("trailing"));
  auto k = AKeyDecrypt("pass word", SealWithOpenSSL("pass word", WithDigest(body)));
  ASSERT_TRUE(k) << Full(k.error());
  EXPECT_EQ(bytes::AsString(k->rootCert), kRoot);
  EXPECT_EQ(bytes::AsString(k->clientCert), kClient);
  EXPECT_EQ(bytes::AsString(k->clientKey), kKey);
}

TEST(AccessKey, RefusesAWrongPasswordAndAnyChange) {
  auto sealed =
      AKeyEncypt("right", bytes::FromString(kRoot), bytes::FromString(kClient), bytes::FromString(kKey));
  ASSERT_TRUE(sealed);
  auto wrong = AKeyDecrypt("wrong", *sealed);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(errors::Is(wrong.error(), ErrBadData));
  EXPECT_EQ(wrong.error().Text(), "bad data");
  EXPECT_EQ(Full(wrong.error()).find("right"), std::string::npos);
  EXPECT_EQ(Full(wrong.error()).find("wrong"), std::string::npos);

  for (size_t at : {size_t(0), size_t(20), sealed->size() - 20, sealed->size() - 1}) {
    bytes::Bytes changed = *sealed;
    changed[at] ^= 0x01;
    auto r = AKeyDecrypt("right", changed);
    ASSERT_FALSE(r) << at;
    EXPECT_TRUE(errors::Is(r.error(), ErrBadData)) << at;
  }
  // A change in an early block leaves the padding intact: the digest catches it.
  bytes::Bytes changed = *sealed;
  changed[20] ^= 0x01;
  auto r = AKeyDecrypt("right", changed);
  EXPECT_NE(Full(r.error()).find("key hash "), std::string::npos) << Full(r.error());
}

TEST(AccessKey, RefusesBadSizesWithoutDecrypting) {
  for (size_t n : {0, 16, 33, 47}) {
    auto r = AKeyDecrypt("x", bytes::Bytes(n, 0));
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(errors::Is(r.error(), ErrBadData)) << n;
  }
}

TEST(AccessKey, RefusesBadContents) {
  const bytes::Bytes rec1 = Rec(3, "abc"), rec2 = Rec(2, "de");
  struct Case {
    const char* name;
    bytes::Bytes plain;
    errors::Error cause;
    std::string message;
  } cases[] = {
      {"length 5 with 3 bytes after it", WithDigest(Rec(5, "abc")), errors::ErrUnexpectedEOF,
       "failed to read cert"},
      {"second record cut short", WithDigest(bytes::Concat(rec1, Rec(9, "x"))), errors::ErrUnexpectedEOF,
       "failed to read cert"},
      {"key record cut short", WithDigest(bytes::Concat(rec1, rec2, Rec(10, "ab"))), errors::ErrUnexpectedEOF,
       "failed to read key"},
      {"key record without bytes", WithDigest(bytes::Concat(rec1, rec2, Rec(10, ""))), errors::ErrEOF,
       "failed to read key"},
      {"body ends after the second record", WithDigest(bytes::Concat(rec1, rec2)), errors::ErrEOF,
       "failed to read size"},
      {"body ends inside a length", WithDigest(bytes::Concat(rec1, rec2, bytes::Bytes{1, 0})),
       errors::ErrUnexpectedEOF, "failed to read size"},
      {"negative length", WithDigest(Rec(-1, "abc")), errors::ErrUnexpectedEOF, "failed to read cert"},
      {"negative key length at the end", WithDigest(bytes::Concat(rec1, rec2, Rec(-5, ""))), errors::ErrEOF,
       "failed to read key"},
      {"plaintext shorter than the digest", bytes::Bytes(31, 7), ErrBadData,
       "bad access key content size 31"},
      {"digest mismatch", bytes::Concat(bytes::Bytes(32, 0), rec1, rec2, Rec(0, "")), ErrBadData,
       "key hash 0000000000000000000000000000000000000000000000000000000000000000 != calc hash "},
  };
  for (auto& c : cases) {
    auto r = AKeyDecrypt("pw", SealWithOpenSSL("pw", c.plain));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), c.cause)) << c.name << ": " << Full(r.error());
    EXPECT_NE(Full(r.error()).find(c.message), std::string::npos) << c.name << ": " << Full(r.error());
  }
}

TEST(Pkcs7, Pad) {
  EXPECT_EQ(hex::Encode(pkcs7Pad(bytes::Bytes(13, 0xaa), 16)), std::string(26, 'a') + "030303");
  bytes::Bytes whole = pkcs7Pad(bytes::Bytes(16, 0xaa), 16);
  EXPECT_EQ(whole.size(), 32u);
  EXPECT_EQ(bytes::Bytes(whole.begin() + 16, whole.end()), bytes::Bytes(16, 16));
  EXPECT_EQ(pkcs7Pad({}, 16), bytes::Bytes(16, 16));
}

TEST(Pkcs7, Unpad) {
  bytes::Bytes of32(32, 32);
  auto all = pkcs7Unpad(of32, 16);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  EXPECT_EQ(all->data(), of32.data()) << "shares the input's storage";

  bytes::Bytes ok = bytes::Concat(bytes::Bytes(13, 1), bytes::Bytes{3, 3, 3});
  auto three = pkcs7Unpad(ok, 16);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->size(), 13u);

  struct Case {
    bytes::Bytes data;
    std::string message;
  } cases[] = {
      {bytes::Bytes(15, 1), "bad data size 15, it should be divisible by 16"},
      {bytes::Bytes(16, 0), "illegal last byte value 0, it shouldn't be 0 or higher 16"},
      {bytes::Bytes(16, 17), "illegal last byte value 17, it shouldn't be 0 or higher 16"},
      {bytes::Concat(bytes::Bytes(12, 0), bytes::Bytes{2, 4, 4, 4}), "illegal pad value 2, it should be 4"},
  };
  for (auto& c : cases) {
    auto r = pkcs7Unpad(c.data, 16);
    ASSERT_FALSE(r) << c.message;
    EXPECT_TRUE(errors::Is(r.error(), ErrBadData));
    EXPECT_NE(Full(r.error()).find(c.message), std::string::npos) << Full(r.error());
  }
}

}  // namespace
}  // namespace varkoll::tlsmanager
