// _velmora_bridge_test: a test-only extension module exposing the bridge's
// conversions, callback bridges and type machinery to pytest, and the pieces
// velmora_impl carries but does not offer: the model types with
// make_objective, the _Objective type, the full-option constructors and
// what their optimizers record. It is built into the build folder and is
// never part of velmora_impl.

#include <Python.h>
#include <structmember.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/python/conversion.h"
#include "bridge/python/entry_function.h"
#include "bridge/python/full_option_model_constructors.h"
#include "bridge/python/grouper_bridge.h"
#include "bridge/python/initializer_bridge.h"
#include "bridge/python/model/linear_linked_regression/linear_linked_regression_model.h"
#include "bridge/python/model/ridge_regression/ridge_regression_model.h"
#include "bridge/python/model/warped_linear_regression/target_warper.h"
#include "bridge/python/model/warped_linear_regression/warped_linear_regression_model.h"
#include "bridge/python/numeric_buffer.h"
#include "bridge/python/objective_binding.h"
#include "bridge/python/python_module.h"
#include "bridge/python/python_object.h"
#include "bridge/python/python_type.h"
#include "common/borrowed_matrix.h"
#include "model/linear_linked_regression/detail/aloocv_form.h"
#include "model/ridge_regression/gcv_objective.h"
#include "model/ridge_regression/loocv_objective.h"
#include "model/ridge_regression/ridge_regression_model_descriptor.h"
#include "model/ridge_regression/shared_penalty_objective.h"
#include "model/tanh_target_warper_descriptor.h"
#include "optimization/trust_region_log_filter.h"
#include "optimization/trust_region_optimizer.h"
#include "optimization/trust_region_stats_filter.h"

