"""Bad input to the models' fit and predict and to the target warper, and
fits that must end: hostile data, and a Ctrl-C during a long fit.

Each case runs in an interpreter of its own with a time limit, so that a
crash or a hang fails that case alone. A case must end in an exception or in
a result; afterwards the object answers as it did before the bad call, and a
model fits good data again. A fit that says it met its tolerance must predict
finite values for finite data.

The cases and the script that runs one of them are in bad_input_cases.py;
what each case must give is here.
"""

from dataclasses import dataclass, replace
from pathlib import Path

import pytest

from bad_input_cases import (DECLARED_LENGTH_CASES, EMPTY_WIDE_MODELS, ENDING_CASES,
                             FEW_ROWS_MODELS, FEW_ROWS_SHAPE, FIT_CASES, LONG_FITS, MODELS,
                             OBJECTIVE_CASES, OBJECTIVE_MODELS, OPTION_CASES, OPTION_MODELS,
                             PREDICT_CASES, WARPER_CASES, WARPER_METHODS, WARPER_PARAMETER_CASES)
from case_runner import run_case_script
from conftest import address_sanitizer_loaded

CASE_SCRIPT = str(Path(__file__).with_name("bad_input_cases.py"))


# --- running a case in its own interpreter ----------------------------------------------------


def run_in_subprocess(*arguments):
    return run_case_script(CASE_SCRIPT, *arguments)


def check_outcome(report, expected):
    if isinstance(expected, Raises):
        assert report["outcome"] == "raised", report
        assert report["type"] == expected.type, report
        assert expected.message in report["message"], report
        if expected.cause:
            assert report.get("cause") == f"RuntimeError: {expected.cause}", report
    else:
        assert report["outcome"] == "returned", report
        for key, value in expected.items():
            assert report[key] == value, (key, report)


@dataclass(frozen=True)
class Raises:
    type: str
    message: str = ""
    # The text of the RuntimeError that a failed fit names as its __cause__,
    # where the case has one reason.
    cause: str = ""


# Why a fit failed, as its exception's cause says.
NO_DATA = "no data points"
TOO_FEW_ROWS = "number of features must be less than the number of data points"
MISMATCHED = "feature_matrix and target_vector are mismatched"
DEPENDENT = "feature_matrix has linear dependent columns"
FEATURES_NOT_FINITE = "feature_matrix holds values that are not finite or too large"
TARGET_NOT_FINITE = "target_vector holds values that are not finite or too large"
BAD_LABELS = "the target must be finite and hold exactly two distinct values"
UNDEFINED_AT_START = "the fit's criterion is not defined at its start point: check init0"
WEIGHTS_NOT_FINITE = ("the fitted weights are not finite: the data's values are too large or "
                      "too small")

FAILED_FIT = {"ridge": Raises("RuntimeError", "failed to fit RidgeRegressionModel"),
              "logistic": Raises("RuntimeError", "failed to fit LogisticRegressionModel"),
              "warped": Raises("RuntimeError", "failed to fit WarpedLinearRegressionModel")}
NOT_A_NUMBER = Raises("TypeError", "must be real number")
NOT_A_MATRIX = Raises("TypeError", "improper dimensions for a matrix")
WRONG_SHAPE = Raises("RuntimeError", "X is incorrect shape")
# A fit that gives an answer; within_tolerance may say either.
FITS = {}


