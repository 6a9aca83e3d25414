"""WarpedLinearRegressionModel: construction, fitting, prediction, properties
and the target warpers it hands out."""

import gc
import math
import sys
import weakref

import numpy as np
import pytest

import velmora_impl
from callback_helpers import CallbackError, good_first_time
from reference_inversion import bisected_inverse
from velmora_impl import WarpedLinearRegressionModel

PROPERTIES = ["regressors", "noise_variance", "warper", "within_tolerance"]
FIT_FAILURE = "^failed to fit WarpedLinearRegressionModel$"


@pytest.fixture(scope="module")
def skewed_problem():
    """60 rows, 3 columns with offsets; a log-normal target, which a tanh
    warping straightens."""
    rng = np.random.default_rng(5)
    X = rng.normal(size=(60, 3)) * [1.0, 2.0, 0.5] + [1.0, -3.0, 0.0]
    y = np.exp(0.6 + X @ [0.4, -0.2, 0.5] + 0.2 * rng.normal(size=60))
    return X, y


def fitted(X, y, **options):
    model = WarpedLinearRegressionModel(**options)
    model.fit(X, y)
    return model


def snapshot(model, X):
    """Everything a fitted model answers, for comparing two models."""
    means, deviations = model.predict_latent_with_stddev(X)
    return (model.regressors.tolist(), model.noise_variance, model.within_tolerance,
            model.warper.parameters.tolist(), means.tolist(), deviations.tolist(),
            model.predict(X).tolist())


# --- an independent computation of the fitted model ------------------------------------------


def normalized_features(X_train, X, fit_intercept=True, normalize=True):
    """Columns centred on the training means when there is an intercept, then
    scaled to unit norm over the training rows; no bias column."""
    means = X_train.mean(axis=0) if fit_intercept else np.zeros(X_train.shape[1])
    scales = np.sqrt(((X_train - means) ** 2).sum(axis=0)) if normalize else np.ones(len(means))
    scales[scales == 0] = 1.0
    return (X - means) / scales


def target_normalization(y, fit_intercept=True, normalize=True):
    mean = y.mean() if fit_intercept else 0.0
    scale = np.sqrt(((y - mean) ** 2).sum()) if normalize else 1.0
    return mean, scale or 1.0


def tanh_warping(parameters, training_targets, targets):
    """f(z) = z + sum_j a_j^2 (tanh(b_j^2 (z + c_j)) - s_j) of normalized
    targets, s_j the mean of the step over the normalized training targets."""
    latent = np.array(targets, dtype=float)
    for a, b, c in np.reshape(parameters, (-1, 3)):
        offset = np.mean(np.tanh(b * b * (training_targets + c)))
        latent += a * a * (np.tanh(b * b * (targets + c)) - offset)
    return latent


def latent_model(design, latent):
    """Least squares of the latent targets on the design: the weights, the
    residual variance and (X^T X)^-1."""
    weights, *_ = np.linalg.lstsq(design, latent, rcond=None)
    residuals = latent - design @ weights
    n, p = design.shape
    return weights, residuals @ residuals / (n - p), np.linalg.inv(design.T @ design)


def negative_profile_likelihood(model, theta, y, design):
    """(n / 2) ln RSS - sum ln f'(y_i), of a warper with the parameters theta
    over the training targets; up to a constant, what the fit minimizes while
    every |a_j| and |b_j| is below 1000, where the boundary penalty starts."""
    warper = model.make_warper(theta, y)
    latent, derivative = warper.compute_latent_with_derivative(y)
    _, variance, _ = latent_model(design, latent)
    n, p = design.shape
    return n / 2 * np.log(variance * (n - p)) - np.log(derivative).sum()


WARPED_CASES = [
    # (num_steps, fit_intercept, normalize)
    (1, 1, 1),
    (2, 1, 1),
    (1, 0, 1),
    (1, 1, 0),
]


