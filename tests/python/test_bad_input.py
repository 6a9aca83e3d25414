"""Bad input to the models' fit and predict and to the target warper, and
fits that must end: hostile data, and a Ctrl-C during a long fit.

Each case runs in an interpreter of its own with a time limit, so that a
crash or a hang fails that case alone. A case must end in an exception or in
a result; afterwards the object answers as it did before the bad call, and a
model fits good data again. A fit that says it met its tolerance must predict
finite values for finite data.

Run as a script, this file runs one case and prints what happened as JSON.
To cover another model, add it to MODELS, or to OPTION_MODELS for one built
with other options (and, where its answers differ, to the expectations).
"""

import json
import math
import resource
import signal
import sys
import time
from dataclasses import dataclass
from typing import Callable

import numpy as np
import pytest

from case_runner import run_case_script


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
    "warped two steps without intercept": model_of(
        "warped", lambda: module().WarpedLinearRegressionModel(fit_intercept=0, num_steps=2)),
    "warped full-option": model_of(
        "warped", lambda: bridge_module().make_warped_linear_regression_model(
            num_warper_steps=2)),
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
OPTION_CASES = ("no rows or columns", "constant column", "duplicate columns")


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
        return {"outcome": "raised", "type": type(error).__name__, "message": str(error)}
    report = {"outcome": "returned"}
    arrays = result if isinstance(result, tuple) else (result,)
    if all(isinstance(array, np.ndarray) for array in arrays):
        report["shape"] = list(arrays[0].shape)
        report["finite"] = bool(all(np.all(np.isfinite(array)) for array in arrays))
    return report


# --- running a case in its own interpreter ----------------------------------------------------


def run_in_subprocess(*arguments):
    return run_case_script(__file__, *arguments)


def check_outcome(report, expected):
    if isinstance(expected, Raises):
        assert report["outcome"] == "raised", report
        assert report["type"] == expected.type, report
        assert expected.message in report["message"], report
    else:
        assert report["outcome"] == "returned", report
        for key, value in expected.items():
            assert report[key] == value, (key, report)


@dataclass(frozen=True)
class Raises:
    type: str
    message: str = ""


FAILED_FIT = {"ridge": Raises("RuntimeError", "failed to fit RidgeRegressionModel"),
              "logistic": Raises("RuntimeError", "failed to fit LogisticRegressionModel"),
              "warped": Raises("RuntimeError", "failed to fit WarpedLinearRegressionModel")}
NOT_A_NUMBER = Raises("TypeError", "must be real number")
NOT_A_MATRIX = Raises("TypeError", "improper dimensions for a matrix")
WRONG_SHAPE = Raises("RuntimeError", "X is incorrect shape")
# A fit that gives an answer; within_tolerance may say either.
FITS = {}


def fit_expectation(model_name, case_name):
    failed = FAILED_FIT[model_name]
    common = {
        "NaN in X": failed,
        "infinity in X": failed,
        "minus infinity in X": failed,
        "NaN in y": failed,
        "infinity in y": failed,
        "empty X": failed,
        "no rows or columns": failed,
        "string in X": NOT_A_NUMBER,
        "X of numeric strings": NOT_A_NUMBER,
        "None in y": NOT_A_NUMBER,
        "y of strings": NOT_A_NUMBER,
        "X a vector": NOT_A_MATRIX,
        "X of rank 3": NOT_A_MATRIX,
        "X None": Raises("AttributeError", "shape"),
        "y a two-column matrix": Raises("TypeError", "size-1 arrays"),
        "fewer targets than rows": failed,
        "more targets than rows": failed,
        "negative shape": Raises("RuntimeError", "negative matrix shape (-1, 3)"),
        "shape beyond any memory": Raises("MemoryError", "array too large"),
        "shape larger than its rows": Raises("RuntimeError", "matrix yields 20 rows, expected 40"),
    }
    # The ridge criteria need more rows than weights; a logistic fit needs
    # both labels.
    too_few_rows = {"single row", "two rows", "as many columns as rows", "more columns than rows"}
    if model_name == "ridge" and case_name in too_few_rows or case_name == "single row":
        return failed
    # The warped model needs a design of full column rank, which a copy of a
    # column, or one that centring makes zero, takes away (it has no bias
    # column); and magnitudes whose squares leave the double range give no
    # defined likelihood.
    warped_refuses = too_few_rows | {
        "duplicate columns", "constant column", "zero column", "all columns constant",
        "X of magnitude 1e300",
        "one column of magnitude 1e300", "y of magnitude 1e300", "y of magnitude 1e-300",
        "largest finite entry"}
    if model_name == "warped" and case_name in warped_refuses:
        return failed
    return common.get(case_name, FITS)


