"""The caller's floating-point state: the same bits whatever the calling
thread left (flush-to-zero, a rounding mode, raised flags, enabled traps),
and that state handed back exactly as it was."""

import contextlib
import ctypes
import ctypes.util
import platform
import signal
import struct

import numpy as np
import pytest

import sorvane
import sorvane_pairs
from helpers import bits

MACHINE = platform.machine()
_LIBM_NAME = ctypes.util.find_library("m")
LIBM = ctypes.CDLL(_LIBM_NAME) if _LIBM_NAME else None

# The C library's fenv_t, as far as the tests read and write it.
if MACHINE == "x86_64":
    # The x87 environment (control word at byte 0, status word at byte 4),
    # then MXCSR at byte 28.
    ENV_SIZE = 32
    ROUNDING = {"upward": 0x800, "downward": 0x400, "toward zero": 0xC00}
    FLUSH_TO_ZERO = (28, 1 << 15 | 1 << 6)  # MXCSR: FTZ and DAZ
    ALL_FLAGS = (28, 0x3F)  # MXCSR: the six exception flags

    def registers(env):
        control, status = struct.unpack_from("<H2xH", env, 0)
        (mxcsr,) = struct.unpack_from("<I", env, 28)
        # Of the x87 status word only the flags belong to the caller; the
        # rest describes the register stack.
        return {"x87 control": hex(control), "x87 flags": hex(status & 0x3F),
                "MXCSR": hex(mxcsr)}
elif MACHINE == "aarch64":
    # {unsigned fpcr; unsigned fpsr}
    ENV_SIZE = 8
    ROUNDING = {"upward": 0x400000, "downward": 0x800000, "toward zero": 0xC00000}
    FLUSH_TO_ZERO = (0, 1 << 24)  # FPCR.FZ
    ALL_FLAGS = (4, 0x9F)  # FPSR: the cumulative exception flags

    def registers(env):
        fpcr, fpsr = struct.unpack_from("<II", env, 0)
        return {"FPCR": hex(fpcr), "FPSR": hex(fpsr)}
else:
    ENV_SIZE = None

if ENV_SIZE is None or LIBM is None:
    pytest.skip(
        f"the fenv_t layout is known here for x86-64 and aarch64 with a C math "
        f"library, not for {MACHINE} (math library: {_LIBM_NAME})",
        allow_module_level=True,
    )

# glibc and musl: FE_DFL_ENV is the address -1.
DEFAULT_ENV = ctypes.c_void_p(-1)


def get_env():
    env = ctypes.create_string_buffer(ENV_SIZE)
    assert LIBM.fegetenv(env) == 0
    return env.raw


def set_env(env):
    assert LIBM.fesetenv(ctypes.c_char_p(env) if isinstance(env, bytes) else env) == 0


def with_bits(offset_and_bits):
    offset, mask = offset_and_bits

    def change(env):
        (word,) = struct.unpack_from("<I", env, offset)
        changed = bytearray(env)
        struct.pack_into("<I", changed, offset, word | mask)
        return bytes(changed)

    return change


def with_rounding(mode):
    def change(env):
        set_env(env)
        assert LIBM.fesetround(mode) == 0
        return get_env()

    return change


# A caller's state, as a change of the default environment with every flag
# clear.  The default itself is one: computing raises flags that must not
# reach the caller.
STATES = {
    "default": lambda env: env,
    "flush to zero": with_bits(FLUSH_TO_ZERO),
    **{f"rounding {name}": with_rounding(mode) for name, mode in ROUNDING.items()},
    "every flag raised": with_bits(ALL_FLAGS),
}


@contextlib.contextmanager
def caller_state(name):
    """The calling thread in the named state; the process's own afterwards."""
    original = get_env()
    try:
        set_env(DEFAULT_ENV)
        set_env(STATES[name](get_env()))
        yield
    finally:
        set_env(original)


# (l, i): table degrees of even and odd order, a degree above the table, an
# odd degree, and a series longer than one block of terms.
PAIRS = [(2, 0), (10, -3), (34, 12), (40, 7), (31, 2), (300, 5)]

_TINY = np.finfo(np.float32).smallest_subnormal
_NORMAL = np.finfo(np.float32).tiny
_SPECIAL = [_TINY, 3 * _TINY, 1e-40, _NORMAL / 2, _NORMAL, 1e-30, 1e7, np.inf]
ANGLES = np.concatenate([
    np.random.default_rng(20261221).uniform(-360, 360, 1000),
    np.arange(-360, 361),  # whole degrees
    _SPECIAL, np.negative(_SPECIAL),
    [0.0, -0.0, 90, 180, np.nan],
]).astype(np.float32)


