"""Results written in one pass through their buffer, against item by item.

Every numpy result is made by numpy.zeros. Where what numpy.zeros hands back
exports a writable, C-contiguous, native float64 buffer of the requested
shape, the values are written through it in one pass, with no item
assignment; anything else is filled by item assignment, column by column,
as before. Either way the result holds the same bytes.

numpy.zeros is replaced by stand-ins for these cases, so they run in an
interpreter of their own: run as a script, this file builds every result of
the table below once per kind of stand-in and prints what each gave as JSON.
"""

import functools
import json

import numpy as np
import pytest

from case_runner import run_case_script


def from_bits(*patterns):
    return np.array(patterns, dtype=np.uint64).view(np.float64)


# Zeros of both signs, subnormals, infinities, NaNs with payloads and signs
# (a signalling one among them) and the extremes.
SPECIAL_VALUES = from_bits(
    0x0000000000000000, 0x8000000000000000, 0x0000000000000001, 0x800FFFFFFFFFFFFF,
    0x7FF0000000000000, 0xFFF0000000000000, 0x7FF8000000000123, 0xFFF80000DEADBEEF,
    0x7FF0000000000001, 0x7FEFFFFFFFFFFFFF, 0x0010000000000000)


def values(count, seed):
    """`count` doubles of every magnitude, every third one a special value."""
    rng = np.random.default_rng(seed)
    result = rng.normal(size=count) * 10.0 ** rng.integers(-300, 300, size=count)
    every_third = result[::3]
    every_third[:] = np.resize(SPECIAL_VALUES, len(every_third))
    return result


VECTOR_SIZES = [0, 1, 2, 3, 7, 64, 1000, 4099]
MATRIX_SHAPES = [(0, 0), (0, 3), (3, 0), (1, 1), (1, 5), (5, 1), (2, 2), (3, 5), (5, 3),
                 (65, 3), (1000, 2), (37, 11)]
SYMMETRIC_SIZES = [0, 1, 2, 5, 17]


def conversion_results(bridge):
    """(name, call): the bridge's conversions over the table of shapes."""
    results = []
    for n in VECTOR_SIZES:
        x = values(n, seed=n)
        results.append((f"copied vector of {n}", lambda x=x: bridge.vector(x)))
        results.append((f"taken-over vector of {n}", lambda x=x: bridge.buffer_vector(x)))
    for rows, cols in MATRIX_SHAPES:
        matrix = values(rows * cols, seed=rows * 100 + cols).reshape(rows, cols)
        results.append((f"matrix {rows}x{cols}", lambda m=matrix: bridge.matrix_round_trip(m)))
    for rows, cols in [(0, 2), (1, 1), (4, 3), (3, 4)]:
        results.append((f"element function {rows}x{cols}",
                        lambda r=rows, c=cols: bridge.fill_order_matrix(r, c)))
    for n in SYMMETRIC_SIZES:
        lower = values(n * n, seed=1000 + n)
        results.append((f"symmetric {n}x{n}", lambda v=lower: bridge.symmetric_from_lower(v)))
    return results


@functools.cache
def fitted():
    """Models fitted once per process, and what their results are asked for."""
    import _velmora_bridge_test as bridge
    import velmora_impl

    rng = np.random.default_rng(3)
    X = rng.normal(size=(80, 4)) * [1.0, 10.0, 0.1, 1.0]
    eta = X @ [1.0, 0.1, -5.0, 0.5]
    y = np.exp(0.3 * eta) + 0.1 * rng.normal(size=80)
    ridge = velmora_impl.RidgeRegressionModel(grouping_mode="none")
    ridge.fit(X, y)
    logistic = velmora_impl.LogisticRegressionModel(penalty="elasticnet")
    logistic.fit(X, (eta > 0).astype(float))
    warped = velmora_impl.WarpedLinearRegressionModel(num_steps=2)
    warped.fit(X, y)
    return dict(
        ridge=ridge, logistic=logistic, warped=warped,
        warper=bridge.tanh_warper(2, [1.1, 0.9, -0.4, 0.6, 2.0, 0.8], y, 0.5, 2.0),
        objective=bridge.RidgeRegressionModel(grouping_mode="none").make_objective(X, y),
        X=rng.normal(size=(301, 4)), point=list(np.linspace(0.2, 1.4, 5)),
        targets=np.linspace(-3.0, 5.0, 41))


