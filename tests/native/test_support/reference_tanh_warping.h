#pragma once

// The sum-of-tanh warping written out directly from its definition, with
// plain means, as an independent reference for the warper and the models
// that use it.

#include <cmath>
#include <cstddef>
#include <vector>

namespace test_support {

struct reference_warping {
  std::vector<double> parameters;  // (a, b, c) step by step
  std::vector<double> training;    // normalized training targets

  std::size_t num_steps() const { return parameters.size() / 3; }
  double a(std::size_t j) const { return parameters[3 * j]; }
  double b(std::size_t j) const { return parameters[3 * j + 1]; }
  double c(std::size_t j) const { return parameters[3 * j + 2]; }

  double offset(std::size_t j) const {
    double sum = 0.0;
    for (const double z : training) sum += std::tanh(b(j) * b(j) * (z + c(j)));
    return sum / static_cast<double>(training.size());
  }
  double latent(double z) const {
    double f = z;
    for (std::size_t j = 0; j < num_steps(); ++j) {
      f += a(j) * a(j) * (std::tanh(b(j) * b(j) * (z + c(j))) - offset(j));
    }
    return f;
  }
  double slope(double z) const {
    double d = 1.0;
    for (std::size_t j = 0; j < num_steps(); ++j) {
      const double t = std::tanh(b(j) * b(j) * (z + c(j)));
      d += a(j) * a(j) * b(j) * b(j) * (1.0 - t * t);
    }
    return d;
  }
};

}  // namespace test_support
