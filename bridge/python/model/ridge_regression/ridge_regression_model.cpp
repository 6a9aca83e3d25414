/*
 * Exposes ridge regression to Python as the type _RidgeRegressionModel. RidgeRegressionModel
 * parses the keywords and maps the score and grouping_mode names to enums through small name
 * tables. It builds one interruptible optimizer and stores the options in the binding's
 * descriptor. fit stores X and y, then fits by one of three routes: a grouper's per-column ids, a
 * group count, or neither. make_objective prepares fresh arrays the same way without touching the
 * stored data or the fitted model, while predict and the properties read the last successful fit.
 */
#include "bridge/python/model/ridge_regression/ridge_regression_model.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "bridge/python/argument_parsing.h"
#include "bridge/python/conversion.h"
#include "bridge/python/entry_function.h"
#include "bridge/python/initializer_bridge.h"
#include "bridge/python/interruptible_optimizer.h"
#include "bridge/python/memory_error.h"
#include "bridge/python/model/model_binding_support.h"
#include "bridge/python/objective_binding.h"
#include "bridge/python/python_error.h"
#include "bridge/python/python_type.h"

namespace quarn::python_bridge {

// Passed to register_type at registration and read by make_ridge_regression_model_object, which
// makes every instance from it.
PyTypeObject* ridge_regression_model_python_type = nullptr;

namespace {

using binding = ridge_regression_model_binding;
using model::regularization_grouping_mode;
using model::ridge_regression_objective_mode;

// Pairs a keyword spelling with the enum value it selects.
template <class Value>
struct named_value {
  const char* name;
  Value value;
};

// The names accepted for score; "gcv" is make_model's default.
constexpr std::array<named_value<ridge_regression_objective_mode>, 3> score_names{{
    {"loocv", ridge_regression_objective_mode::loocv},
    {"gcv", ridge_regression_objective_mode::gcv},
    {"range_risk", ridge_regression_objective_mode::range_risk},
}};

constexpr std::array<named_value<regularization_grouping_mode>, 3> grouping_mode_names{{
    {"none", regularization_grouping_mode::none},
    {"all", regularization_grouping_mode::all},
    {"feature_bias", regularization_grouping_mode::feature_bias},
}};

// The value of the entry named exactly `name` (case-sensitive); otherwise
// RuntimeError `unknown_format` with the name filled in.
template <class Value, std::size_t Size>
Value value_named(const std::array<named_value<Value>, Size>& table, const char* name,
                  const char* unknown_format) {
  // Comparing as string_view matches by content, so "GCV" or "gcv " count as unknown.
  const auto* found = std::find_if(table.begin(), table.end(), [name](const auto& entry) {
    return std::string_view{entry.name} == name;
  });
  if (found == table.end()) raise_formatted_error(PyExc_RuntimeError, unknown_format, name);
  return found->value;
}

}  // namespace

// The caller supplies the format, so each caller names the argument in its own message; make_model
// passes "unknown score %s".
model::ridge_regression_objective_mode objective_mode_named(const char* name,
                                                            const char* unknown_format) {
  return value_named(score_names, name, unknown_format);
}

model::regularization_grouping_mode grouping_mode_named(const char* name) {
  return value_named(grouping_mode_names, name, "unknown grouping mode %s");
}

namespace {

// Parses the constructor keywords and builds the binding; a bad tolerance, score or grouping mode
// raises before any instance exists.
python_object make_model(PyObject* arguments, PyObject* keywords) {
  static const char* const keyword_names[] = {"init0",   "fit_intercept", "normalize",
                                              "score",   "grouping_mode", "num_groups",
                                              "grouper", "tolerance",     nullptr};
  PyObject* init0 = nullptr;
  int fit_intercept = 1;
  int normalize = 1;
  const char* score = "gcv";
  const char* grouping_mode = "all";
  unsigned int num_groups = 0;  // "I" wraps negative values modulo 2^32
  PyObject* grouper = nullptr;
  double tolerance = 1e-4;
  parse_arguments(arguments, keywords, "|OiissIOd:RidgeRegressionModel", keyword_names, &init0,
                  &fit_intercept, &normalize, &score, &grouping_mode, &num_groups, &grouper,
                  &tolerance);

  require_positive_tolerance(tolerance);

  std::optional<grouper_bridge> groups_from_python;
  // The grouper is kept only when it is given and not None, and it is never passed the variable
  // count.
  if (is_given(grouper)) groups_from_python.emplace(grouper, /*pass_variable_count=*/false);

  model::ridge_regression_model_options options;
  std::unique_ptr<trust_region_optimizer> optimizer = make_search_optimizer(tolerance);
  // The raw pointer is taken before ownership moves into the interruptible wrapper, so optimizers
  // still reaches the inner optimizer; its other two slots are null.
  const optimizer_set optimizers{optimizer.get(), nullptr, nullptr};
  options.optimizer = make_interruptible_optimizer(std::move(optimizer));

  options.objective_mode = objective_mode_named(score, "unknown score %s");
  options.grouping_mode = grouping_mode_named(grouping_mode);
  if (is_given(init0)) options.optimizer_initializer = initializer_bridge{init0};
  // The target is never centered; fit_intercept drives feature centering and the bias, and
  // normalize rescales both the target and the features.
  options.normalization = {.center_target = false,
                           .center_features = fit_intercept != 0,
                           .with_bias = fit_intercept != 0,
                           .rescale_target = normalize != 0,
                           .rescale_features = normalize != 0};
  options.regularize_bias = false;

  // The unsigned num_groups widens into the int64 parameter, so a wrapped negative stays a large
  // positive count.
  return make_ridge_regression_model_object(std::make_unique<binding>(
      std::move(options), num_groups, std::move(groups_from_python), optimizers));
}

// The make_objective table copies entries 0 and 1 of this one by position.
PyMethodDef methods_without_make_objective[] = {
    keyword_method("fit", &none_returning_method_entry<binding, &binding::fit>, "fit the model"),
    keyword_method("predict", &method_entry<binding, &binding::predict>, "make predictions"),
    method_table_end,
};

// The methods above followed by make_objective.
PyMethodDef methods_with_make_objective[] = {
    methods_without_make_objective[0],
    methods_without_make_objective[1],
    keyword_method("make_objective", &method_entry<binding, &binding::make_objective>,
                   "return the optimization objective"),
    method_table_end,
};

PyGetSetDef getset[] = {
    read_only_property("weights", &getter_entry<binding, &binding::weights>,
                       "Return the weight vector"),
    read_only_property("regularization", &getter_entry<binding, &binding::regularization>,
                       "Return the regularization vector"),
    read_only_property("regularization_groups",
                       &getter_entry<binding, &binding::regularization_groups>,
                       "Return the regularization groups"),
    read_only_property("score", &getter_entry<binding, &binding::score>,
                       "Return the score that used to fit the model"),
    read_only_property("within_tolerance", &getter_entry<binding, &binding::within_tolerance>,
                       "Whether the tolerance was met"),
    getset_table_end,
};

}  // namespace

// Delegates so that the two flags are copied out as bool arguments before options is moved into
// descriptor_.
ridge_regression_model_binding::ridge_regression_model_binding(
    model::ridge_regression_model_options&& options, std::int64_t num_groups,
    std::optional<grouper_bridge>&& grouper, optimizer_set optimizers)
    : ridge_regression_model_binding{options.normalization.with_bias,
                                     options.regularize_bias,
                                     std::move(options),
                                     num_groups,
                                     std::move(grouper),
                                     optimizers} {}

ridge_regression_model_binding::ridge_regression_model_binding(
    bool with_bias, bool regularize_bias, model::ridge_regression_model_options&& options,
    std::int64_t num_groups, std::optional<grouper_bridge>&& grouper, optimizer_set optimizers)
    : descriptor_{std::move(options)},
      num_groups_{num_groups},
      grouper_{std::move(grouper)},
      optimizers_{optimizers},
      with_bias_{with_bias},
      regularize_bias_{regularize_bias} {}

void ridge_regression_model_binding::fit(PyObject* arguments, PyObject* keywords) {
  // As in the logistic binding, a failed fit keeps the previous fitted model; failures here are
  // not echoed to standard error.
  const scoped_flag fitting = enter_fit(fit_in_progress_);
  const fit_arguments given = parse_fit_arguments(arguments, keywords);
  fitted_model_ = translate_fit_errors("failed to fit RidgeRegressionModel", [&] {
    store_training_data(given, X_, y_);
    return fit_stored_data(given.X, given.y);
  });
}

// Chooses one of three fits: a grouper's per-column ids first, else a nonzero group count, else no
// grouping information.
model::ridge_regression_model ridge_regression_model_binding::fit_stored_data(PyObject* X,
                                                                              PyObject* y) const {
  // Before the grouper, which is asked for an id per column.
  descriptor_.require_fittable_data(y_, X_);
  if (grouper_) {
    // One id per column, plus one for the bias only when the bias is both present and regularized:
    // 4 columns with both set give 5 ids. make_model sets regularize_bias false, so its models ask
    // for 4.
    n_array<std::int64_t, 1> groups{X_.cols() + (with_bias_ && regularize_bias_ ? 1 : 0)};
    (*grouper_)(groups, X, y);
    return descriptor_.fit(y_, groups, X_);
  }
  // A num_groups of 0 means no count was given.
  if (num_groups_ != 0) return descriptor_.fit_with_group_count(y_, num_groups_, X_);
  return descriptor_.fit(y_, {}, X_);
}

python_object ridge_regression_model_binding::make_objective(PyObject* arguments,
                                                             PyObject* keywords) const {
  // Its own format, so argument errors name make_objective.
  const fit_arguments given = parse_fit_arguments(arguments, keywords, "OO:make_objective");
  // Works on local arrays, so X_, y_ and the fitted model are left as they were; a failed
  // allocation becomes MemoryError "out of memory for the objective".
  auto [num_variables, objective] = translate_native_errors(
      [&] {
        n_array<double, 2> features;
        n_array<double, 1> target;
        store_training_data(given, features, target);
        descriptor_.require_fittable_data(target, features);
        if (!grouper_) return descriptor_.make_objective(target, {}, features);
        // The objective has one variable per normalized column, the bias
        // column included.
        n_array<std::int64_t, 1> groups{features.cols() + (with_bias_ ? 1 : 0)};
        (*grouper_)(groups, given.X, given.y);
        return descriptor_.make_objective(target, groups, features);
      },
      "out of memory for the objective");
  // The objective binding receives the variable count returned alongside the objective.
  return make_objective_object(
      std::make_unique<objective_binding>(std::move(objective), num_variables));
}

python_object ridge_regression_model_binding::predict(PyObject* arguments,
                                                      PyObject* keywords) const {
  const model::ridge_regression_model& fitted = fitted_model();
  // The count is the fitted weights less the bias weight: 6 weights with a bias means X needs 5
  // columns.
  const prediction_features X{arguments, keywords, "O:predict", [&fitted] {
                                return fitted.weights().size() - (fitted.with_bias() ? 1 : 0);
                              }};
  constexpr const char* out_of_memory = "out of memory for the predictions of %lld rows";
  // Made after X is converted; predict_into_result compares the columns again after this.
  numpy_result result{{X.rows()}, out_of_memory};
  X.predict_into_result(
      [&](const borrowed_matrix& features) {
        fitted.predict(features, {result.data(), X.rows()});
      },
      out_of_memory);
  return std::move(result).take();
}

int ridge_regression_model_binding::traverse_python_references(visitproc visit, void* arg) const {
  // An absent grouper passes null, which traverse_callbacks skips.
  return traverse_callbacks(grouper_ ? &*grouper_ : nullptr, descriptor_.initializer(), visit, arg);
}

void ridge_regression_model_binding::clear_python_references() noexcept {
  clear_callbacks(grouper_ ? &*grouper_ : nullptr, descriptor_.initializer());
}

const model::ridge_regression_model& ridge_regression_model_binding::fitted_model() const {
  // Raised until the first fit that succeeds.
  if (!fitted_model_) raise_error(PyExc_RuntimeError, "model not fit");
  return *fitted_model_;
}

python_object ridge_regression_model_binding::weights() const {
  return to_numpy_vector(fitted_model().weights());
}

python_object ridge_regression_model_binding::regularization() const {
  return to_numpy_vector(fitted_model().regularization());
}

python_object ridge_regression_model_binding::regularization_groups() const {
  // The integer group ids are copied into a new double vector for to_numpy_vector; 3 groups that
  // cannot be allocated give MemoryError "out of memory for a vector of 3 values".
  const auto groups = fitted_model().groups();
  return to_numpy_vector(computed_vector(
      groups.size(),
      [&groups](n_array<double, 1>& values) {
        std::copy(groups.begin(), groups.end(), values.begin());
      },
      "out of memory for a vector of %lld values"));
}

python_object ridge_regression_model_binding::score() const {
  // PyFloat_FromDouble returns a new reference, which python_object takes.
  return python_object{PyFloat_FromDouble(fitted_model().score())};
}

python_object ridge_regression_model_binding::within_tolerance() const {
  // The converged flag of the fitted model's optimization result, as a Python bool.
  return python_object{PyBool_FromLong(fitted_model().optimization().converged)};
}

PyObject* RidgeRegressionModel(PyObject* /*module*/, PyObject* arguments,
                               PyObject* keywords) noexcept {
  return run_entry([&] { return make_model(arguments, keywords); });
}

python_object make_ridge_regression_model_object(
    std::unique_ptr<ridge_regression_model_binding>&& binding) {
  return make_instance(ridge_regression_model_python_type, std::move(binding));
}

void register_ridge_regression_model_type(std::string_view module_name, PyObject* module,
                                          bool hide_make_objective) {
  // hide_make_objective decides which of the two method tables the type gets.
  register_type<binding>(
      module_name, module, "_RidgeRegressionModel",
      hide_make_objective ? methods_without_make_objective : methods_with_make_objective, getset,
      ridge_regression_model_python_type);
}

}  // namespace quarn::python_bridge
