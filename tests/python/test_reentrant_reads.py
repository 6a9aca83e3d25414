"""Reading a model while Python code run by the read refits that model.

Building a numpy result calls numpy.zeros, and assigns it item by item
where the result exports no buffer; converting a prediction's X calls into
the interpreter once per row and item. Any of those calls may run a cycle
collection, whose callbacks may refit the very model being read, and X's own
iteration may do the same. The read must then answer from the model as it
was before the refit or as it is after it, never from freed memory (a plain
build may not show that; AddressSanitizer does).

Each case runs in an interpreter of its own (it changes the collector's
settings), with a time limit. Run as a script, this file runs one case and
prints what happened as JSON.
"""

import gc
import json
import sys

import numpy as np
import pytest

from case_runner import run_case_script


def data(columns, labels, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(60, columns))
    eta = X @ np.linspace(1.0, -1.0, columns)
    y = (eta > 0).astype(float) if labels else np.exp(0.3 * eta) + 0.1 * rng.normal(size=60)
    return X, y


MODELS = {
    # (constructor keywords, whether the targets are labels)
    "ridge": ("RidgeRegressionModel", dict(score="loocv"), False),
    "logistic": ("LogisticRegressionModel", dict(penalty="elasticnet"), True),
    "warped": ("WarpedLinearRegressionModel", dict(num_steps=2), False),
}

# (model, what is read, how the model is refit while it is read): every
# array property, and every prediction method, whose X is converted while
# the model may change under it. "collection": by a collection that starts
# inside numpy.zeros; "assignment": by the first item assignment into a
# result that numpy.zeros hands back without a buffer.
CASES = [
    ("ridge", "weights", "collection"),
    ("ridge", "regularization", "collection"),
    ("ridge", "regularization_groups", "collection"),
    ("ridge", "predict", "iteration"),
    ("logistic", "weights", "collection"),
    ("logistic", "hyperparameters", "collection"),
    ("logistic", "predict_proba", "iteration"),
    ("logistic", "predict", "iteration"),
    ("warped", "regressors", "collection"),
    ("warped", "predict", "iteration"),
    ("warped", "predict_latent_with_stddev", "iteration"),
    ("ridge", "regularization", "assignment"),
    ("logistic", "hyperparameters", "assignment"),
    ("warped", "regressors", "assignment"),
]


class RefittingRows:
    """X for a prediction: iterating it refits the model first."""

    def __init__(self, X, refit):
        self.shape = X.shape
        self.X = X
        self.refit = refit

    def __iter__(self):
        self.refit()
        return iter(self.X)


def outcome(read):
    try:
        result = read()
    except Exception as error:
        return {"raised": [type(error).__name__, str(error)]}
    arrays = result if isinstance(result, tuple) else (result,)
    return {"values": [array.tolist() for array in arrays]}


def read_during_collection(model, member, refit):
    """The property, read while a collection that starts inside numpy.zeros
    refits the model. Filling the result through its buffer allocates nothing
    that the collector counts, so the collection is started there."""
    real_zeros = np.zeros
    reading = [False]

    def zeros(*arguments, **keywords):
        if reading[0]:
            gc.collect()
        return real_zeros(*arguments, **keywords)

    def on_collection(phase, info):
        if phase == "start" and reading[0]:
            refit()

    gc.callbacks.append(on_collection)
    np.zeros = zeros
    try:
        reading[0] = True
        return getattr(model, member)
    finally:
        reading[0] = False
        np.zeros = real_zeros
        gc.callbacks.remove(on_collection)


class RefittingResult:
    """What numpy.zeros hands back in place of an array: it exports no
    buffer, so the result is assigned item by item, and the first
    assignment refits the model."""

    def __init__(self, array, refit):
        self.array = array
        self.refit = refit

    def __setitem__(self, key, value):
        self.refit()
        self.array[key] = value


def read_with_assignment(model, member, refit):
    real_zeros = np.zeros
    np.zeros = lambda shape: RefittingResult(real_zeros(shape), refit)
    try:
        return getattr(model, member)
    finally:
        np.zeros = real_zeros


def run_case(model_name, member, reentry):
    import velmora_impl
    constructor, keywords, labels = MODELS[model_name]
    make = lambda: getattr(velmora_impl, constructor)(**keywords)
    # The model is read after fitting on A and refit on B, which has other
    # columns, so every array of the fitted model is replaced.
    XA, yA = data(6, labels, seed=1)
    XB, yB = data(3, labels, seed=2)

    def read(model, X):
        if callable(getattr(type(model), member, None)):
            return outcome(lambda: getattr(model, member)(X))
        return outcome(lambda: getattr(model, member))

    model = make()
    model.fit(XA, yA)
    old = read(model, XA)
    fitted_on_b = make()
    fitted_on_b.fit(XB, yB)
    new = read(fitted_on_b, XA)

    refits = []

    def refit_once():
        if not refits:
            refits.append(True)
            model.fit(XB, yB)

    if reentry == "collection":
        value = read_during_collection(model, member, refit_once)
        answer = {"values": [value.tolist()]}
    elif reentry == "assignment":
        value = read_with_assignment(model, member, refit_once)
        answer = {"values": [value.array.tolist()]}
    else:
        answer = read(model, RefittingRows(XA, refit_once))
    return {"answer": answer, "old": old, "new": new, "refitted": bool(refits),
            "after": read(model, XA)}


def run_in_subprocess(*arguments):
    return run_case_script(__file__, *arguments)


@pytest.mark.parametrize("model_name,member,reentry", CASES,
                         ids=[f"{model}-{member}" for model, member, _ in CASES])
def test_read_answers_from_the_model_before_or_after_the_refit(model_name, member, reentry):
    report = run_in_subprocess(model_name, member, reentry)
    assert report["refitted"], "the refit did not run during the read"
    assert report["old"] != report["new"]
    assert report["answer"] in (report["old"], report["new"]), report["answer"]
    # The refit took effect.
    assert report["after"] == report["new"]


if __name__ == "__main__":
    print(json.dumps(run_case(*sys.argv[1:])))
