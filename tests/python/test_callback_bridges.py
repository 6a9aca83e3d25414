"""The bridges through which the models call init0 and grouper."""

import math
import sys

import numpy as np
import pytest

import _velmora_bridge_test as bridge
from callback_helpers import CallbackError


def test_initializer_is_called_with_an_integer_and_fills_the_point():
    calls = []

    def init0(n):
        calls.append(n)
        return [0.5 * k for k in range(n)]

    assert bridge.call_initializer(init0, 4).tolist() == [0.0, 0.5, 1.0, 1.5]
    assert calls == [4]
    assert type(calls[0]) is int


@pytest.mark.parametrize("answer", [
    lambda n: [1.0] * n,
    lambda n: tuple([1.0] * n),
    lambda n: np.ones(n),
    lambda n: range(1, n + 1),
])
def test_initializer_accepts_any_sized_collection(answer):
    assert bridge.call_initializer(answer, 1).tolist() == [1.0]


def test_initializer_of_no_values():
    assert bridge.call_initializer(lambda n: [], 0).tolist() == []


def with_string_at(count, position):
    values = [0.0] * count
    values[position] = "a"
    return values


def raise_callback_error(n):
    raise CallbackError(n)


INITIALIZER_ERRORS = [
    ("one value too many", lambda n: [0.0] * (n + 1), RuntimeError,
     "^initialization incorrect size$"),
    ("one value too few", lambda n: [0.0] * (n - 1), RuntimeError,
     "^initialization incorrect size$"),
    ("generator", lambda n: (0.0 for _ in range(n)), TypeError, "^not an iterable$"),
    ("not numbers", lambda n: ["a"] * n, TypeError, "must be real number"),
    # The items of an answer of the wrong length are read before its length
    # is refused.
    ("one value too many, not numbers", lambda n: ["a"] * (n + 1), TypeError,
     "must be real number"),
    # Read through a run of 512 values at a time: the one that is no number
    # ends a run, or the answer.
    *[(f"too many values, value {k} not a number", lambda n, k=k: with_string_at(1300, k),
       TypeError, "must be real number") for k in (511, 1023, 1299)],
    ("no length", lambda n: 1.0, TypeError, "has no len"),
    ("callable raises", raise_callback_error, CallbackError, "3"),
    ("not callable", 17, AttributeError, "__call__"),
]


@pytest.mark.parametrize("name,init0,error,message", INITIALIZER_ERRORS,
                         ids=[c[0] for c in INITIALIZER_ERRORS])
def test_initializer_refusals(name, init0, error, message):
    with pytest.raises(error, match=message):
        bridge.call_initializer(init0, 3)


def test_initializer_exception_passes_unchanged():
    raised = CallbackError("from init0")

    def init0(n):
        raise raised

    with pytest.raises(CallbackError) as caught:
        bridge.call_initializer(init0, 2)
    assert caught.value is raised


def test_initializer_copies_share_the_callable():
    def init0(n):
        return [0.0] * n

    # Stored once: one reference; copied: two; both gone: none left.
    assert bridge.initializer_reference_counts(init0) == (1, 2, 0)


@pytest.mark.parametrize("make_answer", [
    lambda n: [0.0] * n,
    lambda n: [0.0] * (n + 1),
    lambda n: (0.0 for _ in range(n)),
])
def test_initializer_keeps_reference_counts(make_answer):
    answer = make_answer(2)

    def init0(n):
        return answer

    before = (sys.getrefcount(init0), sys.getrefcount(answer))
    for _ in range(3):
        try:
            bridge.call_initializer(init0, 2)
        except (RuntimeError, TypeError):
            pass
    after = (sys.getrefcount(init0), sys.getrefcount(answer))
    assert after == before


RIDGE_GROUPINGS = [
    ("two groups", [0, 1, 1, 0], (0, 1, 1, 0)),
    ("ids in any order", [2, 0, 1, 1], (2, 0, 1, 1)),
    ("one group", [0, 0, 0], (0, 0, 0)),
    ("fractional ids truncated", [0.9, 1.7], (0, 1)),
    ("truncated toward zero", [-0.5, 1], (0, 1)),
    ("numpy answer", np.array([1.0, 0.0]), (1, 0)),
    ("no variables", [], ()),
]


@pytest.mark.parametrize("name,ids,expected", RIDGE_GROUPINGS, ids=[c[0] for c in RIDGE_GROUPINGS])
def test_ridge_grouper_accepts_consecutive_ids(name, ids, expected):
    assert bridge.call_ridge_grouper(lambda X, y: ids, None, None, len(expected), False) == expected


