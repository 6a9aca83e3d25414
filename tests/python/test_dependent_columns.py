"""A design with a column that depends exactly on the others is refused by
the fits that need full column rank (the range-risk ridge criterion and the
warped model), whatever the data set, and designs of full rank are fitted.

Each verdict is taken over many random data sets: whether one data set is
refused must not rest on how its numbers happen to round.
"""

import numpy as np
import pytest

import velmora_impl

RIDGE_FAILURE = "failed to fit RidgeRegressionModel"
WARPED_FAILURE = "failed to fit WarpedLinearRegressionModel"
# (model, the message of its failed fit)
MODELS = {
    "ridge range_risk": (lambda: velmora_impl.RidgeRegressionModel(score="range_risk"),
                         RIDGE_FAILURE),
    "ridge range_risk, centred only": (lambda: velmora_impl.RidgeRegressionModel(
        score="range_risk", normalize=0), RIDGE_FAILURE),
    "warped": (lambda: velmora_impl.WarpedLinearRegressionModel(), WARPED_FAILURE),
    "warped, neither centred nor scaled": (lambda: velmora_impl.WarpedLinearRegressionModel(
        fit_intercept=0, normalize=0), WARPED_FAILURE),
}

# A fourth column made from the three of the data set.
DEPENDENT_COLUMNS = {
    "copy": lambda X: X[:, 1],
    "multiple": lambda X: -3.7 * X[:, 1],
    "large multiple": lambda X: 1e3 * X[:, 1],
    "sum of two": lambda X: X[:, 0] + X[:, 2],
}
DATA_SETS = 25


def data_set(seed, rows):
    """Three columns with their own scales and offsets, and a positive
    skewed target."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, 3)) * [1.0, 3.0, 0.5] + [2.0, -1.0, 0.0]
    y = np.exp(0.3 * X[:, 0] - 0.2 * X[:, 1] + 0.5 * rng.normal(size=rows))
    return X, y


@pytest.mark.parametrize("rows", [6, 40])
@pytest.mark.parametrize("kind", DEPENDENT_COLUMNS)
@pytest.mark.parametrize("model_name", MODELS)
def test_exactly_dependent_column_is_refused_in_every_data_set(model_name, kind, rows):
    make, failure = MODELS[model_name]
    model = make()
    accepted = []
    for seed in range(DATA_SETS):
        X, y = data_set(seed, rows)
        try:
            model.fit(np.column_stack([X, DEPENDENT_COLUMNS[kind](X)]), y)
        except RuntimeError as error:
            assert str(error) == failure
            # The traceback says why.
            assert isinstance(error.__cause__, RuntimeError)
            assert str(error.__cause__) == "feature_matrix has linear dependent columns"
        else:
            accepted.append(seed)
    assert accepted == [], f"accepted for {len(accepted)} of {DATA_SETS} data sets"


@pytest.mark.parametrize("model_name", MODELS)
def test_designs_of_full_rank_are_fitted(model_name):
    model = MODELS[model_name][0]()
    for seed in range(3):
        X, y = data_set(seed, 40)
        independent = np.random.default_rng(100 + seed).normal(size=40) * 2.0 + 1.0
        design = np.column_stack([X, independent])
        model.fit(design, y)
        assert np.all(np.isfinite(model.predict(design)))
