#include "crypto/uzdst/digest/uzdst11062009a2/uzdst11062009a2.h"

#include <algorithm>

namespace varkoll::crypto::uzdst::digest::uzdst11062009a2 {

namespace gost = engine::gost28147;

namespace {

constexpr Word256 kC3 = {0xff, 0x00, 0xff, 0xff, 0x00, 0x00, 0x00, 0xff, 0xff, 0x00, 0x00,
                         0xff, 0x00, 0xff, 0xff, 0x00, 0x00, 0xff, 0x00, 0xff, 0x00, 0xff,
                         0x00, 0xff, 0xff, 0x00, 0xff, 0x00, 0xff, 0x00, 0xff, 0x00};

gost::Key ReversedKey(const Word256& k) {
  gost::Key key;
  std::reverse_copy(k.begin(), k.end(), key.begin());
  return key;
}

void XorInto(Word256& a, const Word256& b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] ^= b[i];
}

// Bytes 16..23 XOR 24..31 become bytes 0..7; bytes 0..23 move to 8..31.
Word256 A(const Word256& y) {
  Word256 out;
  for (size_t i = 0; i < 8; ++i) out[i] = y[16 + i] ^ y[24 + i];
  std::copy_n(y.begin(), 24, out.begin() + 8);
  return out;
}

// Input byte 8k + i goes to output byte 4i + k.
Word256 P(const Word256& y) {
  Word256 out;
  for (size_t i = 0; i < 8; ++i) {
    for (size_t k = 0; k < 4; ++k) out[4 * i + k] = y[8 * k + i];
  }
  return out;
}

// The value as sixteen 16-bit words, word m being bytes 2m and 2m+1.
using Words = std::array<uint16_t, 16>;

Words ToWords(const Word256& y) {
  Words w;
  for (size_t m = 0; m < 16; ++m) w[m] = static_cast<uint16_t>(y[2 * m] << 8 | y[2 * m + 1]);
  return w;
}

Word256 FromWords(const Words& w) {
  Word256 y;
  for (size_t m = 0; m < 16; ++m) bytes::PutBigEndian16(y.data() + 2 * m, w[m]);
  return y;
}

// ψ applied n times: each application puts the XOR of words 15, 14, 13, 12, 0 and 3 in
// front and drops word 15. New words are written downwards through one buffer, so nothing
// is moved.
template <size_t N>
Words Psi(const Words& w) {
  std::array<uint16_t, 16 + N> buf;
  std::copy(w.begin(), w.end(), buf.begin() + N);
  for (size_t i = N; i-- > 0;) {
    buf[i] = buf[i + 16] ^ buf[i + 15] ^ buf[i + 14] ^ buf[i + 13] ^ buf[i + 1] ^ buf[i + 4];
  }
  Words out;
  std::copy_n(buf.begin(), 16, out.begin());
  return out;
}

Words Xor(Words a, const Words& b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] ^= b[i];
  return a;
}

// S: each 8-byte piece h_j of H (h1 the last) encrypted under K_j, the key, the input and
// the output each byte-reversed. The four encryptions run interleaved.
Word256 EncryptPieces(const gost::Sbox& sbox, const std::array<Word256, 4>& k, const Word256& h) {
  std::array<gost::Cipher, 4> ciphers = {
      gost::Cipher(ReversedKey(k[0]), sbox), gost::Cipher(ReversedKey(k[1]), sbox),
      gost::Cipher(ReversedKey(k[2]), sbox), gost::Cipher(ReversedKey(k[3]), sbox)};
  std::array<const gost::Cipher*, 4> cs;
  std::array<uint32_t, 4> n1, n2;
  for (size_t j = 0; j < 4; ++j) {
    cs[j] = &ciphers[j];
    bytes::View piece(h.data() + 24 - 8 * j, 8);
    n1[j] = bytes::BigEndian32(piece.subspan(4));
    n2[j] = bytes::BigEndian32(piece);
  }
  gost::Cipher::EncryptWordsMany(cs, n1, n2);
  Word256 s;
  for (size_t j = 0; j < 4; ++j) {
    bytes::PutBigEndian32(s.data() + 24 - 8 * j, n2[j]);
    bytes::PutBigEndian32(s.data() + 28 - 8 * j, n1[j]);
  }
  return s;
}

