#include "model/warped_linear_regression/gauss_hermite_rule.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace quarn::model {
namespace {

// The rule of n points starts at entry n (n - 1): n nodes, then n weights.
constexpr std::size_t table_size = max_gauss_hermite_points * (max_gauss_hermite_points + 1);
using rule_table = std::array<double, table_size>;

// The Hermite polynomials orthonormal for e^(-t^2) at t, through degree n:
// values[k] = p_k(t).
struct orthonormal_hermite {
  explicit orthonormal_hermite(long n, long double t) : degree{n} {
    values[0] = 1.0L / std::sqrt(std::sqrt(std::numbers::pi_v<long double>));
    if (n > 0) values[1] = std::sqrt(2.0L) * t * values[0];
    for (long k = 1; k < n; ++k) {
      const auto kk = static_cast<long double>(k);
      values[k + 1] = std::sqrt(2.0L / (kk + 1.0L)) * t * values[k] -
                      std::sqrt(kk / (kk + 1.0L)) * values[k - 1];
    }
  }

  long double value() const { return values[degree]; }
  long double derivative() const {
    return std::sqrt(2.0L * static_cast<long double>(degree)) * values[degree - 1];
  }
  // Christoffel's formula: w = 1 / sum_{k < n} p_k(t)^2.
  long double weight() const {
    long double sum = 0.0L;
    for (long k = 0; k < degree; ++k) sum += values[k] * values[k];
    return 1.0L / sum;
  }

  long degree;
  std::array<long double, max_gauss_hermite_points + 1> values{};
};

// The root of p_n inside a sign-change bracket: bisection, then Newton
// polishing in extended precision.
long double refine_root(long n, long double low, long double high) {
  const bool rising = orthonormal_hermite(n, low).value() < 0.0L;
  for (int i = 0; i < 80; ++i) {
    const long double middle = 0.5L * (low + high);
    if ((orthonormal_hermite(n, middle).value() < 0.0L) == rising) {
      low = middle;
    } else {
      high = middle;
    }
  }
  long double t = 0.5L * (low + high);
  for (int i = 0; i < 2; ++i) {
    const orthonormal_hermite p(n, t);
    t -= p.value() / p.derivative();
  }
  return t;
}

void fill_rule(long n, double* nodes, double* weights) {
  // The roots are symmetric about 0, which is one of them for odd n. The
  // smallest positive root is near pi / (2 sqrt(2n + 1)) > 0.15 here and
  // neighbouring roots are farther apart than the scan step, so scanning
  // from 0.05 to past the largest root (below sqrt(2n + 1)) finds each once.
  const long half = n / 2;
  const long double step = 1.0L / 256.0L;
  const long double end = std::sqrt(2.0L * static_cast<long double>(n) + 1.0L) + 1.0L;
  long found = 0;
  long double previous = 0.05L;
  for (long double t = previous + step; found < half && t < end; t += step) {
    if ((orthonormal_hermite(n, previous).value() < 0.0L) !=
        (orthonormal_hermite(n, t).value() < 0.0L)) {
      const long double root = refine_root(n, previous, t);
      const auto weight = static_cast<double>(orthonormal_hermite(n, root).weight());
      nodes[half + (n % 2) + found] = static_cast<double>(root);
      nodes[half - 1 - found] = -static_cast<double>(root);
      weights[half + (n % 2) + found] = weight;
      weights[half - 1 - found] = weight;
      ++found;
    }
    previous = t;
  }
  if (n % 2 == 1) {
    nodes[half] = 0.0;
    weights[half] = static_cast<double>(orthonormal_hermite(n, 0.0L).weight());
  }
}

rule_table build_table() {
  rule_table table{};
  for (long n = 1; n <= max_gauss_hermite_points; ++n) {
    double* rule = table.data() + n * (n - 1);
    fill_rule(n, rule, rule + n);
  }
  return table;
}

}  // namespace

std::pair<n_array_view<const double, 1>, n_array_view<const double, 1>> gauss_hermite_rule(long n) {
  static const rule_table table = build_table();
  const long points = std::clamp(n, 0L, max_gauss_hermite_points);
  const double* rule = table.data() + points * (points - 1);
  if (points == 0) return {{rule, 0}, {rule, 0}};
  return {{rule, points}, {rule + points, points}};
}

}  // namespace quarn::model
