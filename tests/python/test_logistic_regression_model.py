"""LogisticRegressionModel and its type _LogisticRegressionModel.

The fitted weights are checked against the optimality conditions of the
regularized loss computed here with numpy, and the chosen ridge
hyperparameter against an approximate leave-one-out loss computed here too.
"""

import gc
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import velmora_impl
from callback_helpers import CallbackError, good_first_time

PENALTIES = ["l2", "l1", "elasticnet", "bridge"]
# Hyperparameters per group of columns.
HYPERPARAMETERS_PER_GROUP = {"l2": 1, "l1": 1, "elasticnet": 2, "bridge": 2}


def sigmoid(eta):
    return 1.0 / (1.0 + np.exp(-eta))


def noisy_labels(rng, eta, labels=(0.0, 1.0)):
    """The larger label with probability sigmoid(eta), so that the classes
    overlap and the fit needs a finite penalty."""
    return np.where(rng.random(eta.shape) < sigmoid(eta), labels[1], labels[0])


@pytest.fixture
def offset_problem():
    """120 rows, 3 columns of different scales and offsets, and an intercept."""
    rng = np.random.default_rng(11)
    X = rng.normal(size=(120, 3)) * [1.0, 4.0, 0.25] + [3.0, -2.0, 1.0]
    eta = (X - [3.0, -2.0, 1.0]) @ [1.0, -0.3, 3.0] + 0.5
    return X, noisy_labels(rng, eta)


@pytest.fixture
def raw_problem():
    """150 rows, 4 centred columns, no intercept; the weights stay away from
    the smoothed region of the absolute-value penalties, one of them (the
    last) at about 0.2."""
    rng = np.random.default_rng(3)
    X = rng.normal(size=(150, 4)) * [1.0, 2.0, 0.5, 6.0]
    return X, noisy_labels(rng, X @ [1.2, -0.6, 1.5, 0.15])


@pytest.fixture
def sparse_problem():
    """50 rows, 6 columns of which three carry the signal: the leave-one-out
    loss asks for a bridge penalty of moderate scale and exponent (about
    0.94 and 1 + 1.5^2), and every weight stays far from the smoothed region
    near zero."""
    rng = np.random.default_rng(26)
    X = rng.normal(size=(50, 6))
    return X, noisy_labels(rng, X @ [1.0, -0.8, 0.6, 0.0, 0.0, 0.0])


def coded(y):
    """Targets as -1 and +1, +1 for the larger label."""
    return np.where(y == y.max(), 1.0, -1.0)


def loss_gradient(X, y, w):
    """Gradient of sum_i log(1 + exp(-t_i x_i.w))."""
    t = coded(y)
    return X.T @ (-t / (1.0 + np.exp(t * (X @ w))))


def penalty_gradient(penalty, tau, w):
    """Gradient of the penalty away from zero weights; tau has one row per
    hyperparameter kind and one column per weight."""
    if penalty == "l2":
        return tau[0] ** 2 * w
    if penalty == "l1":
        return tau[0] ** 2 * np.sign(w)
    assert penalty == "elasticnet"
    return tau[0] ** 2 * w + tau[1] ** 2 * np.sign(w)


def per_weight(hyperparameters, kinds, groups):
    """The hyperparameters of each weight: `groups` has one id per weight,
    -1 for an unpenalized one."""
    groups = np.asarray(groups)
    values = np.asarray(hyperparameters).reshape(kinds, -1)
    return np.where(groups >= 0, values[:, np.maximum(groups, 0)], 0.0)


def penalized_weights(X, t, penalty_gradient, penalty_curvature, w):
    """Newton's method from w on sum log(1 + exp(-t x.w)) + R(w), for a
    separable convex penalty R given by its gradient and the diagonal of its
    Hessian."""
    for _ in range(100):
        s = sigmoid(t * (X @ w))
        gradient = X.T @ (-t * (1.0 - s)) + penalty_gradient(w)
        hessian = X.T @ (X * (s * (1.0 - s))[:, None]) + np.diag(penalty_curvature(w))
        step = np.linalg.solve(hessian, gradient)
        w = w - step
        if np.abs(step).max() < 1e-14:
            break
    return w


def ridge_weights(X, t, tau):
    """The minimizer of sum log(1 + exp(-t x.w)) + sum (tau w)^2 / 2."""
    return penalized_weights(X, t, lambda w: tau ** 2 * w, lambda w: tau ** 2,
                             np.zeros(X.shape[1]))


def leave_one_out_loss_at(X, t, w, penalty_curvature):
    """The approximate leave-one-out logistic loss at the fitted weights w,
    given the diagonal of the penalty's Hessian there."""
    eta = X @ w
    s = sigmoid(t * eta)
    first = -t * (1.0 - s)
    second = s * (1.0 - s)
    hessian = X.T @ (X * second[:, None]) + np.diag(penalty_curvature)
    leverage = np.einsum("ij,ji->i", X, np.linalg.solve(hessian, X.T))
    eta_loo = eta + leverage * first / (1.0 - leverage * second)
    return np.sum(np.log1p(np.exp(-t * eta_loo)))


