"""The full-option constructors make_ridge_regression_model and
make_warped_linear_regression_model, reached through the test bridge module,
and what their optimizers' recording decorators keep."""

import math

import numpy as np
import pytest

import _velmora_bridge_test as bridge
import velmora_impl

RECORDINGS = [(0, 0), (1, 0), (0, 1), (1, 1)]


@pytest.fixture(scope="module")
def ridge_data():
    rng = np.random.default_rng(21)
    X = rng.normal(size=(40, 4)) * [1.0, 3.0, 0.5, 2.0] + [2.0, -1.0, 0.0, 1.0]
    y = X @ [1.5, -2.0, 0.0, 0.5] + 3.0 + 0.8 * rng.normal(size=40)
    return X, y


@pytest.fixture(scope="module")
def skewed_data():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(50, 2)) * [1.0, 2.0] + [1.0, -3.0]
    y = np.exp(0.6 + X @ [0.4, -0.2] + 0.2 * rng.normal(size=50))
    return X, y


def ridge_answers(model, X):
    return (model.weights.tolist(), model.regularization.tolist(),
            model.regularization_groups.tolist(), model.score, model.within_tolerance,
            model.predict(X).tolist())


def warped_answers(model, X):
    means, deviations = model.predict_latent_with_stddev(X)
    return (model.regressors.tolist(), model.noise_variance, model.within_tolerance,
            model.warper.parameters.tolist(), means.tolist(), deviations.tolist(),
            model.predict(X).tolist())


def full_option_ridge(fit_intercept, normalize, score, grouping_mode, num_groups, tolerance,
                      **recording):
    """The full-option settings of RidgeRegressionModel with these keywords."""
    return bridge.make_ridge_regression_model(
        center_target=0, center_features=fit_intercept, with_bias=fit_intercept,
        rescale_target=normalize, rescale_features=normalize,
        num_regularization_groups=num_groups, objective_mode=score, grouping_mode=grouping_mode,
        tolerance=tolerance, tolerance2=tolerance, **recording)


# --- the fits equal those of the module functions --------------------------------------------


@pytest.mark.parametrize("record_stats, log", RECORDINGS)
@pytest.mark.parametrize("fit_intercept, normalize, score, grouping_mode, num_groups", [
    (1, 1, "gcv", "all", 0),
    (1, 1, "loocv", "none", 0),
    (0, 1, "range_risk", "none", 0),
    (1, 0, "loocv", "none", 2),
    (0, 0, "gcv", "feature_bias", 0),
])
def test_ridge_fits_equal_the_module_function(ridge_data, record_stats, log, fit_intercept,
                                              normalize, score, grouping_mode, num_groups):
    X, y = ridge_data
    keywords = dict(fit_intercept=fit_intercept, normalize=normalize, score=score,
                    grouping_mode=grouping_mode, num_groups=num_groups, tolerance=1e-5)
    expected = velmora_impl.RidgeRegressionModel(**keywords)
    expected.fit(X, y)
    model = full_option_ridge(**keywords, record_stats=record_stats, log=log)
    assert type(model).__name__ == "_RidgeRegressionModel"
    model.fit(X, y)
    assert ridge_answers(model, X) == ridge_answers(expected, X)


@pytest.mark.parametrize("record_stats, log", RECORDINGS)
# The restart budgets differ (25 against no limit), so the cases are fits that
# re-draw no flat step more often than the module function allows.
@pytest.mark.parametrize("fit_intercept, normalize, num_steps", [(1, 1, 1), (1, 1, 2), (1, 0, 1)])
def test_warped_fits_equal_the_module_function(skewed_data, record_stats, log, fit_intercept,
                                               normalize, num_steps):
    X, y = skewed_data
    expected = velmora_impl.WarpedLinearRegressionModel(
        fit_intercept=fit_intercept, normalize=normalize, num_steps=num_steps, tolerance=1e-5)
    expected.fit(X, y)
    model = bridge.make_warped_linear_regression_model(
        center_target=fit_intercept, center_features=fit_intercept, rescale_target=normalize,
        rescale_features=normalize, num_warper_steps=num_steps, tolerance=1e-5, tolerance2=1e-5,
        record_stats=record_stats, log=log)
    assert type(model).__name__ == "_WarpedLinearRegressionModel"
    model.fit(X, y)
    assert warped_answers(model, X) == warped_answers(expected, X)


