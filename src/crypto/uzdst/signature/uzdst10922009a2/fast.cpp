#include "crypto/uzdst/signature/uzdst10922009a2/fast.h"

#include <map>
#include <string>

namespace varkoll::crypto::uzdst::signature::uzdst10922009a2::detail {

namespace {

constexpr size_t kWindowBits = 6;
constexpr size_t kRow = 32;  // multiples 1..2^(kWindowBits−1) per window
constexpr int kNafWidth = 5;
constexpr size_t kNafPoints = 8;  // P, 3P, .., 15P
constexpr size_t kMaxRemembered = 16;

struct Jac {  // (X/Z², Y/Z³)
  Fe X, Y, Z;
};
struct Proj {  // (X/Z, Y/Z), the neutral point (0 : 1 : 0)
  Fe X, Y, Z;
};

// Point arithmetic over one field. The Jacobian operations report an exceptional step
// (a doubling of a point with y = 0, a sum that is the neutral point) by returning false;
// the projective addition is complete on a curve of odd order and never needs to.
template <class F>
class Arith {
 public:
  // a and b reduced modulo P
  Arith(const F& f, const Int& a, const Int& b, bool a_minus3) : f(f), a_minus3_(a_minus3) {
    a_ = f.To(a);
    b_ = f.To(b);
    f.Add(b3_, b_, b_);
    f.Add(b3_, b3_, b_);
  }

  const F& f;

  bool OnCurve(const Fe& x, const Fe& y) const {
    Fe l, r;
    f.Sqr(l, y);
    f.Sqr(r, x);
    f.Add(r, r, a_);
    f.Mul(r, r, x);
    f.Add(r, r, b_);
    return F::Equal(l, r);
  }

  bool Double(Jac& r, const Jac& p) const {
    if (F::IsZero(p.Y)) return false;
    Fe yy, zz, s, m, t, u;
    f.Sqr(yy, p.Y);
    f.Sqr(zz, p.Z);
    f.Mul(s, p.X, yy);
    f.Add(s, s, s);
    f.Add(s, s, s);  // S = 4·X·Y²
    if (a_minus3_) {
      f.Sub(t, p.X, zz);
      f.Add(u, p.X, zz);
      f.Mul(m, t, u);
      f.Add(t, m, m);
      f.Add(m, t, m);  // M = 3·(X − Z²)·(X + Z²)
    } else {
      f.Sqr(t, p.X);
      f.Add(m, t, t);
      f.Add(m, m, t);
      f.Sqr(u, zz);
      f.Mul(u, u, a_);
      f.Add(m, m, u);  // M = 3·X² + a·Z⁴
    }
    f.Mul(r.Z, p.Y, p.Z);
    f.Add(r.Z, r.Z, r.Z);  // Z3 = 2·Y·Z
    f.Sqr(t, m);
    f.Sub(t, t, s);
    f.Sub(r.X, t, s);  // X3 = M² − 2S
    f.Sqr(yy, yy);
    f.Add(yy, yy, yy);
    f.Add(yy, yy, yy);
    f.Add(yy, yy, yy);
    f.Sub(s, s, r.X);
    f.Mul(t, m, s);
    f.Sub(r.Y, t, yy);  // Y3 = M·(S − X3) − 8·Y⁴
    return true;
  }

  // r = p + q (r may be p).
  bool Add(Jac& r, const Jac& p, const Jac& q) const {
    Fe z1z1, z2z2, u1, u2, s1, s2, h, rr, hh, hhh, v, t;
    f.Sqr(z1z1, p.Z);
    f.Sqr(z2z2, q.Z);
    f.Mul(u1, p.X, z2z2);
    f.Mul(u2, q.X, z1z1);
    f.Mul(s1, p.Y, q.Z);
    f.Mul(s1, s1, z2z2);
    f.Mul(s2, q.Y, p.Z);
    f.Mul(s2, s2, z1z1);
    f.Sub(h, u2, u1);
    f.Sub(rr, s2, s1);
    if (F::IsZero(h)) return F::IsZero(rr) && Double(r, p);
    f.Sqr(hh, h);
    f.Mul(hhh, h, hh);
    f.Mul(v, u1, hh);
    f.Mul(t, p.Z, q.Z);
    f.Mul(r.Z, t, h);  // Z3 = Z1·Z2·H
    f.Sqr(t, rr);
    f.Sub(t, t, hhh);
    f.Sub(t, t, v);
    f.Sub(r.X, t, v);  // X3 = r² − H³ − 2V
    f.Sub(v, v, r.X);
    f.Mul(t, rr, v);
    f.Mul(s1, s1, hhh);
    f.Sub(r.Y, t, s1);  // Y3 = r·(V − X3) − S1·H³
    return true;
  }

