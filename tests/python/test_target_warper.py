"""The _TargetWarper type: registration, values against an independent
computation of the tanh warping, inversion and its failures.

Instances come from the test bridge module's tanh_warper(num_steps,
parameters, y, target_mean=0, target_scale=1), which fits a tanh warping on
the raw targets y the way the warped model does.
"""

import math
import sys

import numpy as np
import pytest

import _velmora_bridge_test as bridge
import velmora_impl
from reference_inversion import bisected_inverse

TRAINING_TARGETS = [0.3, -1.2, 2.5, 0.0, 4.1, -0.7, 1.9]

# (name, parameters a, b, c per step, target mean, target scale)
WARPINGS = [
    ("flat step", [0.0, 0.0, 0.0], 0.0, 1.0),
    ("one step", [1.1, 0.9, -0.4], 0.0, 1.0),
    ("one step, normalized", [1.1, 0.9, -0.4], 1.3, 2.5),
    ("two steps, normalized", [0.8, 1.7, 0.5, -1.4, 0.6, -1.1], -0.4, 0.7),
    ("steep step", [2.0, 3.0, 0.2], 0.5, 1.5),
]


def expected_latent(parameters, mean, scale, y):
    """f(y) = z + sum_j a_j^2 (tanh(b_j^2 (z + c_j)) - s_j), z = (y - mean) / scale,
    with s_j the mean of the tanh term over the training targets."""
    z_training = (np.asarray(TRAINING_TARGETS) - mean) / scale
    z = (np.asarray(y, dtype=float) - mean) / scale
    latent = z.copy()
    for a, b, c in np.reshape(parameters, (-1, 3)):
        offset = np.mean(np.tanh(b * b * (z_training + c)))
        latent += a * a * (np.tanh(b * b * (z + c)) - offset)
    return latent


