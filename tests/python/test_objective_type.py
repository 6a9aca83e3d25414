"""_Objective and the make_objective methods of the model types.

velmora_impl offers neither; the test bridge module registers the model types
with make_objective and the objective type, and its RidgeRegressionModel,
WarpedLinearRegressionModel, LogisticRegressionModel and full-option
constructors make instances of those types.
"""

import gc
import subprocess
import sys

import numpy as np
import pytest

import _velmora_bridge_test as bridge
import velmora_impl

METHODS = ["compute_value", "compute_gradient", "compute_hessian"]
METHOD_DOCS = {
    "compute_value": "compute the value of an objective at a given point",
    "compute_gradient": "compute the gradient of an objective at a given point",
    "compute_hessian": "compute the hessian of an objective at a given point",
}


@pytest.fixture(scope="module")
def ridge_data():
    rng = np.random.default_rng(11)
    X = rng.normal(size=(30, 3)) * [1.0, 2.0, 0.5] + [0.5, -1.0, 2.0]
    y = X @ [1.0, -0.5, 2.0] + 1.0 + 0.5 * rng.normal(size=30)
    return X, y


@pytest.fixture(scope="module")
def skewed_data():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(50, 2)) * [1.0, 2.0] + [1.0, -3.0]
    y = np.exp(0.6 + X @ [0.4, -0.2] + 0.2 * rng.normal(size=50))
    return X, y


def central_gradient(function, x, step=1e-6):
    x = np.asarray(x, dtype=float)
    gradient = []
    for i in range(len(x)):
        h = step * max(1.0, abs(x[i]))
        e = np.zeros(len(x))
        e[i] = h
        gradient.append((function(x + e) - function(x - e)) / (2 * h))
    return np.array(gradient)


def central_jacobian(function, x, step=1e-6):
    x = np.asarray(x, dtype=float)
    columns = []
    for i in range(len(x)):
        h = step * max(1.0, abs(x[i]))
        e = np.zeros(len(x))
        e[i] = h
        columns.append((np.asarray(function(x + e)) - np.asarray(function(x - e))) / (2 * h))
    return np.array(columns).T


def assert_close_to_differences(exact, differences, rtol):
    """Entry-wise agreement, with the differences' rounding noise measured
    against the largest entry."""
    np.testing.assert_allclose(exact, differences, rtol=rtol,
                               atol=rtol * max(1e-3, np.abs(differences).max()))


def check_derivatives(objective, x, rtol=1e-5):
    gradient = objective.compute_gradient(list(x))
    hessian = objective.compute_hessian(list(x))
    assert_close_to_differences(
        gradient, central_gradient(lambda p: objective.compute_value(list(p)), x), rtol)
    assert_close_to_differences(
        hessian, central_jacobian(lambda p: objective.compute_gradient(list(p)), x), rtol)
    np.testing.assert_array_equal(hessian, hessian.T)


def loocv_reference(X, y, hyperparameters):
    """Sum of squared leave-one-out residuals of the ridge fit with penalties
    equal to the squared hyperparameters."""
    A = X.T @ X + np.diag(np.asarray(hyperparameters) ** 2)
    hat = X @ np.linalg.solve(A, X.T)
    residuals = (y - hat @ y) / (1.0 - np.diag(hat))
    return float(residuals @ residuals)


# --- what is offered where -----------------------------------------------------------------


def test_public_module_has_no_objective_and_its_types_no_make_objective():
    assert not hasattr(velmora_impl, "_Objective")
    for model in (velmora_impl.RidgeRegressionModel(), velmora_impl.LogisticRegressionModel(),
                  velmora_impl.WarpedLinearRegressionModel()):
        assert not hasattr(model, "make_objective")
        assert not hasattr(type(model), "make_objective")


