// Package gost28147: the GOST 28147-89 block cipher (64-bit block, 256-bit key, S-box chosen
// by the caller) with its electronic code book, cipher feedback, counter and imitation-insert
// (MAC) modes, and the two S-box tables the rest of the system uses.
//
// Byte order: key word i is key bytes 4i..4i+3 read little-endian; a block's first four bytes
// are N1, the next four N2, both little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tl/expected.hpp>

#include "bytes/bytes.h"
#include "errors/errors.h"

namespace varkoll::crypto::uzdst::engine::gost28147 {

constexpr size_t kBlockSize = 8;
constexpr size_t kKeySize = 32;

using Key = std::array<uint8_t, kKeySize>;
using Block = std::array<uint8_t, kBlockSize>;

// Row i substitutes the 4-bit group i of a word counted from the least significant end.
using SboxRows = std::array<std::array<uint8_t, 16>, 8>;

// An S-box with its rows and the four byte-wide lookup tables derived from them, each entry
// already rotated left by 11 bits, so that a round costs four lookups.
class Sbox {
 public:
  constexpr explicit Sbox(const SboxRows& rows) : rows_(rows), k_{} {
    for (int t = 0; t < 4; ++t) {
      for (uint32_t v = 0; v < 256; ++v) {
        uint32_t lo = rows_[2 * t][v & 15], hi = rows_[2 * t + 1][v >> 4];
        uint32_t w = (hi << 4 | lo) << (8 * t);
        k_[t][v] = w << 11 | w >> 21;
      }
    }
  }

  const SboxRows& Rows() const { return rows_; }

  // The substitution of all eight groups of t, followed by the rotation left by 11 bits.
  uint32_t F(uint32_t t) const {
    return k_[0][t & 0xff] ^ k_[1][t >> 8 & 0xff] ^ k_[2][t >> 16 & 0xff] ^ k_[3][t >> 24];
  }

 private:
  SboxRows rows_;
  std::array<std::array<uint32_t, 256>, 4> k_;
};

// The S-box of the GOST R 34.11-94 CryptoPro parameter set: receipts and the "A" digest.
extern const Sbox SboxCryptoPro;
// The S-box of the GOST R 34.11-94 test parameter set: the "Test" digest.
extern const Sbox SboxTest;

// Key-word index of each round.
inline constexpr std::array<uint8_t, 32> EncryptSeq = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7,
                                                       0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0};
inline constexpr std::array<uint8_t, 32> DecryptSeq = {0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0,
                                                       7, 6, 5, 4, 3, 2, 1, 0, 7, 6, 5, 4, 3, 2, 1, 0};
inline constexpr std::array<uint8_t, 16> MacSeq = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7};

// "Invalid tag size": a MAC size outside 1..8.
extern const errors::Error ErrInvalidTagSize;

class ECBEncrypter;
class ECBDecrypter;
class CFBEncrypter;
class CFBDecrypter;
class CTR;
class MAC;

// The block cipher under one key. Immutable; safe to share between threads.
class Cipher {
 public:
  Cipher(const Key& key, const Sbox& sbox);

  size_t BlockSize() const { return kBlockSize; }

  // One block from src[0..7] into dst[0..7]; dst may be src. A buffer shorter than a block
  // is left alone.
  void Encrypt(std::span<uint8_t> dst, bytes::View src) const;
  void Decrypt(std::span<uint8_t> dst, bytes::View src) const;

  // The block (N1, N2) encrypted in words: afterwards n1 holds the first output word and n2
  // the second (the last round's swap undone).
  void EncryptWords(uint32_t& n1, uint32_t& n2) const;
  void DecryptWords(uint32_t& n1, uint32_t& n2) const;

  // The 32 rounds of seq on (n1, n2), every round swapping, the last one too.
  template <size_t N>
  void Xcrypt(const std::array<uint8_t, N>& seq, uint32_t& n1, uint32_t& n2) const {
    for (uint8_t j : seq) {
      uint32_t t = n2 ^ sbox_->F(n1 + x_[j]);
      n2 = n1;
      n1 = t;
    }
  }