  // r = p + (q.x, q.y) (r may be p).
  bool AddAffine(Jac& r, const Jac& p, const Affine& q) const {
    Fe z1z1, u2, s2, h, rr, hh, hhh, v, t;
    f.Sqr(z1z1, p.Z);
    f.Mul(u2, q.x, z1z1);
    f.Mul(s2, q.y, p.Z);
    f.Mul(s2, s2, z1z1);
    f.Sub(h, u2, p.X);
    f.Sub(rr, s2, p.Y);
    if (F::IsZero(h)) return F::IsZero(rr) && Double(r, p);
    f.Sqr(hh, h);
    f.Mul(hhh, h, hh);
    f.Mul(v, p.X, hh);
    f.Mul(r.Z, p.Z, h);  // Z3 = Z1·H
    f.Mul(t, p.Y, hhh);  // Y1·H³, before Y is overwritten
    Fe x3;
    f.Sqr(x3, rr);
    f.Sub(x3, x3, hhh);
    f.Sub(x3, x3, v);
    f.Sub(x3, x3, v);  // X3 = r² − H³ − 2V
    f.Sub(v, v, x3);
    f.Mul(hh, rr, v);
    f.Sub(r.Y, hh, t);  // Y3 = r·(V − X3) − Y1·H³
    r.X = x3;
    return true;
  }

  // r = p + (q.x, q.y), projective, complete for any p including the neutral point: the
  // addition law for short Weierstrass curves of Renes, Costello and Batina (2016), with
  // Z2 = 1. Straight-line code: the same operations whatever the values.
  void CompleteAdd(Proj& r, const Proj& p, const Affine& q) const {
    Fe t0, t1, t2, t3, t4, t5, x3, y3, z3;
    f.Mul(t0, p.X, q.x);
    f.Mul(t1, p.Y, q.y);
    t2 = p.Z;
    f.Add(t3, p.X, p.Y);
    f.Add(t4, q.x, q.y);
    f.Mul(t3, t3, t4);
    f.Add(t4, t0, t1);
    f.Sub(t3, t3, t4);
    f.Mul(t4, q.x, p.Z);
    f.Add(t4, t4, p.X);  // X1 + X2·Z1
    f.Mul(t5, q.y, p.Z);
    f.Add(t5, t5, p.Y);  // Y1 + Y2·Z1
    f.Mul(z3, a_, t4);
    f.Mul(x3, b3_, t2);
    f.Add(z3, x3, z3);
    f.Sub(x3, t1, z3);
    f.Add(z3, t1, z3);
    f.Mul(y3, x3, z3);
    f.Add(t1, t0, t0);
    f.Add(t1, t1, t0);
    f.Mul(t2, a_, t2);
    f.Mul(t4, b3_, t4);
    f.Add(t1, t1, t2);
    f.Sub(t2, t0, t2);
    f.Mul(t2, a_, t2);
    f.Add(t4, t4, t2);
    f.Mul(t0, t1, t4);
    f.Add(y3, y3, t0);
    f.Mul(t0, t5, t4);
    f.Mul(x3, t3, x3);
    f.Sub(x3, x3, t0);
    f.Mul(t0, t3, t1);
    f.Mul(z3, t5, z3);
    f.Add(z3, z3, t0);
    r = {x3, y3, z3};
  }

  // a^(P−2) = a⁻¹ for a ≠ 0, by fixed four-bit windows of the public exponent.
  Fe Invert(const Fe& a) const {
    Fe pow[16];
    pow[0] = f.One();
    pow[1] = a;
    for (size_t i = 2; i < 16; ++i) f.Mul(pow[i], pow[i - 1], a);
    Fe e = f.P();
    e[0] -= 2;  // P is odd and above 2: no borrow
    Fe r = f.One();
    for (int nib = 63; nib >= 0; --nib) {
      for (int s = 0; s < 4; ++s) f.Sqr(r, r);
      size_t d = (e[nib / 16] >> (4 * (nib % 16))) & 15;
      f.Mul(r, r, pow[d]);
    }
    return r;
  }

