"""Fit times and leave-one-out errors of velmora_impl's ridge and logistic
models beside scikit-learn's RidgeCV and LogisticRegressionCV, measured in one
process on the same data, printed as one table. bench/README.md explains the
measurements; `make bench` builds what is needed and runs this file.

Usage: bench.py [--native PATH] [--update-readme PATH]
  --native PATH         the native_fit_timing executable; without it the
                        native timings are left out
  --update-readme PATH  also write the table into that file, between its
                        bench-table markers
"""

import argparse
import dataclasses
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
    sys.exit("scikit-learn is missing: `make bench` installs python3-sklearn")

# A measurement is repeated up to this many times, and stops repeating once
# its runs took this many seconds in all; the median is reported.
MAX_RUNS = 7
TIME_BUDGET_SECONDS = 15.0

WIDE_ALPHAS = np.logspace(-6, 6, 200)
CROSS_VALIDATION = dict(cv=5, scoring="neg_log_loss")

README_START = "<!-- bench-table-start -->"
README_END = "<!-- bench-table-end -->"


@dataclasses.dataclass
class Measurement:
    seconds: float
    runs: int
    result: object
    warned: bool  # a ConvergenceWarning in any run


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
    data: str
    fit: str
    measurement: Measurement
    peer_a: str = ""
    peer_b: str = ""
    qr: str = ""
    native: str = ""
    chosen: str = ""
    loo: str = ""


def ratio(numerator, denominator):
    return f"{numerator.seconds / denominator.seconds:.3g}"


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


def relative_difference(a, b):
    return float(np.max(np.abs(np.asarray(a) - np.asarray(b))) / max(np.max(np.abs(b)), 1e-300))


# Data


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


def synthetic_classification(n, p, seed):
    rng = np.random.default_rng(seed)
    X, scales = correlated_features(rng, n, p)
    signal = X @ (rng.standard_normal(p) / scales)
    eta = 1.5 * (signal - signal.mean()) / signal.std()
    return X, (rng.random(n) < 1.0 / (1.0 + np.exp(-eta))).astype(float)