def fit_expectation(model_name, case_name):
    failed = FAILED_FIT[model_name]
    no_rows = {"ridge": NO_DATA, "logistic": BAD_LABELS, "warped": TOO_FEW_ROWS}[model_name]
    common = {
        "NaN in X": replace(failed, cause=FEATURES_NOT_FINITE),
        "infinity in X": replace(failed, cause=FEATURES_NOT_FINITE),
        "minus infinity in X": replace(failed, cause=FEATURES_NOT_FINITE),
        "NaN in y": replace(failed, cause=TARGET_NOT_FINITE),
        "infinity in y": replace(failed, cause=TARGET_NOT_FINITE),
        "NaN in X and y": replace(failed, cause=FEATURES_NOT_FINITE),
        "empty X": replace(failed, cause=no_rows),
        "no rows or columns": replace(failed, cause=no_rows),
        "string in X": NOT_A_NUMBER,
        "X of numeric strings": NOT_A_NUMBER,
        "None in y": NOT_A_NUMBER,
        "y of strings": NOT_A_NUMBER,
        "X a vector": NOT_A_MATRIX,
        "X of rank 3": NOT_A_MATRIX,
        "X None": Raises("AttributeError", "shape"),
        "y a two-column matrix": Raises("TypeError", "size-1 arrays"),
        "fewer targets than rows": replace(failed, cause=MISMATCHED),
        "more targets than rows": replace(failed, cause=MISMATCHED),
        "fewer targets than rows, in a list": replace(failed, cause=MISMATCHED),
        "fewer targets than rows in a list, one a string": NOT_A_NUMBER,
        "more targets than rows, one a string": NOT_A_NUMBER,
        "more targets than rows, X item by item": replace(failed, cause=MISMATCHED),
        "negative shape": Raises("RuntimeError", "negative matrix shape (-1, 3)"),
        "shape beyond any memory": Raises("MemoryError", "array too large"),
        "shape larger than its rows": Raises("RuntimeError", "matrix yields 20 rows, expected 40"),
    }
    # The ridge criteria need more rows than weights; a logistic fit needs
    # both labels.
    too_few_rows = {"single row", "two rows", "as many columns as rows", "more columns than rows"}
    if model_name != "logistic" and case_name in too_few_rows:
        return replace(failed, cause=TOO_FEW_ROWS)
    if case_name == "single row":
        return replace(failed, cause=BAD_LABELS)
    # A target whose norm leaves the double range has no scale in it, and
    # its fitted values would leave it too.
    if model_name != "logistic" and case_name == "y of the largest magnitude":
        return replace(failed, cause=TARGET_NOT_FINITE)
    # Features of 1e-308 need weights beyond the double range in the data's
    # units; the warped model keeps regressors of the normalized columns.
    if model_name != "warped" and case_name == "X of magnitude 1e-308":
        return replace(failed, cause=WEIGHTS_NOT_FINITE)
    # The warped model needs a design of full column rank, which a copy of a
    # column, or one that centring makes zero, takes away (it has no bias
    # column). Data whose squares leave the double range is fitted in its
    # own units, as every model fits it.
    dependent = {"duplicate columns", "constant column", "zero column", "all columns constant"}
    if model_name == "warped" and case_name in dependent:
        return replace(failed, cause=DEPENDENT)
    return common.get(case_name, FITS)


def option_fit_expectation(model_name, case_name):
    family = OPTION_MODELS[model_name].family
    failed = FAILED_FIT[family]
    if case_name == "no rows or columns":
        return failed
    # As for the default models; range_risk needs full column rank too.
    needs_full_rank = {"ridge range_risk in two groups", "warped two steps without intercept",
                       "warped full-option", "warped without scaling"}
    centred = {"ridge range_risk in two groups", "warped full-option", "warped without scaling"}
    if model_name in needs_full_rank and case_name == "duplicate columns":
        return replace(failed, cause=DEPENDENT)
    if model_name in centred and case_name == "constant column":
        return replace(failed, cause=DEPENDENT)
    # Features of 1e-308 need weights in the data's units beyond the double
    # range; the warped model keeps regressors of the normalized columns,
    # which are beyond it only without scaling, and ridge and logistic
    # without scaling penalize weights of such columns down to nothing.
    unscaled = {"ridge loocv per column, neither intercept nor scaling", "warped without scaling",
                "logistic without scaling"}
    beyond_range = (model_name == "warped without scaling" or
                    family != "warped" and model_name not in unscaled)
    if beyond_range and case_name == "X of magnitude 1e-308":
        return replace(failed, cause=WEIGHTS_NOT_FINITE)
    # Such a column is rescaled in a unit of its own; a design that is not
    # rescaled keeps values, or a column norm, beyond the double range.
    if model_name in unscaled and case_name == "column of the largest magnitude":
        return replace(failed, cause=FEATURES_NOT_FINITE)
    return FITS


