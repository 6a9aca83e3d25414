/*
 * Implements the _WarpedLinearRegressionModel type and its factory WarpedLinearRegressionModel.
 * make_model turns keyword arguments into options (a tanh warper of num_steps steps, an
 * interruptible trust-region search optimizer, an optional Python initializer and normalization
 * flags) and wraps a binding around the descriptor built from them. fit stores X and y in the
 * binding and replaces fitted_model_ only when the descriptor's fit returns. The prediction
 * methods and the properties all read fitted_model_ and raise "model not fit" before that.
 * make_objective and make_warper use only the descriptor and leave stored data and fitted model
 * alone.
 */
#include "bridge/python/model/warped_linear_regression/warped_linear_regression_model.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

#include "bridge/python/argument_parsing.h"
#include "bridge/python/conversion.h"
#include "bridge/python/entry_function.h"
#include "bridge/python/initializer_bridge.h"
#include "bridge/python/interruptible_optimizer.h"
#include "bridge/python/memory_error.h"
#include "bridge/python/model/model_binding_support.h"
#include "bridge/python/model/warped_linear_regression/target_warper.h"
#include "bridge/python/objective_binding.h"
#include "bridge/python/python_error.h"
#include "bridge/python/python_type.h"
#include "model/tanh_target_warper_descriptor.h"

