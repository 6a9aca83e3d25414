#pragma once

// The Python type _RidgeRegressionModel and the module function
// RidgeRegressionModel that makes its instances.

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "bridge/python/grouper_bridge.h"
#include "bridge/python/python_instance.h"
#include "bridge/python/python_object.h"
#include "model/ridge_regression/ridge_regression_model.h"
#include "model/ridge_regression/ridge_regression_model_descriptor.h"
#include "model/ridge_regression/ridge_regression_model_options.h"
#include "n_array/n_array.h"
#include "optimization/optimizer_set.h"

namespace quarn::python_bridge {

// The native object of one _RidgeRegressionModel: the descriptor (which owns
// the optimizer and the initializer), how fit groups the columns, the data of
// the last fit and the last successfully fitted model. Every method body
// returns a new reference or throws python_error.
class ridge_regression_model_binding {
 public:
  // num_groups 0 fits without clustering the columns into groups; a grouper,
  // when present, decides the groups and num_groups is not used.
  ridge_regression_model_binding(model::ridge_regression_model_options&& options,
                                 std::int64_t num_groups, std::optional<grouper_bridge>&& grouper,
                                 optimizer_set optimizers);

  // fit(X, y): replaces the stored data as far as it converts, then the
  // fitted model if the fit succeeds. A fit of this model from inside its own
  // init0 or grouper is refused with RuntimeError "fit in progress".
  void fit(PyObject* arguments, PyObject* keywords);
  // predict(X): a numpy vector of one prediction per row of X.
  python_object predict(PyObject* arguments, PyObject* keywords) const;
  // make_objective(X, y): a new _Objective, the criterion that fit would
  // build for X and y (a bias column counts as regularized whenever it
  // exists); the stored data and fitted model are not touched. Native
  // failures become RuntimeError with their message.
  python_object make_objective(PyObject* arguments, PyObject* keywords) const;

  // The properties, each RuntimeError "model not fit" before the first
  // successful fit.
  python_object weights() const;
  python_object regularization() const;
  python_object regularization_groups() const;
  python_object score() const;
  python_object within_tolerance() const;

  // The optimizer the descriptor owns and its recording decorators.
  const optimizer_set& optimizers() const noexcept { return optimizers_; }

  // The grouper and init0, for the cycle collector. Once they are cleared a
  // fit that would call one fails; the fitted model stays.
  int traverse_python_references(visitproc visit, void* arg) const;
  void clear_python_references() noexcept;

 private:
  ridge_regression_model_binding(bool with_bias, bool regularize_bias,
                                 model::ridge_regression_model_options&& options,
                                 std::int64_t num_groups, std::optional<grouper_bridge>&& grouper,
                                 optimizer_set optimizers);

  // The model fitted on the stored X_ and y_; X and y are the Python objects
  // they were converted from, which the grouper receives.
  model::ridge_regression_model fit_stored_data(PyObject* X, PyObject* y) const;
  const model::ridge_regression_model& fitted_model() const;

  model::ridge_regression_model_descriptor descriptor_;
  std::int64_t num_groups_;
  std::optional<grouper_bridge> grouper_;
  optimizer_set optimizers_;
  n_array<double, 2> X_;
  n_array<double, 1> y_;
  std::optional<model::ridge_regression_model> fitted_model_;
  // Whether the data get a bias column, and whether fit gives it a
  // hyperparameter of its own (and so asks the grouper for its id too).
  bool with_bias_;
  bool regularize_bias_;
  bool fit_in_progress_ = false;
};

using ridge_regression_model_object = python_instance<ridge_regression_model_binding>;

// Set once by register_ridge_regression_model_type; the module keeps the type
// alive.
extern PyTypeObject* ridge_regression_model_python_type;

// RidgeRegressionModel(init0=None, fit_intercept=1, normalize=1, score="gcv",
// grouping_mode="all", num_groups=0, grouper=None, tolerance=1e-4): a new
// _RidgeRegressionModel, or null with the Python exception set.
PyObject* RidgeRegressionModel(PyObject* module, PyObject* arguments, PyObject* keywords) noexcept;

inline constexpr const char* ridge_regression_model_doc = "Constructs a ridge regression model";

// The criterion named exactly (case-sensitively) "loocv", "gcv" or
// "range_risk"; any other name raises RuntimeError `unknown_format` with the
// name filled in.
model::ridge_regression_objective_mode objective_mode_named(const char* name,
                                                            const char* unknown_format);

// The grouping mode named exactly "none", "all" or "feature_bias"; any other
// name raises RuntimeError "unknown grouping mode %s".
model::regularization_grouping_mode grouping_mode_named(const char* name);

// A new _RidgeRegressionModel that owns the binding.
python_object make_ridge_regression_model_object(
    std::unique_ptr<ridge_regression_model_binding>&& binding);

// The type's deallocator: untracks the instance, deletes the binding (which
// drops its references to init0 and grouper) and frees the instance.
inline constexpr destructor ridge_regression_model_dealloc =
    &instance_dealloc<ridge_regression_model_binding>;

// Makes the type "<module_name>._RidgeRegressionModel" and adds it to the
// module; failures throw python_error. Unless hide_make_objective is set the
// type also has make_objective.
void register_ridge_regression_model_type(std::string_view module_name, PyObject* module,
                                          bool hide_make_objective);

}  // namespace quarn::python_bridge