 private:
  Fe a_, b_, b3_;
  bool a_minus3_;
};

// Six bits of k starting at bit pos (k is four limbs).
uint64_t Window(const Fe& k, size_t pos) {
  size_t limb = pos / 64, shift = pos % 64;
  uint64_t v = k[limb] >> shift;
  if (shift + kWindowBits > 64 && limb + 1 < 4) v |= k[limb + 1] << (64 - shift);
  return v & ((1u << kWindowBits) - 1);
}

// k as signed digits, one per window, each in −32..32: k = Σ d_j·2^(6j). The same
// operations whatever k is.
void Recode(const Fe& k, size_t windows, int* digits) {
  uint64_t carry = 0;
  for (size_t j = 0; j < windows; ++j) {
    uint64_t v = Window(k, j * kWindowBits) + carry;
    if (j + 1 == windows) {  // the top window holds at most 32 and needs no carry out
      digits[j] = static_cast<int>(v);
      break;
    }
    carry = (v + kRow) >> kWindowBits;
    digits[j] = static_cast<int>(v) - static_cast<int>(carry << kWindowBits);
  }
}

// Width-5 non-adjacent form of k (below 2^256): digits odd in −15..15 or zero, least
// significant first; returns their count.
size_t Naf(const Fe& k, int8_t* digits) {
  uint64_t n[5] = {k[0], k[1], k[2], k[3], 0};
  size_t count = 0;
  auto nonzero = [&] { return (n[0] | n[1] | n[2] | n[3] | n[4]) != 0; };
  while (nonzero()) {
    int d = 0;
    if (n[0] & 1) {
      d = static_cast<int>(n[0] & ((1u << kNafWidth) - 1));
      if (d >= (1 << (kNafWidth - 1))) d -= 1 << kNafWidth;
      // n −= d
      if (d > 0) {
        u128 c = u128(n[0]) - uint64_t(d);
        n[0] = uint64_t(c);
        for (size_t i = 1; i < 5 && (c >> 64); ++i) {
          c = u128(n[i]) - 1;
          n[i] = uint64_t(c);
        }
      } else {
        u128 c = u128(n[0]) + uint64_t(-d);
        n[0] = uint64_t(c);
        for (size_t i = 1; i < 5 && (c >> 64); ++i) {
          c = u128(n[i]) + 1;
          n[i] = uint64_t(c);
        }
      }
    }
    digits[count++] = static_cast<int8_t>(d);
    for (size_t i = 0; i < 4; ++i) n[i] = (n[i] >> 1) | (n[i + 1] << 63);
    n[4] >>= 1;
  }
  return count;
}

// Every point to affine with one inversion (none of them at infinity); prefix is scratch of
// n elements. The variable-time inversion of GMP is used: the points are public.
template <class F>
bool Normalise(const F& f, const Jac* in, Affine* out, Fe* prefix, size_t n, const Int& p) {
  Fe acc = f.One();
  for (size_t i = 0; i < n; ++i) {
    if (F::IsZero(in[i].Z)) return false;
    prefix[i] = acc;
    f.Mul(acc, acc, in[i].Z);
  }
  Int v = f.From(acc), vi;
  if (mpz_invert(vi.get(), v.get(), p.get()) == 0) return false;
  Fe inv = f.To(vi);
  for (size_t i = n; i-- > 0;) {
    Fe zi, zi2, zi3;
    f.Mul(zi, inv, prefix[i]);  // 1/Z_i
    f.Mul(inv, inv, in[i].Z);   // 1/(Z_0..Z_{i−1})
    f.Sqr(zi2, zi);
    f.Mul(zi3, zi2, zi);
    f.Mul(out[i].x, in[i].X, zi2);
    f.Mul(out[i].y, in[i].Y, zi3);
  }
  return true;
}

bool Reduced(const Int& v, const Int& p) { return v.Sign() >= 0 && v < p; }

// The c of P = 2^bit ± c, when it is below limit.
std::optional<uint64_t> SmallOffset(const Int& p, unsigned bit, bool minus, uint64_t limit) {
  Int two, d;
  mpz_setbit(two.get(), bit);
  if (minus) {
    mpz_sub(d.get(), two.get(), p.get());
  } else {
    mpz_sub(d.get(), p.get(), two.get());
  }
  if (d.Sign() <= 0 || mpz_cmp_ui(d.get(), limit) >= 0) return std::nullopt;
  return mpz_get_ui(d.get());
}

}  // namespace

Fast::Fast(const Int& p, const Int& q, const Int& a, const Int& b, const Int& bx, const Int& by)
    : p_(p), q_(q), a_(a), b_(b), bx_(bx), by_(by) {
  if (mpz_cmp_ui(p.get(), 3) <= 0 || mpz_even_p(p.get()) || p.BitLen() > 256) return;
  mpz_mod(a_.get(), a_.get(), p.get());
  mpz_mod(b_.get(), b_.get(), p.get());
  if (auto c = SmallOffset(p, 256, true, uint64_t{1} << 32)) {
    field_.emplace<MinusField>(p, *c);
  } else if (auto c2 = SmallOffset(p, 255, false, uint64_t{1} << 16)) {
    field_.emplace<PlusField>(p, *c2);
  } else {
    field_.emplace<MontField>(p);
  }
  Int a3 = a_;
  mpz_add_ui(a3.get(), a3.get(), 3);
  a_minus3_ = a3 == p;
  windows_ = q.BitLen() / kWindowBits + 1;
}

const char* Fast::Reduction() const {
  switch (field_.index()) {
    case 1:
      return "montgomery";
    case 2:
      return "2^256-c";
    case 3:
      return "2^255+c";
    default:
      return "none";
  }
}

std::shared_ptr<const Fast> Fast::For(const Int& p, const Int& q, const Int& a, const Int& b, const Int& bx,
                                      const Int& by) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const Fast>> remembered;
  std::string key;
  for (const Int* v : {&p, &q, &a, &b, &bx, &by}) {
    char buf[80];
    if (mpz_sizeinbase(v->get(), 16) + 2 > sizeof buf) return std::make_shared<const Fast>(p, q, a, b, bx, by);
    mpz_get_str(buf, 16, v->get());
    key += buf;
    key += ':';
  }
  std::lock_guard<std::mutex> lock(mu);
  auto it = remembered.find(key);
  if (it != remembered.end()) return it->second;
  auto made = std::make_shared<const Fast>(p, q, a, b, bx, by);
  if (remembered.size() < kMaxRemembered) remembered.emplace(key, made);
  return made;
}

