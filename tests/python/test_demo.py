"""The example program a new user runs first (make demo)."""

import pathlib
import re
import subprocess
import sys

import pytest

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "demo.py"
NUMBER = r"-?\d+\.\d+"


@pytest.fixture(scope="module")
def output():
    result = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True,
                            check=True, timeout=120)
    assert result.stderr == ""
    return result.stdout


def section(output, title):
    """The lines after the line that starts with `title`, up to a blank line."""
    return output.split("\n" + title)[1].split("\n\n")[0].splitlines()[1:]


def test_demo_fits_and_compares_with_least_squares_and_the_mean(output):
    assert "442 patients, 10 features" in output
    assert output.count("within tolerance:  True") == 3
    errors = dict(re.findall(rf"^  (\S.*?)\s{{2,}}({NUMBER})$",
                             "\n".join(section(output, "Held-out root-mean-square error")),
                             re.MULTILINE))
    assert set(errors) == {"ridge, one penalty", "ridge, a penalty per feature",
                           "warped linear, two steps", "ordinary least squares",
                           "the training mean"}
    errors = {name: float(error) for name, error in errors.items()}
    # On this data the regularized and warped fits predict held-out rows about
    # as well as least squares, never much worse, and far better than the mean.
    for name in ["ridge, one penalty", "ridge, a penalty per feature", "warped linear, two steps"]:
        assert errors[name] < 1.05 * errors["ordinary least squares"]
        assert errors[name] < 0.8 * errors["the training mean"]


def test_per_feature_penalties_show_none_and_dropped_in_words(output):
    table = section(output, '  feature        weight  regularization')
    rows = [row.split() for row in table if not row.startswith("  intercept")]
    assert len(rows) == 10
    weights = [row[1] for row in rows]
    penalties = [row[2] for row in rows]
    assert "dropped" in weights and "none" in penalties
    # No weight printed as a signed zero, no penalty in exponent notation.
    assert not [w for w in weights if w != "dropped" and float(w) == 0.0]
    assert not [p for p in penalties if "e" in p and p != "none"]


def test_warp_steps_show_the_squares_that_enter_the_warp(output):
    steps = re.findall(rf"step \d:\s+a\^2 = ({NUMBER}), b\^2 = ({NUMBER}), c = ({NUMBER})",
                       output)
    assert len(steps) == 2
    assert all(float(a2) >= 0 and float(b2) >= 0 for a2, b2, _ in steps)


def test_warped_predictions_have_headers_and_their_units(output):
    header, *rows = section(output, "  expected and actual: in the target's units")
    assert header.split() == ["latent", "mean", "latent", "sd", "expected", "actual"]
    assert len(rows) == 3
    for row in rows:
        mean, deviation, expected, actual = (float(value) for value in row.split())
        # Latent values are in the normalized space, targets in the data's
        # units (disease progression from 25 to 346).
        assert abs(mean) < 1 and 0 < deviation < 1
        assert 25 <= expected <= 346 and 25 <= actual <= 346


def test_demo_classifies_breast_cancer_better_than_the_class_shares(output):
    assert "569 tumours, 30 features" in output
    header, *rows = section(output, "Held-out results")
    # Every number ends where its column's header ends, the baseline's too.
    accuracy_end = header.index("accuracy") + len("accuracy")
    loss_end = header.index("log-loss") + len("log-loss")
    scores = {}
    for row in rows:
        accuracy, loss = list(re.finditer(NUMBER, row))[-2:]
        assert (accuracy.end(), loss.end()) == (accuracy_end, loss_end), row
        scores[row[:header.index("hyperparameters")].strip()] = (float(accuracy[0]),
                                                                 float(loss[0]))
    baseline_accuracy, baseline_loss = scores.pop("the training class shares")
    assert set(scores) == {"penalty 'l2'", "penalty 'l1'"}
    for accuracy, loss in scores.values():
        assert accuracy > baseline_accuracy + 0.2
        assert loss < 0.5 * baseline_loss
