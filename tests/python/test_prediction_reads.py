"""Predictions read the caller's array where it lies: the product b + X w
from X's buffer, in whatever layout and element type, against the one
product every prediction used to make from a column-major copy of X, and
the models' predictions on arrays against the same predictions on an object
that is read item by item.

Another layout sums each row in another order, so the two may differ in
their last bits: by at most (p + 1) eps S + p times the smallest subnormal,
S = |b| + sum_j |x_ij w_j|, the bound on the difference of two orders of
summing p + 1 terms (each within p eps / 2 of the exact sum, and below the
normal range each product rounds by at most a subnormal). A wrong element,
stride or row misses it by far. Non-finite results must agree exactly.
"""

import numpy as np
import pytest

import _velmora_bridge_test as bridge
import velmora_impl

EPS = np.finfo(np.float64).eps
TINY = 5e-324


class Rows:
    """The same values behind an object with only a shape and its rows: read
    item by item into a column-major copy, as every prediction once was."""

    def __init__(self, X):
        self.shape = X.shape
        self.X = X

    def __iter__(self):
        return iter(self.X)


def assert_within_rounding(ours, reference, X, w, b):
    X = np.asarray(X, dtype=np.float64)
    ours, reference = np.asarray(ours), np.asarray(reference)
    assert ours.shape == reference.shape and ours.dtype == np.float64
    finite = np.isfinite(reference)
    # NaN where it was NaN, the same infinity where there was one.
    assert np.array_equal(np.isnan(ours), np.isnan(reference))
    assert np.array_equal(ours[~finite & ~np.isnan(reference)],
                          reference[~finite & ~np.isnan(reference)])
    p = X.shape[1]
    with np.errstate(invalid="ignore", over="ignore"):
        magnitude = abs(b) + np.abs(X * w).sum(axis=1)
    bound = (p + 1) * EPS * magnitude + p * TINY
    assert np.all(np.abs(ours[finite] - reference[finite]) <= bound[finite])


def special_rows(p, rng):
    """Rows of signed zeros, subnormals, infinities and NaNs among finite
    values, none of which overflows in one order and not in another."""
    rows = [np.zeros(p), -np.zeros(p), np.full(p, 5e-324), np.full(p, -2.2e-308),
            rng.normal(size=p) * 1e-310]
    for special in (np.inf, -np.inf, np.nan):
        row = rng.normal(size=p)
        row[p // 2] = special
        rows.append(row)
    row = rng.normal(size=p)
    row[0], row[-1] = np.inf, -np.inf
    rows.append(row)
    return np.array(rows)


def matrix(rows, cols, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, cols)) * rng.choice([1e-3, 1.0, 1e3], size=cols)
    return np.vstack([X, special_rows(cols, rng)])


LAYOUTS = {
    "C order": lambda X: X,
    "Fortran order": np.asfortranarray,
    "rows sliced": lambda X: np.repeat(X, 2, axis=0)[::2],
    "columns sliced": lambda X: np.repeat(X, 3, axis=1)[:, 1::3],
    "transposed": lambda X: np.ascontiguousarray(X.T).T,
    "negative strides": lambda X: X[::-1, ::-1].copy()[::-1, ::-1],
    "float32": lambda X: X.astype(np.float32),
    "int16": lambda X: np.clip(np.round(np.nan_to_num(X)), -30000, 30000).astype(np.int16),
    "big-endian float64": lambda X: X.astype(">f8"),
}
SHAPES = [(1, 1), (7, 3), (130, 10), (1000, 17), (5, 200), (3000, 1), (2, 700)]


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("shape", SHAPES, ids=[f"{r}x{c}" for r, c in SHAPES])
def test_product_from_the_buffer_is_the_column_major_product_to_rounding(layout, shape):
    rows, cols = shape
    X = LAYOUTS[layout](matrix(rows, cols, seed=rows * 7 + cols))
    w = np.random.default_rng(cols).normal(size=cols)
    w[0] = 0.0  # an infinity times a zero weight is NaN in every order
    for b in (-0.0, 0.75):
        reference = bridge.column_major_product(X, w, b)
        assert_within_rounding(bridge.product(X, w, b), reference, X, w, b)


# A sum that is exactly zero is a zero either way, but its sign may differ:
# the column-major BLAS product starts each sum at +0, while the row-major
# one and the product of converted blocks add the terms alone and keep the
# sign that IEEE arithmetic gives.
def test_zeros_agree_as_numbers_and_keep_their_sign_where_read_by_rows():
    X = np.array([[-0.0, -0.0], [0.0, -0.0], [-0.0, 0.0]])
    w = np.array([1.0, 2.0])
    for layout in ("C order", "Fortran order", "rows sliced", "float32"):
        value = LAYOUTS[layout](X)
        ours = bridge.product(value, w, -0.0)
        assert np.array_equal(ours, bridge.column_major_product(value, w, -0.0))
        if layout != "Fortran order":
            assert np.signbit(ours).tolist() == [True, False, False]


