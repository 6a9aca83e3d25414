"""Times the conversion of a numpy float64 matrix into the column-major array
a fit works on, side by side in one process.

Usage: PYTHONPATH=build /usr/bin/python3 bench/conversion_timing.py [ROWS COLS]
(default 100000 x 200; needs the test-only module _velmora_bridge_test of the
build folder).

Rows: the buffer read of a C-ordered and of a Fortran-ordered array, the
item-by-item read that every other matrix takes (the same array behind an
object that only iterates its rows), and numpy's own copy into Fortran order
as a floor. Each is the median of several runs; the ratios are what count on
a shared machine.
"""

import statistics
import sys
import time

import numpy as np

import _velmora_bridge_test as bridge


class Rows:
    """The same rows, read item by item: only a shape and iteration."""

    def __init__(self, X):
        self.shape = X.shape
        self.X = X

    def __iter__(self):
        return iter(self.X)


def median_seconds(call, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    rows, cols = (int(value) for value in sys.argv[1:3]) if len(sys.argv) > 2 else (100000, 200)
    X = np.random.default_rng(0).normal(size=(rows, cols))
    fortran = np.asfortranarray(X)
    assert bridge.converted_shape(X) == (rows, cols)
    timings = [
        ("buffer read, C order", median_seconds(lambda: bridge.converted_shape(X), 7)),
        ("buffer read, Fortran order", median_seconds(lambda: bridge.converted_shape(fortran), 7)),
        ("item by item", median_seconds(lambda: bridge.converted_shape(Rows(X)), 3)),
        ("numpy copy into Fortran order", median_seconds(lambda: np.asfortranarray(X), 7)),
    ]
    floor = timings[0][1]
    print(f"converting a {rows} x {cols} float64 matrix")
    print(f"{'':32} {'seconds':>9} {'/ buffer read':>14}")
    for name, seconds in timings:
        print(f"{name:32} {seconds:9.3f} {seconds / floor:14.1f}")


if __name__ == "__main__":
    main()
