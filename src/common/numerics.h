#pragma once

// Small numerical routines shared by the solvers and the models. Means and
// objective totals use Neumaier compensated summation; dot products and
// squared norms are plain left-to-right sums, and Euclidean norms are those
// sums guarded against overflow and underflow by a power-of-two scaling.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "n_array/n_array.h"

namespace quarn {

// 2^-52, the distance from 1 to the next double; the tolerances of the
// solvers are multiples of it.
inline constexpr double machine_epsilon = std::numeric_limits<double>::epsilon();

// True when |x| is at most the largest finite double, so NaN is not finite.
inline bool is_finite(double x) noexcept {
  return std::abs(x) <= std::numeric_limits<double>::max();
}

inline bool all_finite(n_array_view<const double, 1> values) noexcept {
  return std::all_of(values.begin(), values.end(), [](double v) { return is_finite(v); });
}

// A running Neumaier sum: the total is sum + compensation.
struct compensated_accumulator {
  double sum = 0.0;
  double compensation = 0.0;

  double total() const noexcept { return sum + compensation; }
};

inline void compensated_accumulate(compensated_accumulator& accumulator, double value) noexcept {
  const double t = accumulator.sum + value;
  if (std::abs(accumulator.sum) >= std::abs(value)) {
    accumulator.compensation += (accumulator.sum - t) + value;
  } else {
    accumulator.compensation += (value - t) + accumulator.sum;
  }
  accumulator.sum = t;
}

inline void compensated_accumulate(compensated_accumulator& accumulator,
                                   n_array_view<const double, 1> values) noexcept {
  for (const double v : values) compensated_accumulate(accumulator, v);
}

inline double compensated_sum(n_array_view<const double, 1> values) noexcept {
  compensated_accumulator accumulator;
  compensated_accumulate(accumulator, values);
  return accumulator.total();
}

// The largest |values[i] / unit - center / unit| (NaN entries are passed
// over). The unit is a power of two, so the divisions are exact and a unit of
// 1 gives |values[i] - center| itself.
inline double largest_deviation(n_array_view<const double, 1> values, double center,
                                double unit = 1.0) noexcept {
  const double down = 1.0 / unit;
  double largest = 0.0;
  for (const double v : values) largest = std::max(largest, std::abs(v * down - center * down));
  return largest;
}

inline double largest_magnitude(n_array_view<const double, 1> values) noexcept {
  return largest_deviation(values, 0.0);
}

// compensated_sum(values) / n, also for data whose sum would pass the largest
// double: when n values of the largest magnitude could, they are summed
// scaled down by a power of two of at least 2n, which is exact, so the mean
// keeps to rounding what the plain division gives wherever that is finite.
inline double compensated_mean(n_array_view<const double, 1> values) noexcept {
  const auto n = static_cast<double>(values.size());
  const double largest = largest_magnitude(values);
  if (!(largest > std::numeric_limits<double>::max() / n)) return compensated_sum(values) / n;
  const int exponent = std::ilogb(n) + 2;
  const double down = std::ldexp(1.0, -exponent);
  compensated_accumulator accumulator;
  for (const double v : values) compensated_accumulate(accumulator, v * down);
  return std::ldexp(accumulator.total() / n, exponent);
}

inline double dot(n_array_view<const double, 1> a, n_array_view<const double, 1> b) noexcept {
  double sum = 0.0;
  for (std::int64_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

inline double squared_norm(n_array_view<const double, 1> x) noexcept {
  double sum = 0.0;
  for (const double v : x) sum += v * v;
  return sum;
}

// sqrt(sum over i of (values[i] / unit - center / unit)^2), summed left to
// right, whatever the magnitude of the deviations; the unit is a power of
// two, 1 for the norm in the data's own units. As the reference BLAS norm
// does, the deviations are scaled before squaring when their squares could
// overflow or lose their digits to underflow; here the scale is the power of
// two that brings the largest deviation into [1, 2), found in a first pass. A
// power of two scales exactly, so the scaled sum has the same bits as the
// plain one wherever the plain one neither overflows nor underflows, and data
// of ordinary magnitude (largest deviation in [2^-450, 2^450], where 2^63
// squares sum safely) is not scaled at all. A NaN deviation gives NaN, an
// infinite one infinity.
inline double euclidean_norm_around(n_array_view<const double, 1> values, double center,
                                    double unit = 1.0) noexcept {
  const double largest = largest_deviation(values, center, unit);
  double factor = 1.0;
  if (is_finite(largest) && largest != 0.0 && (largest > 0x1p450 || largest < 0x1p-450)) {
    // 2^-1023 and 2^1022 are the extreme powers of two a double holds.
    factor = std::ldexp(1.0, std::clamp(-std::ilogb(largest), -1023, 1022));
  }
  const double down = 1.0 / unit;
  double sum = 0.0;
  for (const double v : values) {
    const double scaled = (v * down - center * down) * factor;
    sum += scaled * scaled;
  }
  return std::sqrt(sum) / factor;
}

// A norm that may pass the largest double: norm * unit, unit a power of two.
struct norm_in_unit {
  double norm;
  double unit;
};

// euclidean_norm_around(values, center) in unit 1 wherever that is finite, or
// NaN, or the values or the center are not finite. A norm of finite data
// that passes the largest double (there are too many rows for the squares of
// such values, or the deviations themselves do) is taken in the unit of the
// power of two of the largest magnitude among the values and the center:
// divided by it, every value is below 2 in magnitude, and the norm keeps its
// digits.
inline norm_in_unit euclidean_norm_in_unit(n_array_view<const double, 1> values,
                                           double center) noexcept {
  const double norm = euclidean_norm_around(values, center);
  if (!(norm > std::numeric_limits<double>::max())) return {norm, 1.0};
  const double largest = std::max(largest_magnitude(values), std::abs(center));
  if (!is_finite(largest)) return {norm, 1.0};
  const double unit = std::ldexp(1.0, std::ilogb(largest));
  return {euclidean_norm_around(values, center, unit), unit};
}

inline double euclidean_norm(n_array_view<const double, 1> x) noexcept {
  return euclidean_norm_around(x, 0.0);
}

// out[j] = compensated sum of column j / rows.
inline void column_means(n_array_view<const double, 2> matrix,
                         n_array_view<double, 1> out) noexcept {
  for (std::int64_t j = 0; j < matrix.cols(); ++j) {
    out[j] = compensated_sum(matrix.column(j)) / static_cast<double>(matrix.rows());
  }
}

// Copies the entries with row >= column of an n x n column-major matrix; the
// destination's upper triangle is left untouched.
inline void copy_lower_triangle(std::int64_t n, const double* source,
                                double* destination) noexcept {
  for (std::int64_t j = 0; j < n; ++j) {
    for (std::int64_t i = j; i < n; ++i) destination[i + j * n] = source[i + j * n];
  }
}

}  // namespace quarn