@pytest.fixture(scope="module", params=WARPED_CASES,
                ids=["one step", "two steps", "no intercept", "not normalized"])
def warped_fit(request, skewed_problem):
    num_steps, fit_intercept, normalize = request.param
    X, y = skewed_problem
    model = fitted(X, y, num_steps=num_steps, fit_intercept=fit_intercept, normalize=normalize,
                   tolerance=1e-6)
    design = normalized_features(X, X, fit_intercept, normalize)
    return model, X, y, design, request.param


def test_warper_is_the_tanh_warping_of_the_normalized_targets(warped_fit):
    model, X, y, _, (num_steps, fit_intercept, normalize) = warped_fit
    theta = model.warper.parameters
    assert theta.shape == (3 * num_steps,)
    mean, scale = target_normalization(y, fit_intercept, normalize)
    targets = np.linspace(y.min(), y.max(), 25)
    np.testing.assert_allclose(
        model.warper.compute_latent(targets),
        tanh_warping(theta, (y - mean) / scale, (targets - mean) / scale), rtol=1e-10, atol=1e-12)


def test_regressors_and_noise_are_least_squares_of_the_latent_targets(warped_fit):
    model, X, y, design, _ = warped_fit
    weights, variance, _ = latent_model(design, model.warper.compute_latent(y))
    np.testing.assert_allclose(model.regressors, weights, rtol=1e-9, atol=1e-12)
    assert model.noise_variance == pytest.approx(variance, rel=1e-9)


def test_latent_predictions_are_the_gaussian_predictive_distribution(warped_fit):
    model, X, y, _, (_, fit_intercept, normalize) = warped_fit
    weights, variance, inverse_gram = latent_model(normalized_features(X, X, fit_intercept,
                                                                       normalize),
                                                   model.warper.compute_latent(y))
    new_rows = np.random.default_rng(2).normal(size=(7, 3)) * 2.0
    rows = normalized_features(X, new_rows, fit_intercept, normalize)
    means, deviations = model.predict_latent_with_stddev(new_rows)
    np.testing.assert_allclose(means, rows @ weights, rtol=1e-9, atol=1e-12)
    expected = np.sqrt(variance * (1 + np.einsum("ij,jk,ik->i", rows, inverse_gram, rows)))
    np.testing.assert_allclose(deviations, expected, rtol=1e-9)
    assert np.all(deviations >= np.sqrt(model.noise_variance))


def test_predict_is_the_gauss_hermite_expectation_of_the_inverse_warping(warped_fit):
    model, X, y, _, _ = warped_fit
    new_rows = X[:6] + 0.3
    means, deviations = model.predict_latent_with_stddev(new_rows)
    nodes, weights = np.polynomial.hermite.hermgauss(21)
    warper = model.warper
    expected = [weights @ warper.invert(m + np.sqrt(2) * s * nodes, 1e-8) / np.sqrt(np.pi)
                for m, s in zip(means, deviations)]
    # The model inverts within 1e-5; the tolerance is relative to the latent
    # values.
    np.testing.assert_allclose(model.predict(new_rows), expected, rtol=1e-4)


def gauss_hermite_expectation(model, X):
    """E[f^-1(z)] for z ~ N(mean, deviation^2) of each row: the 21-point
    Gauss-Hermite rule over targets found by bisection."""
    means, deviations = model.predict_latent_with_stddev(X)
    nodes, weights = np.polynomial.hermite.hermgauss(21)
    points = means[:, None] + np.sqrt(2) * deviations[:, None] * nodes
    targets = bisected_inverse(model.warper, points.ravel()).reshape(points.shape)
    return targets @ weights / np.sqrt(np.pi)


@pytest.mark.parametrize("num_steps", [1, 2])
def test_predict_at_the_mean_row(diabetes, num_steps):
    # The latent mean of the mean row is about 1e-17, where a tolerance of
    # 1e-5 relative to it asks for 1e-22, far below what rounding allows.
    X, y = diabetes
    model = fitted(X, y, num_steps=num_steps)
    rows = np.vstack([X.mean(axis=0), X[:5]])
    assert abs(model.predict_latent_with_stddev(rows[:1])[0][0]) < 1e-12
    np.testing.assert_allclose(model.predict(rows), gauss_hermite_expectation(model, rows),
                               rtol=1e-4)


