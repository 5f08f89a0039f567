#include "crypto/uzdst/signature/uzdst10922009a2/jacobian.h"

#include <array>

namespace varkoll::crypto::uzdst::signature::uzdst10922009a2::detail {

namespace {

constexpr size_t kLimbs = 256 / GMP_NUMB_BITS;
static_assert(GMP_NUMB_BITS == 64 && GMP_NAIL_BITS == 0, "the field code assumes 64-bit limbs without nails");

// A field element in Montgomery form (a·2^256 mod P), fully reduced into 0..P−1.
using Fe = std::array<mp_limb_t, kLimbs>;

// Arithmetic modulo an odd P below 2^256 on fixed-size limb arrays, without allocation.
class Field {
 public:
  // False when P is even or wider than 256 bits.
  bool Init(const Int& p) {
    if (mpz_sgn(p.get()) <= 0 || mpz_even_p(p.get()) || mpz_sizeinbase(p.get(), 2) > 256) return false;
    p_ = Export(p);
    // −P⁻¹ mod 2^64 by Newton's iteration (each step doubles the correct low bits).
    mp_limb_t inv = 1;
    for (int i = 0; i < 7; ++i) inv *= 2 - p_[0] * inv;
    pinv_ = 0 - inv;
    Int r2;
    mpz_setbit(r2.get(), 512);
    mpz_mod(r2.get(), r2.get(), p.get());
    r2_ = Export(r2);
    one_ = To(Int(1));
    return true;
  }

  Fe To(const Int& v) const {  // v in 0..P−1
    Fe out;
    Mul(out, Export(v), r2_);
    return out;
  }

  Int From(const Fe& a) const {
    Fe one{1}, r;
    Mul(r, a, one);
    Int out;
    mpz_import(out.get(), kLimbs, -1, sizeof(mp_limb_t), 0, 0, r.data());
    return out;
  }

  const Fe& One() const { return one_; }

  void Mul(Fe& r, const Fe& a, const Fe& b) const {
    mp_limb_t t[2 * kLimbs];
    if (&a == &b) {
      mpn_sqr(t, a.data(), kLimbs);
    } else {
      mpn_mul_n(t, a.data(), b.data(), kLimbs);
    }
    Reduce(r, t);
  }

  void Add(Fe& r, const Fe& a, const Fe& b) const {
    mp_limb_t carry = mpn_add_n(r.data(), a.data(), b.data(), kLimbs);
    if (carry || mpn_cmp(r.data(), p_.data(), kLimbs) >= 0) mpn_sub_n(r.data(), r.data(), p_.data(), kLimbs);
  }

  void Sub(Fe& r, const Fe& a, const Fe& b) const {
    if (mpn_sub_n(r.data(), a.data(), b.data(), kLimbs)) mpn_add_n(r.data(), r.data(), p_.data(), kLimbs);
  }

  static bool IsZero(const Fe& a) {
    for (mp_limb_t l : a) {
      if (l != 0) return false;
    }
    return true;
  }

 private:
  static Fe Export(const Int& v) {
    Fe out{};
    mpz_export(out.data(), nullptr, -1, sizeof(mp_limb_t), 0, 0, v.get());
    return out;
  }

  // r = t·2^−256 mod P (Montgomery reduction of a product of two reduced values).
  void Reduce(Fe& r, mp_limb_t* t) const {
    mp_limb_t top = 0;
    for (size_t i = 0; i < kLimbs; ++i) {
      mp_limb_t c = mpn_addmul_1(t + i, p_.data(), kLimbs, t[i] * pinv_);
      top += mpn_add_1(t + i + kLimbs, t + i + kLimbs, kLimbs - i, c);
    }
    std::copy_n(t + kLimbs, kLimbs, r.begin());
    if (top || mpn_cmp(r.data(), p_.data(), kLimbs) >= 0) mpn_sub_n(r.data(), r.data(), p_.data(), kLimbs);
  }

  Fe p_{}, r2_{}, one_{};
  mp_limb_t pinv_ = 0;
};

struct Jac {
  Fe X, Y, Z;
};

// The working values of one multiplication; each call has its own.
class Worker {
 public:
  Worker(const Field& f, const Fe& a, bool a_minus3) : f_(f), a_(a), a_minus3_(a_minus3) {}

