#include "optimization/root_bracket.h"

#include <algorithm>
#include <cmath>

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

double root_bracket::safeguard(double threshold, double z) const noexcept {
  if (!is_valid()) return z;
  const double clamped = std::clamp(z, std::min(lo, hi), std::max(lo, hi));
  const double closeness =
      std::min(std::abs(hi - clamped), std::abs(lo - clamped)) / std::abs(hi - lo);
  return closeness < threshold ? lo + (hi - lo) * 0.5 : clamped;
}

}  // namespace quarn
