"""The models and the cycle collector.

A model keeps its callbacks (init0, grouper, the full-option constructors'
optimizer_initializer), so an object that keeps a model whose callback is one
of its own methods is a reference cycle. The collector must see the
callbacks through the model, free such cycles, leave a model it has cleared
safe to use, and free nothing that a running fit still uses.
"""

import gc
import sys
import tracemalloc
import weakref

import numpy as np
import pytest

import _velmora_bridge_test as bridge
import velmora_impl

RELEASED = "^the model's callbacks were released by the garbage collector$"

# Each owner keeps a cache of this many doubles, as the estimators that
# show the fault do, so that a kept owner is plain in the traced memory.
CACHE_SIZE = 10**6


def regression_data():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(30, 3))
    return X, X @ [1.0, -2.0, 0.5] + 0.3 * rng.normal(size=30)


def classification_data():
    X, y = regression_data()
    return X, (y > 0).astype(float)


def warped_data():
    X, y = regression_data()
    return X, np.exp(0.3 * y)


class Case:
    """A model maker, the keyword of the callback under test and its data."""

    def __init__(self, make, keyword, data):
        self.make = make
        self.keyword = keyword
        self.data = data

    @property
    def model_type(self):
        return type(self.make())


CASES = {
    "ridge init0": Case(velmora_impl.RidgeRegressionModel, "init0", regression_data),
    "ridge grouper": Case(velmora_impl.RidgeRegressionModel, "grouper", regression_data),
    "logistic init0": Case(velmora_impl.LogisticRegressionModel, "init0", classification_data),
    "logistic grouper": Case(velmora_impl.LogisticRegressionModel, "grouper",
                             classification_data),
    "warped init0": Case(velmora_impl.WarpedLinearRegressionModel, "init0", warped_data),
    "full-option ridge initializer": Case(bridge.make_ridge_regression_model,
                                          "optimizer_initializer", regression_data),
    # Called as grouper(X, y, number of variables).
    "full-option ridge grouper": Case(bridge.make_ridge_regression_model, "grouper",
                                      regression_data),
    "full-option warped initializer": Case(bridge.make_warped_linear_regression_model,
                                           "optimizer_initializer", warped_data),
}


def start_values(n):
    return [1.0 if k % 3 == 0 else 0.5 for k in range(n)]


def callback_answer(case):
    """A callback of the case's kind that answers as a fit needs."""
    if case.keyword == "grouper":
        return lambda X, y, *count: [0] * X.shape[1]
    return start_values


class Owner:
    """Keeps a model whose callback is one of its own methods. While the
    callback runs, `during_call` (if given) runs with the owner."""

    def __init__(self, case, during_call=None):
        self.cache = np.zeros(CACHE_SIZE)
        self.during_call = during_call
        callback = self.groups if case.keyword == "grouper" else self.start
        self.model = case.make(**{case.keyword: callback})

    def start(self, n):
        self.called()
        return start_values(n)

    def groups(self, X, y, *count):
        self.called()
        return [k % 2 for k in range(X.shape[1])]

    def called(self):
        if self.during_call is not None:
            self.during_call(self)
        assert self.cache.shape == (CACHE_SIZE,)

    def fit(self, X, y):
        model = self.model
        model.fit(X, y)
        return fitted_values(model, X)


def fitted_values(model, X):
    if hasattr(model, "predict_proba"):
        return model.weights, model.hyperparameters, model.predict_proba(X)
    if hasattr(model, "regressors"):
        return model.regressors, model.noise_variance, model.warper.parameters, model.predict(X)
    return model.weights, model.regularization, model.predict(X)


def assert_same_fit(actual, expected):
    assert len(actual) == len(expected)
    for a, e in zip(actual, expected):
        np.testing.assert_array_equal(a, e)


def type_references(model_type):
    # Every instance holds one. Counted outside assert statements, whose
    # rewriting keeps references.
    return sys.getrefcount(model_type)


def assert_owner_and_model_are_freed(case, use):
    """Makes an owner of the case, lets `use` work with it and drops it: after
    a collection the owner and its model are gone."""
    model_type = case.model_type
    before = type_references(model_type)
    owner = Owner(case)
    use(owner, *case.data())
    owner_is_alive = weakref.ref(owner)
    del owner
    gc.collect()
    assert owner_is_alive() is None
    after = type_references(model_type)
    assert after == before


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_an_owner_in_a_cycle_with_its_fitted_model_is_freed(case):
    assert_owner_and_model_are_freed(case, Owner.fit)


def test_an_owner_that_also_keeps_the_warper_and_an_objective_is_freed():
    def fit_and_keep_the_warper_and_an_objective(owner, X, y):
        owner.fit(X, y)
        owner.warper = owner.model.warper
        owner.objective = owner.model.make_objective(X, y)
        owner.objective.compute_value(start_values(3))
        # They hold no Python objects, so the collector does not track them;
        # kept by the owner, they go with its cycle.
        assert not gc.is_tracked(owner.warper) and not gc.is_tracked(owner.objective)

    assert_owner_and_model_are_freed(Case(bridge.WarpedLinearRegressionModel, "init0", warped_data),
                                     fit_and_keep_the_warper_and_an_objective)


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_memory_stays_flat_over_repeated_cycles(case):
    X, y = case.data()
    gc.collect()
    tracemalloc.start()
    try:
        baseline = tracemalloc.get_traced_memory()[0]
        for _ in range(20):
            Owner(case).fit(X, y)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - baseline
    finally:
        tracemalloc.stop()
    # Less than the cache of one owner: none of the 20 is kept.
    assert grown < CACHE_SIZE * 8


