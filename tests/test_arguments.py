"""How pyplmpsi takes its arguments: integers, the angle vector, failures."""

import itertools
import json
import os
import sys
import tracemalloc

import numpy as np
import pytest

import sorvane
from helpers import MESSAGES, PHI, SELF_LIST, Untouchable, every_second, readonly

NEGATIVE_LENGTH = (
    "failed to create intent(cache|hide)|optional array"
    "-- must have defined dimensions but got ("
)


def outcome(*args, **kwargs):
    """What a call yields, in a form that compares bit for bit."""
    try:
        p, dp = sorvane.pyplmpsi(*args, **kwargs)
    except Exception as exc:
        return type(exc), str(exc)
    assert p.dtype == dp.dtype == np.float32
    return p.tobytes(), dp.tobytes()


# ---------------------------------------------------------------------------
# l, i and nphi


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


@pytest.mark.parametrize("name", ["l", "i", "nphi"])
@pytest.mark.parametrize(
    "value, wanted",
    [
        (True, 1),
        (2.9, 2),
        (-2.9, -2),  # toward zero, not -3
        ("7", 7),
        (b"7", 7),
        (3 + 4j, 3),  # the real part
        ([5, 6], 5),  # the first item
        (np.int64(6), 6),
        (np.float32(2.5), 2),
    ],
)
def test_integer_conversion(name, value, wanted):
    assert with_argument(name, value, wanted) == with_argument(name, wanted, wanted)


@pytest.mark.parametrize("name", ["l", "i", "nphi"])
@pytest.mark.parametrize(
    "value, error",
    [
        ([], IndexError),
        (None, TypeError),
        ({}, TypeError),
        ("x", ValueError),
        (2**31, OverflowError),
        (-2**31 - 1, OverflowError),
        ([2**31], OverflowError),  # out of range behind a substitute
        (SELF_LIST, RecursionError),  # would substitute without end
    ],
    ids=["empty", "None", "dict", "text", "2**31", "-2**31-1", "[2**31]", "self-list"],
)
def test_integer_conversion_failure(name, value, error):
    args = {"l": 2, "i": 0, "nphi": 3, "phi": PHI[:3], name: value}
    assert outcome(**args) == (error, MESSAGES[name])


def test_nphi_takes_the_whole_32_bit_range():
    # Both ends convert; the failures come from the angle vector and from
    # the negative length of the outputs.
    kind, message = outcome(0, 0, 2**31 - 1, PHI)
    assert kind is ValueError
    assert f"0-th dimension must be fixed to 2147483647 but got {PHI.size}" in message
    assert outcome(0, 0, -2**31, PHI) == (ValueError, NEGATIVE_LENGTH + "-2147483648,)")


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
    assert outcome(**args) == (error, MESSAGES[bad[0]])
    assert log == []


def test_keywords_in_any_order():
    args = {"l": 4, "i": -3, "nphi": 3, "phi": PHI[:3]}
    expected = outcome(*args.values())
    assert isinstance(expected[0], bytes)
    for names in itertools.permutations(args):
        assert outcome(**{name: args[name] for name in names}) == expected
    assert outcome(4, -3, phi=PHI[:3], nphi=3) == expected


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((2, 0, 3), {}),
        ((2, 0, 3, PHI[:3], PHI[:3]), {}),
        ((2, 0, 3), {"l": 2}),
        ((2, 0), {"nphi": 3, "phi": PHI[:3], "x": 1}),
    ],
    ids=["none", "phi missing", "surplus", "l twice", "unknown keyword"],
)
def test_argument_list_is_checked(args, kwargs):
    with pytest.raises(TypeError) as excinfo:
        sorvane.pyplmpsi(*args, **kwargs)
    assert "sorvane.pyplmpsi()" in str(excinfo.value)


# ---------------------------------------------------------------------------
# phi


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


def unaligned(a):
    raw = np.zeros(a.nbytes + 1, np.uint8)[1:].view(np.float32)
    raw[:] = a
    return raw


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
    kind, message = outcome(2, 0, nphi, phi)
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
    assert "0-th dimension must be fixed to 3 but got 5" in messages[0][1]
    assert all(message == messages[0] for message in messages)


@pytest.mark.parametrize("phi", [PHI, [1.0, 2.0], 30.0, np.float32(30)],
                         ids=["vector", "list", "float", "float32"])
@pytest.mark.parametrize("nphi", [-1, -7])
def test_negative_nphi(nphi, phi):
    assert outcome(2, 0, nphi, phi) == (ValueError, NEGATIVE_LENGTH + f"{nphi},)")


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


# ---------------------------------------------------------------------------
# References and memory

# One of each way through the wrapper, by the angle input and nphi.
PATHS = [
    ("float32", 8, PHI),                            # in place
    ("float64", 8, PHI.astype(np.float64)),         # converted copy
    ("list", 8, PHI.tolist()),                      # general conversion
    ("length mismatch", 3, PHI),
    ("list mismatch", 3, PHI.tolist()),
    ("negative nphi", -1, PHI),                     # outputs cannot be made
    ("negative nphi, copy", -1, PHI.astype(np.float64)),
    ("negative nphi, list", -1, PHI.tolist()),
    ("scalar mismatch", 3, 30.0),
    ("text array", 8, np.array(["a"] * 8)),         # copy cannot cast
    ("dict", 8, {}),                                # no array at all
    ("text", 8, "abc"),
    ("ragged", 8, [[1], [1, 2]]),
]