# Angles that NumPy converts: doubles that single precision does not hold,
# which round by the mode (and flush, and raise flags) in the conversion.
ANGLES_DOUBLE = np.concatenate([
    np.random.default_rng(20270102).uniform(-360, 360, 500),
    [1e-40, -1e-40, 1e-300, 2.0**-149 * 1.5],
])


def evaluate_pairs():
    words = []
    for l, i in PAIRS:
        words.extend(sorvane.pyplmpsi(l, i, ANGLES.size, ANGLES))
        words.extend(sorvane.pyplmpsi(l, i, ANGLES_DOUBLE.size, ANGLES_DOUBLE))
        words.extend(sorvane.pyplmpsi(l, i, 4, ANGLES_DOUBLE[:4].tolist()))
    # sorvane_pairs: its conversion, and threads started from this state.
    for phi in (ANGLES, ANGLES_DOUBLE):
        words.extend(rows.ravel() for rows in sorvane_pairs.evaluate(phi, PAIRS, workers=3))
    return words


def differing_words(got, expected):
    return np.count_nonzero(bits(np.concatenate(got)) != bits(np.concatenate(expected)))


@pytest.fixture(scope="module")
def default_results():
    with caller_state("default"):
        sorvane.pyqlmninit()
        return evaluate_pairs()


@pytest.mark.parametrize("name", STATES)
def test_evaluation_in_callers_state_gives_default_bits_and_hands_state_back(
        name, default_results):
    try:
        with caller_state(name):
            before = registers(get_env())
            # Filling the table again also discards the remembered
            # coefficients: they are computed anew in this state.
            sorvane.pyqlmninit()
            after_fill = registers(get_env())
            got = evaluate_pairs()
            after = registers(get_env())
    finally:
        sorvane.pyqlmninit()
    assert (differing_words(got, default_results), after_fill, after) == (0, before, before)


@pytest.mark.timeout(10)
@pytest.mark.parametrize("name", STATES)
def test_signal_handlers_during_a_call_run_in_callers_state(name):
    # A handler that a long call runs between pieces of its work sees the
    # caller's state, not the kernel's nor the flags the kernel raised; the
    # state comes back as it was with the exception the handler raised.
    seen = []

    def handler(signum, frame):
        seen.append(registers(get_env()))
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, handler)
    phi = np.zeros(1, np.float32)
    try:
        with caller_state(name):
            signal.setitimer(signal.ITIMER_REAL, 0.05)  # inexact, in double
            before = registers(get_env())
            with pytest.raises(KeyboardInterrupt):
                sorvane.pyplmpsi(2**31 - 1, 0, phi.size, phi)  # a sum of 2^31 terms each
            after = registers(get_env())
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert (seen, after) == ([before], before)


TRAPS = """
import ctypes, ctypes.util, sys
import numpy as np
import sorvane, sorvane_pairs
libm = ctypes.CDLL(ctypes.util.find_library("m"))
traps = int(sys.argv[1])
angles = np.array([np.nan, np.inf, -np.inf, 1e-45, 0, 30, 90, 1e30], np.float32)
# Converted by NumPy: underflows and an inexact result.
doubles = np.array([1e-40, 0.1, 1e-300, 30.0])
sorvane.pyqlmninit()
def evaluate():
    return np.concatenate([np.concatenate(sorvane.pyplmpsi(l, 3, a.size, a))
                           for l in (10, 40, 600) for a in (angles, doubles)]
                          + [np.ravel(sorvane_pairs.evaluate(a, [[10, 3], [40, 3], [600, 3]],
                                                             workers=3))
                             for a in (angles, doubles)]).view(np.uint32)
expected = evaluate()
assert libm.feenableexcept(traps) != -1
sorvane.pyqlmninit()
got = evaluate()
libm.fedisableexcept(traps)
print(np.array_equal(got, expected))
"""


def test_enabled_traps_neither_fire_nor_change_bits(run_python):
    if MACHINE != "x86_64":
        pytest.skip("floating-point traps are optional in hardware on " + MACHINE)
    if not hasattr(LIBM, "feenableexcept"):
        pytest.skip(f"{_LIBM_NAME} has no feenableexcept to enable traps with")
    # FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW: sin(inf) is
    # invalid, the coefficients of degree 600 overflow, and the conversion of
    # the doubles underflows.  (FE_INEXACT would fire in NumPy 1.23.5 itself.)
    result = run_python(TRAPS, str(0x01 | 0x04 | 0x08 | 0x10))
    assert (result.returncode, result.stdout, result.stderr) == (0, "True\n", "")