  // t = 2t; false when 2·y is zero (the affine slope would use the inverse of zero).
  bool Double(Jac& t) {
    if (Field::IsZero(t.Y)) return false;
    f_.Mul(yy_, t.Y, t.Y);
    f_.Mul(zz_, t.Z, t.Z);
    f_.Mul(s_, t.X, yy_);
    f_.Add(s_, s_, s_);
    f_.Add(s_, s_, s_);  // S = 4·X·Y²
    if (a_minus3_) {
      f_.Sub(m_, t.X, zz_);
      f_.Add(zz_, t.X, zz_);
      f_.Mul(m_, m_, zz_);
      f_.Add(u_, m_, m_);
      f_.Add(m_, u_, m_);  // M = 3·(X − Z²)·(X + Z²) = 3·X² + A·Z⁴
    } else {
      f_.Mul(m_, t.X, t.X);
      f_.Add(u_, m_, m_);
      f_.Add(u_, u_, m_);
      f_.Mul(zz_, zz_, zz_);
      f_.Mul(zz_, zz_, a_);
      f_.Add(m_, u_, zz_);  // M = 3·X² + A·Z⁴
    }
    f_.Mul(t.Z, t.Y, t.Z);
    f_.Add(t.Z, t.Z, t.Z);  // Z3 = 2·Y·Z
    f_.Mul(t.X, m_, m_);
    f_.Sub(t.X, t.X, s_);
    f_.Sub(t.X, t.X, s_);  // X3 = M² − 2S
    f_.Mul(yy_, yy_, yy_);
    f_.Add(yy_, yy_, yy_);
    f_.Add(yy_, yy_, yy_);
    f_.Add(yy_, yy_, yy_);
    f_.Sub(s_, s_, t.X);
    f_.Mul(t.Y, m_, s_);
    f_.Sub(t.Y, t.Y, yy_);  // Y3 = M·(S − X3) − 8·Y⁴
    return !Field::IsZero(t.Z);
  }

  // r += t; equal points are doubled as the affine algorithm does; false when the x
  // coordinates agree but the points differ.
  bool Add(Jac& r, const Jac& t) {
    f_.Mul(z1z1_, r.Z, r.Z);
    f_.Mul(z2z2_, t.Z, t.Z);
    f_.Mul(u1_, r.X, z2z2_);
    f_.Mul(u2_, t.X, z1z1_);
    f_.Mul(s1_, r.Y, t.Z);
    f_.Mul(s1_, s1_, z2z2_);
    f_.Mul(s2_, t.Y, r.Z);
    f_.Mul(s2_, s2_, z1z1_);
    f_.Sub(h_, u2_, u1_);
    f_.Sub(rr_, s2_, s1_);
    if (Field::IsZero(h_)) return Field::IsZero(rr_) && Double(r);
    f_.Mul(hh_, h_, h_);
    f_.Mul(hhh_, h_, hh_);
    f_.Mul(v_, u1_, hh_);
    f_.Mul(r.X, rr_, rr_);
    f_.Sub(r.X, r.X, hhh_);
    f_.Sub(r.X, r.X, v_);
    f_.Sub(r.X, r.X, v_);  // X3 = r² − H³ − 2V
    f_.Sub(v_, v_, r.X);
    f_.Mul(r.Y, rr_, v_);
    f_.Mul(s1_, s1_, hhh_);
    f_.Sub(r.Y, r.Y, s1_);  // Y3 = r·(V − X3) − S1·H³
    f_.Mul(r.Z, r.Z, t.Z);
    f_.Mul(r.Z, r.Z, h_);  // Z3 = Z1·Z2·H
    return true;
  }

 private:
  const Field& f_;
  const Fe& a_;
  bool a_minus3_;
  Fe yy_, zz_, s_, m_, u_, z1z1_, z2z2_, u1_, u2_, s1_, s2_, h_, rr_, hh_, hhh_, v_;
};

bool Reduced(const Int& v, const Int& p) { return v.Sign() >= 0 && v < p; }

}  // namespace

std::optional<Point> JacobianExp(const Curve& c, const Int& degree, const Int& x, const Int& y) {
  Field f;
  if (!f.Init(c.P) || !Reduced(x, c.P) || !Reduced(y, c.P)) return std::nullopt;
  Int a = c.A, a3;
  mpz_mod(a.get(), a.get(), c.P.get());
  mpz_add_ui(a3.get(), a.get(), 3);
  Fe am = f.To(a);
  Worker w(f, am, a3 == c.P);

  Jac r{f.To(x), f.To(y), f.One()};
  Jac t = r;
  Int n = degree;
  mpz_sub_ui(n.get(), n.get(), 1);
  size_t bits = n.BitLen();
  for (size_t i = 0; i < bits; ++i) {
    if (mpz_tstbit(n.get(), i) && !w.Add(r, t)) return std::nullopt;
    if (i + 1 < bits && !w.Double(t)) return std::nullopt;
  }

  // x = X/Z², y = Y/Z³
  Int z = f.From(r.Z), zi;
  if (mpz_invert(zi.get(), z.get(), c.P.get()) == 0) return std::nullopt;
  Fe zinv = f.To(zi), zinv2, zinv3, out_x, out_y;
  f.Mul(zinv2, zinv, zinv);
  f.Mul(zinv3, zinv2, zinv);
  f.Mul(out_x, r.X, zinv2);
  f.Mul(out_y, r.Y, zinv3);
  return Point{f.From(out_x), f.From(out_y)};
}

}  // namespace varkoll::crypto::uzdst::signature::uzdst10922009a2::detail