namespace quarn::python_bridge {
namespace {

constexpr const char* module_name = "_velmora_bridge_test";

template <class... Pointers>
void parse(PyObject* arguments, const char* format, Pointers... pointers) {
  if (!PyArg_ParseTuple(arguments, format, pointers...)) throw python_error{};
}

PyObject* single_argument(PyObject* arguments) {
  PyObject* object = nullptr;
  parse(arguments, "O", &object);
  return object;
}

python_object to_python(bool value) { return python_object{PyBool_FromLong(value)}; }

python_object integer_tuple(const std::int64_t* values, std::int64_t count) {
  python_object tuple{PyTuple_New(count)};
  for (std::int64_t i = 0; i < count; ++i) {
    PyTuple_SET_ITEM(tuple.get(), i, python_object{PyLong_FromLong(values[i])}.release());
  }
  return tuple;
}

// A borrowed argument that may be None, as null.
PyObject* none_as_null(PyObject* object) { return object == Py_None ? nullptr : object; }

grouper_bridge make_grouper(PyObject* callable, bool pass_variable_count) {
  callable = none_as_null(callable);
  return callable == nullptr ? grouper_bridge{pass_variable_count}
                             : grouper_bridge{callable, pass_variable_count};
}

// (values as a numpy vector, whether storage was allocated)
python_object vector(PyObject* arguments) {
  const n_array<double, 1> values = to_n_array_vector(single_argument(arguments));
  return python_object{Py_BuildValue("(NN)",
                                     to_numpy_vector(values.data(), values.size()).release(),
                                     to_python(values.data() != nullptr).release())};
}

python_object integer_vector(PyObject* arguments) {
  const n_array<std::int64_t, 1> values =
      to_n_array_vector<std::int64_t>(single_argument(arguments));
  return integer_tuple(values.data(), values.size());
}

// (rows, cols, column-major storage as a numpy vector, whether storage was
// allocated)
python_object matrix(PyObject* arguments) {
  const n_array<double, 2> values = to_n_array_matrix(single_argument(arguments));
  return python_object{Py_BuildValue("(llNN)", static_cast<long>(values.rows()),
                                     static_cast<long>(values.cols()),
                                     to_numpy_vector(values.data(), values.size()).release(),
                                     to_python(values.data() != nullptr).release())};
}

python_object integer_matrix(PyObject* arguments) {
  const n_array<std::int64_t, 2> values =
      to_n_array_matrix<std::int64_t>(single_argument(arguments));
  return python_object{Py_BuildValue("(llN)", static_cast<long>(values.rows()),
                                     static_cast<long>(values.cols()),
                                     integer_tuple(values.data(), values.size()).release())};
}

// buffer_vector(x), buffer_matrix(X): (rows, cols, column-major storage as a
// numpy vector) as the buffer read of a numpy array of numbers gives them, or
// None when the object does not qualify for that read.
python_object buffer_read(PyObject* arguments, int dimensions) {
  const numeric_buffer buffer{single_argument(arguments), dimensions};
  if (!buffer.available()) return python_object::from_borrowed(Py_None);
  n_array<double, 1> storage{buffer.rows() * buffer.cols()};
  buffer.copy_column_major(storage.data());
  return python_object{Py_BuildValue("(llN)", static_cast<long>(buffer.rows()),
                                     static_cast<long>(buffer.cols()),
                                     to_numpy_vector(std::move(storage)).release())};
}

python_object buffer_vector(PyObject* arguments) { return buffer_read(arguments, 1); }
python_object buffer_matrix(PyObject* arguments) { return buffer_read(arguments, 2); }

// product(X, w, b): b + X w as the predictions compute it, from X's buffer
// where it lies (None when X has no buffer); column_major_product(X, w, b):
// the same from a column-major copy of X, the one product every prediction
// used to make.
python_object product_of(const borrowed_matrix& X, PyObject* weights, double intercept) {
  const n_array<double, 1> w = to_n_array_vector(weights);
  if (w.size() != X.cols()) raise_error(PyExc_ValueError, "one weight per column");
  n_array<double, 1> out{X.rows()};
  affine_product(X, w, intercept, out);
  return to_numpy_vector(std::move(out));
}

python_object product(PyObject* arguments) {
  PyObject* X = nullptr;
  PyObject* w = nullptr;
  double b = 0.0;
  parse(arguments, "OOd", &X, &w, &b);
  const numeric_buffer buffer{X, 2};
  if (!buffer.available()) return python_object::from_borrowed(Py_None);
  return product_of(buffer.matrix(), w, b);
}

python_object column_major_product(PyObject* arguments) {
  PyObject* X = nullptr;
  PyObject* w = nullptr;
  double b = 0.0;
  parse(arguments, "OOd", &X, &w, &b);
  const n_array<double, 2> copy = to_n_array_matrix(X);
  return product_of(copy, w, b);
}

// converted_shape(X): the (rows, cols) of the converted matrix alone, for
// timing a conversion without building a result.
python_object converted_shape(PyObject* arguments) {
  const n_array<double, 2> values = to_n_array_matrix(single_argument(arguments));
  return python_object{
      Py_BuildValue("(ll)", static_cast<long>(values.rows()), static_cast<long>(values.cols()))};
}

python_object matrix_round_trip(PyObject* arguments) {
  return to_numpy_matrix(to_n_array_matrix(single_argument(arguments)));
}

// A symmetric n x n matrix whose lower triangle is taken from the
// column-major values and whose upper triangle holds NaN.
python_object symmetric_from_lower(PyObject* arguments) {
  const n_array<double, 1> values = to_n_array_vector(single_argument(arguments));
  const auto n = static_cast<std::int64_t>(std::llround(std::sqrt(values.size())));
  n_array<double, 2, symmetric_structure> symmetric{n};
  for (std::int64_t j = 0; j < n; ++j) {
    for (std::int64_t i = 0; i < n; ++i) {
      symmetric(i, j) = i >= j ? values[i + j * n] : std::numeric_limits<double>::quiet_NaN();
    }
  }
  return to_numpy_matrix(symmetric);
}

// A rows x cols matrix whose element (i, j) is the position at which the
// element function was asked for it.
python_object fill_order_matrix(PyObject* arguments) {
  long rows = 0;
  long cols = 0;
  parse(arguments, "ll", &rows, &cols);
  double calls = 0.0;
  return make_numpy_matrix([&calls](std::int64_t, std::int64_t) { return calls++; }, rows, cols);
}

using initializer = std::function<void(n_array_view<double, 1>)>;

// Calls the bridge as the models do, through a copy of the initializer
// option, on a start point of n NaNs; returns the filled point.
python_object call_initializer(PyObject* arguments) {
  PyObject* callable = nullptr;
  long n = 0;
  parse(arguments, "Ol", &callable, &n);
  const initializer option = initializer_bridge{callable};
  if (option.target_type() != typeid(initializer_bridge)) {
    raise_error(PyExc_AssertionError, "target is not an initializer_bridge");
  }
  const initializer copy = option;
  std::vector<double> point(static_cast<std::size_t>(n), std::nan(""));
  copy(n_array_view<double, 1>{point.data(), n});
  return to_numpy_vector(point.data(), n);
}

// The callable's reference count, relative to its count at entry, after a
// bridge is stored in an initializer option, after that option is copied,
// and after both are gone.
python_object initializer_reference_counts(PyObject* arguments) {
  PyObject* callable = single_argument(arguments);
  const Py_ssize_t base = Py_REFCNT(callable);
  Py_ssize_t stored = 0;
  Py_ssize_t copied = 0;
  {
    const initializer option = initializer_bridge{callable};
    stored = Py_REFCNT(callable) - base;
    const initializer copy = option;
    copied = Py_REFCNT(callable) - base;
  }
  return python_object{Py_BuildValue("(nnn)", stored, copied, Py_REFCNT(callable) - base)};
}

python_object call_ridge_grouper(PyObject* arguments) {
  PyObject* callable = nullptr;
  PyObject* X = nullptr;
  PyObject* y = nullptr;
  long n = 0;
  int pass_variable_count = 0;
  parse(arguments, "OOOlp", &callable, &X, &y, &n, &pass_variable_count);
  const grouper_bridge grouper{callable, pass_variable_count != 0};
  std::vector<long> groups(static_cast<std::size_t>(n), -7);
  grouper(n_array_view<long, 1>{groups.data(), n}, X, y);
  return integer_tuple(groups.data(), n);
}

// The grouper's answer to (X, y), as the logistic model calls it (never with
// the count), converted to a vector; empty without a grouper.
python_object call_logistic_grouper(PyObject* arguments) {
  PyObject* callable = nullptr;
  PyObject* X = nullptr;
  PyObject* y = nullptr;
  parse(arguments, "OOO", &callable, &X, &y);
  const grouper_bridge grouper = make_grouper(callable, false);
  n_array<double, 1> values;
  if (grouper.callable()) {
    values =
        to_n_array_vector((*grouper.callable())(python_object{Py_BuildValue("(OO)", X, y)}).get());
  }
  return python_object{Py_BuildValue("(NN)",
                                     to_numpy_vector(values.data(), values.size()).release(),
                                     to_python(values.data() != nullptr).release())};
}

// The assignments of a model of num_features columns as a list: an int for
// a group index, a float for a fixed hyperparameter value.
python_object variable_groups(PyObject* arguments) {
  PyObject* callable = nullptr;
  PyObject* X = nullptr;
  PyObject* y = nullptr;
  long num_features = 0;
  parse(arguments, "OOOl", &callable, &X, &y, &num_features);
  const auto assignments = make_variable_groups(make_grouper(callable, false), X, y, num_features);
  python_object list{PyList_New(static_cast<Py_ssize_t>(assignments.size()))};
  for (std::size_t k = 0; k < assignments.size(); ++k) {
    const auto& assignment = assignments[k];
    PyObject* item = std::holds_alternative<long>(assignment)
                         ? PyLong_FromLong(std::get<long>(assignment))
                         : PyFloat_FromDouble(std::get<double>(assignment));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), python_object{item}.release());
  }
  return list;
}

