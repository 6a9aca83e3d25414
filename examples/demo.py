"""A first look at velmora_impl: ridge and warped linear regression on the
diabetes data, and logistic regression on the breast cancer data.

Diabetes: 442 patients, 10 baseline measurements each, and a measure of how
far the disease progressed a year later. Breast cancer: 569 tumours, 30
measurements of their cell nuclei each, and whether the tumour was malignant.
Three quarters of the rows train the models, the rest are held out to compare
them with a plain baseline.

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


def load_breast_cancer():
    # The first line holds the counts and the two class names.
    table = np.loadtxt(DATA_FOLDER / "breast_cancer.csv", delimiter=",", skiprows=1)
    return table[:, :-1], table[:, -1]


def split_rows(count, held_out_fraction=0.25, seed=0):
    order = np.random.default_rng(seed).permutation(count)
    cut = int(round(count * held_out_fraction))
    return order[cut:], order[:cut]


def least_squares_predictor(X, y):
    def with_constant(rows):
        return np.column_stack([rows, np.ones(len(rows))])

    coefficients, *_ = np.linalg.lstsq(with_constant(X), y, rcond=None)
    return lambda rows: with_constant(rows) @ coefficients


def mean_predictor(y):
    return lambda rows: np.full(len(rows), np.mean(y))


def root_mean_square_error(predictions, y):
    return float(np.sqrt(np.mean((predictions - y) ** 2)))


# On the normalized problem (columns and target of unit norm) a penalty r^2
# below 1e-6 is no penalty to speak of, and one above 1e3 holds the weight of
# the normalized column below 1/r^2 = 1e-3 in size: the feature is dropped.
NO_PENALTY_BELOW = 1e-6
DROPPED_ABOVE = 1e3


def describe(title, model):
    shared = len(set(model.regularization_groups)) == 1
    print(title)
    if shared:
        print(f"  regularization:    {model.regularization[0]:.4g}, shared by every feature")
    print(f"  criterion value:   {model.score:.6g}")
    print(f"  within tolerance:  {model.within_tolerance}")
    if not shared:
        print("  none: r^2 below 1e-6, no penalty; dropped: r^2 above 1e3, which holds the weight")
        print("  of the normalized column below 1e-3")
    # The weights are in the units of the data. The last one belongs to the
    # bias column; a row of zeros predicts the intercept, which holds it.
    intercept = model.predict(np.zeros((1, len(FEATURES))))[0]
    print(f"  {'feature':<11}{'weight':>10}" + ("" if shared else f"{'regularization':>16}"))
    for k, name in enumerate(FEATURES):
        penalty = model.regularization[k] ** 2
        weight = "dropped" if penalty > DROPPED_ABOVE else f"{model.weights[k]:.4f}"
        line = f"  {name:<11}{weight:>10}"
        if not shared:
            strength = "none" if penalty < NO_PENALTY_BELOW else f"{model.regularization[k]:.4g}"
            line += f"{strength:>16}"
        print(line)
    print(f"  {'intercept':<11}{intercept:10.4f}")
    print()


def describe_warped(model, rows, targets):
    print("WarpedLinearRegressionModel(num_steps=2): a monotone warp of the target, fitted with")
    print("a linear model of the warped target by maximizing the profile likelihood")
    print(f"  within tolerance:  {model.within_tolerance}")
    print(f"  noise variance:    {model.noise_variance:.4g} (in the warped space)")
    # The warp is z + sum of a^2 (tanh(b^2 (z + c)) - s) over the steps, z being
    # the normalized target and s a centring constant: increasing for any a, b, c.
    # Only a^2 and b^2 enter, so they are what is shown.
    print("  the warp adds to the normalized target z, for every step, a^2 tanh(b^2 (z + c)):")
    print("  a rise of 2 a^2 around z = -c, steeper as b^2 grows")
    parameters = model.warper.parameters
    for step in range(len(parameters) // 3):
        a, b, c = parameters[3 * step:3 * step + 3]
        print(f"  step {step + 1}:            a^2 = {a * a:.4g}, b^2 = {b * b:.4g}, c = {c:.4g}")
    means, deviations = model.predict_latent_with_stddev(rows)
    expected = model.predict(rows)
    print("  three held-out patients; latent: in the warped space of the normalized target,")
    print("  expected and actual: in the target's units")
    print(f"    {'latent mean':>12}{'latent sd':>12}{'expected':>12}{'actual':>12}")
    for mean, deviation, value, actual in zip(means, deviations, expected, targets):
        print(f"    {mean:12.4f}{deviation:12.4f}{value:12.1f}{actual:12.1f}")
    print()


def log_loss(probabilities, y):
    eps = 1e-15
    return float(-np.mean(np.log(np.clip(probabilities[np.arange(len(y)), y], eps, 1.0))))


def logistic_regression():
    X, y = load_breast_cancer()
    labels = y.astype(int)
    train, held_out = split_rows(len(y))
    print(f"Breast cancer data: {X.shape[0]} tumours, {X.shape[1]} features; "
          f"{len(train)} rows to train, {len(held_out)} held out (label 1: benign)")
    print("Hyperparameters are chosen by the approximate leave-one-out log-loss; they enter the")
    print("penalty squared, so their sign does not matter.\n")

    def row(name, hyperparameters, within_tolerance, accuracy, loss):
        return (f"  {name:<27}{hyperparameters:>15}{within_tolerance:>18}{accuracy:>10}"
                f"{loss:>10}")

    print("Held-out results")
    print(row("", "hyperparameters", "within tolerance", "accuracy", "log-loss"))
    for penalty in ["l2", "l1"]:
        model = velmora_impl.LogisticRegressionModel(penalty=penalty)
        model.fit(X[train], y[train])
        accuracy = float(np.mean(model.predict(X[held_out]) == y[held_out]))
        loss = log_loss(model.predict_proba(X[held_out]), labels[held_out])
        values = ", ".join(f"{h:.4g}" for h in model.hyperparameters)
        print(row(f"penalty {penalty!r}", values, str(model.within_tolerance), f"{accuracy:.3f}",
                  f"{loss:.4f}"))
    # The baseline predicts the training share of each class for every row.
    benign_share = float(np.mean(labels[train]))
    baseline = np.tile([1.0 - benign_share, benign_share], (len(held_out), 1))
    majority = int(benign_share >= 0.5)
    print(row("the training class shares", "", "",
              f"{float(np.mean(labels[held_out] == majority)):.3f}",
              f"{log_loss(baseline, labels[held_out]):.4f}"))


def regression():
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

    warped = velmora_impl.WarpedLinearRegressionModel(num_steps=2)
    warped.fit(X[train], y[train])
    describe_warped(warped, X[held_out][:3], y[held_out][:3])

    least_squares = least_squares_predictor(X[train], y[train])
    print("Held-out root-mean-square error")
    for name, predict in [("ridge, one penalty", shared.predict),
                          ("ridge, a penalty per feature", per_feature.predict),
                          ("warped linear, two steps", warped.predict),
                          ("ordinary least squares", least_squares),
                          ("the training mean", mean_predictor(y[train]))]:
        error = root_mean_square_error(predict(X[held_out]), y[held_out])
        print(f"  {name:<30}{error:8.3f}")


def main():
    regression()
    print()
    logistic_regression()


if __name__ == "__main__":
    main()
