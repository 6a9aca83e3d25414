"""An inversion of a target warping that shares no code with the warper's
own: plain bisection on its compute_latent."""

import numpy as np


def bisected_inverse(warper, latent):
    """For each latent value, the target at which the warped values pass it,
    found by halving a bracket until no double lies inside; of the two ends,
    the one that warps closer to the latent value."""
    latent = np.asarray(latent, dtype=float)
    lo = np.full(latent.shape, -1.0)
    hi = np.full(latent.shape, 1.0)
    while np.any(low := warper.compute_latent(lo) > latent):
        lo[low] *= 2.0
    while np.any(high := warper.compute_latent(hi) < latent):
        hi[high] *= 2.0
    while True:
        mid = lo + (hi - lo) / 2.0
        open_ = (mid != lo) & (mid != hi)
        if not np.any(open_):
            break
        below = warper.compute_latent(mid) < latent
        lo = np.where(open_ & below, mid, lo)
        hi = np.where(open_ & ~below, mid, hi)
    closer_lo = np.abs(warper.compute_latent(lo) - latent) <= np.abs(
        warper.compute_latent(hi) - latent)
    return np.where(closer_lo, lo, hi)