@pytest.mark.parametrize("constructor, methods, doc", [
    (bridge.RidgeRegressionModel, ["fit", "predict", "make_objective"],
     "return the optimization objective"),
    (bridge.LogisticRegressionModel, ["fit", "predict_proba", "predict", "make_objective"],
     "return the optimization objective"),
    (bridge.WarpedLinearRegressionModel,
     ["fit", "make_objective", "make_warper", "predict_latent_with_stddev", "predict"],
     "make the objective for the model"),
])
def test_types_with_make_objective_list_it_after_the_public_methods(constructor, methods, doc):
    model_type = type(constructor())
    assert model_type.__module__ == "_velmora_bridge_test"
    listed = [name for name, member in vars(model_type).items()
              if type(member).__name__ == "method_descriptor"]
    assert listed == methods
    assert model_type.make_objective.__doc__ == doc


def test_module_functions_still_make_public_instances_after_the_bridge_ones():
    bridge.RidgeRegressionModel()
    bridge.WarpedLinearRegressionModel()
    assert type(velmora_impl.RidgeRegressionModel()) is velmora_impl._RidgeRegressionModel
    assert (type(velmora_impl.WarpedLinearRegressionModel())
            is velmora_impl._WarpedLinearRegressionModel)
    assert (type(velmora_impl.LogisticRegressionModel())
            is velmora_impl._LogisticRegressionModel)


def test_objective_type_has_its_fixed_name_doc_and_methods(ridge_data):
    objective = bridge.RidgeRegressionModel().make_objective(*ridge_data)
    objective_type = type(objective)
    assert objective_type is bridge._Objective
    assert objective_type.__name__ == "_Objective"
    assert objective_type.__module__ == "quarn"
    assert objective_type.__doc__ == "_Objective"
    for name, doc in METHOD_DOCS.items():
        assert getattr(objective_type, name).__doc__ == doc
    with pytest.raises(TypeError):
        objective_type()
    with pytest.raises(TypeError):
        type("Derived", (objective_type,), {})


def test_logistic_make_objective_ends_the_process():
    script = ("import _velmora_bridge_test as b; "
              "b.LogisticRegressionModel().make_objective([[1.0]], [1.0])")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.returncode != 0
    assert ("bridge/python/model/linear_linked_regression/linear_linked_regression_model.cpp:105"
            " panic: not implemented") in result.stderr


# --- ridge objectives ----------------------------------------------------------------------


@pytest.mark.parametrize("score", ["loocv", "gcv", "range_risk"])
@pytest.mark.parametrize("fit_intercept, normalize", [(0, 0), (1, 1), (0, 1)])
def test_ridge_derivatives_agree_with_finite_differences(ridge_data, score, fit_intercept,
                                                         normalize):
    model = bridge.RidgeRegressionModel(score=score, grouping_mode="none",
                                        fit_intercept=fit_intercept, normalize=normalize)
    objective = model.make_objective(*ridge_data)
    num_variables = 3 + fit_intercept  # the bias column counts as regularized here
    assert len(objective.compute_gradient([0.3] * num_variables)) == num_variables
    for point in ([0.3, 0.7, 1.1, 0.5][:num_variables], [2.0, 0.05, 0.4, 1.5][:num_variables]):
        check_derivatives(objective, point)


@pytest.mark.parametrize("score", ["loocv", "gcv", "range_risk"])
@pytest.mark.parametrize("grouping_mode", ["none", "all"])
def test_ridge_value_at_the_fitted_point_is_the_fitted_score(ridge_data, score, grouping_mode):
    # Without a bias column the objective has exactly the fit's variables.
    model = bridge.RidgeRegressionModel(score=score, grouping_mode=grouping_mode,
                                        fit_intercept=0, tolerance=1e-8)
    model.fit(*ridge_data)
    objective = model.make_objective(*ridge_data)
    point = model.regularization if grouping_mode == "none" else model.regularization[:1]
    assert objective.compute_value(list(point)) == pytest.approx(model.score, rel=1e-12)
    # The fit stopped at a stationary point of this objective.
    assert np.abs(objective.compute_gradient(list(point))).max() < 1e-4 * max(1.0, model.score)


def test_ridge_loocv_value_matches_an_independent_computation(ridge_data):
    X, y = ridge_data
    objective = bridge.RidgeRegressionModel(score="loocv", grouping_mode="none", fit_intercept=0,
                                            normalize=0).make_objective(X, y)
    for point in ([0.3, 0.7, 1.1], [5.0, 0.01, 2.0]):
        assert objective.compute_value(point) == pytest.approx(loocv_reference(X, y, point),
                                                               rel=1e-10)