def test_ridge_defaults_are_loocv_without_groups_or_bias_centred_and_rescaled(ridge_data):
    X, y = ridge_data
    model = bridge.make_ridge_regression_model()
    model.fit(X, y)
    assert model.weights.shape == (4,)  # no bias weight
    assert model.regularization.shape == (4,)  # one hyperparameter per column
    expected = bridge.make_ridge_regression_model(
        center_target=1, center_features=1, with_bias=0, rescale_target=1, rescale_features=1,
        num_regularization_groups=0, objective_mode="loocv", grouping_mode="none",
        tolerance=1e-4, tolerance2=0.0, record_stats=1, log=0)
    expected.fit(X, y)
    assert ridge_answers(model, X) == ridge_answers(expected, X)
    # A centred target and centred columns: the intercept is the target mean
    # less the weighted column means.
    intercept = model.predict(np.zeros((1, 4)))[0]
    assert intercept == pytest.approx(y.mean() - X.mean(axis=0) @ model.weights, rel=1e-12)
    search = bridge.recorded_search(model)
    assert search["stats"] is not None and search["log"] is None
    assert search["tolerance"] == 1e-4


def test_warped_defaults_are_one_centred_and_rescaled_step(skewed_data):
    X, y = skewed_data
    model = bridge.make_warped_linear_regression_model()
    model.fit(X, y)
    assert model.warper.parameters.shape == (3,)
    expected = bridge.make_warped_linear_regression_model(
        center_target=1, center_features=1, rescale_target=1, rescale_features=1,
        num_warper_steps=1, tolerance=1e-4, tolerance2=0.0, record_stats=1, log=0)
    expected.fit(X, y)
    assert warped_answers(model, X) == warped_answers(expected, X)
    search = bridge.recorded_search(model)
    assert search["stats"] is not None and search["log"] is None
    assert search["tolerance2"] == pow(1e-4, 0.3333333333333333)


@pytest.mark.parametrize("with_bias, truth", [(1, 1), ("yes", 1), ([], 0), (0.0, 0), (None, 0)])
def test_ridge_flags_take_the_truth_value_of_any_object(ridge_data, with_bias, truth):
    X, y = ridge_data
    model = bridge.make_ridge_regression_model(with_bias=with_bias)
    model.fit(X, y)
    assert model.weights.shape == (4 + truth,)


# --- the optimizer and its decorators ------------------------------------------------------


@pytest.mark.parametrize("record_stats, log, top", [
    (0, 0, "optimizer"), (1, 0, "stats"), (0, 1, "log"), (1, 1, "log")])
def test_decorators_wrap_in_order_and_the_set_holds_every_layer(record_stats, log, top):
    chain = bridge.recording_optimizer_chain(record_stats, log)
    assert chain == {"top": top, "optimizer": True, "stats": bool(record_stats), "log": bool(log)}


@pytest.mark.parametrize("constructor", [bridge.make_ridge_regression_model,
                                         bridge.make_warped_linear_regression_model])
@pytest.mark.parametrize("keywords, tolerance, tolerance2", [
    ({}, 1e-4, pow(1e-4, 0.3333333333333333)),
    ({"tolerance": 1e-3}, 1e-3, pow(0.001, 0.3333333333333333)),
    ({"tolerance": 1e-3, "tolerance2": 0.25}, 1e-3, 0.25),
])
def test_optimizer_tolerances(constructor, keywords, tolerance, tolerance2):
    search = bridge.recorded_search(constructor(**keywords))
    assert search["tolerance"] == tolerance
    assert search["tolerance2"] == tolerance2


def check_recording_consistent(search, final_value, final_x, values_decrease=True):
    """The statistics and the log of fresh decorators after one converged
    search. Unless the objective may move the point itself (as the warped one
    re-draws flat steps), every step lowers the value."""
    stats, records = search["stats"], search["log"]
    steps = stats["iterations"]
    assert steps >= 1
    for name in ["trials", "values", "gradient_norm_roots", "largest_gradient_entries", "radii",
                 "lambdas"]:
        assert len(stats[name]) == steps + 1, name
    assert len(stats["step_norm_roots"]) == len(stats["largest_step_entries"]) == steps
    assert stats["trials"][0] == 0 and min(stats["trials"][1:]) >= 1
    assert sum(stats["trials"]) == stats["total_trials"]
    assert stats["values"][-1] == final_value
    if values_decrease:
        assert all(later <= earlier
                   for earlier, later in zip(stats["values"], stats["values"][1:]))
    assert all(radius > 0 for radius in stats["radii"])

    # The log: one record per step begun and one for the final point.
    assert len(records) == steps + 1
    assert [record[3] for record in records] == stats["trials"][1:] + [0]
    assert [record[0] for record in records] == stats["values"]
    np.testing.assert_array_equal(records[-1][1], final_x)
    for (value, x, gradient, _), root, (index, magnitude) in zip(
            records, stats["gradient_norm_roots"], stats["largest_gradient_entries"]):
        assert root == pytest.approx(np.sqrt(np.linalg.norm(gradient)), rel=1e-12)
        assert index == int(np.argmax(np.abs(gradient))) and magnitude == abs(gradient[index])
    for before, after, root in zip(records, records[1:], stats["step_norm_roots"]):
        assert root == pytest.approx(np.sqrt(np.linalg.norm(after[1] - before[1])), rel=1e-12)