// native_ridge_fit(X, y, objective_mode, grouping_mode, fit_intercept,
// normalize, num_groups, tolerance, groups): runs the ridge descriptor on the
// converted arrays with options set up here, independently of
// RidgeRegressionModel, and returns (weights, regularization, groups, score,
// converged, intercept). `groups` is None or one id per column; the modes are
// the enumerations' integer values.
python_object native_ridge_fit(PyObject* arguments) {
  PyObject* X = nullptr;
  PyObject* y = nullptr;
  int objective_mode = 0;
  int grouping_mode = 0;
  int fit_intercept = 0;
  int normalize = 0;
  long num_groups = 0;
  double tolerance = 0.0;
  PyObject* groups = nullptr;
  parse(arguments, "OOiippldO", &X, &y, &objective_mode, &grouping_mode, &fit_intercept, &normalize,
        &num_groups, &tolerance, &groups);

  model::ridge_regression_model_options options;
  options.objective_mode = static_cast<model::ridge_regression_objective_mode>(objective_mode);
  options.grouping_mode = static_cast<model::regularization_grouping_mode>(grouping_mode);
  options.normalization.center_target = false;
  options.normalization.center_features = fit_intercept != 0;
  options.normalization.with_bias = fit_intercept != 0;
  options.normalization.rescale_target = normalize != 0;
  options.normalization.rescale_features = normalize != 0;
  trust_region_optimizer_options optimizer_options;
  optimizer_options.tolerance = tolerance;
  optimizer_options.tolerance2 = tolerance;
  options.optimizer = make_trust_region_optimizer(optimizer_options);
  const model::ridge_regression_model_descriptor descriptor{std::move(options)};

  const n_array<double, 2> features = to_n_array_matrix(X);
  const n_array<double, 1> target = to_n_array_vector(y);
  const n_array<std::int64_t, 1> group_ids =
      groups == Py_None ? n_array<std::int64_t, 1>{} : to_n_array_vector<std::int64_t>(groups);
  const model::ridge_regression_model fitted =
      num_groups != 0 ? descriptor.fit_with_group_count(target, num_groups, features)
                      : descriptor.fit(target, group_ids, features);

  const auto weights = fitted.weights();
  const auto regularization = fitted.regularization();
  const auto fitted_groups = fitted.groups();
  return python_object{Py_BuildValue(
      "(NNNdNd)", to_numpy_vector(weights.data(), weights.size()).release(),
      to_numpy_vector(regularization.data(), regularization.size()).release(),
      integer_tuple(fitted_groups.data(), fitted_groups.size()).release(), fitted.score(),
      to_python(fitted.optimization().converged).release(), fitted.intercept())};
}

