"""Properties of pyplmpsi's argument handling, checked against small models.

The integer arguments follow a model of the 32-bit conversion: Python's
int(), the range check, and the substitutes tried when int() fails (the real
part of a complex number, the first item of a sequence other than text).
The angles follow NumPy's own casts and a model of the runtime's rule for
fitting an array to a vector of nphi elements.  Example counts and seeds come
from the hypothesis profile (see conftest.py).
"""

import array
import contextlib
import ctypes
import gc
import math
import sys
import tracemalloc
import warnings

import numpy as np
import pytest
from hypothesis import given, note, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import sorvane
from helpers import MESSAGES, PHI, Untouchable, immortal

INT_MIN = -2**31
INT_MAX = 2**31 - 1

NAMES = ("l", "i", "nphi")

# Distinct angles, special and ordinary; the first 8 serve most calls.
ANGLES = np.concatenate([PHI, np.linspace(-400, 400, 56, dtype=np.float32)])
ANGLES8 = ANGLES[:8]

# Degrees above this cost O(l^2) per call; such a degree is only called with
# an order beyond it, which gives zeros at once.
CHEAP_DEGREE = 100


def outcome(*args, **kwargs):
    """What a call yields, in a form that compares bit for bit."""
    try:
        p, dp = sorvane.pyplmpsi(*args, **kwargs)
    except Exception as exc:
        return type(exc), exc.args
    assert p.dtype == dp.dtype == np.float32
    return p.tobytes(), dp.tobytes()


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
    """Keeps reference counts still: no cyclic garbage of earlier examples
    is collected while the block runs."""
    gc.disable()
    try:
        yield
    finally:
        gc.enable()


# ---------------------------------------------------------------------------
# Model of the integer conversion

_sequence_check = ctypes.pythonapi.PySequence_Check
_sequence_check.argtypes = [ctypes.py_object]
_sequence_check.restype = ctypes.c_int


def predicted_int(obj, outer=()):
    """The 32-bit value the conversion makes of obj, or the exception type it raises."""
    if isinstance(obj, int):
        value = int.__int__(obj)  # an int subclass counts by its value, not its __int__
    else:
        try:
            value = int(obj)
        except Exception as exc:
            return predicted_substitute(obj, type(exc), outer)
    # Out of range fails at once: no substitute is tried.
    return value if INT_MIN <= value <= INT_MAX else OverflowError


def predicted_substitute(obj, pending, outer):
    if isinstance(obj, complex):
        def substitute():
            return obj.real
    elif not isinstance(obj, (bytes, str)) and _sequence_check(obj):
        def substitute():
            return obj[0]
    else:
        return pending
    if any(o is obj for o in outer):
        return RecursionError  # would substitute without end
    try:
        item = substitute()
    except Exception as exc:
        return type(exc)
    return predicted_int(item, outer + (obj,))


# ---------------------------------------------------------------------------
# Things that may stand for an integer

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

# Digit sets that int() reads as 0-9, and some it does not.
DIGITS = ["0123456789", "\u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669",
          "\u0966\u0967\u0968\u0969\u096a\u096b\u096c\u096d\u096e\u096f",
          "\uff10\uff11\uff12\uff13\uff14\uff15\uff16\uff17\uff18\uff19",
          "\U0001d7ce\U0001d7cf\U0001d7d0\U0001d7d1\U0001d7d2"
          "\U0001d7d3\U0001d7d4\U0001d7d5\U0001d7d6\U0001d7d7",
          "\u00b2\u00b9\u00b3\u2074\u2075\u2076\u2077\u2078\u2079\u2070"]
SPACES = " \t\n\r\x0b\x0c\x1c\u00a0\u2003\u3000\u200b"
PADDING = st.text(alphabet=SPACES, max_size=2)


INSERTIONS = st.lists(st.tuples(st.integers(0, 30), st.sampled_from(
    ["_", "__", "_", "x", "0x", "e", ".", ",", "\x00", "\u00e9", "1", "\ud800"])), max_size=2)
TEXT_FORMS = {"str": str, "np.str_": np.str_, "bytes": bytes, "bytearray": bytearray,
              "memoryview": memoryview, "np.bytes_": np.bytes_}


@st.composite
def integer_texts(draw):
    """Integer literals with spaces, signs, underscores, other digits and junk."""
    value = draw(INTEGERS)
    digits = str(abs(value)).translate(str.maketrans("0123456789", draw(st.sampled_from(DIGITS))))
    chars = list(digits)
    for at, junk in draw(INSERTIONS):
        chars.insert(at % (len(chars) + 1), junk)
    sign = draw(st.sampled_from(["-" if value < 0 else "", "+", "-", "--", "+-", " -"]))
    text = draw(PADDING) + sign + "".join(chars) + draw(PADDING)
    form = draw(st.sampled_from(["str", "str", "np.str_", "bytes", "bytearray", "memoryview",
                                 "np.bytes_"]))
    if form not in ("str", "np.str_"):
        text = text.encode("utf-8", "surrogatepass")
    return TEXT_FORMS[form](text)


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