def model_results():
    """(name, call): every kind of result the model types hand back."""
    def read(what):
        return lambda: what(fitted())

    return [(name, read(what)) for name, what in [
        ("ridge predict", lambda f: f["ridge"].predict(f["X"])),
        ("ridge weights", lambda f: f["ridge"].weights),
        ("ridge regularization", lambda f: f["ridge"].regularization),
        ("ridge regularization_groups", lambda f: f["ridge"].regularization_groups),
        ("logistic predict_proba", lambda f: f["logistic"].predict_proba(f["X"])),
        ("logistic predict", lambda f: f["logistic"].predict(f["X"])),
        ("logistic weights", lambda f: f["logistic"].weights),
        ("logistic hyperparameters", lambda f: f["logistic"].hyperparameters),
        ("warped predict", lambda f: f["warped"].predict(f["X"])),
        ("warped predict_latent_with_stddev",
         lambda f: f["warped"].predict_latent_with_stddev(f["X"])),
        ("warped regressors", lambda f: f["warped"].regressors),
        ("warper parameters", lambda f: f["warper"].parameters),
        ("warper compute_latent", lambda f: f["warper"].compute_latent(f["targets"])),
        ("warper compute_latent_with_derivative",
         lambda f: f["warper"].compute_latent_with_derivative(f["targets"])),
        ("warper invert", lambda f: f["warper"].invert(f["targets"])),
        ("objective gradient", lambda f: f["objective"].compute_gradient(f["point"])),
        ("objective hessian", lambda f: f["objective"].compute_hessian(f["point"])),
    ]]


def table():
    import _velmora_bridge_test as bridge
    return conversion_results(bridge) + model_results()


class Counted(np.ndarray):
    """An array that counts the item assignments made to it; it exports its
    buffer like any ndarray."""

    assignments = 0

    def __setitem__(self, key, value):
        type(self).assignments += 1
        super().__setitem__(key, value)


class WithoutBuffer:
    """Stands in for an array: item assignment only, no buffer."""

    def __init__(self, array):
        self.array = array

    def __setitem__(self, key, value):
        Counted.assignments += 1
        np.ndarray.__setitem__(self.array, key, value)


def read_only(array):
    array.setflags(write=False)
    return array


# What each stand-in for numpy.zeros(shape) makes; the buffer ones are
# counted ndarrays, the hidden twin of each wraps the same array so that it
# exports no buffer and takes today's item-by-item way.
STAND_INS = {
    "numpy": lambda zeros, shape: zeros(shape),
    "counted": lambda zeros, shape: zeros(shape),
    "float32": lambda zeros, shape: zeros(shape, dtype=np.float32),
    "big-endian": lambda zeros, shape: zeros(shape, dtype=">f8"),
    "Fortran order": lambda zeros, shape: zeros(shape, order="F"),
    "read-only": lambda zeros, shape: read_only(zeros(shape)),
    "flattened": lambda zeros, shape: zeros(int(np.prod(shape))),
    "one more row": lambda zeros, shape: zeros((shape[0] + 1, *shape[1:])),
    "one more column": lambda zeros, shape: zeros((*shape[:-1], shape[-1] + 1)),
    "one fewer row": lambda zeros, shape: zeros((shape[0] - 1, *shape[1:])),
    "one fewer column": lambda zeros, shape: zeros((*shape[:-1], shape[-1] - 1)),
    "one more dimension": lambda zeros, shape: zeros((*shape, 2)),
}

