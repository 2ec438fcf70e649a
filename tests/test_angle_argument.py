"""The angle argument phi: what pyplmpsi accepts as a vector of nphi angles.

Hand-checked tables pin the shapes that hold one vector and the messages of
those that do not.  The property test draws arrays of every dtype, shape,
stride, byte order and flag, and other objects NumPy turns into arrays, and
holds the call to properties: the same bits as the plain single-precision
vector, the warnings and errors of NumPy's own cast, the shape alone
deciding whether an array fits (before any cast), the input left unchanged,
and no reference count moving.
"""

import array
import sys
import warnings

import numpy as np
import pytest
from hypothesis import given, note
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import sorvane
from helpers import (
    FLOATS,
    INTEGERS,
    NEGATIVE_LENGTH,
    NUMERIC_DTYPES,
    PHI,
    cast_value,
    collector_paused,
    count_means_nothing,
    every_second,
    nothing_unraisable,
    numpy_scalars,
    outcome,
    readonly,
    unaligned,
)

# ---------------------------------------------------------------------------
# Hand-checked tables


def test_float32_vector_is_read_and_left_alone():
    phi = PHI.copy()
    p, dp = sorvane.pyplmpsi(4, 1, phi.size, phi)
    assert phi.tobytes() == PHI.tobytes()
    assert outcome(4, 1, PHI.size, PHI.copy()) == (p.tobytes(), dp.tobytes())
    for result in (p, dp):
        assert result.dtype == np.float32 and result.shape == phi.shape
        assert result.flags.owndata and result.flags.c_contiguous
        assert not np.shares_memory(result, phi)
    assert not np.shares_memory(p, dp)
    q, dq = sorvane.pyplmpsi(4, 1, phi.size, phi)
    assert q is not p and dq is not dp


@pytest.mark.parametrize(
    "convert",
    [
        list,
        tuple,
        lambda a: a.astype(np.float64),
        every_second,
        lambda a: a[::-1].copy()[::-1],
        lambda a: np.asfortranarray(a.reshape(-1, 1)),
        lambda a: a.reshape(1, -1),
        readonly,
        lambda a: a.astype(">f4"),
        unaligned,
    ],
    ids=["list", "tuple", "float64", "strided", "reversed", "fortran column", "row",
         "read-only", "byte-swapped", "unaligned"],
)
def test_other_angle_inputs_give_identical_results(convert):
    phi = convert(PHI)
    saved = phi.copy() if isinstance(phi, np.ndarray) else phi[:]
    for l, i in [(2, 0), (6, -5), (9, 4)]:
        assert outcome(l, i, PHI.size, phi) == outcome(l, i, PHI.size, PHI)
    if isinstance(phi, np.ndarray):
        assert phi.tobytes() == saved.tobytes()
    else:
        assert phi == saved


def test_float64_angles_are_rounded_to_single():
    angles = np.array([0.1, 30.000001, 89.99999999, 1 / 3, 123.456789])
    assert np.any(angles.astype(np.float32) != angles)
    for l, i in [(2, 1), (8, 0)]:
        assert outcome(l, i, 5, angles) == outcome(l, i, 5, angles.astype(np.float32))


def zeros(shape):
    return np.zeros(shape, np.float32)


@pytest.mark.parametrize(
    "nphi, phi, fragment",
    [
        (3, zeros(5), "0-th dimension must be fixed to 3 but got 5"),
        (3, [0.0] * 5, "0-th dimension must be fixed to 3 but got 5"),
        (3, zeros(1), "unexpected array size: new_size=3, got array with arr_size=1"),
        (3, zeros(0), "unexpected array size: new_size=3, got array with arr_size=0"),
        (0, zeros(0), "unexpected array size: new_size=1, got array with arr_size=0"),
        (0, zeros(4), "0-th dimension must be fixed to 0 but got 4"),
        (3, np.float32(30), "0-th dimension must be 3 but got 0 (not defined)."),
        (3, 30.0, "0-th dimension must be 3 but got 0 (not defined)."),
        (3, zeros((2, 3)), "too many axes"),
        (6, zeros((2, 3)), "too many axes"),
    ],
)
def test_angle_vector_must_fit_nphi(nphi, phi, fragment):
    kind, (message,) = outcome(2, 0, nphi, phi)
    assert kind is ValueError
    assert message.count(fragment) == 1


