"""Leave-one-out errors computed from scratch with numpy, independently of
the models being measured.

Every model states its chosen penalty in its own units. The benchmark turns
each into one strength per raw column and evaluates all of them with the
routines below, so that the errors of different models are comparable:

- Ridge: minimize ||y - b - X w||^2 + lam * sum_j (units_j w_j)^2 over the
  weights w and an unpenalized intercept b, X the raw features (a family
  with one shared strength lam), or the same with sum_j penalties_j w_j^2
  (one strength per column).
- Logistic: minimize sum_i [log(1 + exp(eta_i)) - t_i eta_i]
  + sum_j (l2_j / 2 * beta_j^2 + l1_j * |beta_j|), eta = X beta + b, where
  t_i is 1 for the larger of the two labels and 0 for the other, and the
  intercept b, kept as the last entry of beta, may carry a penalty too.
"""

import numpy as np


class RidgeProblem:
    """One ridge family on fixed data: the penalty lam * sum_j (units_j w_j)^2.

    With A = (X - column means) / units the problem is ordinary ridge on A,
    so one thin SVD of A gives the weights and the exact leave-one-out
    residuals e_i / (1 - h_ii) for every lam. The hat matrix of the
    unpenalized intercept and the centred columns is 1/n + A (A'A + lam)^-1 A',
    which holds exactly although the means come from all rows.
    """

    def __init__(self, X, y, units):
        self.units = np.asarray(units, dtype=float)
        self.column_means = X.mean(axis=0)
        self.target_mean = y.mean()
        self.centred_target = y - self.target_mean
        u, self.singular_values, self.vt = np.linalg.svd(
            (X - self.column_means) / self.units, full_matrices=False)
        self.u = u
        self.squared_u = u * u
        self.rotated_target = u.T @ self.centred_target

    def _shrinkage(self, lam):
        s2 = self.singular_values ** 2
        # A zero singular value contributes nothing, whatever lam is.
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.where(s2 > 0.0, s2 / (s2 + lam), 0.0)

    def weights(self, lam):
        """(raw weights w, intercept b) at lam."""
        s = self.singular_values
        with np.errstate(divide="ignore", invalid="ignore"):
            factor = np.where(s > 0.0, s / (s * s + lam), 0.0)
        w = (self.vt.T @ (factor * self.rotated_target)) / self.units
        return w, self.target_mean - self.column_means @ w

    def loo_mse(self, lam):
        f = self._shrinkage(lam)
        fitted = self.u @ (f * self.rotated_target)
        leverages = 1.0 / len(fitted) + self.squared_u @ f
        residuals = (self.centred_target - fitted) / (1.0 - leverages)
        return float(np.mean(residuals ** 2))


def penalized_ridge(X, y, penalties):
    """Raw weights w, intercept b and the leave-one-out error of
    ||y - b - X w||^2 + sum_j penalties_j w_j^2 with the intercept free, for
    one strength per column, any of them 0.

    The QR factorization R of the centred X stacked on diag(sqrt(penalties))
    gives R'R = A'A + diag(penalties) without forming A'A; the leverages are
    1/n plus the squared row norms of A R^-1.
    """
    column_means = X.mean(axis=0)
    centred = X - column_means
    centred_target = y - y.mean()
    r = np.linalg.qr(np.vstack([centred, np.diag(np.sqrt(penalties))]), mode="r")
    whitened = np.linalg.solve(r.T, centred.T).T  # A R^-1
    rotated_target = whitened.T @ centred_target
    w = np.linalg.solve(r, rotated_target)
    leverages = 1.0 / len(y) + np.sum(whitened * whitened, axis=1)
    residuals = (centred_target - whitened @ rotated_target) / (1.0 - leverages)
    return w, y.mean() - column_means @ w, float(np.mean(residuals ** 2))


