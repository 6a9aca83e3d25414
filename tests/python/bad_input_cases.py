"""The cases of test_bad_input.py: the objects under test, the bad inputs,
and what runs one case in an interpreter of its own.

Run as a script, this file runs one case and prints what happened as JSON.
It imports no test framework, so that each case's interpreter starts fast.
To cover another model, add it to MODELS, or to OPTION_MODELS for one built
with other options (and, where its answers differ, to the expectations in
test_bad_input.py).
"""

import itertools
import json
import math
import resource
import signal
import sys
import time
from dataclasses import dataclass
from typing import Callable

import numpy as np


# --- the objects under test -------------------------------------------------------------------


def training_data(labels):
    """40 rows, 3 columns; the target is continuous, or labels 0 and 1 with
    both in the first two rows (so that a few leading rows still hold both)."""
    rng = np.random.default_rng(17)
    X = rng.normal(size=(40, 3)) * [1.0, 3.0, 0.5] + [2.0, -1.0, 0.0]
    eta = (X - [2.0, -1.0, 0.0]) @ [1.0, -0.4, 2.0]
    if labels:
        y = np.where(rng.random(40) < 1.0 / (1.0 + np.exp(-eta)), 1.0, 0.0)
        y[:2] = [0.0, 1.0]
    else:
        y = eta + 3.0 + 0.3 * rng.normal(size=40)
    return X, y


@dataclass
class Model:
    make: Callable
    family: str  # "ridge", "logistic" or "warped": whose answers to expect
    predict_methods: tuple

    @property
    def labels(self):
        return self.family == "logistic"

    def answers(self, model, X):
        """Everything the fitted model says about X, comparable exactly."""
        return [as_lists(getattr(model, method)(X)) for method in self.predict_methods]


def as_lists(result):
    return [array.tolist() for array in result] if isinstance(result, tuple) else result.tolist()


def module():
    import velmora_impl
    return velmora_impl


def bridge_module():
    """The test module: the full-option constructors, and the model types
    with make_objective."""
    import _velmora_bridge_test
    return _velmora_bridge_test


PREDICT_METHODS = {"ridge": ("predict",), "logistic": ("predict_proba", "predict"),
                   "warped": ("predict", "predict_latent_with_stddev")}


def model_of(family, make):
    return Model(make, family, PREDICT_METHODS[family])


MODELS = {
    "ridge": model_of("ridge", lambda: module().RidgeRegressionModel()),
    "logistic": model_of("logistic", lambda: module().LogisticRegressionModel()),
    "warped": model_of("warped", lambda: module().WarpedLinearRegressionModel()),
}


def alternating_groups(X, y):
    return [j % 2 for j in range(X.shape[1])]


# Models built with options other than the defaults, each through the entry
# that offers them.
OPTION_MODELS = {
    "ridge without intercept": model_of(
        "ridge", lambda: module().RidgeRegressionModel(fit_intercept=0)),
    "ridge loocv per column, neither intercept nor scaling": model_of(
        "ridge", lambda: module().RidgeRegressionModel(fit_intercept=0, normalize=0,
                                                       score="loocv", grouping_mode="none")),
    "ridge range_risk in two groups": model_of(
        "ridge", lambda: module().RidgeRegressionModel(score="range_risk", num_groups=2)),
    "ridge full-option gcv": model_of(
        "ridge", lambda: bridge_module().make_ridge_regression_model(objective_mode="gcv")),
    "logistic l1 without intercept": model_of(
        "logistic", lambda: module().LogisticRegressionModel(fit_intercept=0, penalty="l1")),
    "logistic without scaling": model_of(
        "logistic", lambda: module().LogisticRegressionModel(normalize=0)),
    "warped two steps without intercept": model_of(
        "warped", lambda: module().WarpedLinearRegressionModel(fit_intercept=0, num_steps=2)),
    "warped full-option": model_of(
        "warped", lambda: bridge_module().make_warped_linear_regression_model(
            num_warper_steps=2)),
    "warped without scaling": model_of(
        "warped", lambda: module().WarpedLinearRegressionModel(normalize=0)),
}
ALL_MODELS = {**MODELS, **OPTION_MODELS}