def test_small_unscaled_targets_predict_their_own_rows():
    # Without rescaling, targets of about 1e-6 make a step of amplitude about
    # 1e6, whose warping rounds to about 1e-10.
    rng = np.random.default_rng(0)
    X = rng.normal(size=(50, 2))
    y = 1e-6 * np.exp(X @ [0.5, -0.3] + 0.1 * rng.normal(size=50))
    model = fitted(X, y, normalize=0)
    np.testing.assert_allclose(model.predict(X), gauss_hermite_expectation(model, X), rtol=1e-4)


def test_warping_parameters_minimize_the_profile_likelihood(warped_fit):
    model, X, y, design, _ = warped_fit
    assert model.within_tolerance is True
    theta = model.warper.parameters
    best = negative_profile_likelihood(model, theta, y, design)
    # Parameters in the penalty's range are held where the penalty balances
    # the likelihood; only the others are moved.
    free = [index for index in range(len(theta)) if abs(theta[index]) < 999.0]
    assert len(free) >= 3
    for index in free:
        for step in (-1e-3, 1e-3):
            moved = theta.copy()
            moved[index] += step * max(1.0, abs(theta[index]))
            assert negative_profile_likelihood(model, moved, y, design) >= best - 1e-7, index


def test_the_warping_improves_on_the_affine_one(skewed_problem):
    # A flat step (a = 0) leaves only the normalization: the fitted warping
    # must explain the log-normal target better.
    X, y = skewed_problem
    model = fitted(X, y)
    design = normalized_features(X, X)
    assert negative_profile_likelihood(model, model.warper.parameters, y, design) < (
        negative_profile_likelihood(model, [0.0, 1.0, 0.0], y, design) - 1.0)
    # The expected targets follow the data: residuals well under its spread.
    assert np.std(model.predict(X) - y) < 0.5 * np.std(y)


def test_within_tolerance_is_false_when_the_tolerance_cannot_be_met(skewed_problem):
    # No convergence test can pass; the search still ends, near the minimum.
    X, y = skewed_problem
    model = fitted(X, y, tolerance=1e-300)
    assert model.within_tolerance is False
    np.testing.assert_allclose(model.warper.parameters, fitted(X, y).warper.parameters,
                               rtol=1e-3)


# --- the type ---------------------------------------------------------------------------------


def test_members_in_order_with_their_docs():
    model_type = velmora_impl._WarpedLinearRegressionModel
    docs = {name: getattr(model_type, name).__doc__ for name in vars(model_type)
            if not name.startswith("__")}
    assert docs == {
        "fit": "fit the model",
        "make_warper": "make a warper for the given parameters",
        "predict_latent_with_stddev": "make predictions for latent targets",
        "predict": "make predictions",
        "regressors": "Return the regressors of the underlying linear model",
        "noise_variance": "Return the noise variance of the underlying linear model",
        "warper": "Return the warper for the model",
        "within_tolerance": "Whether the tolerance was met",
    }
    assert list(docs) == ["fit", "make_warper", "predict_latent_with_stddev", "predict",
                          *PROPERTIES]


def test_module_functions_are_in_table_order():
    functions = [name for name, value in vars(velmora_impl).items()
                 if callable(value) and not isinstance(value, type)]
    order = ["RidgeRegressionModel", "LogisticRegressionModel", "WarpedLinearRegressionModel"]
    assert functions == [name for name in order if name in functions]
    assert functions[-1] == "WarpedLinearRegressionModel"


# --- construction -------------------------------------------------------------------------------