def test_grouped_ridge_objective_is_the_ungrouped_one_on_expanded_points(ridge_data):
    X, y = ridge_data
    seen = []

    def grouper(X_given, y_given):
        seen.append((X_given, y_given))
        return [1, 0, 1, 0]  # three columns and the bias

    grouped = bridge.RidgeRegressionModel(score="loocv", grouper=grouper).make_objective(X, y)
    assert len(seen) == 1 and seen[0][0] is X and seen[0][1] is y
    ungrouped = bridge.RidgeRegressionModel(score="loocv", grouping_mode="none").make_objective(
        X, y)
    a, b = 0.4, 1.3
    expanded = [b, a, b, a]
    assert grouped.compute_value([a, b]) == pytest.approx(ungrouped.compute_value(expanded),
                                                          rel=1e-12)
    full_gradient = ungrouped.compute_gradient(expanded)
    np.testing.assert_allclose(grouped.compute_gradient([a, b]),
                               [full_gradient[1] + full_gradient[3],
                                full_gradient[0] + full_gradient[2]], rtol=1e-10)
    check_derivatives(grouped, [a, b])


def test_full_option_grouper_is_asked_for_one_id_per_objective_variable(ridge_data):
    counts = []

    def grouper(X, y, count):
        counts.append(count)
        return [0] * count

    for with_bias, expected in [(0, 3), (1, 4)]:
        objective = bridge.make_ridge_regression_model(
            with_bias=with_bias, grouper=grouper).make_objective(*ridge_data)
        assert counts[-1] == expected
        assert len(objective.compute_gradient([0.5])) == 1


def test_ridge_grouping_mode_sets_the_objective_variables(ridge_data):
    model = bridge.RidgeRegressionModel(score="gcv", grouping_mode="all")
    objective = model.make_objective(*ridge_data)
    assert len(objective.compute_gradient([0.5])) == 1
    with pytest.raises(RuntimeError, match="^dimensionality error$"):
        objective.compute_value([0.5, 0.5])


def test_make_objective_leaves_the_model_alone_and_outlives_it(ridge_data):
    X, y = ridge_data
    model = bridge.RidgeRegressionModel(score="loocv", grouping_mode="none", fit_intercept=0)
    model.fit(X, y)
    weights = model.weights.copy()
    objective = model.make_objective(X[:20], y[:20])
    before = objective.compute_value([0.5, 0.5, 0.5])
    np.testing.assert_array_equal(model.weights, weights)
    model.predict(X)
    model.fit(X[5:], y[5:] * 2.0)
    assert objective.compute_value([0.5, 0.5, 0.5]) == before
    del model
    gc.collect()
    assert objective.compute_value([0.5, 0.5, 0.5]) == before
    assert objective.compute_value([0.5, 0.5, 0.5]) == pytest.approx(
        loocv_reference(*_normalized_without_bias(X[:20], y[:20]), [0.5] * 3), rel=1e-10)


def _normalized_without_bias(X, y):
    """The design and target of RidgeRegressionModel(fit_intercept=0): raw
    columns scaled to unit norm, the target scaled to unit norm."""
    return X / np.sqrt((X ** 2).sum(axis=0)), y / np.sqrt(y @ y)


# Without columns the ridge fit predicts 0: the leave-one-out error (and the
# rotated one, which keeps the norm) is the target's squared norm, and the
# range risk, which leaves that norm out, is 0.
@pytest.mark.parametrize("score, value", [("loocv", 140.0), ("gcv", 140.0), ("range_risk", 0.0)])
def test_objective_over_no_variables_takes_only_an_empty_point(score, value):
    objective = bridge.RidgeRegressionModel(score=score, grouping_mode="none", fit_intercept=0,
                                            normalize=0).make_objective(np.zeros((8, 0)),
                                                                        np.arange(8.0))
    assert objective.compute_value([]) == pytest.approx(value, abs=1e-12)
    assert len(objective.compute_gradient([])) == 0
    assert np.asarray(objective.compute_hessian([])).size == 0
    for method in ["compute_value", "compute_gradient", "compute_hessian"]:
        with pytest.raises(RuntimeError, match="^dimensionality error$"):
            getattr(objective, method)([0.1])