# Stand-ins that export the memory of a plain array but claim, whatever they
# are asked for, to be what the numpy stand-in of that name is: an exporter
# that answers with less than it was asked for is not written through.
MISREPORTED = {"claims read-only": "read-only", "claims Fortran order": "Fortran order"}


def qualifies(array, shape):
    """Whether the result's buffer is written in one pass: the rule under test."""
    return (array.dtype == np.dtype("=f8") and array.flags.c_contiguous
            and array.flags.writeable and array.shape == tuple(shape))


def arrays_of(result):
    """(result, the array it holds) for each array of a result."""
    import _velmora_bridge_test as bridge
    items = result if isinstance(result, tuple) else (result,)
    return [(item, item if isinstance(item, np.ndarray) else item.array) for item in items
            if isinstance(item, (np.ndarray, WithoutBuffer, bridge._MisreportedBuffer))]


def outcome(call):
    try:
        result = call()
    except Exception as error:
        return {"raised": [type(error).__name__, str(error)]}
    described = []
    for item, array in arrays_of(result):
        described.append([type(item).__name__, str(array.dtype), list(array.shape),
                          array.tobytes(order="C").hex()])
    return {"arrays": described}


def run_table(stand_in, hidden):
    import _velmora_bridge_test as bridge
    fitted()
    # numpy's own code calls numpy.zeros too: everything but the results is
    # made before it is replaced.
    calls = table()
    real_zeros = np.zeros
    made = []

    def zeros(shape):
        claim = MISREPORTED.get(stand_in)
        array = STAND_INS["counted" if claim else stand_in](real_zeros, shape)
        if stand_in != "numpy":
            array = array.view(Counted)
        made.append(qualifies(STAND_INS[claim](real_zeros, shape) if claim else array, shape))
        if hidden:
            return WithoutBuffer(array)
        return bridge.misreported_buffer(array, claim) if claim else array

    report = {}
    np.zeros = zeros
    try:
        for name, call in calls:
            made.clear()
            Counted.assignments = 0
            result = outcome(call)
            report[name] = {"outcome": result, "assignments": Counted.assignments,
                            "qualifying": list(made)}
    finally:
        np.zeros = real_zeros
    return report


def run_every_stand_in():
    return {f"{stand_in}{' hidden' if hidden else ''}": run_table(stand_in, hidden)
            for stand_in in [*STAND_INS, *MISREPORTED] for hidden in (False, True)}


@pytest.fixture(scope="module")
def reports():
    return run_case_script(__file__)


# The names alone: nothing is built or fitted in this process.
ROWS = [name for name, _ in table()]


@pytest.mark.parametrize("row", ROWS)
def test_one_pass_fill_equals_item_by_item_fill(reports, row):
    one_pass = reports["numpy"][row]
    item_by_item = reports["numpy hidden"][row]
    arrays = one_pass["outcome"]["arrays"]
    assert arrays and all(kind == "ndarray" and dtype == "float64"
                          for kind, dtype, _, _ in arrays)
    # Same shapes and bytes; only the type of the stand-in differs.
    assert ([array[1:] for array in arrays]
            == [array[1:] for array in item_by_item["outcome"]["arrays"]])


@pytest.mark.parametrize("stand_in",
                         [name for name in [*STAND_INS, *MISREPORTED] if name != "numpy"])
def test_result_is_written_through_its_buffer_only_where_it_qualifies(reports, stand_in):
    for row in ROWS:
        given = reports[stand_in][row]
        hidden = reports[f"{stand_in} hidden"][row]
        # The same values, or the same error, as item assignment gives.
        assert [array[1:] for array in given["outcome"].get("arrays", [])] == [
            array[1:] for array in hidden["outcome"].get("arrays", [])], row
        assert given["outcome"].get("raised") == hidden["outcome"].get("raised"), row
        if all(given["qualifying"]):
            assert given["assignments"] == 0, row
        else:
            assert given["assignments"] == hidden["assignments"], row


if __name__ == "__main__":
    print(json.dumps(run_every_stand_in()))