def every_path_once():
    for _, nphi, phi in PATHS:
        outcome(2, 1, nphi, phi)
    outcome("x", 1, 8, PHI)


@pytest.mark.parametrize("name, nphi, phi", PATHS, ids=[p[0] for p in PATHS])
def test_phi_reference_count_is_kept(name, nphi, phi):
    before = sys.getrefcount(phi)
    for _ in range(100):
        outcome(2, 1, nphi, phi)
        outcome(2, "x", nphi, phi)
    assert sys.getrefcount(phi) == before


def test_float32_dtype_reference_count_is_kept():
    float32 = np.dtype("float32")
    before = sys.getrefcount(float32)
    held = [np.zeros(1, np.float32) for _ in range(10)]
    if sys.getrefcount(float32) == before:
        pytest.skip("the float32 dtype is immortal in this NumPy and Python: no count to keep")
    assert sys.getrefcount(float32) >= before + 10  # the count is live
    del held
    before = sys.getrefcount(float32)
    for _ in range(5000):
        every_path_once()
    assert sys.getrefcount(float32) == before


@pytest.mark.parametrize(
    "nphi, phi",
    [
        (10000, np.zeros(10000)),
        (10000, [0.0] * 10000),
        (-1, np.zeros(10000)),
        (-1, [0.0] * 10000),
        (3, [0.0] * 10000),
        (10000, np.array(["a"] * 10000)),
    ],
    ids=["copy", "list", "negative nphi, copy", "negative nphi, list",
         "list mismatch", "text array"],
)
def test_converted_angles_are_released(nphi, phi):
    outcome(2, 0, nphi, phi)
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(200):
            outcome(2, 0, nphi, phi)
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    # A copy of the angles alone would take 40000 bytes on every call.
    assert grown < 40000


# In a fresh interpreter with a cap on the address space, the call runs out
# of memory at one of its three allocations: the single-precision copy of
# float64 angles, pcrs after that copy, or dpdps after pcrs used the angles
# in place.  Afterwards the vector that the call did allocate (none when the
# copy failed) must fit again: it was released.
EXHAUST = """
import json, resource, sys
import numpy as np, sorvane

n = 4_000_000
vector = 4 * n
phi_type, headroom, probe = {
    "copy": (np.float64, vector // 2, 0),
    "pcrs": (np.float64, 3 * vector // 2, n),
    "dpdps": (np.float32, 3 * vector // 2, n),
}[sys.argv[1]]
phi = np.zeros(n, phi_type)
float32 = np.dtype("float32")

def address_space():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()

count = sys.getrefcount(float32)
_, hard = resource.getrlimit(resource.RLIMIT_AS)
cap = address_space() + headroom
resource.setrlimit(resource.RLIMIT_AS, (cap, hard))
# A user-mode emulator accepts the cap and keeps it off.
capped = resource.getrlimit(resource.RLIMIT_AS)[0] == cap
raised = set()
for _ in range(20):
    try:
        sorvane.pyplmpsi(0, 0, n, phi)
        raised.add("nothing")
    except Exception as exc:
        raised.add(type(exc).__name__)
try:
    np.ones(probe, np.float32)
    released = True
except MemoryError:
    released = False
resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
print(json.dumps({"capped": capped, "raised": sorted(raised), "released": released,
                  "dtype": sys.getrefcount(float32) - count}))
"""


@pytest.fixture(scope="module")
def exhausted(run_python):
    reports = {}

    def report(which):
        if which not in reports:
            result = run_python(EXHAUST, which)
            assert result.returncode == 0, result.stderr
            reports[which] = json.loads(result.stdout), result.stderr
        if not reports[which][0]["capped"]:
            pytest.skip("the address-space cap has no effect here (qemu-user ignores it)")
        return reports[which]

    return report


linux_only = pytest.mark.skipif(
    not sys.platform.startswith("linux"), reason="caps the address space through /proc"
)

# Under AddressSanitizer (the sanitizer run sets SORVANE_SANITIZED) a capped
# address space ends the process inside the sanitizer's own allocator, and
# its quarantine keeps released memory from being reused.
not_sanitized = pytest.mark.skipif(
    bool(os.environ.get("SORVANE_SANITIZED")),
    reason="AddressSanitizer cannot run under a capped address space",
)


@linux_only
@not_sanitized
@pytest.mark.parametrize("which", ["copy", "pcrs", "dpdps"])
def test_exhausted_memory_raises_and_releases(exhausted, which):
    report, _ = exhausted(which)
    assert report["raised"] == ["MemoryError"]
    assert report["released"]


@linux_only
@not_sanitized
@pytest.mark.parametrize("which", ["copy", "pcrs", "dpdps"])
def test_exhausted_memory_keeps_float32_dtype_count(exhausted, which):
    report, stderr = exhausted(which)
    assert report["dtype"] == 0
    assert "Reference count error" not in stderr