CONSTRUCTION_ERRORS = [
    ("zero tolerance", dict(tolerance=0.0), RuntimeError, "^tolerance must be greater than 0$"),
    ("negative tolerance", dict(tolerance=-1e-4), RuntimeError,
     "^tolerance must be greater than 0$"),
    ("NaN tolerance", dict(tolerance=math.nan), RuntimeError,
     "^tolerance must be greater than 0$"),
    ("zero steps", dict(num_steps=0), RuntimeError, "^num_steps must be greater than 0$"),
    ("negative steps", dict(num_steps=-2), RuntimeError, "^num_steps must be greater than 0$"),
    ("tolerance before steps", dict(num_steps=0, tolerance=0.0), RuntimeError,
     "^tolerance must be greater than 0$"),
    ("fractional steps", dict(num_steps=1.5), TypeError, "integer"),
    ("string flag", dict(normalize="yes"), TypeError, "integer"),
    ("string tolerance", dict(tolerance="small"), TypeError, "real number"),
    ("unknown keyword", dict(steps=2), TypeError, "steps"),
]


@pytest.mark.parametrize("name,options,error,message", CONSTRUCTION_ERRORS,
                         ids=[c[0] for c in CONSTRUCTION_ERRORS])
def test_construction_refusals(name, options, error, message):
    with pytest.raises(error, match=message):
        WarpedLinearRegressionModel(**options)


def test_arguments_may_be_given_by_position_but_not_too_many(skewed_problem):
    X, y = skewed_problem
    by_position = WarpedLinearRegressionModel(None, 1, 1, 2, 1e-4)
    assert type(by_position) is velmora_impl._WarpedLinearRegressionModel
    by_position.fit(X, y)
    assert snapshot(by_position, X) == snapshot(fitted(X, y, num_steps=2), X)
    with pytest.raises(TypeError, match="WarpedLinearRegressionModel"):
        WarpedLinearRegressionModel(None, 1, 1, 1, 1e-4, 0)


def test_defaults_are_one_step_intercept_normalize_and_tolerance_1e4(skewed_problem):
    X, y = skewed_problem
    explicit = dict(init0=None, fit_intercept=1, normalize=1, num_steps=1, tolerance=1e-4)
    default = snapshot(fitted(X, y), X)
    assert default == snapshot(fitted(X, y, **explicit), X)
    assert len(default[3]) == 3
    for change in [dict(fit_intercept=0), dict(normalize=0), dict(num_steps=2),
                   dict(tolerance=1e-10)]:
        assert snapshot(fitted(X, y, **{**explicit, **change}), X) != default, change


def test_the_default_start_is_the_same_on_every_fit(skewed_problem):
    X, y = skewed_problem
    model = fitted(X, y, num_steps=2)
    first = snapshot(model, X)
    model.fit(X, y)
    assert snapshot(model, X) == first


def default_start(n):
    """Uniform values in [-1, 1) from the Mersenne Twister seeded with 0, two
    32-bit words to each value."""
    words = np.random.RandomState(0).randint(0, 2 ** 32, size=2 * n, dtype=np.uint64)
    return [2.0 * ((int(low) + int(high) * 2 ** 32) / 2 ** 64) - 1.0
            for low, high in zip(words[0::2], words[1::2])]


@pytest.mark.parametrize("num_steps", [1, 2])
def test_init0_gives_the_3_per_step_start_parameters(skewed_problem, num_steps):
    X, y = skewed_problem
    calls = []

    def init0(n):
        calls.append(n)
        return default_start(n)

    model = fitted(X, y, init0=init0, num_steps=num_steps)
    assert calls == [3 * num_steps] and type(calls[0]) is int
    # Starting where the default start is reaches exactly the default fit;
    # another start point is where the search begins instead.
    assert snapshot(model, X) == snapshot(fitted(X, y, num_steps=num_steps), X)
    elsewhere = fitted(X, y, num_steps=num_steps, init0=lambda n: [0.5] * n)
    assert snapshot(elsewhere, X) != snapshot(model, X)


