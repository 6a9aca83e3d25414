"""Columns that are constant in the training data, and data in very large or
very small units.

A column that is constant in the training data carries no information once
centred; whether its mean comes back from the division exactly or leaves
rounding noise behind, it gets no weight and has no effect on predictions (the
warped model, which has no penalty, refuses it as linearly dependent). Which
values leave noise depends on rounding, so each verdict is taken over many
(row count, value) pairs.

Data multiplied by 1e160, 1e300 or 1e-200 is fitted as the same model in the
new units: the norms of the normalization neither overflow nor underflow.
"""

import numpy as np
import pytest

import velmora_impl

ROW_COUNTS = [4, 5, 7, 13, 37, 101, 1000]
CONSTANTS = [7.77, 123.456, 0.1, -3.3, 1e-5 * np.pi, 1e8 / 3.0, 6.02e23, -2.5e-7, 3.0]


def constant_column_cases():
    """(rows, value) pairs, for a plain constant column and for one whose
    values differ from the constant in their last bit."""
    return [(rows, value, last_bits) for rows in ROW_COUNTS for value in CONSTANTS
            for last_bits in (False, True)]


def with_constant_column(rows, value, last_bits, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, 3)) * [1.0, 2.0, 0.5] + [1.0, 0.0, -2.0]
    column = np.full(rows, value)
    if last_bits:
        steps = rng.integers(-1, 2, size=rows)
        column[steps < 0] = np.nextafter(value, -np.inf)
        column[steps > 0] = np.nextafter(value, np.inf)
    X[:, 1] = column
    eta = X[:, 0] - 0.7 * X[:, 2]
    return X, eta, rng


def shifted_constant(X, value):
    moved = X.copy()
    moved[:, 1] = value * 1.001 + 0.5
    return moved


RIDGE_OPTIONS = {
    "gcv": dict(),
    "gcv, a penalty per column": dict(grouping_mode="none"),
    "loocv": dict(score="loocv"),
    "loocv, a penalty per column": dict(score="loocv", grouping_mode="none"),
    "gcv, centred only": dict(normalize=0),
}


@pytest.mark.parametrize("options", RIDGE_OPTIONS)
def test_ridge_gives_a_constant_column_no_weight(options):
    weighted = []
    for rows, value, last_bits in constant_column_cases():
        if rows < 6:
            continue  # the ridge criteria need more rows than weights
        X, eta, rng = with_constant_column(rows, value, last_bits, seed=rows)
        y = eta + 0.3 * rng.normal(size=rows)
        model = velmora_impl.RidgeRegressionModel(**RIDGE_OPTIONS[options])
        model.fit(X, y)
        unchanged = np.array_equal(model.predict(shifted_constant(X, value)), model.predict(X))
        if model.weights[1] != 0.0 or not unchanged:
            weighted.append((rows, value, last_bits, model.weights[1]))
    assert weighted == []


def test_the_reported_constant_column_gets_no_weight():
    rng = np.random.default_rng(37)
    X = rng.normal(size=(37, 3))
    X[:, 1] = 7.77
    y = X[:, 0] + 0.1 * rng.normal(size=37)
    model = velmora_impl.RidgeRegressionModel()
    model.fit(X, y)
    assert model.weights[1] == 0.0
    changed = X.copy()
    changed[:, 1] = 7.78
    assert np.array_equal(model.predict(changed), model.predict(X))


def test_ridge_with_a_constant_column_is_the_fit_without_it():
    for rows in (13, 101):
        for value in (7.77, 123.456):
            X, eta, rng = with_constant_column(rows, value, False, seed=rows)
            y = eta + 0.3 * rng.normal(size=rows)
            model = velmora_impl.RidgeRegressionModel()
            model.fit(X, y)
            reduced = velmora_impl.RidgeRegressionModel()
            reduced.fit(X[:, [0, 2]], y)
            np.testing.assert_allclose(np.delete(model.weights, 1), reduced.weights, rtol=1e-9)
            np.testing.assert_allclose(model.predict(X), reduced.predict(X[:, [0, 2]]), rtol=1e-9)