class Failure(Exception):
    """An exception of the test's own, to see its type come through."""


EXCEPTIONS = [ValueError, TypeError, OverflowError, ZeroDivisionError, ArithmeticError,
              IndexError, KeyError, LookupError, AttributeError, RuntimeError, RecursionError,
              MemoryError, DeprecationWarning, Failure]


def raiser(exception):
    def method(self, *args):
        raise exception("from the test object")
    return method


def returner(value):
    def method(self, *args):
        return value
    return method


class LyingInt(int):
    """An int whose conversion methods tell something else than its value."""

    def __int__(self):
        return 12345

    def __index__(self):
        return 54321


RESULTS = st.one_of(INTEGERS, st.booleans(), FLOATS, st.none(), st.text(max_size=2),
                    INTEGERS.map(LyingInt))
METHOD_KINDS = st.sampled_from(["absent", "absent", "return", "raise"])
RAISED = st.sampled_from(EXCEPTIONS)
BASES = st.sampled_from([object, object, float, complex, list, dict, str, int])
STARTS = st.sampled_from(["7", "2147483648", "-3"])


@st.composite
def number_objects(draw, items):
    """Instances of made-up classes with conversion and sequence methods that
    return numbers, non-numbers, or raise."""
    namespace = {}
    for method in ("__int__", "__index__", "__float__", "__getitem__"):
        kind = draw(METHOD_KINDS)
        if kind == "return":
            namespace[method] = returner(draw(items if method == "__getitem__" else RESULTS))
        elif kind == "raise":
            namespace[method] = raiser(draw(RAISED))
    if "__getitem__" in namespace:
        namespace["__len__"] = returner(1)
    base = draw(BASES)
    if base is complex and draw(st.booleans()):
        namespace["real"] = property(returner(draw(items)))
    cls = type("Made" + base.__name__.capitalize(), (base,), namespace)
    if base in (float, complex, int, str):
        return cls(draw(STARTS))
    obj = cls()
    if base is list:
        obj.append(draw(items))
    elif base is dict:
        obj[0] = draw(items)
    return obj


SCALARS = st.one_of(
    INTEGERS,
    st.booleans(),
    FLOATS,
    integer_texts(),
    st.text(max_size=4),
    st.binary(max_size=4),
    st.complex_numbers(),
    st.builds(complex, INTEGERS_OR_FLOATS.map(float), FLOATS),
    numpy_scalars(),
    INTEGERS.map(LyingInt),
    st.sampled_from([None, {}, set(), range(0), range(5, 9), object(), Ellipsis, b"", ""]),
)


def _self_list():
    items = []
    items.append(items)
    return items


INTEGER_LIKES = st.recursive(
    SCALARS,
    lambda items: st.one_of(
        st.lists(items, max_size=3),
        st.lists(items, max_size=3).map(tuple),
        number_objects(items),
        st.builds(_self_list),
    ),
    max_leaves=6,
)


# ---------------------------------------------------------------------------
# l, i and nphi


def first_items(value):
    """value and the chain of first items behind it, where substitutes come
    from, as far as their reference counts mean something: shared objects
    such as None, small ints and one-character strings are left out."""
    chain = [value]
    while type(chain[-1]) in (list, tuple) and chain[-1] and len(chain) < 10:
        if chain[-1][0] is chain[-1]:
            break
        chain.append(chain[-1][0])
    return [item for item in chain if not shared(item) and not immortal(item)]


def shared(obj):
    if obj is None or obj is Ellipsis or isinstance(obj, (bool, type)):
        return True
    if type(obj) is int and -5 <= obj <= 256:
        return True
    return type(obj) in (str, bytes, tuple) and len(obj) <= 1


def plain_arguments(name, wanted, data):
    """Valid arguments with `name` set to the int `wanted`, cheap to evaluate,
    that show the value: for l and i through the values, for nphi through the
    length or through the message that names it."""
    args = {"l": data.draw(st.integers(0, 12), label="l"), "i": 0,
            "nphi": ANGLES8.size, "phi": ANGLES8}
    args["i"] = data.draw(st.integers(-args["l"] - 1, args["l"] + 1), label="i")
    args[name] = wanted
    if name == "l" and wanted > CHEAP_DEGREE:
        args["i"] = INT_MIN if wanted == INT_MAX else data.draw(
            st.sampled_from([wanted + 1, -wanted - 1]), label="i beyond l")
    elif name == "l" and wanted >= 0:
        args["i"] = data.draw(st.integers(-wanted - 1, wanted + 1), label="i")
    elif name == "nphi" and 0 <= wanted <= ANGLES.size:
        args["phi"] = ANGLES[: max(wanted, 1)]
    return args


@pytest.mark.parametrize("name", NAMES)
@given(value=INTEGER_LIKES, warning_filter=st.sampled_from(["ignore", "error"]),
       data=st.data())