  // N blocks at once, block b under cs[b]: the same as EncryptWords on each, with the
  // rounds of the blocks interleaved so that their table lookups overlap.
  template <size_t N>
  static void EncryptWordsMany(const std::array<const Cipher*, N>& cs, std::array<uint32_t, N>& n1,
                               std::array<uint32_t, N>& n2) {
    XcryptMany(EncryptSeq, cs, n1, n2);
    std::swap(n1, n2);
  }
  template <size_t N>
  static void DecryptWordsMany(const std::array<const Cipher*, N>& cs, std::array<uint32_t, N>& n1,
                               std::array<uint32_t, N>& n2) {
    XcryptMany(DecryptSeq, cs, n1, n2);
    std::swap(n1, n2);
  }

  ECBEncrypter NewECBEncrypter() const;
  ECBDecrypter NewECBDecrypter() const;
  CFBEncrypter NewCFBEncrypter(Block iv) const;
  CFBDecrypter NewCFBDecrypter(Block iv) const;
  CTR NewCTR(Block iv) const;
  // size is the tag length in bytes, 1..8, else ErrInvalidTagSize.
  tl::expected<MAC, errors::Error> NewMAC(int size, Block iv) const;

 private:
  template <size_t R, size_t N>
  static void XcryptMany(const std::array<uint8_t, R>& seq, const std::array<const Cipher*, N>& cs,
                         std::array<uint32_t, N>& n1, std::array<uint32_t, N>& n2) {
    for (uint8_t j : seq) {
      for (size_t b = 0; b < N; ++b) {
        uint32_t t = n2[b] ^ cs[b]->sbox_->F(n1[b] + cs[b]->x_[j]);
        n2[b] = n1[b];
        n1[b] = t;
      }
    }
  }

  Key key_;
  const Sbox* sbox_;
  std::array<uint32_t, 8> x_;
};

Cipher NewCipher(const Key& key, const Sbox& sbox);

// Every whole block of src into the same place of dst. Only blocks that fit wholly in both
// buffers are processed.
class ECBEncrypter {
 public:
  explicit ECBEncrypter(const Cipher& c) : c_(c) {}
  size_t BlockSize() const { return kBlockSize; }
  void CryptBlocks(std::span<uint8_t> dst, bytes::View src) const;

 private:
  Cipher c_;
};

class ECBDecrypter {
 public:
  explicit ECBDecrypter(const Cipher& c) : c_(c) {}
  size_t BlockSize() const { return kBlockSize; }
  void CryptBlocks(std::span<uint8_t> dst, bytes::View src) const;

 private:
  Cipher c_;
};

// Cipher feedback. Each call starts by enciphering the register in its current state, so a
// call of a whole number of blocks (none included) enciphers it once more before it returns.
// At most min(len(src), len(dst)) bytes are processed.
class CFBEncrypter {
 public:
  CFBEncrypter(const Cipher& c, Block iv) : c_(c), iv_(iv) {}
  void XORKeyStream(std::span<uint8_t> dst, bytes::View src);

 private:
  Cipher c_;
  Block iv_;
};

class CFBDecrypter {
 public:
  CFBDecrypter(const Cipher& c, Block iv) : c_(c), iv_(iv) {}
  void XORKeyStream(std::span<uint8_t> dst, bytes::View src);

 private:
  Cipher c_;
  Block iv_;
};

// The counter (gamma) mode. The counter steps before each block is used; the unused rest of
// a partial gamma block is dropped.
class CTR {
 public:
  CTR(const Cipher& c, Block iv);
  void XORKeyStream(std::span<uint8_t> dst, bytes::View src);

 private:
  Cipher c_;
  uint32_t n1_ = 0, n2_ = 0;
};

// The imitation insert. Sum never changes the object.
class MAC {
 public:
  MAC(const Cipher& c, int size, Block iv) : c_(c), size_(size), iv_(iv) { Reset(); }

  size_t BlockSize() const { return kBlockSize; }
  int Size() const { return size_; }
  void Reset();
  // Always takes all of p.
  size_t Write(bytes::View p);
  // out followed by the tag.
  bytes::Bytes Sum(bytes::View out = {}) const;

 private:
  // prev ^= block, then the MAC rounds; the words are stored without undoing the swap.
  void Chain(Block& prev, const Block& block) const;

  Cipher c_;
  int size_;
  Block iv_;
  Block prev_{};
  Block buf_{};
  size_t buffered_ = 0;
};

}  // namespace varkoll::crypto::uzdst::engine::gost28147