def test_a_flat_start_step_is_drawn_again(skewed_problem):
    # With a = b = 0 the step has no gradient and no curvature, so the search
    # alone would never move it; the fit re-draws it and reaches the minimum
    # that the default start reaches.
    X, y = skewed_problem
    model = fitted(X, y, init0=lambda n: [0.0, 0.0, 0.3])
    assert model.warper.parameters[0] != 0.0
    np.testing.assert_allclose(model.warper.parameters, fitted(X, y).warper.parameters,
                               rtol=1e-4)


# --- fitting -------------------------------------------------------------------------------------


def test_more_rows_than_columns_are_needed():
    rng = np.random.default_rng(9)
    X = rng.normal(size=(6, 5))
    y = np.exp(rng.normal(size=6))
    model = WarpedLinearRegressionModel()
    with pytest.raises(RuntimeError, match=FIT_FAILURE):
        model.fit(X[:5], y[:5])
    with pytest.raises(RuntimeError, match="^model not fit$"):
        model.regressors
    model.fit(X, y)
    assert model.regressors.shape == (5,)


def nan_start(n):
    return [float("nan")] * n


def failing_after_first_call(callback):
    return good_first_time(lambda n: [0.5] * n, callback)


def raise_callback_error(n):
    raise CallbackError("from init0")


FAILED_FITS = [
    ("3 rows, 3 columns", {}, lambda X, y: (X[:3], y[:3]), RuntimeError, FIT_FAILURE),
    ("identical columns", {}, lambda X, y: (np.column_stack([X, X[:, 1]]), y), RuntimeError,
     FIT_FAILURE),
    ("constant column without intercept", dict(fit_intercept=0),
     lambda X, y: (np.column_stack([X, np.zeros(len(y))]), y), RuntimeError, FIT_FAILURE),
    ("10 rows, 9 targets", {}, lambda X, y: (X[:10], y[:9]), RuntimeError, FIT_FAILURE),
    ("NaN target", {}, lambda X, y: (X, np.where(y == y[3], np.nan, y)), RuntimeError,
     FIT_FAILURE),
    ("X without shape", {}, lambda X, y: (X.tolist(), y), AttributeError, "shape"),
    ("X a vector", {}, lambda X, y: (y, y), TypeError, "^improper dimensions for a matrix$"),
    ("y a generator", {}, lambda X, y: (X, (v for v in y)), TypeError, "^not an iterable$"),
    ("init0 NaN start", dict(init0=failing_after_first_call(nan_start)), lambda X, y: (X, y),
     RuntimeError, FIT_FAILURE),
    ("init0 infinite start", dict(init0=failing_after_first_call(lambda n: [math.inf] * n)),
     lambda X, y: (X, y), RuntimeError, FIT_FAILURE),
    ("init0 raises", dict(init0=failing_after_first_call(raise_callback_error)),
     lambda X, y: (X, y), CallbackError, "^from init0$"),
    ("init0 one value short", dict(init0=failing_after_first_call(lambda n: [0.5] * (n - 1))),
     lambda X, y: (X, y), RuntimeError, "^initialization incorrect size$"),
]


@pytest.mark.parametrize("name,options,bad_data,error,message", FAILED_FITS,
                         ids=[c[0] for c in FAILED_FITS])
def test_a_failed_fit_keeps_the_previous_model(skewed_problem, name, options, bad_data, error,
                                               message):
    X, y = skewed_problem
    model = fitted(X, y, **options)
    before = snapshot(model, X)
    with pytest.raises(error, match=message):
        model.fit(*bad_data(X, y))
    assert snapshot(model, X) == before


def test_a_later_fit_replaces_the_model(skewed_problem):
    X, y = skewed_problem
    model = fitted(X, y)
    model.fit(X[:40, :2], y[:40])
    assert model.regressors.shape == (2,)
    assert snapshot(model, X[:, :2]) == snapshot(fitted(X[:40, :2], y[:40]), X[:, :2])


