"""Dask worker processes: the coefficient table is per process.

Real worker processes of a local cluster, spawned fresh, so they start with an
empty table whatever this process has done.  The recipe in
examples/dask_grid.py fills it in every worker through a plugin.
"""

import logging
import subprocess
import sys
from pathlib import Path

import dask
import dask.array as da
import numpy as np
import pytest
from distributed import Client, LocalCluster

import sorvane
from helpers import bits

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"

# Uneven chunks, a lone angle among them; both signs and beyond a full turn.
ANGLES = np.concatenate([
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
    results = client.run(recipe.legendre_block, ANGLES, l, i)
    assert len(results) == 2
    return results


def single_process(l, i):
    return sorvane.pyplmpsi(l, i, ANGLES.size, ANGLES)


def test_workers_need_the_table_and_the_plugin_fills_it(client, recipe):
    # Fresh worker processes, no plugin: the trap.
    try:
        client.unregister_worker_plugin(recipe.CoefficientTable.name)
    except ValueError:
        pass  # not registered yet
    client.restart()
    for stacked in per_worker(client, recipe, 20, 3).values():
        assert not bits(stacked).any()  # every value and slope +0.0
    # Above degree 34 nothing comes from the table: right without it.
    p, dp = single_process(36, 2)
    for stacked in per_worker(client, recipe, 36, 2).values():
        assert np.array_equal(bits(stacked), bits(np.stack([p, dp])))
    angles = da.from_array(ANGLES, chunks=(CHUNKS,))
    assert not bits(recipe.legendre_grid(angles, 20, 0).compute()).any()

    # The fix: the plugin runs setup in every worker process already there.
    client.register_plugin(recipe.CoefficientTable())
    p, dp = single_process(20, 3)
    assert bits(p).any()
    for stacked in per_worker(client, recipe, 20, 3).values():
        assert np.array_equal(bits(stacked), bits(np.stack([p, dp])))

    # A restarted worker is a fresh process: the plugin fills its table again.
    client.restart()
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
    angles = da.from_array(ANGLES, chunks=(CHUNKS,))
    stacked = recipe.legendre_grid(angles, l, i).compute()
    assert stacked.shape == (2, ANGLES.size) and stacked.dtype == np.float32
    p, dp = single_process(l, i)
    assert np.array_equal(bits(stacked[0]), bits(p))
    assert np.array_equal(bits(stacked[1]), bits(dp))


def test_example_script_runs_its_own_cluster(tmp_path):
    result = subprocess.run(
        [sys.executable, str(EXAMPLES / "dask_grid.py"), "20000", "34", "5"],
        capture_output=True, text=True, cwd=tmp_path, timeout=240,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "bit for bit equal to one process" in result.stdout
