// Arithmetic modulo an odd prime below 2^256 on four 64-bit limbs, without allocation and
// without branches or memory indices that depend on the values. Three reductions: Montgomery
// for any such prime, and direct folding for the special forms 2^256 − c and 2^255 + c with
// a small c. Internal to the package.
#pragma once

#include <array>
#include <cstdint>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "crypto/uzdst/signature/uzdst10922009a2/bigint.h"

namespace varkoll::crypto::uzdst::signature::uzdst10922009a2::detail {

__extension__ typedef unsigned __int128 u128;

// Least significant limb first; always fully reduced into 0..P−1 (in the field's own form).
using Fe = std::array<uint64_t, 4>;

inline Fe ToLimbs(const Int& v) {  // v in 0..2^256−1
  Fe out{};
  mpz_export(out.data(), nullptr, -1, sizeof(uint64_t), 0, 0, v.get());
  return out;
}

inline Int FromLimbs(const Fe& a) {
  Int out;
  mpz_import(out.get(), a.size(), -1, sizeof(uint64_t), 0, 0, a.data());
  return out;
}

#define VK_FIELD_INLINE [[gnu::always_inline]] inline

// out = a + b + carry, returning the carry out.
VK_FIELD_INLINE uint8_t AddC(uint8_t carry, uint64_t a, uint64_t b, uint64_t& out) {
#if defined(__x86_64__)
  unsigned long long o;
  carry = _addcarry_u64(carry, a, b, &o);
  out = o;
  return carry;
#else
  u128 s = u128(a) + b + carry;
  out = uint64_t(s);
  return uint8_t(s >> 64);
#endif
}

// out = a − b − borrow, returning the borrow out.
VK_FIELD_INLINE uint8_t SubB(uint8_t borrow, uint64_t a, uint64_t b, uint64_t& out) {
#if defined(__x86_64__)
  unsigned long long o;
  borrow = _subborrow_u64(borrow, a, b, &o);
  out = o;
  return borrow;
#else
  u128 d = u128(a) - b - borrow;
  out = uint64_t(d);
  return uint8_t((d >> 64) & 1);
#endif
}

// All ones when v is zero, else zero.
VK_FIELD_INLINE uint64_t ZeroMask(uint64_t v) { return ((v | (0 - v)) >> 63) - 1; }

// r = mask ? a : r, for mask all ones or zero.
VK_FIELD_INLINE void Select(Fe& r, const Fe& a, uint64_t mask) {
  for (size_t i = 0; i < 4; ++i) r[i] ^= (r[i] ^ a[i]) & mask;
}

VK_FIELD_INLINE uint8_t AddN(Fe& r, const Fe& a, const Fe& b) {
  uint8_t c = AddC(0, a[0], b[0], r[0]);
  c = AddC(c, a[1], b[1], r[1]);
  c = AddC(c, a[2], b[2], r[2]);
  return AddC(c, a[3], b[3], r[3]);
}

VK_FIELD_INLINE uint8_t SubN(Fe& r, const Fe& a, const Fe& b) {
  uint8_t c = SubB(0, a[0], b[0], r[0]);
  c = SubB(c, a[1], b[1], r[1]);
  c = SubB(c, a[2], b[2], r[2]);
  return SubB(c, a[3], b[3], r[3]);
}

// (c2:c1:c0) += x·y
VK_FIELD_INLINE void MulAcc(uint64_t& c0, uint64_t& c1, uint64_t& c2, uint64_t x, uint64_t y) {
  u128 p = u128(x) * y;
  uint8_t c = AddC(0, c0, uint64_t(p), c0);
  c = AddC(c, c1, uint64_t(p >> 64), c1);
  c2 += c;
}

// (c2:c1:c0) += 2·x·y
VK_FIELD_INLINE void MulAcc2(uint64_t& c0, uint64_t& c1, uint64_t& c2, uint64_t x, uint64_t y) {
  u128 p = u128(x) * y;
  uint64_t lo = uint64_t(p), hi = uint64_t(p >> 64);
  c2 += hi >> 63;
  hi = (hi << 1) | (lo >> 63);
  lo <<= 1;
  uint8_t c = AddC(0, c0, lo, c0);
  c = AddC(c, c1, hi, c1);
  c2 += c;
}

// t = a·b, eight limbs, column by column.
VK_FIELD_INLINE void MulWide(uint64_t t[8], const Fe& a, const Fe& b) {
  uint64_t c0 = 0, c1 = 0, c2 = 0;
  auto column = [&](size_t k) {
    t[k] = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
  };
  MulAcc(c0, c1, c2, a[0], b[0]);
  column(0);
  MulAcc(c0, c1, c2, a[0], b[1]);
  MulAcc(c0, c1, c2, a[1], b[0]);
  column(1);
  MulAcc(c0, c1, c2, a[0], b[2]);
  MulAcc(c0, c1, c2, a[1], b[1]);
  MulAcc(c0, c1, c2, a[2], b[0]);
  column(2);
  MulAcc(c0, c1, c2, a[0], b[3]);
  MulAcc(c0, c1, c2, a[1], b[2]);
  MulAcc(c0, c1, c2, a[2], b[1]);
  MulAcc(c0, c1, c2, a[3], b[0]);
  column(3);
  MulAcc(c0, c1, c2, a[1], b[3]);
  MulAcc(c0, c1, c2, a[2], b[2]);
  MulAcc(c0, c1, c2, a[3], b[1]);
  column(4);
  MulAcc(c0, c1, c2, a[2], b[3]);
  MulAcc(c0, c1, c2, a[3], b[2]);
  column(5);
  MulAcc(c0, c1, c2, a[3], b[3]);
  column(6);
  t[7] = c0;
}

// t = a², eight limbs: each cross product once, doubled.
VK_FIELD_INLINE void SqrWide(uint64_t t[8], const Fe& a) {
  uint64_t c0 = 0, c1 = 0, c2 = 0;
  auto column = [&](size_t k) {
    t[k] = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
  };
  MulAcc(c0, c1, c2, a[0], a[0]);
  column(0);
  MulAcc2(c0, c1, c2, a[0], a[1]);
  column(1);
  MulAcc2(c0, c1, c2, a[0], a[2]);
  MulAcc(c0, c1, c2, a[1], a[1]);
  column(2);
  MulAcc2(c0, c1, c2, a[0], a[3]);
  MulAcc2(c0, c1, c2, a[1], a[2]);
  column(3);
  MulAcc2(c0, c1, c2, a[1], a[3]);
  MulAcc(c0, c1, c2, a[2], a[2]);
  column(4);
  MulAcc2(c0, c1, c2, a[2], a[3]);
  column(5);
  MulAcc(c0, c1, c2, a[3], a[3]);
  column(6);
  t[7] = c0;
}

// What every reduction shares: addition, subtraction, comparison, and Mul and Sqr on top of
// the derived field's Reduce of an eight-limb product.
template <class Derived>
class FieldBase {
 public:
  explicit FieldBase(const Fe& p) : p_(p) {}

