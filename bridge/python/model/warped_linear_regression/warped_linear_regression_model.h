#pragma once

// The Python type _WarpedLinearRegressionModel and the module function
// WarpedLinearRegressionModel that makes its instances.

#include <Python.h>

#include <memory>
#include <optional>
#include <string_view>

#include "bridge/python/python_instance.h"
#include "bridge/python/python_object.h"
#include "model/warped_linear_regression/warped_linear_regression_model.h"
#include "model/warped_linear_regression/warped_linear_regression_model_descriptor.h"
#include "n_array/n_array.h"
#include "optimization/optimizer_set.h"

namespace quarn::python_bridge {

// The native object of one _WarpedLinearRegressionModel: the descriptor
// (which owns the optimizer, the initializer and the warper family), the data
// of the last fit and the last successfully fitted model, whose warper every
// _TargetWarper handed out by `warper` shares. Every method body returns a
// new reference or throws python_error.
class warped_linear_regression_model_binding {
 public:
  warped_linear_regression_model_binding(model::warped_linear_regression_model_options&& options,
                                         optimizer_set optimizers);

  // fit(X, y): replaces the stored data as far as it converts, then the
  // fitted model if the fit succeeds. A fit of this model from inside its own
  // init0 is refused with RuntimeError "fit in progress".
  void fit(PyObject* arguments, PyObject* keywords);
  // make_warper(theta, y): a new _TargetWarper with the parameters theta
  // (3 per step) over the raw targets y; needs no fitted model.
  python_object make_warper(PyObject* arguments, PyObject* keywords) const;
  // make_objective(X, y): a new _Objective, the warped criterion over the
  // 3 x num_steps warper parameters for X and y, with no restart limit; the
  // stored data and fitted model are not touched. Native failures become
  // RuntimeError with their message.
  python_object make_objective(PyObject* arguments, PyObject* keywords) const;
  // predict_latent_with_stddev(X): the tuple (latent means, latent standard
  // deviations) of the rows of X.
  python_object predict_latent_with_stddev(PyObject* arguments, PyObject* keywords) const;
  // predict(X): the expected target of every row of X.
  python_object predict(PyObject* arguments, PyObject* keywords) const;

  // The properties, each RuntimeError "model not fit" before the first
  // successful fit. `warper` makes a new _TargetWarper on every read.
  python_object regressors() const;
  python_object noise_variance() const;
  python_object warper() const;
  python_object within_tolerance() const;

  // The optimizer the descriptor owns and its recording decorators.
  const optimizer_set& optimizers() const noexcept { return optimizers_; }

  // init0, for the cycle collector. Once it is cleared a fit fails; the
  // fitted model stays.
  int traverse_python_references(visitproc visit, void* arg) const;
  void clear_python_references() noexcept;

 private:
  const model::warped_linear_regression_model& fitted_model() const;

  model::warped_linear_regression_model_descriptor descriptor_;
  optimizer_set optimizers_;
  n_array<double, 2> X_;
  n_array<double, 1> y_;
  std::optional<model::warped_linear_regression_model> fitted_model_;
  bool fit_in_progress_ = false;
};

using warped_linear_regression_model_object =
    python_instance<warped_linear_regression_model_binding>;

// Set once by register_warped_linear_regression_model_type; the module keeps
// the type alive.
extern PyTypeObject* warped_linear_regression_model_python_type;

// WarpedLinearRegressionModel(init0=None, fit_intercept=1, normalize=1,
// num_steps=1, tolerance=1e-4): a new _WarpedLinearRegressionModel, or null
// with the Python exception set.
PyObject* WarpedLinearRegressionModel(PyObject* module, PyObject* arguments,
                                      PyObject* keywords) noexcept;

inline constexpr const char* warped_linear_regression_model_doc =
    "Constructs a warped linear regression model";

// A new _WarpedLinearRegressionModel that owns the binding.
python_object make_warped_linear_regression_model_object(
    std::unique_ptr<warped_linear_regression_model_binding>&& binding);

// The type's deallocator: untracks the instance, deletes the binding (which
// drops its share of the fitted warper and its reference to init0) and frees
// the instance.
inline constexpr destructor warped_linear_regression_model_dealloc =
    &instance_dealloc<warped_linear_regression_model_binding>;

// Makes the type "<module_name>._WarpedLinearRegressionModel" and adds it to
// the module; failures throw python_error. Unless hide_make_objective is set
// the type also has make_objective.
void register_warped_linear_regression_model_type(std::string_view module_name, PyObject* module,
                                                  bool hide_make_objective);

}  // namespace quarn::python_bridge
