/*
 * Exposes a logistic regression model to Python as the type _LogisticRegressionModel.
 * LogisticRegressionModel parses the constructor keywords and builds options holding two
 * interruptible optimizers. It wraps them in a logistic_regression_model_binding inside a new
 * instance. fit stores X and y, assigns each column a hyperparameter and gives the bias a fixed
 * entry, builds the regularizer named by penalty, and runs fit_linear_linked_regression. predict,
 * predict_proba and the properties read the last successfully fitted model.
 * register_logistic_regression_model_type must run before any instance is made, because it sets
 * the type pointer that instance creation uses.
 */
#include "bridge/python/model/linear_linked_regression/linear_linked_regression_model.h"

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
#include "bridge/python/python_error.h"
#include "bridge/python/python_type.h"
#include "common/panic.h"
#include "model/bridge_regularizer.h"
#include "model/elastic_regularizer.h"
#include "model/lasso_regularizer.h"
#include "model/linear_linked_regression/fit_linear_linked_regression.h"
#include "model/linear_linked_regression/invalid_target_error.h"
#include "model/ridge_regularizer.h"
#include "optimization/trust_region_optimizer.h"

namespace quarn::python_bridge {

// Null until register_logistic_regression_model_type stores the new type here;
// make_logistic_regression_model_object hands it to make_instance, so instances can only be made
// after registration.
PyTypeObject* logistic_regression_model_python_type = nullptr;

namespace {

using binding = logistic_regression_model_binding;

constexpr const char* source_path =
    "bridge/python/model/linear_linked_regression/linear_linked_regression_model.cpp";
constexpr int type_registration_line = 171;
constexpr int make_objective_line = 105;
constexpr const char* type_name = "_LogisticRegressionModel";

// Indexed by penalty_mode.
constexpr std::array<std::string_view, 4> penalty_names{"l2", "l1", "elasticnet", "bridge"};

// Where the lasso, elastic-net and bridge penalties switch to their
// polynomial near zero.
constexpr double smoothing_threshold = 0.01;

// The mode named exactly `name` (case-sensitive, no surrounding blanks);
// otherwise RuntimeError "unknown penalty mode <name>".
penalty_mode penalty_named(const char* name) {
  // Each string_view is compared with the C string by content, so the index of the match is the
  // enum value: "elasticnet" is found at index 2 and becomes penalty_mode::elasticnet, whose value
  // is 2.
  const auto* found = std::find(penalty_names.begin(), penalty_names.end(), name);
  if (found == penalty_names.end()) {
    raise_formatted_error(PyExc_RuntimeError, "unknown penalty mode %s", name);
  }
  return static_cast<penalty_mode>(found - penalty_names.begin());
}

// Builds a new model object from the constructor keywords; any failure throws python_error before
// an instance exists.
python_object make_model(PyObject* arguments, PyObject* keywords) {
  static const char* const keyword_names[] = {"init0",   "fit_intercept", "normalize", "penalty",
                                              "grouper", "tolerance",     nullptr};
  PyObject* init0 = nullptr;
  int fit_intercept = 1;
  int normalize = 1;
  const char* penalty = "l2";
  PyObject* grouper = nullptr;
  double tolerance = 1e-4;
  // The format letters pair in order with keyword_names and the pointers: O init0, i
  // fit_intercept, i normalize, s penalty, O grouper, d tolerance. All of them follow "|", so each
  // one not given keeps the default above.
  parse_arguments(arguments, keywords, "|OiisOd:LogisticRegressionModel", keyword_names, &init0,
                  &fit_intercept, &normalize, &penalty, &grouper, &tolerance);

  require_positive_tolerance(tolerance);

  grouper_bridge groups_from_python{/*pass_variable_count=*/false};
  // grouper=None counts as not given, like an absent grouper, and leaves the default bridge in
  // place.
  if (is_given(grouper)) groups_from_python = grouper_bridge{grouper, false};

  model::linear_linked_regression_model_options options;
  // Two separate searches, one for the hyperparameters and one for the weights. Each has both of
  // its tolerances set to the one keyword, and each can be stopped by a pending signal.
  options.hyperparameter_optimizer = make_interruptible_optimizer(make_search_optimizer(tolerance));
  options.weight_optimizer = make_interruptible_optimizer(make_search_optimizer(tolerance));
  if (is_given(init0)) options.optimizer_initializer = initializer_bridge{init0};
  // An unknown penalty raises here, after the optimizers were made; they are released with options
  // as the exception leaves.
  const penalty_mode mode = penalty_named(penalty);
  // fit_intercept both centers the features and adds the bias variable; the bias is never
  // regularized, and the model is fitted for two classes.
  options.center_features = fit_intercept != 0;
  options.with_bias = fit_intercept != 0;
  options.rescale_features = normalize != 0;
  options.regularize_bias = false;
  options.num_classes = 2;

  return make_logistic_regression_model_object(
      std::make_unique<binding>(std::move(options), groups_from_python, mode));
}

// The logistic model offers no objective to Python: the hidden method ends
// the process.
[[noreturn]] PyObject* make_objective(PyObject* /*self*/, PyObject* /*arguments*/,
                                      PyObject* /*keywords*/) noexcept {
  panic("not implemented", make_objective_line, source_path);
}

// methods_with_make_objective copies entries 0 to 2 of this table by position, so a change of
// order or count here must be matched there.
PyMethodDef methods_without_make_objective[] = {
    keyword_method("fit", &none_returning_method_entry<binding, &binding::fit>, "fit the model"),
    keyword_method("predict_proba", &method_entry<binding, &binding::predict_proba>,
                   "make predictions"),
    keyword_method("predict", &method_entry<binding, &binding::predict>, "make predictions"),
    method_table_end,
};

// The methods above followed by make_objective.
PyMethodDef methods_with_make_objective[] = {
    methods_without_make_objective[0],
    methods_without_make_objective[1],
    methods_without_make_objective[2],
    keyword_method("make_objective", &make_objective, "return the optimization objective"),
    method_table_end,
};

PyGetSetDef getset[] = {
    read_only_property("weights", &getter_entry<binding, &binding::weights>,
                       "Return the weight vector"),
    read_only_property("hyperparameters", &getter_entry<binding, &binding::hyperparameters>,
                       "Return the regularization vector"),
    read_only_property("within_tolerance", &getter_entry<binding, &binding::within_tolerance>,
                       "Whether the tolerance was met"),
    getset_table_end,
};

// num_variables counts the bias as a variable when with_bias is set: a model with 5 variables and
// a bias expects X with 4 columns.
std::int64_t num_features(const model::linear_linked_regression_model& model) {
  return model.num_variables - (model.with_bias ? 1 : 0);
}

}  // namespace

logistic_regression_model_binding::logistic_regression_model_binding(
    model::linear_linked_regression_model_options&& options, const grouper_bridge& grouper,
    penalty_mode mode)
    : options_{std::move(options)}, grouper_{grouper}, penalty_mode_{mode} {}

// The flag stays set until fit returns or throws. fitted_model_ is assigned only when the lambda
// returns, so a failed fit keeps the previous model even though X_ and y_ may already hold the new
// data.
void logistic_regression_model_binding::fit(PyObject* arguments, PyObject* keywords) {
  const scoped_flag fitting = enter_fit(fit_in_progress_);
  const fit_arguments given = parse_fit_arguments(arguments, keywords);
  // Failures are also written to standard error before they become Python exceptions.
  fitted_model_ = translate_fit_errors(
      "failed to fit LogisticRegressionModel",
      [&] {
        store_training_data(given, X_, y_);
        // As the data preparation would, but before the grouper and the
        // penalty, which take memory per column.
        if (y_.empty()) throw model::invalid_target_error{};
        // The grouper receives the Python X and y, but the column count comes from X_.cols(), so
        // this must follow store_training_data.
        const auto assignments = variable_assignments(given.X, given.y);
        auto regularizer = make_regularizer(model::variable_mapping{
            static_cast<std::int64_t>(assignments.size()), assignments.data()});
        // The optimizers in options_, wrapped as in make_model, run here; translate_fit_errors
        // passes any python_error unchanged.
        return model::fit_linear_linked_regression(options_, y_, std::move(regularizer), X_);
      },
      fit_failure_report::to_standard_error);
}

std::vector<model::variable_assignment> logistic_regression_model_binding::variable_assignments(
    PyObject* X, PyObject* y) const {
  std::vector<model::variable_assignment> assignments =
      make_variable_groups(grouper_, X, y, X_.cols());
  // Example: X_ with 3 columns, an empty grouping and a bias gives three assignments to
  // hyperparameter 0 and a fourth fixed at 0.0.
  if (assignments.empty()) {
    // One hyperparameter shared by every column.
    assignments.assign(static_cast<std::size_t>(X_.cols()), model::variable_assignment{0L});
  }
  // The bias is never penalized.
  if (options_.with_bias) assignments.emplace_back(0.0);
  return assignments;
}

std::shared_ptr<const model::regularizer> logistic_regression_model_binding::make_regularizer(
    model::variable_mapping&& mapping) const {
  // l2 falls out of the switch to the ridge regularizer below, as would any value outside the four
  // enumerators; the other three penalties are given smoothing_threshold.
  switch (penalty_mode_) {
    case penalty_mode::l1:
      return std::make_shared<model::lasso_regularizer>(std::move(mapping), smoothing_threshold);
    case penalty_mode::elasticnet:
      return std::make_shared<model::elastic_regularizer>(std::move(mapping), smoothing_threshold);
    case penalty_mode::bridge:
      return std::make_shared<model::bridge_regularizer>(std::move(mapping), smoothing_threshold);
    case penalty_mode::l2:
      break;
  }
  return std::make_shared<model::ridge_regularizer>(std::move(mapping));
}

int logistic_regression_model_binding::traverse_python_references(visitproc visit,
                                                                  void* arg) const {
  // grouper_ always exists in this binding, so the address passed here is never null.
  return traverse_callbacks(&grouper_, options_.optimizer_initializer, visit, arg);
}

void logistic_regression_model_binding::clear_python_references() noexcept {
  clear_callbacks(&grouper_, options_.optimizer_initializer);
}

const model::linear_linked_regression_model& logistic_regression_model_binding::fitted() const {
  if (!fitted_model_) raise_error(PyExc_RuntimeError, "model not fit");
  return *fitted_model_;
}

python_object logistic_regression_model_binding::predict_proba(PyObject* arguments,
                                                               PyObject* keywords) const {
  const model::linear_linked_regression_model& model = fitted();
  // model refers to the value inside fitted_model_. A refit while X converts assigns into that
  // same storage, so both the callback and the prediction below see the new model.
  const prediction_features X{arguments, keywords, "O:predict_proba",
                              [&model] { return num_features(model); }};
  // n is read once; the result then has n rows and 2 columns, 2n doubles in all.
  const std::int64_t n = X.rows();
  constexpr const char* out_of_memory = "out of memory for the probabilities of %lld rows";
  numpy_result result{{n, 2}, out_of_memory};
  X.predict_into_result(
      [&](const borrowed_matrix& features) {
        // The probabilities go to the second half of the n x 2 result, then
        // each row (1 - p, p) to its place from the front: row i overwrites
        // positions 2i and 2i + 1, where the probabilities of rows up to i
        // were, each read before.
        double* const pairs = result.data();
        double* const probabilities = pairs + n;
        model.predict_probabilities(features, {probabilities, n});
        // Trace for n = 3: the probabilities sit at positions 3, 4 and 5. Row 0 reads 3 and writes
        // 0 and 1, row 1 reads 4 and writes 2 and 3, and row 2 reads 5 and writes 4 and 5, so no
        // write reaches a value that has not yet been read.
        for (std::int64_t i = 0; i < n; ++i) {
          const double p = probabilities[i];
          pairs[2 * i] = 1.0 - p;
          pairs[2 * i + 1] = p;
        }
      },
      out_of_memory);
  return std::move(result).take();
}

python_object logistic_regression_model_binding::predict(PyObject* arguments,
                                                         PyObject* keywords) const {
  const model::linear_linked_regression_model& model = fitted();
  const prediction_features X{arguments, keywords, "O:predict",
                              [&model] { return num_features(model); }};
  constexpr const char* out_of_memory = "out of memory for the labels of %lld rows";
  numpy_result result{{X.rows()}, out_of_memory};
  X.predict_into_result(
      [&](const borrowed_matrix& features) {
        model.predict(features, {result.data(), X.rows()});
      },
      out_of_memory);
  return std::move(result).take();
}

python_object logistic_regression_model_binding::weights() const {
  return to_numpy_vector(fitted().weights);
}

python_object logistic_regression_model_binding::hyperparameters() const {
  return to_numpy_vector(fitted().optimization.x);
}

python_object logistic_regression_model_binding::within_tolerance() const {
  return python_object{PyBool_FromLong(fitted().optimization.converged)};
}

PyObject* LogisticRegressionModel(PyObject* /*module*/, PyObject* arguments,
                                  PyObject* keywords) noexcept {
  return run_entry([&] { return make_model(arguments, keywords); });
}

python_object make_logistic_regression_model_object(
    std::unique_ptr<logistic_regression_model_binding>&& binding) {
  return make_instance(logistic_regression_model_python_type, std::move(binding));
}

void register_logistic_regression_model_type(std::string_view module_name, PyObject* module,
                                             bool hide_make_objective) {
  python_object type = make_instance_type<binding>(
      module_name, type_name,
      hide_make_objective ? methods_without_make_objective : methods_with_make_objective, getset);
  logistic_regression_model_python_type = reinterpret_cast<PyTypeObject*>(type.get());
  // A failed addition ends the process through panic rather than raising.
  if (!add_to_module(module, type_name, type)) {
    panic("failed to create _LogisticRegressionModel", type_registration_line, source_path);
  }
}

}  // namespace quarn::python_bridge
