/*
 * Implements the methods and the one property of _TargetWarper over the warper the holder shares.
 * Each method parses its Python arguments, converts the input vector to an n_array, lets the
 * warper fill freshly allocated outputs of the same length and hands them back as numpy vectors.
 * Running out of memory for those outputs is reported with the element count in the message.
 * invert also checks its tolerance and turns root-solver failures into RuntimeError.
 * register_target_warper_type has to run before make_target_warper_object, which reads the type
 * pointer it sets.
 */
#include "bridge/python/model/warped_linear_regression/target_warper.h"

#include <utility>

#include "bridge/python/argument_parsing.h"
#include "bridge/python/conversion.h"
#include "bridge/python/entry_function.h"
#include "bridge/python/memory_error.h"
#include "bridge/python/python_error.h"
#include "bridge/python/python_type.h"
#include "n_array/n_array.h"

namespace quarn::python_bridge {

// Null until register_target_warper_type stores the created type; make_target_warper_object reads
// it from then on.
PyTypeObject* target_warper_python_type = nullptr;

namespace {

// The inversion tolerance invert uses when the caller passes none.
constexpr double default_inversion_tolerance = 1e-05;

// The one vector argument `target`, parsed with the method's format.
n_array<double, 1> parse_targets(PyObject* arguments, PyObject* keywords, const char* format) {
  // The format passed in carries the method name, so argument errors name the method that was
  // called.
  static const char* const keyword_names[] = {"target", nullptr};
  PyObject* target = nullptr;
  parse_arguments(arguments, keywords, format, keyword_names, &target);
  return to_n_array_vector(target);
}

python_object parameters(const target_warper_holder& warper) {
  return to_numpy_vector(warper->parameters());
}

python_object compute_latent(const target_warper_holder& warper, PyObject* arguments,
                             PyObject* keywords) {
  const n_array<double, 1> targets = parse_targets(arguments, keywords, "O:compute_latent");
  return to_numpy_vector(computed_vector(
      targets.size(), [&](n_array<double, 1>& out) { warper->compute_latent(targets, out); },
      "out of memory for the latent values of %lld targets"));
}

python_object compute_latent_with_derivative(const target_warper_holder& warper,
                                             PyObject* arguments, PyObject* keywords) {
  const n_array<double, 1> targets =
      parse_targets(arguments, keywords, "O:compute_latent_with_derivative");
  // Both outputs are allocated inside the guarded lambda, so a failed allocation of either one
  // gets the message below with the target count.
  auto [latent, derivative] = translate_allocation_failure(
      [&] {
        std::pair<n_array<double, 1>, n_array<double, 1>> out{n_array<double, 1>{targets.size()},
                                                              n_array<double, 1>{targets.size()}};
        warper->compute_latent_with_derivative(targets, out.first, out.second);
        return out;
      },
      "out of memory for the latent values and derivatives of %lld targets",
      static_cast<long long>(targets.size()));
  // Latent values are converted first and become the first element of the returned pair.
  const python_object latent_vector = to_numpy_vector(std::move(latent));
  const python_object derivative_vector = to_numpy_vector(std::move(derivative));
  // PyTuple_Pack takes its own references to both vectors, so the locals can drop theirs on
  // return; Python sees (latent, derivative).
  return python_object{PyTuple_Pack(2, latent_vector.get(), derivative_vector.get())};
}

// Parsed as "O|d:compute_latent": argument errors name compute_latent, which
// callers may already match on.
python_object invert(const target_warper_holder& warper, PyObject* arguments, PyObject* keywords) {
  static const char* const keyword_names[] = {"latent", "tolerance", nullptr};
  PyObject* latent_argument = nullptr;
  // Stays at the default unless a tolerance is passed, since "d" follows "|" in the format.
  double tolerance = default_inversion_tolerance;
  parse_arguments(arguments, keywords, "O|d:compute_latent", keyword_names, &latent_argument,
                  &tolerance);
  // Checked before the latent vector is converted, so a bad tolerance is reported first.
  require_positive_tolerance(tolerance);

  const n_array<double, 1> latent = to_n_array_vector(latent_argument);
  return to_numpy_vector(computed_vector(
      latent.size(),
      [&](n_array<double, 1>& out) {
        // A root-solver failure during inversion becomes RuntimeError naming the solver error, not
        // an escaping native exception.
        translate_inversion_errors([&] { warper->invert(latent, out, tolerance); });
      },
      "out of memory for the targets of %lld latent values"));
}

// method_entry adapts each free function taking the holder into a Python method.
PyMethodDef methods[] = {
    keyword_method("compute_latent", &method_entry<target_warper_holder, &compute_latent>,
                   "compute the latent values corresponding to given target values"),
    keyword_method("compute_latent_with_derivative",
                   &method_entry<target_warper_holder, &compute_latent_with_derivative>,
                   "compute the latent values corresponding to given target values with their "
                   "derivatives"),
    keyword_method("invert", &method_entry<target_warper_holder, &invert>,
                   "compute the target vector that warps to the given latents"),
    method_table_end,
};

// The only property; each read makes a new numpy vector of the warper's current parameters.
PyGetSetDef getset[] = {
    read_only_property("parameters", &getter_entry<target_warper_holder, &parameters>,
                       "Return the parameters for the warping of the target space"),
    getset_table_end,
};

}  // namespace

// Needs target_warper_python_type to be set already.
python_object make_target_warper_object(std::unique_ptr<target_warper_holder>&& holder) {
  return make_instance(target_warper_python_type, std::move(holder));
}

// Sets target_warper_python_type as a side effect.
void register_target_warper_type(std::string_view module_name, PyObject* module) {
  register_type<target_warper_holder>(module_name, module, "_TargetWarper", methods, getset,
                                      target_warper_python_type);
}

}  // namespace quarn::python_bridge
