"""RidgeRegressionModel: construction, fitting, prediction and properties."""

import itertools
import math
import sys
import traceback
import weakref

import mpmath
import numpy as np
import pytest

import _velmora_bridge_test as bridge
import velmora_impl
from callback_helpers import CallbackError, good_first_time
from conftest import measures_resident_memory
from velmora_impl import RidgeRegressionModel

SCORE_MODES = {"loocv": 0, "gcv": 1, "range_risk": 2}
GROUPING_MODES = {"none": 0, "all": 1, "feature_bias": 2}
PROPERTIES = ["weights", "regularization", "regularization_groups", "score", "within_tolerance"]


def fitted(X, y, **options):
    model = RidgeRegressionModel(**options)
    model.fit(X, y)
    return model


def snapshot(model, X):
    """Everything a fitted model answers, for comparing two models."""
    return (model.weights.tolist(), model.regularization.tolist(),
            model.regularization_groups.tolist(), model.score, model.within_tolerance,
            model.predict(X).tolist())


# --- an independent computation of the ridge fit --------------------------------------------


def normalized_problem(X, y, fit_intercept=True, normalize=True):
    """The design and target the model fits: columns centred when there is an
    intercept, then scaled to unit norm, a bias column 1/sqrt(n) appended; the
    target is not centred, only scaled to unit norm."""
    n, p = X.shape
    means = X.mean(axis=0) if fit_intercept else np.zeros(p)
    scales = np.sqrt(((X - means) ** 2).sum(axis=0)) if normalize else np.ones(p)
    scales[scales == 0] = 1.0
    design = (X - means) / scales
    if fit_intercept:
        design = np.column_stack([design, np.full(n, 1 / np.sqrt(n))])
        means = np.append(means, 0.0)
        scales = np.append(scales, np.sqrt(n))
    target_scale = np.linalg.norm(y) if normalize else 1.0
    return design, y / target_scale, means, scales, target_scale


def penalties(regularization, num_columns):
    """Squared hyperparameters of the regularized columns, 0 for the rest."""
    squares = np.zeros(num_columns)
    squares[:len(regularization)] = np.asarray(regularization) ** 2
    return squares


def ridge_solution(design, target, squares):
    return np.linalg.solve(design.T @ design + np.diag(squares), design.T @ target)


def leave_one_out_error(design, target, squares):
    hat = design @ np.linalg.solve(design.T @ design + np.diag(squares), design.T)
    residuals = (target - hat @ target) / (1 - np.diag(hat))
    return float(residuals @ residuals)


def data_unit_weights(X, y, regularization, fit_intercept=True, normalize=True):
    design, target, means, scales, target_scale = normalized_problem(X, y, fit_intercept,
                                                                     normalize)
    normalized = ridge_solution(design, target, penalties(regularization, design.shape[1]))
    weights = target_scale / scales * normalized
    p = X.shape[1]
    intercept = -(weights[:p] @ means[:p]) + (weights[p] if fit_intercept else 0.0)
    return weights, intercept


# --- the type ---


def test_members_in_order_with_their_docs():
    model_type = velmora_impl._RidgeRegressionModel
    docs = {name: getattr(model_type, name).__doc__ for name in vars(model_type)
            if not name.startswith("__")}
    assert docs == {
        "fit": "fit the model",
        "predict": "make predictions",
        "weights": "Return the weight vector",
        "regularization": "Return the regularization vector",
        "regularization_groups": "Return the regularization groups",
        "score": "Return the score that used to fit the model",
        "within_tolerance": "Whether the tolerance was met",
    }
    assert list(docs) == ["fit", "predict", *PROPERTIES]


# --- construction ---------------------------------------------------------------------------


CONSTRUCTION_ERRORS = [
    ("upper-case score", dict(score="LOOCV"), RuntimeError, "^unknown score LOOCV$"),
    ("unknown score", dict(score="aic"), RuntimeError, "^unknown score aic$"),
    ("upper-case grouping", dict(grouping_mode="All"), RuntimeError,
     "^unknown grouping mode All$"),
    ("score before grouping", dict(score="x", grouping_mode="y"), RuntimeError,
     "^unknown score x$"),
    ("zero tolerance", dict(tolerance=0.0), RuntimeError,
     "^tolerance must be greater than 0$"),
    ("negative tolerance", dict(tolerance=-1.0), RuntimeError,
     "^tolerance must be greater than 0$"),
    ("NaN tolerance", dict(tolerance=math.nan), RuntimeError,
     "^tolerance must be greater than 0$"),
    ("tolerance before score", dict(tolerance=0, score="bad", grouping_mode="bad"),
     RuntimeError, "^tolerance must be greater than 0$"),
    ("string flag", dict(fit_intercept="yes"), TypeError, "integer"),
    ("number as score", dict(score=1), TypeError, "str"),
    ("string tolerance", dict(tolerance="small"), TypeError, "real number"),
    ("unknown keyword", dict(alpha=1.0), TypeError, "alpha"),
]


@pytest.mark.parametrize("name,options,error,message", CONSTRUCTION_ERRORS,
                         ids=[c[0] for c in CONSTRUCTION_ERRORS])
def test_construction_refusals(name, options, error, message):
    with pytest.raises(error, match=message):
        RidgeRegressionModel(**options)


def test_too_many_positional_arguments_are_refused():
    with pytest.raises(TypeError):
        RidgeRegressionModel(None, 1, 1, "gcv", "all", 0, None, 1e-4, "extra")


def test_arguments_may_be_given_by_position():
    model = RidgeRegressionModel(None, 0, 1, "loocv", "none", 0, None, 1e-6)
    assert type(model) is velmora_impl._RidgeRegressionModel


def test_defaults_are_gcv_all_intercept_normalize_and_tolerance_1e4(diabetes):
    X, y = diabetes
    explicit = dict(fit_intercept=1, normalize=1, score="gcv", grouping_mode="all",
                    num_groups=0, tolerance=1e-4)
    assert snapshot(fitted(X, y), X) == snapshot(fitted(X, y, **explicit), X)
    # The defaults are not what another choice would give.
    for change in [dict(score="loocv"), dict(grouping_mode="none"), dict(fit_intercept=0)]:
        assert snapshot(fitted(X, y, **{**explicit, **change}), X) != snapshot(fitted(X, y), X)


def test_none_callbacks_behave_like_omitted_ones(small_problem):
    X, y = small_problem
    assert snapshot(fitted(X, y, init0=None, grouper=None), X) == snapshot(fitted(X, y), X)


def test_num_groups_wraps_modulo_2_to_the_32(small_problem):
    # -1 becomes 4294967295 groups: at least one per column, the ungrouped fit.
    X, y = small_problem
    ungrouped = snapshot(fitted(X, y, grouping_mode="none"), X)
    assert snapshot(fitted(X, y, num_groups=-1), X) == ungrouped
    assert snapshot(fitted(X, y, num_groups=2 ** 32 + 1), X) == snapshot(fitted(X, y), X)


def test_one_group_is_the_shared_fit(small_problem):
    X, y = small_problem
    assert snapshot(fitted(X, y, num_groups=1), X) == snapshot(fitted(X, y, grouping_mode="all"), X)


# --- agreement with the native fit and with numpy -------------------------------------------


