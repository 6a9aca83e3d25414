#include "bridge/python/model/model_binding_support.h"

#include <stdexcept>

#include "bridge/python/argument_parsing.h"
#include "bridge/python/conversion.h"
#include "model/linear_linked_regression/invalid_target_error.h"
#include "optimization/optimizer_errors.h"

namespace quarn::python_bridge {

scoped_flag enter_fit(bool& fit_in_progress) {
  if (fit_in_progress) raise_error(PyExc_RuntimeError, "fit in progress");
  return scoped_flag{fit_in_progress};
}

const char* fit_failure_reason(const std::exception& error) noexcept {
  if (dynamic_cast<const model::invalid_target_error*>(&error) != nullptr) {
    return "the target must be finite and hold exactly two distinct values";
  }
  if (dynamic_cast<const optimizer_undefined_error*>(&error) != nullptr) {
    return "the fit's criterion is not defined at its start point: look for values that are not "
           "finite in X and y, and check init0";
  }
  return error.what();
}

fit_arguments parse_fit_arguments(PyObject* arguments, PyObject* keywords, const char* format) {
  static const char* const keyword_names[] = {"X", "y", nullptr};
  fit_arguments given;
  parse_arguments(arguments, keywords, format, keyword_names, &given.X, &given.y);
  return given;
}

n_array<double, 2> prediction_features(PyObject* arguments, PyObject* keywords, const char* format,
                                       const std::function<std::int64_t()>& num_features) {
  static const char* const keyword_names[] = {"X", nullptr};
  PyObject* X = nullptr;
  parse_arguments(arguments, keywords, format, keyword_names, &X);
  n_array<double, 2> features = to_n_array_matrix(X);
  if (features.cols() != num_features()) raise_error(PyExc_RuntimeError, "X is incorrect shape");
  return features;
}

void store_training_data(const fit_arguments& given, n_array<double, 2>& features,
                         n_array<double, 1>& target) {
  features = to_n_array_matrix(given.X);
  target = to_n_array_vector(given.y);
  if (features.rows() != target.size()) {
    throw std::runtime_error{"feature_matrix and target_vector are mismatched"};
  }
}

}  // namespace quarn::python_bridge
