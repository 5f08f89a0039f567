#include "crypto/uzdst/signature/uzdst10922009a2/jacobian.h"

namespace varkoll::crypto::uzdst::signature::uzdst10922009a2::detail {

namespace {

struct Jac {
  Int X, Y, Z;
};

// The working values of one multiplication; each call has its own.
class Worker {
 public:
  explicit Worker(const Curve& c) : c_(c), p_(c.P.get()) {
    Int a3 = c.A;
    mpz_add_ui(a3.get(), a3.get(), 3);
    a_minus3_ = a3 == c.P;
  }

  // r = (a · b) mod P and friends; all results in 0..P−1.
  void Mul(Int& r, const Int& a, const Int& b) {
    mpz_mul(r.get(), a.get(), b.get());
    mpz_mod(r.get(), r.get(), p_);
  }
  void Sqr(Int& r, const Int& a) { Mul(r, a, a); }
  // a, b in 0..P−1: one conditional addition instead of a division.
  void Sub(Int& r, const Int& a, const Int& b) {
    mpz_sub(r.get(), a.get(), b.get());
    if (mpz_sgn(r.get()) < 0) mpz_add(r.get(), r.get(), p_);
  }
  void MulUI(Int& r, const Int& a, unsigned long k) {
    mpz_mul_ui(r.get(), a.get(), k);
    mpz_mod(r.get(), r.get(), p_);
  }
  bool IsZero(const Int& a) const { return a.IsZero(); }

  // t = 2t; false when 2·y is zero (the affine slope would use the inverse of zero).
  bool Double(Jac& t) {
    if (IsZero(t.Y)) return false;
    if (!a_minus3_) Sqr(xx_, t.X);
    Sqr(yy_, t.Y);
    Sqr(zz_, t.Z);
    Mul(s_, t.X, yy_);
    MulUI(s_, s_, 4);  // S = 4·X·Y²
    if (a_minus3_) {
      // M = 3·X² − 3·Z⁴ = 3·(X − Z²)·(X + Z²)
      mpz_sub(m_.get(), t.X.get(), zz_.get());
      mpz_add(zz_.get(), t.X.get(), zz_.get());
      mpz_mul(m_.get(), m_.get(), zz_.get());
      mpz_mul_ui(m_.get(), m_.get(), 3);
      mpz_mod(m_.get(), m_.get(), p_);
    } else {
      Sqr(m_, zz_);
      Mul(m_, m_, c_.A);
      mpz_addmul_ui(m_.get(), xx_.get(), 3);
      mpz_mod(m_.get(), m_.get(), p_);  // M = 3·X² + A·Z⁴
    }
    Mul(t.Z, t.Y, t.Z);
    MulUI(t.Z, t.Z, 2);  // Z3 = 2·Y·Z
    Sqr(t.X, m_);
    mpz_submul_ui(t.X.get(), s_.get(), 2);
    mpz_mod(t.X.get(), t.X.get(), p_);  // X3 = M² − 2S
    Sqr(yy_, yy_);
    Sub(s_, s_, t.X);
    Mul(t.Y, m_, s_);
    mpz_submul_ui(t.Y.get(), yy_.get(), 8);
    mpz_mod(t.Y.get(), t.Y.get(), p_);  // Y3 = M·(S − X3) − 8·Y⁴
    return !IsZero(t.Z);
  }

  // r += t; equal points are doubled as the affine algorithm does; false when the x
  // coordinates agree but the points differ.
  bool Add(Jac& r, const Jac& t) {
    Sqr(z1z1_, r.Z);
    Sqr(z2z2_, t.Z);
    Mul(u1_, r.X, z2z2_);
    Mul(u2_, t.X, z1z1_);
    Mul(s1_, r.Y, t.Z);
    Mul(s1_, s1_, z2z2_);
    Mul(s2_, t.Y, r.Z);
    Mul(s2_, s2_, z1z1_);
    Sub(h_, u2_, u1_);
    Sub(rr_, s2_, s1_);
    if (IsZero(h_)) return IsZero(rr_) && Double(r);
    Sqr(hh_, h_);
    Mul(hhh_, h_, hh_);
    Mul(v_, u1_, hh_);
    Sqr(r.X, rr_);
    mpz_sub(r.X.get(), r.X.get(), hhh_.get());
    mpz_submul_ui(r.X.get(), v_.get(), 2);
    mpz_mod(r.X.get(), r.X.get(), p_);  // X3 = r² − H³ − 2V
    Sub(v_, v_, r.X);
    Mul(r.Y, rr_, v_);
    Mul(s1_, s1_, hhh_);
    Sub(r.Y, r.Y, s1_);  // Y3 = r·(V − X3) − S1·H³
    Mul(r.Z, r.Z, t.Z);
    Mul(r.Z, r.Z, h_);  // Z3 = Z1·Z2·H
    return true;
  }

  // x = X/Z², y = Y/Z³; none when Z has no inverse.
  std::optional<Point> Affine(const Jac& j) {
    if (mpz_invert(zz_.get(), j.Z.get(), p_) == 0) return std::nullopt;
    Point out;
    Sqr(m_, zz_);
    Mul(out.x, j.X, m_);
    Mul(m_, m_, zz_);
    Mul(out.y, j.Y, m_);
    return out;
  }

 private:
  const Curve& c_;
  mpz_srcptr p_;
  bool a_minus3_;
  Int xx_, yy_, zz_, s_, m_, z1z1_, z2z2_, u1_, u2_, s1_, s2_, h_, rr_, hh_, hhh_, v_;
};

bool Reduced(const Int& v, const Int& p) { return v.Sign() >= 0 && v < p; }

}  // namespace

std::optional<Point> JacobianExp(const Curve& c, const Int& degree, const Int& x, const Int& y) {
  if (!Reduced(x, c.P) || !Reduced(y, c.P)) return std::nullopt;
  Worker w(c);
  Jac r{x, y, Int(1)}, t{x, y, Int(1)};
  Int n = degree;
  mpz_sub_ui(n.get(), n.get(), 1);
  size_t bits = n.BitLen();
  for (size_t i = 0; i < bits; ++i) {
    if (mpz_tstbit(n.get(), i) && !w.Add(r, t)) return std::nullopt;
    if (i + 1 < bits && !w.Double(t)) return std::nullopt;
  }
  return w.Affine(r);
}

}  // namespace varkoll::crypto::uzdst::signature::uzdst10922009a2::detail
