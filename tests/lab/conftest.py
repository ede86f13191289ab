import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "integration"))

from lab import Lab  # noqa: E402
from trvproc import Instance, attach_log_ring  # noqa: E402


@pytest.fixture
def lab():
    if os.geteuid() != 0:
        pytest.skip("the lab needs root for network namespaces")
    lb = Lab()
    try:
        yield lb
    finally:
        lb.close()


_numbers = iter(range(60, 90))


@pytest.fixture
def daemon():
    """A stopped daemon instance of its own; killed and its files removed after
    the test. Its log ring is printed when the test fails."""
    inst = Instance(next(_numbers))
    inst.cleanup()
    yield inst
    inst.cleanup()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """Prints the daemon's log ring when a test fails."""
    outcome = yield
    rep = outcome.get_result()
    if rep.when == "call" and rep.failed:
        section = attach_log_ring(item, "daemon")
        if section:
            rep.sections.append(section)
