"""Objects and tables shared by the test modules."""

import contextlib
import gc
import math
import os
import sys
import sysconfig
import threading
import warnings

import numpy as np
import pytest
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import sorvane

# What a failed conversion of each integer argument raises with.
MESSAGES = {
    "l": "sorvane.pyplmpsi() 1st argument (l) can't be converted to int",
    "i": "sorvane.pyplmpsi() 2nd argument (i) can't be converted to int",
    "nphi": "sorvane.pyplmpsi() 3rd argument (nphi) can't be converted to int",
}

# The start of the message for output vectors of a negative length; the
# length, a comma and a closing parenthesis follow.
NEGATIVE_LENGTH = (
    "failed to create intent(cache|hide)|optional array"
    "-- must have defined dimensions but got ("
)

# Eight angles: one group of the vector paths.
PHI = np.array([-10.5, 0, 15, 30, 45, 90, 137.25, 180], np.float32)

# A list whose first item is itself: substitutes without end.
SELF_LIST = []
SELF_LIST.append(SELF_LIST)


def bits(values):
    """The bit patterns of single-precision values, as an array of uint32."""
    return np.asarray(values).view(np.uint32)


def outcome(*args, **kwargs):
    """What a call of pyplmpsi yields, in a form that compares bit for bit:
    the bytes of both results, or the exception's type and its args."""
    try:
        p, dp = sorvane.pyplmpsi(*args, **kwargs)
    except Exception as exc:
        return type(exc), exc.args
    assert p.dtype == dp.dtype == np.float32
    return p.tobytes(), dp.tobytes()


def readonly(a):
    a = a.copy()
    a.setflags(write=False)
    return a


def every_second(a):
    longer = np.full(2 * a.size, np.nan, np.float32)
    longer[::2] = a
    return longer[::2]


def unaligned(a):
    raw = np.zeros(a.nbytes + 1, np.uint8)[1:].view(np.float32)
    raw[:] = a
    return raw


class Untouchable:
    """Notes every attempt to read it as a number, a sequence or an array."""

    def __init__(self, log):
        self.log = log

    def _touched(self, *args, **kwargs):
        self.log.append(self)
        raise TypeError("touched")

    __int__ = __index__ = __float__ = __complex__ = _touched
    __len__ = __getitem__ = __iter__ = __array__ = _touched