// shared_penalty_value(score, design, target, k, t): the criterion "loocv"
// or "gcv" of a design and target as given (already normalized) along one
// penalty t^2 shared by the first k columns, as a fit with one group
// evaluates it; None where it is not defined.
python_object shared_penalty_value(PyObject* arguments) {
  const char* score = nullptr;
  PyObject* design = nullptr;
  PyObject* target = nullptr;
  long k = 0;
  double t = 0.0;
  parse(arguments, "sOOld", &score, &design, &target, &k, &t);
  n_array<double, 2> X = to_n_array_matrix(design);
  n_array<double, 1> y = to_n_array_vector(target);
  std::shared_ptr<model::ridge_regression_detail::ridge_regression_objective> criterion;
  if (std::string_view{score} == "gcv") {
    criterion = std::make_shared<model::ridge_regression_detail::gcv_objective>(y, X);
  } else {
    criterion = std::make_shared<model::ridge_regression_detail::loocv_objective>(std::move(X),
                                                                                  std::move(y));
  }
  const auto shared = model::ridge_regression_detail::make_shared_penalty_objective(criterion, k);
  if (!shared) raise_error(PyExc_ValueError, "no evaluation along one penalty");
  double value = 0.0;
  if (!shared->compute_value({&t, 1}, &value)) return python_object::from_borrowed(Py_None);
  return python_object{PyFloat_FromDouble(value)};
}

// A small type built with the module machinery. Its native object keeps a
// reference to a Python object, so the tests can see the deallocator drop it.
struct probe {
  python_object held;
  long calls = 0;

  python_object fail(PyObject* arguments, PyObject* /*keywords*/) {
    const char* message = nullptr;
    parse(arguments, "s", &message);
    ++calls;
    raise_error(PyExc_RuntimeError, message);
  }

  // Calls the argument; whatever it raises reaches the caller unchanged.
  python_object call(PyObject* arguments, PyObject* /*keywords*/) {
    ++calls;
    return python_object{PyObject_CallNoArgs(single_argument(arguments))};
  }

  python_object replace(PyObject* arguments, PyObject* /*keywords*/) {
    ++calls;
    held = python_object::from_borrowed(single_argument(arguments));
    return held;  // ignored by the entry, which returns None
  }

  python_object held_object() { return held; }
  python_object call_count() { return python_object{PyLong_FromLong(calls)}; }
};

PyTypeObject* probe_python_type = nullptr;

PyMethodDef probe_methods[] = {
    keyword_method("fail", &method_entry<probe, &probe::fail>, "raise RuntimeError"),
    keyword_method("call", &method_entry<probe, &probe::call>, "call the argument"),
    keyword_method("replace", &none_returning_method_entry<probe, &probe::replace>,
                   "hold another object"),
    method_table_end,
};

PyGetSetDef probe_getset[] = {
    read_only_property("held", &getter_entry<probe, &probe::held_object>, "the held object"),
    read_only_property("calls", &getter_entry<probe, &probe::call_count>, "number of calls"),
    getset_table_end,
};

python_object make_probe(PyObject* arguments) {
  auto native = std::make_unique<probe>();
  native->held = python_object::from_borrowed(single_argument(arguments));
  return make_instance(probe_python_type, std::move(native));
}

// misreported_buffer(array, claim): a stand-in for a result that exports the
// memory of a writable, C-contiguous numpy array but reports it, whatever it
// is asked for, as read-only (claim "read-only") or with the strides of
// Fortran order (claim "Fortran order"); a correct exporter refuses such a
// request instead. Item assignment goes to the array, which the attribute
// `array` holds.
struct misreported_buffer_object {
  PyObject header;
  PyObject* array;
  bool claims_read_only;
  Py_ssize_t fortran_strides[2];
};

PyTypeObject* misreported_buffer_type = nullptr;

int misreported_buffer_export(PyObject* self, Py_buffer* view, int /*flags*/) {
  auto* stand_in = reinterpret_cast<misreported_buffer_object*>(self);
  if (PyObject_GetBuffer(stand_in->array, view, PyBUF_RECORDS) != 0) return -1;
  if (stand_in->claims_read_only) {
    view->readonly = 1;
    return 0;
  }
  Py_ssize_t stride = view->itemsize;
  for (int d = 0; d < view->ndim && d < 2; ++d) {
    stand_in->fortran_strides[d] = stride;
    stride *= view->shape[d];
  }
  view->strides = stand_in->fortran_strides;
  return 0;
}