def option_fit_expectation(model_name, case_name):
    failed = FAILED_FIT[OPTION_MODELS[model_name].family]
    if case_name == "no rows or columns":
        return failed
    # As for the default models; range_risk needs full column rank too.
    needs_full_rank = {"ridge range_risk in two groups", "warped two steps without intercept",
                       "warped full-option"}
    centred = {"ridge range_risk in two groups", "warped full-option"}
    if model_name in needs_full_rank and case_name == "duplicate columns":
        return failed
    if model_name in centred and case_name == "constant column":
        return failed
    return FITS


def predict_expectation(model_name, method, case_name):
    rows = {"empty X": 0, "single row": 1}.get(case_name, 40)
    shape = [rows, 2] if method == "predict_proba" else [rows]
    # A label is finite whatever the features; a probability is finite for
    # infinite ones, a regression prediction for neither.
    labels = model_name == "logistic" and method == "predict"
    probabilities = method == "predict_proba"
    expected = {
        "NaN in X": dict(shape=shape, finite=labels),
        "infinity in X": dict(shape=shape, finite=labels or probabilities),
        "string in X": NOT_A_NUMBER,
        "one column too many": WRONG_SHAPE,
        "no columns": WRONG_SHAPE,
        "X a vector": NOT_A_MATRIX,
        "X of rank 3": NOT_A_MATRIX,
        "X None": Raises("AttributeError", "shape"),
        "negative shape": Raises("RuntimeError", "negative matrix shape (-1, 3)"),
        "shape beyond any memory": Raises("MemoryError", "array too large"),
    }
    return expected.get(case_name, dict(shape=shape))


def warper_expectation(method, case_name):
    expected = {
        "string item": NOT_A_NUMBER,
        "None item": NOT_A_NUMBER,
        "a two-column matrix": Raises("TypeError", "size-1 arrays"),
        "a number": Raises("TypeError", "has no len()"),
        "None": Raises("TypeError", "has no len()"),
        "NaN": dict(shape=[2], finite=False),
        "infinity": dict(shape=[2], finite=False),
        "empty": dict(shape=[0]),
        "single value": dict(shape=[1], finite=True),
        "a column matrix": dict(shape=[3], finite=True),
    }
    if method == "invert":
        # The largest latent values have targets beyond the largest double.
        expected["largest finite values"] = dict(shape=[2], finite=False)
    return expected.get(case_name, dict(shape=[2], finite=True))


# --- the tests --------------------------------------------------------------------------------


FIT_PARAMETERS = ([(model, case) for model in MODELS for case, _ in FIT_CASES] +
                  [(model, case) for model in OPTION_MODELS for case in OPTION_CASES])
PREDICT_PARAMETERS = [(model, method, case) for model, spec in MODELS.items()
                      for method in spec.predict_methods for case, _ in PREDICT_CASES]


@pytest.mark.parametrize("model_name,case_name", FIT_PARAMETERS,
                         ids=[f"{model}-{case}" for model, case in FIT_PARAMETERS])