bool Fast::PrimeOrder() const {
  std::call_once(once_, [this] { Prepare(); });
  return prime_order_;
}

void Fast::Prepare() const {
  std::visit(
      [this](const auto& f) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(f)>, std::monostate>) prime_order_ = PrepareWith(f);
      },
      field_);
}

template <class F>
bool Fast::PrepareWith(const F& f) const {
  if (q_.BitLen() < 8 || q_.BitLen() > 256 || mpz_even_p(q_.get())) return false;
  if (mpz_probab_prime_p(p_.get(), 40) == 0 || mpz_probab_prime_p(q_.get(), 40) == 0) return false;
  if (!Reduced(bx_, p_) || !Reduced(by_, p_)) return false;
  // smooth: 4A³ + 27B² ≠ 0 (mod P)
  Int disc, t;
  mpz_powm_ui(disc.get(), a_.get(), 3, p_.get());
  mpz_mul_ui(disc.get(), disc.get(), 4);
  mpz_mul(t.get(), b_.get(), b_.get());
  mpz_addmul_ui(disc.get(), t.get(), 27);
  mpz_mod(disc.get(), disc.get(), p_.get());
  if (disc.IsZero()) return false;
  // #E ≤ P + 1 + 2√P < 2Q: a multiple of Q that small is Q itself
  Int bound;
  mpz_sqrt(bound.get(), p_.get());
  mpz_add_ui(bound.get(), bound.get(), 1);
  mpz_mul_2exp(bound.get(), bound.get(), 1);
  mpz_add(bound.get(), bound.get(), p_.get());
  mpz_add_ui(bound.get(), bound.get(), 1);
  mpz_mul_2exp(t.get(), q_.get(), 1);
  if (t <= bound) return false;

  Arith<F> ar(f, a_, b_, a_minus3_);
  const Affine g{f.To(bx_), f.To(by_)};
  if (!ar.OnCurve(g.x, g.y)) return false;

  // (Q − 1)·G must be −G, by exact group steps
  Int qm1 = q_;
  mpz_sub_ui(qm1.get(), qm1.get(), 1);
  Jac acc{g.x, g.y, f.One()};
  for (size_t i = qm1.BitLen() - 1; i-- > 0;) {
    if (!ar.Double(acc, acc)) return false;
    if (mpz_tstbit(qm1.get(), i) && !ar.AddAffine(acc, acc, g)) return false;
  }
  Affine last;
  Fe scratch;
  if (!Normalise(f, &acc, &last, &scratch, 1, p_)) return false;
  Fe negy;
  f.Neg(negy, g.y);
  if (!F::Equal(last.x, g.x) || !F::Equal(last.y, negy)) return false;

  // row j: i·2^(6j)·G for i = 1..32
  std::vector<Jac> rows;
  rows.reserve(windows_ * kRow);
  Jac base{g.x, g.y, f.One()};
  for (size_t j = 0; j < windows_; ++j) {
    Jac m = base;
    rows.push_back(m);
    for (size_t i = 2; i <= kRow; ++i) {
      if (!ar.Add(m, m, base)) return false;
      rows.push_back(m);
    }
    for (size_t s = 0; s < kWindowBits; ++s) {
      if (!ar.Double(base, base)) return false;
    }
  }
  std::vector<Fe> prefix(rows.size());
  table_.resize(rows.size());
  return Normalise(f, rows.data(), table_.data(), prefix.data(), rows.size(), p_);
}