def test_length_mismatch_message_is_stable():
    # The message must not depend on what earlier calls left behind.
    messages = []
    for other in [None, zeros(1), PHI, zeros(7)]:
        if other is not None:
            outcome(2, 0, 3, other)
        messages.append(outcome(2, 0, 3, zeros(5)))
    assert messages[0][0] is ValueError
    assert "0-th dimension must be fixed to 3 but got 5" in messages[0][1][0]
    assert all(message == messages[0] for message in messages)


@pytest.mark.parametrize("phi", [PHI, [1.0, 2.0], 30.0, np.float32(30)],
                         ids=["vector", "list", "float", "float32"])
@pytest.mark.parametrize("nphi", [-1, -7])
def test_negative_nphi(nphi, phi):
    assert outcome(2, 0, nphi, phi) == (ValueError, (NEGATIVE_LENGTH + f"{nphi},)",))


@pytest.mark.parametrize(
    "phi", [zeros(1), [30.0], 30.0, np.float32(30), np.array(30, np.float32)],
    ids=["vector", "list", "float", "float32", "0-d"],
)
def test_nphi_zero_gives_empty_results(phi):
    p, dp = sorvane.pyplmpsi(2, 0, 0, phi)
    for result in (p, dp):
        assert result.dtype == np.float32 and result.shape == (0,)


@pytest.mark.parametrize(
    "phi, vector",
    [
        (30.0, PHI[3:4]),
        (np.float32(30), PHI[3:4]),
        (np.array(30, np.float32), PHI[3:4]),
        (PHI[:3].reshape(1, 3), PHI[:3]),
        (PHI[:3].reshape(3, 1), PHI[:3]),
    ],
    ids=["float", "float32", "0-d", "row", "column"],
)
def test_shapes_that_hold_one_vector(phi, vector):
    assert outcome(2, 1, vector.size, phi) == outcome(2, 1, vector.size, vector)


# Whether an array of each shape is taken as a vector of nphi angles,
# checked by hand: at most one axis longer than 1, and as many elements as
# nphi asks for (nphi = 0 asks for one).  A negative nphi takes the length
# from the array, refused only for an empty axis among two or more; the
# outputs then cannot be made.
SHAPE_RULE = [
    ((), 0, "fits"), ((), 1, "fits"), ((), 2, "refused"), ((), -1, "negative"),
    ((0,), 0, "refused"), ((0,), 3, "refused"), ((0,), -1, "negative"),
    ((1,), 0, "fits"), ((1,), 1, "fits"), ((1,), 3, "refused"),
    ((5,), 5, "fits"), ((5,), 4, "refused"), ((5,), 6, "refused"), ((5,), -1, "negative"),
    ((1, 5), 5, "fits"), ((5, 1), 5, "fits"), ((1, 5, 1), 5, "fits"), ((1, 1), 0, "fits"),
    ((1, 1), 1, "fits"), ((2, 3), 6, "refused"), ((2, 3), 3, "refused"),
    ((2, 3), -1, "negative"), ((0, 5), 0, "refused"), ((1, 0), 0, "refused"),
    ((0, 2), -1, "refused"),
]


@pytest.mark.parametrize("shape, nphi, verdict", SHAPE_RULE,
                         ids=[f"{shape}-{nphi}" for shape, nphi, _ in SHAPE_RULE])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_shape_rule(shape, nphi, verdict, dtype):
    got = outcome(2, 1, nphi, np.zeros(shape, dtype))
    if verdict == "fits":
        assert isinstance(got[0], bytes) and len(got[0]) == len(got[1]) == 4 * nphi
    else:
        kind, (message,) = got
        assert kind is ValueError
        assert message.startswith(NEGATIVE_LENGTH) == (verdict == "negative"), message


# ---------------------------------------------------------------------------
# Properties

ANGLE_DTYPES = [np.dtype(t) for t in NUMERIC_DTYPES] + [np.dtype(object), np.dtype("U32")]


def angle_elements(dtype):
    if dtype.kind == "O":
        return st.one_of(FLOATS, st.integers(-2**70, 2**70), st.booleans(), st.none(),
                         numpy_scalars(), st.sampled_from(["12.5", "x", {}, 1j]))
    if dtype.kind == "U":
        return st.one_of(FLOATS.map(repr), st.sampled_from(["", "x", " 1 ", "1e99", "nan"]))
    if dtype.kind in "fc":
        return st.one_of(hnp.from_dtype(dtype), st.floats(-720, 720, width=16).map(dtype.type))
    return hnp.from_dtype(dtype)