def approximate_leave_one_out_loss(X, y, theta):
    """The approximate leave-one-out logistic loss of the ridge fit with the
    penalty theta^2 on every column."""
    t = coded(y)
    tau = np.full(X.shape[1], theta)
    return leave_one_out_loss_at(X, t, ridge_weights(X, t, tau), tau ** 2)


def bridge_fit(X, y, scale, exponent_parameter):
    """The weights of the bridge penalty a^2 sum |w|^p, p = 1 + c^2, and the
    approximate leave-one-out loss there; away from zero weights, where the
    penalty is smoothed."""
    t = coded(y)
    a2 = scale ** 2
    p = 1.0 + exponent_parameter ** 2
    w = penalized_weights(X, t, lambda w: a2 * p * np.abs(w) ** (p - 1.0) * np.sign(w),
                          lambda w: a2 * p * (p - 1.0) * np.abs(w) ** (p - 2.0),
                          ridge_weights(X, t, np.ones(X.shape[1])))
    assert np.abs(w).min() > 0.05
    return w, leave_one_out_loss_at(X, t, w, a2 * p * (p - 1.0) * np.abs(w) ** (p - 2.0))


def fitted_model(X, y, **options):
    model = velmora_impl.LogisticRegressionModel(**options)
    model.fit(X, y)
    return model


def snapshot(model, X):
    return (model.weights.tolist(), model.hyperparameters.tolist(), model.within_tolerance,
            model.predict_proba(X).tolist(), model.predict(X).tolist())


# --- construction -----------------------------------------------------------


def test_defaults_are_l2_with_intercept_normalization_and_tolerance_1e_4(offset_problem):
    X, y = offset_problem
    default = fitted_model(X, y)
    explicit = fitted_model(X, y, init0=None, fit_intercept=1, normalize=1, penalty="l2",
                            grouper=None, tolerance=1e-4)
    positional = velmora_impl.LogisticRegressionModel(None, 1, 1, "l2", None, 1e-4)
    positional.fit(X, y)
    assert type(default) is velmora_impl._LogisticRegressionModel
    assert default.weights.shape == (4,)
    assert default.hyperparameters.shape == (1,)
    assert type(default.within_tolerance) is bool
    assert snapshot(explicit, X) == snapshot(default, X)
    assert snapshot(positional, X) == snapshot(default, X)


CONSTRUCTION_ERRORS = [
    ("upper-case penalty", {"penalty": "L2"}, RuntimeError, "^unknown penalty mode L2$"),
    ("word elastic", {"penalty": "elastic"}, RuntimeError, "^unknown penalty mode elastic$"),
    ("surrounding blank", {"penalty": " l1"}, RuntimeError, "^unknown penalty mode  l1$"),
    ("prefix of a name", {"penalty": "l"}, RuntimeError, "^unknown penalty mode l$"),
    ("empty penalty", {"penalty": ""}, RuntimeError, "^unknown penalty mode $"),
    ("zero tolerance", {"tolerance": 0.0}, RuntimeError, "^tolerance must be greater than 0$"),
    ("negative tolerance", {"tolerance": -1}, RuntimeError,
     "^tolerance must be greater than 0$"),
    ("NaN tolerance", {"tolerance": math.nan}, RuntimeError,
     "^tolerance must be greater than 0$"),
    ("tolerance check comes first", {"tolerance": 0.0, "penalty": "nope"}, RuntimeError,
     "^tolerance must be greater than 0$"),
    ("unknown keyword", {"score": "gcv"}, TypeError, "score"),
    ("penalty not a string", {"penalty": 2}, TypeError, "LogisticRegressionModel"),
    ("tolerance not a number", {"tolerance": "small"}, TypeError, "real number"),
    ("fit_intercept not an int", {"fit_intercept": 0.5}, TypeError, "integer"),
]


@pytest.mark.parametrize("name,options,error,message", CONSTRUCTION_ERRORS,
                         ids=[case[0] for case in CONSTRUCTION_ERRORS])
def test_construction_errors(name, options, error, message):
    with pytest.raises(error, match=message):
        velmora_impl.LogisticRegressionModel(**options)


def test_too_many_positional_arguments_are_refused():
    with pytest.raises(TypeError):
        velmora_impl.LogisticRegressionModel(None, 1, 1, "l2", None, 1e-4, 7)


# --- the type ---------------------------------------------------------------


def test_type_is_registered_with_its_names_and_docs():
    model_type = velmora_impl._LogisticRegressionModel
    assert model_type.__name__ == "_LogisticRegressionModel"
    assert model_type.__module__ == "velmora_impl"
    assert model_type.__doc__ == "_LogisticRegressionModel"
    assert velmora_impl.LogisticRegressionModel.__doc__ == "Constructs a logistic regression model"
    assert model_type.fit.__doc__ == "fit the model"
    assert model_type.predict.__doc__ == "make predictions"
    assert model_type.predict_proba.__doc__ == "make predictions"
    assert model_type.weights.__doc__ == "Return the weight vector"
    assert model_type.hyperparameters.__doc__ == "Return the regularization vector"
    assert model_type.within_tolerance.__doc__ == "Whether the tolerance was met"
    assert not hasattr(model_type, "make_objective")


