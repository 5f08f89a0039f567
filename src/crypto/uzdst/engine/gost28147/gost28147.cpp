/*
 * Implements GOST 28147-89 block operations and modes over the header's Cipher. Every mode loads
 * bytes into the little-endian (N1, N2) word pair, runs the rounds of Xcrypt or its interleaved
 * group form, and stores the words back. CFB and CTR keep a register between calls, so a stream
 * can be fed in pieces. MAC chains full blocks as they arrive and pads only the buffered tail, on
 * a copy, in Sum.
 */
#include "crypto/uzdst/engine/gost28147/gost28147.h"

#include <algorithm>

namespace varkoll::crypto::uzdst::engine::gost28147 {

// constinit forces the Sbox constructor to build its lookup tables during constant initialisation,
// so no user can see them unbuilt.
constinit const Sbox SboxCryptoPro(SboxRows{{
    {10, 4, 5, 6, 8, 1, 3, 7, 13, 12, 14, 0, 9, 2, 11, 15},
    {5, 15, 4, 0, 2, 13, 11, 9, 1, 7, 6, 3, 12, 14, 10, 8},
    {7, 15, 12, 14, 9, 4, 1, 0, 3, 11, 5, 2, 6, 10, 8, 13},
    {4, 10, 7, 12, 0, 15, 2, 8, 14, 1, 6, 5, 13, 11, 9, 3},
    {7, 6, 4, 11, 9, 12, 2, 10, 1, 8, 0, 14, 15, 13, 3, 5},
    {7, 6, 2, 4, 13, 9, 15, 0, 10, 1, 5, 11, 8, 14, 12, 3},
    {13, 14, 4, 1, 7, 0, 5, 10, 3, 12, 8, 15, 6, 2, 9, 11},
    {1, 3, 10, 9, 5, 11, 4, 15, 8, 6, 7, 14, 13, 0, 2, 12},
}});

constinit const Sbox SboxTest(SboxRows{{
    {4, 10, 9, 2, 13, 8, 0, 14, 6, 11, 1, 12, 7, 15, 5, 3},
    {14, 11, 4, 12, 6, 13, 15, 10, 2, 3, 8, 1, 0, 7, 5, 9},
    {5, 8, 1, 13, 10, 3, 4, 2, 14, 15, 12, 7, 6, 0, 9, 11},
    {7, 13, 10, 1, 0, 8, 9, 15, 14, 4, 6, 12, 11, 2, 5, 3},
    {6, 12, 7, 1, 5, 15, 13, 8, 4, 10, 9, 14, 0, 3, 11, 2},
    {4, 11, 10, 0, 7, 2, 1, 13, 3, 6, 8, 5, 9, 12, 15, 14},
    {13, 11, 4, 1, 3, 15, 5, 9, 0, 10, 14, 7, 6, 8, 2, 12},
    {1, 15, 13, 0, 5, 7, 10, 4, 9, 2, 3, 14, 6, 11, 8, 12},
}});

const errors::Error ErrInvalidTagSize = errors::New("Invalid tag size");

namespace {

uint32_t Load(const uint8_t* p) { return bytes::LittleEndian32(bytes::View(p, 4)); }

// One block through (n1, n2) -> (first, second) words, src fully read before dst is written.
template <class F>
void CryptBlock(std::span<uint8_t> dst, bytes::View src, F&& words) {
  // A buffer shorter than a block is skipped whole, not partly processed.
  if (dst.size() < kBlockSize || src.size() < kBlockSize) return;
  // Both words are loaded before any store, which is what lets dst and src be the same block.
  uint32_t n1 = Load(src.data()), n2 = Load(src.data() + 4);
  words(n1, n2);
  bytes::PutLittleEndian32(dst.data(), n1);
  bytes::PutLittleEndian32(dst.data() + 4, n2);
}

// Groups of blocks go through the interleaved rounds; the rest one by one.
constexpr size_t kGroup = 4;

template <bool kDecrypt>
void CryptAll(const Cipher& c, std::span<uint8_t> dst, bytes::View src) {
  // Only whole blocks present in both buffers count. For example, dst of 40 and src of 35 bytes
  // give n = 32: one group of four blocks, and nothing left for the single-block loop.
  size_t n = std::min(dst.size(), src.size()) / kBlockSize * kBlockSize, off = 0;
  std::array<const Cipher*, kGroup> cs;
  cs.fill(&c);
  // All four slots hold the same cipher, so each pass is four independent blocks with their rounds
  // interleaved.
  for (; off + kGroup * kBlockSize <= n; off += kGroup * kBlockSize) {
    std::array<uint32_t, kGroup> n1, n2;
    for (size_t b = 0; b < kGroup; ++b) {
      n1[b] = Load(src.data() + off + 8 * b);
      n2[b] = Load(src.data() + off + 8 * b + 4);
    }
    if constexpr (kDecrypt) {
      Cipher::DecryptWordsMany(cs, n1, n2);
    } else {
      Cipher::EncryptWordsMany(cs, n1, n2);
    }
    for (size_t b = 0; b < kGroup; ++b) {
      bytes::PutLittleEndian32(dst.data() + off + 8 * b, n1[b]);
      bytes::PutLittleEndian32(dst.data() + off + 8 * b + 4, n2[b]);
    }
  }
  for (; off < n; off += kBlockSize) {
    auto block = dst.subspan(off, kBlockSize);
    if constexpr (kDecrypt) {
      c.Decrypt(block, src.subspan(off, kBlockSize));
    } else {
      c.Encrypt(block, src.subspan(off, kBlockSize));
    }
  }
}

}  // namespace

Cipher::Cipher(const Key& key, const Sbox& sbox) : key_(key), sbox_(&sbox) {
  // The round-key words are read once per cipher, word i from key bytes 4i..4i+3 little-endian, so
  // the rounds only index them.
  for (size_t i = 0; i < x_.size(); ++i) x_[i] = Load(key_.data() + 4 * i);
}

Cipher NewCipher(const Key& key, const Sbox& sbox) { return Cipher(key, sbox); }

void Cipher::EncryptWords(uint32_t& n1, uint32_t& n2) const {
  // Xcrypt swaps after every round, the last one included; this swap undoes that final exchange.
  Xcrypt(EncryptSeq, n1, n2);
  std::swap(n1, n2);
}

void Cipher::DecryptWords(uint32_t& n1, uint32_t& n2) const {
  Xcrypt(DecryptSeq, n1, n2);
  std::swap(n1, n2);
}

void Cipher::Encrypt(std::span<uint8_t> dst, bytes::View src) const {
  CryptBlock(dst, src, [this](uint32_t& a, uint32_t& b) { EncryptWords(a, b); });
}

void Cipher::Decrypt(std::span<uint8_t> dst, bytes::View src) const {
  CryptBlock(dst, src, [this](uint32_t& a, uint32_t& b) { DecryptWords(a, b); });
}

ECBEncrypter Cipher::NewECBEncrypter() const { return ECBEncrypter(*this); }
ECBDecrypter Cipher::NewECBDecrypter() const { return ECBDecrypter(*this); }
CFBEncrypter Cipher::NewCFBEncrypter(Block iv) const { return CFBEncrypter(*this, iv); }
CFBDecrypter Cipher::NewCFBDecrypter(Block iv) const { return CFBDecrypter(*this, iv); }
CTR Cipher::NewCTR(Block iv) const { return CTR(*this, iv); }

tl::expected<MAC, errors::Error> Cipher::NewMAC(int size, Block iv) const {
  // A size of 0 or 9 gives ErrInvalidTagSize, because the tag is cut from one 8-byte block.
  if (size < 1 || size > static_cast<int>(kBlockSize)) return tl::unexpected(ErrInvalidTagSize);
  return MAC(*this, size, iv);
}

void ECBEncrypter::CryptBlocks(std::span<uint8_t> dst, bytes::View src) const {
  CryptAll<false>(c_, dst, src);
}

void ECBDecrypter::CryptBlocks(std::span<uint8_t> dst, bytes::View src) const {
  CryptAll<true>(c_, dst, src);
}

void CFBEncrypter::XORKeyStream(std::span<uint8_t> dst, bytes::View src) {
  size_t n = std::min(dst.size(), src.size());
  for (size_t k = 0;;) {
    // The register is enciphered in place and then overwritten with ciphertext, so the next
    // block's keystream comes from this block's ciphertext.
    c_.Encrypt(iv_, iv_);
    for (size_t j = 0; j < kBlockSize; ++j, ++k) {
      if (k == n) return;
      iv_[j] ^= src[k];
      dst[k] = iv_[j];
    }
  }
}

void CFBDecrypter::XORKeyStream(std::span<uint8_t> dst, bytes::View src) {
  size_t n = std::min(dst.size(), src.size());
  for (size_t k = 0;;) {
    c_.Encrypt(iv_, iv_);
    for (size_t j = 0; j < kBlockSize; ++j, ++k) {
      if (k == n) return;
      uint8_t in = src[k];  // dst may be src
      dst[k] = in ^ iv_[j];
      // The register takes the incoming ciphertext, the same bytes the encrypter fed back.
      iv_[j] = in;
    }
  }
}

CTR::CTR(const Cipher& c, Block iv) : c_(c) {
  // The IV is enciphered once; its two resulting words seed the counter.
  c_.Encrypt(iv, iv);
  n1_ = Load(iv.data());
  n2_ = Load(iv.data() + 4);
}

void CTR::XORKeyStream(std::span<uint8_t> dst, bytes::View src) {
  constexpr uint64_t kMod = 0xFFFFFFFF;
  size_t n = std::min(dst.size(), src.size());
  for (size_t k = 0;;) {
    n1_ += 0x01010101;
    uint64_t sum = uint64_t{n2_} + 0x01010104;
    // N2 steps modulo 2^32 − 1, while N1 simply wraps modulo 2^32. For example, an n2_ of
    // 0xFEFEFEFB gives a sum of 0xFFFFFFFF, which folds to 0.
    if (sum >= kMod) sum -= kMod;
    n2_ = static_cast<uint32_t>(sum);
    uint32_t a = n1_, b = n2_;
    c_.EncryptWords(a, b);
    Block gamma;
    bytes::PutLittleEndian32(gamma.data(), a);
    bytes::PutLittleEndian32(gamma.data() + 4, b);
    for (size_t j = 0; j < kBlockSize; ++j, ++k) {
      // Returning mid-block throws away the rest of this gamma, so the next call starts with a new
      // counter step.
      if (k == n) return;
      dst[k] = src[k] ^ gamma[j];
    }
  }
}

void MAC::Reset() {
  prev_ = iv_;
  buffered_ = 0;
}

void MAC::Chain(Block& prev, const Block& block) const {
  for (size_t i = 0; i < kBlockSize; ++i) prev[i] ^= block[i];
  uint32_t n1 = Load(prev.data()), n2 = Load(prev.data() + 4);
  // Only the 16 MAC rounds run, and their words are stored as the last round left them.
  c_.Xcrypt(MacSeq, n1, n2);
  bytes::PutLittleEndian32(prev.data(), n1);
  bytes::PutLittleEndian32(prev.data() + 4, n2);
}

size_t MAC::Write(bytes::View p) {
  size_t taken = p.size();
  while (!p.empty()) {
    size_t n = std::min(kBlockSize - buffered_, p.size());
    std::copy_n(p.begin(), n, buf_.begin() + buffered_);
    buffered_ += n;
    p = p.subspan(n);
    // A full block is chained at once, so buf_ never holds a whole block between calls; Sum relies
    // on this to pad only a partial tail.
    if (buffered_ == kBlockSize) {
      Chain(prev_, buf_);
      buffered_ = 0;
    }
  }
  return taken;
}

bytes::Bytes MAC::Sum(bytes::View out) const {
  Block tag = prev_;
  if (buffered_ > 0) {
    // The tail is zero-padded to a full block. A message that ends on a block boundary adds no
    // padding block.
    Block last{};
    std::copy_n(buf_.begin(), buffered_, last.begin());
    Chain(tag, last);
  }
  bytes::Bytes res(out.begin(), out.end());
  // The tag is the first size_ bytes of the final chaining value.
  res.insert(res.end(), tag.begin(), tag.begin() + size_);
  return res;
}

}  // namespace varkoll::crypto::uzdst::engine::gost28147
