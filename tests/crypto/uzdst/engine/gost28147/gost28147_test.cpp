/*
 * Tests the GOST 28147 block cipher: ECB known answers under several S-boxes, single-block Encrypt
 * and Decrypt (in place and with short buffers), the CFB and CTR stream modes, and the MAC. Each
 * test builds a Cipher with NewCipher from a 32-byte key and an S-box, then takes mode objects
 * from it (ECB encrypter or decrypter, CFB, CTR, MAC) that keep their own register, counter or
 * pending bytes across calls. Several expected values are rebuilt by hand with Encrypt,
 * DecryptWords or Xcrypt. This pins down exactly how each mode steps its state between calls and
 * how the MAC stores its words. The helpers H, K and B turn hex text into byte vectors and
 * fixed-size arrays.
 */
#include "crypto/uzdst/engine/gost28147/gost28147.h"

#include <gtest/gtest.h>

#include <string>

#include "hex/hex.h"

namespace varkoll::crypto::uzdst::engine::gost28147 {
namespace {

// The cipher parameter sets of RFC 4357 (not package values; they show the modes with the
// S-boxes other implementations use for them).
const Sbox kCryptoProA(SboxRows{{
    {9, 6, 3, 2, 8, 11, 1, 7, 10, 4, 14, 15, 12, 0, 13, 5},
    {3, 7, 14, 9, 8, 10, 15, 0, 5, 2, 6, 12, 11, 4, 13, 1},
    {14, 4, 6, 2, 11, 3, 13, 8, 12, 15, 5, 10, 0, 7, 1, 9},
    {14, 7, 10, 12, 13, 1, 3, 9, 0, 2, 11, 4, 15, 8, 5, 6},
    {11, 5, 1, 9, 8, 13, 15, 0, 14, 4, 2, 3, 12, 7, 10, 6},
    {3, 10, 13, 12, 1, 2, 0, 11, 7, 5, 9, 4, 8, 15, 14, 6},
    {1, 13, 2, 9, 7, 10, 6, 0, 8, 12, 4, 5, 15, 3, 11, 14},
    {11, 10, 15, 5, 0, 12, 14, 8, 6, 2, 3, 9, 1, 7, 13, 4},
}});
// A second eight-row table of sixteen values each, used by the "cipher test set" ECB case and the
// second CFB case.
const Sbox kCipherTest(SboxRows{{
    {4, 2, 15, 5, 9, 1, 0, 8, 14, 3, 11, 12, 13, 7, 10, 6},
    {12, 9, 15, 14, 8, 1, 3, 10, 2, 7, 4, 13, 6, 0, 11, 5},
    {13, 8, 14, 12, 7, 3, 9, 10, 1, 5, 2, 4, 6, 15, 0, 11},
    {14, 9, 11, 2, 5, 15, 7, 1, 0, 13, 12, 6, 10, 4, 3, 8},
    {3, 14, 5, 9, 6, 8, 0, 13, 10, 11, 7, 12, 2, 1, 15, 4},
    {8, 15, 6, 11, 1, 9, 12, 5, 13, 3, 7, 10, 0, 14, 2, 4},
    {9, 11, 12, 0, 3, 6, 7, 5, 4, 8, 14, 15, 1, 10, 2, 13},
    {12, 6, 5, 2, 11, 0, 9, 13, 3, 14, 7, 10, 15, 4, 1, 8},
}});

// A malformed hex string fails the test here and yields an empty vector rather than aborting, so
// the checks that follow still run and fail on content.
bytes::Bytes H(std::string_view s) {
  auto b = hex::Decode(s);
  EXPECT_TRUE(b.has_value()) << s;
  return b.value_or(bytes::Bytes{});
}

// Copies at most N decoded bytes into a zero-filled array: shorter input leaves trailing zeros,
// longer input is cut at N. For example, Fixed<8>("0102") gives 01 02 00 00 00 00 00 00.
template <size_t N>
std::array<uint8_t, N> Fixed(std::string_view s) {
  std::array<uint8_t, N> out{};
  auto b = H(s);
  std::copy_n(b.begin(), std::min(b.size(), N), out.begin());
  return out;
}
// kKeySize and kBlockSize fix the lengths, so a key of 64 hex digits and a block of 16 fill their
// arrays exactly.
Key K(std::string_view s) { return Fixed<kKeySize>(s); }
Block B(std::string_view s) { return Fixed<kBlockSize>(s); }

// A fresh ECB object is made on each call, so nothing carries from one call to the next; the
// output is sized to the input.
bytes::Bytes Ecb(const Cipher& c, bytes::View src, bool decrypt = false) {
  bytes::Bytes out(src.size());
  if (decrypt) {
    c.NewECBDecrypter().CryptBlocks(out, src);
  } else {
    c.NewECBEncrypter().CryptBlocks(out, src);
  }
  return out;
}

// The key is 32 bytes and the IV is 8 bytes. The CFB, CTR and MAC tests all share them, so their
// known answers hold together.
constexpr std::string_view kModeKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kModeIV = "0001020304050607";

// Values from libgcrypt's GOST 28147 (gcry_cipher_set_sbox with the named S-box) and, for the
// last row, the first encryption of the RFC 5831 section 7.3.1 example.
TEST(Cipher, ECBKnownAnswers) {
  // pt and ct are hex strings covering one or more 8-byte blocks; sbox points at one of the tables
  // the case is keyed with.
  struct Case {
    const char* name;
    const Sbox* sbox;
    std::string_view key, pt, ct;
  } cases[] = {
      {"CryptoPro counting", &SboxCryptoPro,
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "0001020304050607",
       "10aa1be3d8705fe1"},
      {"CryptoPro 3 blocks", &SboxCryptoPro,
       "658aafd4f91e43688db2d7fc21466b90b5daff24496e93b8dd02274c7196bbe0",
       "0a65c01b76d12c87e23d98f34ea9045fba1570cb2681dc37",
       "5745365514403c2a6ede819550a8bc429ee8be7c6f03aa8c"},
      {"CryptoPro 3 blocks b", &SboxCryptoPro,
       "7095badf04294e7398bde2072c51769bc0e50a2f54799ec3e80d32577ca1c6eb",
       "116cc7227dd8338ee9449ffa55b00b66c11c77d22d88e33e",
       "f6866f2738b9deafca8a386293c55640e7eed84e99999f18"},
      {"Test counting", &SboxTest, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "000102030405060708090a0b0c0d0e0f", "d48f98745d38b9d247d45a1ef3a91663"},
      {"Test 3 blocks", &SboxTest, "6a8fb4d9fe23486d92b7dc01264b7095badf04294e7398bde2072c51769bc0e5",
       "0a65c01b76d12c87e23d98f34ea9045fba1570cb2681dc37",
       "41c735e17b7101af8278be84853c5903854044b2240898ba"},
      {"Test 3 blocks b", &SboxTest, "759abfe4092e53789dc2e70c31567ba0c5ea0f34597ea3c8ed12375c81a6cbf0",
       "116cc7227dd8338ee9449ffa55b00b66c11c77d22d88e33e",
       "077f400da83aa9e00e52b5d761cd53af0a61391432a23325"},
      {"CryptoPro-A cipher set", &kCryptoProA,
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "0001020304050607",
       "ca208afd71eb39d4"},
      {"CryptoPro-A 3 blocks", &kCryptoProA,
       "7a9fc4e90e33587da2c7ec11365b80a5caef14395e83a8cdf2173c6186abd0f5",
       "116cc7227dd8338ee9449ffa55b00b66c11c77d22d88e33e",
       "4294b20385732d76c29e0dbb308a671fde3aec25f7f058f7"},
      {"cipher test set", &kCipherTest, "7499bee3082d52779cc1e60b30557a9fc4e90e33587da2c7ec11365b80a5caef",
       "0a65c01b76d12c87e23d98f34ea9045fba1570cb2681dc37",
       "9e6aca4b622967ff4e6077d1b4146563e1545ce7276f597d"},
      {"RFC 5831 first step", &SboxTest, "546d203368656c326973652073736e62206167796967747473656865202c3d73",
       "0000000000000000", "1b0bbc32cebcab42"},
  };
  // Both directions run on the same Cipher: plaintext to ciphertext, then ciphertext back to
  // plaintext through the decrypter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cipher ci = NewCipher(K(c.key), *c.sbox);
    EXPECT_EQ(hex::Encode(Ecb(ci, H(c.pt))), c.ct);
    EXPECT_EQ(hex::Encode(Ecb(ci, H(c.ct), true)), c.pt);
  }
}

TEST(Cipher, BlockOperations) {
  // Encrypt reads only the first 8 bytes of the 16-byte src, so sep holds the first block
  // enciphered.
  Cipher c = NewCipher(K("658aafd4f91e43688db2d7fc21466b90b5daff24496e93b8dd02274c7196bbe0"), SboxCryptoPro);
  EXPECT_EQ(c.BlockSize(), 8u);
  bytes::Bytes src = H("0a65c01b76d12c87e23d98f34ea9045f");

  // in_place starts as a copy of the first block, so enciphering it over itself must give the same
  // bytes as the separate-buffer call.
  bytes::Bytes sep(8), in_place(src.begin(), src.begin() + 8);
  c.Encrypt(sep, src);
  c.Encrypt(in_place, in_place);
  EXPECT_EQ(sep, in_place);
  bytes::Bytes back(8);
  c.Decrypt(back, sep);
  EXPECT_EQ(back, bytes::Bytes(src.begin(), src.begin() + 8));

  bytes::Bytes second(8);
  // ECB over both blocks equals the two single-block results joined, which shows that ECB does no
  // chaining.
  c.Encrypt(second, bytes::View(src).subspan(8));
  EXPECT_EQ(Ecb(c, src), bytes::Concat(sep, second));

  // dst and src are the same buffer here, for the whole two-block run.
  bytes::Bytes inplace16 = src;
  c.NewECBEncrypter().CryptBlocks(inplace16, inplace16);
  EXPECT_EQ(inplace16, Ecb(c, src));
}

// With 7 bytes on either side, Encrypt and Decrypt write nothing: the 0xaa fill and the 18-byte
// source both stay as they were.
TEST(Cipher, ShortBuffersAreNotOverrun) {
  Cipher c = NewCipher(K(kModeKey), SboxCryptoPro);
  bytes::Bytes src = H("0a65c01b76d12c87e23d98f34ea9045fba15");  // 18 bytes
  bytes::Bytes seven(7, 0xaa);
  c.Encrypt(seven, src);
  c.Decrypt(seven, src);
  EXPECT_EQ(seven, bytes::Bytes(7, 0xaa));
  c.Encrypt(src, seven);
  EXPECT_EQ(hex::Encode(src), "0a65c01b76d12c87e23d98f34ea9045fba15");

  // With 18-byte buffers, only the 16 bytes of whole blocks are written; byte 16 keeps its fill.
  bytes::Bytes dst(18, 0xaa);
  c.NewECBEncrypter().CryptBlocks(dst, src);
  EXPECT_EQ(bytes::Bytes(dst.begin(), dst.begin() + 16), Ecb(c, bytes::View(src).first(16)));
  EXPECT_EQ(dst[16], 0xaa);
  // An 11-byte destination takes just one block, so byte 8 keeps its fill even though the source
  // has two whole blocks.
  bytes::Bytes short_dst(11, 0xaa);
  c.NewECBDecrypter().CryptBlocks(short_dst, src);
  EXPECT_EQ(bytes::Bytes(short_dst.begin(), short_dst.begin() + 8), Ecb(c, bytes::View(src).first(8), true));
  EXPECT_EQ(short_dst[8], 0xaa);
}

// Enciphers one block and returns it as a vector; the tests use it to rebuild the expected gamma
// by hand.
bytes::Bytes Enc(const Cipher& c, Block b) {
  bytes::Bytes out(8);
  c.Encrypt(out, b);
  return out;
}

// The 16-byte message is two whole blocks. Decryption runs in place on a copy of the ciphertext,
// with pt as both destination and source.
TEST(CFB, KnownAnswersAndInverse) {
  const bytes::Bytes msg = bytes::FromString("sixteen byte msg");
  struct Case {
    const char* name;
    const Sbox* sbox;
    std::string_view ct;
  } cases[] = {
      {"CryptoPro-A", &kCryptoProA, "f01d8677bdc4877e716c23a6d8892e3c"},
      {"cipher test set", &kCipherTest, "8541ac1fa147ac93116da0e31db87e29"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Cipher c = NewCipher(K(kModeKey), *tc.sbox);
    bytes::Bytes ct(msg.size());
    c.NewCFBEncrypter(B(kModeIV)).XORKeyStream(ct, msg);
    EXPECT_EQ(hex::Encode(ct), tc.ct);
    bytes::Bytes pt = ct;
    c.NewCFBDecrypter(B(kModeIV)).XORKeyStream(pt, pt);
    EXPECT_EQ(pt, msg);
  }
}

// A call ends only after the register has been enciphered for the next block, so splitting
// at a block boundary enciphers the register once more than a single call does.
TEST(CFB, CallsCarryTheRegister) {
  Cipher c = NewCipher(K(kModeKey), kCryptoProA);
  const bytes::Bytes msg = bytes::FromString("sixteen byte msg");
  auto enc = c.NewCFBEncrypter(B(kModeIV));
  bytes::Bytes c1(8), c2(8);
  enc.XORKeyStream(c1, bytes::View(msg).first(8));
  enc.XORKeyStream(c2, bytes::View(msg).subspan(8));
  EXPECT_EQ(hex::Encode(c1), "f01d8677bdc4877e");
  // After call one the register holds E(c1). Call two enciphers it again before use, so its gamma
  // is E(E(c1)); a single call would have used E(c1).
  Block reg;
  std::copy_n(c1.begin(), 8, reg.begin());
  c.Encrypt(reg, reg);
  bytes::Bytes gamma = Enc(c, reg);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c2[i], msg[8 + i] ^ gamma[i]) << i;

  // A decrypter split at the same point must take the same extra step, or the second block would
  // not come back.
  auto dec = c.NewCFBDecrypter(B(kModeIV));
  bytes::Bytes p1(8), p2(8);
  dec.XORKeyStream(p1, c1);
  dec.XORKeyStream(p2, c2);
  EXPECT_EQ(bytes::Concat(p1, p2), msg);

  // An empty call still enciphers the register.
  auto empty_first = c.NewCFBEncrypter(B(kModeIV));
  // An empty first call must leave the stream just as starting from E(IV) does.
  empty_first.XORKeyStream({}, {});
  bytes::Bytes e1(8);
  empty_first.XORKeyStream(e1, bytes::View(msg).first(8));
  // This encrypter starts from the already-enciphered IV, to match empty_first after its empty
  // call.
  auto from_eiv = c.NewCFBEncrypter([&] {
    Block b;
    auto e = Enc(c, B(kModeIV));
    std::copy_n(e.begin(), 8, b.begin());
    return b;
  }());
  bytes::Bytes e2(8);
  from_eiv.XORKeyStream(e2, bytes::View(msg).first(8));
  EXPECT_EQ(e1, e2);

  // A partial block leaves ciphertext then gamma in the register; pieces decrypt alike.
  auto penc = c.NewCFBEncrypter(B(kModeIV));
  auto pdec = c.NewCFBDecrypter(B(kModeIV));
  bytes::Bytes out;
  // The pieces are 3, 8 and 5 bytes at offsets 0, 3 and 11, covering all 16 bytes. Both the
  // encrypter and the decrypter carry partial-block state between calls.
  for (size_t off : {0, 3, 11}) {
    size_t len = off == 0 ? 3 : off == 3 ? 8 : 5;
    bytes::Bytes ct(len), pt(len);
    penc.XORKeyStream(ct, bytes::View(msg).subspan(off, len));
    pdec.XORKeyStream(pt, ct);
    out.insert(out.end(), pt.begin(), pt.end());
  }
  EXPECT_EQ(out, msg);
}

// The 13-byte message ends in a partial block. Decryption is the same keystream XOR from a fresh
// CTR object with the same IV.
TEST(CTR, KnownAnswerAndCounterSteps) {
  Cipher c = NewCipher(K(kModeKey), kCryptoProA);
  const bytes::Bytes msg = bytes::FromString("thirteen byte");
  bytes::Bytes ct(msg.size());
  c.NewCTR(B(kModeIV)).XORKeyStream(ct, msg);
  EXPECT_EQ(hex::Encode(ct), "2424364504497c47106617f51b");
  bytes::Bytes pt(ct.size());
  c.NewCTR(B(kModeIV)).XORKeyStream(pt, ct);
  EXPECT_EQ(pt, msg);

  // Empty call and whole-block calls step the counter once more than they use.
  const bytes::Bytes zeros(32, 0);
  bytes::Bytes whole(32);
  c.NewCTR(B(kModeIV)).XORKeyStream(whole, zeros);
  // With e as the encryption of the IV after one counter step, whole uses gamma blocks 1 to 4 at
  // byte offsets 0, 8, 16 and 24.
  auto ctr = c.NewCTR(B(kModeIV));
  ctr.XORKeyStream({}, {});
  bytes::Bytes after_empty(8);
  ctr.XORKeyStream(after_empty, bytes::View(zeros).first(8));
  // After the empty call, the first 8 bytes match the second gamma block of whole (bytes 8 to 16),
  // so the empty call used up one step.
  EXPECT_EQ(after_empty, bytes::Bytes(whole.begin() + 8, whole.begin() + 16));
  bytes::Bytes next(8);
  ctr.XORKeyStream(next, bytes::View(zeros).first(8));
  // This matches bytes 24 to 32 of whole, the fourth block. The previous whole-block call stepped
  // past the third block without using it.
  EXPECT_EQ(next, bytes::Bytes(whole.begin() + 24, whole.end()));
}

// n2 steps by 0x01010104 modulo 2^32 - 1: a sum reaching 2^32 - 1 has 2^32 - 1 taken off.
TEST(CTR, SecondCounterWordWraps) {
  Cipher c = NewCipher(K(kModeKey), kCryptoProA);
  // Worked sums with the step 0x01010104: 0xFEFEFEFA gives 0xFFFFFFFE, kept; 0xFEFEFEFB reaches
  // 0xFFFFFFFF exactly and becomes 0. 0xFEFEFEFC gives 2^32 and becomes 1; 0xFFFFFFFF gives
  // 0x101010103 and becomes 0x01010104.
  struct Case {
    uint32_t n2, want;
  } cases[] = {
      {0xFEFEFEFA, 0xFFFFFFFE},
      {0xFEFEFEFB, 0x00000000},
      {0xFEFEFEFC, 0x00000001},
      {0xFFFFFFFF, 0x01010104},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.n2);
    // The IV whose encryption is (0x11223344, n2).
    uint32_t a = 0x11223344, b = tc.n2;
    // DecryptWords runs the cipher backwards on the word pair, so enciphering the resulting IV
    // gives back (0x11223344, n2) as the counter's starting words.
    c.DecryptWords(a, b);
    Block iv;
    bytes::PutLittleEndian32(iv.data(), a);
    bytes::PutLittleEndian32(iv.data() + 4, b);
    bytes::Bytes gamma(8);
    // XOR over eight zeros returns the first gamma block itself.
    c.NewCTR(iv).XORKeyStream(gamma, bytes::Bytes(8, 0));
    Block want;
    // n1 steps by 0x01010101 without wrapping here (0x11223344 becomes 0x12233445). The first
    // gamma is the encryption of the counter after one step.
    bytes::PutLittleEndian32(want.data(), 0x11223344 + 0x01010101);
    bytes::PutLittleEndian32(want.data() + 4, tc.want);
    EXPECT_EQ(gamma, Enc(c, want));
  }
}