int misreported_buffer_assign(PyObject* self, PyObject* key, PyObject* value) {
  return PyObject_SetItem(reinterpret_cast<misreported_buffer_object*>(self)->array, key, value);
}

void misreported_buffer_dealloc(PyObject* self) {
  PyTypeObject* const type = Py_TYPE(self);
  Py_XDECREF(reinterpret_cast<misreported_buffer_object*>(self)->array);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMemberDef misreported_buffer_members[] = {
    {"array", T_OBJECT_EX, offsetof(misreported_buffer_object, array), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot misreported_buffer_slots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(&misreported_buffer_export)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(&misreported_buffer_assign)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&misreported_buffer_dealloc)},
    {Py_tp_members, misreported_buffer_members},
    {0, nullptr},
};

PyType_Spec misreported_buffer_spec = {"_velmora_bridge_test._MisreportedBuffer",
                                       sizeof(misreported_buffer_object), 0, Py_TPFLAGS_DEFAULT,
                                       misreported_buffer_slots};

python_object misreported_buffer(PyObject* arguments) {
  PyObject* array = nullptr;
  const char* claim = nullptr;
  parse(arguments, "Os", &array, &claim);
  const std::string_view claimed{claim};
  if (claimed != "read-only" && claimed != "Fortran order") {
    raise_formatted_error(PyExc_ValueError, "unknown claim %s", claim);
  }
  python_object stand_in{PyType_GenericAlloc(misreported_buffer_type, 0)};
  auto* fields = reinterpret_cast<misreported_buffer_object*>(stand_in.get());
  fields->array = python_object::from_borrowed(array).release();
  fields->claims_read_only = claimed == "read-only";
  return stand_in;
}

// A _TargetWarper over the tanh warping of num_steps steps with the given
// parameters, fitted on the raw targets y as the warped model does: the
// targets are normalized by target_mean and target_scale first.
python_object tanh_warper(PyObject* arguments) {
  long num_steps = 0;
  PyObject* parameters = nullptr;
  PyObject* targets = nullptr;
  double target_mean = 0.0;
  double target_scale = 1.0;
  parse(arguments, "lOO|dd", &num_steps, &parameters, &targets, &target_mean, &target_scale);
  if (num_steps < 1) raise_error(PyExc_RuntimeError, "num_steps must be at least 1");
  n_array<double, 1> theta = to_n_array_vector(parameters);
  n_array<double, 1> normalized = to_n_array_vector(targets);
  for (double& y : normalized) y = (y - target_mean) / target_scale;
  const auto descriptor = model::make_tanh_target_warper_descriptor(num_steps);
  try {
    return make_target_warper_object(std::make_unique<target_warper_holder>(
        descriptor->make_warper(std::move(theta), normalized, target_mean, target_scale)));
  } catch (const std::invalid_argument& error) {
    raise_error(PyExc_RuntimeError, error.what());
  }
}

// How many owners a warper has, from the test's own share, while two
// _TargetWarper objects hold it, after the first is gone and after both are.
python_object target_warper_owner_counts(PyObject* arguments) {
  parse(arguments, "");
  const auto descriptor = model::make_tanh_target_warper_descriptor(1);
  n_array<double, 1> parameters{3};
  std::fill(parameters.begin(), parameters.end(), 0.0);
  const target_warper_holder warper =
      descriptor->make_warper(std::move(parameters), n_array_view<const double, 1>{});
  python_object first = make_target_warper_object(std::make_unique<target_warper_holder>(warper));
  python_object second = make_target_warper_object(std::make_unique<target_warper_holder>(warper));
  const long both = warper.use_count();
  first = python_object{};
  const long one = warper.use_count();
  second = python_object{};
  return python_object{Py_BuildValue("(lll)", both, one, warper.use_count())};
}

// register_logistic_regression_model_type(module): registers the logistic
// model type in the given object as velmora_impl does at import; an object
// that is not a module cannot take it, which ends the process.
python_object register_logistic_type(PyObject* arguments) {
  register_logistic_regression_model_type("velmora_impl", single_argument(arguments),
                                          /*hide_make_objective=*/true);
  return python_object::from_borrowed(Py_None);
}

// The model types with make_objective, registered in this module under
// "_velmora_bridge_test.<type>". The makers read one global type pointer per
// model, which velmora_impl sets to its public types; the constructors below
// point it at the type with make_objective for the length of one call.
PyTypeObject* ridge_type_with_objective = nullptr;
PyTypeObject* logistic_type_with_objective = nullptr;
PyTypeObject* warped_type_with_objective = nullptr;

