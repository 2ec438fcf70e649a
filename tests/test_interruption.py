"""Ctrl-C during a long call: the signal's handler runs within moments, its
exception ends the call, and nothing of the interrupted call is kept."""

import contextlib
import signal
import sys
import time
import tracemalloc

import numpy as np
import pytest

import sorvane
from helpers import PHI, bits

# When the alarm goes off, and how long after it the call may still run: the
# kernel asks about signals every millisecond or so of coefficient work.
ALARM = 0.3
GRACE = 1.0


@contextlib.contextmanager
def alarm_raising_keyboard_interrupt(delay, interval=0.0):
    """SIGALRM after `delay` seconds (then every `interval`), its handler
    raising KeyboardInterrupt once while `armed[0]` is true, which it then
    clears; yields that list.  The earlier handler comes back at the end."""
    armed = [True]

    def handler(signum, frame):
        if armed[0]:
            armed[0] = False
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, delay, interval)
        yield armed
    finally:
        armed[0] = False
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


# Large angles too: from degree 128 to 255 every coefficient is zero, and only
# an angle beyond every vector limit takes the zeros' terms.
ANGLES = np.concatenate([PHI, [1e6, -3e7]]).astype(np.float32)

# Short series, which fill every slot of the remembered ones, and series of
# one block whose coefficients take milliseconds, which the kernel asks about
# signals in the middle of.
SHORT = [(l, l % 7) for l in range(36, 100)]
LONG = [(l, 0) for l in range(240, 256)]


def evaluate(l, i, angles=ANGLES):
    p, dp = sorvane.pyplmpsi(l, i, angles.size, angles)
    return bits(p).tolist(), bits(dp).tolist()


# Degree 20000 takes 10 to 20 s to compute in whole, 2^31 - 1 effectively
# forever (one coefficient's sum alone runs for minutes); both with one
# block of terms after another.
@pytest.mark.timeout(10)
@pytest.mark.parametrize("l, i", [(20000, 0), (20000, 7), (2**31 - 1, 0), (2**31 - 1, -1)])
def test_huge_degree_is_interrupted_soon_after_the_signal(l, i):
    # Calls of every kind, before and after: a small degree, the same order at
    # a degree whose series is remembered, and one of several blocks.
    others = [(2, 0), (40, i), (255, i), (300, i)]
    before = [evaluate(*c) for c in others]
    phi = np.zeros(1, np.float32)
    start = time.perf_counter()
    with alarm_raising_keyboard_interrupt(ALARM):
        with pytest.raises(KeyboardInterrupt):
            sorvane.pyplmpsi(l, i, phi.size, phi)
    assert ALARM <= time.perf_counter() - start < ALARM + GRACE
    assert [evaluate(*c) for c in others] == before


@pytest.mark.timeout(10)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])  # used in place, converted
def test_an_interrupted_call_releases_its_arrays(dtype):
    # A million angles: results of 4 MB each, and a converted copy as large.
    phi = np.zeros(10**6, dtype)
    count = sys.getrefcount(phi)
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(3):
            with alarm_raising_keyboard_interrupt(0.02):
                with pytest.raises(KeyboardInterrupt):
                    sorvane.pyplmpsi(2**31 - 1, 0, phi.size, phi)
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert (sys.getrefcount(phi), grown < 10**6) == (count, True)


def test_interrupted_series_leave_no_remembered_terms_behind():
    # The long series are interrupted, by an alarm every half millisecond,
    # while they would take the short ones' slots.  Then every series, the
    # latest short ones first, must come out as in whole.
    expected = {c: evaluate(*c) for c in SHORT + LONG}
    interrupted = 0
    for _ in range(5):
        sorvane.pyqlmninit()  # what is remembered is stale: computed anew
        for c in SHORT:
            evaluate(*c)
        with alarm_raising_keyboard_interrupt(0.0005, 0.0005) as armed:
            for l, i in LONG:
                # Armed just before the call: raised anywhere else, the
                # exception would end the test.
                try:
                    armed[0] = True
                    sorvane.pyplmpsi(l, i, ANGLES.size, ANGLES)
                except KeyboardInterrupt:
                    interrupted += 1
                finally:
                    armed[0] = False
        for c in SHORT[::-1] + LONG:
            assert evaluate(*c) == expected[c], c
    assert interrupted > 0


def test_handlers_that_evaluate_series_change_no_bits():
    # A handler that returns runs in the middle of a long series' coefficients
    # and evaluates the short series, taking the long one's slot.
    expected = {c: evaluate(*c) for c in SHORT + LONG}
    seen = []
    busy = [False]

    def handler(signum, frame):
        if busy[0]:
            return  # the alarm again, inside this handler
        busy[0] = True
        seen.extend((c, evaluate(*c)) for c in SHORT)
        busy[0] = False

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
        for _ in range(3):
            sorvane.pyqlmninit()  # what is remembered is stale: computed anew
            got = [(c, evaluate(*c)) for c in LONG]
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert seen
    assert [c for c, result in seen + got if result != expected[c]] == []