def test_init0_exception_passes_unchanged(skewed_problem):
    X, y = skewed_problem
    raised = CallbackError("the very one")

    def init0(n):
        raise raised

    with pytest.raises(CallbackError) as caught:
        fitted(X, y, init0=init0)
    assert caught.value is raised


def test_a_fit_from_inside_init0_is_refused(skewed_problem):
    X, y = skewed_problem
    seen = []

    def init0(n):
        with pytest.raises(RuntimeError, match="^fit in progress$"):
            model.fit(X[:30], y[:30])
        # The rest of the model stays usable during the fit.
        seen.append(model.make_warper([0.0, 1.0, 0.0], y).parameters.tolist())
        return [0.5] * n

    model = WarpedLinearRegressionModel(init0=init0)
    model.fit(X, y)
    assert seen == [[0.0, 1.0, 0.0]]
    assert snapshot(model, X) == snapshot(fitted(X, y, init0=lambda n: [0.5] * n), X)


def test_methods_take_keywords(skewed_problem):
    X, y = skewed_problem
    model = WarpedLinearRegressionModel()
    assert model.fit(X=X, y=y) is None
    np.testing.assert_array_equal(model.predict(X=X), model.predict(X))
    means, deviations = model.predict_latent_with_stddev(X=X)
    np.testing.assert_array_equal(means, model.predict_latent_with_stddev(X)[0])
    warper = model.make_warper(theta=[0.1, 0.2, 0.3], y=y)
    np.testing.assert_array_equal(warper.parameters, [0.1, 0.2, 0.3])


# --- prediction -----------------------------------------------------------------------------------


def test_latent_prediction_is_a_tuple_of_two_float_vectors(skewed_problem):
    X, y = skewed_problem
    result = fitted(X, y).predict_latent_with_stddev(X[:4])
    assert type(result) is tuple and len(result) == 2
    for vector in result:
        assert isinstance(vector, np.ndarray) and vector.dtype == np.float64
        assert vector.shape == (4,)
    assert np.all(result[1] >= 0)
    del vector
    # The tuple holds the only references to its vectors.
    counts = sys.getrefcount(result[0]), sys.getrefcount(result[1])
    assert counts == (2, 2)


def test_predictions_of_no_rows_are_empty(skewed_problem):
    X, y = skewed_problem
    model = fitted(X, y)
    assert model.predict(np.zeros((0, 3))).shape == (0,)
    means, deviations = model.predict_latent_with_stddev(np.zeros((0, 3)))
    assert means.shape == deviations.shape == (0,)


def test_non_finite_rows_predict_non_finite_values(skewed_problem):
    # Neither prediction fails on them; the inverse warping maps infinities
    # and NaN to themselves.
    X, y = skewed_problem
    model = fitted(X, y)
    rows = np.array([[np.nan, 0.0, 0.0], [np.inf, 0.0, 0.0], [1.0, 2.0, 3.0]])
    predictions = model.predict(rows)
    assert not np.isfinite(predictions[:2]).any() and np.isfinite(predictions[2])
    means, deviations = model.predict_latent_with_stddev(rows)
    assert not np.isfinite(means[:2]).any() and not np.isfinite(deviations[:2]).any()


PREDICTIONS = ["predict", "predict_latent_with_stddev"]


@pytest.mark.parametrize("method", PREDICTIONS)
@pytest.mark.parametrize("columns", [2, 4, 0])
def test_predictions_refuse_another_column_count(skewed_problem, method, columns):
    X, y = skewed_problem
    with pytest.raises(RuntimeError, match="^X is incorrect shape$"):
        getattr(fitted(X, y), method)(np.ones((4, columns)))


ARGUMENT_ERRORS = [
    ("no argument", lambda method: method()),
    ("two arguments", lambda method: method(np.ones((2, 3)), np.ones((2, 3)))),
    ("unknown keyword", lambda method: method(features=np.ones((2, 3)))),
]