def test_type_cannot_be_instantiated_or_subclassed_and_properties_are_read_only(offset_problem):
    with pytest.raises(TypeError):
        velmora_impl._LogisticRegressionModel()
    with pytest.raises(TypeError):
        type("Derived", (velmora_impl._LogisticRegressionModel,), {})
    model = fitted_model(*offset_problem)
    with pytest.raises(AttributeError):
        model.weights = np.zeros(4)


def test_model_releases_its_callables():
    def init0(n):
        return [1.0] * n

    def grouper(X, y):
        return []

    counts = lambda: (sys.getrefcount(init0), sys.getrefcount(grouper))  # noqa: E731
    before = counts()
    model = velmora_impl.LogisticRegressionModel(init0=init0, grouper=grouper)
    held = counts()
    del model
    gc.collect()
    after = counts()
    assert held == (before[0] + 1, before[1] + 1)
    assert after == before


# --- fitting: results against independent computations ------------------------


@pytest.mark.parametrize("penalty", ["l2", "l1", "elasticnet"])
def test_weights_make_the_regularized_loss_stationary(raw_problem, penalty):
    X, y = raw_problem
    model = fitted_model(X, y, penalty=penalty, fit_intercept=0, normalize=0, tolerance=1e-8)
    w = model.weights
    assert w.shape == (4,)
    assert np.all(np.abs(w) > 0.1)  # outside the smoothed region of |w|
    tau = per_weight(model.hyperparameters, HYPERPARAMETERS_PER_GROUP[penalty], [0, 0, 0, 0])
    gradient = loss_gradient(X, y, w) + penalty_gradient(penalty, tau, w)
    assert np.abs(gradient).max() < 1e-5 * np.abs(X).sum()


def test_ridge_hyperparameter_minimizes_the_approximate_leave_one_out_loss(raw_problem):
    X, y = raw_problem
    model = fitted_model(X, y, fit_intercept=0, normalize=0, tolerance=1e-8)
    assert model.within_tolerance
    theta = abs(model.hyperparameters[0])
    assert theta > 0.1
    best = approximate_leave_one_out_loss(X, y, theta)
    for factor in (0.97, 0.99, 1.01, 1.03):
        assert best < approximate_leave_one_out_loss(X, y, theta * factor)
    # The approximate leave-one-out fit here reproduces the model's weights.
    np.testing.assert_allclose(ridge_weights(X, coded(y), np.full(4, theta)), model.weights,
                               rtol=1e-7)


def test_bridge_fit_minimizes_the_approximate_leave_one_out_loss(sparse_problem):
    X, y = sparse_problem
    model = fitted_model(X, y, penalty="bridge", fit_intercept=0, normalize=0, tolerance=1e-6)
    assert model.within_tolerance
    scale, exponent_parameter = model.hyperparameters
    # The weights minimize the regularized loss at the chosen hyperparameters.
    weights, best = bridge_fit(X, y, scale, exponent_parameter)
    np.testing.assert_allclose(model.weights, weights, rtol=1e-6)
    # The scale and the exponent move the criterion together: a minimum
    # along each of them and along their sum and difference.
    for direction in ([1, 0], [0, 1], [1, 1], [1, -1]):
        for step in (-0.02, 0.02):
            moved = model.hyperparameters * (1.0 + step * np.array(direction))
            assert best < bridge_fit(X, y, *moved)[1]


def test_tolerance_reaches_both_searches(raw_problem):
    X, y = raw_problem
    tight = fitted_model(X, y, fit_intercept=0, normalize=0, tolerance=1e-8)
    # Every weight fit ends with one more Newton step, which takes a fit
    # stopped at a tolerance of 0.5 close to the exact weights; one of 2
    # still stops after its first step.
    loose = fitted_model(X, y, fit_intercept=0, normalize=0, tolerance=2.0)
    assert tight.within_tolerance and loose.within_tolerance
    theta = abs(loose.hyperparameters[0])
    # The hyperparameter search stops early ...
    assert abs(theta - abs(tight.hyperparameters[0])) > 0.05 * theta
    # ... and so does the weight fit at the hyperparameter it stopped at.
    exact = ridge_weights(X, coded(y), np.full(4, theta))
    assert np.abs(loose.weights - exact).max() > 1e-3 * np.abs(exact).max()


def test_without_intercept_or_normalization_probabilities_are_the_logistic_of_x_w(raw_problem):
    X, y = raw_problem
    model = fitted_model(X, y, fit_intercept=0, normalize=0)
    probabilities = model.predict_proba(X)
    np.testing.assert_allclose(probabilities[:, 1], sigmoid(X @ model.weights), rtol=1e-12)


@pytest.mark.parametrize("penalty", PENALTIES)
def test_intercept_is_the_same_offset_for_every_row(offset_problem, penalty):
    X, y = offset_problem
    model = fitted_model(X, y, penalty=penalty)
    p = model.predict_proba(X)[:, 1]
    offsets = np.log(p / (1.0 - p)) - X @ model.weights[:3]
    np.testing.assert_allclose(offsets, offsets[0], atol=1e-8)