def test_logistic_gives_a_constant_column_no_weight():
    weighted = []
    for rows, value, last_bits in constant_column_cases():
        X, eta, rng = with_constant_column(rows, value, last_bits, seed=rows)
        y = np.where(eta + 0.5 * rng.normal(size=rows) > np.median(eta), 1.0, 0.0)
        y[:2] = [0.0, 1.0]
        model = velmora_impl.LogisticRegressionModel()
        model.fit(X, y)
        unchanged = np.array_equal(model.predict_proba(shifted_constant(X, value)),
                                   model.predict_proba(X))
        if model.weights[1] != 0.0 or not unchanged:
            weighted.append((rows, value, last_bits, model.weights[1]))
    assert weighted == []


def test_warped_refuses_a_constant_column_as_it_refuses_an_exactly_constant_one():
    accepted = []
    for rows, value, last_bits in constant_column_cases():
        if rows < 6:
            continue
        X, eta, rng = with_constant_column(rows, value, last_bits, seed=rows)
        y = np.exp(0.5 * eta + 0.3 * rng.normal(size=rows))
        try:
            velmora_impl.WarpedLinearRegressionModel().fit(X, y)
        except RuntimeError as error:
            assert str(error) == "failed to fit WarpedLinearRegressionModel"
        else:
            accepted.append((rows, value, last_bits))
    assert accepted == []


def test_a_column_of_tiny_but_real_variation_keeps_its_weight():
    """A column at 1e6 that varies by 1e-13 of that (some 800 units of its
    rounding) is fitted as the same column without its offset."""
    rng = np.random.default_rng(3)
    X = rng.normal(size=(60, 3))
    y = X @ [1.0, 0.8, -0.5] + 0.1 * rng.normal(size=60)
    variation = 1e-7
    offset = X.copy()
    offset[:, 1] = 1e6 + variation * X[:, 1]
    plain = X.copy()
    plain[:, 1] = variation * X[:, 1]
    for make in (velmora_impl.RidgeRegressionModel, velmora_impl.LogisticRegressionModel):
        target = y if make is velmora_impl.RidgeRegressionModel else (y > 0) * 1.0
        model, reference = make(), make()
        model.fit(offset, target)
        reference.fit(plain, target)
        assert reference.weights[1] != 0.0
        np.testing.assert_allclose(model.weights[:3], reference.weights[:3], rtol=1e-2)


# --- units ------------------------------------------------------------------------------------

SEEDS = range(5)


def unit_problem(seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(40, 3)) * [1.0, 3.0, 0.5] + [2.0, -1.0, 0.0]
    eta = (X - [2.0, -1.0, 0.0]) @ [1.0, -0.4, 2.0]
    return X, eta, rng


def ridge_data(seed):
    X, eta, rng = unit_problem(seed)
    return X, eta + 3.0 + 0.3 * rng.normal(size=len(eta))


def logistic_data(seed):
    X, eta, rng = unit_problem(seed)
    y = np.where(rng.random(len(eta)) < 1.0 / (1.0 + np.exp(-eta)), 1.0, 0.0)
    y[:2] = [0.0, 1.0]
    return X, y


def warped_data(seed):
    X, eta, rng = unit_problem(seed)
    return X, np.exp(0.5 * eta + 0.3 * rng.normal(size=len(eta)))


def fit_both(make, changed, original):
    """The model of the changed data and that of the original data."""
    model, reference = make(), make()
    model.fit(*changed)
    reference.fit(*original)
    assert model.within_tolerance == reference.within_tolerance
    return model, reference


def first_column_times(X, unit):
    scaled = X.copy()
    scaled[:, 0] *= unit
    return scaled


# 1e307 also takes the column's sum past the largest double.
COLUMN_UNITS = [1e160, 1e307, 1e-200]


# (model, data, its weights of the three columns, its penalties, its predictions)
COLUMN_UNIT_MODELS = {
    "ridge": (velmora_impl.RidgeRegressionModel, ridge_data, lambda m: m.weights[:3],
              lambda m: m.regularization, lambda m, X: m.predict(X)),
    "logistic": (velmora_impl.LogisticRegressionModel, logistic_data, lambda m: m.weights[:3],
                 lambda m: m.hyperparameters, lambda m, X: m.predict_proba(X)),
}