def predict_expectation(model_name, method, case_name):
    rows = {"empty X": 0, "single row": 1}.get(case_name, 40)
    shape = [rows, 2] if method == "predict_proba" else [rows]
    # A label is finite whatever the features; a probability is finite for
    # infinite ones, a regression prediction for neither.
    labels = model_name == "logistic" and method == "predict"
    probabilities = method == "predict_proba"
    expected = {
        "NaN in X": dict(shape=shape, finite=labels),
        "infinity in X": dict(shape=shape, finite=labels or probabilities),
        "string in X": NOT_A_NUMBER,
        "one column too many": WRONG_SHAPE,
        "no columns": WRONG_SHAPE,
        "X a vector": NOT_A_MATRIX,
        "X of rank 3": NOT_A_MATRIX,
        "X None": Raises("AttributeError", "shape"),
        "negative shape": Raises("RuntimeError", "negative matrix shape (-1, 3)"),
        "shape beyond any memory": Raises("MemoryError", "array too large"),
    }
    return expected.get(case_name, dict(shape=shape))


def warper_expectation(method, case_name):
    expected = {
        "string item": NOT_A_NUMBER,
        "None item": NOT_A_NUMBER,
        "a two-column matrix": Raises("TypeError", "size-1 arrays"),
        "a number": Raises("TypeError", "has no len()"),
        "None": Raises("TypeError", "has no len()"),
        "NaN": dict(shape=[2], finite=False),
        "infinity": dict(shape=[2], finite=False),
        "empty": dict(shape=[0]),
        "single value": dict(shape=[1], finite=True),
        "a column matrix": dict(shape=[3], finite=True),
    }
    if method == "invert":
        # The largest latent values have targets beyond the largest double.
        expected["largest finite values"] = dict(shape=[2], finite=False)
    return expected.get(case_name, dict(shape=[2], finite=True))


# --- the tests --------------------------------------------------------------------------------


FIT_PARAMETERS = ([(model, case) for model in MODELS for case, _ in FIT_CASES] +
                  [(model, case) for model in OPTION_MODELS for case in OPTION_CASES])
PREDICT_PARAMETERS = [(model, method, case) for model, spec in MODELS.items()
                      for method in spec.predict_methods for case, _ in PREDICT_CASES]


@pytest.mark.parametrize("model_name,case_name", FIT_PARAMETERS,
                         ids=[f"{model}-{case}" for model, case in FIT_PARAMETERS])
def test_bad_fit_input(model_name, case_name):
    report = run_in_subprocess("fit", model_name, case_name)
    check_outcome(report, option_fit_expectation(model_name, case_name)
                  if model_name in OPTION_MODELS else fit_expectation(model_name, case_name))
    if report["outcome"] == "raised":
        assert report["kept"], "a refused fit changed the model"
    elif report["within_tolerance"] and "finite" in report:
        assert report["finite"], "a fit within tolerance predicts non-finite values"
    assert report["refit"], "the model fits good data differently afterwards"


OBJECTIVE_PARAMETERS = [(model, case) for model in OBJECTIVE_MODELS for case in OBJECTIVE_CASES]


@pytest.mark.parametrize("model_name,case_name", OBJECTIVE_PARAMETERS,
                         ids=[f"{model}-{case}" for model, case in OBJECTIVE_PARAMETERS])
def test_make_objective_refuses_data_without_rows(model_name, case_name):
    report = run_in_subprocess("objective", model_name, case_name)
    message = ("number of features must be less than the number of data points"
               if model_name == "warped" else "no data points")
    check_outcome(report, Raises("RuntimeError", message))


