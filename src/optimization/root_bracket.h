#pragma once

namespace quarn {

// Two points at which the residual f(z) - x has opposite signs, with those
// signs (+1 or -1, read from the sign bit, so +0 counts +1 and -0 counts -1).
// The ends may come in either order. The bracket constrains the iteration
// only while the signs differ.
struct root_bracket {
  double lo = 0.0;
  double hi = 0.0;
  double sign_lo = 1.0;
  double sign_hi = 1.0;

  root_bracket() = default;
  // From the two ends and the residuals there.
  root_bracket(double lo, double hi, double residual_lo, double residual_hi) noexcept;

  bool is_valid() const noexcept { return sign_lo * sign_hi == -1.0; }

  // Whether no double lies strictly between the ends (never with a NaN
  // end): no narrower bracket exists.
  bool is_collapsed() const noexcept;

  // Narrows the bracket with the point z whose residual is r: z replaces the
  // end whose residual has the other sign.
  void update(double z, double r) noexcept;

  // Halfway between the ends, also when their difference overflows.
  double midpoint() const noexcept;

  // z clamped into the bracket, or its midpoint when the clamped point lies
  // within a relative `threshold` of either end or z is NaN; z itself when
  // the bracket is not valid.
  double safeguard(double threshold, double z) const noexcept;
};

}  // namespace quarn