def ridge_loo_mse_by_refits(X, y, penalties):
    """The same leave-one-out error as RidgeProblem.loo_mse and
    penalized_ridge, by n explicit refits, each solving the normal equations of [X, 1] without one row;
    `penalties` holds lam * units_j^2 per column (the intercept is free)."""
    n, p = X.shape
    design = np.column_stack([X, np.ones(n)])
    penalty = np.diag(np.append(penalties, 0.0))
    gram = design.T @ design
    moment = design.T @ y
    squared = 0.0
    for i in range(n):
        row = design[i]
        beta = np.linalg.solve(gram - np.outer(row, row) + penalty, moment - row * y[i])
        squared += (y[i] - row @ beta) ** 2
    return squared / n


def _log_loss_terms(eta, t):
    # log(1 + exp(eta)) - t * eta, without overflow.
    return np.logaddexp(0.0, eta) - t * eta


def _sigmoid(eta):
    return 0.5 * (1.0 + np.tanh(0.5 * eta))


def smoothed_absolute_slope(w, thresholds):
    """Slope of |w| as the models' l1 penalties smooth it: below the
    threshold an even polynomial in u = w / threshold that matches |w| up to
    the fourth derivative there, t (3 u^2 - 10 u^4 + 15 |u|^5 - 9 u^6 + 2 |u|^7);
    sign(w) at and above it."""
    u = w / thresholds
    sign = np.sign(u)
    below = 6 * u - 40 * u ** 3 + 75 * sign * u ** 4 - 54 * u ** 5 + 14 * sign * u ** 6
    return np.where(np.abs(u) < 1.0, below, np.sign(w))


def smoothed_logistic_residual(X, t, probabilities, weights, l2, l1, thresholds, scales):
    """Largest entry of |gradient| * scales of the logistic problem with its
    l1 terms smoothed below |w_j| < thresholds_j, at raw weights `weights`
    whose fit gives `probabilities`; l2, l1, thresholds and scales hold one
    entry per column and the intercept's last (a free intercept needs only
    its l2 and l1 0)."""
    beta = np.append(weights, 0.0)  # the intercept's penalty terms vanish
    errors = probabilities - t
    gradient = np.append(X.T @ errors, np.sum(errors))
    gradient += l2 * beta + l1 * smoothed_absolute_slope(beta, thresholds)
    return float(np.max(np.abs(gradient) * scales))