class MatrixLike:
    """Any object with a two-value shape that iterates by rows is a matrix."""

    def __init__(self, shape, rows=()):
        self.shape = shape
        self.rows = rows

    def __iter__(self):
        return iter(self.rows)


def with_entry(values, value, index=(1, 2)):
    changed = np.array(values, dtype=float)
    changed[index[:changed.ndim]] = value
    return changed


def with_column(X, column, value):
    changed = X.copy()
    changed[:, column] = value
    return changed


def with_string(X):
    changed = X.astype(object)
    changed[1, 2] = "a"
    return changed


def wide(X, y):
    """Five rows, eight columns."""
    rng = np.random.default_rng(4)
    return rng.normal(size=(5, 8)), y[:5]


# --- the cases --------------------------------------------------------------------------------

# (name, bad fit arguments made from the good X and y)
FIT_CASES = [
    ("NaN in X", lambda X, y: (with_entry(X, math.nan), y)),
    ("infinity in X", lambda X, y: (with_entry(X, math.inf), y)),
    ("minus infinity in X", lambda X, y: (with_entry(X, -math.inf), y)),
    ("NaN in y", lambda X, y: (X, with_entry(y, math.nan))),
    ("infinity in y", lambda X, y: (X, with_entry(y, math.inf))),
    # X is checked first.
    ("NaN in X and y", lambda X, y: (with_entry(X, math.nan), with_entry(y, math.nan))),
    ("empty X", lambda X, y: (X[:0], y[:0])),
    ("no rows or columns", lambda X, y: (X[:0, :0], y[:0])),
    ("no columns", lambda X, y: (X[:, :0], y)),
    ("single row", lambda X, y: (X[:1], y[:1])),
    ("two rows", lambda X, y: (X[:2], y[:2])),
    ("as many columns as rows", lambda X, y: (X[:3], y[:3])),
    ("more columns than rows", wide),
    ("constant column", lambda X, y: (with_column(X, 1, 5.0), y)),
    ("zero column", lambda X, y: (with_column(X, 1, 0.0), y)),
    ("all columns constant", lambda X, y: (np.full_like(X, 2.0), y)),
    ("duplicate columns", lambda X, y: (np.column_stack([X, X[:, 0]]), y)),
    ("X of magnitude 1e300", lambda X, y: (X * 1e300, y)),
    ("X of magnitude 1e-300", lambda X, y: (X * 1e-300, y)),
    ("one column of magnitude 1e300", lambda X, y: (with_column(X, 0, X[:, 0] * 1e300), y)),
    ("y of magnitude 1e300", lambda X, y: (X, y * 1e300)),
    ("y of magnitude 1e-300", lambda X, y: (X, y * 1e-300)),
    ("largest finite entry", lambda X, y: (with_entry(X, sys.float_info.max), y)),
    # A column whose norm, and whose deviations from its mean, pass the
    # largest double.
    ("column of the largest magnitude",
     lambda X, y: (with_column(X, 0, np.where(np.arange(len(y)) % 3 == 0, 1.0, -1.0) *
                               sys.float_info.max), y)),
    # Targets whose norm exceeds the largest double, and features so small
    # that an unscaled fit needs weights beyond it.
    ("y of the largest magnitude",
     lambda X, y: (X, np.where(y > y.mean(), sys.float_info.max, -sys.float_info.max))),
    ("X of magnitude 1e-308", lambda X, y: (X * 1e-308, y)),
    ("string in X", lambda X, y: (with_string(X), y)),
    ("X of numeric strings", lambda X, y: (X.astype(str), y)),
    ("None in y", lambda X, y: (X, [None] + list(y[1:]))),
    ("y of strings", lambda X, y: (X, ["a"] * len(y))),
    ("X a vector", lambda X, y: (X[:, 0], y)),
    ("X of rank 3", lambda X, y: (X.reshape(40, 3, 1), y)),
    ("X None", lambda X, y: (None, y)),
    ("y a column matrix", lambda X, y: (X, y[:, None])),
    ("y a two-column matrix", lambda X, y: (X, np.column_stack([y, y]))),
    ("fewer targets than rows", lambda X, y: (X, y[:-1])),
    ("more targets than rows", lambda X, y: (X[:-1], y)),
    ("fewer targets than rows, in a list", lambda X, y: (X, list(y[:-1]))),
    # Targets of the wrong length are still read, and their errors come first.
    ("fewer targets than rows in a list, one a string",
     lambda X, y: (X, ["a"] + list(y[1:-1]))),
    ("more targets than rows, one a string", lambda X, y: (X[:-1], ["a"] + list(y[1:]))),
    ("more targets than rows, X item by item",
     lambda X, y: (MatrixLike((39, 3), X[:-1].tolist()), y)),
    ("negative shape", lambda X, y: (MatrixLike((-1, 3)), y)),
    ("shape beyond any memory", lambda X, y: (MatrixLike((2**40, 2**30)), y)),
    ("shape larger than its rows", lambda X, y: (MatrixLike((40, 3), X[:20].tolist()), y)),
]

