"""The integer arguments l, i and nphi, and the argument list of pyplmpsi.

Hand-checked tables pin what each kind of object converts to and how each
kind fails.  The property tests draw far more objects and hold the call to
properties that need no model of the conversion: where Python's int() gives
a 32-bit value, the call gives the bits of the plain int; a complex number
gives what its real part gives and a sequence what its first item gives;
every failure carries the argument's own message; no reference count moves;
the first failing argument wins and the later ones are never touched.
Example counts and seeds come from the hypothesis profile (conftest.py).
"""

import ctypes
import itertools
import sys
import warnings

import numpy as np
import pytest
from hypothesis import given, note, settings
from hypothesis import strategies as st

import sorvane
from helpers import (
    FLOATS,
    INT_MAX,
    INT_MIN,
    INTEGER_CONVERSIONS,
    INTEGER_FAILURE_IDS,
    INTEGER_FAILURES,
    INTEGERS,
    INTEGERS_OR_FLOATS,
    MESSAGES,
    NEGATIVE_LENGTH,
    PARSER_FAILURE_IDS,
    PARSER_FAILURES,
    PHI,
    Untouchable,
    collector_paused,
    count_means_nothing,
    nothing_unraisable,
    numpy_scalars,
    outcome,
)

NAMES = ("l", "i", "nphi")


# ---------------------------------------------------------------------------
# Hand-checked tables


def with_argument(name, value, wanted):
    """A call where argument `name` is `value`, standing for the int `wanted`.

    Degree 8 tells every order from 0 to 8 apart by its values (only the
    sign of the order does not show); for nphi the length of the results, or
    the message for a negative one, shows the number.  For l the check is
    weaker: odd and negative degrees all give zeros.
    """
    args = {"l": 8, "i": 3, "nphi": PHI.size, "phi": PHI}
    if name == "nphi":
        args["phi"] = PHI[: max(wanted, 1)]
    args[name] = value
    return outcome(**args)


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("value, wanted", INTEGER_CONVERSIONS)
def test_integer_conversion(name, value, wanted):
    assert with_argument(name, value, wanted) == with_argument(name, wanted, wanted)


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("value, error", INTEGER_FAILURES, ids=INTEGER_FAILURE_IDS)
def test_integer_conversion_failure(name, value, error):
    args = {"l": 2, "i": 0, "nphi": 3, "phi": PHI[:3], name: value}
    assert outcome(**args) == (error, (MESSAGES[name],))


def test_nphi_takes_the_whole_32_bit_range():
    # Both ends convert; the failures come from the angle vector and from
    # the negative length of the outputs.
    kind, (message,) = outcome(0, 0, 2**31 - 1, PHI)
    assert kind is ValueError
    assert f"0-th dimension must be fixed to 2147483647 but got {PHI.size}" in message
    assert outcome(0, 0, -2**31, PHI) == (ValueError, (NEGATIVE_LENGTH + "-2147483648,)",))


@pytest.mark.parametrize(
    "valid, bad, error",
    [
        ({}, ("l", "x"), ValueError),
        ({"l": 2}, ("i", None), TypeError),
        ({"l": 2, "i": 0}, ("nphi", []), IndexError),
    ],
)
def test_arguments_are_examined_in_order(valid, bad, error):
    log = []
    args = {name: Untouchable(log) for name in ("l", "i", "nphi", "phi")}
    args.update(valid)
    args[bad[0]] = bad[1]
    assert outcome(**args) == (error, (MESSAGES[bad[0]],))
    assert log == []


def test_keywords_in_any_order():
    args = {"l": 4, "i": -3, "nphi": 3, "phi": PHI[:3]}
    expected = outcome(*args.values())
    assert isinstance(expected[0], bytes)
    for names in itertools.permutations(args):
        assert outcome(**{name: args[name] for name in names}) == expected
    assert outcome(4, -3, phi=PHI[:3], nphi=3) == expected


@pytest.mark.parametrize("args, kwargs", PARSER_FAILURES, ids=PARSER_FAILURE_IDS)
def test_argument_list_is_checked(args, kwargs):
    with pytest.raises(TypeError) as excinfo:
        sorvane.pyplmpsi(*args, **kwargs)
    assert "sorvane.pyplmpsi()" in str(excinfo.value)


# ---------------------------------------------------------------------------
# Things that may stand for an integer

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
# Properties of the conversion