@pytest.mark.parametrize("unit", COLUMN_UNITS)
@pytest.mark.parametrize("model_name", COLUMN_UNIT_MODELS)
def test_column_in_extreme_units_is_the_same_model(model_name, unit):
    make, data, weights, penalties, predict = COLUMN_UNIT_MODELS[model_name]
    for seed in SEEDS:
        X, y = data(seed)
        scaled = first_column_times(X, unit)
        model, reference = fit_both(make, (scaled, y), (X, y))
        assert model.within_tolerance
        np.testing.assert_allclose(weights(model) * [unit, 1.0, 1.0], weights(reference),
                                   rtol=1e-8)
        np.testing.assert_allclose(penalties(model), penalties(reference), rtol=1e-8)
        np.testing.assert_allclose(predict(model, scaled), predict(reference, X), rtol=1e-9,
                                   atol=1e-12)


@pytest.mark.parametrize("unit", [1e160, 1e-200])
def test_ridge_target_in_extreme_units_is_the_same_model(unit):
    for seed in SEEDS:
        X, y = ridge_data(seed)
        model, reference = fit_both(velmora_impl.RidgeRegressionModel, (X, y * unit), (X, y))
        assert model.within_tolerance
        np.testing.assert_allclose(model.weights / unit, reference.weights, rtol=1e-9)
        np.testing.assert_allclose(model.regularization, reference.regularization, rtol=1e-9)
        np.testing.assert_allclose(model.predict(X) / unit, reference.predict(X), rtol=1e-9)


# (name, change of the training data, factor of the predictions)
WARPED_UNITS = {
    "y times 1e300": (lambda X, y: (X, y * 1e300), 1e300),
    "y times 1e-300": (lambda X, y: (X, y * 1e-300), 1e-300),
    "column times 1e160": (lambda X, y: (X * [1e160, 1.0, 1.0], y), 1.0),
    "column times 1e-200": (lambda X, y: (X * [1e-200, 1.0, 1.0], y), 1.0),
}


@pytest.mark.parametrize("change", WARPED_UNITS)
def test_warped_data_in_extreme_units_is_the_same_model(change):
    transform, factor = WARPED_UNITS[change]
    for seed in SEEDS:
        X, y = warped_data(seed)
        X_new, y_new = transform(X, y)
        model, reference = fit_both(velmora_impl.WarpedLinearRegressionModel, (X_new, y_new),
                                    (X, y))
        # Rounding moves the search's path a little: equal to its tolerance,
        # 1e-4.
        np.testing.assert_allclose(model.regressors, reference.regressors, rtol=1e-4)
        np.testing.assert_allclose(model.noise_variance, reference.noise_variance, rtol=1e-4)
        latent, latent_reference = (model.predict_latent_with_stddev(X_new),
                                    reference.predict_latent_with_stddev(X))
        np.testing.assert_allclose(latent, latent_reference, rtol=1e-4, atol=1e-6)
        # The expected target inverts the warping to a tolerance of 1e-5 too.
        np.testing.assert_allclose(model.predict(X_new) / factor, reference.predict(X),
                                   rtol=2e-4)


# --- columns whose norm passes the largest double ---------------------------------------------

# A column in ordinary units, and the same column times a power of two that
# brings its largest value to about 1e307, or to within a factor of two of
# the largest double: with a few hundred rows its norm passes the largest
# double, with or without centring. The model of such a column is the model
# of the ordinary one, the column's weight divided by that power of two.
HUGE_ROW_COUNTS = [200, 400, 10**4]
HUGE_MAGNITUDES = {"1e307": 1e307, "largest double": np.finfo(float).max}
HUGE_COLUMNS = {
    "spread around 0": lambda x: x,
    "offset from 0": lambda x: 3.0 + 0.5 * x,
}


def with_huge_column(rows, column, seed=11):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, 3)) * [1.0, 2.0, 0.5]
    eta = X @ [1.0, -0.4, 2.0]
    X[:, 0] = HUGE_COLUMNS[column](X[:, 0])
    return X, eta, rng


