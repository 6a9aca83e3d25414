"""Data sets shared by the model tests."""

import importlib.util
import pathlib

import numpy as np
import pytest


def address_sanitizer_loaded():
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


def unless_address_sanitizer(reason):
    """Skips a test that cannot hold in a process running AddressSanitizer."""
    return pytest.mark.skipif(address_sanitizer_loaded(), reason=reason)


# AddressSanitizer ends the process when an allocation cannot be served
# instead of letting operator new throw std::bad_alloc.
needs_bad_alloc = unless_address_sanitizer(
    "AddressSanitizer aborts on an allocation it cannot serve instead of throwing")
# Its quarantine keeps freed blocks resident, so resident memory grows.
measures_resident_memory = unless_address_sanitizer(
    "AddressSanitizer's quarantine keeps freed memory resident")


DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "demo.py"


def load_demo():
    loader_spec = importlib.util.spec_from_file_location("demo", DEMO)
    demo = importlib.util.module_from_spec(loader_spec)
    loader_spec.loader.exec_module(demo)
    return demo


@pytest.fixture(scope="session")
def diabetes():
    """The diabetes data, read as the demo reads it: 442 rows of 10 raw
    features, and the target."""
    X, y = load_demo().load_diabetes()
    assert X.shape == (442, 10) and y.shape == (442,)
    return X, y


@pytest.fixture
def small_problem():
    """40 rows, 3 columns, a known linear model with an offset and noise."""
    rng = np.random.default_rng(7)
    X = rng.normal(size=(40, 3)) * [1.0, 3.0, 0.5] + [2.0, -1.0, 0.0]
    y = X @ [1.5, -2.0, 0.5] + 3.0 + 0.3 * rng.normal(size=40)
    return X, y


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "starts_first: a long test, run before the others so that parallel "
        "workers run the rest meanwhile")


def pytest_collection_modifyitems(items):
    items.sort(key=lambda item: item.get_closest_marker("starts_first") is None)