NATIVE_CASES = [
    (score, grouping, fit_intercept, normalize, num_groups)
    for score in SCORE_MODES
    for grouping, fit_intercept, normalize, num_groups in [
        ("all", 1, 1, 0), ("none", 1, 1, 0), ("feature_bias", 0, 1, 0), ("none", 0, 0, 0),
        ("all", 1, 1, 3)]
]


@pytest.mark.parametrize("score,grouping,fit_intercept,normalize,num_groups", NATIVE_CASES)
def test_python_fit_is_the_native_fit(diabetes, score, grouping, fit_intercept, normalize,
                                      num_groups):
    X, y = diabetes
    model = fitted(X, y, score=score, grouping_mode=grouping, fit_intercept=fit_intercept,
                   normalize=normalize, num_groups=num_groups, tolerance=1e-6)
    weights, regularization, groups, value, converged, intercept = bridge.native_ridge_fit(
        X, y, SCORE_MODES[score], GROUPING_MODES[grouping], fit_intercept, normalize,
        num_groups, 1e-6, None)
    np.testing.assert_allclose(model.weights, weights, rtol=1e-12, atol=0)
    np.testing.assert_allclose(model.regularization, regularization, rtol=1e-12, atol=0)
    assert model.regularization_groups.tolist() == list(groups)
    assert model.score == pytest.approx(value, rel=1e-12)
    assert model.within_tolerance is converged
    np.testing.assert_allclose(model.predict(np.zeros((1, 10))), [intercept], rtol=1e-12)


def test_grouper_fit_is_the_native_fit_with_those_groups(diabetes):
    X, y = diabetes
    ids = [0, 0, 1, 1, 2, 2, 2, 2, 1, 2]
    model = fitted(X, y, score="loocv", grouper=lambda X, y: ids, tolerance=1e-6)
    weights, regularization, groups, value, _, _ = bridge.native_ridge_fit(
        X, y, 0, 1, 1, 1, 0, 1e-6, ids)
    np.testing.assert_allclose(model.weights, weights, rtol=1e-12, atol=0)
    np.testing.assert_allclose(model.regularization, regularization, rtol=1e-12, atol=0)
    assert model.regularization_groups.tolist() == ids == list(groups)
    assert model.score == pytest.approx(value, rel=1e-12)


@pytest.mark.parametrize("grouping", ["all", "none"])
@pytest.mark.parametrize("fit_intercept", [0, 1])
def test_loocv_fit_matches_an_independent_computation(diabetes, grouping, fit_intercept):
    X, y = diabetes
    model = fitted(X, y, score="loocv", grouping_mode=grouping, fit_intercept=fit_intercept,
                   tolerance=1e-8)
    assert model.within_tolerance is True
    design, target, *_ = normalized_problem(X, y, fit_intercept)
    r = model.regularization
    assert len(r) == 10
    assert model.score == pytest.approx(
        leave_one_out_error(design, target, penalties(r, design.shape[1])), rel=1e-9)

    weights, intercept = data_unit_weights(X, y, r, fit_intercept)
    np.testing.assert_allclose(model.weights, weights, rtol=1e-9)
    np.testing.assert_allclose(model.predict(X), X @ weights[:10] + intercept, rtol=1e-9)

    # The chosen penalties are a minimum of the criterion: moving any one of
    # them (all of them together when they are shared) does not lower it,
    # beyond what the tolerance leaves along directions where it is flat.
    directions = [np.ones(10)] if grouping == "all" else list(np.eye(10))
    for direction in directions:
        for factor in (0.9, 1.1):
            moved = r * np.where(direction > 0, factor, 1.0)
            assert leave_one_out_error(design, target, penalties(moved, design.shape[1])) >= (
                model.score * (1 - 1e-9))


@pytest.mark.parametrize("score", ["gcv", "range_risk"])
def test_weights_are_the_ridge_solution_at_the_chosen_penalties(diabetes, score):
    X, y = diabetes
    model = fitted(X, y, score=score, grouping_mode="none")
    weights, intercept = data_unit_weights(X, y, model.regularization)
    np.testing.assert_allclose(model.weights, weights, rtol=1e-9)
    np.testing.assert_allclose(model.predict(X[:5]), X[:5] @ weights[:10] + intercept,
                               rtol=1e-9)


# --- designs with as many coefficients as rows ---------------------------------------------


def complement_factor(design, squares):
    """Z with Z^T Z = I - H for a square invertible design: with
    C = X^-T Lambda^1/2, I - X (X^T X + Lambda)^-1 X^T = C (I + C^T C)^-1 C^T, a sum
    of squares that keeps its digits at any penalty, where 1 - h_i computed as a
    difference does not."""
    c = np.linalg.solve(design.T, np.diag(np.sqrt(squares)))
    factor = np.linalg.cholesky(np.eye(len(squares)) + c.T @ c)
    return np.linalg.solve(factor, c.T)


def saturated_loocv(design, target, squares):
    z = complement_factor(design, squares)
    residuals = z.T @ (z @ target) / (z * z).sum(axis=0)
    return [float(residuals @ residuals)]


