"""Conversion of Python values into arrays and of arrays into numpy results."""

import collections
import sys

import numpy as np
import pytest

import _velmora_bridge_test as bridge
from conftest import needs_bad_alloc


class Sized:
    """A re-iterable collection whose length and items are chosen freely."""

    def __init__(self, length, items):
        self.length = length
        self.items = items

    def __len__(self):
        return self.length

    def __iter__(self):
        return iter(self.items)


class MatrixLike:
    """Anything with a shape that iterates by rows counts as a matrix."""

    def __init__(self, shape, rows):
        self.shape = shape
        self.rows = rows

    def __iter__(self):
        return iter(self.rows)


class FailingIteration:
    def __len__(self):
        return 3

    def __iter__(self):
        yield 1.0
        raise KeyError("broken iteration")


class Floatable:
    def __float__(self):
        return 4.25


Shape = collections.namedtuple("Shape", "rows cols")

VECTOR_CASES = [
    ("list of mixed numbers", [1, 2.5, True], [1.0, 2.5, 1.0]),
    ("tuple", (1, 2.5, True), [1.0, 2.5, 1.0]),
    ("range", range(3), [0.0, 1.0, 2.0]),
    ("numpy vector", np.array([1.0, 2.5, 1.0]), [1.0, 2.5, 1.0]),
    ("numpy scalars", [np.float64(1.5), np.int64(2), np.float32(0.5)], [1.5, 2.0, 0.5]),
    ("object with a float conversion", [Floatable()], [4.25]),
    ("large integer", [2**70], [float(2**70)]),
    ("empty list", [], []),
    ("empty numpy vector", np.array([]), []),
]


@pytest.mark.parametrize("name,value,expected", VECTOR_CASES, ids=[c[0] for c in VECTOR_CASES])
def test_vector_converts(name, value, expected):
    result, allocated = bridge.vector(value)
    assert isinstance(result, np.ndarray)
    assert result.dtype == np.float64
    assert result.shape == (len(expected),)
    assert result.tolist() == expected
    # An empty vector owns no storage.
    assert allocated == (len(expected) > 0)


VECTOR_ERRORS = [
    ("generator", lambda: (x for x in [1.0]), TypeError, "^not an iterable$"),
    ("list iterator", lambda: iter([1.0]), TypeError, "^not an iterable$"),
    ("map object", lambda: map(float, [1]), TypeError, "^not an iterable$"),
    ("no length", lambda: 5, TypeError, "has no len"),
    ("string item", lambda: [1.0, "a"], TypeError, "must be real number"),
    ("None item", lambda: [None], TypeError, "must be real number"),
    ("error while iterating", FailingIteration, KeyError, "broken iteration"),
    ("more items than its length", lambda: Sized(2, [1, 2, 3]), RuntimeError,
     "^iterable yields more than 2 items$"),
    ("fewer items than its length", lambda: Sized(3, [1]), RuntimeError,
     "^iterable yields 1 items, expected 3$"),
    ("items of a zero length", lambda: Sized(0, [1]), RuntimeError,
     "^iterable yields more than 0 items$"),
    ("length beyond any allocation", lambda: Sized(2**62, []), MemoryError, "^array too large$"),
]


@pytest.mark.parametrize("name,make,error,message", VECTOR_ERRORS,
                         ids=[c[0] for c in VECTOR_ERRORS])
def test_vector_refused(name, make, error, message):
    with pytest.raises(error, match=message):
        bridge.vector(make())


def test_integer_vector_reads_integers():
    assert bridge.integer_vector([1, True, np.int64(-3), 2**40]) == (1, 1, -3, 2**40)
    assert bridge.integer_vector(()) == ()
    with pytest.raises(TypeError, match="cannot be interpreted as an integer"):
        bridge.integer_vector([1.5])
    with pytest.raises(TypeError, match="^not an iterable$"):
        bridge.integer_vector(iter([1]))
    with pytest.raises(RuntimeError, match="^iterable yields more than 1 items$"):
        bridge.integer_vector(Sized(1, [1, 2]))