@pytest.mark.parametrize("score", ["loocv", "gcv", "range_risk"])
def test_ridge_recording_is_consistent_with_the_fit(ridge_data, score):
    X, y = ridge_data
    model = bridge.make_ridge_regression_model(objective_mode=score, log=1, tolerance=1e-6)
    model.fit(X, y)
    assert model.within_tolerance
    check_recording_consistent(bridge.recorded_search(model), model.score, model.regularization)


def test_warped_recording_is_consistent_with_the_fit(skewed_data):
    X, y = skewed_data
    model = bridge.make_warped_linear_regression_model(num_warper_steps=2, log=1,
                                                       tolerance=1e-6)
    model.fit(X, y)
    assert model.within_tolerance
    search = bridge.recorded_search(model)
    objective = bridge.WarpedLinearRegressionModel(num_steps=2).make_objective(X, y)
    final_x = model.warper.parameters
    check_recording_consistent(search, objective.compute_value(list(final_x)), final_x,
                               values_decrease=False)


def test_recordings_accumulate_over_searches(ridge_data):
    X, y = ridge_data
    model = bridge.make_ridge_regression_model(log=1)
    model.fit(X, y)
    first = bridge.recorded_search(model)
    model.fit(X[:30], y[:30])
    both = bridge.recorded_search(model)
    single = bridge.make_ridge_regression_model(log=1)
    single.fit(X[:30], y[:30])
    second = bridge.recorded_search(single)
    assert both["stats"]["iterations"] == (first["stats"]["iterations"]
                                           + second["stats"]["iterations"])
    assert both["stats"]["values"] == first["stats"]["values"] + second["stats"]["values"]
    assert len(both["log"]) == len(first["log"]) + len(second["log"])


def test_staged_fit_records_both_of_its_searches(ridge_data):
    X, y = ridge_data
    model = bridge.make_ridge_regression_model(num_regularization_groups=2, log=1)
    model.fit(X, y)
    search = bridge.recorded_search(model)
    # Stage 1 searches one shared value, stage 2 one value per group.
    sizes = [len(record[1]) for record in search["log"]]
    assert sizes[0] == 1 and sizes[-1] == 2
    assert sorted(sizes) == sizes
    assert len(search["stats"]["values"]) == len(search["log"])
    assert search["stats"]["values"][-1] == model.score


def test_model_without_recording_has_no_records(ridge_data):
    model = bridge.make_ridge_regression_model(record_stats=0)
    model.fit(*ridge_data)
    search = bridge.recorded_search(model)
    assert search["stats"] is None and search["log"] is None


# --- callbacks -----------------------------------------------------------------------------


@pytest.mark.parametrize("with_bias", [0, 1])
def test_ridge_grouper_gets_the_number_of_variables(ridge_data, with_bias):
    X, y = ridge_data
    calls = []

    def grouper(X_given, y_given, count):
        calls.append((X_given, y_given, count))
        return [0, 1, 0, 1]

    model = bridge.make_ridge_regression_model(with_bias=with_bias, grouper=grouper)
    model.fit(X, y)
    assert len(calls) == 1
    assert calls[0][0] is X and calls[0][1] is y and calls[0][2] == 4  # the bias is unpenalized
    assert model.regularization_groups.tolist() == [0.0, 1.0, 0.0, 1.0]


