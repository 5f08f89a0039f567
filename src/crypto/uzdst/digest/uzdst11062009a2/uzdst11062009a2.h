// Package uzdst11062009a2: the O'z DSt 1106:2009 digest, which is the GOST R 34.11-94 hash
// function with the S-box chosen by whoever creates the hash object, and the table of the two
// ready-made variants by hash id (20 with the test S-box, 21 with the CryptoPro S-box).
//
// Sum writes the 32 digest bytes most significant byte first: the reverse of the order in
// which GOST R 34.11-94 digests are usually printed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "bytes/bytes.h"
#include "crypto/uzdst/engine/gost28147/gost28147.h"

namespace varkoll::crypto::uzdst::digest::uzdst11062009a2 {

constexpr size_t kSize = 32;
constexpr size_t kBlockSize = 32;

// A 256-bit quantity, most significant byte first.
using Word256 = std::array<uint8_t, 32>;

class Hash {
 public:
  explicit Hash(const engine::gost28147::Sbox& sbox) : sbox_(&sbox) { Reset(); }

  void Reset();
  size_t BlockSize() const { return kBlockSize; }
  size_t Size() const { return kSize; }
  // Takes all of p; never fails.
  size_t Write(bytes::View p);
  // out followed by the digest; the hash itself is not changed, so Write may go on.
  bytes::Bytes Sum(bytes::View out = {}) const;

 private:
  // One message block (little-endian on input) into H and the control sum.
  void Take(const uint8_t* block);

  const engine::gost28147::Sbox* sbox_;
  uint64_t size_ = 0;  // message bits taken in whole blocks
  Word256 hsh_{};      // chaining value H
  Word256 chk_{};      // control sum, mod 2^256
  std::array<uint8_t, kBlockSize> buf_{};
  size_t buffered_ = 0;
};

Hash New(const engine::gost28147::Sbox& sbox);
// With SboxTest: hash id 20.
Hash NewTest();
// With SboxCryptoPro: hash id 21.
Hash NewA();

// The step hash function on most-significant-first values.
Word256 Step(const engine::gost28147::Sbox& sbox, const Word256& h, const Word256& m);

// The hash functions known by number.
constexpr int kHashIDTest = 20;
constexpr int kHashIDA = 21;

struct Registration {
  int id;
  size_t size;
  Hash (*make)();
};

// Every registered hash, in id order.
std::span<const Registration> Registered();
// The registration of id, or none for an unknown id.
const Registration* Lookup(int id);
// A new hash of id, or none for an unknown id.
std::optional<Hash> NewByID(int id);

}  // namespace varkoll::crypto::uzdst::digest::uzdst11062009a2
