"""pytest plugin of the sanitizer run (.ci/sanitize): the suite's Hypothesis
profile with fewer examples, since each costs several times more under the
sanitizers; the examples stay derandomized."""

from hypothesis import settings

SANITIZER_EXAMPLES = 300


def pytest_configure(config):
    # After tests/conftest.py has registered and loaded its profiles.
    current = settings.default
    settings.register_profile(
        "sanitize", parent=current,
        max_examples=min(current.max_examples, SANITIZER_EXAMPLES),
    )
    settings.load_profile("sanitize")