# --- the models' predictions --------------------------------------------------------------------


def fitted_models():
    rng = np.random.default_rng(11)
    X = rng.normal(size=(200, 6))
    eta = X @ np.linspace(1.0, -1.0, 6)
    y = eta + rng.normal(size=200)
    ridge = velmora_impl.RidgeRegressionModel()
    ridge.fit(X, y)
    logistic = velmora_impl.LogisticRegressionModel()
    logistic.fit(X, (eta + rng.normal(size=200) > 0).astype(float))
    warped = velmora_impl.WarpedLinearRegressionModel()
    warped.fit(X, np.exp(y / 3))
    return ridge, logistic, warped


RIDGE, LOGISTIC, WARPED = fitted_models()
METHODS = {
    "ridge predict": lambda X: RIDGE.predict(X),
    "logistic predict_proba": lambda X: LOGISTIC.predict_proba(X),
    "logistic predict": lambda X: LOGISTIC.predict(X),
    "warped predict_latent_with_stddev": lambda X: np.array(
        WARPED.predict_latent_with_stddev(X)),
    "warped predict": lambda X: WARPED.predict(X),
}


def new_rows(rows):
    rng = np.random.default_rng(rows)
    return rng.normal(size=(rows, 6)) * 2.0


# The model's intercept and normalization come between X w and the result,
# so the result is compared with a relative tolerance of a few hundred
# units; a wrong element or row misses it by far.
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("rows", [1, 5, 12000])
def test_predictions_on_arrays_are_those_of_the_item_by_item_read(method, layout, rows):
    # 12000 rows take two blocks of the warped model's prediction and more
    # than one thread of the BLAS product.
    if rows > 5 and method == "warped predict" and layout not in ("C order", "float32"):
        pytest.skip("the inversion per row makes this long; two layouts suffice")
    X = LAYOUTS[layout](new_rows(rows))
    ours, reference = METHODS[method](X), METHODS[method](Rows(X))
    assert ours.shape == reference.shape and ours.dtype == reference.dtype
    if method == "logistic predict":
        # Labels can only flip where the probability is within rounding of 1/2.
        p = LOGISTIC.predict_proba(Rows(X))[:, 1]
        assert np.all((ours == reference) | (np.abs(p - 0.5) < 1e-12))
    else:
        np.testing.assert_allclose(ours, reference, rtol=1e-13, atol=1e-13)


# Where each method's result has its rows.
ROW_AXIS = {"warped predict_latent_with_stddev": 1}


def test_nan_rows_predict_nan_and_shapes_are_refused_as_before():
    X = new_rows(4)
    X[2, 3] = np.nan
    for method in ("ridge predict", "logistic predict_proba", "warped predict_latent_with_stddev"):
        result = np.moveaxis(np.asarray(METHODS[method](X)), ROW_AXIS.get(method, 0), 0)
        assert np.isnan(result[2]).all(), method
        assert not np.isnan(np.delete(result, 2, axis=0)).any(), method
    for method in METHODS:
        with pytest.raises(RuntimeError, match="^X is incorrect shape$"):
            METHODS[method](np.zeros((3, 5), dtype=np.int32))


DTYPES = ["f2", "f4", ">f8", "i1", "<i2", ">i4", "i8", "u1", ">u2", "u4", "u8", "?"]


def integer_valued(rows, cols, seed):
    return np.round(np.random.default_rng(seed).normal(size=(rows, cols)) * 3 + 4)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("model_name", ["ridge", "logistic", "warped"])
def test_fits_on_every_dtype_are_those_of_the_item_by_item_read(model_name, dtype):
    X = integer_valued(60, 3, seed=5)
    X[:, 0] += np.arange(60) % 7  # no constant column, even as booleans
    target = X @ [0.5, -1.0, 0.25] + np.random.default_rng(6).normal(size=60)
    y = {"ridge": np.round(target), "logistic": (target > np.median(target)),
         "warped": np.exp(target / 8)}[model_name]
    Xd = X.astype(dtype)
    yd = y.astype(dtype) if model_name != "warped" and dtype != "f2" else y
    make = {"ridge": velmora_impl.RidgeRegressionModel,
            "logistic": velmora_impl.LogisticRegressionModel,
            "warped": velmora_impl.WarpedLinearRegressionModel}[model_name]
    outcomes = []
    for X_given, y_given in ((Xd, yd), (Rows(Xd), list(yd))):
        model = make()
        try:
            model.fit(X_given, y_given)
        except RuntimeError as error:
            outcomes.append(("raised", str(error)))
            continue
        weights = model.regressors if model_name == "warped" else model.weights
        outcomes.append(("fitted", np.asarray(weights).tobytes()))
    assert outcomes[0] == outcomes[1]
