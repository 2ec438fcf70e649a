"""Normalized associated Legendre functions of an angle, through their Fourier series.

Angles go in in degrees; derivatives come out per radian. For even degree l
the value is the normalized associated Legendre function of degree l and
order |i| at cos(psi): the integral of its square times sin(psi) over
0 ... pi is 1, there is no (-1)**i phase factor, and i and -i give the same
function. Call `pyqlmninit` once before the first evaluation.

Failed conversions raise an exception of class ``sorvane.error`` (derived
from `Exception`) or of the type that went wrong underneath. The class is
not an attribute of the module.
"""

from typing import SupportsIndex, SupportsInt, TypeAlias

import numpy as np
import numpy.typing as npt

# Whatever int() accepts; the value must fit a 32-bit signed integer.
_IntLike: TypeAlias = int | str | bytes | bytearray | SupportsInt | SupportsIndex

__version__: bytes
"""The bytes object ``b"$Revision: $"``."""

def pyqlmninit() -> None:
    """Fill the process-wide coefficient table.

    Run once before the first evaluation: until then every series of even
    degree up to 34 evaluates to zeros. Calling it again recomputes the same
    values.

    Returns
    -------
    None
    """

def pyplmpsi(
    l: _IntLike,
    i: _IntLike,
    nphi: _IntLike,
    phi: npt.ArrayLike,
) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]:
    """Normalized associated Legendre function and its derivative at angles in degrees.

    Evaluates P(psi) = sum of A(l, i, s) cos(s psi) (even order) or
    A(l, i, s) sin(s psi) (odd order) over even s <= l, and dP/dpsi, in
    single precision, at every angle of `phi`. All four arguments may be
    given by position or by keyword.

    Parameters
    ----------
    l : int or anything int() accepts
        Degree. For even l the series is the normalized associated Legendre
        function of degree l at cos(psi). For odd l every coefficient is
        mathematically zero: the result is exactly 0 up to degree 29, a
        growing single-precision residue from about degree 31 on. For l < 0
        the result is 0. Accurate up to about degree 40.
    i : int or anything int() accepts
        Order. i and -i give the same function; |i| > l gives 0. There is no
        (-1)**i phase factor.
    nphi : int or anything int() accepts
        Number of angles, the length of `phi` and of both results.
    phi : array_like of float
        Angles psi in degrees: anything NumPy turns into a vector of `nphi`
        numbers. A contiguous float32 vector is used in place and never
        modified; anything else is converted to float32 once per call.

    Returns
    -------
    pcrs : numpy.ndarray of float32, shape (nphi,)
        P(psi) at every angle. Outside 0 ... 180 degrees an odd |i| gives
        -P, since the series of an odd order is odd in psi.
    dpdps : numpy.ndarray of float32, shape (nphi,)
        dP/dpsi at every angle, per radian.

    Raises
    ------
    TypeError, ValueError, IndexError, OverflowError
        When `l`, `i` or `nphi` cannot be converted to a 32-bit integer; the
        message names the argument.
    ValueError
        When `phi` does not hold `nphi` numbers, or `nphi` is negative.

    Notes
    -----
    Series of even degree up to 34 take their coefficients from the table
    that `pyqlmninit` fills; until it has run they evaluate to zeros.
    The degree-to-radian factor is pi/180 rounded to float32, so cos(90
    degrees) is a tiny residue rather than 0. Results are reproducible bit
    for bit.

    Examples
    --------
    >>> import numpy as np
    >>> import sorvane
    >>> sorvane.pyqlmninit()
    >>> phi = np.array([0, 30, 90], np.float32)
    >>> pcrs, dpdps = sorvane.pyplmpsi(2, 0, phi.size, phi)
    >>> pcrs
    array([ 1.5811388 ,  0.98821175, -0.7905695 ], dtype=float32)
    """
