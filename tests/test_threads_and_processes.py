"""Threads and processes: threads get the single-threaded results bit for
bit, calls nest inside argument conversion, the smallest thread stack
suffices; worker processes of a Dask cluster each need their own
coefficient table, which examples/dask_grid.py fills through a plugin.

The Dask tests use real worker processes of a local cluster, spawned fresh,
so they start with an empty table whatever this process has done.
"""

import functools
import logging
import random
import subprocess
import sys
import threading
from pathlib import Path

import dask
import dask.array as da
import numpy as np
import pytest
from distributed import Client, LocalCluster

import sorvane
from helpers import bits, run_threads

# ---------------------------------------------------------------------------
# Threads

THREAD_ANGLES = np.concatenate(
    [np.linspace(-400, 400, 29), [0.0, -0.0, np.nan, np.inf, 1e-40, 1e30, 12345.678]]
).astype(np.float32)

# Degrees the cache keeps and degrees it cannot (above 255); more series
# than the cache has slots, so threads evict one another's.
THREAD_SERIES = sorted(
    {(l, i) for l in (0, 2, 7, 20, 31, 34, 36, 60, 100, 127, 200, 255)
     for i in (0, 1, -1, l // 2, -l, l + 1)} | {(257, 0), (300, -7)}
)


class Angle:
    """An angle that runs Python code when read: the interpreter may switch
    threads in the middle of a call's argument conversion."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


def test_threads_get_the_single_threaded_results():
    angle_inputs = {
        "in place": THREAD_ANGLES,
        "list": THREAD_ANGLES.tolist(),
        "objects": [Angle(value) for value in THREAD_ANGLES.tolist()],
    }

    def results(l, i, phi):
        p, dp = sorvane.pyplmpsi(l, i, THREAD_ANGLES.size, phi)
        return p.tobytes() + dp.tobytes()

    expected = {(l, i): results(l, i, THREAD_ANGLES) for l, i in THREAD_SERIES}
    threads_count = 16
    barrier = threading.Barrier(threads_count)
    mismatches = []

    def work(seed):
        rng = random.Random(seed)
        series = THREAD_SERIES[:]
        rng.shuffle(series)
        phi = angle_inputs[("in place", "list", "objects")[seed % 3]]
        barrier.wait()
        for k, (l, i) in enumerate(series):
            if seed % 4 == 0 and k % 10 == 0:
                assert sorvane.pyqlmninit() is None  # identical values again
            if results(l, i, phi) != expected[(l, i)]:
                mismatches.append((seed, l, i))

    failures = run_threads([functools.partial(work, seed) for seed in range(threads_count)])
    assert failures == []
    assert mismatches == []


def test_calls_from_within_argument_conversion():
    # Converting l and the angles runs Python code that refills the table
    # and evaluates other series; the outer call still gets its own.
    phi = THREAD_ANGLES
    expected = [a.tobytes() for a in sorvane.pyplmpsi(34, 3, phi.size, phi)]

    class Meddling(Angle):
        def __float__(self):
            sorvane.pyqlmninit()
            for l in (0, 34, 35, 100, 257):
                sorvane.pyplmpsi(l, 3, phi.size, phi)
            return self.value

    class Degree:
        def __index__(self):
            sorvane.pyqlmninit()
            sorvane.pyplmpsi(34, 5, 2, [Meddling(1.0), Meddling(2.0)])
            return 34

    angles = [Meddling(value) for value in phi.tolist()]
    got = [a.tobytes() for a in sorvane.pyplmpsi(Degree(), 3, phi.size, angles)]
    assert got == expected


SMALL_STACK = """
import threading
import numpy as np, sorvane

sorvane.pyqlmninit()
phi = np.linspace(-400, 400, 37).astype(np.float32)
cases = [(2, 0), (34, 7), (200, 3), (257, 0), (517, 1)]
expected = [sorvane.pyplmpsi(l, i, phi.size, phi)[0].tobytes() for l, i in cases]
got = []

def work():
    got.extend(sorvane.pyplmpsi(l, i, phi.size, phi)[0].tobytes() for l, i in cases)

# The least that threads may have: 32 KiB up to Python 3.13, more from 3.14
# on and where the C library's minimum is larger (128 KiB on aarch64).
size = 4096
while True:
    try:
        threading.stack_size(size)
        break
    except ValueError:
        size += 4096
thread = threading.Thread(target=work)
thread.start()
thread.join()
print(got == expected)
"""


def test_threads_with_the_smallest_stack(run_python):
    # Every path's working storage fits in the smallest thread stack.
    result = run_python(SMALL_STACK)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "True\n"


# ---------------------------------------------------------------------------
# Dask worker processes

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"

# Uneven chunks, a lone angle among them; both signs and beyond a full turn.
DASK_ANGLES = np.concatenate([
    np.linspace(0, 180, 997), [-30.0, 400.0, 1e-3, 179.9],
]).astype(np.float32)
CHUNKS = (500, 1, 299, 201)


@pytest.fixture(scope="module")
def recipe():
    # Imported by name here and, by reference, in the workers, which are
    # spawned with this process's sys.path.
    sys.path.insert(0, str(EXAMPLES))
    import dask_grid

    yield dask_grid
    sys.path.remove(str(EXAMPLES))


@pytest.fixture(scope="module")
def client(recipe):
    # Spawned, not forked: a forked worker would inherit this process's table.
    with dask.config.set({"distributed.worker.multiprocessing-method": "spawn"}):
        cluster = LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
            dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR,
        )
        client = Client(cluster)
        yield client
        client.close()
        cluster.close()


def per_worker(client, recipe, l, i):
    """Each worker process's own result for the angles, by worker address."""
    results = client.run(recipe.legendre_block, DASK_ANGLES, l, i)
    assert len(results) == 2
    return results


def single_process(l, i):
    return sorvane.pyplmpsi(l, i, DASK_ANGLES.size, DASK_ANGLES)


def test_workers_need_the_table_and_the_plugin_fills_it(client, recipe):
    # Fresh worker processes, no plugin: the trap.
    try:
        client.unregister_worker_plugin(recipe.CoefficientTable.name)
    except ValueError:
        pass  # not registered yet
    client.restart()
    client.wait_for_workers(2, timeout=120)
    for stacked in per_worker(client, recipe, 20, 3).values():
        assert not bits(stacked).any()  # every value and slope +0.0
    # Above degree 34 nothing comes from the table: right without it.
    p, dp = single_process(36, 2)
    for stacked in per_worker(client, recipe, 36, 2).values():
        assert np.array_equal(bits(stacked), bits(np.stack([p, dp])))
    angles = da.from_array(DASK_ANGLES, chunks=(CHUNKS,))
    assert not bits(recipe.legendre_grid(angles, 20, 0).compute()).any()

    # The fix: the plugin runs setup in every worker process already there.
    client.register_plugin(recipe.CoefficientTable())
    p, dp = single_process(20, 3)
    assert bits(p).any()
    for stacked in per_worker(client, recipe, 20, 3).values():
        assert np.array_equal(bits(stacked), bits(np.stack([p, dp])))

    # A restarted worker is a fresh process: the plugin fills its table again.
    client.restart()
    # Both workers back before anything else: under load, the next test's
    # first computation was seen to hang for ever right after this restart.
    client.wait_for_workers(2, timeout=120)
    for stacked in per_worker(client, recipe, 20, 3).values():
        assert np.array_equal(bits(stacked), bits(np.stack([p, dp])))


@pytest.mark.parametrize("l, i", [
    (0, 0), (2, 0), (2, -1), (20, 3), (34, 34), (34, -17),  # table degrees
    (31, 1),  # odd degree: a single-precision residue, the same everywhere
    (36, 2), (60, 11),  # computed directly
    (4, 5),  # no such function: zeros
])
def test_recipe_equals_a_single_process_bit_for_bit(client, recipe, l, i):
    client.register_plugin(recipe.CoefficientTable())  # replaces, by name
    angles = da.from_array(DASK_ANGLES, chunks=(CHUNKS,))
    stacked = recipe.legendre_grid(angles, l, i).compute()
    assert stacked.shape == (2, DASK_ANGLES.size) and stacked.dtype == np.float32
    p, dp = single_process(l, i)
    assert np.array_equal(bits(stacked[0]), bits(p))
    assert np.array_equal(bits(stacked[1]), bits(dp))


def test_dask_example_script_runs_its_own_cluster(tmp_path):
    result = subprocess.run(
        [sys.executable, str(EXAMPLES / "dask_grid.py"), "20000", "34", "5"],
        capture_output=True, text=True, cwd=tmp_path, timeout=240,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "bit for bit equal to one process" in result.stdout