  const Fe& P() const { return p_; }

  VK_FIELD_INLINE void Mul(Fe& r, const Fe& a, const Fe& b) const {
    uint64_t t[8];
    MulWide(t, a, b);
    static_cast<const Derived*>(this)->Reduce(r, t);
  }

  VK_FIELD_INLINE void Sqr(Fe& r, const Fe& a) const {
    uint64_t t[8];
    SqrWide(t, a);
    static_cast<const Derived*>(this)->Reduce(r, t);
  }

  VK_FIELD_INLINE void Add(Fe& r, const Fe& a, const Fe& b) const {
    uint64_t carry = AddN(r, a, b);
    Normalise(r, carry);
  }

  VK_FIELD_INLINE void Sub(Fe& r, const Fe& a, const Fe& b) const {
    const uint64_t mask = 0 - uint64_t(SubN(r, a, b));
    AddN(r, r, Fe{p_[0] & mask, p_[1] & mask, p_[2] & mask, p_[3] & mask});
  }

  VK_FIELD_INLINE void Neg(Fe& r, const Fe& a) const {
    Fe zero{};
    Sub(r, zero, a);
  }

  static bool IsZero(const Fe& a) { return (a[0] | a[1] | a[2] | a[3]) == 0; }
  static bool Equal(const Fe& a, const Fe& b) {
    return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3])) == 0;
  }

 protected:
  // r = v − P when v (r with the extra top bit) is at least P; v below 2P.
  VK_FIELD_INLINE void Normalise(Fe& r, uint64_t top) const {
    // subtract P, and add it back when that went below zero without a top bit to pay for it
    const uint64_t borrow = SubN(r, r, p_);
    const uint64_t mask = 0 - (borrow & (top ^ 1));
    AddN(r, r, Fe{p_[0] & mask, p_[1] & mask, p_[2] & mask, p_[3] & mask});
  }

  Fe p_;
};

// Montgomery form a·2^256 mod P, for any odd P.
class MontField : public FieldBase<MontField> {
 public:
  explicit MontField(const Int& p) : FieldBase(ToLimbs(p)) {
    uint64_t inv = 1;  // P⁻¹ mod 2^64 by Newton's iteration
    for (int i = 0; i < 7; ++i) inv *= 2 - p_[0] * inv;
    n0_ = 0 - inv;
    Int r2;
    mpz_setbit(r2.get(), 512);
    mpz_mod(r2.get(), r2.get(), p.get());
    r2_ = ToLimbs(r2);
    one_ = To(Int(1));
  }

  Fe To(const Int& v) const {
    Fe out;
    Mul(out, ToLimbs(v), r2_);
    return out;
  }
  Int From(const Fe& a) const {
    Fe r;
    Mul(r, a, Fe{1, 0, 0, 0});
    return FromLimbs(r);
  }
  const Fe& One() const { return one_; }