def saturated_gcv(design, target, squares):
    """The leave-one-out error of the Fourier-rotated problem, once for each
    choice of the signs of the singular pairs: the rotation is U^T X = S V^T and
    U^T y for an SVD X = U S V^T (the design is square, so nothing lies outside
    its columns), and which signs the fit takes is its own business; with one
    shared penalty they do not matter."""
    n = design.shape[0]
    u, s, vt = np.linalg.svd(design)
    z = complement_factor(s[:, None] * vt, squares)
    residuals = z.T @ (z @ (u.T @ target))
    frequencies = np.arange(n // 2 + 1)
    angles = 2 * np.pi * np.outer(frequencies, np.arange(n)) / n
    cosines, sines = np.cos(angles), np.sin(angles)
    weights = np.where((frequencies > 0) & (frequencies < n - frequencies), 2.0, 1.0)
    values = []
    for signs in itertools.product((1.0, -1.0), repeat=n):
        zs = z * np.array(signs)
        complements = ((zs @ cosines.T) ** 2 + (zs @ sines.T) ** 2).sum(axis=0) / n
        flipped = np.array(signs) * residuals
        power = ((cosines @ flipped) ** 2 + (sines @ flipped) ** 2) / n
        values.append(float((weights * power / complements**2).sum()))
    return values


SATURATED_CRITERIA = {"loocv": saturated_loocv, "gcv": saturated_gcv}


def assert_score_is_the_saturated_criterion(X, y, score, **options):
    fit_intercept = options.get("fit_intercept", 1)
    normalize = options.get("normalize", 1)
    model = fitted(X, y, score=score, **options)
    design, target, *_ = normalized_problem(X, y, fit_intercept, normalize)
    values = SATURATED_CRITERIA[score](
        design, target, penalties(model.regularization, design.shape[1]))
    assert min(abs(model.score - value) / value for value in values) < 1e-6, (
        model.score, values, model.regularization)


# At small penalties 1 - h_i and the residuals both vanish, so the usual
# leave-one-out terms divide rounding errors; the search used to drift there and
# report a score far from the criterion at the penalties it returned.
@pytest.mark.parametrize("score", ["loocv", "gcv"])
@pytest.mark.parametrize("grouping", ["all", "none"])
@pytest.mark.parametrize("fit_intercept", [1, 0])
@pytest.mark.parametrize("normalize", [1, 0])
def test_saturated_design_score_is_the_criterion_at_the_chosen_penalties(score, grouping,
                                                                          fit_intercept,
                                                                          normalize):
    for seed in range(60):
        rng = np.random.default_rng(seed)
        p = int(rng.integers(2, 5))
        X = rng.standard_normal((p + fit_intercept, p))
        y = rng.standard_normal(p + fit_intercept)
        assert_score_is_the_saturated_criterion(X, y, score, grouping_mode=grouping,
                                                fit_intercept=fit_intercept,
                                                normalize=normalize)


@pytest.mark.parametrize("score", ["loocv", "gcv"])
@pytest.mark.parametrize("grouping", ["all", "none"])
def test_saturated_design_of_the_report(score, grouping):
    rng = np.random.default_rng(1002)
    X = rng.standard_normal((4, 3))
    w = rng.standard_normal(3)
    w[rng.random(3) > 0.1] = 0
    y = X @ w / np.sqrt(3) + rng.standard_normal(4)
    assert_score_is_the_saturated_criterion(X, y, score, grouping_mode=grouping, normalize=0)


# --- designs with a row or two to spare ------------------------------------------------------


def exact_fit(design, target, squares):
    """The leverages and residuals of the ridge fit as mpmath numbers, to be
    computed and used within mpmath.workdps."""
    X = mpmath.matrix(design.tolist())
    y = mpmath.matrix(target.tolist())
    gram = X.T * X
    for j, square in enumerate(squares):
        gram[j, j] += square
    projection = mpmath.inverse(gram) * X.T
    leverages = [(X[i, :] * projection[:, i])[0] for i in range(X.rows)]
    return leverages, y - X * (projection * y)


def exact_loocv(design, target, squares):
    """The leave-one-out criterion in 50-digit arithmetic."""
    with mpmath.workdps(50):
        leverages, residuals = exact_fit(design, target, squares)
        return float(sum((e / (1 - h)) ** 2 for h, e in zip(leverages, residuals)))


def exact_shared_gcv(design, target, squares):
    """The gcv criterion in 50-digit arithmetic, for one penalty on every
    column: the rotated hat matrix is then diagonal, every frequency has the
    leverage trace(H) / n, and the criterion is ||(I - H) y||^2 / (1 - trace(H) / n)^2,
    whatever signs the rotation gives its singular pairs."""
    assert len(set(squares)) == 1
    with mpmath.workdps(50):
        leverages, residuals = exact_fit(design, target, squares)
        complement = 1 - sum(leverages) / len(leverages)
        return float(sum(e * e for e in residuals) / complement**2)


def plain_shared_gcv(design, target, squares):
    hat = design @ np.linalg.solve(design.T @ design + np.diag(squares), design.T)
    residuals = target - hat @ target
    return float(residuals @ residuals / (1 - np.trace(hat) / len(target)) ** 2)


def relative_difference(value, reference):
    return abs(value - reference) / abs(reference)


SATURATED_START = ("the fit's criterion is not defined at its start point: the design is nearly "
                   "saturated at the start penalty, so its leave-one-out sum has lost its digits "
                   "there; an init0 with a larger penalty helps")
# Digits a plain float64 evaluation keeps wherever a start must be accepted;
# where it keeps fewer, a start may be refused as saturated.
PLAIN_DIGITS_KEPT = 1e-9


def spare_row_problem(seed, fit_intercept, normalize, noises=(1.0, 0.1, 0.01)):
    """A design in large raw units with one row to spare beyond its
    coefficients (the bias column among them), one of whose rows nearly
    repeats another, a target with noise of one of the sizes `noises` relative
    to the design's, and a start penalty at which the design is nearly
    saturated: the leverage of every row but those two is within about the
    square of the repeat's closeness of 1. Where the noise is small the
    residuals cancel as well."""
    rng = np.random.default_rng(seed)
    p = int(rng.integers(3, 13))
    n = p + 1 + fit_intercept
    X = rng.normal(size=(n, p)) * 1e3
    X[1] = X[0] + rng.normal(size=p) * 1e3 * 10.0 ** rng.uniform(-5, -1)
    y = X @ rng.normal(size=p) + rng.normal(size=n) * 1e3 * rng.choice(noises)
    # Normalized columns are some 1e4 times smaller than raw ones.
    start = rng.choice([0.1, 0.01, 1e-3]) * (1e-4 if normalize else 1.0)
    return X, y, float(start)


def test_the_reported_design_with_one_row_to_spare_is_fitted():
    # The largest leverage at the start is 0.9999995, and the criterion keeps
    # eight digits there in plain float64.
    rng = np.random.default_rng(5)
    X = rng.normal(size=(31, 30)) * 1e3
    y = X @ rng.normal(size=30) + rng.normal(size=31) * 1e3
    model = fitted(X, y, score="loocv", fit_intercept=0, normalize=0)
    assert model.within_tolerance is True
    assert model.regularization[0] == pytest.approx(489.4, rel=1e-3)
    assert relative_difference(model.score, exact_loocv(X, y, model.regularization ** 2)) < 1e-6


# Without a bias column the criterion over one penalty per column is the
# objective of the fit; at the start point it gives a value that keeps six
# digits, or none where a plain float64 evaluation loses digits too. Targets
# that the design nearly fits make the residuals of the rows near the edge
# cancel too, and their own rounding decide. gcv spreads every row over all
# frequencies, which all have the leverage trace(H) / n, at most p / (p + 1)
# here: with targets of larger noise it keeps its digits, with those the
# design nearly fits its residuals cancel the digits that the division by
# 1 - h then needs, as they do for loocv (7 of the first 40 starts kept
# values 1e-6 to 1e-3 off while no frequency within a thousandth of 1 counted).
LOOCV_NOISES = (1.0, 0.01, 1e-6, 1e-9)


def start_outcome(score, X, y, start, normalize, seed, fit_intercept=0, along_penalty=False):
    """"defined" where the criterion at the start, one penalty per column
    (the bias column's too), keeps six digits, "undefined" where it is refused
    and a plain float64 evaluation loses digits too; fails otherwise. With
    `along_penalty` the criterion is evaluated along the one penalty, as a
    fit with one group evaluates it."""
    exact, plain = {"loocv": (exact_loocv, leave_one_out_error),
                    "gcv": (exact_shared_gcv, plain_shared_gcv)}[score]
    design, target, *_ = normalized_problem(X, y, fit_intercept, normalize)
    k = design.shape[1]
    squares = [start**2] * k
    reference = exact(design, target, squares)
    if along_penalty:
        value = bridge.shared_penalty_value(score, design, target, k, start)
    else:
        objective = bridge.RidgeRegressionModel(score=score, fit_intercept=fit_intercept,
                                                normalize=normalize,
                                                grouping_mode="none").make_objective(X, y)
        try:
            value = objective.compute_value([start] * k)
        except RuntimeError as error:
            assert str(error) == "value not defined"
            value = None
    if value is None:
        plain_error = relative_difference(plain(design, target, squares), reference)
        assert plain_error > PLAIN_DIGITS_KEPT, (seed, start)
        return "undefined"
    assert relative_difference(value, reference) < 1e-6, (seed, start)
    return "defined"


@pytest.mark.parametrize("score,noises,expected", [
    ("loocv", LOOCV_NOISES, {"defined", "undefined"}),
    ("gcv", (1.0, 0.1, 0.01), {"defined"}),
    ("gcv", LOOCV_NOISES, {"defined", "undefined"}),
], ids=["loocv", "gcv", "gcv nearly fitted"])
@pytest.mark.parametrize("normalize", [0, 1])
def test_a_start_with_a_row_to_spare_is_defined_where_the_criterion_keeps_its_digits(
        score, noises, expected, normalize):
    outcomes = set()
    for seed in range(40):
        X, y, start = spare_row_problem(seed, 0, normalize, noises)
        outcomes.add(start_outcome(score, X, y, start, normalize, seed))
    assert outcomes == expected


def nearest_edge(X, y, start, normalize):
    """The smallest (1 - h) / h over the rows at the start of a design of
    spare_row_problem without a bias column."""
    design, target, *_ = normalized_problem(X, y, False, normalize)
    squares = np.full(X.shape[1], start**2)
    leverages = np.diag(design @ np.linalg.solve(design.T @ design + np.diag(squares), design.T))
    return np.min((1 - leverages) / leverages)


# Among many more of these designs, those whose rows nearest the edge cancel
# three to four digits at the start, 1e-4 < (1 - h) / h < 1e-3, or fewer,
# 1e-3 < (1 - h) / h < 1: the rounding of those rows counts in the lost digits
# as that of rows nearer the edge does, and decides part of these starts.
# Where the target is nearly fitted, rows that cancel one to three digits lose
# them all (seeds 69, 98, 174, 196, 217, 218 and 551 keep values 2e-6 to 1e-2
# off when such rows are left out).
@pytest.mark.parametrize("band,least", [((1e-4, 1e-3), 10), ((1e-3, 1.0), 5)],
                         ids=["three to four digits", "up to three digits"])
@pytest.mark.parametrize("normalize", [0, 1])
def test_rows_that_cancel_digits_count_in_the_lost_digits(band, least, normalize):
    outcomes = []
    for seed in range(600):
        X, y, start = spare_row_problem(seed, 0, normalize, LOOCV_NOISES)
        if band[0] < nearest_edge(X, y, start, normalize) < band[1]:
            outcomes.append(start_outcome("loocv", X, y, start, normalize, seed))
    assert outcomes.count("defined") > least and outcomes.count("undefined") > least


# A fit with one group evaluates the criterion along its one penalty, with
# leverages and fitted values of its own (from the SVD of R), and hands a
# point where that sum has lost its digits to the criterion over one penalty
# per column; together they are defined only where the value keeps six
# digits. These are the starts whose rows cancel one to three digits, which
# let values 2e-6 to 3e-2 off through where rows that cancel more counted
# alone; along the penalty every frequency of gcv has the leverage
# trace(H) / n, and there about one in five starts did.
@pytest.mark.parametrize("score", ["loocv", "gcv"])
@pytest.mark.parametrize("normalize", [0, 1])
def test_the_evaluation_along_one_penalty_is_defined_where_the_criterion_keeps_its_digits(
        score, normalize):
    outcomes = []
    for seed in range(600):
        X, y, start = spare_row_problem(seed, 0, normalize, LOOCV_NOISES)
        if 1e-3 < nearest_edge(X, y, start, normalize) < 1.0:
            outcomes.append(start_outcome(score, X, y, start, normalize, seed,
                                          along_penalty=True))
    assert "defined" in outcomes and "undefined" in outcomes


def outlier_row_problem(seed):
    """A design with a row or two to spare whose first row is 10^2 to 10^6
    times the others, in raw or normalized units, with or without a bias
    column, a target with noise of 1e-9 to 1 of the design's mean size, and
    a start penalty at which that row's leverage is near 1."""
    rng = np.random.default_rng(seed)
    p = int(rng.integers(3, 11))
    fit_intercept = int(rng.integers(0, 2))
    normalize = int(rng.integers(0, 2))
    n = p + 1 + fit_intercept + int(rng.integers(0, 2))
    X = rng.normal(size=(n, p))
    X[0] *= 10.0 ** rng.uniform(2, 6)
    y = X @ rng.normal(size=p) + rng.normal(size=n) * np.abs(X).mean() * 10.0 ** rng.uniform(-9, 0)
    start = 10.0 ** rng.uniform(-5, 0) * (1.0 if normalize else 1e-3)
    return X, y, fit_intercept, normalize, float(start)


# Starts of such designs, found among a few thousand, where the outlier row's
# fitted value has lost its digits through the rounding of the factor along
# the row's own direction through the inverse (or, for seed 376, of its final
# sum): a bound without that rounding keeps values that are 1e-6 to 1e-3 off.
# In the last six, (1 - h) / h < 3e-10 and the row's residual cancels to about
# 0 in rounding, so a bound linear in the computed residual vanishes with it
# (seed 771 keeps 2.66e-6 where the criterion is 2.738).
@pytest.mark.parametrize("seed", [2381, 4744, 3374, 694, 376, 771, 2149, 4120, 4226, 4962, 5766])
def test_an_outlier_row_near_the_edge_counts_the_rounding_of_its_fitted_value(seed):
    X, y, fit_intercept, normalize, start = outlier_row_problem(seed)
    start_outcome("loocv", X, y, start, normalize, seed, fit_intercept)


# The fits over these designs: refused at the start, where the design is
# nearly saturated there, only as such and only where a plain float64
# evaluation loses digits too; otherwise the score is the criterion at the
# chosen penalties.
@pytest.mark.parametrize("score", ["loocv", "gcv"])
@pytest.mark.parametrize("grouping", ["all", "none"])
@pytest.mark.parametrize("fit_intercept", [0, 1])
@pytest.mark.parametrize("normalize", [0, 1])
def test_a_fit_with_a_row_to_spare_is_refused_only_where_its_start_is_saturated(
        score, grouping, fit_intercept, normalize):
    outcomes = set()
    for seed in range(30):
        X, y, start = spare_row_problem(seed, fit_intercept, normalize)
        design, target, *_ = normalized_problem(X, y, fit_intercept, normalize)
        p = X.shape[1]
        model = RidgeRegressionModel(score=score, grouping_mode=grouping,
                                     fit_intercept=fit_intercept, normalize=normalize,
                                     init0=lambda n: [start] * n)
        try:
            model.fit(X, y)
        except RuntimeError as error:
            assert str(error.__cause__) == SATURATED_START, seed
            start_squares = penalties([start] * p, design.shape[1])
            plain_error = relative_difference(leave_one_out_error(design, target, start_squares),
                                              exact_loocv(design, target, start_squares))
            assert score == "loocv" and plain_error > PLAIN_DIGITS_KEPT, (seed, start)
            outcomes.add("refused")
            continue
        outcomes.add("fitted")
        squares = penalties(model.regularization, design.shape[1])
        if score == "loocv":
            reference = exact_loocv(design, target, squares)
        elif grouping == "all" and not fit_intercept:
            reference = exact_shared_gcv(design, target, squares)
        else:
            continue  # the rotation's choices decide the value; see the reordering tests
        assert relative_difference(model.score, reference) < 1e-6, (seed, model.regularization)
    assert outcomes == ({"fitted", "refused"} if score == "loocv" else {"fitted"})


SEARCHES = [dict(), dict(grouping_mode="none"), dict(num_groups=2),
            dict(grouper=lambda X, y: [0, 1] * 5 + [0])]


@pytest.mark.parametrize("options", SEARCHES, ids=["shared", "per column", "two stages", "grouper"])
def test_a_saturated_start_is_refused_as_such_and_a_larger_penalty_helps(options):
    X, y, start = spare_row_problem(2, 0, 0)
    assert X.shape[1] == 11
    model = RidgeRegressionModel(score="loocv", fit_intercept=0, normalize=0,
                                 init0=lambda n: [start] * n, **options)
    with pytest.raises(RuntimeError, match="^failed to fit RidgeRegressionModel$") as caught:
        model.fit(X, y)
    assert str(caught.value.__cause__) == SATURATED_START
    model = RidgeRegressionModel(score="loocv", fit_intercept=0, normalize=0,
                                 init0=lambda n: [100 * start] * n, **options)
    model.fit(X, y)
    assert np.isfinite(model.score)


# --- weights, prediction and properties -----------------------------------------------------


def test_with_intercept_the_bias_weight_comes_last(small_problem):
    X, y = small_problem
    model = fitted(X, y)
    w = model.weights
    assert w.shape == (4,)
    intercept = w[3] - X.mean(axis=0) @ w[:3]
    np.testing.assert_allclose(model.predict(X), X @ w[:3] + intercept, rtol=1e-12)


def test_without_intercept_there_is_one_weight_per_column(small_problem):
    X, y = small_problem
    model = fitted(X, y, fit_intercept=0)
    assert model.weights.shape == (3,)
    np.testing.assert_allclose(model.predict(X), X @ model.weights, rtol=1e-12)


@pytest.mark.parametrize("columns", [2, 4, 0])
def test_predict_refuses_another_column_count(small_problem, columns):
    X, y = small_problem
    model = fitted(X, y)
    with pytest.raises(RuntimeError, match="^X is incorrect shape$"):
        model.predict(np.ones((5, columns)))


def test_predict_of_no_rows_is_an_empty_vector(small_problem):
    X, y = small_problem
    predictions = fitted(X, y).predict(np.zeros((0, 3)))
    assert isinstance(predictions, np.ndarray) and predictions.shape == (0,)


def test_methods_take_keywords(small_problem):
    X, y = small_problem
    model = RidgeRegressionModel()
    assert model.fit(X=X, y=y) is None
    np.testing.assert_array_equal(model.predict(X=X), model.predict(X))
    with pytest.raises(TypeError):
        model.fit(X)
    with pytest.raises(TypeError):
        model.predict(X, X)


UNFITTED_CALLS = [(name, lambda model, name=name: getattr(model, name)) for name in PROPERTIES]
UNFITTED_CALLS += [
    ("predict", lambda model: model.predict(np.ones((2, 3)))),
    # Refused before the arguments are looked at.
    ("predict without arguments", lambda model: model.predict()),
]


@pytest.mark.parametrize("name,call", UNFITTED_CALLS, ids=[c[0] for c in UNFITTED_CALLS])
def test_a_fresh_model_is_not_fit(name, call):
    with pytest.raises(RuntimeError, match="^model not fit$"):
        call(RidgeRegressionModel())


def test_property_types(small_problem):
    X, y = small_problem
    model = fitted(X, y, grouping_mode="none")
    assert type(model.within_tolerance) is bool
    assert type(model.score) is float
    for name in ["weights", "regularization", "regularization_groups"]:
        value = getattr(model, name)
        assert isinstance(value, np.ndarray) and value.dtype == np.float64, name
    # Without groups: one id per weight, the bias included.
    assert model.regularization_groups.tolist() == [0.0, 1.0, 2.0, 3.0]
    assert type(model.regularization_groups.tolist()[1]) is float
    assert model.regularization.shape == (3,)


def test_within_tolerance_is_false_when_the_tolerance_cannot_be_met(small_problem):
    # No convergence test can pass; the search still ends, near the minimum.
    X, y = small_problem
    model = fitted(X, y, grouping_mode="none", tolerance=1e-300)
    assert model.within_tolerance is False
    np.testing.assert_allclose(model.predict(X), fitted(X, y, grouping_mode="none").predict(X),
                               atol=0.01)


def test_results_are_new_objects_that_nothing_else_holds(small_problem):
    X, y = small_problem
    model = fitted(X, y)
    getters = {name: lambda name=name: getattr(model, name) for name in PROPERTIES[:3]}
    getters["predict"] = lambda: model.predict(X)
    for name, get in getters.items():
        first = get()
        assert get() is not first, name
        first[0] = 1e300  # changing a result changes nothing in the model
        alive = weakref.ref(first)
        del first
        assert alive() is None, name
    assert fitted(X, y).weights.tolist() == model.weights.tolist()


def test_shared_penalty_has_one_group(small_problem):
    X, y = small_problem
    model = fitted(X, y, grouping_mode="all")
    assert model.regularization_groups.tolist() == [0.0, 0.0, 0.0]
    r = model.regularization
    assert r[0] == r[1] == r[2]


# --- failed fits ----------------------------------------------------------------------------


def always_nan(n):
    return [float("nan")] * n


def raise_callback_error(*arguments):
    raise CallbackError("from a callback")


def first_answer(*arguments):
    """What init0 (one argument, n) or the grouper (X and y) answers for the
    first fit."""
    return [0.1] * arguments[0] if len(arguments) == 1 else [0, 0, 0]


def failing_on_second_call(callback):
    """init0 or grouper that works for the first fit and fails afterwards."""
    return good_first_time(first_answer, callback)


FAILED_FITS = [
    ("10 rows, 9 targets", {}, lambda X, y: (X[:10], y[:9]), RuntimeError,
     "^failed to fit RidgeRegressionModel$"),
    ("X without shape", {}, lambda X, y: (X.tolist(), y), AttributeError, "shape"),
    ("y a generator", {}, lambda X, y: (X, (v for v in y)), TypeError, "^not an iterable$"),
    ("y of strings", {}, lambda X, y: (X, ["a"] * len(y)), TypeError, "real number"),
    ("fewer rows than columns and bias", {}, lambda X, y: (X[:3], y[:3]), RuntimeError,
     "^failed to fit RidgeRegressionModel$"),
    ("an infinite entry", {}, lambda X, y: (np.where(X == X[0, 0], np.inf, X), y), RuntimeError,
     "^failed to fit RidgeRegressionModel$"),
    ("range risk of dependent columns", dict(score="range_risk"),
     lambda X, y: (np.column_stack([X[:, :2], X[:, 0] - X[:, 1]]), y), RuntimeError,
     "^failed to fit RidgeRegressionModel$"),
    ("init0 not defined at its start", dict(init0=failing_on_second_call(always_nan)),
     lambda X, y: (X, y), RuntimeError, "^failed to fit RidgeRegressionModel$"),
    # A penalty beyond the double range no longer shapes the criterion.
    ("init0 infinite", dict(init0=failing_on_second_call(lambda n: [math.inf] * n)),
     lambda X, y: (X, y), RuntimeError, "^failed to fit RidgeRegressionModel$"),
    ("loocv init0 of a penalty beyond the double range, per column",
     dict(score="loocv", grouping_mode="none",
          init0=failing_on_second_call(lambda n: [1.35e154] * n)),
     lambda X, y: (X, y), RuntimeError, "^failed to fit RidgeRegressionModel$"),
    ("init0 raises", dict(init0=failing_on_second_call(raise_callback_error)),
     lambda X, y: (X, y), CallbackError, "from a callback"),
    ("grouper raises", dict(grouper=failing_on_second_call(raise_callback_error)),
     lambda X, y: (X, y), CallbackError, "from a callback"),
]


@pytest.mark.parametrize("name,options,bad_data,error,message", FAILED_FITS,
                         ids=[c[0] for c in FAILED_FITS])
def test_a_failed_fit_keeps_the_previous_model(small_problem, name, options, bad_data, error,
                                               message):
    X, y = small_problem
    model = fitted(X, y, **options)
    before = snapshot(model, X)
    with pytest.raises(error, match=message):
        model.fit(*bad_data(X, y))
    assert snapshot(model, X) == before


UNDEFINED_START = "the fit's criterion is not defined at its start point: check init0"


@pytest.mark.parametrize("score", ["gcv", "loocv", "range_risk"])
@pytest.mark.parametrize("grouping", ["all", "none"])
@pytest.mark.parametrize("start", [math.inf, -math.inf, 1e300])
def test_a_start_beyond_the_double_range_is_undefined_for_every_score(small_problem, score,
                                                                       grouping, start):
    X, y = small_problem
    with pytest.raises(RuntimeError, match="^failed to fit RidgeRegressionModel$") as caught:
        fitted(X, y, score=score, grouping_mode=grouping, init0=lambda n: [start] * n)
    assert str(caught.value.__cause__) == UNDEFINED_START


def test_the_traceback_of_a_failed_fit_says_why(small_problem):
    X, y = small_problem
    with pytest.raises(RuntimeError, match="^failed to fit RidgeRegressionModel$") as caught:
        RidgeRegressionModel().fit(X[:10], y[:9])
    printed = "".join(traceback.format_exception(caught.value))
    assert ("RuntimeError: feature_matrix and target_vector are mismatched\n\n"
            "The above exception was the direct cause of the following exception:") in printed


def test_a_failed_first_fit_leaves_the_model_unfit(small_problem):
    X, y = small_problem
    model = RidgeRegressionModel()
    with pytest.raises(RuntimeError, match="^failed to fit RidgeRegressionModel$"):
        model.fit(X[:10], y[:9])
    with pytest.raises(RuntimeError, match="^model not fit$"):
        model.weights
    model.fit(X, y)
    assert model.weights.shape == (4,)


def test_a_later_fit_replaces_the_model(small_problem):
    X, y = small_problem
    model = fitted(X, y)
    model.fit(X[:, :2], y)
    assert model.weights.shape == (3,)
    assert snapshot(model, X[:, :2]) == snapshot(fitted(X[:, :2], y), X[:, :2])


# --- the callbacks through the model --------------------------------------------------------


INITIALIZER_SIZES = [
    ("shared penalty", dict(), 3, [1]),
    ("one penalty per column", dict(grouping_mode="none"), 3, [3]),
    ("no intercept", dict(grouping_mode="none", fit_intercept=0), 3, [3]),
    ("bias penalty not regularized", dict(grouping_mode="feature_bias"), 3, [1]),
    ("two groups found in two stages", dict(num_groups=2), 4, [1, 2]),
    ("as many groups as columns", dict(num_groups=4), 4, [4]),
    ("grouper with two groups", dict(grouper=lambda X, y: [0, 1, 1, 0]), 4, [2]),
    ("grouper wins over num_groups", dict(grouper=lambda X, y: [0, 1, 1, 0], num_groups=3), 4,
     [2]),
]


@pytest.mark.parametrize("name,options,columns,sizes", INITIALIZER_SIZES,
                         ids=[c[0] for c in INITIALIZER_SIZES])
def test_init0_is_called_with_the_number_of_hyperparameters(name, options, columns, sizes):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(30, columns))
    y = X @ np.arange(1.0, columns + 1) + rng.normal(size=30)
    calls = []

    def init0(n):
        calls.append(n)
        return [0.5] * n

    fitted(X, y, init0=init0, **options)
    assert calls == sizes
    assert all(type(n) is int for n in calls)


