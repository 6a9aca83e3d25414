"""A first look at velmora_impl: ridge regression on the diabetes data.

442 patients, 10 baseline measurements each, and a measure of how far the
disease progressed a year later. Three quarters of the rows train the models,
the rest are held out to compare them with ordinary least squares.

Run it with `make demo`, which builds the module first.
"""

import gzip
import pathlib

import numpy as np

import velmora_impl

DATA_FOLDER = pathlib.Path(__file__).resolve().parent / "data"
FEATURES = ["age", "sex", "bmi", "bp", "s1", "s2", "s3", "s4", "s5", "s6"]


def load_diabetes():
    with gzip.open(DATA_FOLDER / "diabetes_data_raw.csv.gz", "rt") as features:
        X = np.loadtxt(features)
    with gzip.open(DATA_FOLDER / "diabetes_target.csv.gz", "rt") as target:
        y = np.loadtxt(target)
    return X, y


def split_rows(count, held_out_fraction=0.25, seed=0):
    order = np.random.default_rng(seed).permutation(count)
    cut = int(round(count * held_out_fraction))
    return order[cut:], order[:cut]


def least_squares_predictor(X, y):
    def with_constant(rows):
        return np.column_stack([rows, np.ones(len(rows))])

    coefficients, *_ = np.linalg.lstsq(with_constant(X), y, rcond=None)
    return lambda rows: with_constant(rows) @ coefficients


def root_mean_square_error(predictions, y):
    return float(np.sqrt(np.mean((predictions - y) ** 2)))


def describe(title, model):
    shared = len(set(model.regularization_groups)) == 1
    print(title)
    if shared:
        print(f"  regularization:    {model.regularization[0]:.4g}, shared by every feature")
    print(f"  criterion value:   {model.score:.6g}")
    print(f"  within tolerance:  {model.within_tolerance}")
    # The weights are in the units of the data. The last one belongs to the
    # bias column; a row of zeros predicts the intercept, which holds it.
    intercept = model.predict(np.zeros((1, len(FEATURES))))[0]
    print(f"  {'feature':<11}{'weight':>10}" + ("" if shared else f"{'regularization':>16}"))
    for k, name in enumerate(FEATURES):
        line = f"  {name:<11}{model.weights[k]:10.4f}"
        if not shared:
            line += f"{model.regularization[k]:16.4g}"
        print(line)
    print(f"  {'intercept':<11}{intercept:10.4f}")
    print()


def main():
    X, y = load_diabetes()
    train, held_out = split_rows(len(y))
    print(f"Diabetes data: {X.shape[0]} patients, {X.shape[1]} features; "
          f"{len(train)} rows to train, {len(held_out)} held out")
    print("A regularization value r penalizes a weight by r^2, on columns centred and scaled "
          "to unit norm.\n")

    shared = velmora_impl.RidgeRegressionModel()
    shared.fit(X[train], y[train])
    describe('RidgeRegressionModel(): score "gcv", one penalty for every feature', shared)

    per_feature = velmora_impl.RidgeRegressionModel(grouping_mode="none")
    per_feature.fit(X[train], y[train])
    describe('RidgeRegressionModel(grouping_mode="none"): one penalty per feature', per_feature)

    least_squares = least_squares_predictor(X[train], y[train])
    print("Held-out root-mean-square error")
    for name, predict in [("ridge, one penalty", shared.predict),
                          ("ridge, a penalty per feature", per_feature.predict),
                          ("ordinary least squares", least_squares)]:
        error = root_mean_square_error(predict(X[held_out]), y[held_out])
        print(f"  {name:<30}{error:8.3f}")


if __name__ == "__main__":
    main()