def test_bad_fit_input(model_name, case_name):
    report = run_in_subprocess("fit", model_name, case_name)
    check_outcome(report, option_fit_expectation(model_name, case_name)
                  if model_name in OPTION_MODELS else fit_expectation(model_name, case_name))
    if report["outcome"] == "raised":
        assert report["kept"], "a refused fit changed the model"
    elif report["within_tolerance"] and "finite" in report:
        assert report["finite"], "a fit within tolerance predicts non-finite values"
    assert report["refit"], "the model fits good data differently afterwards"


OBJECTIVE_PARAMETERS = [(model, case) for model in OBJECTIVE_MODELS for case in OBJECTIVE_CASES]


@pytest.mark.parametrize("model_name,case_name", OBJECTIVE_PARAMETERS,
                         ids=[f"{model}-{case}" for model, case in OBJECTIVE_PARAMETERS])
def test_make_objective_refuses_data_without_rows(model_name, case_name):
    report = run_in_subprocess("objective", model_name, case_name)
    message = ("number of features must be less than the number of data points"
               if model_name == "warped" else "no data points")
    check_outcome(report, Raises("RuntimeError", message))


@pytest.mark.parametrize("model_name", EMPTY_WIDE_MODELS)
def test_data_without_rows_is_refused_before_any_work_per_column(model_name):
    report = run_in_subprocess("empty-wide", model_name)
    check_outcome(report, FAILED_FIT[EMPTY_WIDE_MODELS[model_name].family])
    assert report["peak_growth_kib"] < 16 * 1024, report


@pytest.mark.parametrize("case_name", [case for case, _, _ in ENDING_CASES])
def test_fit_ends(case_name):
    report = run_in_subprocess("ending", case_name)
    check_outcome(report, {"within_tolerance": False})


@pytest.mark.parametrize("model_name", LONG_FITS)
def test_keyboard_interrupt_stops_a_long_fit_and_keeps_the_previous_model(model_name):
    report = run_in_subprocess("interrupt", model_name)
    assert report["outcome"] == "interrupted", report
    assert report["kept"], "the interrupted fit replaced the model"
    # Between two iterations; the whole fit takes seconds.
    assert report["latency"] < 2.0, report


@pytest.mark.parametrize("model_name,method,case_name", PREDICT_PARAMETERS,
                         ids=[f"{model}-{method}-{case}" for model, method, case in
                              PREDICT_PARAMETERS])
def test_bad_prediction_input(model_name, method, case_name):
    report = run_in_subprocess("predict", model_name, method, case_name)
    check_outcome(report, predict_expectation(model_name, method, case_name))
    assert report["kept"], "a prediction changed the model"


WARPER_PARAMETERS = [(method, case) for method in WARPER_METHODS for case, _ in WARPER_CASES]


@pytest.mark.parametrize("method,case_name", WARPER_PARAMETERS,
                         ids=[f"{method}-{case}" for method, case in WARPER_PARAMETERS])
def test_bad_target_warper_input(method, case_name):
    report = run_in_subprocess("warper", method, case_name)
    check_outcome(report, warper_expectation(method, case_name))
    assert report["kept"], "a call changed the warper"


@pytest.mark.parametrize("case_name", [case for case, _ in WARPER_PARAMETER_CASES])
def test_inversion_ends_for_any_warper_parameters(case_name):
    report = run_in_subprocess("warper_parameters", case_name)
    for result in report["outcomes"]:
        if result["outcome"] == "raised":
            check_outcome(result, Raises("RuntimeError", "failed to invert the target warping"))


RUNNERS = {"fit": run_fit_case, "predict": run_predict_case, "warper": run_warper_case,
           "warper_parameters": run_warper_parameter_case, "objective": run_objective_case,
           "empty-wide": run_empty_wide_case, "ending": run_ending_case,
           "interrupt": run_interrupt_case}

if __name__ == "__main__":
    kind, *names = sys.argv[1:]
    runner = RUNNERS[kind]
    print(json.dumps(runner(*names)))