def test_init0_gives_the_start_point(diabetes):
    X, y = diabetes
    starts = []

    def init0(n):
        starts.append(n)
        return np.full(n, 3.0)

    model = fitted(X, y, score="loocv", grouping_mode="all", init0=init0, tolerance=1e-8)
    other = fitted(X, y, score="loocv", grouping_mode="all", init0=lambda n: [0.02] * n,
                   tolerance=1e-8)
    # Two starts reach the same minimum (only the square of a penalty counts).
    np.testing.assert_allclose(np.abs(model.regularization), np.abs(other.regularization),
                               rtol=1e-4)
    assert starts == [1]


CALLBACK_REFUSALS = [
    ("init0 one value too many", dict(init0=lambda n: [0.1] * (n + 1)), RuntimeError,
     "^initialization incorrect size$"),
    ("init0 no values", dict(init0=lambda n: []), RuntimeError,
     "^initialization incorrect size$"),
    ("init0 generator", dict(init0=lambda n: (0.1 for _ in range(n))), TypeError,
     "^not an iterable$"),
    ("init0 not callable", dict(init0=3), AttributeError, "__call__"),
    ("grouper ids start at 1", dict(grouper=lambda X, y: [1, 2, 1]), RuntimeError,
     "^variable groupings not correct$"),
    ("grouper ids with a gap", dict(grouper=lambda X, y: [0, 2, 0]), RuntimeError,
     "^variable groupings not correct$"),
    ("grouper fixed id", dict(grouper=lambda X, y: [0, -1, 0]), RuntimeError,
     "^variable groupings not correct$"),
    ("grouper one id short", dict(grouper=lambda X, y: [0, 0]), RuntimeError,
     "^variable groupings not sized correct$"),
    ("grouper id for the bias", dict(grouper=lambda X, y: [0, 0, 0, 0]), RuntimeError,
     "^variable groupings not sized correct$"),
    ("grouper generator", dict(grouper=lambda X, y: (0 for _ in range(3))), TypeError,
     "^not an iterable$"),
    ("grouper not callable", dict(grouper="groups"), AttributeError, "__call__"),
]


