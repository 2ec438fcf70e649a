import faulthandler
import os
import subprocess
import sys
import warnings

import pytest
from hypothesis import HealthCheck, settings

# A free-threaded interpreter turns the GIL back on, with a RuntimeWarning,
# for a module that does not declare that it runs without it; under the
# suite's filterwarnings = error that would end the run here.  Recorded for
# the test that checks it (test_thread_stress.py) instead.
with warnings.catch_warnings(record=True) as _import_warnings:
    warnings.simplefilter("always")
    import sorvane
    import sorvane_pairs

# The sanitizer run (.ci/sanitize) names the directory of its instrumented
# module: the installed, uninstrumented one must not stand in for it.
if os.environ.get("SORVANE_SANITIZED"):
    for _module in (sorvane, sorvane_pairs):
        _imported = os.path.dirname(os.path.realpath(_module.__file__))
        if _imported != os.path.realpath(os.environ["SORVANE_SANITIZED"]):
            raise RuntimeError(f"sanitizer run, but {_module.__name__} comes from {_imported}")

# Hypothesis: the normal suite runs the same examples every time; "explore"
# (HYPOTHESIS_PROFILE=explore) draws fresh ones, many more, to hunt for faults.
settings.register_profile(
    "suite",
    max_examples=2000,
    derandomize=True,
    database=None,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow],
)
settings.register_profile(
    "explore",
    max_examples=200_000,
    derandomize=False,
    database=None,
    deadline=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow],
)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "suite"))


# The real standard error, kept for the watchdog below: while a test runs,
# pytest's capture has file descriptor 2 write into a file that an ended run
# never shows.
_watchdog_output = None


def pytest_configure(config):
    global _watchdog_output
    _watchdog_output = os.dup(2)  # capture is suspended here


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    """A watchdog behind pytest-timeout for a call that never returns.

    The kernel holds the interpreter lock for the whole of a call (a huge
    degree takes hours), and pytest-timeout's timer thread needs that lock
    to run, so it never fires.  faulthandler's timer is a thread of its own
    in C, which needs no lock: it prints every thread's stack and ends the
    run a little after pytest-timeout would have ended it, at the limit of the
    test's own timeout mark where it has one.
    """
    marker = item.get_closest_marker("timeout")
    marked = None
    if marker is not None:
        marked = marker.args[0] if marker.args else marker.kwargs.get("timeout")
    try:
        limit = float(marked or item.config.getoption("timeout", None)
                      or item.config.getini("timeout") or 0)
    except ValueError:  # no pytest-timeout, no limit to back up
        limit = 0.0
    if limit > 0:
        faulthandler.dump_traceback_later(limit + min(limit, 60), exit=True,
                                        file=_watchdog_output)
    try:
        yield
    finally:
        if limit > 0:
            faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="session", autouse=True)
def coefficient_table():
    """Fill the process-wide coefficient table once, before any test runs.

    Until then every series of even degree up to 34 is zero, which would
    make most value checks vacuous.  The state before filling is examined
    in fresh interpreters (see ``run_python``).
    """
    sorvane.pyqlmninit()


@pytest.fixture(scope="session")
def import_warnings():
    """The warnings that importing sorvane raised in this process."""
    return list(_import_warnings)


@pytest.fixture(scope="session")
def run_python(tmp_path_factory):
    """Run a snippet in a fresh interpreter with the installed module.

    Extra arguments land in the snippet's ``sys.argv[1:]``.  The working
    directory is empty so that nothing there can shadow the installed
    ``sorvane``.
    """
    cwd = tmp_path_factory.mktemp("fresh")

    def run(code, *args):
        return subprocess.run(
            [sys.executable, "-c", code, *args],
            capture_output=True,
            text=True,
            cwd=cwd,
            timeout=120,
        )

    return run
