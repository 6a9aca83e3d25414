#include "bridge/python/grouper_bridge.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "bridge/python/conversion.h"
#include "bridge/python/python_error.h"

namespace quarn::python_bridge {
namespace {

// Below -1, so every consecutiveness test refuses it.
constexpr long invalid_group_id = std::numeric_limits<long>::min();

long truncate_group_id(double value) noexcept {
  // 2^63 as a double; the range test is false for NaN.
  constexpr double bound = 9223372036854775808.0;
  if (!(value >= -bound && value < bound)) return invalid_group_id;
  return static_cast<long>(value);
}

void check_group_ids(const long* ids, std::int64_t count, bool allow_fixed) {
  if (!model::are_group_ids_consecutive(ids, count, allow_fixed)) {
    raise_error(PyExc_RuntimeError, "variable groupings not correct");
  }
}

}  // namespace

grouper_bridge::grouper_bridge(PyObject* callable, bool pass_variable_count)
    : callable_{python_object::from_borrowed(callable)},
      pass_variable_count_{pass_variable_count} {}

void grouper_bridge::operator()(n_array_view<long, 1> groups, PyObject* X, PyObject* y) const {
  const python_object arguments{pass_variable_count_
                                    ? Py_BuildValue("(OOl)", X, y, static_cast<long>(groups.size()))
                                    : Py_BuildValue("(OO)", X, y)};
  const python_object result = call_python(callable_, arguments);
  const n_array<double, 1> values = to_n_array_vector(result.get());
  if (values.size() != groups.size()) {
    raise_error(PyExc_RuntimeError, "variable groupings not sized correct");
  }
  std::transform(values.begin(), values.end(), groups.begin(), truncate_group_id);
  check_group_ids(groups.data(), groups.size(), /*allow_fixed=*/false);
}

n_array<double, 1> call_grouper(const grouper_bridge& grouper, PyObject* X, PyObject* y) {
  if (!grouper.callable()) return n_array<double, 1>{};
  const python_object result =
      call_python(grouper.callable(), python_object{Py_BuildValue("(OO)", X, y)});
  return to_n_array_vector(result.get());
}

std::vector<model::variable_assignment> make_variable_groups(const grouper_bridge& grouper,
                                                             PyObject* X, PyObject* y) {
  std::vector<long> ids;
  {
    const n_array<double, 1> values = call_grouper(grouper, X, y);
    ids.resize(static_cast<std::size_t>(values.size()));
    std::transform(values.begin(), values.end(), ids.begin(), truncate_group_id);
  }
  check_group_ids(ids.data(), static_cast<std::int64_t>(ids.size()), /*allow_fixed=*/true);

  std::vector<model::variable_assignment> assignments;
  assignments.reserve(ids.size());
  for (const long id : ids) {
    if (id == -1) {
      assignments.emplace_back(0.0);
    } else {
      assignments.emplace_back(id);
    }
  }
  return assignments;
}

}  // namespace quarn::python_bridge
