/*
 * Evaluates one second-order objective for Python and registers the _Objective type. Each method
 * reads the point through parse_point, which demands exactly num_variables entries, then asks the
 * owned objective for a value, gradient or Hessian and turns the result into a Python float or
 * numpy array. An undefined result becomes RuntimeError, and an allocation failure inside the
 * evaluation becomes an exception with that method's own message. register_objective_type must run
 * before make_objective_object, which reads the type pointer it sets.
 */
#include "bridge/python/objective_binding.h"

#include <utility>

#include "bridge/python/argument_parsing.h"
#include "bridge/python/conversion.h"
#include "bridge/python/entry_function.h"
#include "bridge/python/memory_error.h"
#include "bridge/python/python_error.h"
#include "bridge/python/python_type.h"

namespace quarn::python_bridge {

PyTypeObject* objective_python_type = nullptr;

namespace {

constexpr const char* full_type_name = "quarn._Objective";
constexpr const char* short_type_name = "_Objective";

PyMethodDef methods[] = {
    keyword_method("compute_value",
                   &method_entry<objective_binding, &objective_binding::compute_value>,
                   "compute the value of an objective at a given point"),
    keyword_method("compute_gradient",
                   &method_entry<objective_binding, &objective_binding::compute_gradient>,
                   "compute the gradient of an objective at a given point"),
    keyword_method("compute_hessian",
                   &method_entry<objective_binding, &objective_binding::compute_hessian>,
                   "compute the hessian of an objective at a given point"),
    method_table_end,
};

}  // namespace

objective_binding::objective_binding(std::unique_ptr<second_order_objective>&& objective,
                                     std::int64_t num_variables) noexcept
    : objective_{std::move(objective)}, num_variables_{num_variables} {}

n_array<double, 1> parse_point(PyObject* arguments, PyObject* keywords, const char* format,
                               std::int64_t num_variables) {
  // The name list is null-terminated, with x as its one entry.
  static const char* const keyword_names[] = {"x", nullptr};
  PyObject* x = nullptr;
  parse_arguments(arguments, keywords, format, keyword_names, &x);
  n_array<double, 1> point = to_n_array_vector(x);
  // The length is checked only after conversion, so a non-numeric argument fails in
  // to_n_array_vector first; with num_variables 6, a list of 5 numbers raises here.
  if (point.size() != num_variables) raise_error(PyExc_RuntimeError, "dimensionality error");
  return point;
}

// The objectives take scratch memory that grows with their data.
python_object objective_binding::compute_value(PyObject* arguments, PyObject* keywords) const {
  const n_array<double, 1> point =
      parse_point(arguments, keywords, "O:compute_value", num_variables_);
  double value = 0.0;
  // The lambda's bool passes straight through translate_allocation_failure, and value is read only
  // when that bool says it was defined.
  const bool defined =
      translate_allocation_failure([&] { return objective_->compute_value(point, &value); },
                                   "out of memory for the objective's value");
  if (!defined) raise_error(PyExc_RuntimeError, "value not defined");
  return python_object{PyFloat_FromDouble(value)};
}

python_object objective_binding::compute_gradient(PyObject* arguments, PyObject* keywords) const {
  const n_array<double, 1> point =
      parse_point(arguments, keywords, "O:compute_gradient", num_variables_);
  return translate_allocation_failure(
      [&] {
        // The gradient is sized num_variables before the call and filled in place by the
        // objective; making it inside the lambda puts its own allocation under the same message.
        n_array<double, 1> gradient{num_variables_};
        if (!objective_->compute_gradient(point, gradient)) {
          raise_error(PyExc_RuntimeError, "gradient not defined");
        }
        return to_numpy_vector(std::move(gradient));
      },
      "out of memory for the objective's gradient");
}

python_object objective_binding::compute_hessian(PyObject* arguments, PyObject* keywords) const {
  const n_array<double, 1> point =
      parse_point(arguments, keywords, "O:compute_hessian", num_variables_);
  return translate_allocation_failure(
      [&] {
        // Only the symmetric structure is kept, num_variables on each side; the objective writes
        // through a hessian_view of it, and to_numpy_matrix turns it into the full matrix.
        n_array<double, 2, symmetric_structure> hessian{num_variables_};
        if (!objective_->compute_hessian(point, static_cast<hessian_view>(hessian))) {
          raise_error(PyExc_RuntimeError, "hessian not defined");
        }
        return to_numpy_matrix(std::move(hessian));
      },
      "out of memory for the objective's hessian");
}

python_object make_objective_object(std::unique_ptr<objective_binding>&& binding) {
  return make_instance(objective_python_type, std::move(binding));
}

void register_objective_type(PyObject* module) {
  // objective_binding has no traverse_python_references, so make_instance allocates without
  // collector tracking and objective_dealloc frees with the plain free.
  const type_spec spec{full_type_name,  static_cast<int>(sizeof(objective_object)),
                       short_type_name, objective_dealloc,
                       methods,         nullptr};
  python_object type{make_type(spec)};
  objective_python_type = reinterpret_cast<PyTypeObject*>(type.get());
  if (!add_to_module(module, short_type_name, type)) throw python_error{};
}

}  // namespace quarn::python_bridge
