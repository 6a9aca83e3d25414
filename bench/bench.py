"""Fit times and leave-one-out errors of velmora_impl's ridge and logistic
models beside scikit-learn's RidgeCV and LogisticRegressionCV, measured in one
process on the same data, printed as one table. bench/README.md explains the
measurements; `make bench` builds what is needed and runs this file.

Usage: bench.py [--native PATH] [--update-readme PATH] [--prediction-only]
                [--wide-only] [--tall-only]
  --native PATH         the native_fit_timing executable; without it the
                        native timings are left out
  --prediction-only     only the prediction rows and their targets (no
                        scikit-learn needed)
  --wide-only           only the logistic rows where columns outnumber rows,
                        and their targets
  --tall-only           only the logistic l2 rows where rows far outnumber
                        columns, and their targets
  --update-readme PATH  also write the table into that file, between its
                        bench-table markers
"""

import argparse
import contextlib
import dataclasses
import json
import os
import pathlib
import platform
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

BENCH_FOLDER = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_FOLDER.parent / "examples"))

import velmora_impl  # noqa: E402
from demo import load_breast_cancer, load_diabetes  # noqa: E402

import reference  # noqa: E402

try:
    import sklearn
    from sklearn.exceptions import ConvergenceWarning
    from sklearn.linear_model import LogisticRegressionCV, RidgeCV
except ImportError:
    # Only the prediction rows can run (--prediction-only).
    sklearn = None
    ConvergenceWarning = UserWarning

# A measurement is repeated up to this many times, and stops repeating once
# its runs took this many seconds in all; the median is reported.
MAX_RUNS = 7
TIME_BUDGET_SECONDS = 10.0

WIDE_ALPHAS = np.logspace(-6, 6, 200)
CROSS_VALIDATION = dict(cv=5, scoring="neg_log_loss")
# From mostly ridge to mostly lasso, as our elastic net tunes both of its
# strengths freely (bench/README.md maps the one penalty onto the other).
PEER_L1_RATIOS = (0.1, 0.5, 0.9)
PEER_SOLVERS = {
    "l2": dict(solver="lbfgs"),
    "l1": dict(solver="liblinear"),
    # saga is the only solver with the elastic net. It converges within its
    # default 100 iterations on standardized features; on the raw breast
    # cancer features not within 1000 either, and warns.
    "elasticnet": dict(solver="saga", l1_ratios=PEER_L1_RATIOS, max_iter=1000),
}

# Where our l1 and elastic-net penalties switch to their polynomial, on the
# weights of the centred unit-norm columns.
SMOOTHING_THRESHOLD = 0.01

README_START = "<!-- bench-table-start -->"
README_END = "<!-- bench-table-end -->"


@dataclasses.dataclass
class Measurement:
    seconds: float
    runs: int
    result: object
    warned: bool  # a ConvergenceWarning in any run


def progress(began, text):
    """A line on standard error, for long runs; the report goes to standard output."""
    print(f"[{time.perf_counter() - began:6.0f} s] {text}", file=sys.stderr, flush=True)


def measure(fit):
    seconds = []
    warned = False
    while len(seconds) < MAX_RUNS and sum(seconds) < TIME_BUDGET_SECONDS:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", ConvergenceWarning)
            start = time.perf_counter()
            result = fit()
            seconds.append(time.perf_counter() - start)
        warned |= any(issubclass(w.category, ConvergenceWarning) for w in caught)
    return Measurement(statistics.median(seconds), len(seconds), result, warned)


@dataclasses.dataclass
class Row:
    """One line of the table; the ratios are the row's time over another's."""

    data: str
    fit: str
    measurement: Measurement
    peer_a: float = None
    peer_b: float = None
    qr: float = None
    native: float = None
    chosen: str = ""
    loo: str = ""


def ratio(numerator, denominator):
    return numerator.seconds / denominator.seconds


class Checks:
    """Agreement between the benchmark's own computations and the models'
    results; a hard check that fails makes the benchmark exit non-zero."""

    def __init__(self):
        self.lines = []
        self.failed = False

    def add(self, description, value, limit=None):
        verdict = ""
        if limit is not None:
            passed = value <= limit
            self.failed |= not passed
            verdict = f" (limit {limit:.0e}: {'ok' if passed else 'FAILED'})"
        self.lines.append(f"- {description}: {value:.3g}{verdict}")


def reference_blas():
    """One BLAS thread for the reference computations, which are not timed:
    their many small solves slow down by orders of magnitude on OpenBLAS's
    threads when other work shares the machine."""
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        return contextlib.nullcontext()
    return threadpool_limits(limits=1, user_api="blas")


def relative_difference(a, b):
    return float(np.max(np.abs(np.asarray(a) - np.asarray(b))) / max(np.max(np.abs(b)), 1e-300))


# Data. The generators and seeds stay as they are: the fits' answers are
# compared across versions of the models on exactly these sets.


def correlated_features(rng, n, p):
    """n x p features sharing five latent factors, with column scales from
    0.1 to 10 and non-zero means, as raw data tends to have."""
    factors = rng.standard_normal((n, 5))
    features = factors @ rng.standard_normal((5, p)) * 0.5 + rng.standard_normal((n, p))
    scales = 10.0 ** rng.uniform(-1.0, 1.0, p)
    return (features + rng.uniform(-3.0, 3.0, p)) * scales, scales


def synthetic_regression(n, p, seed):
    rng = np.random.default_rng(seed)
    X, scales = correlated_features(rng, n, p)
    signal = X @ (rng.standard_normal(p) / scales)
    return X, 10.0 + signal + 2.0 * signal.std() * rng.standard_normal(n)


