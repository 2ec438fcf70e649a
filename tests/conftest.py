import os
import subprocess
import sys

import pytest
from hypothesis import HealthCheck, settings

import sorvane

# The sanitizer run (.ci/sanitize) names the directory of its instrumented
# module: the installed, uninstrumented one must not stand in for it.
if os.environ.get("SORVANE_SANITIZED"):
    _imported = os.path.dirname(os.path.realpath(sorvane.__file__))
    if _imported != os.path.realpath(os.environ["SORVANE_SANITIZED"]):
        raise RuntimeError(f"sanitizer run, but sorvane comes from {_imported}")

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


@pytest.fixture(scope="session", autouse=True)
def coefficient_table():
    """Fill the process-wide coefficient table once, before any test runs.

    Until then every series of even degree up to 34 is zero, which would
    make most value checks vacuous.  The state before filling is examined
    in fresh interpreters (see ``run_python``).
    """
    sorvane.pyqlmninit()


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