def centred_column_norms(X):
    """The column scales of the models' normalization: the norm of each
    centred column, 1 where that is 0."""
    norms = np.linalg.norm(X - X.mean(axis=0), axis=0)
    return np.where(norms == 0.0, 1.0, norms)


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
    the native fit must choose the same hyperparameter."""
    measurement = native.time(fit, path, python_row.measurement.runs)
    python_row.native = ratio(python_row.measurement, measurement)
    checks.add(f"{python_row.data}, {python_row.fit}: native against Python hyperparameter "
               "(relative)", abs(measurement.result - chosen) / abs(chosen), 1e-9)
    return Row(python_row.data, f"{python_row.fit} (native)", measurement,
               chosen=f"{symbol} = {measurement.result:.4g}")


# Ridge


def our_ridge(score, X, y):
    model = velmora_impl.RidgeRegressionModel(score=score, grouping_mode="all")
    model.fit(X, y)
    return model


def ridge_rows(name, X, y, native, native_scores, checks):
    qr = measure(lambda: np.linalg.qr(X, mode="r"))
    # The penalty units of each family: RidgeCV's alpha weighs the raw
    # weights, our r^2 the weights of unit-norm centred columns.
    raw = reference.RidgeProblem(X, y, np.ones(X.shape[1]))
    normalized = reference.RidgeProblem(X, y, centred_column_norms(X))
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
        peers.append(Row(name, label, measurement, qr=ratio(measurement, qr),
                         chosen=f"α = {alpha:.4g}", loo=f"{raw.loo_mse(alpha):.6g}"))

    rows = []
    for score in ["loocv", "gcv"]:
        measurement = measure(lambda: our_ridge(score, X, y))
        model = measurement.result
        r = float(model.regularization[0])
        weights, intercept = normalized.weights(r * r)
        checks.add(f"{name}, ours {score}: weights against the closed form at r^2 (relative)",
                   relative_difference(model.weights[:-1], weights), 1e-6)
        flag = "" if model.within_tolerance else " ‡"
        row = Row(name, f"ours {score}", measurement, peer_a=ratio(measurement, peers[0].measurement),
                  peer_b=ratio(measurement, peers[1].measurement), qr=ratio(measurement, qr),
                  chosen=f"r = {r:.4g}{flag}", loo=f"{normalized.loo_mse(r * r):.6g}")
        rows.append(row)
        if score in native_scores and data_path is not None:
            rows.append(native_row(native, checks, row, f"ridge-{score}", data_path, "r", r))
    return rows + peers + [Row(name, "numpy QR of X (floor)", qr, qr="1")]


def ridge_refit_checks(X, y, checks):
    """The closed-form leave-one-out error against explicit refits."""
    for units, lam, label in [(np.ones(X.shape[1]), 0.5, "raw units, alpha 0.5"),
                              (centred_column_norms(X), 0.004, "normalized units, r^2 0.004")]:
        closed_form = reference.RidgeProblem(X, y, units).loo_mse(lam)
        refits = reference.ridge_loo_mse_by_refits(X, y, lam * units ** 2)
        checks.add(f"diabetes: closed-form leave-one-out error against {len(y)} refits, {label} "
                   "(relative)", abs(closed_form - refits) / refits, 1e-9)


# Logistic


def our_logistic(penalty, X, y):
    model = velmora_impl.LogisticRegressionModel(penalty=penalty)
    model.fit(X, y)
    return model


def peer_logistic(penalty, count, X, y):
    solver = {"l2": "lbfgs", "l1": "liblinear"}[penalty]
    return LogisticRegressionCV(Cs=count, penalty=penalty, solver=solver,
                                **CROSS_VALIDATION).fit(X, y)


def exact_logistic_loo(row, model, X, t, penalty, per_column, intercept, checks,
                       probability_limit):
    """Fills the row's leave-one-out log-loss of the exact fit at the model's
    penalty and compares the model's probabilities with that fit's."""
    strengths = np.append(per_column, intercept)
    l2, l1 = (strengths, 0.0) if penalty == "l2" else (0.0, strengths)
    problem = reference.PenalizedLogistic(X, t, l2, l1)
    row.loo = f"{problem.loo_log_loss():.5g}"
    checks.add(f"{row.data}, {row.fit}: largest optimality residual of the refits",
               problem.largest_kkt_residual, 1e-6)
    difference = np.max(np.abs(model.predict_proba(X)[:, 1] - problem.probabilities(problem.fit())))
    checks.add(f"{row.data}, {row.fit}: probabilities against the exact fit at its penalty "
               "(largest difference)", float(difference), probability_limit)


def logistic_rows(name, X, y, with_loo, peer_c_counts, native, native_penalties, checks):
    t = (y == np.max(y)).astype(float)
    p = X.shape[1]
    norms = centred_column_norms(X)
    data_path = native.write(name, X, y) if native and native_penalties else None
    rows = []
    for penalty in ["l2", "l1"]:
        peers = []
        for count in peer_c_counts[penalty]:
            measurement = measure(lambda: peer_logistic(penalty, count, X, y))
            model = measurement.result
            C = float(model.C_[0])
            flag = " †" if measurement.warned else ""
            row = Row(name, f"LogisticRegressionCV {penalty}, {count} Cs", measurement,
                      chosen=f"C = {C:.4g}{flag}")
            if with_loo:
                # C weighs the loss: sum loss + ||w||^2 / (2C) (l2), ||w||_1 / C
                # (l1). liblinear's l1 penalizes the intercept too.
                intercept = 1.0 / C if penalty == "l1" else 0.0
                exact_logistic_loo(row, model, X, t, penalty, np.full(p, 1.0 / C), intercept,
                                   checks, None)
            peers.append(row)

        measurement = measure(lambda: our_logistic(penalty, X, y))
        model = measurement.result
        theta = float(model.hyperparameters[0])
        flag = "" if model.within_tolerance else " ‡"
        row = Row(name, f"ours {penalty}", measurement,
                  peer_a=ratio(measurement, peers[0].measurement) if peers else "",
                  peer_b=ratio(measurement, peers[1].measurement) if len(peers) > 1 else "",
                  chosen=f"θ = {theta:.4g}{flag}")
        if with_loo:
            # theta^2 weighs the weights of unit-norm centred columns:
            # theta^2 ||w~||^2 / 2 (l2), theta^2 ||w~||_1 (l1), w~_j = w_j * norm_j.
            per_column = theta * theta * (norms ** 2 if penalty == "l2" else norms)
            exact_logistic_loo(row, model, X, t, penalty, per_column, 0.0, checks, 1e-3)
        rows.append(row)
        if penalty in native_penalties and data_path is not None:
            rows.append(native_row(native, checks, row, f"logistic-{penalty}", data_path, "θ",
                                   theta))
        rows.extend(peers)
    return rows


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
        f"scikit-learn {sklearn.__version__}",
        f"- environment: {variables}",
        *blas_description(),
    ]


COLUMNS = ["data", "fit", "runs", "median s", "÷ peer A", "÷ peer B", "÷ QR", "Python ÷ native",
           "chosen", "LOO error"]

LEGEND = [
    "- Ridge rows: peer A is RidgeCV with its default alphas (0.1, 1, 10), peer B RidgeCV with 200 "
    "alphas log-spaced from 1e-6 to 1e6; ÷ QR is the fit time over one numpy QR of the same X; "
    "the LOO error is the leave-one-out mean squared error.",
    "- Logistic rows: peer A is LogisticRegressionCV with 10 values of C, peer B with 100 (5 folds, "
    "log-loss scoring; l2 with lbfgs, l1 with liblinear); the LOO error is the exact "
    "leave-one-out log-loss.",
    "- Python ÷ native: the Python fit call (conversion of X and y included) over the native fit "
    "alone. † the peer warned that its solver did not converge; ‡ our search stopped outside its "
    "tolerance.",
]


def table_lines(rows):
    def cells(row):
        m = row.measurement
        return [row.data, row.fit, str(m.runs), f"{m.seconds:.4g}", row.peer_a, row.peer_b,
                row.qr, row.native, row.chosen, row.loo or "—"]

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
    arguments = parser.parse_args()
    native = None
    if arguments.native is not None and arguments.native.exists():
        native = NativeTimer(arguments.native)
    else:
        print("native_fit_timing not given or not built: no native timings", file=sys.stderr)

    load_before = os.getloadavg()[0]
    began = time.perf_counter()
    checks = Checks()
    rows = []

    X, y = load_diabetes()
    ridge_refit_checks(X, y, checks)
    rows += ridge_rows("diabetes 442×10", X, y, native, ["loocv", "gcv"], checks)
    X, y = synthetic_regression(20000, 100, seed=1)
    rows += ridge_rows("synthetic 20000×100", X, y, native, ["gcv"], checks)
    X, y = synthetic_regression(100000, 200, seed=2)
    rows += ridge_rows("synthetic 100000×200", X, y, native, [], checks)
    del X, y

    X, y = load_breast_cancer()
    rows += logistic_rows("breast cancer 569×30", X, y, True, {"l2": [10, 100], "l1": [10]},
                          native, ["l2", "l1"], checks)
    X, y = synthetic_classification(20000, 100, seed=3)
    # No l1 peer here: liblinear takes over a minute for 10 values of C.
    rows += logistic_rows("synthetic 20000×100", X, y, False, {"l2": [10, 100], "l1": []},
                          native, ["l2"], checks)

    elapsed = time.perf_counter() - began
    report = "\n".join([*environment_lines(load_before, os.getloadavg()[0]),
                        f"- the whole benchmark took {elapsed:.0f} s", "",
                        *LEGEND, "", *table_lines(rows), "", "Checks:", *checks.lines])
    print(report)
    if arguments.update_readme is not None:
        update_readme(arguments.update_readme, report)
    if checks.failed:
        sys.exit("a check failed")


if __name__ == "__main__":
    main()
