import subprocess
import sys

import pytest

import sorvane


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