@pytest.mark.parametrize("method", PREDICTIONS)
@pytest.mark.parametrize("name,call", ARGUMENT_ERRORS, ids=[c[0] for c in ARGUMENT_ERRORS])
def test_prediction_argument_errors_name_predict_latent(skewed_problem, method, name, call):
    X, y = skewed_problem
    with pytest.raises(TypeError, match=r"predict_latent\(\)"):
        call(getattr(fitted(X, y), method))


UNFITTED_CALLS = [(name, lambda model, name=name: getattr(model, name)) for name in PROPERTIES]
UNFITTED_CALLS += [
    (method, lambda model, method=method: getattr(model, method)(np.ones((4, 3))))
    for method in PREDICTIONS]
# Refused before the arguments are looked at.
UNFITTED_CALLS += [(method + " without arguments",
                    lambda model, method=method: getattr(model, method)())
                   for method in PREDICTIONS]


@pytest.mark.parametrize("name,call", UNFITTED_CALLS, ids=[c[0] for c in UNFITTED_CALLS])
def test_a_fresh_model_is_not_fit(name, call):
    with pytest.raises(RuntimeError, match="^model not fit$"):
        call(WarpedLinearRegressionModel())


def test_property_types(skewed_problem):
    X, y = skewed_problem
    model = fitted(X, y)
    assert type(model.noise_variance) is float and model.noise_variance > 0
    assert type(model.within_tolerance) is bool
    assert isinstance(model.regressors, np.ndarray) and model.regressors.dtype == np.float64
    assert model.regressors.shape == (3,)
    assert type(model.warper) is velmora_impl._TargetWarper
    for name in PROPERTIES:
        with pytest.raises(AttributeError):
            setattr(model, name, 1.0)


def test_results_are_new_objects(skewed_problem):
    X, y = skewed_problem
    model = fitted(X, y)
    for get in [lambda: model.regressors, lambda: model.predict(X)]:
        first = get()
        assert get() is not first
        first[0] = 1e300  # changing a result changes nothing in the model
        alive = weakref.ref(first)
        del first
        assert alive() is None
    assert model.regressors.tolist() == fitted(X, y).regressors.tolist()


# --- the warpers handed out ------------------------------------------------------------------------


TARGETS = np.linspace(0.2, 8.0, 17)


def test_warper_reads_are_distinct_objects_that_outlive_later_fits(skewed_problem):
    X, y = skewed_problem
    model = fitted(X, y)
    first, second = model.warper, model.warper
    assert first is not second
    assert first.parameters.tolist() == second.parameters.tolist()
    old_latent = first.compute_latent(TARGETS).tolist()
    old_parameters = first.parameters.tolist()

    model.fit(X[:30], y[:30] ** 2)
    assert model.warper.parameters.tolist() != old_parameters
    for warper in (first, second):
        assert warper.parameters.tolist() == old_parameters
        assert warper.compute_latent(TARGETS).tolist() == old_latent


def test_warper_outlives_the_model(skewed_problem):
    X, y = skewed_problem
    model = fitted(X, y)
    expected = model.warper.compute_latent(TARGETS).tolist()
    warper = model.warper
    assert sys.getrefcount(model) == 2  # the name and the call's argument
    del model
    gc.collect()
    assert warper.compute_latent(TARGETS).tolist() == expected
    np.testing.assert_allclose(warper.invert(warper.compute_latent(TARGETS), 1e-12), TARGETS,
                               rtol=1e-9)


MADE_WARPERS = [
    # (name, model options, theta)
    ("one step", {}, [0.8, 1.3, -0.2]),
    ("two steps", dict(num_steps=2), [0.8, 1.3, -0.2, 1.5, 0.4, 0.7]),
    ("flat step", {}, [0.0, 1.0, 0.0]),
    ("not centred", dict(fit_intercept=0), [0.8, 1.3, -0.2]),
    ("not rescaled", dict(normalize=0), [0.8, 1.3, -0.2]),
]


