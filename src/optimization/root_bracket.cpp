#include "optimization/root_bracket.h"

#include <algorithm>
#include <cmath>

#include "common/numerics.h"

namespace quarn {
namespace {

double sign_of(double r) noexcept { return std::signbit(r) ? -1.0 : 1.0; }

}  // namespace

root_bracket::root_bracket(double lo, double hi, double residual_lo, double residual_hi) noexcept
    : lo{lo}, hi{hi}, sign_lo{sign_of(residual_lo)}, sign_hi{sign_of(residual_hi)} {}

void root_bracket::update(double z, double r) noexcept {
  const double s = sign_of(r);
  if (sign_lo * s == -1.0) {
    hi = z;
    sign_hi = s;
  } else {
    lo = z;
    sign_lo = s;
  }
}

bool root_bracket::is_collapsed() const noexcept {
  return lo == hi || std::nextafter(lo, hi) == hi;
}

double root_bracket::midpoint() const noexcept {
  return is_finite(hi - lo) ? lo + (hi - lo) * 0.5 : lo * 0.5 + hi * 0.5;
}

double root_bracket::safeguard(double threshold, double z) const noexcept {
  if (!is_valid()) return z;
  // A step that is not a number lies nowhere in the bracket.
  if (std::isnan(z)) return midpoint();
  const double clamped = std::clamp(z, std::min(lo, hi), std::max(lo, hi));
  // Ends so far apart that their difference overflows are measured in
  // halves; halving is exact, and a scale of 1 leaves other brackets as
  // they are.
  const double scale = is_finite(hi - lo) ? 1.0 : 0.5;
  const double closeness =
      std::min(std::abs(hi * scale - clamped * scale), std::abs(lo * scale - clamped * scale)) /
      std::abs(hi * scale - lo * scale);
  return closeness < threshold ? midpoint() : clamped;
}

}  // namespace quarn