def make_warper(parameters, mean=0.0, scale=1.0):
    return bridge.tanh_warper(len(parameters) // 3, parameters, TRAINING_TARGETS, mean, scale)


@pytest.fixture(params=WARPINGS, ids=[case[0] for case in WARPINGS])
def warping(request):
    _, parameters, mean, scale = request.param
    return make_warper(parameters, mean, scale), parameters, mean, scale


@pytest.fixture
def warper():
    return make_warper([1.1, 0.9, -0.4, 0.6, 2.0, 0.8], 0.5, 2.0)


TARGETS = np.linspace(-6.0, 9.0, 31)


# Registration and the type's own behaviour.

def test_registered_first_under_its_name():
    types = [name for name, value in vars(velmora_impl).items() if isinstance(value, type)]
    assert types[0] == "_TargetWarper"
    warper_type = velmora_impl._TargetWarper
    assert warper_type.__name__ == "_TargetWarper"
    assert warper_type.__qualname__ == "_TargetWarper"
    assert warper_type.__module__ == "velmora_impl"
    assert warper_type.__doc__ == "_TargetWarper"
    assert repr(warper_type) == "<class 'velmora_impl._TargetWarper'>"


def test_type_cannot_be_called_or_subclassed():
    with pytest.raises(TypeError):
        velmora_impl._TargetWarper()
    with pytest.raises(TypeError):
        velmora_impl._TargetWarper.__new__(velmora_impl._TargetWarper)
    with pytest.raises(TypeError):
        type("Derived", (velmora_impl._TargetWarper,), {})


def test_members_in_order_with_their_docs():
    warper_type = velmora_impl._TargetWarper
    members = [name for name in vars(warper_type) if not name.startswith("__")]
    assert members == ["compute_latent", "compute_latent_with_derivative", "invert", "parameters"]
    assert warper_type.compute_latent.__doc__ == (
        "compute the latent values corresponding to given target values")
    assert warper_type.compute_latent_with_derivative.__doc__ == (
        "compute the latent values corresponding to given target values with their derivatives")
    assert warper_type.invert.__doc__ == (
        "compute the target vector that warps to the given latents")
    assert warper_type.parameters.__doc__ == (
        "Return the parameters for the warping of the target space")


def test_parameters_is_a_read_only_copy(warper):
    parameters = warper.parameters
    assert isinstance(parameters, np.ndarray) and parameters.dtype == np.float64
    np.testing.assert_array_equal(parameters, [1.1, 0.9, -0.4, 0.6, 2.0, 0.8])
    parameters[0] = 99.0
    assert warper.parameters[0] == 1.1
    with pytest.raises(AttributeError):
        warper.parameters = [0.0] * 6


def test_each_instance_holds_one_share_of_the_warper():
    # Owners counted: the maker's caller, then two instances, then one, then none.
    assert bridge.target_warper_owner_counts() == (3, 2, 1)


# Values.

def test_compute_latent_matches_an_independent_computation(warping):
    warper, parameters, mean, scale = warping
    latent = warper.compute_latent(TARGETS)
    assert isinstance(latent, np.ndarray) and latent.shape == TARGETS.shape
    np.testing.assert_allclose(latent, expected_latent(parameters, mean, scale, TARGETS),
                               rtol=1e-13, atol=1e-13)


def test_flat_step_only_normalizes():
    warper = make_warper([0.0, 0.0, 0.0], 1.5, 4.0)
    latent, derivative = warper.compute_latent_with_derivative([1.5, 5.5, -2.5])
    np.testing.assert_allclose(latent, [0.0, 1.0, -1.0], atol=1e-15)
    np.testing.assert_allclose(derivative, [0.25] * 3, rtol=1e-15)


def test_derivative_matches_finite_differences_of_compute_latent(warping):
    warper, _, _, scale = warping
    result = warper.compute_latent_with_derivative(TARGETS)
    assert isinstance(result, tuple) and len(result) == 2
    latent, derivative = result
    np.testing.assert_array_equal(latent, warper.compute_latent(TARGETS))
    h = 1e-5 * scale
    difference = (warper.compute_latent(TARGETS + h) - warper.compute_latent(TARGETS - h)) / (2 * h)
    np.testing.assert_allclose(derivative, difference, rtol=1e-7, atol=1e-9)
    # The warping is strictly increasing: df/dz >= 1.
    assert np.all(derivative * scale >= 1.0 - 1e-15)


def test_derivative_tuple_alone_holds_its_vectors(warper):
    result = warper.compute_latent_with_derivative(TARGETS)
    # One reference from the tuple, one from the call's argument; counted
    # outside the assert statement, whose rewriting keeps references.
    counts = sys.getrefcount(result[0]), sys.getrefcount(result[1])
    assert counts == (2, 2)


@pytest.mark.parametrize("convert", [list, tuple, np.array], ids=["list", "tuple", "numpy array"])
def test_vectors_convert_alike(warper, convert):
    values = [-3.0, -2.0, -1.0, 0.0, 1.0, 2.5, True]
    latent = warper.compute_latent(convert(values))
    np.testing.assert_array_equal(latent, warper.compute_latent(np.array(values, dtype=float)))
    np.testing.assert_array_equal(warper.compute_latent_with_derivative(convert(values))[0], latent)
    np.testing.assert_array_equal(warper.invert(convert(list(latent))), warper.invert(latent))


def test_keyword_arguments(warper):
    latent = warper.compute_latent(target=TARGETS)
    np.testing.assert_array_equal(latent, warper.compute_latent(TARGETS))
    np.testing.assert_array_equal(warper.compute_latent_with_derivative(target=TARGETS)[1],
                                  warper.compute_latent_with_derivative(TARGETS)[1])
    np.testing.assert_array_equal(warper.invert(latent=latent, tolerance=1e-9),
                                  warper.invert(latent, 1e-9))


@pytest.mark.parametrize("empty", [[], (), np.zeros(0)], ids=["list", "tuple", "numpy array"])
def test_empty_vectors_give_empty_results(warper, empty):
    for result in (warper.compute_latent(empty), warper.invert(empty),
                   *warper.compute_latent_with_derivative(empty)):
        assert isinstance(result, np.ndarray) and result.shape == (0,)


# Inversion.

def relative_residual(warper, targets, latent):
    scale = np.where(latent == 0.0, 1.0, np.abs(latent))
    return np.abs(warper.compute_latent(targets) - latent) / scale


def test_invert_round_trips_compute_latent(warping):
    warper, _, _, _ = warping
    latent = warper.compute_latent(TARGETS)
    np.testing.assert_allclose(warper.invert(latent, 1e-13), TARGETS, rtol=1e-10, atol=1e-10)
    assert np.all(relative_residual(warper, warper.invert(latent, 1e-13), latent) < 1e-13)


@pytest.mark.parametrize("tolerance", [1e-2, 1e-05, 1e-10])
def test_invert_meets_the_relative_tolerance(warper, tolerance):
    latent = np.concatenate([warper.compute_latent(TARGETS), [0.0, 1e3, -1e3]])
    targets = warper.invert(latent, tolerance)
    assert np.all(relative_residual(warper, targets, latent) < tolerance)


# Latent values whose relative tolerance asks for less than the rounding of
# the warping near their roots: the inverse is then as close as doubles allow.
NEAR_ZERO = [0.0, -0.0, 1e-17, -1e-17, 1e-14, 1e-300, -1e-300, 5e-324]


@pytest.mark.parametrize("tolerance", [1e-5, 1e-10])
def test_invert_near_zero_is_as_close_as_doubles_allow(warping, tolerance):
    warper, _, _, scale = warping
    latent = np.array(NEAR_ZERO)
    expected = bisected_inverse(warper, latent)
    # The slope is at least 1 / scale; at 0 the tolerance is absolute.
    allowed = (scale * tolerance * np.where(latent == 0.0, 1.0, np.abs(latent))
               + 1e-14 * (1.0 + np.abs(expected)))
    together = warper.invert(latent, tolerance)
    alone = np.array([warper.invert([x], tolerance)[0] for x in latent])
    assert np.all(np.abs(together - expected) <= allowed)
    assert np.all(np.abs(alone - expected) <= allowed)


def test_invert_of_a_steep_warping_of_small_targets():
    # A step of amplitude 1e6 over targets of about 1e-6, as a fit of such
    # targets without rescaling makes: the warping rounds to about 1e-10,
    # above 1e-5 of these latent values.
    warper = bridge.tanh_warper(1, [1000.0, 57.0, 0.003],
                                [-6e-7, -3e-7, -1e-7, 0.0, 1e-7, 2.5e-7, 7e-7])
    latent = np.array([1e-7, 4.7e-7, -2e-7, 3.4e-6, 1e-17, 0.0, 1e-5])
    expected = bisected_inverse(warper, latent)
    allowed = 1e-5 * np.where(latent == 0.0, 1.0, np.abs(latent))
    assert np.all(np.abs(warper.invert(latent) - expected) <= allowed)


def test_invert_defaults_to_a_tolerance_of_1e_05(warper):
    # The same answer as 1e-05 given, another than a much tighter tolerance's.
    latent = warper.compute_latent(TARGETS)
    by_default = warper.invert(latent)
    np.testing.assert_array_equal(by_default, warper.invert(latent, 1e-05))
    assert np.all(relative_residual(warper, by_default, latent) < 1e-05)
    assert not np.array_equal(by_default, warper.invert(latent, 1e-14))


def test_invert_maps_non_finite_latents_to_themselves(warper):
    finite = warper.compute_latent([2.0])[0]
    targets = warper.invert([math.inf, -math.inf, math.nan, finite])
    assert targets[0] == math.inf and targets[1] == -math.inf and math.isnan(targets[2])
    assert targets[3] == pytest.approx(2.0, rel=1e-4)


# Failures.

def not_an_iterator():
    return (value for value in [1.0, 2.0])


ARGUMENT_ERRORS = [
    # (call, exception, message pattern)
    ("compute_latent()", TypeError, r"compute_latent\(\)"),
    ("compute_latent([1.0], [2.0])", TypeError, r"compute_latent\(\)"),
    ("compute_latent(latent=[1.0])", TypeError, r"compute_latent\(\)"),
    ("compute_latent_with_derivative()", TypeError, r"compute_latent_with_derivative\(\)"),
    ("compute_latent_with_derivative([1.0], 2)", TypeError,
     r"compute_latent_with_derivative\(\)"),
    # invert's argument errors name compute_latent.
    ("invert()", TypeError, r"compute_latent\(\)"),
    ("invert([1.0], 1e-5, 3)", TypeError, r"compute_latent\(\)"),
    ("invert([1.0], precision=1e-5)", TypeError, r"compute_latent\(\)"),
    ("invert(target=[1.0])", TypeError, r"compute_latent\(\)"),
    ("invert([1.0], 'tight')", TypeError, r""),
    # Vectors must be sized, re-iterable collections of numbers.
    ("compute_latent(not_an_iterator())", TypeError, r"^not an iterable$"),
    ("compute_latent_with_derivative(iter([1.0]))", TypeError, r"^not an iterable$"),
    ("invert(map(float, [1, 2]))", TypeError, r"^not an iterable$"),
    ("compute_latent(['a'])", TypeError, r""),
    ("compute_latent(3.0)", TypeError, r""),
    # The tolerance is checked before the latent values are converted.
    ("invert([1.0], 0.0)", RuntimeError, r"^tolerance must be greater than 0$"),
    ("invert([1.0], tolerance=-1)", RuntimeError, r"^tolerance must be greater than 0$"),
    ("invert(not_an_iterator(), -math.inf)", RuntimeError, r"^tolerance must be greater than 0$"),
    ("invert([], 0.0)", RuntimeError, r"^tolerance must be greater than 0$"),
    ("invert([1.0], math.nan)", RuntimeError, r"^tolerance must be greater than 0$"),
]


@pytest.mark.parametrize("call, exception, message", ARGUMENT_ERRORS,
                         ids=[case[0] for case in ARGUMENT_ERRORS])
def test_argument_errors(warper, call, exception, message):
    with pytest.raises(exception, match=message):
        eval("warper." + call, {"warper": warper, "math": math,
                                "not_an_iterator": not_an_iterator})
    # The instance stays usable.
    np.testing.assert_array_equal(warper.compute_latent([1.0]), warper.compute_latent((1.0,)))


SOLVER_FAILURES = [
    # (name, warper parameters, latent values, tolerance)
    ("NaN parameters", [math.nan, 1.0, 0.0], [0.5], 1e-5),
]


@pytest.mark.parametrize("name, parameters, latent, tolerance", SOLVER_FAILURES,
                         ids=[case[0] for case in SOLVER_FAILURES])
def test_failed_inversion_is_a_runtime_error(name, parameters, latent, tolerance):
    warper = make_warper(parameters)
    with pytest.raises(RuntimeError, match=r"^failed to invert the target warping \(solver_"):
        warper.invert(latent, tolerance)
    # Nothing was left behind: the same instance answers the next call.
    assert warper.invert([], tolerance).shape == (0,)
    assert warper.parameters.shape == (len(parameters),)