namespace quarn::python_bridge {

// Null until register_warped_linear_regression_model_type stores the created type.
PyTypeObject* warped_linear_regression_model_python_type = nullptr;

namespace {

using binding = warped_linear_regression_model_binding;

// Copied into options.max_restarts for every model made here.
constexpr std::int64_t max_restarts = 25;
// Node count passed to the fitted model's predict.
constexpr std::int32_t expectation_nodes = 21;
// Inversion tolerance passed to the fitted model's predict; it is not the same value as the fit
// tolerance argument.
constexpr double inversion_tolerance = 1e-5;

python_object make_model(PyObject* arguments, PyObject* keywords) {
  // Every argument is optional ("|" comes first in the format), so each local keeps its default
  // when not given.
  static const char* const keyword_names[] = {"init0",     "fit_intercept", "normalize",
                                              "num_steps", "tolerance",     nullptr};
  PyObject* init0 = nullptr;
  int fit_intercept = 1;
  int normalize = 1;
  int num_steps = 1;
  double tolerance = 1e-4;
  parse_arguments(arguments, keywords, "|Oiiid:WarpedLinearRegressionModel", keyword_names, &init0,
                  &fit_intercept, &normalize, &num_steps, &tolerance);

  require_positive_tolerance(tolerance);
  // num_steps becomes the step count of the tanh warper, so zero or negative counts are refused
  // here.
  if (num_steps <= 0) raise_error(PyExc_RuntimeError, "num_steps must be greater than 0");

  model::warped_linear_regression_model_options options;
  // The raw pointer is taken before ownership moves into the interruptible wrapper, because
  // optimizer is empty after the move; the two other slots of the set stay null.
  std::unique_ptr<trust_region_optimizer> optimizer = make_search_optimizer(tolerance);
  const optimizer_set optimizers{optimizer.get(), nullptr, nullptr};
  options.optimizer = make_interruptible_optimizer(std::move(optimizer));
  options.warper_descriptor = model::make_tanh_target_warper_descriptor(num_steps);
  if (is_given(init0)) options.optimizer_initializer = initializer_bridge{init0};
  // fit_intercept drives both centering flags and normalize both rescaling flags; with_bias is
  // always false, so no bias column is added.
  options.normalization = {.center_target = fit_intercept != 0,
                           .center_features = fit_intercept != 0,
                           .with_bias = false,
                           .rescale_target = normalize != 0,
                           .rescale_features = normalize != 0};
  options.max_restarts = max_restarts;

  return make_warped_linear_regression_model_object(
      std::make_unique<binding>(std::move(options), optimizers));
}

// The warped criterion needs more rows than columns.
void check_feature_count(const n_array<double, 2>& features) {
  // For example 5 rows and 5 columns are refused while 6 rows and 5 columns pass; the
  // runtime_error is turned into a Python error by the caller's translate wrapper.
  if (features.cols() >= features.rows()) {
    throw std::runtime_error{"number of features must be less than the number of data points"};
  }
}

// The matrix argument X of both prediction methods, whose argument errors
// name predict_latent; it must have one column per regressor.
class latent_prediction_features : public prediction_features {
 public:
  // The expected column count is read from the fitted regressors when the features are checked;
  // the format names predict_latent for both methods.
  latent_prediction_features(const model::warped_linear_regression_model& fitted,
                             PyObject* arguments, PyObject* keywords)
      : prediction_features{arguments, keywords, "O:predict_latent",
                            [&fitted] { return fitted.regressors.size(); }} {}
};

// Each call makes a new Python object holding one more share of the same warper.
python_object target_warper_sharing(std::shared_ptr<model::target_warper> warper) {
  return make_target_warper_object(std::make_unique<target_warper_holder>(std::move(warper)));
}

// none_returning_method_entry makes fit return None to Python.
PyMethodDef methods_without_make_objective[] = {
    keyword_method("fit", &none_returning_method_entry<binding, &binding::fit>, "fit the model"),
    keyword_method("make_warper", &method_entry<binding, &binding::make_warper>,
                   "make a warper for the given parameters"),
    keyword_method("predict_latent_with_stddev",
                   &method_entry<binding, &binding::predict_latent_with_stddev>,
                   "make predictions for latent targets"),
    keyword_method("predict", &method_entry<binding, &binding::predict>, "make predictions"),
    method_table_end,
};

// The methods above with make_objective second.
PyMethodDef methods_with_make_objective[] = {
    methods_without_make_objective[0],
    keyword_method("make_objective", &method_entry<binding, &binding::make_objective>,
                   "make the objective for the model"),
    methods_without_make_objective[1],
    methods_without_make_objective[2],
    methods_without_make_objective[3],
    method_table_end,
};

// Every property reads the fitted model, so each raises "model not fit" before a successful fit.
PyGetSetDef getset[] = {
    read_only_property("regressors", &getter_entry<binding, &binding::regressors>,
                       "Return the regressors of the underlying linear model"),
    read_only_property("noise_variance", &getter_entry<binding, &binding::noise_variance>,
                       "Return the noise variance of the underlying linear model"),
    read_only_property("warper", &getter_entry<binding, &binding::warper>,
                       "Return the warper for the model"),
    read_only_property("within_tolerance", &getter_entry<binding, &binding::within_tolerance>,
                       "Whether the tolerance was met"),
    getset_table_end,
};

}  // namespace

// optimizers_ is a copy of the set; its pointers do not own what they point to.
warped_linear_regression_model_binding::warped_linear_regression_model_binding(
    model::warped_linear_regression_model_options&& options, optimizer_set optimizers)
    : descriptor_{std::move(options)}, optimizers_{optimizers} {}

void warped_linear_regression_model_binding::fit(PyObject* arguments, PyObject* keywords) {
  // Entered before parsing, so the whole call, including any initializer callback the fit runs,
  // happens under fit_in_progress_.
  const scoped_flag fitting = enter_fit(fit_in_progress_);
  const fit_arguments given = parse_fit_arguments(arguments, keywords);
  // If any step throws, fitted_model_ keeps its previous value, though X_ and y_ may already hold
  // the new data.
  fitted_model_ = translate_fit_errors("failed to fit WarpedLinearRegressionModel", [&] {
    store_training_data(given, X_, y_);
    // Checked after storing, so a matrix with too few rows still replaces the stored data before
    // the fit fails.
    check_feature_count(X_);
    return descriptor_.fit(X_, y_);
  });
}

python_object warped_linear_regression_model_binding::make_objective(PyObject* arguments,
                                                                     PyObject* keywords) const {
  const fit_arguments given = parse_fit_arguments(arguments, keywords, "OO:make_objective");
  std::unique_ptr<second_order_objective> objective = translate_native_errors(
      [&] {
        n_array<double, 2> features;
        n_array<double, 1> target;
        store_training_data(given, features, target);
        // With no more rows than columns the design's QR factor would be read
        // beyond its storage.
        check_feature_count(features);
        return descriptor_.make_objective(features, target);
      },
      "out of memory for the objective");
  // objective_binding gets the length of the warper's parameter vector, num_steps times
  // num_parameters_per_step.
  const model::target_warper_descriptor& family = *descriptor_.warper_descriptor;
  return make_objective_object(std::make_unique<objective_binding>(
      std::move(objective), family.num_steps * family.num_parameters_per_step));
}

python_object warped_linear_regression_model_binding::make_warper(PyObject* arguments,
                                                                  PyObject* keywords) const {
  static const char* const keyword_names[] = {"theta", "y", nullptr};
  PyObject* theta = nullptr;
  PyObject* y = nullptr;
  parse_arguments(arguments, keywords, "OO:make_warper", keyword_names, &theta, &y);
  // The warper family accepts only its own parameter count and would throw
  // past the entry function. Parameters of another count are read through
  // without being kept, and so are the targets, so that the conversion
  // errors of both still come first.
  const model::target_warper_descriptor& family = *descriptor_.warper_descriptor;
  const n_array<double, 1> parameters = [&] {
    const vector_input theta_input{theta};
    if (theta_input.size() != family.num_steps * family.num_parameters_per_step) {
      theta_input.read_through();
      vector_input{y}.read_through();
      raise_error(PyExc_RuntimeError, "theta is incorrect size");
    }
    return theta_input.to_n_array();
  }();
  // Converted only after theta has passed the size check.
  const n_array<double, 1> targets = to_n_array_vector(y);
  // The new warper is shared into a fresh _TargetWarper; running out of memory while building it
  // is reported with the target count.
  return target_warper_sharing(translate_allocation_failure(
      [&] { return descriptor_.make_warper(parameters, targets); },
      "out of memory for a warper of %lld targets", static_cast<long long>(targets.size())));
}

python_object warped_linear_regression_model_binding::predict_latent_with_stddev(
    PyObject* arguments, PyObject* keywords) const {
  const model::warped_linear_regression_model& fitted = fitted_model();
  const latent_prediction_features X{fitted, arguments, keywords};
  const std::int64_t n = X.rows();
  constexpr const char* out_of_memory = "out of memory for the latent predictions of %lld rows";
  // Both outputs are allocated before any prediction runs, with the same out-of-memory message.
  numpy_result means{{n}, out_of_memory};
  numpy_result deviations{{n}, out_of_memory};
  X.predict_into_result(
      [&](const borrowed_matrix& features) {
        // Variances are written straight into the deviations buffer and then replaced in place by
        // their square roots, so for example a variance of 4 is returned as 2.
        const n_array_view<double, 1> variances{deviations.data(), n};
        fitted.predict_latent(features, {means.data(), n}, variances);
        for (double& variance : variances) variance = std::sqrt(variance);
      },
      out_of_memory);
  const python_object mean_vector = std::move(means).take();
  const python_object deviation_vector = std::move(deviations).take();
  // Py_BuildValue "OO" builds the pair (means, deviations) with its own references to both
  // vectors.
  return python_object{Py_BuildValue("OO", mean_vector.get(), deviation_vector.get())};
}

python_object warped_linear_regression_model_binding::predict(PyObject* arguments,
                                                              PyObject* keywords) const {
  const model::warped_linear_regression_model& fitted = fitted_model();
  const latent_prediction_features X{fitted, arguments, keywords};
  constexpr const char* out_of_memory = "out of memory for the predictions of %lld rows";
  numpy_result result{{X.rows()}, out_of_memory};
  X.predict_into_result(
      [&](const borrowed_matrix& features) {
        // Predicted targets come from inverting the warping, so a root-solver failure becomes
        // RuntimeError.
        translate_inversion_errors([&] {
          fitted.predict(features, expectation_nodes, {result.data(), X.rows()},
                         inversion_tolerance);
        });
      },
      out_of_memory);
  // The result buffer has one prediction per row of X.
  return std::move(result).take();
}

int warped_linear_regression_model_binding::traverse_python_references(visitproc visit,
                                                                       void* arg) const {
  // This model has no grouper, so only the optimizer initializer is visited.
  return traverse_callbacks(nullptr, descriptor_.options.optimizer_initializer, visit, arg);
}

void warped_linear_regression_model_binding::clear_python_references() noexcept {
  // Only the initializer is cleared; the fitted model is kept.
  clear_callbacks(nullptr, descriptor_.options.optimizer_initializer);
}

const model::warped_linear_regression_model& warped_linear_regression_model_binding::fitted_model()
    const {
  // Raised until a fit succeeds, even after failed fits.
  if (!fitted_model_) raise_error(PyExc_RuntimeError, "model not fit");
  return *fitted_model_;
}

python_object warped_linear_regression_model_binding::regressors() const {
  return to_numpy_vector(fitted_model().regressors);
}

python_object warped_linear_regression_model_binding::noise_variance() const {
  return python_object{PyFloat_FromDouble(fitted_model().noise_variance)};
}

python_object warped_linear_regression_model_binding::warper() const {
  // The property shares the fitted model's warper and does not copy it.
  return target_warper_sharing(fitted_model().warper);
}

python_object warped_linear_regression_model_binding::within_tolerance() const {
  // Reports whether the optimizer of the last successful fit converged.
  return python_object{PyBool_FromLong(fitted_model().optimization.converged)};
}

PyObject* WarpedLinearRegressionModel(PyObject* /*module*/, PyObject* arguments,
                                      PyObject* keywords) noexcept {
  // run_entry turns a thrown error into a null return with the Python exception set.
  return run_entry([&] { return make_model(arguments, keywords); });
}

python_object make_warped_linear_regression_model_object(
    std::unique_ptr<warped_linear_regression_model_binding>&& binding) {
  return make_instance(warped_linear_regression_model_python_type, std::move(binding));
}

void register_warped_linear_regression_model_type(std::string_view module_name, PyObject* module,
                                                  bool hide_make_objective) {
  // hide_make_objective picks the method table; both tables share the same getset.
  register_type<binding>(
      module_name, module, "_WarpedLinearRegressionModel",
      hide_make_objective ? methods_without_make_objective : methods_with_make_objective, getset,
      warped_linear_regression_model_python_type);
}

}  // namespace quarn::python_bridge