@pytest.mark.parametrize("penalty", PENALTIES)
def test_normalization_makes_the_fit_independent_of_column_units(offset_problem, penalty):
    X, y = offset_problem
    units = np.array([10.0, 0.5, 3.0])
    shifts = np.array([5.0, -7.0, 0.0])
    model = fitted_model(X, y, penalty=penalty)
    rescaled = fitted_model(X * units + shifts, y, penalty=penalty)
    np.testing.assert_allclose(rescaled.weights[:3] * units, model.weights[:3], rtol=1e-5)
    np.testing.assert_allclose(rescaled.predict_proba(X * units + shifts), model.predict_proba(X),
                               atol=1e-7)
    np.testing.assert_allclose(rescaled.hyperparameters, model.hyperparameters, rtol=1e-5)


def test_without_normalization_column_units_matter(offset_problem):
    X, y = offset_problem
    units = np.array([10.0, 0.5, 3.0])
    model = fitted_model(X, y, normalize=0)
    rescaled = fitted_model(X * units, y, normalize=0)
    assert not np.allclose(rescaled.weights[:3] * units, model.weights[:3], rtol=1e-3)


def test_without_intercept_columns_are_not_centred(offset_problem):
    X, y = offset_problem
    model = fitted_model(X, y, fit_intercept=0)
    shifted = fitted_model(X + [5.0, 0.0, 0.0], y, fit_intercept=0)
    assert model.weights.shape == (3,)
    assert not np.allclose(shifted.weights, model.weights, rtol=1e-3)


@pytest.mark.parametrize("penalty", PENALTIES)
def test_each_penalty_fits_and_predicts(offset_problem, penalty):
    X, y = offset_problem
    model = fitted_model(X, y, penalty=penalty)
    assert model.weights.shape == (4,)
    assert model.hyperparameters.shape == (HYPERPARAMETERS_PER_GROUP[penalty],)
    assert np.all(np.isfinite(model.weights))
    probabilities = model.predict_proba(X[:3])
    assert probabilities.shape == (3, 2) and probabilities.dtype == np.float64
    np.testing.assert_allclose(probabilities.sum(axis=1), 1.0, rtol=0, atol=1e-15)
    accuracy = np.mean(model.predict(X) == y)
    assert accuracy > 0.75


def test_penalties_give_different_fits(offset_problem):
    X, y = offset_problem
    weights = [fitted_model(X, y, penalty=penalty).weights for penalty in PENALTIES]
    for i in range(len(weights)):
        for j in range(i):
            assert not np.allclose(weights[i], weights[j], rtol=1e-6)


def test_labels_come_back_as_in_training(offset_problem):
    X, y = offset_problem
    labels = np.where(y == 1.0, 7.0, 2.5)
    model = fitted_model(X, labels.tolist())
    probabilities = model.predict_proba(X)
    predictions = model.predict(X)
    assert predictions.dtype == np.float64 and predictions.shape == (120,)
    assert set(predictions.tolist()) == {2.5, 7.0}
    np.testing.assert_array_equal(predictions, np.where(probabilities[:, 1] >= 0.5, 7.0, 2.5))
    # The probabilities are those of the larger label, whatever the label values.
    np.testing.assert_allclose(probabilities, fitted_model(X, y).predict_proba(X), rtol=1e-12)


def test_refit_replaces_the_model(offset_problem, raw_problem):
    X, y = offset_problem
    other_X, other_y = raw_problem
    model = fitted_model(X, y)
    model.fit(other_X, other_y)
    assert snapshot(model, other_X) == snapshot(fitted_model(other_X, other_y), other_X)


# --- init0 --------------------------------------------------------------------


@pytest.mark.parametrize("penalty,groups,count", [
    ("l2", None, 1),
    ("elasticnet", None, 2),
    ("bridge", [0, 1, 1], 4),
    ("l1", [1, 0, -1], 2),
])
def test_init0_is_called_once_with_the_hyperparameter_count(offset_problem, penalty, groups,
                                                             count):
    X, y = offset_problem
    calls = []

    def init0(n):
        calls.append(n)
        return [0.7] * n

    grouper = None if groups is None else (lambda X, y: groups)
    model = fitted_model(X, y, penalty=penalty, grouper=grouper, init0=init0)
    assert calls == [count]
    assert type(calls[0]) is int
    assert model.hyperparameters.shape == (count,)


def test_init0_is_the_start_of_the_search(offset_problem):
    X, y = offset_problem
    # With a loose tolerance the search ends near where it started.
    near = fitted_model(X, y, init0=lambda n: [1.0] * n, tolerance=0.1)
    far = fitted_model(X, y, init0=lambda n: [40.0] * n, tolerance=0.1)
    assert abs(near.hyperparameters[0] - far.hyperparameters[0]) > 1e-3
    # Without init0 the search starts at the ridge penalty's own start, 1.
    default = fitted_model(X, y, tolerance=0.1)
    assert default.hyperparameters.tolist() == near.hyperparameters.tolist()
    # A tight search forgets its start (the penalty depends on theta^2 only).
    np.testing.assert_allclose(
        np.abs(fitted_model(X, y, init0=lambda n: [40.0] * n, tolerance=1e-8).hyperparameters),
        np.abs(fitted_model(X, y, tolerance=1e-8).hyperparameters), rtol=1e-6)


# --- grouper ------------------------------------------------------------------


