"""Throughput of sorvane.pyplmpsi from several threads at once.

    python bench/threads.py                   1, 2, 4, 8 threads; 10^4 and 10^6 angles
    python bench/threads.py --threads 1 16    other thread counts
    python bench/threads.py --processes       the same work in processes, for comparison
    PYTHON_GIL=0 python3.13t bench/threads.py on a free-threaded build

Each thread evaluates a series of its own, (34, k) for thread k (distinct
series, as in the README's claim), on its own float32 angles, uniform in
0..180, for a fixed number of calls; the threads start together at a barrier
and the time runs until the last one has finished.  Throughput is calls per
second over all threads; speed-up is relative to the first column.  Each
cell is the median of --repeats runs.  Prints a Markdown table.  With the GIL,
threads take turns, and the speed-up stays near 1.  With --processes, forked
processes do the same work: on a machine whose cores are shared with other
work, what they reach is what threads could.
"""

import argparse
import multiprocessing
import queue
import statistics
import sys
import threading
import time

import numpy as np

import sorvane


def work(k, angles, calls, start, finished):
    phi = np.linspace(0, 180, angles, dtype=np.float32) + np.float32(k * 1e-3)
    sorvane.pyplmpsi(34, k, phi.size, phi)  # its pages and its cache slot
    start.wait()
    for _ in range(calls):
        sorvane.pyplmpsi(34, k, phi.size, phi)
    finished.put(time.perf_counter())


def throughput(workers, angles, calls, processes):
    if processes:
        context = multiprocessing.get_context("fork")
        start, finished, kind = context.Barrier(workers + 1), context.Queue(), context.Process
    else:
        start, finished = threading.Barrier(workers + 1), queue.SimpleQueue()
        kind = threading.Thread
    running = [kind(target=work, args=(k, angles, calls, start, finished))
               for k in range(workers)]
    for worker in running:
        worker.start()
    start.wait()
    began = time.perf_counter()
    ended = max(finished.get() for _ in running)
    for worker in running:
        worker.join()
    return workers * calls / (ended - began)




def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--angles", type=int, nargs="+", default=[10**4, 10**6])
    parser.add_argument("--seconds", type=float, default=0.5,
                        help="about how long one thread's calls take (default 0.5)")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--processes", action="store_true",
                        help="processes instead of threads")
    args = parser.parse_args()

    sorvane.pyqlmninit()
    gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
    unit = "process" if args.processes else "thread"
    print(f"Python {sys.version.split()[0]}, GIL {'on' if gil else 'off'}; "
          f"series (34, k) for {unit} k; calls/s, median of {args.repeats}\n")
    print("| angles | " + " | ".join(f"{n} {unit}{'es' if unit == 'process' else 's'}"
                                     if n > 1 else f"1 {unit}" for n in args.threads) + " |")
    print("|---:|" + "---:|" * len(args.threads))
    for angles in args.angles:
        phi = np.linspace(0, 180, angles, dtype=np.float32)
        began = time.perf_counter()
        sorvane.pyplmpsi(34, 0, phi.size, phi)
        calls = max(5, round(args.seconds / (time.perf_counter() - began)))
        cells = []
        base = None
        for threads in args.threads:
            rate = statistics.median(throughput(threads, angles, calls, args.processes)
                                     for _ in range(args.repeats))
            base = base or rate
            cells.append(f"{rate:,.0f} ({rate / base:.2f}×)")
        print(f"| {angles:,} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