def power_to(X, magnitude):
    """The exponent k that takes the first column's largest value into the
    binade of `magnitude`."""
    return int(np.frexp(magnitude)[1] - np.frexp(np.abs(X[:, 0]).max())[1])


# (model, its training target made from the linear predictor)
HUGE_COLUMN_MODELS = {
    "ridge": (lambda: velmora_impl.RidgeRegressionModel(),
              lambda eta, rng: eta + 0.3 * rng.normal(size=len(eta))),
    "ridge without intercept": (
        lambda: velmora_impl.RidgeRegressionModel(fit_intercept=0),
        lambda eta, rng: eta + 0.3 * rng.normal(size=len(eta))),
    "ridge loocv, a penalty per column": (
        lambda: velmora_impl.RidgeRegressionModel(score="loocv", grouping_mode="none"),
        lambda eta, rng: eta + 0.3 * rng.normal(size=len(eta))),
    "logistic": (lambda: velmora_impl.LogisticRegressionModel(),
                 lambda eta, rng: (eta + rng.normal(size=len(eta)) > 0) * 1.0),
    "logistic without intercept": (
        lambda: velmora_impl.LogisticRegressionModel(fit_intercept=0),
        lambda eta, rng: (eta + rng.normal(size=len(eta)) > 0) * 1.0),
    "warped": (lambda: velmora_impl.WarpedLinearRegressionModel(),
               lambda eta, rng: np.exp(0.5 * eta + 0.3 * rng.normal(size=len(eta)))),
    "warped without intercept": (
        lambda: velmora_impl.WarpedLinearRegressionModel(fit_intercept=0),
        lambda eta, rng: np.exp(0.5 * eta + 0.3 * rng.normal(size=len(eta)))),
}


def answers(model):
    """Everything a fitted model holds but its weights in data units."""
    if isinstance(model, velmora_impl._WarpedLinearRegressionModel):
        return [model.regressors, model.noise_variance, model.within_tolerance]
    if isinstance(model, velmora_impl._LogisticRegressionModel):
        return [model.hyperparameters, model.within_tolerance]
    return [model.regularization, model.score, model.within_tolerance]


def predictions(model, X):
    if isinstance(model, velmora_impl._WarpedLinearRegressionModel):
        return np.concatenate([model.predict(X), *model.predict_latent_with_stddev(X)])
    if isinstance(model, velmora_impl._LogisticRegressionModel):
        return model.predict_proba(X)
    return model.predict(X)


@pytest.mark.parametrize("column", HUGE_COLUMNS)
@pytest.mark.parametrize("magnitude", HUGE_MAGNITUDES)
@pytest.mark.parametrize("rows", HUGE_ROW_COUNTS)
@pytest.mark.parametrize("model_name", HUGE_COLUMN_MODELS)
def test_column_whose_norm_passes_the_largest_double_is_the_same_model(model_name, rows,
                                                                       magnitude, column):
    make, target = HUGE_COLUMN_MODELS[model_name]
    X, eta, rng = with_huge_column(rows, column)
    y = target(eta, rng)
    k = power_to(X, HUGE_MAGNITUDES[magnitude])
    huge = X.copy()
    huge[:, 0] = np.ldexp(X[:, 0], k)
    assert np.all(np.isfinite(huge))
    model, reference = make(), make()
    model.fit(huge, y)
    reference.fit(X, y)
    # The normalized problems are the same to the last bit.
    for value, expected in zip(answers(model), answers(reference)):
        np.testing.assert_array_equal(value, expected)
    if hasattr(model, "weights"):
        # A weight below the smallest normal double keeps what a subnormal
        # holds: an error of at most 2^-1075, that is 2^(k - 1075) in the
        # ordinary units.
        np.testing.assert_allclose(np.ldexp(model.weights[0], k), reference.weights[0], rtol=0,
                                   atol=np.ldexp(1.0, k - 1075))
        np.testing.assert_array_equal(model.weights[1:], reference.weights[1:])
    # So a prediction moves by at most |x| 2^-1075, below 2^-51.
    np.testing.assert_allclose(predictions(model, huge), predictions(reference, X), rtol=0,
                               atol=2.0**-50)