def test_point_where_the_factorization_fails_is_not_defined(ridge_data):
    X, y = ridge_data
    duplicated = np.column_stack([X[:, 0], X[:, 0], X[:, 1]])
    objective = bridge.RidgeRegressionModel(score="loocv", grouping_mode="none", fit_intercept=0,
                                            normalize=0).make_objective(duplicated, y)
    for method, message in [("compute_value", "value not defined"),
                            ("compute_gradient", "gradient not defined"),
                            ("compute_hessian", "hessian not defined")]:
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            getattr(objective, method)([0.0, 0.0, 0.0])
    # The instance stays usable.
    assert np.isfinite(objective.compute_value([0.1, 0.1, 0.1]))


# --- point arguments -----------------------------------------------------------------------


@pytest.fixture(scope="module")
def three_variable_objective(ridge_data):
    return bridge.RidgeRegressionModel(score="loocv", grouping_mode="none",
                                       fit_intercept=0).make_objective(*ridge_data)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("arguments, keywords, error, message", [
    (([0.1, 0.2, 0.3, 0.4],), {}, RuntimeError, "^dimensionality error$"),
    (([0.1, 0.2],), {}, RuntimeError, "^dimensionality error$"),
    ((iter([0.1, 0.2, 0.3]),), {}, TypeError, "^not an iterable$"),
    ((), {}, TypeError, None),
    (([0.1, 0.2, 0.3], 1), {}, TypeError, None),
    ((), {"point": [0.1, 0.2, 0.3]}, TypeError, None),
    ((["a", 0.2, 0.3],), {}, TypeError, None),
])
def test_bad_points_are_refused(three_variable_objective, method, arguments, keywords, error,
                                message):
    with pytest.raises(error, match=message) as raised:
        getattr(three_variable_objective, method)(*arguments, **keywords)
    if error is TypeError and message is None and not arguments and not keywords:
        assert method in str(raised.value)  # the interpreter names the method's format


@pytest.mark.parametrize("point", [[0.1, 0.2, 0.3], (0.1, 0.2, 0.3), np.array([0.1, 0.2, 0.3])])
def test_points_are_any_sized_sequence_by_position_or_keyword(three_variable_objective, point):
    objective = three_variable_objective
    value = objective.compute_value(point)
    assert type(value) is float
    assert objective.compute_value(x=point) == value
    gradient = objective.compute_gradient(x=point)
    hessian = objective.compute_hessian(point)
    assert gradient.dtype == np.float64 and gradient.shape == (3,)
    assert hessian.dtype == np.float64 and hessian.shape == (3, 3)
    np.testing.assert_array_equal(gradient, objective.compute_gradient(point))


# --- warped objectives ---------------------------------------------------------------------


def warped_reference(X, y, theta, model):
    """(n / 2) ln RSS - sum ln f'(y) of the warping with parameters theta, up to
    a constant: the latent targets regressed on the centred columns."""
    warper = model.make_warper(list(theta), y)
    latent, derivative = warper.compute_latent_with_derivative(y)
    centred = X - X.mean(axis=0)
    coefficients, *_ = np.linalg.lstsq(centred, latent, rcond=None)
    residual = latent - centred @ coefficients
    return 0.5 * len(y) * np.log(residual @ residual) - np.log(derivative).sum()


@pytest.mark.parametrize("num_steps, points", [
    (1, [[1.0, 1.0, 0.0], [0.5, 2.0, -0.3]]),
    (2, [[1.0, 1.0, 0.0, 0.5, 2.0, -0.3], [0.2, 0.8, 0.4, 1.5, 0.3, 0.1]]),
])
def test_warped_objective_matches_finite_differences_and_an_independent_value(
        skewed_data, num_steps, points):
    X, y = skewed_data
    model = bridge.WarpedLinearRegressionModel(num_steps=num_steps)
    objective = model.make_objective(X, y)
    offsets = []
    for theta in points:
        check_derivatives(objective, theta)
        offsets.append(objective.compute_value(theta) - warped_reference(X, y, theta, model))
    # The two computations differ by a constant (the normalization's Jacobian).
    assert offsets[1] == pytest.approx(offsets[0], abs=1e-8)
    with pytest.raises(RuntimeError, match="^dimensionality error$"):
        objective.compute_value(points[0] + [0.0])