@pytest.mark.parametrize("name,options,error,message", CALLBACK_REFUSALS,
                         ids=[c[0] for c in CALLBACK_REFUSALS])
def test_callback_refusals_reach_the_caller_of_fit(small_problem, name, options, error, message):
    X, y = small_problem
    model = RidgeRegressionModel(**options)
    with pytest.raises(error, match=message):
        model.fit(X, y)
    with pytest.raises(RuntimeError, match="^model not fit$"):
        model.weights


def test_callback_exceptions_pass_unchanged(small_problem):
    X, y = small_problem
    raised = CallbackError("the very one")

    def callback(*arguments):
        raise raised

    for options in [dict(init0=callback), dict(grouper=callback)]:
        with pytest.raises(CallbackError) as caught:
            fitted(X, y, **options)
        assert caught.value is raised


def test_grouper_gets_the_objects_given_to_fit(small_problem):
    X, y = small_problem
    seen = []

    def grouper(*arguments):
        seen.append(arguments)
        return [0, 1, 0]

    model = fitted(X, y, grouper=grouper)
    assert len(seen) == 1 and len(seen[0]) == 2
    assert seen[0][0] is X and seen[0][1] is y
    assert model.regularization_groups.tolist() == [0.0, 1.0, 0.0]
    r = model.regularization
    assert r[0] == r[2]


