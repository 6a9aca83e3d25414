"""The example program a new user runs first (make demo)."""

import pathlib
import re
import subprocess
import sys

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "demo.py"


def test_demo_fits_and_compares_with_least_squares():
    result = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True,
                            check=True, timeout=120)
    output = result.stdout
    assert result.stderr == ""
    assert "442 patients, 10 features" in output
    assert output.count("within tolerance:  True") == 3
    comparison = output.split("Held-out root-mean-square error\n")[1].split("\n\n")[0]
    errors = dict(re.findall(r"^  (\S.*?)\s{2,}(\d+\.\d+)$", comparison, re.MULTILINE))
    assert set(errors) == {"ridge, one penalty", "ridge, a penalty per feature",
                           "warped linear, two steps", "ordinary least squares"}
    # On this data the regularized and warped fits predict held-out rows about
    # as well as least squares, never much worse.
    for name in ["ridge, one penalty", "ridge, a penalty per feature", "warped linear, two steps"]:
        assert float(errors[name]) < 1.05 * float(errors["ordinary least squares"])


def test_demo_classifies_breast_cancer_better_than_the_class_shares():
    result = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True,
                            check=True, timeout=120)
    output = result.stdout
    assert "569 tumours, 30 features" in output
    rows = output.split("Held-out results")[1].splitlines()[1:]
    scores = {}
    for row in rows:
        numbers = re.findall(r"-?\d+\.\d+", row)
        scores[row.split("  ")[1].strip()] = (float(numbers[-2]), float(numbers[-1]))
    baseline_accuracy, baseline_loss = scores.pop("the training class shares")
    assert set(scores) == {"penalty 'l2'", "penalty 'l1'"}
    for accuracy, loss in scores.values():
        assert accuracy > baseline_accuracy + 0.2
        assert loss < 0.5 * baseline_loss
