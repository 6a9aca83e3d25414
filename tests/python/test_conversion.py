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


# --- the buffer read of numpy arrays of numbers -------------------------------------------------
#
# An exact numpy array of floats, integers or booleans is read through its
# buffer; it must give the doubles that reading its rows item by item gives
# (Python's float of each numpy scalar), bit for bit, and every other object
# must still be read item by item, with the same results and errors.

def bit_patterns(values):
    return np.ascontiguousarray(values, dtype=np.float64).view(np.uint64).tolist()


def from_bits(*patterns):
    return np.array(patterns, dtype=np.uint64).view(np.float64)


# NaNs with payloads and signs (a signalling one among them), infinities,
# zeros of both signs, the smallest subnormal and the largest double.
SPECIAL_VALUES = np.concatenate([
    from_bits(0x7FF8000000000123, 0xFFF8000000000000, 0x7FF0000000000001),
    [np.inf, -np.inf, 0.0, -0.0, 5e-324, -1.7976931348623157e308, 1.0 / 3.0, -2.5, 7.0],
]).reshape(3, 4)


def grid(rows, cols):
    return np.arange(rows * cols, dtype=np.float64).reshape(rows, cols) * 1.25 - 3.0


def read_only(values):
    values = values.copy()
    values.setflags(write=False)
    return values


def item_by_item_matrix(value):
    """The same object's rows, read the way every other matrix is read."""
    return MatrixLike(value.shape, list(value))


def item_by_item_vector(value):
    return Sized(len(value), list(value))


def conversion_outcome(convert, value):
    try:
        result = convert(value)
    except Exception as error:
        return ("raised", type(error).__name__, str(error))
    if convert is bridge.matrix:
        rows, cols, storage, _ = result
        return ("converted", rows, cols, bit_patterns(storage))
    return ("converted", bit_patterns(result[0]))


def unaligned(rows, cols):
    raw = np.zeros(rows * cols * 8 + 1, dtype=np.uint8)
    values = raw[1:].view(np.float64).reshape(rows, cols)
    values[...] = grid(rows, cols)
    return values


BUFFER_MATRICES = [
    ("C order", lambda: grid(3, 4)),
    ("Fortran order", lambda: np.asfortranarray(grid(3, 4))),
    ("rows sliced", lambda: grid(5, 4)[1:4]),
    ("columns sliced", lambda: grid(3, 6)[:, 2:5]),
    ("strided both ways", lambda: grid(7, 9)[::3, ::2]),
    ("negative strides", lambda: grid(4, 5)[::-1, ::-2]),
    ("transposed", lambda: grid(4, 3).T),
    ("broadcast row (stride 0)", lambda: np.broadcast_to(grid(1, 3), (4, 3))),
    ("read-only", lambda: read_only(grid(2, 3))),
    ("one row", lambda: grid(1, 5)),
    ("one column", lambda: grid(5, 1)),
    ("no rows", lambda: np.zeros((0, 3))),
    ("no columns", lambda: np.zeros((4, 0))),
    ("special values", lambda: SPECIAL_VALUES),
    ("special values transposed", lambda: SPECIAL_VALUES.T),
    # Rows are copied in passes of 64: one pass exactly, one row beyond it,
    # two passes, and two passes and a part in every layout.
    ("64 rows", lambda: grid(64, 3)),
    ("65 rows", lambda: grid(65, 3)),
    ("128 rows", lambda: grid(128, 3)),
    ("130 rows, C order", lambda: grid(130, 3)),
    ("130 rows, Fortran order", lambda: np.asfortranarray(grid(130, 3))),
    ("130 rows, strided both ways", lambda: grid(390, 7)[::3, ::2]),
    ("130 rows, transposed", lambda: grid(3, 130).T),
    ("unaligned", lambda: unaligned(3, 4)),
]


@pytest.mark.parametrize("name,make", BUFFER_MATRICES, ids=[c[0] for c in BUFFER_MATRICES])
def test_float64_matrix_is_read_through_its_buffer_bit_for_bit(name, make):
    value = make()
    rows, cols, storage = bridge.buffer_matrix(value)
    assert (rows, cols) == value.shape
    assert bit_patterns(storage) == bit_patterns(value.flatten(order="F"))
    assert (conversion_outcome(bridge.matrix, value)
            == conversion_outcome(bridge.matrix, item_by_item_matrix(value)))


# A matrix read item by item keeps the rows read so far at the front of its
# storage and moves them apart as more arrive: shapes whose rows move once
# and twice.
@pytest.mark.parametrize("shape", [(700, 1000), (9, 2**17), (17, 2**16)])
def test_rows_read_item_by_item_land_at_their_places(shape):
    value = grid(*shape)
    assert (conversion_outcome(bridge.matrix, item_by_item_matrix(value))
            == ("converted", *shape, bit_patterns(value.flatten(order="F"))))
    integers = value.astype(np.int64)
    assert (bridge.integer_matrix(item_by_item_matrix(integers))
            == (*shape, tuple(integers.flatten(order="F").tolist())))