MATRIX_CASES = [
    ("numpy 3 x 2", np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]), 3, 2,
     [1.0, 3.0, 5.0, 2.0, 4.0, 6.0]),
    ("integer numpy", np.array([[1, 2, 3]]), 1, 3, [1.0, 2.0, 3.0]),
    ("object with shape and list rows", MatrixLike((2, 2), [[1, 2], (3, 4)]), 2, 2,
     [1.0, 3.0, 2.0, 4.0]),
    ("shape as a tuple subclass", MatrixLike(Shape(1, 2), [[7, 8]]), 1, 2, [7.0, 8.0]),
    ("shape values with an integer conversion", MatrixLike((np.int64(2), 1), [[1], [2]]), 2, 1,
     [1.0, 2.0]),
    ("numpy without rows", np.zeros((0, 3)), 0, 3, []),
    ("rows without columns", MatrixLike((3, 0), [[], [], []]), 3, 0, []),
]


@pytest.mark.parametrize("name,value,rows,cols,storage", MATRIX_CASES,
                         ids=[c[0] for c in MATRIX_CASES])
def test_matrix_converts_to_column_major(name, value, rows, cols, storage):
    result_rows, result_cols, result_storage, allocated = bridge.matrix(value)
    assert (result_rows, result_cols) == (rows, cols)
    assert result_storage.tolist() == storage
    assert allocated == (rows * cols > 0)


MATRIX_ERRORS = [
    ("nested list", lambda: [[1, 2], [3, 4]], AttributeError, "shape"),
    ("shape as a list", lambda: MatrixLike([2, 2], [[1, 2], [3, 4]]), TypeError,
     "^shape is not a tuple$"),
    ("one-dimensional numpy", lambda: np.array([1.0, 2.0]), TypeError,
     "^improper dimensions for a matrix$"),
    ("three-dimensional numpy", lambda: np.zeros((1, 1, 1)), TypeError,
     "^improper dimensions for a matrix$"),
    ("string shape value", lambda: MatrixLike(("2", 2), []), TypeError,
     "cannot be interpreted as an integer"),
    ("float shape value", lambda: MatrixLike((2.0, 2), []), TypeError,
     "cannot be interpreted as an integer"),
    ("negative rows", lambda: MatrixLike((-1, 2), []), RuntimeError,
     r"^negative matrix shape \(-1, 2\)$"),
    ("negative columns", lambda: MatrixLike((2, -3), [[], []]), RuntimeError,
     r"^negative matrix shape \(2, -3\)$"),
    ("more rows than its shape", lambda: MatrixLike((1, 2), [[1, 2], [3, 4]]), RuntimeError,
     "^matrix yields more than 1 rows$"),
    ("fewer rows than its shape", lambda: MatrixLike((3, 2), [[1, 2]]), RuntimeError,
     "^matrix yields 1 rows, expected 3$"),
    ("rows without a shape of rows", lambda: MatrixLike((0, 2), [[1, 2]]), RuntimeError,
     "^matrix yields more than 0 rows$"),
    ("longer row", lambda: MatrixLike((2, 2), [[1, 2], [3, 4, 5]]), RuntimeError,
     "^iterable yields more than 2 items$"),
    ("shorter row", lambda: MatrixLike((2, 2), [[1, 2], [3]]), RuntimeError,
     "^iterable yields 1 items, expected 2$"),
    ("row that is not iterable", lambda: MatrixLike((1, 1), [5]), TypeError, "not iterable"),
    ("string item in a row", lambda: MatrixLike((1, 2), [[1, "x"]]), TypeError,
     "must be real number"),
    ("not iterable by rows", lambda: type("ShapeOnly", (), {"shape": (1, 1)})(), TypeError,
     "not iterable"),
    ("shape beyond any allocation", lambda: MatrixLike((2**62, 4), []), MemoryError,
     "^array too large$"),
]


@pytest.mark.parametrize("name,make,error,message", MATRIX_ERRORS,
                         ids=[c[0] for c in MATRIX_ERRORS])
def test_matrix_refused(name, make, error, message):
    with pytest.raises(error, match=message):
        bridge.matrix(make())


@needs_bad_alloc
@pytest.mark.parametrize("convert,value", [
    (bridge.vector, Sized(2**50, [])),
    (bridge.matrix, MatrixLike((2**25, 2**25), [])),
], ids=["vector", "matrix"])
def test_size_that_cannot_be_allocated_is_a_memory_error(convert, value):
    with pytest.raises(MemoryError):
        convert(value)


