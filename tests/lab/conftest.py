import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "integration"))

from lab import Lab  # noqa: E402
from trvproc import Instance, attach_log_ring  # noqa: E402


def _new_lab():
    if os.geteuid() != 0:
        pytest.skip("the lab needs root for network namespaces")
    return Lab()


# The ring path's files and the frame-by-frame path's may run side by side:
# each path has instance numbers of its own.
PLAIN = os.environ.get("TRV_PACKET_IO") == "plain"
_numbers = iter(range(75, 90) if PLAIN else range(60, 75))


def _new_daemon():
    inst = Instance(next(_numbers))
    inst.cleanup()
    return inst


@pytest.fixture
def lab():
    lb = _new_lab()
    try:
        yield lb
    finally:
        lb.close()


@pytest.fixture
def daemon():
    """A stopped daemon instance of its own; killed and its files removed after
    the test. Its log ring is printed when the test fails."""
    inst = _new_daemon()
    yield inst
    inst.cleanup()


# More, for tests with two or three balancers.
second_daemon = daemon
third_daemon = daemon


# The same for tests that share one scenario and check different things in it.
@pytest.fixture(scope="module")
def module_lab():
    lb = _new_lab()
    try:
        yield lb
    finally:
        lb.close()


@pytest.fixture(scope="module")
def module_daemon():
    inst = _new_daemon()
    yield inst
    inst.cleanup()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """Prints the daemon's log ring when a test or its scenario fails."""
    outcome = yield
    rep = outcome.get_result()
    if rep.when in ("setup", "call") and rep.failed:
        for fixture in ("daemon", "module_daemon"):
            section = attach_log_ring(item, fixture)
            if section:
                rep.sections.append(section)