def test_integer_argument_converts_as_modelled(name, value, warning_filter, data):
    with warnings.catch_warnings():
        warnings.simplefilter(warning_filter)
        predicted = predicted_int(value)
        note(f"predicted: {predicted!r}")
        wanted = predicted if isinstance(predicted, int) else 0
        args = plain_arguments(name, wanted, data)
        expected = outcome(**args)
        args[name] = value
        chain = first_items(value)
        with collector_paused(), nothing_unraisable():
            counts = [sys.getrefcount(item) for item in chain]
            got = outcome(**args)
            assert [sys.getrefcount(item) for item in chain] == counts
    if not isinstance(predicted, int):
        assert got == (predicted, (MESSAGES[name],))
        return
    assert got == expected
    if name == "nphi":
        if 0 <= wanted <= ANGLES.size:
            assert len(got[0]) == 4 * wanted
        else:
            assert got[0] is ValueError and f"{wanted}" in got[1][0]
    else:
        assert isinstance(got[0], bytes)


# Which failure wins needs fewer examples than the conversions themselves.
@settings(max_examples=max(1, settings().max_examples // 2))
@given(values=st.tuples(INTEGER_LIKES, INTEGER_LIKES, INTEGER_LIKES))
def test_first_failing_integer_argument_is_reported(values):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        predictions = [predicted_int(value) for value in values]
        log = []
        args = [*values, Untouchable(log)]
        failing = [k for k, p in enumerate(predictions) if not isinstance(p, int)]
        with nothing_unraisable():
            if failing:
                first = failing[0]
                args[first + 1:] = [Untouchable(log) for _ in args[first + 1:]]
                assert outcome(*args) == (predictions[first], (MESSAGES[NAMES[first]],))
                assert log == []
            else:
                # All three convert, so phi is looked at; it cannot become an
                # array, and the kernel does not run whatever the degree.
                kind, _ = outcome(*args)
                assert log and kind is TypeError


# ---------------------------------------------------------------------------
# phi


def fits(shape, n):
    """Whether the runtime takes an array of this shape as a vector of length n."""
    if n < 0:
        # The length is taken from the array; with two or more axes it is the
        # product of the axes longer than 1, which misses the size only when
        # an axis is empty.
        return len(shape) <= 1 or math.prod(shape) > 0
    # n = 0 asks for one element; an array with no axis holds one.
    return sum(d > 1 for d in shape) <= 1 and math.prod(shape) == max(n, 1)


def predicted_angles(phi, nphi):
    """The float32 vector the kernel gets, or the exception type of the call."""
    try:
        if isinstance(phi, np.ndarray):
            # An array's shape is checked before it is cast.
            if not fits(phi.shape, nphi):
                return ValueError
            # Cast in column-major order, as the runtime copies: where one
            # element warns and another fails, the first met decides.
            converted = np.asarray(phi.astype(np.float32, order="F"))
        else:
            converted = np.array(phi, dtype=np.float32, order="F")
            if not fits(converted.shape, nphi):
                return ValueError
    except Exception as exc:
        return type(exc)
    if nphi < 0:
        return ValueError  # the outputs cannot be made
    return converted.reshape(-1)[:nphi].copy()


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


@given(phi=st.one_of(angle_arrays(), angle_sequences()),
       warning_filter=st.sampled_from(["always", "always", "error"]), data=st.data())
def test_angles_convert_as_numpy_casts(phi, warning_filter, data):
    n = nominal_length(phi)
    nphi = data.draw(st.one_of(st.sampled_from([n, n, n - 1, n + 1, 0, 1, -1]),
                               st.integers(-3, n + 3)), label="nphi")
    l = data.draw(st.integers(0, 40), label="l")
    i = data.draw(st.integers(-l - 1, l + 1), label="i")
    before = snapshot(phi)
    with warnings.catch_warnings(record=True) as reference_warnings:
        warnings.simplefilter(warning_filter)
        predicted = predicted_angles(phi, nphi)
    note(f"predicted: {predicted!r}")
    float32 = np.dtype(np.float32)
    with collector_paused(), nothing_unraisable(), \
            warnings.catch_warnings(record=True) as call_warnings:
        warnings.simplefilter(warning_filter)
        watched = [item for item in [float32] + [phi] * (not shared(phi))
                   if not immortal(item)]
        counts = [sys.getrefcount(item) for item in watched]
        got = outcome(l, i, nphi, phi)
        assert [sys.getrefcount(item) for item in watched] == counts
    assert snapshot(phi) == before
    assert [w.category for w in call_warnings] == [w.category for w in reference_warnings]
    if isinstance(predicted, type):
        assert got[0] is predicted
        return
    assert isinstance(got[0], bytes), got
    assert len(got[0]) == len(got[1]) == 4 * nphi
    if nphi > 0:
        assert got == outcome(l, i, nphi, predicted)


# ---------------------------------------------------------------------------
# An array that cannot fit nphi is rejected by its shape, before it is cast:
# no cast warning or cast error stands in for the dimension error, and no
# copy is made.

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


def test_misfit_array_is_not_copied():
    phi = np.zeros(1_000_000)  # a single-precision copy takes 4 MB
    tracemalloc.start()
    try:
        kind, _ = outcome(2, 0, 3, phi)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert kind is ValueError
    assert peak < 1_000_000