# (name, bad prediction input made from the good X)
PREDICT_CASES = [
    ("NaN in X", lambda X: with_entry(X, math.nan)),
    ("infinity in X", lambda X: with_entry(X, math.inf)),
    ("empty X", lambda X: X[:0]),
    ("single row", lambda X: X[:1]),
    ("X of magnitude 1e300", lambda X: X * 1e300),
    ("X of magnitude 1e-300", lambda X: X * 1e-300),
    ("string in X", with_string),
    ("one column too many", lambda X: np.column_stack([X, X[:, 0]])),
    ("no columns", lambda X: X[:, :0]),
    ("X a vector", lambda X: X[0]),
    ("X of rank 3", lambda X: X.reshape(40, 3, 1)),
    ("X None", lambda X: None),
    ("negative shape", lambda X: MatrixLike((-1, 3))),
    ("shape beyond any memory", lambda X: MatrixLike((2**40, 2**30))),
]


# (name, bad vector of targets or latent values)
WARPER_CASES = [
    ("NaN", [0.5, math.nan]),
    ("infinity", [math.inf, -math.inf]),
    ("empty", []),
    ("single value", [0.5]),
    ("magnitude 1e300", [1e300, -1e300]),
    ("magnitude 1e-300", [1e-300, -1e-300]),
    ("largest finite values", [sys.float_info.max, -sys.float_info.max]),
    ("string item", [0.5, "a"]),
    ("None item", [None]),
    ("a column matrix", np.ones((3, 1))),
    ("a two-column matrix", np.ones((3, 2))),
    ("a number", 0.5),
    ("None", None),
]
WARPER_METHODS = ("compute_latent", "compute_latent_with_derivative", "invert")
WARPER_TARGETS = [0.3, -1.2, 2.5, 0.0, 4.1, -0.7, 1.9]


def make_warper():
    import _velmora_bridge_test as bridge
    return bridge.tanh_warper(2, [1.1, 0.9, -0.4, 0.6, 2.0, 0.8], WARPER_TARGETS, 0.5, 2.0)


def warper_answers(warper):
    latent = warper.compute_latent(WARPER_TARGETS)
    return latent.tolist(), warper.invert(latent).tolist()


def run_warper_case(method, case_name):
    warper = make_warper()
    before = warper_answers(warper)
    report = outcome(lambda: getattr(warper, method)(dict(WARPER_CASES)[case_name]))
    report["kept"] = warper_answers(warper) == before
    return report


# (name, warper parameters a, b, c per step) whose slopes, amplitudes or
# scales overflow or underflow; inverting must end all the same.
WARPER_PARAMETER_CASES = [
    # The slope at 0 is infinite, so the first step of the bracket search is 0.
    ("infinite slope at 0", [1e100, 1e100, 0.0]),
    # A slope of 1e300 makes the first step towards 1e-30 underflow to 0.
    ("slope at 0 of 1e300", [1e75, 1e75, 0.0]),
    # A saturated step times an overflowed slope: NaN slopes and Halley steps.
    ("NaN slope at 0", [1e100, 1e100, 1.0]),
    ("an ordinary step and an infinitely steep one", [1.2, 0.8, 0.3, 1e100, 1e100, 0.5]),
]
EXTREME_LATENT = [-1e300, -1.0, -1e-30, 0.0, 1e-30, 1.0, 1e300]


