// The fast road for signing and verifying on a curve whose group is known to have prime
// order Q: fixed-limb field arithmetic with the reduction that suits the prime, a table of
// multiples of the base point made once per set of curve numbers, a constant-time fixed-base
// multiple for secret scalars and a width-5 NAF multiple for public ones. On such a curve
// the affine chain of Exp never meets a degenerate step for a degree in 2..Q−1, so the group
// arithmetic here gives its results exactly; whatever this road cannot vouch for is left to
// the affine algorithm. Internal to the package.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "crypto/uzdst/signature/uzdst10922009a2/bigint.h"
#include "crypto/uzdst/signature/uzdst10922009a2/field.h"

namespace varkoll::crypto::uzdst::signature::uzdst10922009a2::detail {

struct Affine {
  Fe x, y;
};

class Fast {
 public:
  // The shared state for a curve with these numbers: made once per distinct set of numbers
  // in the process (a small number of sets is remembered), its reduction chosen by the form
  // of P. The expensive checks and the table are made on first use.
  static std::shared_ptr<const Fast> For(const Int& p, const Int& q, const Int& a, const Int& b, const Int& bx,
                                         const Int& by);

  Fast(const Int& p, const Int& q, const Int& a, const Int& b, const Int& bx, const Int& by);

  // Q is prime, the curve is smooth, its group has exactly Q points (the Hasse bound leaves
  // no room for a cofactor) and Q·(Bx, By) is the neutral point.
  bool PrimeOrder() const;

  // k·(Bx, By) for k in 2..Q−1 (PrimeOrder only), as Exp gives it, with no branch and no
  // table index that depends on k.
  std::pair<Int, Int> BaseMultiple(const Int& k) const;

  // Whether the x that Verify forms from z1·(Bx, By) and z2·(x, y), taken mod Q, equals r
  // (z1, z2 in 2..Q−1; PrimeOrder only); none when (x, y) is not a reduced point of the
  // curve or a step is exceptional, and the affine algorithm must answer.
  std::optional<bool> VerifyCheck(const Int& z1, const Int& z2, const Int& x, const Int& y, const Int& r) const;

  // degree (at least 2) times (x, y) by the right-to-left chain of Exp, with one inversion
  // at the end; none when a step of the chain would divide by zero (or the inputs are not
  // reduced, or P does not suit the limb arithmetic), where the affine algorithm must answer.
  std::optional<std::pair<Int, Int>> ChainExp(const Int& degree, const Int& x, const Int& y) const;

  // Which reduction was chosen: "montgomery", "2^256-c", "2^255+c" or "none".
  const char* Reduction() const;

 private:
  using Field = std::variant<std::monostate, MontField, MinusField, PlusField>;

  void Prepare() const;
  template <class F>
  bool PrepareWith(const F& f) const;

  Int p_, q_, a_, b_, bx_, by_;
  Field field_;
  bool a_minus3_ = false;
  size_t windows_ = 0;  // of six bits each, enough for any scalar below Q

  mutable std::once_flag once_;
  mutable bool prime_order_ = false;
  // windows_ rows of 32 points: row j holds i·2^(6j)·(Bx, By) for i = 1..32, affine
  mutable std::vector<Affine> table_;
};

}  // namespace varkoll::crypto::uzdst::signature::uzdst10922009a2::detail