// Tag sizes 0, 9 and -1 are rejected and 4 and 8 accepted. The 4-byte tag is the first 4 bytes of
// the 8-byte one.
TEST(MAC, TagSizes) {
  Cipher c = NewCipher(K(kModeKey), kCryptoProA);
  for (int size : {0, 9, -1}) {
    auto m = c.NewMAC(size, Block{});
    ASSERT_FALSE(m.has_value()) << size;
    EXPECT_EQ(m.error(), ErrInvalidTagSize);
    EXPECT_EQ(m.error().Text(), "Invalid tag size");
  }
  auto m8 = c.NewMAC(8, Block{});
  auto m4 = c.NewMAC(4, Block{});
  ASSERT_TRUE(m8 && m4);
  EXPECT_EQ(m4->Size(), 4);
  EXPECT_EQ(m8->BlockSize(), 8u);
  const bytes::Bytes msg = bytes::FromString("sixteen byte msg");
  m8->Write(msg);
  m4->Write(msg);
  EXPECT_EQ(hex::Encode(m8->Sum()), "82459033d5b5b1eb");
  EXPECT_EQ(hex::Encode(m4->Sum()), "82459033");
  // Sum with an argument appends the tag after the given bytes, here 0xff then the 4 tag bytes.
  EXPECT_EQ(hex::Encode(m4->Sum(H("ff"))), "ff82459033");
}