@pytest.mark.parametrize("constructor, keywords, count", [
    (bridge.make_ridge_regression_model, {}, 4),
    (bridge.make_ridge_regression_model, {"grouping_mode": "all"}, 1),
    (bridge.make_warped_linear_regression_model, {"num_warper_steps": 2}, 6),
])
def test_initializer_gives_the_start_point(ridge_data, skewed_data, constructor, keywords,
                                           count):
    X, y = ridge_data if constructor is bridge.make_ridge_regression_model else skewed_data
    counts = []

    def initializer(n):
        counts.append(n)
        return [0.5] * n

    model = constructor(optimizer_initializer=initializer, log=1, **keywords)
    model.fit(X, y)
    assert counts == [count]
    np.testing.assert_array_equal(bridge.recorded_search(model)["log"][0][1], [0.5] * count)


@pytest.mark.parametrize("constructor, keyword", [
    (bridge.make_ridge_regression_model, "optimizer_initializer"),
    (bridge.make_ridge_regression_model, "grouper"),
    (bridge.make_warped_linear_regression_model, "optimizer_initializer"),
])
def test_a_given_none_callback_is_called_and_fails_the_fit(ridge_data, constructor, keyword):
    X, y = ridge_data
    model = constructor(**{keyword: None})
    with pytest.raises((TypeError, AttributeError)):
        model.fit(X, y)
    with pytest.raises(RuntimeError, match="^model not fit$"):
        model.predict(X)


# --- argument errors -----------------------------------------------------------------------


@pytest.mark.parametrize("keywords, error, message", [
    ({"tolerance": 0.0}, RuntimeError, "^tolerance must be greater than 0$"),
    ({"tolerance": -1.0, "objective_mode": "bad"}, RuntimeError,
     "^tolerance must be greater than 0$"),
    ({"tolerance": math.nan}, RuntimeError, "^tolerance must be greater than 0$"),
    ({"objective_mode": "LOOCV"}, RuntimeError, "^unknown objective_mode mode LOOCV$"),
    ({"objective_mode": "gcv", "grouping_mode": "All"}, RuntimeError,
     "^unknown grouping mode All$"),
    ({"objective_mode": "x", "grouping_mode": "y"}, RuntimeError,
     "^unknown objective_mode mode x$"),
    ({"score": "gcv"}, TypeError, "score"),
    ({"tolerance": "small"}, TypeError, None),
    ({"num_regularization_groups": "2"}, TypeError, None),
])
def test_ridge_constructor_errors(keywords, error, message):
    with pytest.raises(error, match=message):
        bridge.make_ridge_regression_model(**keywords)


@pytest.mark.parametrize("keywords, message", [
    ({"num_warper_steps": 0}, "^num warper steps must be greater than 0$"),
    ({"num_warper_steps": -2, "tolerance": 0.0}, "^num warper steps must be greater than 0$"),
    ({"tolerance": 0.0}, "^tolerance must be greater than 0$"),
    ({"tolerance": -1e-3, "num_warper_steps": 3}, "^tolerance must be greater than 0$"),
    ({"tolerance": math.nan}, "^tolerance must be greater than 0$"),
])
def test_warped_constructor_errors(keywords, message):
    with pytest.raises(RuntimeError, match=message):
        bridge.make_warped_linear_regression_model(**keywords)


@pytest.mark.parametrize("constructor", [bridge.make_ridge_regression_model,
                                         bridge.make_warped_linear_regression_model])
def test_constructor_arguments_are_parsed_with_its_name(constructor):
    with pytest.raises(TypeError, match=constructor.__name__):
        constructor(*range(20))
    with pytest.raises(TypeError):
        constructor(unknown=1)


def test_positional_arguments_follow_the_keyword_order(ridge_data):
    X, y = ridge_data
    by_position = bridge.make_ridge_regression_model(1, 1, 1, 1, 1, 0, "gcv", "all")
    by_keyword = bridge.make_ridge_regression_model(with_bias=1, objective_mode="gcv",
                                                    grouping_mode="all")
    by_position.fit(X, y)
    by_keyword.fit(X, y)
    assert ridge_answers(by_position, X) == ridge_answers(by_keyword, X)
    warped = bridge.make_warped_linear_regression_model(1, 1, 1, 1, 2, 1e-3)
    assert bridge.recorded_search(warped)["tolerance"] == 1e-3
    warped.fit(*bridge_skewed())
    assert warped.warper.parameters.shape == (6,)


def bridge_skewed():
    rng = np.random.default_rng(9)
    X = rng.normal(size=(30, 2))
    return X, np.exp(X @ [0.3, -0.4] + 0.1 * rng.normal(size=30))
