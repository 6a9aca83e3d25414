/*
 * Runs the Python initializer for the models, and lets the cycle collector find that callable
 * inside a std::function option.
 */
#include "bridge/python/initializer_bridge.h"

#include <algorithm>

#include "bridge/python/conversion.h"
#include "bridge/python/python_error.h"

namespace quarn::python_bridge {

initializer_bridge::initializer_bridge(PyObject* callable) : callable_{callable} {}

// The callable receives the size as a one-element tuple. Its answer is fully converted and
// size-checked before anything is copied, so x is left unchanged on any failure.
void initializer_bridge::operator()(n_array_view<double, 1> x) const {
  const python_object result =
      callable_(python_object{Py_BuildValue("(l)", static_cast<long>(x.size()))});
  const n_array<double, 1> values =
      to_n_array_vector_of_size(result.get(), x.size(), "initialization incorrect size");
  std::copy(values.begin(), values.end(), x.begin());
}

int traverse_initializer(const initializer_option& initializer, visitproc visit, void* arg) {
  // A null target, meaning an empty option or a non-bridge initializer, contributes nothing to the
  // traversal.
  const auto* bridge = initializer.target<initializer_bridge>();
  return bridge == nullptr ? 0 : bridge->traverse(visit, arg);
}

void clear_initializer(initializer_option& initializer) noexcept {
  if (auto* bridge = initializer.target<initializer_bridge>()) bridge->clear();
}

}  // namespace quarn::python_bridge
