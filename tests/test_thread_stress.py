"""Threads at once: many threads evaluate many series while others refill
the coefficient table, and every result is the single-threaded one bit for
bit; a call that meets the first fill of the table sees all of the old table
or all of the new; sorvane_pairs from many threads, each call with threads
of its own, its kept coefficients taken and replaced. On a free-threaded
build the calls overlap for real (the modules declare that they need no
GIL); .ci/free-threaded runs this file again on a kernel and modules built
with ThreadSanitizer."""

import os
import random
import subprocess
import sys
import threading

import numpy as np

import sorvane
import sorvane_pairs
from helpers import FREE_THREADED, PHI, run_threads

GIL_STATE = """
import sys
import warnings

warnings.simplefilter("error")  # the warning that turns the GIL back on
import sorvane

print(sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True)
"""


def test_importing_the_module_leaves_the_gil_off(import_warnings, tmp_path):
    # This process's import (conftest), then a fresh interpreter's without
    # PYTHON_GIL, which would keep the GIL off whatever the module says.
    assert [str(w.message) for w in import_warnings] == [], (
        "importing sorvane warned: a free-threaded interpreter turns the GIL back on"
        " for a module that does not declare that it runs without it")
    env = {name: value for name, value in os.environ.items() if name != "PYTHON_GIL"}
    result = subprocess.run([sys.executable, "-c", GIL_STATE], capture_output=True, text=True,
                            cwd=tmp_path, env=env, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ("False\n" if FREE_THREADED else "True\n")


# Degrees that the table serves (even, up to 34), that one cached block holds
# (up to 256) and that take several blocks; far more series than the cache's
# slots, so that threads fill and evict one another's.
STRESS_SERIES = sorted(
    {(l, i) for l in (0, 2, 7, 20, 33, 34, 36, 100, 127, 254)
     for i in (0, 1, -3, l // 2, -l, l + 1)} | {(257, 0), (300, -7)}
)

# One angle, one vector group, and two slices of a one-block batch.
STRESS_ANGLES = [
    np.float32([30.0]),
    PHI,
    np.concatenate([np.linspace(-400, 400, 1500), [np.nan, np.inf, -0.0]]).astype(np.float32),
]


def evaluate(l, i, phi):
    p, dp = sorvane.pyplmpsi(l, i, phi.size, phi)
    return p.tobytes() + dp.tobytes()


def test_threads_and_refills_get_the_single_threaded_bits():
    cases = [(l, i, k) for l, i in STRESS_SERIES for k in range(len(STRESS_ANGLES))]
    expected = {(l, i, k): evaluate(l, i, STRESS_ANGLES[k]) for l, i, k in cases}
    workers, rounds = 8, 3
    start = threading.Barrier(workers + 1, timeout=120)
    remaining = threading.Semaphore(0)
    mismatches = []
    refills = []

    def work(seed):
        order = cases * rounds
        random.Random(seed).shuffle(order)
        start.wait()
        try:
            for l, i, k in order:
                if evaluate(l, i, STRESS_ANGLES[k]) != expected[(l, i, k)]:
                    mismatches.append((seed, l, i, STRESS_ANGLES[k].size))
        finally:
            remaining.release()

    def refill():
        # Until every worker has finished: identical values, rewritten.
        start.wait()
        finished = 0
        while finished < workers:
            sorvane.pyqlmninit()
            refills.append(1)
            while remaining.acquire(blocking=False):
                finished += 1

    failures = run_threads([lambda seed=seed: work(seed) for seed in range(workers)] + [refill])
    assert failures == []
    assert mismatches == []
    assert len(refills) > 1  # the table was rewritten while the workers ran


FIRST_FILL = """
import sys
import threading

import numpy as np
import sorvane

# Degrees whose coefficients come from the table, and odd ones, which do not
# (47 needs log-factorials that the table does not).
series = [(l, i) for l in (2, 7, 20, 33, 34, 47) for i in (0, 1, l // 2, -l)]
phi = np.float32([-10.5, 0.0, 30.0, 137.25])
zero = bytes(2 * phi.nbytes)
started = threading.Barrier(5, timeout=120)
filled = threading.Event()
seen = [[] for _ in range(4)]


def work(seen):
    started.wait()
    rounds_after = 0
    while rounds_after < 3:
        after = filled.is_set()
        for l, i in series:
            p, dp = sorvane.pyplmpsi(l, i, phi.size, phi)
            seen.append((l, i, after, p.tobytes() + dp.tobytes()))
        rounds_after += after


threads = [threading.Thread(target=work, args=(s,)) for s in seen]
for thread in threads:
    thread.start()
started.wait()
sorvane.pyqlmninit()
filled.set()
for thread in threads:
    thread.join()
final = {}
for l, i in series:
    p, dp = sorvane.pyplmpsi(l, i, phi.size, phi)
    final[(l, i)] = p.tobytes() + dp.tobytes()
torn = [(l, i) for s in seen for l, i, _, got in s if got not in (zero, final[(l, i)])]
stale = [(l, i) for s in seen for l, i, after, got in s if after and got != final[(l, i)]]
print(len(torn), len(stale), sum(map(len, seen)))
"""


def test_a_call_meeting_the_first_fill_sees_one_whole_table(run_python):
    # In a fresh process, before and while the table is first filled: every
    # result is that of the empty table (zeros) or of the full one, and every
    # call that starts after the fill gets the full one.
    result = run_python(FIRST_FILL)
    assert result.returncode == 0, result.stderr
    torn, stale, calls = map(int, result.stdout.split())
    assert (torn, stale) == (0, 0), f"of {calls} calls"


def test_pairs_from_threads_get_the_single_threaded_bits():
    # Pair sets of one size and of others, so that the kept coefficients are
    # taken, replaced and released while other calls sum from them.
    # A few blocks of angles: the calls with workers > 1 start threads.
    phi = np.concatenate([PHI, np.float32([1e30, np.nan]), np.linspace(-400, 400, 900)])
    phi = phi.astype(np.float32)
    sets = [sorvane_pairs.pairs(20), sorvane_pairs.pairs(20)[::-1].copy(),
            sorvane_pairs.pairs(11), np.int32([[40, 3], [7, -2], [2, 0]])]
    expected = [b"".join(a.tobytes() for a in sorvane_pairs.evaluate(phi, s)) for s in sets]
    mismatches = []

    def work(seed):
        rng = random.Random(seed)
        for _ in range(40):
            k = rng.randrange(len(sets))
            got = sorvane_pairs.evaluate(phi, sets[k], workers=rng.choice([1, 2, 3]))
            if b"".join(a.tobytes() for a in got) != expected[k]:
                mismatches.append((seed, k))

    assert run_threads([lambda seed=seed: work(seed) for seed in range(8)]) == []
    assert mismatches == []