def test_fractional_group_ids_are_truncated(small_problem):
    X, y = small_problem
    fractional = fitted(X, y, grouper=lambda X, y: [0.9, 1.7, 0.2])
    whole = fitted(X, y, grouper=lambda X, y: [0, 1, 0])
    assert fractional.regularization_groups.tolist() == [0.0, 1.0, 0.0]
    assert snapshot(fractional, X) == snapshot(whole, X)


# --- a fit from inside the model's own callbacks ---------------------------------------------


def test_a_fit_from_inside_init0_is_refused(small_problem):
    X, y = small_problem
    model = RidgeRegressionModel(init0=lambda n: nested(n))
    seen = []

    def nested(n):
        with pytest.raises(RuntimeError, match="^fit in progress$"):
            model.fit(X, y)
        # The model keeps answering from what it had before this fit.
        try:
            seen.append(model.weights.tolist())
        except RuntimeError as error:
            seen.append(str(error))
        return [0.1] * n

    model.fit(X, y)
    assert seen == ["model not fit"]
    first = model.weights.tolist()
    model.fit(X[:20], y[:20])
    assert seen[1] == first
    assert snapshot(model, X) == snapshot(fitted(X[:20], y[:20]), X)


def test_a_fit_from_inside_the_grouper_is_refused(small_problem):
    X, y = small_problem
    nested = []

    def grouper(X_given, y_given):
        if nested:
            # The model keeps answering from its previous fit.
            nested.append(model.predict(X_given).tolist())
            model.fit(X_given, y_given)  # refused, which ends the outer fit
        return [0, 0, 0]

    model = fitted(X, y, grouper=grouper)
    before = snapshot(model, X)
    nested.append("from now on")
    with pytest.raises(RuntimeError, match="^fit in progress$"):
        model.fit(X[:20], y[:20])
    assert nested[1] == model.predict(X[:20]).tolist()
    assert snapshot(model, X) == before


