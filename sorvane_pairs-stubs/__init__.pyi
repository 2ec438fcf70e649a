"""Every (l, i) series of sorvane over one grid of angles, in one call.

Row k of ``evaluate(phi, pairs)`` is bit for bit what
``sorvane.pyplmpsi(l, i, len(phi), phi)`` gives for (l, i) = pairs[k] after
``sorvane.pyqlmninit()``. The module fills its own coefficient table on import.
"""

from typing import SupportsIndex

import numpy as np
import numpy.typing as npt

MAX_DEGREE: int
"""The largest degree that `evaluate` and `pairs` take (1024)."""

def pairs(lmax: SupportsIndex) -> npt.NDArray[np.int32]:
    """The pairs (l, i) of every even degree up to `lmax` and every order 0 ... l.

    Returns an int32 array of shape ((lmax // 2 + 1) ** 2, 2), rows (l, i)
    with l = 0, 2, ... and i = 0 ... l. TypeError for a non-integer,
    ValueError for a negative lmax or one above MAX_DEGREE.
    """

def evaluate(
    phi: npt.ArrayLike,
    pairs: npt.ArrayLike,
    *,
    out: tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]] | None = None,
    workers: SupportsIndex = 1,
) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]:
    """P(psi) and dP/dpsi (per radian) of every pair (l, i) at every angle.

    `phi` holds angles in degrees (one-dimensional, real), `pairs` rows
    (l, i) of integers, degrees up to MAX_DEGREE. Returns (p, dp), float32 of
    shape (len(pairs), len(phi)), row k bit for bit
    ``sorvane.pyplmpsi(l, i, len(phi), phi)``; into `out` = (p, dp) where
    given. `workers` threads compute (-1: every CPU); the results do not
    depend on it.
    """
