#pragma once

// Pieces that every model binding's construction and fit share.

#include <Python.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <new>

#include "bridge/python/error_with_cause.h"
#include "bridge/python/grouper_bridge.h"
#include "bridge/python/initializer_bridge.h"
#include "bridge/python/memory_error.h"
#include "bridge/python/numeric_buffer.h"
#include "bridge/python/python_error.h"
#include "bridge/python/scoped_flag.h"
#include "common/borrowed_matrix.h"
#include "n_array/n_array.h"
#include "optimization/trust_region_optimizer.h"

namespace quarn::python_bridge {

// An optional Python argument counts as given unless it is absent or None.
inline bool is_given(PyObject* object) noexcept { return object != nullptr && object != Py_None; }

// The given tolerances; the other settings are the ones every model of the
// system uses, the options' defaults.
inline std::unique_ptr<trust_region_optimizer> make_search_optimizer(double tolerance,
                                                                     double tolerance2) {
  return make_trust_region_optimizer({.tolerance = tolerance, .tolerance2 = tolerance2});
}

// Both tolerances from the one keyword.
inline std::unique_ptr<trust_region_optimizer> make_search_optimizer(double tolerance) {
  return make_search_optimizer(tolerance, tolerance);
}

// Marks a fit of one model as running for the life of the returned flag.
// The running fit reads the model's stored data throughout, so a second fit
// started from its callbacks is refused with RuntimeError "fit in progress".
[[nodiscard]] scoped_flag enter_fit(bool& fit_in_progress);

// The callbacks a model keeps, its grouper (null when it has none) and its
// initializer option, as the cycle collector sees them: traversed, and
// cleared to break a reference cycle.
int traverse_callbacks(const grouper_bridge* grouper, const initializer_option& initializer,
                       visitproc visit, void* arg);
void clear_callbacks(grouper_bridge* grouper, initializer_option& initializer) noexcept;

// The arguments X and y of a model's fit ("OO:fit").
struct fit_arguments {
  PyObject* X = nullptr;
  PyObject* y = nullptr;
};

// Also the X and y of make_objective, parsed with its own format.
fit_arguments parse_fit_arguments(PyObject* arguments, PyObject* keywords,
                                  const char* format = "OO:fit");

// Converts X into `features`, then y into `target`, each replaced as soon as
// it has converted; std::runtime_error "feature_matrix and target_vector are
// mismatched" unless y has one entry per row of X. A y of another length is
// not copied, only read through for its conversion errors, and leaves
// `target` empty; X is not copied either when its buffer and y's length
// show the mismatch before any Python code runs, and leaves `features`
// empty. Then, before any work on them, every model's data are refused
// when they hold values that are not finite: std::runtime_error with the
// text of model::require_finite_features for X, else of
// model::require_finite_target for y.
void store_training_data(const fit_arguments& given, n_array<double, 2>& features,
                         n_array<double, 1>& target);

// The matrix argument X of a prediction method (keyword X, parsed with
// `format`); RuntimeError "X is incorrect shape" unless it has
// `num_features()` columns. A buffer (numeric_buffer.h) is held, and read
// where it lies, for as long as this object lives; its columns are compared
// with the count before anything is allocated. Any other X is converted,
// which may run Python code that refits the model, so the count is asked
// for only afterwards.
class prediction_features {
 public:
  prediction_features(PyObject* arguments, PyObject* keywords, const char* format,
                      std::function<std::int64_t()> num_features);
  prediction_features(const prediction_features&) = delete;
  prediction_features& operator=(const prediction_features&) = delete;

  std::int64_t rows() const noexcept;

  // Runs predict(X as a borrowed_matrix) once no more Python code runs
  // before it ends: after the result has been made (numpy_result), whose
  // making may run Python code that refits the model, and so after the
  // columns have been compared with the count once more. A failed
  // allocation inside it becomes MemoryError `out_of_memory_format` filled
  // with the row count.
  template <class Predict>
  void predict_into_result(Predict predict, const char* out_of_memory_format) const {
    require_columns();
    translate_allocation_failure([&] { predict(matrix()); }, out_of_memory_format,
                                 static_cast<long long>(rows()));
  }

 private:
  static PyObject* parsed(PyObject* arguments, PyObject* keywords, const char* format);
  void require_columns() const;
  borrowed_matrix matrix() const noexcept;

  std::function<std::int64_t()> num_features_;
  PyObject* X_;
  numeric_buffer buffer_;
  n_array<double, 2> copy_;
};

// Whether a failed fit also writes the failure's what() and a newline to
// standard error before it is reported to Python.
enum class fit_failure_report { silent, to_standard_error };

// What a failed fit tells the user about why: the failure's what(), or for
// the errors whose what() is only their type's name, what to look at.
const char* fit_failure_reason(const std::exception& error) noexcept;

// Runs a fit; Python exceptions pass unchanged, a failed allocation becomes
// MemoryError "<failure message>: not enough memory", any other failure
// RuntimeError with the model's failure message, caused by a RuntimeError
// with fit_failure_reason.
template <class Fit>
auto translate_fit_errors(const char* failure_message, Fit fit,
                          fit_failure_report report = fit_failure_report::silent) {
  try {
    return fit();
  } catch (const python_error&) {
    throw;
  } catch (const std::bad_alloc& error) {
    if (report == fit_failure_report::to_standard_error) std::cerr << error.what() << std::endl;
    raise_formatted_error(PyExc_MemoryError, "%s: not enough memory", failure_message);
  } catch (const std::exception& error) {
    if (report == fit_failure_report::to_standard_error) std::cerr << error.what() << std::endl;
    raise_error_with_cause(PyExc_RuntimeError, failure_message, fit_failure_reason(error));
  }
}

// Runs a step that builds a result for Python; Python exceptions pass
// unchanged, a failed allocation becomes MemoryError `out_of_memory_message`
// (which names what the step builds), any other failure RuntimeError with
// the failure's own message.
template <class Make>
auto translate_native_errors(Make make, const char* out_of_memory_message = "out of memory") {
  try {
    return make();
  } catch (const python_error&) {
    throw;
  } catch (const std::bad_alloc&) {
    raise_error(PyExc_MemoryError, out_of_memory_message);
  } catch (const std::exception& error) {
    raise_error(PyExc_RuntimeError, error.what());
  }
}

}  // namespace quarn::python_bridge