std::pair<Int, Int> Fast::BaseMultiple(const Int& k) const {
  return std::visit(
      [&](const auto& f) -> std::pair<Int, Int> {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, std::monostate>) {
          return {};
        } else {
          Arith<F> ar(f, a_, b_, a_minus3_);
          const Fe kl = ToLimbs(k);
          int digits[256 / kWindowBits + 1];
          Recode(kl, windows_, digits);
          Proj acc{Fe{}, f.One(), Fe{}};
          for (size_t j = 0; j < windows_; ++j) {
            const int d = digits[j];
            const uint64_t neg = 0 - (uint64_t(uint32_t(d)) >> 31);
            const uint64_t mag = (uint64_t(int64_t(d)) ^ neg) - neg;
            Affine t{};
            const Affine* row = &table_[j * kRow];
            for (size_t i = 0; i < kRow; ++i) {
              const uint64_t hit = ZeroMask(mag ^ (i + 1));
              Select(t.x, row[i].x, hit);
              Select(t.y, row[i].y, hit);
            }
            Fe ny;
            f.Neg(ny, t.y);
            Select(t.y, ny, neg);
            Proj sum;
            ar.CompleteAdd(sum, acc, t);
            const uint64_t use = ~ZeroMask(mag);
            Select(acc.X, sum.X, use);
            Select(acc.Y, sum.Y, use);
            Select(acc.Z, sum.Z, use);
          }
          Fe zi = ar.Invert(acc.Z), x, y;
          f.Mul(x, acc.X, zi);
          f.Mul(y, acc.Y, zi);
          return {f.From(x), f.From(y)};
        }
      },
      field_);
}

std::optional<std::pair<Int, Int>> Fast::ChainExp(const Int& degree, const Int& x, const Int& y) const {
  if (!Reduced(x, p_) || !Reduced(y, p_)) return std::nullopt;
  return std::visit(
      [&](const auto& f) -> std::optional<std::pair<Int, Int>> {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, std::monostate>) {
          return std::nullopt;
        } else {
          Arith<F> ar(f, a_, b_, a_minus3_);
          Jac r{f.To(x), f.To(y), f.One()};
          Jac t = r;
          Int n = degree;
          mpz_sub_ui(n.get(), n.get(), 1);
          const size_t bits = n.BitLen();
          for (size_t i = 0; i < bits; ++i) {
            if (mpz_tstbit(n.get(), i) && !ar.Add(r, r, t)) return std::nullopt;
            if (i + 1 < bits && !ar.Double(t, t)) return std::nullopt;
          }
          // x = X/Z², y = Y/Z³; P need not be prime here, so the inverse may not exist
          Int z = f.From(r.Z), zi;
          if (mpz_invert(zi.get(), z.get(), p_.get()) == 0) return std::nullopt;
          Fe zinv = f.To(zi), zinv2, zinv3, ox, oy;
          f.Sqr(zinv2, zinv);
          f.Mul(zinv3, zinv2, zinv);
          f.Mul(ox, r.X, zinv2);
          f.Mul(oy, r.Y, zinv3);
          return std::pair{f.From(ox), f.From(oy)};
        }
      },
      field_);
}