// Σ = (Σ + m) mod 2^256, both most significant byte first.
void AddInto(Word256& sum, const Word256& m) {
  unsigned carry = 0;
  for (size_t i = sum.size(); i-- > 0;) {
    unsigned t = unsigned{sum[i]} + m[i] + carry;
    sum[i] = static_cast<uint8_t>(t);
    carry = t >> 8;
  }
}

Word256 ReversedBlock(const uint8_t* p) {
  Word256 out;
  std::reverse_copy(p, p + 32, out.begin());
  return out;
}

}  // namespace

Word256 Step(const gost::Sbox& sbox, const Word256& h, const Word256& m) {
  // Keys K1..K4.
  std::array<Word256, 4> k;
  Word256 u = h, v = m, w = h;
  XorInto(w, v);
  k[0] = P(w);
  for (size_t j = 1; j < 4; ++j) {
    u = A(u);
    if (j == 2) XorInto(u, kC3);
    v = A(A(v));
    w = u;
    XorInto(w, v);
    k[j] = P(w);
  }
  Word256 s = EncryptPieces(sbox, k, h);
  // ψ^61(H ⊕ ψ(M ⊕ ψ^12(S)))
  Words x = Psi<12>(ToWords(s));
  x = Psi<1>(Xor(x, ToWords(m)));
  x = Psi<61>(Xor(x, ToWords(h)));
  return FromWords(x);
}

void Hash::Reset() {
  size_ = 0;
  hsh_ = {};
  chk_ = {};
  buffered_ = 0;
}

void Hash::Take(const uint8_t* block) {
  size_ += 8 * kBlockSize;
  Word256 m = ReversedBlock(block);
  AddInto(chk_, m);
  hsh_ = Step(*sbox_, hsh_, m);
}

size_t Hash::Write(bytes::View p) {
  size_t taken = p.size();
  if (buffered_ > 0) {
    size_t n = std::min(kBlockSize - buffered_, p.size());
    std::copy_n(p.begin(), n, buf_.begin() + buffered_);
    buffered_ += n;
    p = p.subspan(n);
    if (buffered_ < kBlockSize) return taken;
    Take(buf_.data());
    buffered_ = 0;
  }
  for (; p.size() >= kBlockSize; p = p.subspan(kBlockSize)) Take(p.data());
  std::copy(p.begin(), p.end(), buf_.begin());
  buffered_ = p.size();
  return taken;
}

bytes::Bytes Hash::Sum(bytes::View out) const {
  Word256 h = hsh_, chk = chk_;
  uint64_t size = size_;
  if (buffered_ > 0) {
    size += 8 * buffered_;
    // Zeros after the bytes, then reversed: the zeros sit at the most significant end.
    std::array<uint8_t, kBlockSize> last{};
    std::copy_n(buf_.begin(), buffered_, last.begin());
    Word256 m = ReversedBlock(last.data());
    AddInto(chk, m);
    h = Step(*sbox_, h, m);
  }
  Word256 len{};
  for (size_t i = 0; i < 8; ++i) len[31 - i] = static_cast<uint8_t>(size >> (8 * i));
  h = Step(*sbox_, h, len);
  h = Step(*sbox_, h, chk);
  bytes::Bytes res(out.begin(), out.end());
  res.insert(res.end(), h.begin(), h.end());
  return res;
}

Hash New(const gost::Sbox& sbox) { return Hash(sbox); }
Hash NewTest() { return Hash(gost::SboxTest); }
Hash NewA() { return Hash(gost::SboxCryptoPro); }

namespace {
constexpr Registration kRegistered[] = {
    {kHashIDTest, kSize, &NewTest},
    {kHashIDA, kSize, &NewA},
};
}  // namespace

std::span<const Registration> Registered() { return kRegistered; }

const Registration* Lookup(int id) {
  for (const auto& r : kRegistered) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

std::optional<Hash> NewByID(int id) {
  const Registration* r = Lookup(id);
  if (r == nullptr) return std::nullopt;
  return r->make();
}

}  // namespace varkoll::crypto::uzdst::digest::uzdst11062009a2
