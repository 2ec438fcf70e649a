"""pytest plugin of the sanitizer run (.ci/sanitize).

Sanitizer reports of pytest's own process go into files that .ci/sanitize
prints: on this process's stderr, a report that ends the process would vanish
with pytest's output capture.  The processes that tests start keep reporting
on their stderr, which the tests capture and show.

The suite's Hypothesis profile runs with fewer examples, since each costs
several times more under the sanitizers; the examples stay derandomized.
"""

import ctypes
import os

from hypothesis import settings

SANITIZER_EXAMPLES = 300

# At import, before pytest starts capturing.  Each runtime (ASan, UBSan) has
# its own report path; the environment variable would only mislead children.
_reports = os.environ.pop("SORVANE_SANITIZER_REPORTS", None)
if _reports:
    for _library in os.environ.get("LD_PRELOAD", "").split():
        _prefix = os.path.join(_reports, os.path.basename(_library).split(".")[0])
        ctypes.CDLL(_library).__sanitizer_set_report_path(_prefix.encode())

# The processes that tests start (fresh interpreters, worker processes, mypy)
# keep AddressSanitizer and UndefinedBehaviorSanitizer but check no leaks at
# their exit: the leak checker's thread-stopping tracer crashes now and then
# ("Tracer caught signal 11"), and over dozens of short processes one such
# crash per run is likely.  This process, which runs the module's code paths
# thousands of times, still checks for leaks at its exit.
os.environ["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"


def pytest_configure(config):
    # After tests/conftest.py has registered and loaded its profiles.
    current = settings.default
    settings.register_profile(
        "sanitize", parent=current,
        max_examples=min(current.max_examples, SANITIZER_EXAMPLES),
    )
    settings.load_profile("sanitize")
