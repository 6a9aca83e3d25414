"""Allocations that fail under an address-space limit become MemoryError.

A prediction of 2**27 rows for a model without feature columns costs
nothing to convert but a gibibyte or more for its output and scratch; a
target warper's methods and make_warper allocate as much again as their
input. Under a limit below that, each call must raise MemoryError naming
what it could not allocate, where a failed allocation once ended the
process, and the object must answer as before once the limit is lifted.

Each case runs in an interpreter of its own (it lowers the process's
address-space limit), with a time limit. Run as a script, this file runs one
case and prints what happened as JSON.
"""

import json
import resource
import sys

import numpy as np
import pytest

from case_runner import run_case_script
from conftest import needs_bad_alloc

MEBIBYTE = 2**20
PREDICTION_ROWS = 2**27  # a gibibyte of doubles
WARPER_VALUES = 2**22  # 32 MiB of doubles

MODELS = {
    "ridge": ("RidgeRegressionModel", False),
    "logistic": ("LogisticRegressionModel", True),
    "warped": ("WarpedLinearRegressionModel", False),
}


def fitted_without_feature_columns(model_name):
    import velmora_impl
    constructor, labels = MODELS[model_name]
    rng = np.random.default_rng(3)
    y = (rng.random(40) < 0.5).astype(float) if labels else rng.normal(size=40)
    model = getattr(velmora_impl, constructor)()
    model.fit(np.zeros((40, 0)), y)
    return model


def address_space_in_use():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize")


def under_address_space_limit(headroom, call):
    """Runs call() with the address space limited to what is in use plus
    `headroom` bytes."""
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space_in_use() + headroom, hard))
    try:
        return call()
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


# Each case makes (the call under the limit, a small call whose answer must
# be the same before and after it).

def prediction_case(model_name, method):
    model = fitted_without_feature_columns(model_name)
    X = np.zeros((PREDICTION_ROWS, 0))
    return (lambda: getattr(model, method)(X),
            lambda: repr(getattr(model, method)(np.zeros((3, 0)))))


def warper_case(method):
    target_warper = fitted_without_feature_columns("warped").warper
    values = np.linspace(-1.0, 1.0, WARPER_VALUES)
    return (lambda: getattr(target_warper, method)(values),
            lambda: repr(getattr(target_warper, method)([0.5, -0.2])))


def make_warper_case():
    model = fitted_without_feature_columns("warped")
    y = np.linspace(1.0, 2.0, WARPER_VALUES)
    theta = [1.0, 1.0, 0.0]
    return (lambda: model.make_warper(theta, y),
            lambda: repr(model.make_warper(theta, [1.0, 1.5, 2.0]).compute_latent([1.2])))


# (case, what is called, address space left free for the call, the message)
CASES = [
    ("ridge predict", lambda: prediction_case("ridge", "predict"), 512 * MEBIBYTE,
     f"out of memory for the predictions of {PREDICTION_ROWS} rows"),
    ("logistic predict_proba", lambda: prediction_case("logistic", "predict_proba"),
     512 * MEBIBYTE, f"out of memory for the probabilities of {PREDICTION_ROWS} rows"),
    ("logistic predict", lambda: prediction_case("logistic", "predict"), 512 * MEBIBYTE,
     f"out of memory for the labels of {PREDICTION_ROWS} rows"),
    ("warped predict", lambda: prediction_case("warped", "predict"), 512 * MEBIBYTE,
     f"out of memory for the predictions of {PREDICTION_ROWS} rows"),
    ("warped predict_latent_with_stddev",
     lambda: prediction_case("warped", "predict_latent_with_stddev"), 512 * MEBIBYTE,
     f"out of memory for the latent predictions of {PREDICTION_ROWS} rows"),
    # Room for the converted input but not for the output.
    ("warper compute_latent", lambda: warper_case("compute_latent"), 48 * MEBIBYTE,
     f"out of memory for the latent values of {WARPER_VALUES} targets"),
    ("warper compute_latent_with_derivative",
     lambda: warper_case("compute_latent_with_derivative"), 48 * MEBIBYTE,
     f"out of memory for the latent values and derivatives of {WARPER_VALUES} targets"),
    ("warper invert", lambda: warper_case("invert"), 48 * MEBIBYTE,
     f"out of memory for the targets of {WARPER_VALUES} latent values"),
    ("make_warper", make_warper_case, 48 * MEBIBYTE,
     f"out of memory for a warper of {WARPER_VALUES} targets"),
]


def run_case(case_name):
    _, make, headroom, _ = next(case for case in CASES if case[0] == case_name)
    call, answer = make()
    before = answer()
    try:
        under_address_space_limit(headroom, call)
        report = {"outcome": "returned"}
    except Exception as error:
        report = {"outcome": "raised", "type": type(error).__name__, "message": str(error)}
    report["kept"] = answer() == before
    return report


def run_in_subprocess(*arguments):
    return run_case_script(__file__, *arguments)


@needs_bad_alloc
@pytest.mark.parametrize("case_name,message", [(case[0], case[3]) for case in CASES],
                         ids=[case[0] for case in CASES])
def test_failed_allocation_is_a_memory_error(case_name, message):
    report = run_in_subprocess(case_name)
    assert report == {"outcome": "raised", "type": "MemoryError", "message": message,
                      "kept": True}


if __name__ == "__main__":
    print(json.dumps(run_case(sys.argv[1])))
