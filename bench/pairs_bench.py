"""Timing of sorvane_pairs.evaluate: every (l, i) pair over a grid in one call.

    python bench/pairs_bench.py            writes bench/pairs_results.md
    python bench/pairs_bench.py --quick    smoke run in seconds, prints only

Contenders, alternating in one run (A, B, C, A, B, C, ...), medians reported:

- evaluate: ``sorvane_pairs.evaluate(phi, sorvane_pairs.pairs(lmax))``, new
  result arrays each call, as a user calls it;
- loop: the README's loop of ``sorvane.pyplmpsi`` calls, one per pair, into
  one array of rows;
- memory floor: writing the same bytes into fresh arrays (``np.empty`` and
  ``fill``), which no evaluation can beat;
- pyshtools ``PlmON_d1``: every (l, m) with l <= 34 (630 pairs, odd degrees
  included) at one angle per call, against ``evaluate`` of those 630 pairs.

Angles are float32 degrees uniform in 0 ... 180.  The ratios are contender
time / evaluate time (above 1, evaluate is faster); the floor's is evaluate /
floor.  The cost per pair-term is evaluate's time over (terms of every pair x
angles), a term being one s of a series.
"""

import os

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse
import datetime
import functools
import importlib.metadata
import platform
import statistics
import subprocess
import threading
import time
from pathlib import Path

import numpy as np

import sorvane
import sorvane_pairs

try:
    import pyshtools
except ImportError:  # reported in the results, never skipped silently
    pyshtools = None

FULL = dict(degrees=[20, 34, 48], sizes=[10**3, 10**5, 10**6], threads_size=10**6,
            threads=[1, 2, 4, 8], peer_sizes=[10**3, 10**5], reps=7)
QUICK = dict(degrees=[20, 34], sizes=[10**3], threads_size=10**4, threads=[1, 2],
             peer_sizes=[10**3], reps=3)
# Above this many bytes of results (both arrays) a cell is left out: lmax 48
# at 10^6 angles takes 5 GB a pair of arrays, and the loop needs as much again.
LARGEST_RESULTS = 3 * 10**9


ANALYSIS = "\n## What limits it\n"


def term_count(pairs):
    total = 0
    for l, i in np.asarray(pairs).tolist():
        first = 2 if i % 2 else 0
        if abs(i) <= l and l >= first:
            total += (l - first) // 2 + 1
    return total


def loop(phi, pairs):
    values = np.empty((len(pairs), phi.size), np.float32)
    slopes = np.empty_like(values)
    for row, (l, i) in enumerate(pairs):
        values[row], slopes[row] = sorvane.pyplmpsi(l, i, phi.size, phi)
    return values, slopes


def floor(shape):
    p = np.empty(shape, np.float32)
    p.fill(1.0)
    dp = np.empty(shape, np.float32)
    dp.fill(1.0)
    return p, dp


def refill(arrays):
    for array in arrays:
        array.fill(1.0)


def floor_threaded(shape, threads, arrays=None):
    """The floor written by threads, each filling a run of rows of both
    arrays (NumPy's fill lets go of the GIL): fresh arrays, or the given."""
    p, dp = arrays if arrays is not None else (np.empty(shape, np.float32),
                                               np.empty(shape, np.float32))
    cuts = [shape[0] * t // threads for t in range(threads + 1)]

    def fill(t):
        p[cuts[t]:cuts[t + 1]].fill(1.0)
        dp[cuts[t]:cuts[t + 1]].fill(1.0)

    pool = [threading.Thread(target=fill, args=(t,)) for t in range(threads)]
    for thread in pool:
        thread.start()
    for thread in pool:
        thread.join()
    return p, dp


def peer(z, lmax):
    for value in z:
        pyshtools.legendre.PlmON_d1(lmax, value)


def alternate(contenders, reps):
    """Median seconds of each contender, the calls interleaved."""
    times = {name: [] for name in contenders}
    for call in contenders.values():
        call()  # warm: caches, the allocator's thresholds
    for _ in range(reps):
        for name, call in contenders.items():
            start = time.perf_counter()
            call()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(values) for name, values in times.items()}