ANGLE_ELEMENTS = {dtype: angle_elements(dtype) for dtype in ANGLE_DTYPES}


SHAPES = {
    "0-d": lambda n: (),
    "vector": lambda n: (n,),
    "row": lambda n: (1, n),
    "column": lambda n: (n, 1),
    "unit axes": lambda n: (1, n, 1),
    "matrix": lambda n: (2, n),
    "empty row": lambda n: (0, n),
}


@st.composite
def angle_arrays(draw):
    """Arrays of every dtype, shape, stride, byte order, memory order and flag."""
    dtype = draw(st.sampled_from(ANGLE_DTYPES))
    n = draw(st.integers(0, 12))
    shape = SHAPES[draw(st.sampled_from(sorted(SHAPES)))](n)
    step = draw(st.sampled_from([1, 1, 1, 2, 3, -1, -2]))
    base = draw(hnp.arrays(dtype, shape[:-1] + (shape[-1] * abs(step),) if shape else (),
                           elements=ANGLE_ELEMENTS[dtype]))
    phi = base[..., ::step] if shape else base
    if len(shape) >= 2 and draw(st.booleans()):
        phi = np.asfortranarray(phi)
    if dtype.kind in "iufc" and dtype.itemsize > 1 and draw(st.booleans()):
        phi = phi.astype(dtype.newbyteorder(">" if sys.byteorder == "little" else "<"))
    if dtype.kind != "O" and phi.itemsize > 1 and draw(st.booleans()):
        raw = np.zeros(phi.nbytes + 1, np.uint8)[1:]
        moved = raw.view(phi.dtype).reshape(phi.shape)
        moved[...] = phi
        phi = moved
    if draw(st.booleans()):
        phi = phi.view(AngleArray)
    if draw(st.booleans()):
        phi.setflags(write=False)
    return phi


class AngleArray(np.ndarray):
    """A subclass: counts as an array."""


SEQUENCE_ITEMS = st.one_of(FLOATS, st.floats(-720, 720), INTEGERS, st.booleans(), numpy_scalars(),
                           st.sampled_from(["30", "x", None, 1j, 2 + 0j]))


@st.composite
def angle_sequences(draw):
    """Python lists, tuples and other objects NumPy turns into arrays."""
    n = draw(st.integers(0, 10))
    items = draw(st.lists(SEQUENCE_ITEMS, min_size=n, max_size=n))
    kind = draw(st.sampled_from(["list", "tuple", "row", "column", "ragged", "scalar",
                                 "range", "array.array", "memoryview", "bytes", "wrapped"]))
    if kind == "tuple":
        return tuple(items)
    if kind == "row":
        return [items]
    if kind == "column":
        return [[x] for x in items]
    if kind == "ragged":
        return [items, items + [0.0]]
    if kind == "scalar":
        return draw(SEQUENCE_ITEMS)
    if kind == "range":
        return range(draw(st.integers(-5, 5)), draw(st.integers(-5, 10)))
    floats = [float(x) for x in draw(st.lists(st.floats(width=32), min_size=n, max_size=n))]
    if kind == "array.array":
        return array.array(draw(st.sampled_from("fd")), floats)
    if kind == "memoryview":
        return memoryview(np.array(floats, draw(st.sampled_from(["f4", "f8", ">f4"]))))
    if kind == "bytes":
        return " ".join(map(str, floats)).encode()
    if kind == "wrapped":
        dtype = draw(st.sampled_from(["f4", "f8", "f2", "c8"]))
        return WrappedArray(np.array([cast_value(np.dtype(dtype), x) for x in floats], dtype))
    return items


class WrappedArray:
    """Not an array, but hands NumPy one."""

    def __init__(self, values):
        self.values = values

    def __array__(self, dtype=None, copy=None):
        return self.values if dtype is None else self.values.astype(dtype)

    def __repr__(self):
        return f"WrappedArray({self.values!r}, {self.values.tobytes()!r})"