@pytest.mark.parametrize("groups,kinds", [
    ([0, 1, 0, 1], 2),
    ([-1, 0, 0, 0], 1),
    ([1, -1, 0, 2], 3),
])
def test_grouped_weights_make_the_regularized_loss_stationary(raw_problem, groups, kinds):
    X, y = raw_problem
    model = fitted_model(X, y, fit_intercept=0, normalize=0, tolerance=1e-8,
                         grouper=lambda X, y: groups)
    assert model.hyperparameters.shape == (kinds,)
    tau = per_weight(model.hyperparameters, 1, groups)
    gradient = loss_gradient(X, y, model.weights) + penalty_gradient("l2", tau, model.weights)
    assert np.abs(gradient).max() < 1e-5 * np.abs(X).sum()


@pytest.mark.parametrize("penalty", PENALTIES)
def test_grouper_gives_hyperparameters_per_group(offset_problem, penalty):
    X, y = offset_problem
    model = fitted_model(X, y, penalty=penalty, grouper=lambda X, y: [0, 1, 0])
    assert model.hyperparameters.shape == (2 * HYPERPARAMETERS_PER_GROUP[penalty],)
    assert model.weights.shape == (4,)
    np.testing.assert_allclose(model.predict_proba(X).sum(axis=1), 1.0, atol=1e-15)


def test_unpenalized_columns_with_intercept(offset_problem):
    X, y = offset_problem
    # Every column unpenalized: the fit is plain maximum likelihood, so the
    # scores of the loss (bias included) vanish on the training rows.
    model = fitted_model(X, y, tolerance=1e-8, grouper=lambda X, y: [-1, -1, -1])
    p = model.predict_proba(X)[:, 1]
    residual = (y == 1.0) - p
    scores = np.append(X.T @ residual, residual.sum())
    assert np.abs(scores).max() < 1e-6 * np.abs(X).sum()


@pytest.mark.parametrize("answer", [[], (), np.zeros(0)])
def test_empty_grouper_answer_is_one_shared_group(offset_problem, answer):
    X, y = offset_problem
    grouped = fitted_model(X, y, grouper=lambda X, y: answer)
    assert snapshot(grouped, X) == snapshot(fitted_model(X, y), X)


def test_grouper_receives_the_objects_given_to_fit(offset_problem):
    X, y = offset_problem
    y_list = y.tolist()
    seen = []

    def grouper(*arguments):
        seen.append(arguments)
        return [0, 0, 0]

    velmora_impl.LogisticRegressionModel(grouper=grouper).fit(X, y_list)
    assert len(seen) == 1
    assert len(seen[0]) == 2
    assert seen[0][0] is X and seen[0][1] is y_list


def raise_callback_error(*arguments):
    raise CallbackError("from the callback")


def ones(n):
    return [1.0] * n


def one_group(X, y):
    return [0, 0, 0]


def failing_init0(bad):
    return lambda: {"init0": good_first_time(ones, bad)}


def failing_grouper(bad):
    return lambda: {"grouper": good_first_time(one_group, bad)}


def fit_failures():
    """(name, options factory, fit arguments, exception, message, the line
    expected on standard error); the options fit the offset problem once."""
    rng = np.random.default_rng(5)
    X = rng.normal(size=(12, 3))
    y = (rng.random(12) < 0.5).astype(float)
    y[:2] = [0.0, 1.0]
    three = y.copy()
    three[0] = 2.0
    with_nan = y.copy()
    with_nan[3] = math.nan
    failed = "^failed to fit LogisticRegressionModel$"
    no_options = dict
    return [
        ("one target value", no_options, (X, np.ones(12)), RuntimeError, failed,
         "invalid_target_error"),
        ("three target values", no_options, (X, three), RuntimeError, failed,
         "invalid_target_error"),
        ("target not finite", no_options, (X, with_nan), RuntimeError, failed,
         "target_vector holds values that are not finite or too large"),
        ("more targets than rows", no_options, (X[:4], y[:5]), RuntimeError, failed,
         "feature_matrix and target_vector are mismatched"),
        ("fewer targets than rows", no_options, (X, y[:11]), RuntimeError, failed,
         "feature_matrix and target_vector are mismatched"),
        ("start where the criterion is undefined", failing_init0(lambda n: [math.nan] * n),
         (X, y), RuntimeError, failed, "optimizer_undefined_error"),
        ("start beyond the double range", failing_init0(lambda n: [math.inf] * n), (X, y),
         RuntimeError, failed, "optimizer_undefined_error"),
        ("init0 of the wrong count", failing_init0(lambda n: [1.0] * (n + 1)), (X, y),
         RuntimeError, "^initialization incorrect size$", None),
        ("init0 raises", failing_init0(raise_callback_error), (X, y), CallbackError,
         "^from the callback$", None),
        ("grouper raises", failing_grouper(raise_callback_error), (X, y), CallbackError,
         "^from the callback$", None),
        ("group ids not starting at 0", failing_grouper(lambda X, y: [1, 2, 2]), (X, y),
         RuntimeError, "^variable groupings not correct$", None),
        ("group ids with a gap", failing_grouper(lambda X, y: [0, 2, 2]), (X, y), RuntimeError,
         "^variable groupings not correct$", None),
        ("fewer group ids than columns", failing_grouper(lambda X, y: [0, 0]), (X, y),
         RuntimeError, "^variable groupings not sized correct$", None),
        ("more group ids than columns", failing_grouper(lambda X, y: [0, 0, 0, 0]), (X, y),
         RuntimeError, "^variable groupings not sized correct$", None),
        ("one id per variable with the bias", failing_grouper(lambda X, y: [0, 0, 0, -1]),
         (X, y), RuntimeError, "^variable groupings not sized correct$", None),
        # The ids of an answer of the wrong length are read and tested first.
        ("more group ids than columns, not from 0", failing_grouper(lambda X, y: [1, 1, 1, 1]),
         (X, y), RuntimeError, "^variable groupings not correct$", None),
        ("more group ids than columns, one beyond their count",
         failing_grouper(lambda X, y: [0, 0, 0, 4]), (X, y), RuntimeError,
         "^variable groupings not correct$", None),
        ("fewer group ids than columns, one not a number",
         failing_grouper(lambda X, y: [0, "a"]), (X, y), TypeError, "must be real number", None),
        ("fewer group ids than columns, all fixed", failing_grouper(lambda X, y: [-1, -1]),
         (X, y), RuntimeError, "^variable groupings not sized correct$", None),
        ("X without shape", no_options, (X.tolist(), y), AttributeError, "shape", None),
        ("y an iterator", no_options, (X, iter(y)), TypeError, "^not an iterable$", None),
        ("missing y", no_options, (X,), TypeError, "fit", None),
    ]