def test_the_model_fits_again_after_a_refused_nested_fit(small_problem):
    X, y = small_problem
    attempts = []

    def init0(n):
        if not attempts:
            attempts.append(n)
            model.fit(X, y)
        return [0.1] * n

    model = RidgeRegressionModel(init0=init0)
    with pytest.raises(RuntimeError, match="^fit in progress$"):
        model.fit(X, y)
    model.fit(X, y)
    assert snapshot(model, X) == snapshot(fitted(X, y), X)


def test_a_callback_may_fit_another_model(small_problem):
    X, y = small_problem
    inner = RidgeRegressionModel()

    def init0(n):
        inner.fit(X, y)
        return [0.1] * n

    outer = fitted(X, y, init0=init0)
    assert snapshot(outer, X) == snapshot(inner, X)


# --- references and memory ------------------------------------------------------------------


def reference_counts(*objects):
    # Counted outside assert statements, whose rewriting keeps references.
    return [sys.getrefcount(item) for item in objects]


def test_deleting_a_model_releases_its_callables(small_problem):
    X, y = small_problem

    def init0(n):
        return [0.1] * n

    def grouper(X, y):
        return [0, 1, 1]

    start = reference_counts(init0, grouper, X, y)
    model = RidgeRegressionModel(init0=init0, grouper=grouper)
    for _ in range(3):
        model.fit(X, y)
        model.predict(X)
        model.weights
    # The model holds one reference to each callable, none to the data.
    during = reference_counts(init0, grouper, X, y)
    del model
    after = reference_counts(init0, grouper, X, y)
    assert during == [start[0] + 1, start[1] + 1, start[2], start[3]]
    assert after == start


@pytest.mark.parametrize("options", [dict(score="bad"), dict(grouping_mode="bad"),
                                     dict(tolerance=0.0), dict(alpha=1)])
def test_a_refused_construction_keeps_no_reference(options):
    def init0(n):
        return [0.1] * n

    def grouper(X, y):
        return [0]

    start = reference_counts(init0, grouper)
    with pytest.raises((RuntimeError, TypeError)):
        RidgeRegressionModel(init0=init0, grouper=grouper, **options)
    assert reference_counts(init0, grouper) == start


def resident_memory_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS in /proc/self/status")


@measures_resident_memory
def test_repeated_fits_and_predictions_do_not_grow_memory():
    rng = np.random.default_rng(11)
    X = rng.normal(size=(200, 5))
    y = X @ np.arange(5.0) + rng.normal(size=200)
    X_short = X[:100]

    def cycle():
        model = RidgeRegressionModel(init0=lambda n: [0.1] * n,
                                     grouper=lambda X, y: [0, 1, 1, 0, 2])
        model.fit(X, y)
        model.predict(X)
        for name in PROPERTIES:
            getattr(model, name)
        with pytest.raises(RuntimeError):
            model.fit(X_short, y)
        with pytest.raises(RuntimeError):
            model.predict(X[:, :2])
        with pytest.raises(RuntimeError):
            RidgeRegressionModel().predict(X)

    for _ in range(200):
        cycle()
    before = resident_memory_kib()
    for _ in range(2000):
        cycle()
    growth = resident_memory_kib() - before
    # A leak of the stored data or of one result per cycle would be
    # megabytes; allow the interpreter's own arenas a little room.
    assert growth < 2048, f"resident memory grew by {growth} KiB"


# --- the fit does not depend on the order of the columns ------------------------------------


def two_level_factorial(factors):
    """The 2^factors full factorial of levels -1 and +1, the first column slowest."""
    return np.array(list(itertools.product([-1.0, 1.0], repeat=factors)))


def factorial_principal_components(rng):
    """Principal-component scores of unit variance of a 2^4 factorial whose
    factors have different spreads: the factors again, to rounding, ordered by
    spread and with the signs the decomposition chose."""
    data = two_level_factorial(4) * [1.0, 4.0, 2.0, 3.0] + rng.normal(size=4)
    scores, _, _ = np.linalg.svd(data - data.mean(axis=0), full_matrices=False)
    return scores * 4.0


def has_tied_parts(X, y):
    parts = np.abs((X - X.mean(axis=0)).T @ (y - y.mean()))
    return len(np.unique(np.round(parts, 9))) < len(parts)