class Index:
    """An integer argument that is not an int."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value})"


class RefusesInt:
    """Raises an error of its own when read as an integer."""

    def __index__(self):
        raise ArithmeticError("refused")

    def __repr__(self):
        return "RefusesInt()"


# Integer arguments that convert, and the int each stands for: every kind of
# object the conversion accepts, checked by hand.
INTEGER_CONVERSIONS = [
    (True, 1),
    (2.9, 2),
    (-2.9, -2),  # toward zero, not -3
    (8.5, 8),
    ("7", 7),
    ("-3", -3),
    (b"7", 7),
    (3 + 4j, 3),  # the real part
    (8 + 0j, 8),
    ([5, 6], 5),  # the first item
    ([8], 8),
    (np.int64(6), 6),
    (np.int32(-6), -6),
    (np.int16(8), 8),
    (np.float32(2.5), 2),
    (Index(8), 8),
    (Index(-2), -2),
]

# Integer arguments that fail, and the type of the failure (the argument's
# own message in every case): every kind of failure.
INTEGER_FAILURES = [
    ([], IndexError),  # no first item
    (None, TypeError),
    ({}, TypeError),  # not a sequence: no substitute
    ("x", ValueError),
    (b"", ValueError),
    (2**31, OverflowError),
    (-2**31 - 1, OverflowError),
    ([2**31], OverflowError),  # out of range behind a substitute
    (complex(2**40, 0), OverflowError),  # its real part out of range
    (RefusesInt(), ArithmeticError),  # the type of what went wrong underneath
    ([RefusesInt()], ArithmeticError),
    (SELF_LIST, RecursionError),  # would substitute without end
]

INTEGER_FAILURE_IDS = ["empty", "None", "dict", "text", "empty bytes", "2**31", "-2**31-1",
                       "[2**31]", "complex 2**40", "refuses", "[refuses]", "self-list"]

# Argument lists that the parser refuses: (args, kwargs).
PARSER_FAILURES = [
    ((), {}),
    ((2, 0, 3), {}),
    ((2, 0, 3, PHI[:3], PHI[:3]), {}),
    ((2, 0, 3), {"l": 2}),
    ((2, 0), {"nphi": 3, "phi": PHI[:3], "x": 1}),
]

PARSER_FAILURE_IDS = ["none", "phi missing", "surplus", "l twice", "unknown keyword"]


@contextlib.contextmanager
def nothing_unraisable():
    """Fails if anything reaches sys.unraisablehook inside the block."""
    caught = []
    previous = sys.unraisablehook
    sys.unraisablehook = caught.append
    try:
        yield
    finally:
        sys.unraisablehook = previous
    assert not caught, [(u.exc_type, u.exc_value, u.object) for u in caught]


@contextlib.contextmanager
def collector_paused():
    """Keeps reference counts still: no cyclic garbage of earlier calls is
    collected while the block runs."""
    gc.disable()
    try:
        yield
    finally:
        gc.enable()


def count_means_nothing(obj):
    """Whether obj's reference count can tell nothing of a call: objects that
    the whole interpreter shares (None, small ints, one-character strings,
    types), whose counts move with anything, and immortal objects (interned
    strings and more from Python 3.12 on), whose counts never move."""
    if obj is None or obj is Ellipsis or isinstance(obj, (bool, type)):
        return True
    if type(obj) is int and -5 <= obj <= 256:
        return True
    if type(obj) in (str, bytes, tuple) and len(obj) <= 1:
        return True
    before = sys.getrefcount(obj)
    held = [obj] * 4
    return sys.getrefcount(held[0]) == before


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


# A build of Python without the GIL (cp313t and later): there literal floats
# are immortal, and so are modules once a thread has started (3.13).
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

linux_only = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")

# The sanitizer run (.ci/sanitize) sets SORVANE_SANITIZED.
sanitized = bool(os.environ.get("SORVANE_SANITIZED"))


# ---------------------------------------------------------------------------
# Hypothesis strategies for numbers, shared by the argument properties

INT_MIN = -2**31
INT_MAX = 2**31 - 1

BOUNDS = [INT_MIN, INT_MAX, INT_MIN - 1, INT_MAX + 1, 0, -1, 1, 2**32, -2**32,
          2**63 - 1, -2**63, 2**63, 2**64]
INTEGERS = st.one_of(
    st.integers(-40, 40),
    st.sampled_from(BOUNDS),
    st.integers(INT_MIN - 3, INT_MIN + 3),
    st.integers(INT_MAX - 3, INT_MAX + 3),
    st.integers(INT_MIN - 10, INT_MAX + 10),
    st.integers(),
)
FLOATS = st.one_of(
    st.floats(),
    st.floats(-50, 50),
    INTEGERS.map(float),
    st.sampled_from([math.nan, -math.nan, math.inf, -math.inf, -0.0, 0.0, 1e300, -1e300,
                     5e-324, 2**31 - 0.5, 2.0**31, -2.0**31 - 0.5, -2.0**31 - 1,
                     2147483647.99, -2147483648.99, 0.99999, -0.99999]),
)

NUMERIC_DTYPES = [np.bool_, np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16,
                  np.uint32, np.uint64, np.float16, np.float32, np.float64, np.longdouble,
                  np.complex64, np.complex128, np.clongdouble]
SCALAR_DTYPES = [np.dtype(t) for t in NUMERIC_DTYPES] + [np.dtype("M8[s]"), np.dtype("m8[s]")]


# Strategies made once: building them for every example would cost more
# than the examples.
FROM_DTYPE = {dtype: hnp.from_dtype(dtype) for dtype in SCALAR_DTYPES}
INTEGERS_OR_FLOATS = st.one_of(INTEGERS, FLOATS)


def cast_value(dtype, value):
    """value as NumPy casts it to dtype (0 where it refuses)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return np.array(value).astype(dtype)[()]
        except (OverflowError, TypeError, ValueError):
            return np.zeros((), dtype)[()]


SCALAR_SHAPES = st.sampled_from([None, None, (), (1,), (2,), (0,), (1, 1)])


@st.composite
def numpy_scalars(draw):
    """NumPy scalars and small arrays (0-d and 1-d) of every numeric kind."""
    dtype = draw(st.sampled_from(SCALAR_DTYPES))
    if draw(st.booleans()):
        value = draw(FROM_DTYPE[dtype])
    else:
        # Values near the 32-bit bounds, converted as NumPy converts them.
        value = cast_value(dtype, draw(INTEGERS_OR_FLOATS))
    shape = draw(SCALAR_SHAPES)
    if shape is None:
        return dtype.type(value)
    return np.full(shape, value, dtype)


def run_threads(targets):
    """Starts a thread for each target, joins them all and returns what they
    raised: an exception in a thread is reported, not lost."""
    failures = []

    def guarded(target):
        try:
            target()
        except Exception as exc:  # reported below, not lost in the thread
            failures.append(repr(exc))

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # with a GIL, switches inside conversions
    try:
        threads = [threading.Thread(target=guarded, args=(t,)) for t in targets]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    return failures