FIT_FAILURES = fit_failures()


@pytest.mark.parametrize("name,options,arguments,error,message,error_line", FIT_FAILURES,
                         ids=[case[0] for case in FIT_FAILURES])
def test_failed_fit_keeps_the_previous_model(offset_problem, capfd, name, options, arguments,
                                             error, message, error_line):
    X, y = offset_problem
    model = fitted_model(X, y, **options())
    before = snapshot(model, X)
    capfd.readouterr()
    with pytest.raises(error, match=message):
        model.fit(*arguments)
    stderr = capfd.readouterr().err
    assert stderr == ("" if error_line is None else error_line + "\n")
    assert snapshot(model, X) == before


def consecutive_ignoring_fixed(ids):
    """Whether ids truncated toward zero are, ignoring -1, exactly 0..k-1."""
    truncated = set()
    for value in ids:
        if not -2.0**63 <= value < 2.0**63:  # NaN included
            return False
        truncated.add(int(value))
    truncated.discard(-1)
    return truncated == set(range(len(truncated)))


def random_group_ids(rng, count):
    """Ids of a few groups in any order, some fixed, or of up to one group
    per id, each used once or more in any order (so that large ids come long
    before the small ones that complete them); some fractional, and now and
    then a gap, an id at or beyond the count, or one that is no id."""
    if rng.random() < 0.3:
        ids = (rng.permutation(count) % rng.integers(1, count + 1)).astype(float)
    else:
        ids = rng.integers(0, int(rng.integers(1, 4)), size=count).astype(float)
        ids[rng.random(count) < 0.2] = -1.0
    if rng.random() < 0.5:
        ids += rng.random(count) * 0.9 * np.sign(ids + 0.5)
    if rng.random() < 0.3:
        ids[ids >= 1.0] += 1.0
    if rng.random() < 0.2:
        ids[rng.integers(count)] = rng.choice([count, count + 1.0, -2.0, math.nan, 1e300])
    return ids


def test_ids_of_a_grouper_answer_of_the_wrong_length_are_tested_as_those_of_any_answer():
    # Three columns; answers shorter and longer, some longer than the runs of
    # values the test reads at a time, as numpy arrays and as lists.
    rng = np.random.default_rng(29)
    X = rng.normal(size=(12, 3))
    y = np.tile([0.0, 1.0], 6)
    for _ in range(300):
        ids = random_group_ids(rng, int(rng.choice([1, 2, 4, 7, 513, 1100, 5000])))
        answer = ids if rng.random() < 0.5 else ids.tolist()
        model = velmora_impl.LogisticRegressionModel(grouper=lambda X, y: answer)
        expected = ("^variable groupings not sized correct$" if consecutive_ignoring_fixed(ids)
                    else "^variable groupings not correct$")
        with pytest.raises(RuntimeError, match=expected):
            model.fit(X, y)


# An answer of the wrong length is read through a run of 512 ids at a time;
# its one id that breaks the grouping stands first, at either end of a run,
# or last.
@pytest.mark.parametrize("position", [0, 511, 512, 1023, 1299])
@pytest.mark.parametrize("container", [np.array, list], ids=["numpy", "list"])
def test_every_id_of_a_grouper_answer_of_the_wrong_length_is_tested(container, position):
    ids = np.zeros(1300)
    ids[position] = 2.0  # there is no id 1
    model = velmora_impl.LogisticRegressionModel(grouper=lambda X, y: container(ids))
    X = np.random.default_rng(31).normal(size=(12, 3))
    with pytest.raises(RuntimeError, match="^variable groupings not correct$"):
        model.fit(X, np.tile([0.0, 1.0], 6))