template <PyCFunctionWithKeywords Constructor, PyTypeObject** Registered, PyTypeObject** Chosen>
PyObject* constructor_with_objective(PyObject* module, PyObject* arguments,
                                     PyObject* keywords) noexcept {
  PyTypeObject* const registered = *Registered;
  *Registered = *Chosen;
  PyObject* const instance = Constructor(module, arguments, keywords);
  *Registered = registered;
  return instance;
}

template <PyCFunctionWithKeywords Constructor>
constexpr PyCFunctionWithKeywords ridge_constructor =
    &constructor_with_objective<Constructor, &ridge_regression_model_python_type,
                                &ridge_type_with_objective>;

template <PyCFunctionWithKeywords Constructor>
constexpr PyCFunctionWithKeywords warped_constructor =
    &constructor_with_objective<Constructor, &warped_linear_regression_model_python_type,
                                &warped_type_with_objective>;

constexpr PyCFunctionWithKeywords logistic_constructor =
    &constructor_with_objective<&LogisticRegressionModel, &logistic_regression_model_python_type,
                                &logistic_type_with_objective>;

// Registers the three model types with make_objective, and the objective
// type, leaving the global type pointers as they were.
void register_types_with_objective(PyObject* module) {
  constexpr bool hide_make_objective = false;
  PyTypeObject* const ridge = ridge_regression_model_python_type;
  PyTypeObject* const logistic = logistic_regression_model_python_type;
  PyTypeObject* const warped = warped_linear_regression_model_python_type;
  register_ridge_regression_model_type(module_name, module, hide_make_objective);
  register_logistic_regression_model_type(module_name, module, hide_make_objective);
  register_warped_linear_regression_model_type(module_name, module, hide_make_objective);
  ridge_type_with_objective = std::exchange(ridge_regression_model_python_type, ridge);
  logistic_type_with_objective = std::exchange(logistic_regression_model_python_type, logistic);
  warped_type_with_objective = std::exchange(warped_linear_regression_model_python_type, warped);
  register_objective_type(module);
}

// Whether the inner fits of the models that
// logistic_model_with_failable_inner_fits makes fail, from their next
// iteration on, as an allocation inside them would.
bool inner_fits_fail = false;

class failable_weight_optimizer final : public trust_region_optimizer {
 public:
  optimization_result optimize(trust_region_optimizer& top, second_order_objective& objective,
                               point_view x0) override {
    return inner_->optimize(top, objective, x0);
  }
  bool step(trust_region_optimizer& top, second_order_objective& objective,
            trust_region_state& state) override {
    if (inner_fits_fail) throw std::bad_alloc{};
    return inner_->step(top, objective, state);
  }
  trust_region_step_searcher& step_searcher() override { return inner_->step_searcher(); }

 private:
  std::unique_ptr<trust_region_optimizer> inner_ =
      make_trust_region_optimizer({.tolerance = 1e-4, .tolerance2 = 1e-4});
};

// A _LogisticRegressionModel as LogisticRegressionModel() makes it, whose
// inner fits fail while fail_inner_fits(True) holds.
python_object logistic_model_with_failable_inner_fits(PyObject* arguments) {
  parse(arguments, "");
  model::linear_linked_regression_model_options options;
  options.hyperparameter_optimizer =
      make_trust_region_optimizer({.tolerance = 1e-4, .tolerance2 = 1e-4});
  options.weight_optimizer = std::make_shared<failable_weight_optimizer>();
  auto binding = std::make_unique<logistic_regression_model_binding>(
      std::move(options), grouper_bridge{false}, penalty_mode::l2);
  PyTypeObject* const registered =
      std::exchange(logistic_regression_model_python_type, logistic_type_with_objective);
  python_object instance = make_logistic_regression_model_object(std::move(binding));
  logistic_regression_model_python_type = registered;
  return instance;
}

python_object fail_inner_fits(PyObject* arguments) {
  int fail = 0;
  parse(arguments, "p", &fail);
  inner_fits_fail = fail != 0;
  return python_object::from_borrowed(Py_None);
}

// The leave-one-out form that force_aloocv_form("primal" or "kernel") sets
// for the logistic fits made by this module; None restores the choice by
// cost.
std::optional<model::linear_linked_regression_detail::forced_aloocv_form> forced_form;

python_object force_aloocv_form(PyObject* arguments) {
  const char* name = nullptr;
  parse(arguments, "z", &name);
  using model::linear_linked_regression_detail::aloocv_form;
  forced_form.reset();
  if (name == nullptr) return python_object::from_borrowed(Py_None);
  const std::string_view form{name};
  if (form != "primal" && form != "kernel") raise_error(PyExc_RuntimeError, "unknown form");
  forced_form.emplace(form == "kernel" ? aloocv_form::kernel : aloocv_form::primal);
  return python_object::from_borrowed(Py_None);
}