class ShapeLying(np.ndarray):
    """An ndarray subclass whose shape says one row fewer than it has."""

    @property
    def shape(self):
        rows, cols = super().shape
        return (rows - 1, cols)


ITEM_BY_ITEM_MATRICES = [
    ("long double", lambda: grid(2, 3).astype(np.longdouble)),
    ("complex", lambda: grid(2, 2).astype(complex)),
    ("object", lambda: grid(2, 2).astype(object)),
    ("strings", lambda: grid(2, 2).astype(str)),
    ("datetimes", lambda: np.zeros((2, 2), dtype="datetime64[s]")),
    ("a structured type", lambda: np.zeros((2, 2), dtype=[("a", "f8")])),
    ("numpy.matrix of one column", lambda: np.matrix(grid(3, 1))),
    ("numpy.matrix", lambda: np.matrix(grid(3, 4))),
    ("masked array", lambda: np.ma.array(grid(3, 4), mask=grid(3, 4) > 5)),
    ("subclass lying about its shape", lambda: grid(3, 2).view(ShapeLying)),
]


# Casting complex values, masked elements and numpy.matrix all warn.
@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("name,make", ITEM_BY_ITEM_MATRICES,
                         ids=[c[0] for c in ITEM_BY_ITEM_MATRICES])
def test_other_matrices_are_read_item_by_item(name, make):
    value = make()
    assert bridge.buffer_matrix(value) is None
    assert (conversion_outcome(bridge.matrix, value)
            == conversion_outcome(bridge.matrix, item_by_item_matrix(value)))


@pytest.mark.parametrize("shape", [(4,), (2, 3, 2), ()])
def test_float64_arrays_of_other_ranks_are_not_matrices(shape):
    value = np.zeros(shape)
    assert bridge.buffer_matrix(value) is None
    with pytest.raises(TypeError, match="^improper dimensions for a matrix$"):
        bridge.matrix(value)


class Subclass(np.ndarray):
    pass


BUFFER_VECTORS = [
    ("contiguous", lambda: grid(1, 6)[0]),
    ("strided", lambda: grid(1, 9)[0, ::4]),
    ("negative stride", lambda: grid(1, 5)[0, ::-1]),
    ("a matrix column", lambda: grid(5, 3)[:, 1]),
    ("empty", lambda: np.zeros(0)),
    ("special values", lambda: SPECIAL_VALUES.ravel()),
    ("130 values, strided", lambda: grid(1, 390)[0, ::3]),
]


@pytest.mark.parametrize("name,make", BUFFER_VECTORS, ids=[c[0] for c in BUFFER_VECTORS])
def test_float64_vector_is_read_through_its_buffer_bit_for_bit(name, make):
    value = make()
    rows, cols, storage = bridge.buffer_vector(value)
    assert (rows, cols) == (len(value), 1)
    assert bit_patterns(storage) == bit_patterns(value)
    assert (conversion_outcome(bridge.vector, value)
            == conversion_outcome(bridge.vector, item_by_item_vector(value)))


ITEM_BY_ITEM_VECTORS = [
    ("long double", lambda: grid(1, 4)[0].astype(np.longdouble)),
    ("a column matrix", lambda: grid(3, 1)),
    ("a two-column matrix", lambda: grid(3, 2)),
    ("masked array", lambda: np.ma.array(grid(1, 4)[0], mask=[0, 1, 0, 0])),
    ("subclass", lambda: grid(1, 4)[0].view(Subclass)),
]


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("name,make", ITEM_BY_ITEM_VECTORS,
                         ids=[c[0] for c in ITEM_BY_ITEM_VECTORS])
def test_other_vectors_are_read_item_by_item(name, make):
    value = make()
    assert bridge.buffer_vector(value) is None
    assert (conversion_outcome(bridge.vector, value)
            == conversion_outcome(bridge.vector, item_by_item_vector(value)))


# --- every numeric format, in both byte orders --------------------------------------------------


def from_patterns(dtype, patterns):
    """Values of `dtype` with the given bit patterns (as unsigned integers)."""
    dtype = np.dtype(dtype)
    return np.array(patterns, dtype=f"u{dtype.itemsize}").view(dtype.newbyteorder("="))


def integer_edges(dtype):
    info = np.iinfo(dtype)
    values = {info.min, info.min + 1, -1, 0, 1, 2, info.max - 1, info.max} - (
        {-1} if info.min == 0 else set())
    if info.bits == 64:
        # Beyond 2^53 a double rounds to nearest, ties to even, as Python's
        # float of an int does: 2^53 + 1 and 2^54 + 2 are ties that round
        # down, 2^54 + 6 one that rounds up.
        values |= {2**53, 2**53 + 1, 2**53 + 3, 2**54 + 2, 2**54 + 6, 2**62 + 2**10 + 1}
        if info.min < 0:
            values |= {-(2**53 + 1), -(2**54 + 6), -(2**63) + 1025}
        else:
            values |= {2**63, 2**63 + 1, 2**64 - 1024, 2**64 - 1025, 2**63 + 2**10}
    return np.array(sorted(values), dtype=dtype)