std::optional<bool> Fast::VerifyCheck(const Int& z1, const Int& z2, const Int& x, const Int& y,
                                      const Int& r) const {
  if (!Reduced(x, p_) || !Reduced(y, p_)) return std::nullopt;
  return std::visit(
      [&](const auto& f) -> std::optional<bool> {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, std::monostate>) {
          return std::nullopt;
        } else {
          Arith<F> ar(f, a_, b_, a_minus3_);
                  const Affine pt{f.To(x), f.To(y)};
          if (!ar.OnCurve(pt.x, pt.y)) return std::nullopt;

          // z1·G from the table, window by window
          Jac x1{};
          bool started = false;
          int digits[256 / kWindowBits + 1];
          Recode(ToLimbs(z1), windows_, digits);
          for (size_t j = 0; j < windows_; ++j) {
            int d = digits[j];
            if (d == 0) continue;
            Affine t = table_[j * kRow + size_t(d < 0 ? -d : d) - 1];
            if (d < 0) f.Neg(t.y, t.y);
            if (!started) {
              x1 = {t.x, t.y, f.One()};
              started = true;
            } else if (!ar.AddAffine(x1, x1, t)) {
              return std::nullopt;
            }
          }
          if (!started) return std::nullopt;

          // z2·(x, y) by width-5 NAF over P, 3P, .., 15P
          Jac odd[kNafPoints], twice;
          odd[0] = {pt.x, pt.y, f.One()};
          if (!ar.Double(twice, odd[0])) return std::nullopt;
          for (size_t i = 1; i < kNafPoints; ++i) {
            if (!ar.Add(odd[i], odd[i - 1], twice)) return std::nullopt;
          }
          Affine odd_affine[kNafPoints];
          Fe scratch[kNafPoints];
          if (!Normalise(f, odd, odd_affine, scratch, kNafPoints, p_)) return std::nullopt;
          int8_t naf[260];
          size_t n = Naf(ToLimbs(z2), naf);
          if (n == 0) return std::nullopt;
          auto entry = [&](int d) {
            Affine t = odd_affine[size_t(d < 0 ? -d : d) / 2];
            if (d < 0) f.Neg(t.y, t.y);
            return t;
          };
          const Affine top = entry(naf[n - 1]);
          Jac x2{top.x, top.y, f.One()};
          for (size_t i = n - 1; i-- > 0;) {
            if (!ar.Double(x2, x2)) return std::nullopt;
            if (naf[i] != 0 && !ar.AddAffine(x2, x2, entry(naf[i]))) return std::nullopt;
          }

          Fe z1z1, z2z2, u1, u2;
          f.Sqr(z1z1, x1.Z);
          f.Sqr(z2z2, x2.Z);
          f.Mul(u1, x1.X, z2z2);
          f.Mul(u2, x2.X, z1z1);
          Int sum_x;
          if (F::Equal(u1, u2)) {
            // equal x: the slope's denominator is zero, taken as a zero inverse, and the sum's
            // x is −x1 − x2
            Fe zi = ar.Invert(x1.Z), zi2, ax;
            f.Sqr(zi2, zi);
            f.Mul(ax, x1.X, zi2);
            f.Add(ax, ax, ax);
            f.Neg(ax, ax);
            sum_x = f.From(ax);
            mpz_mod(sum_x.get(), sum_x.get(), q_.get());
            return sum_x == r;
          }
          Jac s;
          if (!ar.Add(s, x1, x2)) return std::nullopt;
          // x = X/Z² equals r + i·Q for some i with r + i·Q < P
          Fe zz, want;
          f.Sqr(zz, s.Z);
          for (Int c = r; c < p_; mpz_add(c.get(), c.get(), q_.get())) {
            f.Mul(want, f.To(c), zz);
            if (F::Equal(want, s.X)) return true;
          }
          return false;
        }
      },
      field_);
}

}  // namespace varkoll::crypto::uzdst::signature::uzdst10922009a2::detail