template <class Value>
python_object list_of(const std::vector<Value>& values) {
  python_object list{PyList_New(static_cast<Py_ssize_t>(values.size()))};
  for (std::size_t k = 0; k < values.size(); ++k) {
    PyObject* item = nullptr;
    if constexpr (std::is_floating_point_v<Value>) {
      item = PyFloat_FromDouble(values[k]);
    } else if constexpr (std::is_integral_v<Value>) {
      item = PyLong_FromLong(values[k]);
    } else {
      item = Py_BuildValue("(ld)", static_cast<long>(values[k].first), values[k].second);
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), python_object{item}.release());
  }
  return list;
}

python_object stats_of(const trust_region_stats_filter* filter) {
  if (filter == nullptr) return python_object::from_borrowed(Py_None);
  const trust_region_stats& stats = filter->stats();
  return python_object{Py_BuildValue(
      "{sisisNsNsNsNsNsNsNsN}", "iterations", stats.iterations, "total_trials", stats.total_trials,
      "trials", list_of(stats.trials).release(), "values", list_of(stats.values).release(),
      "gradient_norm_roots", list_of(stats.gradient_norm_roots).release(),
      "largest_gradient_entries", list_of(stats.largest_gradient_entries).release(),
      "step_norm_roots", list_of(stats.step_norm_roots).release(), "largest_step_entries",
      list_of(stats.largest_step_entries).release(), "radii", list_of(stats.radii).release(),
      "lambdas", list_of(stats.lambdas).release())};
}

// One (value, x, gradient, number of trial steps) per record.
python_object log_of(const trust_region_log_filter* filter) {
  if (filter == nullptr) return python_object::from_borrowed(Py_None);
  const auto& records = filter->records();
  python_object list{PyList_New(static_cast<Py_ssize_t>(records.size()))};
  for (std::size_t k = 0; k < records.size(); ++k) {
    const trust_region_state& state = records[k].state;
    PyObject* item = Py_BuildValue(
        "(dNNn)", state.value, to_numpy_vector(state.x.data(), state.x.size()).release(),
        to_numpy_vector(state.gradient.data(), state.gradient.size()).release(),
        static_cast<Py_ssize_t>(records[k].steps.size()));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), python_object{item}.release());
  }
  return list;
}

// What the optimizer set of a ridge or warped model made here holds: the
// undecorated optimizer's two tolerances and whatever its decorators
// recorded (None for a decorator that is absent).
python_object recorded_search(PyObject* arguments) {
  PyObject* model = single_argument(arguments);
  const optimizer_set* optimizers = nullptr;
  if (Py_IS_TYPE(model, ridge_type_with_objective)) {
    optimizers = &native_of<ridge_regression_model_binding>(model).optimizers();
  } else if (Py_IS_TYPE(model, warped_type_with_objective)) {
    optimizers = &native_of<warped_linear_regression_model_binding>(model).optimizers();
  } else {
    raise_error(PyExc_TypeError, "not a model made by this module");
  }
  const auto& undecorated =
      dynamic_cast<const trust_region_optimizer_impl&>(*optimizers->optimizer);
  return python_object{Py_BuildValue("{sdsdsNsN}", "tolerance", undecorated.options().tolerance,
                                     "tolerance2", undecorated.options().tolerance2, "stats",
                                     stats_of(optimizers->stats_filter).release(), "log",
                                     log_of(optimizers->log_filter).release())};
}

// recording_optimizer_chain(record_stats, log): which object of the chain
// the model would search with ("optimizer", "stats" or "log"), what each
// decorator wraps ("optimizer", "stats" or None), and which pointers the set
// holds.
python_object recording_optimizer_chain(PyObject* arguments) {
  int record_stats = 0;
  int log = 0;
  parse(arguments, "pp", &record_stats, &log);
  const recording_optimizer chain = make_recording_optimizer(1e-4, 0.0, record_stats, log);
  const optimizer_set& set = chain.optimizers;
  const auto name_of = [&set](const trust_region_optimizer* optimizer) -> const char* {
    if (optimizer == set.optimizer) return "optimizer";
    if (optimizer == set.stats_filter) return "stats";
    if (optimizer == set.log_filter) return "log";
    return "unknown";
  };
  return python_object{Py_BuildValue("{sssNsNsN}", "top", name_of(chain.top.get()), "optimizer",
                                     to_python(set.optimizer != nullptr).release(), "stats",
                                     to_python(set.stats_filter != nullptr).release(), "log",
                                     to_python(set.log_filter != nullptr).release())};
}