# Failures of a first fit: the data failures above, and callbacks that fail
# on their first call.
SMALL_X = np.random.default_rng(2).normal(size=(6, 3))
SMALL_Y = [0.0, 1.0, 0.0, 1.0, 1.0, 0.0]
FIRST_FIT_FAILURES = [case[:5] for case in FIT_FAILURES if case[1] is dict] + [
    ("start where the criterion is undefined", lambda: {"init0": lambda n: [math.nan] * n},
     (SMALL_X, SMALL_Y), RuntimeError, "^failed to fit LogisticRegressionModel$"),
    ("grouper raises", lambda: {"grouper": raise_callback_error}, (SMALL_X, SMALL_Y),
     CallbackError, "^from the callback$"),
]


@pytest.mark.parametrize("name,options,arguments,error,message", FIRST_FIT_FAILURES,
                         ids=[case[0] for case in FIRST_FIT_FAILURES])
def test_failed_first_fit_leaves_the_model_unfitted(name, options, arguments, error, message):
    model = velmora_impl.LogisticRegressionModel(**options())
    with pytest.raises(error, match=message):
        model.fit(*arguments)
    with pytest.raises(RuntimeError, match="^model not fit$"):
        model.weights


def test_fit_from_its_own_grouper_is_refused(offset_problem):
    X, y = offset_problem
    model = None

    def grouper(X_seen, y_seen):
        model.fit(X_seen, y_seen)
        return []

    model = velmora_impl.LogisticRegressionModel(grouper=grouper)
    with pytest.raises(RuntimeError, match="^fit in progress$"):
        model.fit(X, y)
    with pytest.raises(RuntimeError, match="^model not fit$"):
        model.weights


def test_fit_from_its_own_init0_is_refused_and_the_model_stays_usable(offset_problem):
    X, y = offset_problem
    model = None
    refusals = []

    def init0(n):
        try:
            model.fit(X, y)
        except RuntimeError as error:
            refusals.append(str(error))
        return [1.0] * n

    model = velmora_impl.LogisticRegressionModel(init0=init0)
    model.fit(X, y)
    assert refusals == ["fit in progress"]
    assert snapshot(model, X) == snapshot(fitted_model(X, y), X)


def test_allocation_failure_in_an_inner_fit_is_a_memory_error_and_keeps_the_model(
        offset_problem, capfd):
    import _velmora_bridge_test as bridge
    X, y = offset_problem
    model = bridge.logistic_model_with_failable_inner_fits()
    model.fit(X, y)
    before = snapshot(model, X)
    assert before == snapshot(fitted_model(X, y), X)
    capfd.readouterr()
    bridge.fail_inner_fits(True)
    try:
        with pytest.raises(MemoryError,
                           match="^failed to fit LogisticRegressionModel: not enough memory$"):
            model.fit(X[:60], y[:60])
    finally:
        bridge.fail_inner_fits(False)
    assert capfd.readouterr().err == "std::bad_alloc\n"
    assert snapshot(model, X) == before


# --- columns outnumbering rows ---------------------------------------------------


def wide_problem():
    """40 rows, 100 columns of scales from 0.5 to 5 and non-zero means."""
    rng = np.random.default_rng(31)
    X = rng.normal(size=(40, 100)) * np.linspace(0.5, 5.0, 100) + np.linspace(-2.0, 2.0, 100)
    eta = (X - X.mean(axis=0)) @ (rng.normal(size=100) / np.linspace(0.5, 5.0, 100)) / 4.0
    return X, noisy_labels(rng, eta)


WIDE_GROUPS = {
    "one group": None,
    "three groups": [j % 3 for j in range(100)],
    "two groups and unpenalized columns": [-1 if j % 25 == 0 else j % 2 for j in range(100)],
}


@pytest.mark.parametrize("fit_intercept,normalize", [(1, 1), (0, 1), (1, 0)])
@pytest.mark.parametrize("grouping", list(WIDE_GROUPS))
def test_wide_fits_choose_what_the_primal_form_chooses(fit_intercept, normalize, grouping):
    """With more columns than rows the module fits in the kernel form; the
    test module's model with the primal form forced fits the same data."""
    import _velmora_bridge_test as bridge
    X, y = wide_problem()
    groups = WIDE_GROUPS[grouping]
    options = dict(fit_intercept=fit_intercept, normalize=normalize, tolerance=1e-6,
                   grouper=None if groups is None else (lambda X, y: groups))
    kernel = fitted_model(X, y, **options)
    bridge.force_aloocv_form("primal")
    try:
        primal = bridge.LogisticRegressionModel(**options)
        primal.fit(X, y)
    finally:
        bridge.force_aloocv_form(None)
    # The primal form's inner fits stop short of their optimum, which can
    # keep its search from meeting the tolerance by a little.
    assert kernel.within_tolerance
    np.testing.assert_allclose(kernel.hyperparameters, primal.hyperparameters, rtol=1e-4)
    largest = np.abs(primal.weights).max()
    np.testing.assert_allclose(kernel.weights, primal.weights, rtol=0, atol=1e-5 * largest)