@pytest.mark.parametrize("name,options,theta", MADE_WARPERS, ids=[c[0] for c in MADE_WARPERS])
def test_make_warper_builds_the_warping_over_the_normalized_targets(skewed_problem, name,
                                                                    options, theta):
    X, y = skewed_problem
    model = WarpedLinearRegressionModel(**options)
    warper = model.make_warper(theta, y)  # no fit needed
    assert type(warper) is velmora_impl._TargetWarper
    np.testing.assert_array_equal(warper.parameters, theta)
    mean, scale = target_normalization(y, options.get("fit_intercept", 1),
                                       options.get("normalize", 1))
    expected = tanh_warping(theta, (y - mean) / scale, (TARGETS - mean) / scale)
    np.testing.assert_allclose(warper.compute_latent(TARGETS), expected, rtol=1e-12, atol=1e-14)

    # A later fit changes nothing in it.
    before = warper.compute_latent(TARGETS).tolist()
    model.fit(X, y)
    assert warper.compute_latent(TARGETS).tolist() == before
    assert model.warper.parameters.tolist() != list(theta)


MAKE_WARPER_ERRORS = [
    ("theta of 2 values", lambda model: model.make_warper([1.0, 1.0], [1.0, 2.0]), RuntimeError,
     "^theta is incorrect size$"),
    ("theta of 6 values for one step", lambda model: model.make_warper([1.0] * 6, [1.0]),
     RuntimeError, "^theta is incorrect size$"),
    ("empty theta", lambda model: model.make_warper([], [1.0]), RuntimeError,
     "^theta is incorrect size$"),
    ("theta a generator", lambda model: model.make_warper((v for v in [1.0] * 3), [1.0]),
     TypeError, "^not an iterable$"),
    # Parameters of the wrong count are refused after both conversions.
    ("theta of 2 values, one not a number", lambda model: model.make_warper([1.0, "a"], [1.0]),
     TypeError, "must be real number"),
    ("theta of 2 values and y a generator",
     lambda model: model.make_warper([1.0, 1.0], (v for v in [1.0])), TypeError,
     "^not an iterable$"),
    ("theta of 2 values and y of strings", lambda model: model.make_warper([1.0, 1.0], ["a"]),
     TypeError, "must be real number"),
    ("y missing", lambda model: model.make_warper([1.0] * 3), TypeError, r"make_warper\(\)"),
]


@pytest.mark.parametrize("name,call,error,message", MAKE_WARPER_ERRORS,
                         ids=[c[0] for c in MAKE_WARPER_ERRORS])
def test_make_warper_refusals(name, call, error, message):
    model = WarpedLinearRegressionModel()
    with pytest.raises(error, match=message):
        call(model)
    assert model.make_warper([0.1, 0.2, 0.3], [1.0, 2.0]).parameters.shape == (3,)


# --- references --------------------------------------------------------------------------------------


def test_the_model_holds_one_reference_to_init0_and_none_to_the_data(skewed_problem):
    X, y = skewed_problem

    def init0(n):
        return [0.5] * n

    start = [sys.getrefcount(item) for item in (init0, X, y)]
    model = WarpedLinearRegressionModel(init0=init0)
    for _ in range(2):
        model.fit(X, y)
        model.predict(X)
        model.warper
    during = [sys.getrefcount(item) for item in (init0, X, y)]
    del model
    after = [sys.getrefcount(item) for item in (init0, X, y)]
    assert during == [start[0] + 1, start[1], start[2]]
    assert after == start


@pytest.mark.parametrize("options", [dict(tolerance=0.0), dict(num_steps=0), dict(alpha=1)])
def test_a_refused_construction_keeps_no_reference(options):
    def init0(n):
        return [0.5] * n

    start = sys.getrefcount(init0)
    with pytest.raises((RuntimeError, TypeError)):
        WarpedLinearRegressionModel(init0=init0, **options)
    assert sys.getrefcount(init0) == start