// clear_instance(object): what the cycle collector does to an object of a
// garbage cycle before it frees it, so that the tests can use it afterwards;
// TypeError for a type that the collector does not clear.
python_object clear_instance(PyObject* arguments) {
  PyObject* object = single_argument(arguments);
  const inquiry clear = Py_TYPE(object)->tp_clear;
  if (clear == nullptr) raise_error(PyExc_TypeError, "the collector does not clear this type");
  clear(object);
  return python_object::from_borrowed(Py_None);
}

template <python_object (*Body)(PyObject*)>
PyObject* function_entry(PyObject* /*module*/, PyObject* arguments,
                         PyObject* /*keywords*/) noexcept {
  return run_entry([arguments] { return Body(arguments); });
}

PyMethodDef module_methods[] = {
    keyword_method("vector", &function_entry<vector>, nullptr),
    keyword_method("integer_vector", &function_entry<integer_vector>, nullptr),
    keyword_method("matrix", &function_entry<matrix>, nullptr),
    keyword_method("integer_matrix", &function_entry<integer_matrix>, nullptr),
    keyword_method("buffer_vector", &function_entry<buffer_vector>, nullptr),
    keyword_method("buffer_matrix", &function_entry<buffer_matrix>, nullptr),
    keyword_method("converted_shape", &function_entry<converted_shape>, nullptr),
    keyword_method("product", &function_entry<product>, nullptr),
    keyword_method("column_major_product", &function_entry<column_major_product>, nullptr),
    keyword_method("matrix_round_trip", &function_entry<matrix_round_trip>, nullptr),
    keyword_method("symmetric_from_lower", &function_entry<symmetric_from_lower>, nullptr),
    keyword_method("fill_order_matrix", &function_entry<fill_order_matrix>, nullptr),
    keyword_method("misreported_buffer", &function_entry<misreported_buffer>, nullptr),
    keyword_method("call_initializer", &function_entry<call_initializer>, nullptr),
    keyword_method("initializer_reference_counts", &function_entry<initializer_reference_counts>,
                   nullptr),
    keyword_method("call_ridge_grouper", &function_entry<call_ridge_grouper>, nullptr),
    keyword_method("call_logistic_grouper", &function_entry<call_logistic_grouper>, nullptr),
    keyword_method("variable_groups", &function_entry<variable_groups>, nullptr),
    keyword_method("make_probe", &function_entry<make_probe>, nullptr),
    keyword_method("native_ridge_fit", &function_entry<native_ridge_fit>, nullptr),
    keyword_method("shared_penalty_value", &function_entry<shared_penalty_value>, nullptr),
    keyword_method("tanh_warper", &function_entry<tanh_warper>, nullptr),
    keyword_method("target_warper_owner_counts", &function_entry<target_warper_owner_counts>,
                   nullptr),
    keyword_method("register_logistic_regression_model_type",
                   &function_entry<register_logistic_type>, nullptr),
    keyword_method("RidgeRegressionModel", ridge_constructor<&RidgeRegressionModel>, nullptr),
    keyword_method("WarpedLinearRegressionModel", warped_constructor<&WarpedLinearRegressionModel>,
                   nullptr),
    keyword_method("LogisticRegressionModel", logistic_constructor, nullptr),
    keyword_method("make_ridge_regression_model", ridge_constructor<&make_ridge_regression_model>,
                   nullptr),
    keyword_method("make_warped_linear_regression_model",
                   warped_constructor<&make_warped_linear_regression_model>, nullptr),
    keyword_method("logistic_model_with_failable_inner_fits",
                   &function_entry<logistic_model_with_failable_inner_fits>, nullptr),
    keyword_method("fail_inner_fits", &function_entry<fail_inner_fits>, nullptr),
    keyword_method("force_aloocv_form", &function_entry<force_aloocv_form>, nullptr),
    keyword_method("recorded_search", &function_entry<recorded_search>, nullptr),
    keyword_method("recording_optimizer_chain", &function_entry<recording_optimizer_chain>,
                   nullptr),
    keyword_method("clear_instance", &function_entry<clear_instance>, nullptr),
    method_table_end,
};

}  // namespace
}  // namespace quarn::python_bridge

PyMODINIT_FUNC PyInit__velmora_bridge_test() {
  using namespace quarn::python_bridge;
  return run_entry([] {
    python_object module = make_module(module_name, "bridge test functions", module_methods);
    register_type<probe>(module_name, module.get(), "_Probe", probe_methods, probe_getset,
                         probe_python_type);
    register_target_warper_type(module_name, module.get());
    python_object type{PyType_FromSpec(&misreported_buffer_spec)};
    misreported_buffer_type = reinterpret_cast<PyTypeObject*>(type.get());
    if (!add_to_module(module.get(), "_MisreportedBuffer", type)) throw python_error{};
    register_types_with_objective(module.get());
    return module;
  });
}