class PenalizedLogistic:
    """Penalized two-class logistic regression on fixed data, with exact
    refits on any subsets of its rows.

    Several problems are solved at once, each with its own row weights (0 or
    1), by an active-set method: Newton's method with backtracking on the
    smooth problem where each penalized weight keeps a fixed sign (l1_j |b_j|
    becomes l1_j s_j b_j) and the others are held at zero; then weights whose
    sign flipped leave the set and zero weights that violate their
    optimality condition |gradient_j| <= l1_j join it, until nothing
    changes. Without l1 strengths this is plain Newton's method.

    The columns are rescaled to unit mean square inside, an exact change of
    variables (the penalties are rescaled with them), so that the Newton
    systems are well conditioned whatever the units of the features.
    """

    def __init__(self, X, t, l2, l1):
        n, p = X.shape
        self.scales = np.append(np.sqrt(np.mean(X * X, axis=0)), 1.0)
        self.scales[self.scales == 0.0] = 1.0
        self.design = np.column_stack([X, np.ones(n)]) / self.scales
        q = p + 1
        # Row r of `products` holds the outer product of design row r.
        self.products = (self.design[:, :, None] * self.design[:, None, :]).reshape(n, q * q)
        self.t = np.asarray(t, dtype=float)
        self.l2 = np.broadcast_to(np.asarray(l2, dtype=float), (q,)) / self.scales ** 2
        self.l1 = np.broadcast_to(np.asarray(l1, dtype=float), (q,)) / self.scales
        self.free = self.l1 == 0.0  # no sign constraint
        self.largest_kkt_residual = 0.0

    def _smooth_gradient(self, weights, betas):
        """Gradient of the loss and the l2 term, one row per problem."""
        residuals = (_sigmoid(self.design @ betas.T) - self.t[:, None]) * weights.T
        return (self.design.T @ residuals).T + self.l2 * betas

    def _restricted_values(self, weights, betas, signs):
        eta = self.design @ betas.T
        loss = np.sum(_log_loss_terms(eta, self.t[:, None]) * weights.T, axis=0)
        return loss + 0.5 * (betas * betas) @ self.l2 + (betas * signs) @ self.l1

    def _newton(self, weights, betas, support, signs):
        """Minimizes each restricted smooth problem from the given betas."""
        count, q = betas.shape
        fixed = ~support
        values = self._restricted_values(weights, betas, signs)
        for _ in range(100):
            probabilities = _sigmoid(self.design @ betas.T)
            gradient = self._smooth_gradient(weights, betas) + self.l1 * signs
            gradient[fixed] = 0.0
            curvature = probabilities * (1.0 - probabilities) * weights.T
            hessians = (curvature.T @ self.products).reshape(count, q, q)
            hessians += np.diag(self.l2)
            # Fixed weights: identity rows and columns, so their step is 0.
            hessians[fixed[:, :, None] | fixed[:, None, :]] = 0.0
            hessians[:, np.arange(q), np.arange(q)] += fixed
            steps = -np.linalg.solve(hessians, gradient[:, :, None])[:, :, 0]
            decrease = np.sum(gradient * steps, axis=1)
            # Close enough for quadratic convergence: one last full step
            # leaves an error far below rounding.
            if np.all(-decrease <= 1e-10 * (1.0 + np.abs(values))):
                return betas + steps
            lengths = np.ones(count)
            for _ in range(60):
                trial = betas + lengths[:, None] * steps
                trial_values = self._restricted_values(weights, trial, signs)
                failed = trial_values > values + 1e-4 * lengths * decrease + 1e-13 * np.abs(values)
                if not np.any(failed):
                    break
                lengths[failed] *= 0.5
            betas, values = trial, trial_values
        return betas

    def _solve(self, weights, betas, add_every_violation):
        support = (betas != 0.0) | self.free
        signs = np.where(self.free, 0.0, np.sign(betas))
        for _ in range(10 * betas.shape[1]):
            betas = self._newton(weights, betas, support, signs)
            flipped = support & ~self.free & (betas * signs <= 0.0)
            gradient = self._smooth_gradient(weights, betas)
            excess = np.where(support, 0.0, np.abs(gradient) - self.l1)
            violating = excess > 1e-12 * (1.0 + self.l1)
            if not add_every_violation:
                # Only the worst violation of each problem joins.
                worst = np.argmax(excess, axis=1)
                only_worst = np.zeros_like(violating)
                only_worst[np.arange(len(worst)), worst] = True
                violating &= only_worst
            if not np.any(flipped) and not np.any(violating):
                break
            betas = np.where(flipped, 0.0, betas)
            support = (support & ~flipped) | violating
            signs = np.where(flipped, 0.0, np.where(violating, -np.sign(gradient), signs))
        self._record_kkt_residual(weights, betas)
        return betas

    def _record_kkt_residual(self, weights, betas):
        gradient = self._smooth_gradient(weights, betas)
        residual = np.where(betas != 0.0, np.abs(gradient + self.l1 * np.sign(betas)),
                            np.maximum(np.abs(gradient) - self.l1, 0.0))
        self.largest_kkt_residual = max(self.largest_kkt_residual, float(np.max(residual)))

    def fit(self):
        """The minimizer on all rows, in the scaled coordinates."""
        n, q = self.design.shape
        return self._solve(np.ones((1, n)), np.zeros((1, q)), add_every_violation=False)[0]

    def probabilities(self, beta):
        """Probabilities of the larger label on every row."""
        return _sigmoid(self.design @ beta)

    def loo_log_loss(self):
        """Mean log-loss of each row under the refit without it; every refit
        starts from the fit on all rows."""
        full = self.fit()
        n = len(self.t)
        betas = self._solve(1.0 - np.eye(n), np.tile(full, (n, 1)), add_every_violation=True)
        eta = np.sum(self.design * betas, axis=1)
        return float(np.mean(_log_loss_terms(eta, self.t)))