def reordering_problems():
    """The data of the column-order report, a few random correlated designs,
    an orthogonal one, two that lose a rank, and orthogonal designs on whose
    columns the target has equal parts."""
    X = np.array([[0.3, 1.2, -0.7], [1.1, -0.4, 0.5], [-0.9, 0.8, 1.3], [0.2, -1.5, -0.2],
                  [1.7, 0.1, 0.9], [-0.6, -0.3, -1.1], [0.4, 2.0, 0.0], [-1.2, -0.9, 0.6]])
    y = np.array([1.0, 0.2, -0.5, 1.4, 0.9, -1.3, 2.2, -0.8])
    problems = [("report", X, y)]
    for seed in range(6):
        rng = np.random.default_rng(500 + seed)
        n, p = 15 + 5 * seed, 3 + seed % 3
        X = rng.normal(size=(n, p)) + 0.6 * rng.normal(size=(n, 1))
        y = X @ rng.normal(size=p) + rng.normal(size=n)
        problems.append((f"random {seed}", X, y))
    # Centred orthogonal columns of different scales, as principal-component
    # features are: one singular value once normalized.
    rng = np.random.default_rng(510)
    centred = rng.normal(size=(30, 4))
    centred -= centred.mean(axis=0)
    basis, _ = np.linalg.qr(centred)
    X = basis * [3.0, 0.5, 1.0, 2.0]
    problems.append(("orthogonal", X, X @ [0.2, -1.0, 0.5, 0.0] + 0.3 * rng.normal(size=30)))
    # A column constant in the data normalizes to zeros, and so does a column
    # of zeros: the design loses a rank, and a singular value of 0 belongs to
    # no direction of the columns.
    for name, value in [("constant column", 7.77), ("zero column", 0.0)]:
        rng = np.random.default_rng(511)
        X = rng.normal(size=(12, 4))
        X[:, 1] = value
        problems.append((name, X, X @ [1.5, 0.0, -0.7, 0.4] + 0.5 * rng.normal(size=12)))
    # The report of ties: a two-level factorial whose four effects are equal,
    # then integer responses on it and on principal components of one.
    F = two_level_factorial(4)
    problems.append(("factorial report", F, F @ [1.0, 1.0, 1.0, 1.0] + 2 * np.prod(F, axis=1)))
    rng = np.random.default_rng(512)
    designs = [("factorial", F), ("principal components", factorial_principal_components(rng))]
    for name, X in designs:
        y = F @ [2.0, 1.0, 1.0, 0.0] + rng.integers(0, 4, size=16)
        while not has_tied_parts(X, y):
            y = F @ [2.0, 1.0, 1.0, 0.0] + rng.integers(0, 4, size=16)
        problems.append((f"{name} integers", X, y))
    return problems


def refit_reordered(X, y, columns, signs, **options):
    """Weights (in the order and signs of X's columns), score and predictions
    of a fit to the columns in the given order, each times its sign."""
    p = X.shape[1]
    if options.get("grouper") == "alternate":
        ids = (np.arange(p) % 2)[columns]
        options["grouper"] = lambda X, y: ids
    changed = X[:, columns] * signs
    model = fitted(changed, y, tolerance=1e-8, **options)
    weights = np.empty(p)
    weights[columns] = model.weights[:p] * signs
    return weights, model.score, model.predict(changed)


def assert_same_fit(fit, expected, X, y, name):
    (weights, value, predictions), (expected_weights, expected_value, expected_predictions) = (
        fit, expected)
    # A target without signal shrinks every weight to nothing, in any order.
    scale = max(np.max(np.abs(expected_weights)), np.std(y) / np.max(np.std(X, axis=0)))
    np.testing.assert_allclose(weights, expected_weights, rtol=0, atol=1e-5 * scale, err_msg=name)
    assert value == pytest.approx(expected_value, rel=1e-7), name
    np.testing.assert_allclose(predictions, expected_predictions, rtol=0,
                               atol=1e-5 * max(np.max(np.abs(expected_predictions)), np.std(y)),
                               err_msg=name)


REORDERINGS = [
    (score, options)
    for score in ["gcv", "loocv"]
    for options in [dict(grouping_mode="none"), dict(grouping_mode="none", fit_intercept=0),
                    dict(num_groups=2), dict(grouper="alternate")]
]


@pytest.mark.parametrize("score,options", REORDERINGS, ids=[f"{s}-{o}" for s, o in REORDERINGS])
def test_reordering_the_columns_reorders_the_model(score, options):
    for name, X, y in reordering_problems():
        p = X.shape[1]
        expected = refit_reordered(X, y, np.arange(p), np.ones(p), score=score, **options)
        flip_first = np.where(np.arange(p) == 0, -1.0, 1.0)
        for columns, signs in [(np.arange(p)[::-1], np.ones(p)),
                               (np.roll(np.arange(p), 1), flip_first)]:
            fit = refit_reordered(X, y, columns, signs, score=score, **options)
            assert_same_fit(fit, expected, X, y, name)


# Integer responses on orthogonal columns of one norm tie often (with responses
# 0..5 on a 2^4 factorial, two thirds of the data sets have two equal parts
# |x_j^T y|), and each tie once left the criterion to the column order. Checked
# at fixed points over many data sets: a search on these flat criteria may end
# at another stationary point when rounding differs (the fits are compared on
# the ties among the reordering problems above).
@pytest.mark.parametrize("options", [dict(), dict(fit_intercept=0)], ids=["centred", "raw"])
def test_reordering_and_negating_columns_whose_target_parts_tie_leaves_the_criterion_alone(
        options):
    rng = np.random.default_rng(520)
    designs = [("factorial", two_level_factorial(4)), ("factorial 2^5", two_level_factorial(5)),
               ("principal components", factorial_principal_components(rng))]
    changes = [([3, 2, 1, 0], [1.0, 1.0, 1.0, 1.0]), ([2, 0, 3, 1], [1.0, -1.0, 1.0, 1.0]),
               ([1, 3, 0, 2], [-1.0, 1.0, -1.0, -1.0])]
    for name, X in designs:
        p = X.shape[1]
        # The bias column, when there is one, stays last.
        variables = p + (0 if options else 1)
        tied = 0
        while tied < 15:
            y = rng.integers(0, 6, size=X.shape[0]).astype(float)
            if not has_tied_parts(X, y):
                continue
            tied += 1
            points = rng.uniform(0.05, 3.0, size=(3, variables))
            objective = bridge.RidgeRegressionModel(grouping_mode="none", **options)
            expected = [objective.make_objective(X, y).compute_value(list(x)) for x in points]
            for order, signs in changes:
                columns = np.array(order + list(range(4, variables)))
                changed = X[:, columns[:p]] * np.array(signs + [1.0] * (p - 4))
                reordered = objective.make_objective(changed, y)
                values = [reordered.compute_value(list(x[columns])) for x in points]
                np.testing.assert_allclose(values, expected, rtol=1e-11,
                                           err_msg=f"{name}, y = {y.tolist()}")


@pytest.mark.parametrize("score", ["gcv", "loocv"])
def test_reordering_the_columns_leaves_the_criterion_alone(diabetes, score):
    # At fixed points rather than at the optimum: on these data a search from
    # the same start may end in another of the criterion's local minima when
    # rounding differs.
    X, y = diabetes
    rng = np.random.default_rng(41)
    points = rng.uniform(0.05, 3.0, size=(4, 11))
    objective = bridge.RidgeRegressionModel(score=score, grouping_mode="none").make_objective(X, y)
    expected = [objective.compute_value(list(x)) for x in points]
    for order in [np.arange(10)[::-1], rng.permutation(10), rng.permutation(10)]:
        columns = np.append(order, 10)  # the bias column stays last
        reordered = bridge.RidgeRegressionModel(score=score, grouping_mode="none").make_objective(
            X[:, order], y)
        values = [reordered.compute_value(list(x[columns])) for x in points]
        np.testing.assert_allclose(values, expected, rtol=1e-11)