def run_warper_parameter_case(case_name):
    import velmora_impl
    parameters = dict(WARPER_PARAMETER_CASES)[case_name]
    model = velmora_impl.WarpedLinearRegressionModel(num_steps=len(parameters) // 3)
    warper = model.make_warper(parameters, [1.0, 2.0, 3.0, 4.0])
    calls = [[x] for x in EXTREME_LATENT] + [EXTREME_LATENT]
    return {"outcomes": [outcome(lambda: warper.invert(latent)) for latent in calls]}


def run_fit_case(model_name, case_name):
    spec = ALL_MODELS[model_name]
    X, y = training_data(spec.labels)
    model = spec.make()
    model.fit(X, y)
    before = spec.answers(model, X)
    bad = dict(FIT_CASES)[case_name](X, y)
    report = outcome(lambda: model.fit(*bad))
    if report["outcome"] == "returned":
        report["within_tolerance"] = model.within_tolerance
        if all(np.all(np.isfinite(np.asarray(v, dtype=float))) for v in bad):
            answers = spec.answers(model, bad[0])
            report["finite"] = bool(all(np.all(np.isfinite(a)) for a in answers))
    else:
        report["kept"] = spec.answers(model, X) == before
    model.fit(X, y)
    report["refit"] = spec.answers(model, X) == before
    return report


def run_predict_case(model_name, method, case_name):
    spec = MODELS[model_name]
    X, y = training_data(spec.labels)
    model = spec.make()
    model.fit(X, y)
    before = spec.answers(model, X)
    bad = dict(PREDICT_CASES)[case_name](X)
    report = outcome(lambda: getattr(model, method)(bad))
    report["kept"] = spec.answers(model, X) == before
    return report


# The cases of FIT_CASES whose answers depend on the options as well.
OPTION_CASES = ("no rows or columns", "constant column", "duplicate columns",
                "X of magnitude 1e-308", "column of the largest magnitude")


# (name, model with make_objective): the hidden method builds the criterion
# for the data it is given, with the refusals of fit.
OBJECTIVE_MODELS = {
    "ridge": lambda: bridge_module().RidgeRegressionModel(),
    "ridge without intercept": lambda: bridge_module().RidgeRegressionModel(fit_intercept=0),
    "ridge full-option gcv": lambda: bridge_module().make_ridge_regression_model(
        objective_mode="gcv"),
    "warped": lambda: bridge_module().WarpedLinearRegressionModel(),
}
OBJECTIVE_CASES = ("no rows or columns",)


def run_objective_case(model_name, case_name):
    X, y = training_data(labels=False)
    bad = dict(FIT_CASES)[case_name](X, y)
    return outcome(lambda: OBJECTIVE_MODELS[model_name]().make_objective(*bad))


# Models whose fit, given no rows, once spent memory on every column first
# (as the columns' statistics, group ids or penalty entries).
EMPTY_WIDE_MODELS = {
    "ridge": MODELS["ridge"],
    "ridge with a grouper": model_of(
        "ridge", lambda: module().RidgeRegressionModel(grouper=alternating_groups)),
    "logistic": MODELS["logistic"],
    "logistic with a grouper": model_of(
        "logistic", lambda: module().LogisticRegressionModel(grouper=alternating_groups)),
    "warped": MODELS["warped"],
}
EMPTY_WIDE_COLUMNS = 10**7  # 80 MB for each array of one double per column


def run_empty_wide_case(model_name):
    model = EMPTY_WIDE_MODELS[model_name].make()
    peak_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    report = outcome(lambda: model.fit(np.empty((0, EMPTY_WIDE_COLUMNS)), []))
    report["peak_growth_kib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak_before
    return report


# Ridge models given fewer rows than coefficients: every score once built
# data of its own first, and gcv a matrix of one entry per pair of columns.
FEW_ROWS_MODELS = {
    "gcv": lambda: module().RidgeRegressionModel(score="gcv"),
    "gcv without intercept": lambda: module().RidgeRegressionModel(score="gcv", fit_intercept=0),
    "gcv per column": lambda: module().RidgeRegressionModel(score="gcv", grouping_mode="none"),
    "gcv in two groups": lambda: module().RidgeRegressionModel(score="gcv", num_groups=2),
    "gcv with a grouper": lambda: module().RidgeRegressionModel(score="gcv",
                                                                grouper=alternating_groups),
    "loocv": lambda: module().RidgeRegressionModel(score="loocv"),
    "range_risk": lambda: module().RidgeRegressionModel(score="range_risk"),
    "full-option gcv": lambda: bridge_module().make_ridge_regression_model(objective_mode="gcv"),
}
FEW_ROWS_SHAPE = (5, 400000)  # 16 MB, which the fit copies once


def run_few_rows_case(model_name):
    model = FEW_ROWS_MODELS[model_name]()
    X = np.random.default_rng(5).normal(size=FEW_ROWS_SHAPE)
    y = X[:, 0].copy()
    peak_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    report = outcome(lambda: model.fit(X, y))
    report["peak_growth_kib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak_before
    return report


# --- inputs whose declared length cannot match ------------------------------------------------

# 1.6 GB as doubles, had it been copied; a broadcast array holds one.
HUGE_LENGTH = 2 * 10**8


def huge_vector(value=0.1, dtype=np.float64):
    return np.broadcast_to(np.array(value, dtype=dtype), (HUGE_LENGTH,))


def huge_matrix(columns, dtype=np.float64):
    return np.broadcast_to(np.array(1, dtype=dtype), (HUGE_LENGTH // columns, columns))


# Ids that, kept one bit per value, would take 2 GB.
DECLARED_IDS = 16 * 10**9


class IdsDeclaringMore(list):
    """Declares DECLARED_IDS ids and yields the ones it holds."""

    def __len__(self):
        return DECLARED_IDS


def ids_declaring_more():
    return IdsDeclaringMore(DECLARED_IDS - 1 - k for k in range(512))


# 2.4 GB as doubles; one row touched at its final place is a page in each column.
DECLARED_SHAPE = (300000, 1000)


def fitted(model_name):
    spec = MODELS[model_name]
    model = spec.make()
    model.fit(*training_data(spec.labels))
    return model


CONSTRUCTORS = {"ridge": "RidgeRegressionModel", "logistic": "LogisticRegressionModel",
                "warped": "WarpedLinearRegressionModel"}


def fitting_with(model_name, **callbacks):
    """A fit of the good data by a model made with the given callbacks."""
    model = getattr(module(), CONSTRUCTORS[model_name])(**callbacks)
    data = training_data(MODELS[model_name].labels)
    return lambda: model.fit(*data)


def predicting(model_name, method, columns, dtype=np.float64):
    model = fitted(model_name)
    X = huge_matrix(columns, dtype)
    return lambda: getattr(model, method)(X)


def fitting(model_name, data):
    model = fitted(model_name)
    X, y = training_data(MODELS[model_name].labels)
    bad = data(X, y)
    return lambda: model.fit(*bad)


def making_warper(theta, y):
    model = fitted("warped")
    return lambda: model.make_warper(theta, y)


# (name, what makes the call, the error type, its message): each call is
# refused as it was before, but without copying what it was given.
DECLARED_LENGTH_CASES = [
    ("ridge grouper", lambda: fitting_with("ridge", grouper=lambda X, y: huge_vector()), "RuntimeError",
     "variable groupings not sized correct"),
    ("logistic grouper", lambda: fitting_with("logistic", grouper=lambda X, y: huge_vector()), "RuntimeError",
     "variable groupings not sized correct"),
    ("logistic grouper of fixed ids", lambda: fitting_with("logistic", grouper=lambda X, y: huge_vector(-1.0)),
     "RuntimeError", "variable groupings not sized correct"),
    # The ids are still tested first.
    ("logistic grouper of ids not from 0", lambda: fitting_with(
        "logistic", grouper=lambda X, y: huge_vector(1.0)),
     "RuntimeError", "variable groupings not correct"),
    ("ridge init0", lambda: fitting_with("ridge", init0=lambda n: huge_vector()), "RuntimeError",
     "initialization incorrect size"),
    ("logistic init0", lambda: fitting_with("logistic", init0=lambda n: huge_vector()), "RuntimeError",
     "initialization incorrect size"),
    ("warped init0", lambda: fitting_with("warped", init0=lambda n: huge_vector()), "RuntimeError",
     "initialization incorrect size"),
    # Any sized collection is read without being kept.
    ("init0 answering a range", lambda: fitting_with("ridge", init0=lambda n: range(HUGE_LENGTH // 10)),
     "RuntimeError", "initialization incorrect size"),
    ("make_warper theta", lambda: making_warper(huge_vector(), [1.0, 2.0, 3.0]), "RuntimeError",
     "theta is incorrect size"),
    ("make_warper theta and y", lambda: making_warper(huge_vector(), huge_vector()),
     "RuntimeError", "theta is incorrect size"),
    ("ridge predict", lambda: predicting("ridge", "predict", 4), "RuntimeError",
     "X is incorrect shape"),
    ("logistic predict_proba", lambda: predicting("logistic", "predict_proba", 4), "RuntimeError",
     "X is incorrect shape"),
    ("logistic predict", lambda: predicting("logistic", "predict", 2), "RuntimeError",
     "X is incorrect shape"),
    ("warped predict", lambda: predicting("warped", "predict", 4), "RuntimeError",
     "X is incorrect shape"),
    ("warped predict_latent_with_stddev",
     lambda: predicting("warped", "predict_latent_with_stddev", 4), "RuntimeError",
     "X is incorrect shape"),
    ("ridge fit, y too long", lambda: fitting("ridge", lambda X, y: (X, huge_vector())),
     "RuntimeError", "failed to fit RidgeRegressionModel"),
    ("logistic fit, y too long", lambda: fitting("logistic", lambda X, y: (X, huge_vector())),
     "RuntimeError", "failed to fit LogisticRegressionModel"),
    ("warped fit, y too long", lambda: fitting("warped", lambda X, y: (X, huge_vector())),
     "RuntimeError", "failed to fit WarpedLinearRegressionModel"),
    ("ridge fit, X too long", lambda: fitting("ridge", lambda X, y: (huge_matrix(3), y)),
     "RuntimeError", "failed to fit RidgeRegressionModel"),
    ("logistic fit, X too long, y a list",
     lambda: fitting("logistic", lambda X, y: (huge_matrix(3), list(y))), "RuntimeError",
     "failed to fit LogisticRegressionModel"),
    ("warped fit, X too long, y a tuple",
     lambda: fitting("warped", lambda X, y: (huge_matrix(3), tuple(y))), "RuntimeError",
     "failed to fit WarpedLinearRegressionModel"),
    # An object that declares more than it yields is refused once its items
    # run out, having taken memory for what it yielded, not for what it
    # declared or for the values of its ids.
    ("logistic grouper declaring more large ids than it yields",
     lambda: fitting_with("logistic", grouper=lambda X, y: ids_declaring_more()), "RuntimeError",
     f"iterable yields 512 items, expected {DECLARED_IDS}"),
    ("ridge fit, X declaring more rows than it yields",
     lambda: fitting("ridge", lambda X, y: (MatrixLike(DECLARED_SHAPE, [np.ones(1000)]), y)),
     "RuntimeError", f"matrix yields 1 rows, expected {DECLARED_SHAPE[0]}"),
    # Arrays of every other numeric type and byte order, read through their
    # buffers, are refused as those of float64 are.
    ("ridge predict, float32", lambda: predicting("ridge", "predict", 4, np.float32),
     "RuntimeError", "X is incorrect shape"),
    ("logistic predict_proba, int64",
     lambda: predicting("logistic", "predict_proba", 4, np.int64), "RuntimeError",
     "X is incorrect shape"),
    ("logistic predict, bool", lambda: predicting("logistic", "predict", 2, np.bool_),
     "RuntimeError", "X is incorrect shape"),
    ("warped predict, uint8", lambda: predicting("warped", "predict", 4, np.uint8),
     "RuntimeError", "X is incorrect shape"),
    ("warped predict_latent_with_stddev, float16",
     lambda: predicting("warped", "predict_latent_with_stddev", 4, np.float16), "RuntimeError",
     "X is incorrect shape"),
    ("ridge predict, big-endian int32", lambda: predicting("ridge", "predict", 4, ">i4"),
     "RuntimeError", "X is incorrect shape"),
    ("ridge fit, y too long, int16",
     lambda: fitting("ridge", lambda X, y: (X, huge_vector(1, np.int16))), "RuntimeError",
     "failed to fit RidgeRegressionModel"),
    ("logistic fit, y too long, big-endian uint16",
     lambda: fitting("logistic", lambda X, y: (X, huge_vector(1, ">u2"))), "RuntimeError",
     "failed to fit LogisticRegressionModel"),
    ("warped fit, y too long, big-endian float64",
     lambda: fitting("warped", lambda X, y: (X, huge_vector(1.5, ">f8"))), "RuntimeError",
     "failed to fit WarpedLinearRegressionModel"),
    ("ridge fit, X too long, int8, y a list",
     lambda: fitting("ridge", lambda X, y: (huge_matrix(3, np.int8), list(y))), "RuntimeError",
     "failed to fit RidgeRegressionModel"),
    ("warped fit, X too long, uint32, y a float32 array",
     lambda: fitting("warped", lambda X, y: (huge_matrix(3, np.uint32), y.astype(np.float32))),
     "RuntimeError", "failed to fit WarpedLinearRegressionModel"),
    ("logistic grouper, uint64",
     lambda: fitting_with("logistic", grouper=lambda X, y: huge_vector(0, np.uint64)),
     "RuntimeError", "variable groupings not sized correct"),
    ("ridge grouper, big-endian int64",
     lambda: fitting_with("ridge", grouper=lambda X, y: huge_vector(0, ">i8")), "RuntimeError",
     "variable groupings not sized correct"),
    ("warped init0, big-endian float32",
     lambda: fitting_with("warped", init0=lambda n: huge_vector(0.5, ">f4")), "RuntimeError",
     "initialization incorrect size"),
]


class EndlessDeclaringMore:
    """Declares more items than any memory holds and yields them for ever,
    from an iterator that runs no Python code."""

    def __len__(self):
        return 10**15

    def __iter__(self):
        return itertools.repeat(0.5)


def run_endless_read_case():
    """A read through such an answer of init0 ends with Ctrl-C."""
    model = module().RidgeRegressionModel(init0=lambda n: EndlessDeclaringMore())
    X, y = training_data(labels=False)
    signal.signal(signal.SIGALRM, signal.default_int_handler)
    signal.setitimer(signal.ITIMER_REAL, INTERRUPT_DELAY_SECONDS)
    try:
        return outcome(lambda: model.fit(X, y))
    except KeyboardInterrupt:
        return {"outcome": "interrupted"}


def run_declared_length_case(case_name):
    _, make, _, _ = next(case for case in DECLARED_LENGTH_CASES if case[0] == case_name)
    call = make()
    peak_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    report = outcome(call)
    report["peak_growth_kib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak_before
    return report


# --- fits that must end -----------------------------------------------------------------------


def creeping_bridge_data():
    X = np.random.default_rng(4).normal(size=(40, 1)) * 100
    return X, (X[:, 0] > 0).astype(float)


# (name, model, data): fits that once ran for hours. The bridge penalty's
# inner weight search settled at a trust radius where its stiff weight moved
# by one rounding step per iteration.
ENDING_CASES = [
    ("bridge penalty whose inner fits creep",
     lambda: module().LogisticRegressionModel(
         penalty="bridge", init0=lambda k: [1.0] * (k // 2) + [30.0] * (k // 2)),
     creeping_bridge_data),
]


def run_ending_case(case_name):
    _, make, data = next(case for case in ENDING_CASES if case[0] == case_name)
    model = make()
    X, y = data()
    report = outcome(lambda: model.fit(X, y))
    if report["outcome"] == "returned":
        report["within_tolerance"] = model.within_tolerance
    return report


def long_fit_data(labels, rows, columns):
    rng = np.random.default_rng(23)
    X = rng.normal(size=(rows, columns)) * np.linspace(0.5, 3.0, columns)
    eta = X @ rng.normal(size=columns) / math.sqrt(columns)
    if labels:
        return X, np.where(rng.random(rows) < 1.0 / (1.0 + np.exp(-eta)), 1.0, 0.0)
    return X, np.exp(0.3 * eta) + 0.1 * rng.normal(size=rows)


# (model made with the given init0, its start values, rows, columns): fits
# that take seconds, through every entry that makes an optimizer.
LONG_FITS = {
    "ridge": (model_of("ridge", lambda init0: module().RidgeRegressionModel(
        score="loocv", grouping_mode="none", init0=init0)), 0.1, 2000, 60),
    "ridge full-option": (model_of("ridge", lambda init0: bridge_module()
                                   .make_ridge_regression_model(optimizer_initializer=init0)),
                          0.1, 2000, 60),
    "logistic": (model_of("logistic", lambda init0: module().LogisticRegressionModel(
        init0=init0)), 1.0, 3000, 60),
    "warped": (model_of("warped", lambda init0: module().WarpedLinearRegressionModel(
        num_steps=3, init0=init0)), None, 5000, 10),
    "warped full-option": (model_of("warped", lambda init0: bridge_module()
                                    .make_warped_linear_regression_model(
                                        num_warper_steps=3, optimizer_initializer=init0)),
                           None, 5000, 10),
}
# The signal arrives this long after the long fit has asked for its start.
INTERRUPT_DELAY_SECONDS = 0.05


def run_interrupt_case(model_name):
    spec, start, rows, columns = LONG_FITS[model_name]
    alarm = {"armed": False, "due": None}

    def init0(n):
        if alarm["armed"]:
            signal.setitimer(signal.ITIMER_REAL, INTERRUPT_DELAY_SECONDS)
            alarm["due"] = time.monotonic() + INTERRUPT_DELAY_SECONDS
        # One tanh step (a, b, c) after another for the warped model.
        return [start] * n if start is not None else [0.5, 1.0, 0.0] * (n // 3)

    model = spec.make(init0)
    X, y = training_data(spec.labels)
    model.fit(X, y)
    before = spec.answers(model, X)
    long_X, long_y = long_fit_data(spec.labels, rows, columns)
    # A handler that raises KeyboardInterrupt, as the one of SIGINT does.
    signal.signal(signal.SIGALRM, signal.default_int_handler)
    alarm["armed"] = True
    try:
        model.fit(long_X, long_y)
        report = {"outcome": "returned"}
    except KeyboardInterrupt:
        report = {"outcome": "interrupted", "latency": time.monotonic() - alarm["due"]}
    report["kept"] = spec.answers(model, X) == before
    return report


def outcome(call):
    try:
        result = call()
    except Exception as error:
        report = {"outcome": "raised", "type": type(error).__name__, "message": str(error)}
        if error.__cause__ is not None:
            report["cause"] = f"{type(error.__cause__).__name__}: {error.__cause__}"
        return report
    report = {"outcome": "returned"}
    arrays = result if isinstance(result, tuple) else (result,)
    if all(isinstance(array, np.ndarray) for array in arrays):
        report["shape"] = list(arrays[0].shape)
        report["finite"] = bool(all(np.all(np.isfinite(array)) for array in arrays))
    return report


RUNNERS = {"fit": run_fit_case, "predict": run_predict_case, "warper": run_warper_case,
           "warper_parameters": run_warper_parameter_case, "objective": run_objective_case,
           "empty-wide": run_empty_wide_case, "few-rows": run_few_rows_case,
           "declared-length": run_declared_length_case, "endless-read": run_endless_read_case,
           "ending": run_ending_case,
           "interrupt": run_interrupt_case}

if __name__ == "__main__":
    kind, *names = sys.argv[1:]
    runner = RUNNERS[kind]
    print(json.dumps(runner(*names)))
