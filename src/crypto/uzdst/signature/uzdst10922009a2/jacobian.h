// The scalar multiple of Curve::Exp in Jacobian coordinates: the same right-to-left chain
// of additions and doublings as the affine algorithm, with one inversion at the end instead
// of one per step. Internal to the package.
#pragma once

#include <optional>

#include "crypto/uzdst/signature/uzdst10922009a2/uzdst10922009a2.h"

namespace varkoll::crypto::uzdst::signature::uzdst10922009a2::detail {

// degree (at least 2) times (x, y), or none when the affine algorithm would meet a zero
// denominator somewhere on the chain (or the inputs are not reduced modulo P); the caller
// then runs the affine algorithm, whose defined but meaningless result differs.
std::optional<Point> JacobianExp(const Curve& c, const Int& degree, const Int& x, const Int& y);

}  // namespace varkoll::crypto::uzdst::signature::uzdst10922009a2::detail
