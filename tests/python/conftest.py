"""Data sets shared by the model tests."""

import gzip
import pathlib

import numpy as np
import pytest

DATA_FOLDER = pathlib.Path(__file__).resolve().parents[2] / "examples" / "data"


def load_diabetes():
    """The diabetes data: 442 rows of 10 raw features, and the target."""
    with gzip.open(DATA_FOLDER / "diabetes_data_raw.csv.gz", "rt") as features:
        X = np.loadtxt(features)
    with gzip.open(DATA_FOLDER / "diabetes_target.csv.gz", "rt") as target:
        y = np.loadtxt(target)
    return X, y


@pytest.fixture(scope="session")
def diabetes():
    return load_diabetes()


@pytest.fixture
def small_problem():
    """40 rows, 3 columns, a known linear model with an offset and noise."""
    rng = np.random.default_rng(7)
    X = rng.normal(size=(40, 3)) * [1.0, 3.0, 0.5] + [2.0, -1.0, 0.0]
    y = X @ [1.5, -2.0, 0.5] + 3.0 + 0.3 * rng.normal(size=40)
    return X, y
