"""Soak test: many fit and predict cycles of every model with its callbacks.

Not part of `make test`; run it with `make soak`. Resident memory must stay
flat once the interpreter has warmed up, and the callbacks and data must hold
as many references at the end as at the start.
"""

import gc
import sys

import numpy as np
import pytest

import velmora_impl

CYCLES = 10000
WARM_UP_CYCLES = 500
# A leak of one small array per cycle would be megabytes over the cycles.
ALLOWED_GROWTH_KIB = 512


class CallbackError(Exception):
    pass


def resident_memory_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS in /proc/self/status")


def problem(labels):
    rng = np.random.default_rng(23)
    X = rng.normal(size=(60, 3)) * [1.0, 2.0, 0.5]
    eta = X @ [1.0, -0.5, 2.0]
    if labels:
        y = np.where(rng.random(60) < 1.0 / (1.0 + np.exp(-eta)), 1.0, 0.0)
    else:
        y = eta + 1.0 + 0.3 * rng.normal(size=60)
    return X, y


def init0(n):
    return [0.5] * n


def grouper(X, y):
    return [0, 1, 1]


def raising_init0(n):
    raise CallbackError("init0 refuses")


def with_grouper(model_type):
    return lambda init0: model_type(init0=init0, grouper=grouper)


# (model name, maker from an init0, whether the target holds labels,
# prediction methods, properties); the warped model takes no grouper.
MODELS = [
    ("ridge", with_grouper(velmora_impl.RidgeRegressionModel), False, ("predict",),
     ("weights", "regularization", "within_tolerance")),
    ("logistic", with_grouper(velmora_impl.LogisticRegressionModel), True,
     ("predict", "predict_proba"), ("weights", "hyperparameters", "within_tolerance")),
    ("warped", lambda init0: velmora_impl.WarpedLinearRegressionModel(init0=init0), False,
     ("predict", "predict_latent_with_stddev"),
     ("regressors", "noise_variance", "warper", "within_tolerance")),
]


def cycle(make, X, y, methods, properties):
    """One fit with the callbacks, its predictions and properties, a fit
    refused for its data and one whose init0 raises."""
    model = make(init0)
    model.fit(X, y)
    for method in methods:
        getattr(model, method)(X)
    for name in properties:
        getattr(model, name)
    with pytest.raises(RuntimeError):
        model.fit(X[:-1], y)
    failing = make(raising_init0)
    with pytest.raises(CallbackError):
        failing.fit(X, y)


@pytest.mark.parametrize("name,make,labels,methods,properties", MODELS,
                         ids=[m[0] for m in MODELS])
def test_memory_and_references_stay_flat(name, make, labels, methods, properties):
    X, y = problem(labels)
    watched = (init0, grouper, raising_init0, X, y)
    references = [sys.getrefcount(item) for item in watched]

    for _ in range(WARM_UP_CYCLES):
        cycle(make, X, y, methods, properties)
    gc.collect()
    before = resident_memory_kib()
    for _ in range(CYCLES - WARM_UP_CYCLES):
        cycle(make, X, y, methods, properties)
    gc.collect()
    growth = resident_memory_kib() - before

    assert growth < ALLOWED_GROWTH_KIB, f"resident memory grew by {growth} KiB"
    assert [sys.getrefcount(item) for item in watched] == references
