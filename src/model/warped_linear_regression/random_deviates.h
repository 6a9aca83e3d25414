#pragma once

// The random draws of the warped model, written out so that every platform
// makes the same sequence from a std::mt19937 seeded with 0.

#include <cmath>
#include <random>

namespace quarn::model::warped_linear_regression_detail {

// A uniform value in [0, 1) from two 32-bit outputs, the first one low.
inline double uniform_deviate(std::mt19937& engine) {
  const double low = static_cast<double>(engine());
  const double high = static_cast<double>(engine());
  const double u = (low + high * 0x1p32) / 0x1p64;
  return u < 1.0 ? u : 1.0 - 0x1p-53;
}

// Standard normal deviates by the polar method; each accepted pair yields two
// deviates, the second one kept for the next call.
class standard_normal_deviates {
 public:
  double operator()(std::mt19937& engine) {
    if (has_saved_) {
      has_saved_ = false;
      return saved_;
    }
    double v1 = 0.0;
    double v2 = 0.0;
    double s = 0.0;
    do {
      v1 = 2.0 * uniform_deviate(engine) - 1.0;
      v2 = 2.0 * uniform_deviate(engine) - 1.0;
      s = v1 * v1 + v2 * v2;
    } while (s > 1.0 || s == 0.0);
    const double m = std::sqrt(-2.0 * std::log(s) / s);
    saved_ = v1 * m;
    has_saved_ = true;
    return v2 * m;
  }

 private:
  double saved_ = 0.0;
  bool has_saved_ = false;
};

}  // namespace quarn::model::warped_linear_regression_detail
