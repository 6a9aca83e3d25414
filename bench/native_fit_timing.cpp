// Times the native fits with the settings the Python module functions use,
// on data written by bench/bench.py, so that the benchmark can set the time
// of a Python fit call beside the time of the fit alone.
//
// Usage: native_fit_timing FIT DATA_FILE RUNS
//   FIT        ridge-loocv, ridge-gcv, logistic-l2, logistic-l1 or
//              logistic-elasticnet
//   DATA_FILE  two little-endian 64-bit integers n and p, then the n x p
//              features as column-major doubles, then the n targets
//   RUNS       how many times the fit is timed
// Prints one line: the median seconds of a fit and the first hyperparameter
// of the last fit.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "model/elastic_regularizer.h"
#include "model/lasso_regularizer.h"
#include "model/linear_linked_regression/fit_linear_linked_regression.h"
#include "model/ridge_regression/ridge_regression_model_descriptor.h"
#include "model/ridge_regularizer.h"
#include "model/variable_mapping.h"
#include "n_array/n_array.h"
#include "optimization/trust_region_optimizer.h"

namespace {

using namespace quarn;

// The module functions' default tolerance, for both optimizer tolerances.
constexpr double tolerance = 1e-4;
// Where the Python model switches the lasso and elastic-net penalties to
// their polynomial.
constexpr double smoothing_threshold = 0.01;

struct data_set {
  n_array<double, 2> features;
  n_array<double, 1> target;
};

template <class T>
void read_values(std::ifstream& in, T* values, std::int64_t count) {
  in.read(reinterpret_cast<char*>(values), static_cast<std::streamsize>(count * sizeof(T)));
  if (!in) throw std::runtime_error{"data file too short"};
}

data_set read_data(const std::string& path) {
  std::ifstream in{path, std::ios::binary};
  if (!in) throw std::runtime_error{"cannot open " + path};
  std::int64_t shape[2];
  read_values(in, shape, 2);
  data_set data{n_array<double, 2>{shape[0], shape[1]}, n_array<double, 1>{shape[0]}};
  read_values(in, data.features.data(), data.features.size());
  read_values(in, data.target.data(), data.target.size());
  return data;
}

std::unique_ptr<trust_region_optimizer> make_optimizer() {
  return make_trust_region_optimizer({.tolerance = tolerance, .tolerance2 = tolerance});
}

// RidgeRegressionModel(score=...) with grouping "all", an intercept and
// normalization, fitted once; returns the chosen regularization.
double fit_ridge(model::ridge_regression_objective_mode mode, const data_set& data) {
  model::ridge_regression_model_options options;
  options.objective_mode = mode;
  options.grouping_mode = model::regularization_grouping_mode::all;
  options.normalization = {.center_target = false,
                           .center_features = true,
                           .with_bias = true,
                           .rescale_target = true,
                           .rescale_features = true};
  options.regularize_bias = false;
  options.optimizer = make_optimizer();
  const model::ridge_regression_model_descriptor descriptor{std::move(options)};
  const model::ridge_regression_model fitted = descriptor.fit(data.target, {}, data.features);
  return fitted.regularization()[0];
}

enum class logistic_penalty { l2, l1, elasticnet };

// LogisticRegressionModel(penalty=...) with an intercept and normalization,
// fitted once; returns the chosen hyperparameter.
double fit_logistic(logistic_penalty penalty, const data_set& data) {
  model::linear_linked_regression_model_options options;
  options.hyperparameter_optimizer = make_optimizer();
  options.weight_optimizer = make_optimizer();
  options.center_features = true;
  options.with_bias = true;
  options.rescale_features = true;
  options.regularize_bias = false;
  options.num_classes = 2;

  // Every feature in group 0, the bias unpenalized.
  std::vector<model::variable_assignment> assignments(
      static_cast<std::size_t>(data.features.cols()), model::variable_assignment{0L});
  assignments.emplace_back(0.0);
  model::variable_mapping mapping{static_cast<std::int64_t>(assignments.size()),
                                  assignments.data()};
  std::shared_ptr<const model::regularizer> regularizer;
  switch (penalty) {
    case logistic_penalty::l2:
      regularizer = std::make_shared<const model::ridge_regularizer>(std::move(mapping));
      break;
    case logistic_penalty::l1:
      regularizer =
          std::make_shared<const model::lasso_regularizer>(std::move(mapping), smoothing_threshold);
      break;
    case logistic_penalty::elasticnet:
      regularizer = std::make_shared<const model::elastic_regularizer>(std::move(mapping),
                                                                       smoothing_threshold);
      break;
  }
  const model::linear_linked_regression_model fitted = model::fit_linear_linked_regression(
      options, data.target, std::move(regularizer), data.features);
  return fitted.optimization.x[0];
}

std::function<double(const data_set&)> fit_named(std::string_view name) {
  using mode = model::ridge_regression_objective_mode;
  if (name == "ridge-loocv") return [](const data_set& d) { return fit_ridge(mode::loocv, d); };
  if (name == "ridge-gcv") return [](const data_set& d) { return fit_ridge(mode::gcv, d); };
  if (name == "logistic-l2") {
    return [](const data_set& d) { return fit_logistic(logistic_penalty::l2, d); };
  }
  if (name == "logistic-l1") {
    return [](const data_set& d) { return fit_logistic(logistic_penalty::l1, d); };
  }
  if (name == "logistic-elasticnet") {
    return [](const data_set& d) { return fit_logistic(logistic_penalty::elasticnet, d); };
  }
  throw std::runtime_error{"unknown fit " + std::string{name}};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : 0.5 * (values[middle - 1] + values[middle]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: native_fit_timing FIT DATA_FILE RUNS\n";
    return 2;
  }
  try {
    const auto fit = fit_named(argv[1]);
    const data_set data = read_data(argv[2]);
    const int runs = std::max(1, std::atoi(argv[3]));
    std::vector<double> seconds;
    double hyperparameter = 0.0;
    for (int run = 0; run < runs; ++run) {
      const auto start = std::chrono::steady_clock::now();
      hyperparameter = fit(data);
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      seconds.push_back(elapsed.count());
    }
    std::cout.precision(17);
    std::cout << median(seconds) << ' ' << hyperparameter << '\n';
  } catch (const std::exception& error) {
    std::cerr << "native_fit_timing: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