@pytest.mark.parametrize("form", ["kernel", "primal"])
def test_classes_that_unpenalized_columns_separate_have_no_fit(form):
    """A column without penalty that takes the class's sign lets the loss fall
    towards 0 without end: the inner fit has no minimizer at any
    hyperparameter, and neither form takes the run for one."""
    import _velmora_bridge_test as bridge
    X, y = wide_problem()
    X[:, 0] = np.where(y > 0, 1.0, -1.0) * np.linspace(0.5, 1.0, len(y))
    groups = [-1] + [0] * (X.shape[1] - 1)
    bridge.force_aloocv_form(form)
    try:
        model = bridge.LogisticRegressionModel(grouper=lambda X, y: groups)
        with pytest.raises(RuntimeError, match="^failed to fit LogisticRegressionModel") as raised:
            model.fit(X, y)
    finally:
        bridge.force_aloocv_form(None)
    assert str(raised.value.__cause__) == (
        "the fit's criterion is not defined at its start point: check init0")


# --- prediction and properties --------------------------------------------------


@pytest.mark.parametrize("query", [
    lambda model: model.predict(),
    lambda model: model.predict_proba(),
    lambda model: model.predict(np.zeros((2, 3))),
    lambda model: model.predict_proba(np.zeros((2, 3))),
    lambda model: model.weights,
    lambda model: model.hyperparameters,
    lambda model: model.within_tolerance,
])
def test_queries_before_fit_say_model_not_fit(query):
    with pytest.raises(RuntimeError, match="^model not fit$"):
        query(velmora_impl.LogisticRegressionModel())


@pytest.mark.parametrize("fit_intercept", [1, 0])
@pytest.mark.parametrize("columns", [2, 4, 0])
@pytest.mark.parametrize("method", ["predict", "predict_proba"])
def test_prediction_with_another_column_count_is_refused(offset_problem, fit_intercept, columns,
                                                         method):
    X, y = offset_problem
    model = fitted_model(X, y, fit_intercept=fit_intercept)
    with pytest.raises(RuntimeError, match="^X is incorrect shape$"):
        getattr(model, method)(np.ones((5, columns)))


@pytest.mark.parametrize("method", ["predict", "predict_proba"])
def test_prediction_argument_errors(offset_problem, method):
    model = fitted_model(*offset_problem)
    with pytest.raises(TypeError):
        getattr(model, method)(np.ones((2, 3)), np.ones(2))
    with pytest.raises(TypeError, match="^improper dimensions for a matrix$"):
        getattr(model, method)(np.ones(3))
    assert getattr(model, method)(X=np.ones((2, 3))).shape[0] == 2


def test_predict_proba_of_three_rows(offset_problem):
    X, y = offset_problem
    model = fitted_model(X, y)
    probabilities = model.predict_proba(X[:3])
    assert probabilities.shape == (3, 2)
    np.testing.assert_allclose(probabilities.sum(axis=1), 1.0, rtol=0, atol=1e-15)
    np.testing.assert_array_equal(probabilities[:, 0], 1.0 - probabilities[:, 1])
    np.testing.assert_array_equal(model.predict(X[:3]),
                                  np.where(probabilities[:, 1] >= 0.5, 1.0, 0.0))


def test_prediction_of_no_rows(offset_problem):
    model = fitted_model(*offset_problem)
    assert model.predict_proba(np.zeros((0, 3))).shape == (0, 2)
    assert model.predict(np.zeros((0, 3))).shape == (0,)


def test_properties_are_new_objects(offset_problem):
    model = fitted_model(*offset_problem)
    weights = model.weights
    weights[:] = 0.0
    assert np.all(model.weights != 0.0)
    assert model.hyperparameters is not model.hyperparameters


# --- registration -------------------------------------------------------------


def test_failure_to_add_the_type_to_its_module_ends_the_process():
    script = ("import _velmora_bridge_test as bridge; "
              "bridge.register_logistic_regression_model_type(object())")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.returncode != 0
    assert ("bridge/python/model/linear_linked_regression/linear_linked_regression_model.cpp:171"
            " panic: failed to create _LogisticRegressionModel") in result.stderr



# A fit on this many rows splits its passes over ranges of rows worked on by a
# pool of threads (as many as OpenBLAS's setting, 4 here), which a child made
# by fork does not inherit: the child fits with a pool of its own.
FORKED_FIT = """
import multiprocessing, sys
import numpy as np
import velmora_impl

def fit(X, y):
    model = velmora_impl.LogisticRegressionModel()
    model.fit(X, y)
    return list(model.hyperparameters)

def child(X, y, answers):
    answers.put(fit(X, y))

rng = np.random.default_rng(16)
X = rng.standard_normal((20000, 40))
y = (X @ rng.standard_normal(40) / 5 + rng.logistic(size=20000) > 0).astype(float)
parent = fit(X, y)
context = multiprocessing.get_context("fork")
answers = context.Queue()
process = context.Process(target=child, args=(X, y, answers))
process.start()
print(answers.get(timeout=120) == parent)
process.join()
"""


def test_a_child_forked_after_a_tall_fit_fits_the_same_model():
    finished = subprocess.run([sys.executable, "-c", FORKED_FIT], capture_output=True, text=True,
                              timeout=300, env={**os.environ, "OPENBLAS_NUM_THREADS": "4"})
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout.split() == ["True"]
