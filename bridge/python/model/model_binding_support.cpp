#include "bridge/python/model/model_binding_support.h"

#include <optional>
#include <stdexcept>
#include <utility>

#include "bridge/python/argument_parsing.h"
#include "bridge/python/conversion.h"
#include "bridge/python/numeric_buffer.h"
#include "model/finite_fit.h"
#include "model/linear_linked_regression/invalid_target_error.h"
#include "model/ridge_regression/saturated_start_error.h"
#include "optimization/optimizer_errors.h"

namespace quarn::python_bridge {
namespace {

[[noreturn]] void wrong_shape() { raise_error(PyExc_RuntimeError, "X is incorrect shape"); }

// A target of the wrong length is read through without being kept, so that
// its own errors come first, as they would from a copy; the stored target is
// let go, as a copy would have replaced it, and the fit fails.
[[noreturn]] void refuse_mismatched_target(const vector_input& y, n_array<double, 1>& target) {
  y.read_through();
  target = n_array<double, 1>{};
  throw std::runtime_error{"feature_matrix and target_vector are mismatched"};
}

}  // namespace

scoped_flag enter_fit(bool& fit_in_progress) {
  if (fit_in_progress) raise_error(PyExc_RuntimeError, "fit in progress");
  return scoped_flag{fit_in_progress};
}

int traverse_callbacks(const grouper_bridge* grouper, const initializer_option& initializer,
                       visitproc visit, void* arg) {
  if (grouper != nullptr) {
    if (const int stop = grouper->traverse(visit, arg)) return stop;
  }
  return traverse_initializer(initializer, visit, arg);
}

void clear_callbacks(grouper_bridge* grouper, initializer_option& initializer) noexcept {
  if (grouper != nullptr) grouper->clear();
  clear_initializer(initializer);
}

const char* fit_failure_reason(const std::exception& error) noexcept {
  if (dynamic_cast<const model::invalid_target_error*>(&error) != nullptr) {
    return "the target must be finite and hold exactly two distinct values";
  }
  // A saturated start is an undefined one that says what helps.
  if (dynamic_cast<const model::saturated_start_error*>(&error) != nullptr) return error.what();
  if (dynamic_cast<const optimizer_undefined_error*>(&error) != nullptr) {
    // X and y were checked to be finite before the fit began.
    return "the fit's criterion is not defined at its start point: check init0";
  }
  return error.what();
}

fit_arguments parse_fit_arguments(PyObject* arguments, PyObject* keywords, const char* format) {
  static const char* const keyword_names[] = {"X", "y", nullptr};
  fit_arguments given;
  parse_arguments(arguments, keywords, format, keyword_names, &given.X, &given.y);
  return given;
}

PyObject* prediction_features::parsed(PyObject* arguments, PyObject* keywords, const char* format) {
  static const char* const keyword_names[] = {"X", nullptr};
  PyObject* X = nullptr;
  parse_arguments(arguments, keywords, format, keyword_names, &X);
  return X;
}

prediction_features::prediction_features(PyObject* arguments, PyObject* keywords,
                                         const char* format,
                                         std::function<std::int64_t()> num_features)
    : num_features_{std::move(num_features)},
      X_{parsed(arguments, keywords, format)},
      buffer_{X_, 2} {
  // Reading a buffer runs no Python code, so the count cannot change before
  // the columns are compared with it, and a wrong count is refused before
  // anything is allocated.
  if (buffer_.available()) {
    require_columns();
    return;
  }
  copy_ = to_n_array_matrix(X_, buffer_);
  require_columns();
}

std::int64_t prediction_features::rows() const noexcept {
  return buffer_.available() ? buffer_.rows() : copy_.rows();
}

void prediction_features::require_columns() const {
  const std::int64_t cols = buffer_.available() ? buffer_.cols() : copy_.cols();
  if (cols != num_features_()) wrong_shape();
}

borrowed_matrix prediction_features::matrix() const noexcept {
  return buffer_.available() ? buffer_.matrix() : borrowed_matrix{copy_};
}

void store_training_data(const fit_arguments& given, n_array<double, 2>& features,
                         n_array<double, 1>& target) {
  bool mismatched = false;
  {
    const numeric_buffer X_buffer{given.X, 2};
    if (X_buffer.available()) {
      // Copying X runs no Python code and can fail only for want of memory,
      // so a target whose length is found without running any either can
      // be compared with the rows before X is copied.
      const std::optional<std::int64_t> length = length_found_without_python_code(given.y);
      mismatched = length && *length != X_buffer.rows();
    }
    if (!mismatched) features = to_n_array_matrix(given.X, X_buffer);
  }
  if (mismatched) {
    // X is not copied, but its predecessor is let go all the same.
    features = n_array<double, 2>{};
    refuse_mismatched_target(vector_input{given.y}, target);
  }
  const vector_input y{given.y};
  if (y.size() != features.rows()) refuse_mismatched_target(y, target);
  target = y.to_n_array();
  model::require_finite_features(features);
  model::require_finite_target(target);
}

}  // namespace quarn::python_bridge