# Zeros of both signs, the smallest and largest subnormals, the smallest
# normal, the largest finite value, infinities, quiet and signalling NaNs
# with payloads and signs, and values that round.
FLOAT_EDGES = {
    "f2": from_patterns("f2", [0x0000, 0x8000, 0x0001, 0x03FF, 0x8001, 0x0400, 0x7BFF, 0xFBFF,
                               0x7C00, 0xFC00, 0x7E00, 0x7D01, 0xFE01, 0x3C00, 0x3555, 0xC248]),
    "f4": from_patterns("f4", [0x00000000, 0x80000000, 0x00000001, 0x007FFFFF, 0x00800000,
                               0x7F7FFFFF, 0xFF7FFFFF, 0x7F800000, 0xFF800000, 0x7FC00000,
                               0x7F800001, 0xFFC00123, 0x3EAAAAAB, 0xC0200000]),
    "f8": SPECIAL_VALUES.ravel(),
}


def edges(kind):
    if kind in FLOAT_EDGES:
        return FLOAT_EDGES[kind]
    if kind == "?":
        # Any non-zero byte is True.
        return np.array([0, 1, 2, 255, 0, 1], dtype=np.uint8).view(np.bool_)
    return integer_edges(np.dtype(kind))


KINDS = ["f2", "f4", "f8", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "?"]
BYTE_ORDERS = ["=", ">" if sys.byteorder == "little" else "<"]
FORMATS = [(kind, order) for kind in KINDS for order in BYTE_ORDERS
           if order == "=" or np.dtype(kind).itemsize > 1]


def in_byte_order(values, order):
    return values.astype(values.dtype.newbyteorder(order))


def edge_matrix(kind, order):
    """The edge values of a format in rows of 2 columns, C order."""
    values = edges(kind)
    if len(values) % 2:
        values = np.concatenate([values, values[:1]])
    return in_byte_order(values.reshape(-1, 2), order)


def as_python_floats(values):
    """What Python's float of each numpy scalar gives, the element conversion."""
    return bit_patterns([float(item) for item in values.ravel(order="F")])


@pytest.mark.parametrize("kind,order", FORMATS, ids=[f"{o}{k}" for k, o in FORMATS])
@pytest.mark.parametrize("layout", ["C order", "transposed", "strided"])
def test_every_numeric_format_is_read_through_its_buffer_bit_for_bit(kind, order, layout):
    value = edge_matrix(kind, order)
    value = {"C order": value, "transposed": np.ascontiguousarray(value.T).T,
             "strided": np.repeat(value, 3, axis=0)[::3]}[layout]
    rows, cols, storage = bridge.buffer_matrix(value)
    assert (rows, cols) == value.shape
    assert bit_patterns(storage) == as_python_floats(value)
    assert (conversion_outcome(bridge.matrix, value)
            == conversion_outcome(bridge.matrix, item_by_item_matrix(value)))
    vector = value[:, 0]
    rows, cols, storage = bridge.buffer_vector(vector)
    assert bit_patterns(storage) == as_python_floats(vector)
    assert (conversion_outcome(bridge.vector, vector)
            == conversion_outcome(bridge.vector, item_by_item_vector(vector)))


# The product of a prediction converts the same elements as it reads them, a
# few at a time, in loops of their own for each format and layout: with the
# values in one column, a weight of 1 there and -0 everywhere else (and an
# intercept of -0), each row's sum is its element exactly, the sign of a zero
# included. 23 rows and 6 columns take groups of rows and runs of columns
# and what is left of both.
PRODUCT_LAYOUTS = {
    "C order": lambda X: X,
    "Fortran order": np.asfortranarray,
    "rows sliced": lambda X: np.repeat(X, 3, axis=0)[::3],
    "columns sliced": lambda X: np.repeat(X, 2, axis=1)[:, ::2],
}


@pytest.mark.parametrize("kind,order", FORMATS, ids=[f"{o}{k}" for k, o in FORMATS])
@pytest.mark.parametrize("layout", PRODUCT_LAYOUTS)
def test_every_numeric_format_is_converted_bit_for_bit_in_the_product(kind, order, layout):
    if (kind, order) == ("f8", "=") and layout != "columns sliced":
        pytest.skip("BLAS reads these doubles as they lie")
    values = np.resize(edges(kind), 23)
    for column in range(6):
        X = np.zeros((23, 6), dtype=values.dtype)
        X[:, column] = values
        X = PRODUCT_LAYOUTS[layout](in_byte_order(X, order))
        weights = np.full(6, -0.0)
        weights[column] = 1.0
        product = np.asarray(bridge.product(X, weights, -0.0))
        expected = np.array([float(item) for item in X[:, column]])
        # NaN times 1 is a quiet NaN of the same sign and payload or not, as
        # the processor has it; every other value must be exact.
        nan = np.isnan(expected)
        assert np.array_equal(np.isnan(product), nan)
        assert bit_patterns(product[~nan]) == bit_patterns(expected[~nan])
    # The copy of a whole matrix converts runs of a column at a time.
    rows, cols, storage = bridge.buffer_matrix(X)
    assert bit_patterns(storage) == as_python_floats(X)
