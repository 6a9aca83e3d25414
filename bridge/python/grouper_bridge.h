#pragma once

// Adapts a Python grouper to the models' variable groups. A grouper is
// called with the X and y objects given to fit (not converted copies) and
// returns one group id per variable; ids are read as doubles and truncated
// toward zero, and a NaN or an id outside the signed 64-bit range is
// invalid.

#include <Python.h>

#include <optional>
#include <vector>

#include "bridge/python/python_callback.h"
#include "model/regularization_groups.h"
#include "model/variable_mapping.h"
#include "n_array/n_array.h"

namespace quarn::python_bridge {

class grouper_bridge {
 public:
  // A bridge without a callable.
  explicit grouper_bridge(bool pass_variable_count) noexcept
      : pass_variable_count_{pass_variable_count} {}

  // Takes a borrowed reference; null throws python_error. When
  // pass_variable_count is set the grouper gets the number of variables as
  // a third argument.
  grouper_bridge(PyObject* callable, bool pass_variable_count);

  // The ridge form: fills one group index per element of `groups`; the
  // bridge must hold a callable. Throws python_error: the grouper's own
  // exception, a conversion error, RuntimeError "variable groupings not
  // sized correct" or "variable groupings not correct" (ids other than
  // exactly 0..k-1).
  void operator()(n_array_view<long, 1> groups, PyObject* X, PyObject* y) const;

  // Empty when the bridge was made without a callable.
  const std::optional<python_callback>& callable() const noexcept { return callable_; }
  bool pass_variable_count() const noexcept { return pass_variable_count_; }

  // The cycle collector's view of the callable (python_callback).
  int traverse(visitproc visit, void* arg) const {
    return callable_ ? callable_->traverse(visit, arg) : 0;
  }
  void clear() noexcept {
    if (callable_) callable_->clear();
  }

 private:
  std::optional<python_callback> callable_;
  bool pass_variable_count_;
};

// The logistic form, for a model of `num_features` columns: one assignment
// per id of the grouper's answer to (X, y), never called with the count; id
// -1 fixes the variable's hyperparameter at 0.0, any other id is its group.
// The ids, ignoring -1, must be exactly 0..k-1 (RuntimeError "variable
// groupings not correct"). The model takes no ids or one per column: an
// answer of another length is refused, once its ids have passed that test,
// with RuntimeError "variable groupings not sized correct", and is not
// copied (memory does not grow with its length, nor with the values of its
// ids). Empty when the bridge holds no callable.
std::vector<model::variable_assignment> make_variable_groups(const grouper_bridge& grouper,
                                                             PyObject* X, PyObject* y,
                                                             std::int64_t num_features);

}  // namespace quarn::python_bridge