RIDGE_REFUSALS = [
    ("not starting at 0", [1, 2], 2, "^variable groupings not correct$"),
    ("gap", [0, 2], 2, "^variable groupings not correct$"),
    ("fixed id", [0, -1], 2, "^variable groupings not correct$"),
    ("negative id", [0, -2], 2, "^variable groupings not correct$"),
    ("not a number", [0, math.nan], 2, "^variable groupings not correct$"),
    ("beyond 64 bits", [0, 1e300], 2, "^variable groupings not correct$"),
    ("below 64 bits", [0, -1e300], 2, "^variable groupings not correct$"),
    ("too few ids", [0, 1, 1], 4, "^variable groupings not sized correct$"),
    ("too many ids", [0, 1, 1], 2, "^variable groupings not sized correct$"),
]


@pytest.mark.parametrize("name,ids,n,message", RIDGE_REFUSALS, ids=[c[0] for c in RIDGE_REFUSALS])
def test_ridge_grouper_refusals(name, ids, n, message):
    with pytest.raises(RuntimeError, match=message):
        bridge.call_ridge_grouper(lambda X, y: ids, None, None, n, False)


def test_ridge_grouper_answer_of_the_wrong_length_is_read_before_it_is_refused():
    with pytest.raises(TypeError, match="must be real number"):
        bridge.call_ridge_grouper(lambda X, y: [0, "a", 1], None, None, 2, False)


def test_grouper_receives_the_objects_given_to_fit():
    X = np.ones((2, 3))
    y = [1.0, 2.0]
    seen = []

    def grouper(*arguments):
        seen.append(arguments)
        return [0, 0, 0]

    bridge.call_ridge_grouper(grouper, X, y, 3, False)
    bridge.call_ridge_grouper(grouper, X, y, 3, True)
    bridge.call_logistic_grouper(grouper, X, y)
    bridge.variable_groups(grouper, X, y, 3)
    assert [len(arguments) for arguments in seen] == [2, 3, 2, 2]
    assert all(arguments[0] is X and arguments[1] is y for arguments in seen)
    assert seen[1][2] == 3 and type(seen[1][2]) is int


LOGISTIC_GROUPINGS = [
    ("fixed variable", [0, -1], [0, 0.0]),
    ("fixed first", [-1, 0, 0], [0.0, 0, 0]),
    ("all fixed", [-1, -1], [0.0, 0.0]),
    ("two groups", [0, 1, 0], [0, 1, 0]),
    ("fractional ids truncated", [0.9, 1.7], [0, 1]),
    ("empty answer", [], []),
]


@pytest.mark.parametrize("name,ids,expected", LOGISTIC_GROUPINGS,
                         ids=[c[0] for c in LOGISTIC_GROUPINGS])
def test_logistic_groups(name, ids, expected):
    groups = bridge.variable_groups(lambda X, y: ids, None, None, len(ids))
    assert groups == expected
    # A group index is an int, a fixed hyperparameter value a float.
    assert [type(g) for g in groups] == [type(e) for e in expected]


@pytest.mark.parametrize("ids", [[1, 2, 2], [0, 2], [-2, 0], [0, math.nan], [0, 1e300]])
def test_logistic_groups_refused(ids):
    with pytest.raises(RuntimeError, match="^variable groupings not correct$"):
        bridge.variable_groups(lambda X, y: ids, None, None, len(ids))


def test_without_a_grouper_the_answer_is_empty():
    assert bridge.variable_groups(None, None, None, 2) == []
    values, allocated = bridge.call_logistic_grouper(None, None, None)
    assert values.shape == (0,) and not allocated


def test_logistic_grouper_answer_is_converted_unchanged():
    values, _ = bridge.call_logistic_grouper(lambda X, y: (0.5, -1, 3), None, None)
    assert values.tolist() == [0.5, -1.0, 3.0]


@pytest.mark.parametrize("call", [
    lambda g: bridge.call_ridge_grouper(g, None, None, 2, False),
    lambda g: bridge.call_logistic_grouper(g, None, None),
    lambda g: bridge.variable_groups(g, None, None, 2),
])
def test_grouper_errors_pass_unchanged(call):
    raised = CallbackError("from grouper")

    def failing(*arguments):
        raise raised

    with pytest.raises(CallbackError) as caught:
        call(failing)
    assert caught.value is raised
    with pytest.raises(TypeError, match="^not an iterable$"):
        call(lambda *arguments: (g for g in [0, 0]))
    with pytest.raises(AttributeError, match="__call__"):
        call(3)


@pytest.mark.parametrize("ids", [[0, 1], [0, 2], [0, 1, 2], (g for g in [0, 1])])
def test_groupers_keep_reference_counts(ids):
    X = np.ones((2, 2))
    y = [float("1.5"), float("2.5")]

    def grouper(*arguments):
        return ids

    before = [sys.getrefcount(o) for o in (grouper, X, y, ids)]
    for call in (lambda: bridge.call_ridge_grouper(grouper, X, y, 2, True),
                 lambda: bridge.call_logistic_grouper(grouper, X, y),
                 lambda: bridge.variable_groups(grouper, X, y, 2)):
        for _ in range(2):
            try:
                call()
            except (RuntimeError, TypeError):
                pass
    after = [sys.getrefcount(o) for o in (grouper, X, y, ids)]
    assert after == before
