#pragma once

// Constructors of the ridge and warped models that expose every option: the
// normalization flags one by one, the optimizer's second tolerance and the
// optimizer's recording decorators. The module does not list them.

#include <Python.h>

#include <memory>

#include "optimization/optimizer_set.h"
#include "optimization/trust_region_optimizer.h"

namespace quarn::python_bridge {

// The recording chain a model searches with, inside its interrupt check (the
// outermost decorator, or the undecorated optimizer when there is none), and
// the set of pointers to the undecorated optimizer and its decorators.
struct recording_optimizer {
  std::unique_ptr<trust_region_optimizer> top;
  optimizer_set optimizers;
};

// The trust-region optimizer with both tolerances (a tolerance2 of 0 lets the
// optimizer derive it) and the fixed settings of every model; with
// record_stats a statistics decorator wraps it, then with log a log
// decorator wraps what is outermost so far.
recording_optimizer make_recording_optimizer(double tolerance, double tolerance2, bool record_stats,
                                             bool log);

// make_ridge_regression_model(center_target=1, center_features=1,
// with_bias=0, rescale_target=1, rescale_features=1,
// num_regularization_groups=0, objective_mode="loocv", grouping_mode="none",
// grouper, tolerance=1e-4, tolerance2=0.0, record_stats=1, log=0,
// optimizer_initializer): a new _RidgeRegressionModel, or null with the
// Python exception set. A grouper is called with (X, y, number of
// variables); a given grouper or initializer is used even when it is None.
PyObject* make_ridge_regression_model(PyObject* module, PyObject* arguments,
                                      PyObject* keywords) noexcept;

// make_warped_linear_regression_model(center_target=1, center_features=1,
// rescale_target=1, rescale_features=1, num_warper_steps=1, tolerance=1e-4,
// tolerance2=0.0, record_stats=1, log=0, optimizer_initializer): a new
// _WarpedLinearRegressionModel with no restart limit, or null with the Python
// exception set. A given initializer is used even when it is None.
PyObject* make_warped_linear_regression_model(PyObject* module, PyObject* arguments,
                                              PyObject* keywords) noexcept;

}  // namespace quarn::python_bridge
