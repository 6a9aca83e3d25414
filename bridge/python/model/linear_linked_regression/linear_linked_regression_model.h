#pragma once

// The Python type _LogisticRegressionModel and the module function
// LogisticRegressionModel that makes its instances.

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "bridge/python/grouper_bridge.h"
#include "bridge/python/python_instance.h"
#include "bridge/python/python_object.h"
#include "model/linear_linked_regression/linear_linked_regression_model.h"
#include "model/linear_linked_regression/linear_linked_regression_model_options.h"
#include "model/regularizer.h"
#include "model/variable_mapping.h"
#include "n_array/n_array.h"

namespace quarn::python_bridge {

// The regularizer that fit builds, by the name given as `penalty`.
enum class penalty_mode : std::int32_t { l2 = 0, l1 = 1, elasticnet = 2, bridge = 3 };

// The native object of one _LogisticRegressionModel: the options (which own
// the two optimizers and the initializer), the grouper, the penalty, the
// data of the last fit and the last successfully fitted model. Every method
// body returns a new reference or throws python_error.
class logistic_regression_model_binding {
 public:
  logistic_regression_model_binding(model::linear_linked_regression_model_options&& options,
                                    const grouper_bridge& grouper, penalty_mode mode);

  // fit(X, y): replaces the stored data as far as it converts, then the
  // fitted model if the fit succeeds. A fit of this model from inside its own
  // init0 or grouper is refused with RuntimeError "fit in progress".
  void fit(PyObject* arguments, PyObject* keywords);
  // predict_proba(X): a numpy matrix with the rows (1 - p, p), p the
  // probability of the larger training label.
  python_object predict_proba(PyObject* arguments, PyObject* keywords) const;
  // predict(X): a numpy vector of the more probable training label per row.
  python_object predict(PyObject* arguments, PyObject* keywords) const;

  // The properties, each RuntimeError "model not fit" before the first
  // successful fit.
  python_object weights() const;
  python_object hyperparameters() const;
  python_object within_tolerance() const;

  // The grouper and init0, for the cycle collector. Once they are cleared a
  // fit that would call one fails; the fitted model stays.
  int traverse_python_references(visitproc visit, void* arg) const;
  void clear_python_references() noexcept;

 private:
  // One assignment per column of the stored X, then one fixed at 0.0 for
  // the bias when there is one.
  std::vector<model::variable_assignment> variable_assignments(PyObject* X, PyObject* y) const;
  std::shared_ptr<const model::regularizer> make_regularizer(
      model::variable_mapping&& mapping) const;
  const model::linear_linked_regression_model& fitted() const;

  model::linear_linked_regression_model_options options_;
  grouper_bridge grouper_;
  penalty_mode penalty_mode_;
  n_array<double, 2> X_;
  n_array<double, 1> y_;
  std::optional<model::linear_linked_regression_model> fitted_model_;
  bool fit_in_progress_ = false;
};

using logistic_regression_model_object = python_instance<logistic_regression_model_binding>;

// Set once by register_logistic_regression_model_type; the module keeps the
// type alive.
extern PyTypeObject* logistic_regression_model_python_type;

// LogisticRegressionModel(init0=None, fit_intercept=1, normalize=1,
// penalty="l2", grouper=None, tolerance=1e-4): a new
// _LogisticRegressionModel, or null with the Python exception set.
PyObject* LogisticRegressionModel(PyObject* module, PyObject* arguments,
                                  PyObject* keywords) noexcept;

inline constexpr const char* logistic_regression_model_doc =
    "Constructs a logistic regression model";

python_object make_logistic_regression_model_object(
    std::unique_ptr<logistic_regression_model_binding>&& binding);

// Makes the type "<module_name>._LogisticRegressionModel" and adds it to the
// module; a failure to make it throws python_error, a failure to add it ends
// the process. Unless hide_make_objective is set the type also has
// make_objective, which ends the process: the logistic model offers no
// objective.
void register_logistic_regression_model_type(std::string_view module_name, PyObject* module,
                                             bool hide_make_objective);

}  // namespace quarn::python_bridge