  // r = t·2^−256 mod P, for t below P·2^256.
  VK_FIELD_INLINE void Reduce(Fe& r, uint64_t t[8]) const {
    uint64_t top = 0;
    for (size_t i = 0; i < 4; ++i) {
      uint64_t m = t[i] * n0_, c = 0;
      for (size_t j = 0; j < 4; ++j) {
        u128 x = u128(m) * p_[j] + t[i + j] + c;
        t[i + j] = uint64_t(x);
        c = uint64_t(x >> 64);
      }
      u128 y = u128(t[i + 4]) + c + top;
      t[i + 4] = uint64_t(y);
      top = uint64_t(y >> 64);
    }
    r = {t[4], t[5], t[6], t[7]};
    Normalise(r, top);
  }

 private:
  uint64_t n0_;
  Fe r2_, one_;
};

// P = 2^256 − c with c below 2^32: 2^256 ≡ c folds the high half onto the low one.
class MinusField : public FieldBase<MinusField> {
 public:
  MinusField(const Int& p, uint64_t c) : FieldBase(ToLimbs(p)), c_(c) {}

  Fe To(const Int& v) const { return ToLimbs(v); }
  Int From(const Fe& a) const { return FromLimbs(a); }
  const Fe& One() const { return one_; }

  VK_FIELD_INLINE void Reduce(Fe& r, const uint64_t t[8]) const {
    // low + c·high: four limbs and a top one below 2^34
    u128 p0 = u128(t[4]) * c_, p1 = u128(t[5]) * c_, p2 = u128(t[6]) * c_, p3 = u128(t[7]) * c_;
    uint8_t cf = AddC(0, t[0], uint64_t(p0), r[0]);
    cf = AddC(cf, t[1], uint64_t(p1), r[1]);
    cf = AddC(cf, t[2], uint64_t(p2), r[2]);
    cf = AddC(cf, t[3], uint64_t(p3), r[3]);
    uint64_t top = cf + uint64_t(p3 >> 64);
    cf = AddC(0, r[1], uint64_t(p0 >> 64), r[1]);
    cf = AddC(cf, r[2], uint64_t(p1 >> 64), r[2]);
    cf = AddC(cf, r[3], uint64_t(p2 >> 64), r[3]);
    top += cf;
    // fold the top limb again; a carry out leaves a small value, folded once more
    cf = AddC(0, r[0], top * c_, r[0]);
    cf = AddC(cf, r[1], 0, r[1]);
    cf = AddC(cf, r[2], 0, r[2]);
    cf = AddC(cf, r[3], 0, r[3]);
    cf = AddC(0, r[0], c_ & (0 - uint64_t(cf)), r[0]);
    cf = AddC(cf, r[1], 0, r[1]);
    cf = AddC(cf, r[2], 0, r[2]);
    AddC(cf, r[3], 0, r[3]);
    Normalise(r, 0);
  }

 private:
  uint64_t c_;
  Fe one_{1, 0, 0, 0};
};

// P = 2^255 + c with c below 2^16: 2^256 ≡ −2c, so the high half is folded by subtraction.
class PlusField : public FieldBase<PlusField> {
 public:
  PlusField(const Int& p, uint64_t c) : FieldBase(ToLimbs(p)), c2_(2 * c) {}

  Fe To(const Int& v) const { return ToLimbs(v); }
  Int From(const Fe& a) const { return FromLimbs(a); }
  const Fe& One() const { return one_; }

  VK_FIELD_INLINE void Reduce(Fe& r, const uint64_t t[8]) const {
    // u = 2c·high: four limbs and a top one below 2^18
    u128 p0 = u128(t[4]) * c2_, p1 = u128(t[5]) * c2_, p2 = u128(t[6]) * c2_, p3 = u128(t[7]) * c2_;
    Fe u{uint64_t(p0), 0, 0, 0};
    uint8_t cf = AddC(0, uint64_t(p1), uint64_t(p0 >> 64), u[1]);
    cf = AddC(cf, uint64_t(p2), uint64_t(p1 >> 64), u[2]);
    cf = AddC(cf, uint64_t(p3), uint64_t(p2 >> 64), u[3]);
    uint64_t u_top = uint64_t(p3 >> 64) + cf;
    // low − u: each 2^256 taken away is worth +2c
    Fe low{t[0], t[1], t[2], t[3]};
    uint64_t borrow = SubN(r, low, u);
    Fe v{(u_top + borrow) * c2_, 0, 0, 0};
    uint64_t carry = AddN(r, r, v);
    // a carry out (worth −2c) leaves r below 2^34; take 2c away, adding P back if it goes
    // below zero
    Fe w, back;
    uint64_t under = SubN(w, r, Fe{c2_, 0, 0, 0});
    AddN(back, w, p_);
    Select(w, back, 0 - under);
    Select(r, w, 0 - carry);
    Normalise(r, 0);
  }

 private:
  uint64_t c2_;
  Fe one_{1, 0, 0, 0};
};

#undef VK_FIELD_INLINE

}  // namespace varkoll::crypto::uzdst::signature::uzdst10922009a2::detail