def test_warped_fit_stops_where_the_objective_is_stationary(skewed_data):
    X, y = skewed_data
    model = bridge.WarpedLinearRegressionModel(tolerance=1e-8)
    model.fit(X, y)
    theta = list(model.warper.parameters)
    objective = model.make_objective(X, y)
    value = objective.compute_value(theta)
    assert np.abs(objective.compute_gradient(theta)).max() < 1e-3
    assert np.all(np.linalg.eigvalsh(objective.compute_hessian(theta)) > 0)
    rng = np.random.default_rng(1)
    for _ in range(5):
        assert objective.compute_value(list(theta + 1e-3 * rng.normal(size=3))) >= value


def test_warped_make_objective_leaves_the_model_alone(skewed_data):
    X, y = skewed_data
    model = bridge.WarpedLinearRegressionModel()
    model.fit(X, y)
    regressors = model.regressors.copy()
    objective = model.make_objective(X[:30], y[:30])
    np.testing.assert_array_equal(model.regressors, regressors)
    before = objective.compute_value([1.0, 1.0, 0.0])
    model.fit(X[10:], y[10:])
    del model
    gc.collect()
    assert objective.compute_value([1.0, 1.0, 0.0]) == before


@pytest.mark.parametrize("constructor", [bridge.RidgeRegressionModel,
                                         bridge.WarpedLinearRegressionModel])
@pytest.mark.parametrize("make_data, error, message", [
    (lambda X, y: (X[:10], y[:9]), RuntimeError,
     "^feature_matrix and target_vector are mismatched$"),
    (lambda X, y: (X.tolist(), y), AttributeError, "shape"),
    (lambda X, y: (X, iter(y)), TypeError, "^not an iterable$"),
])
def test_make_objective_refuses_bad_data(skewed_data, constructor, make_data, error, message):
    with pytest.raises(error, match=message):
        constructor().make_objective(*make_data(*skewed_data))


@pytest.mark.parametrize("constructor", [bridge.RidgeRegressionModel,
                                         bridge.WarpedLinearRegressionModel])
def test_make_objective_arguments_are_parsed_with_its_own_name(skewed_data, constructor):
    X, y = skewed_data
    with pytest.raises(TypeError, match="make_objective"):
        constructor().make_objective(X)
    objective = constructor().make_objective(y=y, X=X)
    assert type(objective) is bridge._Objective


@pytest.mark.parametrize("make_model, X, message", [
    (lambda: bridge.RidgeRegressionModel(score="range_risk"),
     np.column_stack([np.arange(10.0), np.arange(10.0) * 2, np.ones(10)]),
     "^feature_matrix has linear dependent columns$"),
    (lambda: bridge.WarpedLinearRegressionModel(),
     np.column_stack([np.arange(10.0), np.arange(10.0) * 2]),
     "^feature_matrix has linear dependent columns$"),
    (lambda: bridge.WarpedLinearRegressionModel(), np.eye(6)[:, :6],
     "^number of features must be less than the number of data points$"),
    (lambda: bridge.WarpedLinearRegressionModel(), np.ones((4, 6)),
     "^number of features must be less than the number of data points$"),
])
def test_objective_construction_failures_become_runtime_errors(make_model, X, message):
    y = np.exp(np.linspace(0.0, 1.0, X.shape[0]))
    with pytest.raises(RuntimeError, match=message):
        make_model().make_objective(X, y)


def test_grouper_errors_reach_the_caller_of_make_objective(ridge_data):
    class GrouperError(Exception):
        pass

    def failing(X, y):
        raise GrouperError("no groups")

    with pytest.raises(GrouperError, match="no groups"):
        bridge.RidgeRegressionModel(grouper=failing).make_objective(*ridge_data)
    with pytest.raises(RuntimeError, match="^variable groupings not sized correct$"):
        bridge.RidgeRegressionModel(grouper=lambda X, y: [0, 0, 0]).make_objective(*ridge_data)
