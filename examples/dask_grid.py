"""One Legendre function and its derivative over a large grid of angles, with Dask.

The angles are a chunked dask array; each chunk is evaluated by a task in one
of the worker processes of a local cluster.  The coefficient table is process
state: every worker process fills it once, through a worker plugin, before it
runs its first task; a worker that skipped it would return zeros for every
even degree up to 34.

    python examples/dask_grid.py [ANGLES [L [I]]]     # default 10**7 angles, l=20, i=3

It checks the result against the same angles evaluated in this process: the
workers compute bit for bit what a single process does.
"""

import logging
import sys

import dask.array as da
import numpy as np
from distributed import Client, LocalCluster, WorkerPlugin


class CoefficientTable(WorkerPlugin):
    """Fills the coefficient table in each worker process before its first task.

    Registered once with ``client.register_plugin``; the scheduler also hands it
    to workers that join or restart later, each a fresh process.
    """

    name = "sorvane-coefficient-table"  # registering again replaces it

    def setup(self, worker):
        import sorvane

        sorvane.pyqlmninit()


def legendre_block(angles_deg, l, i):
    """Values and derivatives (per radian) of one chunk, as a (2, n) float32 array."""
    # Routine objects do not pickle: the task looks the module up in the worker.
    import sorvane

    angles_deg = np.ascontiguousarray(angles_deg, dtype=np.float32)
    if angles_deg.size == 0:  # nphi = 0 with an empty phi raises ValueError
        return np.empty((2, 0), np.float32)
    return np.stack(sorvane.pyplmpsi(l, i, angles_deg.size, angles_deg))


def legendre_grid(angles_deg, l, i):
    """Lazy (2, n) float32 array: row 0 is P(psi), row 1 is dP/dpsi per radian."""
    return da.map_blocks(
        legendre_block, angles_deg, l, i,
        new_axis=0, chunks=((2,), angles_deg.chunks[0]), dtype=np.float32,
    )


def start_cluster(workers=2):
    """Local worker processes (one thread each: a call holds the interpreter lock)."""
    cluster = LocalCluster(
        n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
        # Any free port: the default 8787 may belong to another cluster.
        dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR,
    )
    client = Client(cluster)
    client.register_plugin(CoefficientTable())
    return cluster, client


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    count = int(argv[0]) if len(argv) > 0 else 10**7
    l = int(argv[1]) if len(argv) > 1 else 20
    i = int(argv[2]) if len(argv) > 2 else 3

    angles_deg = da.linspace(0, 180, count, chunks=max(count // 16, 1)).astype(np.float32)
    cluster, client = start_cluster()
    try:
        values, slopes = legendre_grid(angles_deg, l, i).compute()
        here = angles_deg.compute()
    finally:
        client.close()
        cluster.close()

    import sorvane

    sorvane.pyqlmninit()
    p, dp = sorvane.pyplmpsi(l, i, here.size, here)
    same = (np.array_equal(values.view(np.uint32), p.view(np.uint32))
            and np.array_equal(slopes.view(np.uint32), dp.view(np.uint32)))
    print(f"l={l} i={i}: {count} angles in {angles_deg.numblocks[0]} chunks; "
          f"P in [{values.min():.6g}, {values.max():.6g}]; "
          f"{'bit for bit equal to' if same else 'DIFFERENT from'} one process")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