# The interpreter's own test of "a sequence", which decides whether the
# first item may stand in.
_sequence_check = ctypes.pythonapi.PySequence_Check
_sequence_check.argtypes = [ctypes.py_object]
_sequence_check.restype = ctypes.c_int

# Degrees above this cost O(l^2) per call; such a degree is only called with
# an order beyond it, which gives zeros at once.
CHEAP_DEGREE = 100

# Distinct angles, special and ordinary; the first 8 serve most calls.
ANGLES = np.concatenate([PHI, np.linspace(-400, 400, 56, dtype=np.float32)])
ANGLES8 = ANGLES[:8]


def first_items(value):
    """value and the chain of first items behind it, where substitutes come
    from, as far as their reference counts mean something: shared objects
    such as None, small ints and one-character strings are left out."""
    chain = [value]
    while type(chain[-1]) in (list, tuple) and chain[-1] and len(chain) < 10:
        if chain[-1][0] is chain[-1]:
            break
        chain.append(chain[-1][0])
    return [item for item in chain if not count_means_nothing(item)]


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


def python_int(value):
    """Python's own int() of value: ("int", n), or ("raises", the exception
    type).  An int, subclass or not, counts by its value alone."""
    if isinstance(value, int):
        return "int", int.__int__(value)
    try:
        return "int", int(value)
    except Exception as exc:
        return "raises", type(exc)


def stand_in(value):
    """What may stand for value when int() fails: its real part if it is
    complex, its first item if it is a sequence other than text.
    ("object", it), ("none", None), or ("raises", type) if reading it fails."""
    try:
        if isinstance(value, complex):
            return "object", value.real
        if not isinstance(value, (bytes, str)) and _sequence_check(value):
            return "object", value[0]
    except Exception as exc:
        return "raises", type(exc)
    return "none", None


def meant_int(value, outer=()):
    """The int that value stands for, following stand-ins down to one that
    int() reads, or the type of the failure on the way.  Needed to pick
    arguments that are cheap to evaluate (a huge degree costs hours)."""
    kind, number = python_int(value)
    if kind == "int":
        return number if INT_MIN <= number <= INT_MAX else OverflowError
    how, substitute = stand_in(value)
    if how == "none":
        return number  # the type of what went wrong underneath
    if how == "raises":
        return substitute
    if any(item is value for item in outer):
        return RecursionError  # would stand in without end
    return meant_int(substitute, outer + (value,))


@pytest.mark.parametrize("name", NAMES)
@given(value=INTEGER_LIKES, warning_filter=st.sampled_from(["ignore", "error"]),
       data=st.data())
def test_integer_argument_is_the_int_it_stands_for(name, value, warning_filter, data):
    with warnings.catch_warnings():
        warnings.simplefilter(warning_filter)
        meant = meant_int(value)
        note(f"stands for: {meant!r}")
        wanted = meant if isinstance(meant, int) else 0
        args = plain_arguments(name, wanted, data)
        plain = outcome(**args)
        args[name] = value
        chain = first_items(value)
        with collector_paused(), nothing_unraisable():
            counts = [sys.getrefcount(item) for item in chain]
            got = outcome(**args)
            assert [sys.getrefcount(item) for item in chain] == counts
        # Where a stand-in is taken, the call is exactly the call with it.
        how, substitute = stand_in(value) if python_int(value)[0] == "raises" else ("", None)
        if how == "object" and substitute is not value:
            args[name] = substitute
            assert got == outcome(**args)
    if not isinstance(meant, int):
        # The type of what went wrong, the argument's own message.
        assert got == (meant, (MESSAGES[name],))
        return
    # The same bits as the plain int.
    assert got == plain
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
        # Each value on its own, in its place among valid arguments; an
        # angle argument that cannot convert keeps the kernel from running.
        alone = []
        for k, value in enumerate(values):
            args = [2, 0, 1, Untouchable([])]
            args[k] = value
            alone.append(outcome(*args))
        failing = [k for k, got in enumerate(alone)
                   if not isinstance(got[0], bytes) and got[1] == (MESSAGES[NAMES[k]],)]
        log = []
        args = [*values, Untouchable(log)]
        with nothing_unraisable():
            if failing:
                first = failing[0]
                args[first + 1:] = [Untouchable(log) for _ in args[first + 1:]]
                assert outcome(*args) == alone[first]
                assert log == []
            else:
                # All three convert, so phi is looked at; it cannot become an
                # array, and the kernel does not run whatever the degree.
                kind, _ = outcome(*args)
                assert log and kind is TypeError