def cpu_name():
    try:
        for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
            if line.startswith("Model name:"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    config = QUICK if args.quick else FULL
    sorvane.pyqlmninit()
    rng = np.random.default_rng(0)
    lines = []

    def emit(text=""):
        print(text, flush=True)
        lines.append(text)

    emit("## One thread: evaluate against the loop of pyplmpsi calls and the memory floor")
    emit()
    emit("evaluate into `out=` arrays made before timing, against the loop and against "
         "writing the same bytes into those arrays; with new result arrays, against "
         "writing the same bytes into fresh arrays.")
    emit()
    emit("| lmax | pairs | angles | loop, × evaluate | evaluate, × floor | "
         "new arrays: evaluate, × fresh floor | evaluate, ns per pair-term |")
    emit("|---:|---:|---:|---:|---:|---:|---:|")
    for lmax in config["degrees"]:
        pairs = sorvane_pairs.pairs(lmax)
        pair_list = pairs.tolist()
        for size in config["sizes"]:
            shape = (len(pairs), size)
            if 8 * shape[0] * shape[1] > LARGEST_RESULTS:
                continue
            phi = rng.uniform(0, 180, size).astype(np.float32)
            out = (np.empty(shape, np.float32), np.empty(shape, np.float32))
            reps = config["reps"] if size < 10**6 else 3
            t = alternate({
                "evaluate": functools.partial(sorvane_pairs.evaluate, phi, pairs, out=out),
                "floor": functools.partial(refill, out),
                "new arrays": functools.partial(sorvane_pairs.evaluate, phi, pairs),
                "fresh floor": functools.partial(floor, shape),
                "loop": functools.partial(loop, phi, pair_list),
            }, reps)
            del out
            per_term = t["evaluate"] / (term_count(pairs) * size) * 1e9
            emit(f"| {lmax} | {len(pairs)} | {size:.0e} | {t['loop'] / t['evaluate']:.2f} | "
                 f"{t['evaluate'] / t['floor']:.2f} | "
                 f"{t['new arrays'] / t['fresh floor']:.2f} | {per_term:.3f} |")

    size = config["threads_size"]
    most = config["threads"][-1]
    emit()
    emit(f"## Threads at {size:.0e} angles: time at 1 worker ÷ time at n")
    emit()
    emit("The floors: the same bytes written into fresh arrays (for new arrays) or into "
         f"the given ones (for out=), by one thread and by {most} threads, each filling "
         "a run of rows. How far the floor itself scales bounds what the evaluation "
         "can gain from threads once memory is the limit.")
    emit()
    emit("| lmax | into | " + " | ".join(f"{n} workers" for n in config["threads"])
         + f" | floor, 1 thread ÷ {most} | evaluate at {most} workers, × {most}-thread floor |")
    emit("|---:|---|" + "---:|" * (len(config["threads"]) + 2))
    phi = rng.uniform(0, 180, size).astype(np.float32)
    for lmax in (20, 34):
        pairs = sorvane_pairs.pairs(lmax)
        shape = (len(pairs), size)
        out = (np.empty(shape, np.float32), np.empty(shape, np.float32))
        for into in ("new arrays", "out="):
            kwargs = {} if into == "new arrays" else {"out": out}
            given = None if into == "new arrays" else out
            contenders = {
                n: functools.partial(sorvane_pairs.evaluate, phi, pairs, workers=n, **kwargs)
                for n in config["threads"]
            }
            contenders["floor"] = (functools.partial(floor, shape) if given is None
                                   else functools.partial(refill, given))
            contenders["threaded floor"] = functools.partial(floor_threaded, shape, most, given)
            t = alternate(contenders, config["reps"])
            emit(f"| {lmax} | {into} | "
                 + " | ".join(f"{t[1] / t[n]:.2f}" for n in config["threads"])
                 + f" | {t['floor'] / t['threaded floor']:.2f}"
                 + f" | {t[most] / t['threaded floor']:.2f} |")

    emit()
    emit("## pyshtools PlmON_d1, one angle a call, every (l, m) with l <= 34")
    emit()
    if pyshtools is None:
        emit("pyshtools is not installed (`python -m pip install '.[bench]'`): not timed.")
    else:
        pairs = np.array([(l, m) for l in range(35) for m in range(l + 1)], np.int32)
        emit(f"pyshtools {importlib.metadata.version('pyshtools')}, {len(pairs)} pairs; "
             "its derivative is d/dz, in double precision. evaluate with one worker, into "
             "`out=` arrays made before timing and into new arrays.")
        emit()
        emit("| angles | PlmON_d1, × evaluate | PlmON_d1, × evaluate into new arrays |")
        emit("|---:|---:|---:|")
        for size in config["peer_sizes"]:
            phi = rng.uniform(0, 180, size).astype(np.float32)
            z = np.cos(np.radians(phi.astype(np.float64)))
            out = (np.empty((len(pairs), size), np.float32),
                   np.empty((len(pairs), size), np.float32))
            t = alternate({
                "evaluate": functools.partial(sorvane_pairs.evaluate, phi, pairs, out=out),
                "new arrays": functools.partial(sorvane_pairs.evaluate, phi, pairs),
                "peer": functools.partial(peer, z, 34),
            }, config["reps"])
            emit(f"| {size:.0e} | {t['peer'] / t['evaluate']:.1f} | "
                 f"{t['peer'] / t['new arrays']:.1f} |")

    # The first touch of new result arrays, with NumPy's large-page advice
    # (madvise) for them and without.
    size = config["peer_sizes"][-1]
    pairs = np.array([(l, m) for l in range(35) for m in range(l + 1)], np.int32)
    phi = rng.uniform(0, 180, size).astype(np.float32)
    shape = (len(pairs), size)
    out = (np.empty(shape, np.float32), np.empty(shape, np.float32))
    advice = np._core.multiarray._get_madvise_hugepage()

    def new_arrays(large_pages):
        np._core.multiarray._set_madvise_hugepage(large_pages)
        try:
            sorvane_pairs.evaluate(phi, pairs)
        finally:
            np._core.multiarray._set_madvise_hugepage(advice)

    t = alternate({
        "out=": functools.partial(sorvane_pairs.evaluate, phi, pairs, out=out),
        "large pages": functools.partial(new_arrays, True),
        "small pages": functools.partial(new_arrays, False),
    }, config["reps"])
    megabytes = 8 * shape[0] * shape[1] / 1e6
    emit()
    emit(f"First touch: {len(pairs)} pairs at {size:.0e} angles, {megabytes:.0f} MB of new "
         f"results, take {t['large pages'] / t['out=']:.2f} × the time into `out=` with "
         f"NumPy's large-page advice and {t['small pages'] / t['out=']:.2f} × without it.")
    emit()
    load = ", ".join(f"{value:.1f}" for value in os.getloadavg())
    emit(f"{cpu_name()}, {os.cpu_count()} CPUs (load average at the end {load}); "
         f"Python {platform.python_version()}, NumPy {np.__version__}; "
         f"{datetime.date.today().isoformat()}.")
    if not args.quick:
        path = Path(__file__).with_name("pairs_results.md")
        # The written analysis below the tables stays.
        kept = path.read_text().partition(ANALYSIS)[2] if path.exists() else ""
        path.write_text("# sorvane_pairs timings\n\n`python bench/pairs_bench.py`; "
                        "medians of alternating runs, ratios only.\n\n"
                        + "\n".join(lines) + "\n" + (ANALYSIS + kept if kept else ""))
        print(f"wrote {path}")


if __name__ == "__main__":
    main()