def gaussian_regression(n, p, seed):
    """Independent standard normal features, a linear target plus noise."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, p))
    signal = X @ rng.standard_normal(p)
    return X, 1.0 + signal + 2.0 * signal.std() * rng.standard_normal(n)


def synthetic_classification(n, p, seed):
    rng = np.random.default_rng(seed)
    X, scales = correlated_features(rng, n, p)
    signal = X @ (rng.standard_normal(p) / scales)
    eta = 1.5 * (signal - signal.mean()) / signal.std()
    return X, (rng.random(n) < 1.0 / (1.0 + np.exp(-eta))).astype(float)


def standardized(X):
    return (X - X.mean(axis=0)) / X.std(axis=0)


def centred_column_norms(X):
    """The column scales of the models' normalization: the norm of each
    centred column, 1 where that is 0."""
    norms = np.linalg.norm(X - X.mean(axis=0), axis=0)
    return np.where(norms == 0.0, 1.0, norms)


def qr_floor(name, X):
    measurement = measure(lambda: np.linalg.qr(X, mode="r"))
    return Row(name, "numpy QR of X (floor)", measurement, qr=1.0)


# Native timings


class NativeTimer:
    """Runs native_fit_timing on data written to a temporary file."""

    def __init__(self, executable):
        self.executable = executable
        self.folder = tempfile.TemporaryDirectory(prefix="velmora-bench-")

    def write(self, name, X, y):
        path = pathlib.Path(self.folder.name) / f"{name}.bin"
        with open(path, "wb") as out:
            out.write(np.array(X.shape, dtype="<i8").tobytes())
            out.write(np.asarray(X, dtype="<f8").tobytes(order="F"))
            out.write(np.asarray(y, dtype="<f8").tobytes())
        return path

    def time(self, fit, path, runs):
        output = subprocess.run([str(self.executable), fit, str(path), str(runs)], check=True,
                                capture_output=True, text=True).stdout.split()
        return Measurement(float(output[0]), runs, float(output[1]), False)


def native_row(native, checks, python_row, fit, path, symbol, chosen):
    """The native timing of the fit of `python_row`, which gets the ratio;
    the native fit must choose the same first hyperparameter."""
    measurement = native.time(fit, path, python_row.measurement.runs)
    python_row.native = ratio(python_row.measurement, measurement)
    checks.add(f"{python_row.data}, {python_row.fit}: native against Python hyperparameter "
               "(relative)", abs(measurement.result - chosen) / abs(chosen), 1e-9)
    return Row(python_row.data, f"{python_row.fit} (native)", measurement,
               chosen=f"{symbol} = {measurement.result:.4g}")


# Ridge


def our_ridge(score, grouping, X, y):
    model = velmora_impl.RidgeRegressionModel(score=score, grouping_mode=grouping)
    model.fit(X, y)
    return model


class ConversionDone(Exception):
    """Raised by the grouper of conversion_alone."""


def refuse_grouping(X, y):
    raise ConversionDone


def conversion_alone(X, y):
    """A fit that stops right after converting X and y: its grouper, which
    the fit calls once both are converted and checked, raises. (A target of
    the wrong length is refused before X is copied, so it would time nothing.)"""
    model = velmora_impl.RidgeRegressionModel(grouper=refuse_grouping)

    def convert():
        try:
            model.fit(X, y)
        except ConversionDone:
            return
        raise AssertionError("the fit went on past its grouper")

    return convert


def ridge_rows(name, X, y, native, native_scores, with_per_column, checks):
    """Our fits with one shared penalty ("all") and, if `with_per_column`,
    with one per column ("none", slow on large data), beside RidgeCV."""
    qr = qr_floor(name, X)
    # The penalty units of each family: RidgeCV's alpha weighs the raw
    # weights, our r^2 the weights of unit-norm centred columns.
    norms = centred_column_norms(X)
    with reference_blas():
        raw = reference.RidgeProblem(X, y, np.ones(X.shape[1]))
        normalized = reference.RidgeProblem(X, y, norms)
    data_path = native.write(name, X, y) if native and native_scores else None

    peers = []
    for label, make in [("RidgeCV, 3 alphas", RidgeCV),
                        ("RidgeCV, 200 alphas", lambda: RidgeCV(alphas=WIDE_ALPHAS))]:
        measurement = measure(lambda: make().fit(X, y))
        model = measurement.result
        alpha = float(model.alpha_)
        checks.add(f"{name}, {label}: its own leave-one-out score against ours at its alpha "
                   "(relative)", abs(-model.best_score_ - raw.loo_mse(alpha)) / raw.loo_mse(alpha),
                   1e-8)
        peers.append(Row(name, label, measurement, qr=ratio(measurement, qr.measurement),
                         chosen=f"α = {alpha:.4g}", loo=f"{raw.loo_mse(alpha):.6g}"))

    rows = []
    fits = [("loocv", "all"), ("gcv", "all")] + ([("loocv", "none")] if with_per_column else [])
    for score, grouping in fits:
        measurement = measure(lambda: our_ridge(score, grouping, X, y))
        model = measurement.result
        r = np.asarray(model.regularization)
        if grouping == "all":
            weights, _ = normalized.weights(r[0] ** 2)
            loo = normalized.loo_mse(r[0] ** 2)
            label, chosen = f"ours {score}", f"r = {r[0]:.4g}"
        else:
            # r_j^2 weighs the normalized weight of column j, w_j norm_j / ||y||.
            with reference_blas():
                weights, _, loo = reference.penalized_ridge(X, y, (r * norms) ** 2)
            label = f"ours {score}, grouping none"
            chosen = f"{len(r)} values of |r|, {np.min(np.abs(r)):.3g} to {np.max(np.abs(r)):.3g}"
        checks.add(f"{name}, {label}: weights against the closed form at its penalty (relative)",
                   relative_difference(model.weights[:-1], weights), 1e-6)
        flag = "" if model.within_tolerance else " ‡"
        row = Row(name, label, measurement, peer_a=ratio(measurement, peers[0].measurement),
                  peer_b=ratio(measurement, peers[1].measurement),
                  qr=ratio(measurement, qr.measurement), chosen=chosen + flag, loo=f"{loo:.6g}")
        rows.append(row)
        if grouping == "all" and score in native_scores and data_path is not None:
            rows.append(native_row(native, checks, row, f"ridge-{score}", data_path, "r", r[0]))

    conversion = measure(conversion_alone(X, y))
    rows.append(Row(name, "ours: conversion of X and y alone", conversion,
                    qr=ratio(conversion, qr.measurement)))
    return rows + peers + [qr]


def ridge_refit_checks(X, y, checks):
    """The closed-form leave-one-out errors against explicit refits."""
    norms = centred_column_norms(X)
    for units, lam, label in [(np.ones(X.shape[1]), 0.5, "raw units, alpha 0.5"),
                              (norms, 0.004, "normalized units, r^2 0.004")]:
        closed_form = reference.RidgeProblem(X, y, units).loo_mse(lam)
        refits = reference.ridge_loo_mse_by_refits(X, y, lam * units ** 2)
        checks.add(f"diabetes: closed-form leave-one-out error against {len(y)} refits, {label} "
                   "(relative)", abs(closed_form - refits) / refits, 1e-9)
    # One strength per column, the first of them 0, as grouping "none" may choose.
    penalties = (np.linspace(0.0, 0.1, X.shape[1]) * norms) ** 2
    *_, closed_form = reference.penalized_ridge(X, y, penalties)
    refits = reference.ridge_loo_mse_by_refits(X, y, penalties)
    checks.add(f"diabetes: closed-form leave-one-out error against {len(y)} refits, one penalty "
               "per column, r from 0 to 0.1 (relative)", abs(closed_form - refits) / refits, 1e-9)


# Logistic


def our_logistic(penalty, X, y):
    model = velmora_impl.LogisticRegressionModel(penalty=penalty)
    model.fit(X, y)
    return model


def peer_logistic(penalty, count, X, y):
    return LogisticRegressionCV(Cs=count, penalty=penalty, **PEER_SOLVERS[penalty],
                                **CROSS_VALIDATION).fit(X, y)


def peer_strengths(penalty, model, p):
    """The reference's l2 and l1 strengths (the intercept's last) of a fitted
    LogisticRegressionCV. It minimizes
    C sum loss + (1 - rho) ||w||^2 / 2 + rho ||w||_1, with rho 0 for l2, 1 for
    l1 and its l1_ratio for the elastic net; divided by C that is
    l2 = (1 - rho) / C and l1 = rho / C. liblinear's l1 penalizes the
    intercept as one more weight (intercept_scaling 1)."""
    C = float(model.C_[0])
    if penalty == "elasticnet":
        rho = float(model.l1_ratio_[0])
    else:
        rho = 1.0 if penalty == "l1" else 0.0
    intercept = 1.0 if penalty == "l1" else 0.0
    return np.append(np.full(p, (1.0 - rho) / C), 0.0), np.append(np.full(p, rho / C), intercept / C)


def our_strengths(penalty, hyperparameters, norms):
    """The reference's l2 and l1 strengths (the intercept's last, free) of
    our fit. Ours penalizes the weights of the centred unit-norm columns,
    w~_j = w_j norm_j: theta^2 ||w~||^2 / 2 (l2), theta^2 sum s(w~_j) (l1),
    sum_j (a^2 w~_j^2 / 2 + b^2 s(w~_j)) (elastic net), s being |.| smoothed
    near 0. So l2_j = a^2 norm_j^2 and l1_j = b^2 norm_j."""
    a, b = {"l2": (hyperparameters[0], 0.0), "l1": (0.0, hyperparameters[0]),
            "elasticnet": tuple(hyperparameters[:2])}[penalty]
    return np.append(a * a * norms ** 2, 0.0), np.append(b * b * norms, 0.0)


def peer_equivalent(l2, l1):
    """LogisticRegressionCV's C and l1_ratio of equal strengths on every
    column, as on standardized features: 1 / C = l2 + l1, l1_ratio =
    l1 / (l2 + l1)."""
    total = l2[0] + l1[0]
    return 1.0 / total, l1[0] / total


def exact_logistic_loo(row, model, X, t, l2, l1, checks):
    """Fills the row's leave-one-out log-loss of the exact fit at the given
    strengths and compares the model's probabilities with that fit's."""
    with reference_blas():
        problem = reference.PenalizedLogistic(X, t, l2, l1)
        row.loo = f"{problem.loo_log_loss():.5g}"
        fitted = problem.probabilities(problem.fit())
    checks.add(f"{row.data}, {row.fit}: largest optimality residual of the refits",
               problem.largest_kkt_residual, 1e-6)
    difference = np.max(np.abs(model.predict_proba(X)[:, 1] - fitted))
    checks.add(f"{row.data}, {row.fit}: probabilities against the exact fit at its penalty "
               "(largest difference)", float(difference))


def our_logistic_stationarity(row, model, X, t, l2, l1, norms, checks):
    """Our weights must solve our problem, stated in the reference's raw
    units with its l1 terms smoothed as ours are: this checks the unit
    mapping whatever the smoothing moves."""
    n, p = X.shape
    residual = reference.smoothed_logistic_residual(
        X, t, model.predict_proba(X)[:, 1], np.asarray(model.weights)[:p], l2, l1,
        thresholds=np.append(SMOOTHING_THRESHOLD / norms, np.inf),
        scales=np.append(1.0 / norms, 1.0 / np.sqrt(n)))
    checks.add(f"{row.data}, {row.fit}: largest gradient of its smoothed problem at its weights, "
               "in units of unit-norm columns", residual, 1e-3)


def logistic_rows(name, X, y, peer_c_counts, with_loo, native, native_penalties, checks):
    """Our fit for each penalty of `peer_c_counts` beside LogisticRegressionCV
    with each of the given numbers of C values."""
    qr = qr_floor(name, X)
    t = (y == np.max(y)).astype(float)
    p = X.shape[1]
    norms = centred_column_norms(X)
    equal_norms = np.ptp(norms) <= 1e-9 * np.max(norms)
    data_path = native.write(name, X, y) if native and native_penalties else None
    rows = []
    for penalty, counts in peer_c_counts.items():
        peers = []
        for count in counts:
            measurement = measure(lambda: peer_logistic(penalty, count, X, y))
            model = measurement.result
            chosen = f"C = {float(model.C_[0]):.4g}"
            if penalty == "elasticnet":
                chosen += f", l1_ratio = {float(model.l1_ratio_[0]):.2g}"
            row = Row(name, f"LogisticRegressionCV {penalty}, {count} Cs", measurement,
                      qr=ratio(measurement, qr.measurement),
                      chosen=chosen + (" †" if measurement.warned else ""))
            if with_loo:
                exact_logistic_loo(row, model, X, t, *peer_strengths(penalty, model, p), checks)
            peers.append(row)

        measurement = measure(lambda: our_logistic(penalty, X, y))
        model = measurement.result
        hyperparameters = [float(h) for h in model.hyperparameters]
        l2, l1 = our_strengths(penalty, hyperparameters, norms)
        if penalty == "elasticnet":
            chosen = f"a = {hyperparameters[0]:.4g}, b = {hyperparameters[1]:.4g}"
        else:
            chosen = f"θ = {hyperparameters[0]:.4g}"
        if equal_norms:
            C, l1_ratio = peer_equivalent(l2, l1)
            chosen += f" (C = {C:.4g}" + (f", l1_ratio = {l1_ratio:.2g})"
                                          if penalty == "elasticnet" else ")")
        row = Row(name, f"ours {penalty}", measurement,
                  peer_a=ratio(measurement, peers[0].measurement) if peers else None,
                  peer_b=ratio(measurement, peers[1].measurement) if len(peers) > 1 else None,
                  qr=ratio(measurement, qr.measurement),
                  chosen=chosen + ("" if model.within_tolerance else " ‡"))
        our_logistic_stationarity(row, model, X, t, l2, l1, norms, checks)
        if with_loo:
            exact_logistic_loo(row, model, X, t, l2, l1, checks)
        rows.append(row)
        if penalty in native_penalties and data_path is not None:
            symbol = "a" if penalty == "elasticnet" else "θ"
            rows.append(native_row(native, checks, row, f"logistic-{penalty}", data_path, symbol,
                                   hyperparameters[0]))
        rows.extend(peers)
    return rows + [qr]


# Prediction


PREDICTION_DATA = "new rows 10⁶×10"
WIDE_PREDICTION_DATA = "new rows 10⁵×200"
DTYPE_DATA = "integer values 200000×20"
TALL_DTYPE_DATA = "integer values 10⁶×10"


def measure_side_by_side(first, second):
    """Both calls timed in turns, so that a change of load meets both."""
    times = ([], [])
    results = [None, None]
    while len(times[0]) < MAX_RUNS and sum(times[0]) + sum(times[1]) < TIME_BUDGET_SECONDS:
        for k, call in enumerate((first, second)):
            start = time.perf_counter()
            results[k] = call()
            times[k].append(time.perf_counter() - start)
    return [Measurement(statistics.median(t), len(t), r, False) for t, r in zip(times, results)]


def numpy_probabilities(X, w, b):
    p = 1.0 / (1.0 + np.exp(-(X @ w + b)))
    return np.column_stack((1.0 - p, p))


def numpy_labels(X, w, b, labels):
    return np.where(1.0 / (1.0 + np.exp(-(X @ w + b))) >= 0.5, labels[1], labels[0])


def fitted_prediction_models(p, seed=6):
    """A ridge and a logistic model fitted on 2000 x p, and the weights and
    intercepts of both in data units: the intercept is what a row of zeros
    predicts."""
    rng = np.random.default_rng(seed)
    X_fit = rng.standard_normal((2000, p))
    eta = X_fit @ np.linspace(1.0, -1.0, p)
    ridge = velmora_impl.RidgeRegressionModel()
    ridge.fit(X_fit, eta + rng.standard_normal(2000))
    logistic = velmora_impl.LogisticRegressionModel()
    logistic.fit(X_fit, (rng.random(2000) < 1.0 / (1.0 + np.exp(-eta))).astype(float))
    zero_row = np.zeros((1, p))
    ridge_w, ridge_b = np.asarray(ridge.weights)[:p], float(ridge.predict(zero_row)[0])
    p0 = float(logistic.predict_proba(zero_row)[0, 1])
    logistic_w, logistic_b = np.asarray(logistic.weights)[:p], float(np.log(p0 / (1.0 - p0)))
    return rng, (ridge, ridge_w, ridge_b), (logistic, logistic_w, logistic_b)


def side_by_side_rows(data, checks, pairs):
    rows = []
    for fit, ours, numpy_name, theirs, limit in pairs:
        our_measurement, numpy_measurement = measure_side_by_side(ours, theirs)
        checks.add(f"{data}, {fit}: against numpy's (largest difference)",
                   float(np.max(np.abs(our_measurement.result - numpy_measurement.result))), limit)
        rows.append(Row(data, fit, our_measurement,
                        peer_a=ratio(our_measurement, numpy_measurement)))
        rows.append(Row(data, numpy_name, numpy_measurement))
    return rows


def prediction_rows(checks):
    """predict of a ridge model, predict_proba and predict of a logistic one,
    fitted on 2000 x 10, on 10^6 new rows, and ridge predict on 10^5 x 200,
    each beside numpy's own computation of the same numbers from the fitted
    weights."""
    rng, (ridge, ridge_w, ridge_b), (logistic, logistic_w, logistic_b) = (
        fitted_prediction_models(10))
    X = rng.standard_normal((10**6, 10))
    labels = (0.0, 1.0)
    rows = side_by_side_rows(PREDICTION_DATA, checks, [
        ("ours: ridge predict", lambda: ridge.predict(X), "numpy X @ w + b",
         lambda: X @ ridge_w + ridge_b, 1e-9),
        ("ours: logistic predict_proba", lambda: logistic.predict_proba(X),
         "numpy 1 / (1 + exp(-(X @ w + b))), stacked as (1 − p, p)",
         lambda: numpy_probabilities(X, logistic_w, logistic_b), 1e-9),
        # Labels may differ only where p is within rounding of 1/2.
        ("ours: logistic predict", lambda: logistic.predict(X),
         "numpy labels where 1 / (1 + exp(-(X @ w + b))) >= 0.5",
         lambda: numpy_labels(X, logistic_w, logistic_b, labels), 1.0),
    ])
    del X
    rng, (wide_ridge, wide_w, wide_b), _ = fitted_prediction_models(200, seed=7)
    X = rng.standard_normal((10**5, 200))
    rows += side_by_side_rows(WIDE_PREDICTION_DATA, checks, [
        ("ours: ridge predict", lambda: wide_ridge.predict(X), "numpy X @ w + b",
         lambda: X @ wide_w + wide_b, 1e-9)])
    return rows


def floor_rows(data, model, typed):
    """Our predict on a float32 or int64 array beside numpy's own sum of the
    same array, one pass over it on one thread: the conversion runs on the
    calling thread alone, while the float64 product reads X on BLAS's
    threads."""
    ours, floor = measure_side_by_side(lambda: model.predict(typed), typed.sum)
    return [Row(data, f"ours: ridge predict, {typed.dtype}, beside one pass", ours,
                peer_a=ratio(ours, floor)),
            Row(data, f"numpy {typed.dtype} X.sum(): one pass on one thread", floor)]


def dtype_rows(checks):
    """Fit and predict of a ridge model on float32 and int64 arrays of the
    same integer values as a float64 one (so that the fits are the same),
    each timed side by side with float64, and predict beside one pass over
    the array on one thread; predict again on 10^6 x 10."""
    rng = np.random.default_rng(8)
    X = np.round(rng.standard_normal((200000, 20)) * 100)
    y = X @ np.linspace(1.0, -1.0, 20) + rng.standard_normal(200000) * 100
    model = velmora_impl.RidgeRegressionModel()
    model.fit(X, y)

    def fit(features):
        fitted = velmora_impl.RidgeRegressionModel()
        fitted.fit(features, y)
        return np.asarray(fitted.weights)

    rows = []
    for dtype in ("float32", "int64"):
        typed = X.astype(dtype)
        for name, call in (("fit", fit), ("predict", model.predict)):
            ours, float64 = measure_side_by_side(lambda: call(typed), lambda: call(X))
            checks.add(f"{DTYPE_DATA}, ridge {name} on {dtype}: against float64 (largest "
                       "difference)", float(np.max(np.abs(ours.result - float64.result))),
                       0.0 if name == "fit" else 1e-6)
            rows.append(Row(DTYPE_DATA, f"ours: ridge {name}, {dtype}", ours,
                            peer_a=ratio(ours, float64)))
            rows.append(Row(DTYPE_DATA, f"ours: ridge {name}, float64", float64))
        rows += floor_rows(DTYPE_DATA, model, typed)
    del X, y, typed
    X = np.round(rng.standard_normal((10**6, 10)) * 100)
    model = velmora_impl.RidgeRegressionModel()
    model.fit(X[:2000], X[:2000] @ np.linspace(1.0, -1.0, 10) + rng.standard_normal(2000))
    for dtype in ("float32", "int64"):
        typed = X.astype(dtype)
        ours, float64 = measure_side_by_side(lambda: model.predict(typed), lambda: model.predict(X))
        checks.add(f"{TALL_DTYPE_DATA}, ridge predict on {dtype}: against float64 (largest "
                   "difference)", float(np.max(np.abs(ours.result - float64.result))), 1e-6)
        rows.append(Row(TALL_DTYPE_DATA, f"ours: ridge predict, {dtype}", ours,
                        peer_a=ratio(ours, float64)))
        rows.append(Row(TALL_DTYPE_DATA, "ours: ridge predict, float64", float64))
        rows += floor_rows(TALL_DTYPE_DATA, model, typed)
    return rows


# Each prediction's peak memory, in a fresh interpreter: the resident set's
# high-water mark is reset to the current size (/proc/self/clear_refs) just
# before the call, so the peak above it is what the call took, native
# allocations included.
PEAK_SCRIPT = """
import json, sys
import numpy as np
import velmora_impl

def kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])

rows, cols, method = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rng = np.random.default_rng(9)
X_fit = rng.standard_normal((2000, cols))
eta = X_fit @ np.linspace(1.0, -1.0, cols)
if method.startswith("warped"):
    model = velmora_impl.WarpedLinearRegressionModel()
    model.fit(X_fit, np.exp(eta / 4 + rng.standard_normal(2000) / 4))
elif method.startswith("logistic"):
    model = velmora_impl.LogisticRegressionModel()
    model.fit(X_fit, (eta > 0).astype(float))
else:
    model = velmora_impl.RidgeRegressionModel()
    model.fit(X_fit, eta)
call = getattr(model, method.split()[1])
call(X_fit[:10])
X = rng.standard_normal((rows, cols))
with open("/proc/self/clear_refs", "w") as clear:
    clear.write("5")
before = kib("VmRSS")
result = call(X)
result_bytes = sum(np.asarray(r).nbytes for r in (result if isinstance(result, tuple) else [result]))
print(json.dumps({"peak_kib": kib("VmHWM") - before, "X_kib": X.nbytes // 1024,
                  "result_kib": result_bytes // 1024}))
"""

# (method, rows, columns): the prediction methods whose memory is measured.
PEAK_CASES = [
    ("ridge predict", 10**6, 10),
    ("logistic predict_proba", 10**6, 10),
    ("logistic predict", 10**6, 10),
    ("warped predict_latent_with_stddev", 10**6, 10),
    ("warped predict", 10**5, 10),
]
# The peak of a prediction beyond its result: at most this many KiB (the
# block of rows a prediction converts or normalizes at a time, and what the
# libraries take on the side).
PEAK_BLOCK_KIB = 4 * 1024


def peak_memory_lines():
    lines = []
    for method, rows, cols in PEAK_CASES:
        finished = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, str(rows), str(cols), method],
                                  capture_output=True, text=True, check=True)
        peak = json.loads(finished.stdout)
        beyond = peak["peak_kib"] - peak["result_kib"]
        verdict = "met" if beyond <= PEAK_BLOCK_KIB else "not met"
        lines.append(f"- {method} on {rows}×{cols}: peak {peak['peak_kib'] / 1024:.1f} MiB, "
                     f"{peak['peak_kib'] / peak['X_kib']:.2f} times X, the result "
                     f"{peak['result_kib'] / 1024:.1f} MiB plus {beyond / 1024:.1f} MiB, within "
                     f"{PEAK_BLOCK_KIB // 1024} MiB of the result ({verdict})")
    return lines


# Data sets: (name, loader, our scores timed natively too, whether grouping
# "none" is timed).
RIDGE_SETS = [
    ("diabetes 442×10", load_diabetes, ["loocv", "gcv"], True),
    ("correlated 20000×100", lambda: synthetic_regression(20000, 100, seed=1), ["gcv"], True),
    ("Gaussian 20000×100", lambda: gaussian_regression(20000, 100, seed=4), [], True),
    ("correlated 100000×200", lambda: synthetic_regression(100000, 200, seed=2), [], False),
    ("Gaussian 100000×200", lambda: gaussian_regression(100000, 200, seed=5), [], False),
]


def standardized_classification():
    X, y = synthetic_classification(20000, 100, seed=3)
    return standardized(X), y


def gaussian_classification(n, p, seed, predictor_sd):
    """Standardized independent Gaussian columns, labels drawn from a
    logistic model whose linear predictor has standard deviation
    `predictor_sd`."""
    rng = np.random.default_rng(seed)
    X = standardized(rng.standard_normal((n, p)))
    eta = X @ rng.standard_normal(p) * (predictor_sd / np.sqrt(p))
    return X, (rng.random(n) < 1.0 / (1.0 + np.exp(-eta))).astype(float)


# More columns than rows: where the logistic l2 fit works with n x n matrices.
WIDE_SETS = [
    ("Gaussian classes 300×2000", lambda: gaussian_classification(300, 2000, seed=7, predictor_sd=2.0)),
    ("Gaussian classes 200×5000", lambda: gaussian_classification(200, 5000, seed=8, predictor_sd=2.0)),
    ("Gaussian classes 500×1000", lambda: gaussian_classification(500, 1000, seed=9, predictor_sd=2.0)),
]


def l2_logistic_rows(began, sets, native, checks):
    """Our l2 fit beside LogisticRegressionCV with 10 Cs on each of `sets`."""
    rows = []
    for name, load in sets:
        progress(began, f"logistic, {name}")
        X, y = load()
        rows += logistic_rows(name, X, y, {"l2": [10]}, False, native, [], checks)
    return rows


# (name, loader, {penalty: numbers of C values of its peers}, whether the
# exact leave-one-out errors are computed, our penalties timed natively too).
EVERY_PENALTY = {"l2": [10, 100], "l1": [10], "elasticnet": [10]}
LOGISTIC_SETS = [
    ("breast cancer 569×30", load_breast_cancer, EVERY_PENALTY, True, ["l2", "l1", "elasticnet"]),
    # No l1 peer on these raw features: liblinear takes over a minute there.
    ("correlated classes 20000×100", lambda: synthetic_classification(20000, 100, seed=3),
     {"l2": [10, 100], "l1": []}, False, ["l2"]),
    ("standardized classes 20000×100", standardized_classification, EVERY_PENALTY, False, []),
]



def standardized_breast_cancer():
    X, y = load_breast_cancer()
    return standardized(X), y


# Logistic l2 where rows far outnumber columns, beside LogisticRegressionCV
# with 10 values of C: (name, loader).
TALL_LOGISTIC_SETS = [
    ("breast cancer standardized 569×30", standardized_breast_cancer),
    ("tall classes 20000×100", lambda: gaussian_classification(20000, 100, seed=6, predictor_sd=1.0)),
    ("tall classes 100000×100", lambda: gaussian_classification(100000, 100, seed=7, predictor_sd=1.0)),
    ("tall classes 20000×400", lambda: gaussian_classification(20000, 400, seed=8, predictor_sd=1.0)),
]


# The speed targets: (data, fit, ratio column, bound, what the bound says).
RIDGE_PEER_TARGET = "no slower than RidgeCV with its default alphas"
BREAST_CANCER_TARGET = "at least 10 times faster than LogisticRegressionCV with 10 Cs"
TALL_TARGET = "no slower than LogisticRegressionCV with 10 Cs"
WIDE_TARGET = "at most half the time of LogisticRegressionCV with 10 Cs"
TARGETS = [
    ("Gaussian 100000×200", "ours gcv", "peer_a", 1.0, RIDGE_PEER_TARGET),
    ("Gaussian 100000×200", "ours gcv", "qr", 3.0, "under 3 QRs of X"),
    ("Gaussian 100000×200", "ours loocv", "peer_a", 1.0, RIDGE_PEER_TARGET),
    ("Gaussian 100000×200", "ours loocv", "qr", 3.0, "under 3 QRs of X"),
    ("standardized classes 20000×100", "ours l2", "peer_a", 1.0,
     "no slower than LogisticRegressionCV with 10 Cs"),
    ("breast cancer 569×30", "ours l2", "peer_a", 0.1, BREAST_CANCER_TARGET),
    ("breast cancer 569×30", "ours l1", "peer_a", 0.1, BREAST_CANCER_TARGET),
    ("breast cancer 569×30", "ours elasticnet", "peer_a", 0.1, BREAST_CANCER_TARGET),
    ("standardized classes 20000×100", "ours l1", "peer_a", 1.0,
     "ahead of LogisticRegressionCV with 10 Cs (liblinear)"),
    ("standardized classes 20000×100", "ours elasticnet", "peer_a", 1.0,
     "ahead of LogisticRegressionCV with 10 Cs (saga)"),
    ("breast cancer standardized 569×30", "ours l2", "peer_a", 0.05,
     "at least 20 times faster than LogisticRegressionCV with 10 Cs"),
    ("tall classes 20000×100", "ours l2", "peer_a", 1.0, TALL_TARGET),
    ("tall classes 100000×100", "ours l2", "peer_a", 1.0, TALL_TARGET),
    ("tall classes 20000×400", "ours l2", "peer_a", 2.0,
     "at most twice the time of LogisticRegressionCV with 10 Cs"),
    *[(name, "ours l2", "peer_a", 0.5, WIDE_TARGET) for name, _ in WIDE_SETS],
    (PREDICTION_DATA, "ours: ridge predict", "peer_a", 2.0, "within 2 times numpy's X @ w + b"),
    (WIDE_PREDICTION_DATA, "ours: ridge predict", "peer_a", 2.0,
     "within 2 times numpy's X @ w + b"),
    (PREDICTION_DATA, "ours: logistic predict_proba", "peer_a", 2.0,
     "within 2 times numpy's computation of the same probabilities"),
    (PREDICTION_DATA, "ours: logistic predict", "peer_a", 2.0,
     "within 2 times numpy's computation of the same labels"),
    *[(DTYPE_DATA, f"ours: ridge {name}, {dtype}", "peer_a", 1.5,
       f"within 1.5 times the {name} on float64")
      for dtype in ("float32", "int64") for name in ("fit", "predict")],
]


def target_lines(rows):
    by_name = {(row.data, row.fit): row for row in rows}
    lines = []
    for data, fit, column, bound, text in TARGETS:
        if (data, fit) not in by_name:
            continue
        value = getattr(by_name[data, fit], column)
        verdict = "met" if value <= bound else "not met"
        lines.append(f"- {data}, {fit}, {text}: {value:.3g} ({verdict})")
    return lines


# Report


def blas_description():
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return ["- BLAS: threadpoolctl is not installed, the kernel is unknown"]
    lines = []
    for info in threadpool_info():
        if info.get("user_api") != "blas":
            continue
        lines.append(f"- BLAS loaded in the process (numpy's, and velmora_impl's): "
                     f"{info.get('internal_api')} {info.get('version')}, kernel "
                     f"{info.get('architecture')}, {info.get('threading_layer')} threading, "
                     f"{info.get('num_threads')} threads ({info.get('filepath')})")
    return lines or ["- BLAS: threadpoolctl found no BLAS library"]


def cpu_model():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def environment_lines(load_before, load_after):
    variables = ", ".join(f"{name}={os.environ.get(name, 'unset')}"
                          for name in ["OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE",
                                       "OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"])
    return [
        f"- machine: {os.cpu_count()} cores (nproc {len(os.sched_getaffinity(0))}), "
        f"{cpu_model()}; load average {load_before:.1f} before, {load_after:.1f} after",
        f"- Python {platform.python_version()}, numpy {np.__version__}, "
        f"scikit-learn {sklearn.__version__ if sklearn else 'not installed'}",
        f"- environment: {variables}",
        *blas_description(),
    ]


COLUMNS = ["data", "fit", "runs", "median s", "÷ peer A", "÷ peer B", "÷ QR", "Python ÷ native",
           "chosen", "LOO error"]

LEGEND = [
    "- Ridge rows: peer A is RidgeCV with its default alphas (0.1, 1, 10), peer B RidgeCV with 200 "
    "alphas log-spaced from 1e-6 to 1e6; the LOO error is the leave-one-out mean squared error. "
    "The conversion row is a fit stopped by its grouper, right after converting X and y.",
    "- Logistic rows: peer A is LogisticRegressionCV with 10 values of C, peer B with 100 (5 folds, "
    "log-loss scoring; l2 with lbfgs, l1 with liblinear, elasticnet with saga, l1_ratios "
    f"{', '.join(map(str, PEER_L1_RATIOS))}, max_iter 1000); the LOO error is the exact "
    "leave-one-out log-loss. (C = …) after our choice: the peer's C (and l1_ratio) of the same "
    "penalty, where every column has the same norm.",
    "- ÷ QR is the fit time over one numpy QR of the same X (mode \"r\"). Python ÷ native: the "
    "Python fit call (conversion of X and y included) over the native fit alone. † the peer warned "
    "that its solver did not converge; ‡ our search stopped outside its tolerance.",
    "- Prediction rows: a ridge and a logistic model fitted on 2000 × 10 predict 10⁶ new rows, "
    "a ridge model fitted on 2000 × 200 predicts 10⁵; peer A is numpy's own computation of the "
    "same numbers from the fitted weights, timed in turns with ours in the same process. The "
    "integer-valued rows: ridge fit and predict on float32 and int64 arrays of the same values "
    "as a float64 one; peer A is the same call on the float64 array, timed in turns, and for "
    "predict, in rows of their own, numpy's sum of the same array, one pass over it on one "
    "thread. The peak memory of each prediction is measured in a fresh interpreter.",
]


def table_lines(rows):
    def number(value):
        return "" if value is None else f"{value:.3g}"

    def cells(row):
        m = row.measurement
        return [row.data, row.fit, str(m.runs), f"{m.seconds:.4g}", number(row.peer_a),
                number(row.peer_b), number(row.qr), number(row.native), row.chosen,
                row.loo or "—"]

    lines = ["| " + " | ".join(COLUMNS) + " |", "|" + "---|" * len(COLUMNS)]
    lines += ["| " + " | ".join(cells(row)) + " |" for row in rows]
    return lines


def update_readme(path, text):
    content = path.read_text()
    start = content.index(README_START) + len(README_START)
    end = content.index(README_END)
    path.write_text(content[:start] + "\n" + text + "\n" + content[end:])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--native", type=pathlib.Path)
    parser.add_argument("--update-readme", type=pathlib.Path)
    parser.add_argument("--prediction-only", action="store_true")
    parser.add_argument("--wide-only", action="store_true")
    parser.add_argument("--tall-only", action="store_true")
    arguments = parser.parse_args()
    if sklearn is None and not arguments.prediction_only:
        sys.exit("scikit-learn is missing: `make bench` installs python3-sklearn")
    native = None
    if arguments.native is not None and arguments.native.exists():
        native = NativeTimer(arguments.native)
    else:
        print("native_fit_timing not given or not built: no native timings", file=sys.stderr)

    load_before = os.getloadavg()[0]
    began = time.perf_counter()
    checks = Checks()
    rows = []

    if arguments.tall_only:
        rows += l2_logistic_rows(began, TALL_LOGISTIC_SETS, native, checks)
    elif not arguments.prediction_only and not arguments.wide_only:
        X, y = load_diabetes()
        with reference_blas():
            ridge_refit_checks(X, y, checks)
        for name, load, native_scores, with_per_column in RIDGE_SETS:
            progress(began, f"ridge, {name}")
            X, y = load()
            rows += ridge_rows(name, X, y, native, native_scores, with_per_column, checks)
        for name, load, peer_c_counts, with_loo, native_penalties in LOGISTIC_SETS:
            progress(began, f"logistic, {name}")
            X, y = load()
            rows += logistic_rows(name, X, y, peer_c_counts, with_loo, native, native_penalties,
                                  checks)
        rows += l2_logistic_rows(began, TALL_LOGISTIC_SETS, native, checks)
        del X, y
    if not arguments.prediction_only and not arguments.tall_only:
        rows += l2_logistic_rows(began, WIDE_SETS, None, checks)
    peak_lines = []
    if not arguments.wide_only and not arguments.tall_only:
        progress(began, PREDICTION_DATA)
        rows += prediction_rows(checks)
        progress(began, DTYPE_DATA)
        rows += dtype_rows(checks)
        progress(began, "prediction memory")
        peak_lines = peak_memory_lines()

    elapsed = time.perf_counter() - began
    report = "\n".join([*environment_lines(load_before, os.getloadavg()[0]),
                        f"- the whole benchmark took {elapsed:.0f} s", "",
                        *LEGEND, "", *table_lines(rows), "", "Targets:", *target_lines(rows),
                        *peak_lines, "", "Checks:", *checks.lines])
    print(report)
    if arguments.update_readme is not None:
        update_readme(arguments.update_readme, report)
    if checks.failed:
        sys.exit("a check failed")


if __name__ == "__main__":
    main()