def test_error_while_iterating_rows_passes_unchanged():
    class Rows:
        shape = (3, 1)

        def __iter__(self):
            yield [1.0]
            raise KeyError("row iteration")

    with pytest.raises(KeyError, match="row iteration"):
        bridge.matrix(Rows())


def test_integer_matrix_reads_integers():
    assert bridge.integer_matrix(np.array([[1, 2], [3, 4]])) == (2, 2, (1, 3, 2, 4))
    with pytest.raises(TypeError, match="cannot be interpreted as an integer"):
        bridge.integer_matrix(np.array([[1.5]]))


@pytest.mark.parametrize("shape", [(3, 2), (1, 4), (4, 1), (0, 2), (2, 0)])
def test_matrix_round_trip_gives_a_new_numpy_matrix(shape):
    values = np.arange(np.prod(shape), dtype=float).reshape(shape) * 1.5 - 2.0
    result = bridge.matrix_round_trip(values)
    assert result is not values
    assert result.dtype == np.float64
    assert result.shape == shape
    assert np.array_equal(result, values)


def test_matrix_result_is_filled_column_by_column():
    # Element (i, j) holds the position at which it was filled.
    assert bridge.fill_order_matrix(3, 2).tolist() == [[0.0, 3.0], [1.0, 4.0], [2.0, 5.0]]


def test_symmetric_result_mirrors_the_lower_triangle():
    rng = np.random.default_rng(7)
    full = rng.normal(size=(4, 4))
    full = full + full.T
    # The upper triangle handed over is NaN; only the lower one may be read.
    result = bridge.symmetric_from_lower(full.flatten(order="F").tolist())
    assert np.array_equal(result, full)


def test_empty_results_are_numpy_arrays():
    vector, _ = bridge.vector([])
    assert vector.shape == (0,) and vector.dtype == np.float64
    symmetric = bridge.symmetric_from_lower([])
    assert symmetric.shape == (0, 0) and symmetric.dtype == np.float64


def test_without_numpy_results_fail_while_inputs_convert(monkeypatch):
    monkeypatch.setitem(sys.modules, "numpy", None)
    for make_result in (lambda: bridge.vector([1.0]), lambda: bridge.vector([]),
                        lambda: bridge.matrix_round_trip(MatrixLike((1, 1), [[1]])),
                        lambda: bridge.fill_order_matrix(1, 1)):
        with pytest.raises(ImportError):
            make_result()
    assert bridge.integer_vector([1, 2]) == (1, 2)
    assert bridge.integer_matrix(MatrixLike((1, 2), [[3, 4]])) == (1, 2, (3, 4))


def fresh_floats(count):
    return [float(f"{k}.25") for k in range(count)]


@pytest.mark.parametrize("convert,make_value", [
    (bridge.vector, lambda items: list(items)),
    (bridge.vector, lambda items: tuple(items)),
    (bridge.vector, lambda items: list(items) + ["not a number"]),
    (bridge.vector, lambda items: Sized(1, items)),
    (bridge.vector, lambda items: Sized(len(items) + 1, items)),
    (bridge.matrix, lambda items: MatrixLike((1, len(items)), [items])),
    (bridge.matrix, lambda items: MatrixLike((2, len(items)), [items, items[:-1]])),
    (bridge.matrix, lambda items: MatrixLike((1, len(items)), [items, items])),
])
def test_conversions_keep_reference_counts(convert, make_value):
    items = fresh_floats(3)
    value = make_value(items)
    before = [sys.getrefcount(item) for item in items] + [sys.getrefcount(value)]
    for _ in range(3):
        try:
            convert(value)
        except (TypeError, RuntimeError):
            pass
    after = [sys.getrefcount(item) for item in items] + [sys.getrefcount(value)]
    assert after == before


def test_results_hold_no_extra_references():
    vector, _ = bridge.vector([1.0, 2.0])
    matrix = bridge.matrix_round_trip(np.ones((2, 2)))
    # One reference from the name, one from the call's argument.
    counts = (sys.getrefcount(vector), sys.getrefcount(matrix))
    assert counts == (2, 2)
