"""The ridge leave-one-out criteria of a design with as many columns as rows,
computed independently of the module and without cancellation.

With the design X square and invertible and the penalties Lambda (zero for an
unpenalized column), I - X (X^T X + Lambda)^-1 X^T = C (I + C^T C)^-1 C^T with
C = X^-T Lambda^1/2, a sum of squares: 1 - h_i and the residuals keep their
digits at any penalty, where the usual 1 - h_i is a difference of nearly equal
numbers.
"""

import itertools

import numpy as np


def normalized_problem(X, y, fit_intercept, normalize):
    """The design and target the module's ridge criteria see."""
    X = np.asarray(X, dtype=float)
    y = np.asarray(y, dtype=float)
    n = X.shape[0]
    means = X.mean(axis=0) if fit_intercept else np.zeros(X.shape[1])
    centred = X - means
    scales = np.sqrt((centred**2).sum(axis=0)) if normalize else np.ones(X.shape[1])
    scales[scales == 0.0] = 1.0
    design = centred / scales
    if fit_intercept:
        design = np.column_stack([design, np.full(n, 1.0 / np.sqrt(n))])
    target_scale = np.sqrt((y**2).sum()) if normalize else 1.0
    return design, y / (target_scale if target_scale != 0.0 else 1.0)


def _complement_factor(design, penalties):
    """Z with Z^T Z = I - H: Z = L^-1 C^T, L L^T = I + C^T C."""
    c = np.linalg.solve(design.T, np.diag(np.sqrt(penalties)))
    factor = np.linalg.cholesky(np.eye(len(penalties)) + c.T @ c)
    return np.linalg.solve(factor, c.T)


def loocv(design, target, penalties):
    """sum of ((y_i - yhat_i) / (1 - h_i))^2."""
    z = _complement_factor(design, penalties)
    complements = (z * z).sum(axis=0)
    residuals = z.T @ (z @ target)
    return float(((residuals / complements) ** 2).sum())


def gcv_candidates(design, target, penalties):
    """The leave-one-out criterion of the Fourier-rotated problem, once for
    each choice of signs of the singular pairs (the rotation fixes them by a
    rule of its own; with one shared penalty they do not matter)."""
    n = design.shape[0]
    u, s, vt = np.linalg.svd(design)
    head = s[:, None] * vt  # U^T X
    rotated_target = u.T @ target
    z = _complement_factor(head, penalties)
    residual = z.T @ (z @ rotated_target)  # (I - T) U^T y, T the rotated hat matrix
    times = np.arange(n)
    frequencies = np.arange(n // 2 + 1)
    angles = 2.0 * np.pi * np.outer(frequencies, times) / n
    cosines, sines = np.cos(angles), np.sin(angles)
    weights = np.where((frequencies > 0) & (frequencies < n - frequencies), 2.0, 1.0)
    values = []
    for signs in itertools.product((1.0, -1.0), repeat=n):
        signs = np.array(signs)
        zs = z * signs
        complements = (((zs @ cosines.T) ** 2).sum(axis=0) + ((zs @ sines.T) ** 2).sum(axis=0)) / n
        flipped = signs * residual
        power = ((cosines @ flipped) ** 2 + (sines @ flipped) ** 2) / n
        values.append(float((weights * power / complements**2).sum()))
    return values