MAKERS_AND_CALLBACKS = {
    "ridge": (velmora_impl.RidgeRegressionModel, ["init0", "grouper"]),
    "logistic": (velmora_impl.LogisticRegressionModel, ["init0", "grouper"]),
    "warped": (velmora_impl.WarpedLinearRegressionModel, ["init0"]),
    "full-option ridge": (bridge.make_ridge_regression_model, ["optimizer_initializer",
                                                                "grouper"]),
    "full-option warped": (bridge.make_warped_linear_regression_model,
                           ["optimizer_initializer"]),
}


def distinct_callables(keywords):
    return {keyword: (lambda *arguments: None) for keyword in keywords}


@pytest.mark.parametrize("make,keywords", MAKERS_AND_CALLBACKS.values(),
                         ids=MAKERS_AND_CALLBACKS.keys())
def test_the_collector_sees_every_callback_once_and_the_type(make, keywords):
    callbacks = distinct_callables(keywords)
    model = make(**callbacks)
    assert gc.is_tracked(model)
    referents = gc.get_referents(model)
    # Each once: a reference seen twice would make the collector free an
    # object that is still in use.
    assert sorted(map(id, referents)) == sorted(map(id, [type(model), *callbacks.values()]))


@pytest.mark.parametrize("make", [velmora_impl.RidgeRegressionModel,
                                  velmora_impl.LogisticRegressionModel,
                                  velmora_impl.WarpedLinearRegressionModel])
def test_without_callbacks_the_collector_sees_only_the_type(make):
    model = make()
    assert gc.get_referents(model) == [type(model)]


def test_a_given_none_is_seen_as_the_callback_it_stands_for():
    # The full-option ridge constructor keeps a given None as its grouper and
    # initializer; it fails only when called.
    model = bridge.make_ridge_regression_model(grouper=None, optimizer_initializer=None)
    assert gc.get_referents(model).count(None) == 2


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_a_cleared_model_refuses_to_fit_and_keeps_its_fitted_model(case):
    X, y = case.data()
    callback = callback_answer(case)
    model = case.make(**{case.keyword: callback})
    model.fit(X, y)
    fitted = fitted_values(model, X)
    references = sys.getrefcount(callback)

    bridge.clear_instance(model)
    after_clear = sys.getrefcount(callback)
    assert after_clear == references - 1
    assert gc.get_referents(model) == [type(model)]
    with pytest.raises(RuntimeError, match=RELEASED):
        model.fit(X, y)
    # The failed fit keeps the fitted model, as every failed fit does.
    assert_same_fit(fitted_values(model, X), fitted)
    bridge.clear_instance(model)
    with pytest.raises(RuntimeError, match=RELEASED):
        model.fit(X, y)


@pytest.mark.parametrize("make,data", [
    (velmora_impl.RidgeRegressionModel, regression_data),
    (velmora_impl.LogisticRegressionModel, classification_data),
    (velmora_impl.WarpedLinearRegressionModel, warped_data),
])
def test_clearing_a_model_without_callbacks_changes_nothing(make, data):
    X, y = data()
    model = make()
    model.fit(X, y)
    fitted = fitted_values(model, X)
    bridge.clear_instance(model)
    model.fit(X, y)
    assert_same_fit(fitted_values(model, X), fitted)


def drop_the_owner_and_collect(holder):
    def during_call(owner):
        holder.clear()  # the last reference to the owner outside the cycle
        gc.collect()
    return during_call


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_a_collection_inside_a_callback_leaves_the_fit_correct(case):
    X, y = case.data()
    expected = Owner(case).fit(X, y)

    holder = []
    holder.append(Owner(case, drop_the_owner_and_collect(holder)))
    owner_is_alive = weakref.ref(holder[0])
    # While the callback collects, only the running calls keep the owner and
    # its model from being garbage.
    actual = holder[0].fit(X, y)
    assert not holder
    assert_same_fit(actual, expected)
    gc.collect()
    assert owner_is_alive() is None


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_a_clear_inside_a_callback_frees_nothing_the_fit_still_uses(case):
    # Each of these fits calls its callback once.
    X, y = case.data()
    answer = callback_answer(case)
    expected = case.make(**{case.keyword: answer})
    expected.fit(X, y)

    def clearing(*arguments):
        # The model holds the only reference to this callback, and drops it.
        bridge.clear_instance(model)
        return answer(*arguments)

    model = case.make(**{case.keyword: clearing})
    del clearing
    model.fit(X, y)
    assert_same_fit(fitted_values(model, X), fitted_values(expected, X))


@pytest.mark.parametrize("make,data", [
    (velmora_impl.RidgeRegressionModel, regression_data),
    (velmora_impl.LogisticRegressionModel, classification_data),
])
def test_after_a_clear_inside_the_grouper_the_fit_cannot_call_init0(make, data):
    X, y = data()

    def clearing(X, y):
        bridge.clear_instance(model)
        return [0] * X.shape[1]

    model = make(init0=start_values, grouper=clearing)
    with pytest.raises(RuntimeError, match=RELEASED):
        model.fit(X, y)
    with pytest.raises(RuntimeError, match="^model not fit$"):
        model.predict(X)