@pytest.mark.parametrize("model_name", EMPTY_WIDE_MODELS)
def test_data_without_rows_is_refused_before_any_work_per_column(model_name):
    report = run_in_subprocess("empty-wide", model_name)
    check_outcome(report, FAILED_FIT[EMPTY_WIDE_MODELS[model_name].family])
    assert report["peak_growth_kib"] < 16 * 1024, report


@pytest.mark.parametrize("model_name", FEW_ROWS_MODELS)
def test_fewer_rows_than_coefficients_are_refused_before_any_work(model_name):
    report = run_in_subprocess("few-rows", model_name)
    check_outcome(report, replace(FAILED_FIT["ridge"], cause=TOO_FEW_ROWS))
    # The fit's own copy of X and no more.
    copy_kib = FEW_ROWS_SHAPE[0] * FEW_ROWS_SHAPE[1] * 8 // 1024
    assert report["peak_growth_kib"] < copy_kib + 4 * 1024, report


SHAPE_ALLOCATED_FIRST = {"ridge fit, X declaring more rows than it yields"}


@pytest.mark.parametrize("case_name,error,message",
                         [(case, error, message) for case, _, error, message in
                          DECLARED_LENGTH_CASES],
                         ids=[case[0] for case in DECLARED_LENGTH_CASES])
def test_a_length_that_cannot_match_is_refused_before_copying(case_name, error, message):
    report = run_in_subprocess("declared-length", case_name)
    check_outcome(report, Raises(error, message))
    assert report["message"] == message, report
    # AddressSanitizer's allocator keeps shadow memory for the whole of an
    # allocation, and a matrix read item by item allocates what its shape
    # declares before its first row, untouched.
    if case_name in SHAPE_ALLOCATED_FIRST and address_sanitizer_loaded():
        return
    # A copy, or memory for what the input declares, would have taken 1.6 GB or more.
    assert report["peak_growth_kib"] < 16 * 1024, report


def test_ctrl_c_ends_a_read_of_an_endless_answer_of_the_wrong_length():
    assert run_in_subprocess("endless-read") == {"outcome": "interrupted"}


@pytest.mark.parametrize("case_name", [case for case, _, _ in ENDING_CASES])
def test_fit_ends(case_name):
    report = run_in_subprocess("ending", case_name)
    check_outcome(report, {"within_tolerance": False})


@pytest.mark.parametrize("model_name", LONG_FITS)
def test_keyboard_interrupt_stops_a_long_fit_and_keeps_the_previous_model(model_name):
    report = run_in_subprocess("interrupt", model_name)
    assert report["outcome"] == "interrupted", report
    assert report["kept"], "the interrupted fit replaced the model"
    # Between two iterations; the whole fit takes seconds.
    assert report["latency"] < 2.0, report


@pytest.mark.parametrize("model_name,method,case_name", PREDICT_PARAMETERS,
                         ids=[f"{model}-{method}-{case}" for model, method, case in
                              PREDICT_PARAMETERS])
def test_bad_prediction_input(model_name, method, case_name):
    report = run_in_subprocess("predict", model_name, method, case_name)
    check_outcome(report, predict_expectation(model_name, method, case_name))
    assert report["kept"], "a prediction changed the model"


WARPER_PARAMETERS = [(method, case) for method in WARPER_METHODS for case, _ in WARPER_CASES]


@pytest.mark.parametrize("method,case_name", WARPER_PARAMETERS,
                         ids=[f"{method}-{case}" for method, case in WARPER_PARAMETERS])
def test_bad_target_warper_input(method, case_name):
    report = run_in_subprocess("warper", method, case_name)
    check_outcome(report, warper_expectation(method, case_name))
    assert report["kept"], "a call changed the warper"


@pytest.mark.parametrize("case_name", [case for case, _ in WARPER_PARAMETER_CASES])
def test_inversion_ends_for_any_warper_parameters(case_name):
    report = run_in_subprocess("warper_parameters", case_name)
    for result in report["outcomes"]:
        if result["outcome"] == "raised":
            check_outcome(result, Raises("RuntimeError", "failed to invert the target warping"))