def nominal_length(phi):
    """About how many angles phi holds, to draw nphi around."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return int(np.size(np.asarray(phi, dtype=object)))
        except Exception:
            return 1


def snapshot(phi):
    if isinstance(phi, np.ndarray):
        return phi.dtype, phi.shape, phi.strides, bytes(phi.tobytes(order="A"))
    return repr(phi)


def numpy_cast(phi):
    """phi as NumPy casts it to single precision, or the type of the
    exception where NumPy refuses.  An array is cast in column-major order,
    as the runtime copies it: where one element warns and another fails, the
    first met decides.  Anything else goes through NumPy's general
    conversion."""
    try:
        if isinstance(phi, np.ndarray):
            return np.asarray(phi.astype(np.float32, order="F"))
        return np.array(phi, dtype=np.float32, order="F")
    except Exception as exc:
        return type(exc)


@given(phi=st.one_of(angle_arrays(), angle_sequences()),
       warning_filter=st.sampled_from(["always", "always", "error"]), data=st.data())
def test_angles_give_what_numpys_single_precision_cast_gives(phi, warning_filter, data):
    n = nominal_length(phi)
    nphi = data.draw(st.one_of(st.sampled_from([n, n, n - 1, n + 1, 0, 1, -1]),
                               st.integers(-3, n + 3)), label="nphi")
    l = data.draw(st.integers(0, 40), label="l")
    i = data.draw(st.integers(-l - 1, l + 1), label="i")
    before = snapshot(phi)
    float32 = np.dtype(np.float32)
    with collector_paused(), nothing_unraisable(), \
            warnings.catch_warnings(record=True) as call_warnings:
        warnings.simplefilter(warning_filter)
        watched = [item for item in [float32] + [phi] * (not count_means_nothing(phi))
                   if not count_means_nothing(item)]
        counts = [sys.getrefcount(item) for item in watched]
        got = outcome(l, i, nphi, phi)
        assert [sys.getrefcount(item) for item in watched] == counts
    assert snapshot(phi) == before
    if isinstance(phi, np.ndarray):
        # An array's shape alone decides whether it fits, before any cast:
        # where a plain float32 array of that shape is refused by its shape,
        # so is this one, with the same message and without a cast warning.
        by_shape = outcome(l, i, nphi, np.zeros(phi.shape, np.float32))
        if not isinstance(by_shape[0], bytes) and \
                not by_shape[1][0].startswith(NEGATIVE_LENGTH):
            assert got == by_shape
            assert call_warnings == []
            return
    with warnings.catch_warnings(record=True) as cast_warnings:
        warnings.simplefilter(warning_filter)
        cast = numpy_cast(phi)
    note(f"cast: {cast!r}")
    assert [w.category for w in call_warnings] == [w.category for w in cast_warnings]
    if isinstance(cast, type):
        assert got[0] is cast
        return
    # Otherwise the call is the call with NumPy's single-precision array,
    # which is used as it is ...
    assert got == outcome(l, i, nphi, cast)
    if isinstance(got[0], bytes):
        assert len(got[0]) == len(got[1]) == 4 * nphi
        # ... and gives the bits of the plain vector it holds.
        if nphi > 0:
            assert got == outcome(l, i, nphi, cast.reshape(-1)[:nphi].copy())


# ---------------------------------------------------------------------------
# An array that cannot fit nphi is rejected by its shape, before it is cast:
# no cast warning or cast error stands in for the dimension error (no copy
# is made either: test_memory.py).

OBJECTS = np.empty(5, object)
OBJECTS[:] = [{}, {}, {}, {}, {}]


@pytest.mark.parametrize(
    "phi, nphi, fragment",
    [
        (np.zeros(5, np.complex128), 3, "0-th dimension must be fixed to 3 but got 5"),
        (OBJECTS, 3, "0-th dimension must be fixed to 3 but got 5"),
        (np.array(["x"] * 5), 3, "0-th dimension must be fixed to 3 but got 5"),
        (np.full(5, 1e300), 0, "0-th dimension must be fixed to 0 but got 5"),
        (np.zeros(0, np.complex64), 0, "unexpected array size: new_size=1, got array with "
                                       "arr_size=0"),
        (np.zeros((2, 3), np.complex64), 3, "too many axes"),
        (np.zeros((0, 2), np.complex64), -1, "unexpected array size: size=2, arr_size=0"),
        (np.zeros((), np.complex64), 2, "0-th dimension must be 2 but got 0 (not defined)."),
    ],
    ids=["complex", "objects", "text", "overflowing", "empty", "matrix", "empty matrix", "0-d"],
)
def test_misfit_array_is_rejected_before_it_is_cast(phi, nphi, fragment):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        kind, args = outcome(2, 0, nphi, phi)
    assert kind is ValueError
    assert fragment in args[0]
