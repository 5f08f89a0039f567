/*
 * Wraps the curve's Fast chain multiplication, turning its coordinate pair into a Point and its
 * failure into none, so Exp can fall back to AffineExp.
 */
#include "crypto/uzdst/signature/uzdst10922009a2/jacobian.h"

#include "crypto/uzdst/signature/uzdst10922009a2/fast.h"

namespace varkoll::crypto::uzdst::signature::uzdst10922009a2::detail {

std::optional<Point> JacobianExp(const Curve& c, const Int& degree, const Int& x, const Int& y) {
  auto r = c.Fast().ChainExp(degree, x, y);
  if (!r) return std::nullopt;
  return Point{std::move(r->first), std::move(r->second)};
}

}  // namespace varkoll::crypto::uzdst::signature::uzdst10922009a2::detail
