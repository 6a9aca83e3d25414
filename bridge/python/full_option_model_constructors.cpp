/*
 * Builds ridge and warped linear regression models from Python arguments with every option
 * exposed. Each public entry runs its body through run_entry, so a python_error raised while
 * parsing or validating becomes a null return with the exception set. Each body fills defaults,
 * parses over them, checks the tolerance, and builds the recording optimizer chain. It then wraps
 * the chain's outermost optimizer in the interrupt check and hands the options, together with the
 * pointer set into that chain, to a model binding.
 */
#include "bridge/python/full_option_model_constructors.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "bridge/python/argument_parsing.h"
#include "bridge/python/entry_function.h"
#include "bridge/python/grouper_bridge.h"
#include "bridge/python/initializer_bridge.h"
#include "bridge/python/interruptible_optimizer.h"
#include "bridge/python/model/model_binding_support.h"
#include "bridge/python/model/ridge_regression/ridge_regression_model.h"
#include "bridge/python/model/warped_linear_regression/warped_linear_regression_model.h"
#include "bridge/python/python_error.h"
#include "model/tanh_target_warper_descriptor.h"
#include "optimization/trust_region_log_filter.h"
#include "optimization/trust_region_stats_filter.h"

namespace quarn::python_bridge {
namespace {

python_object make_ridge_model(PyObject* arguments, PyObject* keywords) {
  static const char* const keyword_names[] = {"center_target",
                                              "center_features",
                                              "with_bias",
                                              "rescale_target",
                                              "rescale_features",
                                              "num_regularization_groups",
                                              "objective_mode",
                                              "grouping_mode",
                                              "grouper",
                                              "tolerance",
                                              "tolerance2",
                                              "record_stats",
                                              "log",
                                              "optimizer_initializer",
                                              nullptr};
  int center_target = 1;
  int center_features = 1;
  int with_bias = 0;
  int rescale_target = 1;
  int rescale_features = 1;
  unsigned int num_regularization_groups = 0;  // "I" wraps negative values modulo 2^32
  const char* objective_mode = "loocv";
  const char* grouping_mode = "none";
  PyObject* grouper = nullptr;
  double tolerance = 1e-4;
  double tolerance2 = 0.0;
  int record_stats = 1;
  int log = 0;
  PyObject* initializer = nullptr;
  // "p" accepts any object and stores its truth value, "I" takes an unsigned int without an
  // overflow check, "s" gives a UTF-8 buffer owned by the argument string, and "O" gives a
  // borrowed reference that the bridges below take their own reference to.
  parse_arguments(arguments, keywords, "|pppppIssOddppO:make_ridge_regression_model", keyword_names,
                  &center_target, &center_features, &with_bias, &rescale_target, &rescale_features,
                  &num_regularization_groups, &objective_mode, &grouping_mode, &grouper, &tolerance,
                  &tolerance2, &record_stats, &log, &initializer);

  // The tolerance is checked before any optimizer or bridge is built, so a bad tolerance allocates
  // nothing.
  require_positive_tolerance(tolerance);
  recording_optimizer optimizer =
      make_recording_optimizer(tolerance, tolerance2, record_stats != 0, log != 0);

  std::optional<grouper_bridge> groups_from_python;
  // Any grouper argument is wrapped, None included; the ridge form passes the variable count as a
  // third argument.
  if (grouper != nullptr) groups_from_python.emplace(grouper, /*pass_variable_count=*/true);

  model::ridge_regression_model_options options;
  options.objective_mode = objective_mode_named(objective_mode, "unknown objective_mode mode %s");
  options.grouping_mode = grouping_mode_named(grouping_mode);
  if (initializer != nullptr) options.optimizer_initializer = initializer_bridge{initializer};
  options.normalization = {.center_target = center_target != 0,
                           .center_features = center_features != 0,
                           .with_bias = with_bias != 0,
                           .rescale_target = rescale_target != 0,
                           .rescale_features = rescale_features != 0};
  // Fixed at false whatever with_bias says.
  options.regularize_bias = false;
  // Moving the unique_ptr into the wrapper does not relocate the optimizers, so the raw pointers
  // in optimizer.optimizers still point at the live chain the options now own.
  options.optimizer = make_interruptible_optimizer(std::move(optimizer.top));

  return make_ridge_regression_model_object(std::make_unique<ridge_regression_model_binding>(
      std::move(options), num_regularization_groups, std::move(groups_from_python),
      optimizer.optimizers));
}

python_object make_warped_model(PyObject* arguments, PyObject* keywords) {
  static const char* const keyword_names[] = {"center_target",
                                              "center_features",
                                              "rescale_target",
                                              "rescale_features",
                                              "num_warper_steps",
                                              "tolerance",
                                              "tolerance2",
                                              "record_stats",
                                              "log",
                                              "optimizer_initializer",
                                              nullptr};
  int center_target = 1;
  int center_features = 1;
  int rescale_target = 1;
  int rescale_features = 1;
  int num_warper_steps = 1;
  double tolerance = 1e-4;
  double tolerance2 = 0.0;
  int record_stats = 1;
  int log = 0;
  PyObject* initializer = nullptr;
  // Unlike the ridge constructor, the flags here use "i", so each must be an integer rather than
  // any object with a truth value.
  parse_arguments(arguments, keywords, "|iiiiiddiiO:make_warped_linear_regression_model",
                  keyword_names, &center_target, &center_features, &rescale_target,
                  &rescale_features, &num_warper_steps, &tolerance, &tolerance2, &record_stats,
                  &log, &initializer);

  // This is checked before the tolerance, so when both are wrong the warper-step error is the one
  // reported.
  if (num_warper_steps < 1) {
    raise_error(PyExc_RuntimeError, "num warper steps must be greater than 0");
  }
  require_positive_tolerance(tolerance);
  recording_optimizer optimizer =
      make_recording_optimizer(tolerance, tolerance2, record_stats != 0, log != 0);

  model::warped_linear_regression_model_options options;
  // The warped model never fits a bias term.
  options.normalization = {.center_target = center_target != 0,
                           .center_features = center_features != 0,
                           .with_bias = false,
                           .rescale_target = rescale_target != 0,
                           .rescale_features = rescale_features != 0};
  // The largest int64 value leaves restarts effectively unlimited.
  options.max_restarts = std::numeric_limits<std::int64_t>::max();
  options.warper_descriptor = model::make_tanh_target_warper_descriptor(num_warper_steps);
  options.optimizer = make_interruptible_optimizer(std::move(optimizer.top));
  if (initializer != nullptr) options.optimizer_initializer = initializer_bridge{initializer};

  return make_warped_linear_regression_model_object(
      std::make_unique<warped_linear_regression_model_binding>(std::move(options),
                                                               optimizer.optimizers));
}

}  // namespace

// Builds the chain from the inside out. For example, with record_stats and log both true, top
// becomes log(stats(search)), and the set points at search, stats and log in turn. With both
// false, top is the search optimizer itself.
recording_optimizer make_recording_optimizer(double tolerance, double tolerance2, bool record_stats,
                                             bool log) {
  recording_optimizer result{make_search_optimizer(tolerance, tolerance2), {}};
  // The pointer is taken before top is moved into any decorator, while it still names the
  // undecorated optimizer.
  result.optimizers.optimizer = result.top.get();
  if (record_stats) {
    auto stats = make_trust_region_stats_filter(std::move(result.top));
    result.optimizers.stats_filter = stats.get();
    // The statistics decorator is applied first, so the log decorator, when present, is always
    // outermost.
    result.top = std::move(stats);
  }
  if (log) {
    auto logged = make_trust_region_log_filter(std::move(result.top));
    result.optimizers.log_filter = logged.get();
    result.top = std::move(logged);
  }
  return result;
}

// The module argument is unused; both entries are module-level functions.
PyObject* make_ridge_regression_model(PyObject* /*module*/, PyObject* arguments,
                                      PyObject* keywords) noexcept {
  return run_entry([&] { return make_ridge_model(arguments, keywords); });
}

PyObject* make_warped_linear_regression_model(PyObject* /*module*/, PyObject* arguments,
                                              PyObject* keywords) noexcept {
  return run_entry([&] { return make_warped_model(arguments, keywords); });
}

}  // namespace quarn::python_bridge