TEST(MAC, BlocksAndPending) {
  Cipher c = NewCipher(K(kModeKey), kCryptoProA);
  const Block iv = B("0102030405060708");
  auto m = c.NewMAC(8, iv).value();
  // No data has been written, so the register still holds the IV and Sum returns it unchanged.
  EXPECT_EQ(hex::Encode(m.Sum()), "0102030405060708") << "empty message: the IV";

  // One block: enciphered once by Write, words stored without undoing the swap.
  const bytes::Bytes block = H("a0a1a2a3a4a5a6a7");
  EXPECT_EQ(m.Write(block), 8u);
  Block x;
  // Expected value: XOR the IV with the block, split it into two little-endian words and run
  // Xcrypt with MacSeq. The words are then stored back in the same order.
  for (int i = 0; i < 8; ++i) x[i] = iv[i] ^ block[i];
  uint32_t n1 = bytes::LittleEndian32(bytes::View(x).first(4)),
           n2 = bytes::LittleEndian32(bytes::View(x).subspan(4));
  c.Xcrypt(MacSeq, n1, n2);
  Block want;
  bytes::PutLittleEndian32(want.data(), n1);
  bytes::PutLittleEndian32(want.data() + 4, n2);
  EXPECT_EQ(m.Sum(), bytes::Bytes(want.begin(), want.end()));

  // A pending part is zero-padded in a separate block; Sum changes nothing.
  const bytes::Bytes msg = bytes::FromString("a message that is thirty bytes");
  auto whole = c.NewMAC(8, iv).value();
  whole.Write(msg);
  const bytes::Bytes tag = whole.Sum();
  // A second Sum gives the same tag, so Sum pads a copy and leaves the pending bytes in place.
  EXPECT_EQ(whole.Sum(), tag);
  auto padded = c.NewMAC(8, iv).value();
  padded.Write(msg);
  // The 30 bytes plus 2 zero bytes make 32, a whole number of blocks. This must match the padding
  // Sum applies on its own.
  padded.Write(bytes::Bytes(8 - msg.size() % 8, 0));
  EXPECT_EQ(padded.Sum(), tag);

  auto pieces = c.NewMAC(8, iv).value();
  size_t off = 0;
  // The lengths 1, 3, 9, 0, 2 and 15 add up to 30. The Sum calls between writes must not disturb
  // the running state.
  for (size_t len : {1, 3, 9, 0, 2, 15}) {
    pieces.Write(bytes::View(msg).subspan(off, len));
    pieces.Sum();
    off += len;
  }
  ASSERT_EQ(off, msg.size());
  EXPECT_EQ(pieces.Sum(), tag);

  // Reset returns the MAC to its fresh state, so the tag is the IV again.
  pieces.Reset();
  EXPECT_EQ(hex::Encode(pieces.Sum()), "0102030405060708");
}

}  // namespace
}  // namespace varkoll::crypto::uzdst::engine::gost28147
