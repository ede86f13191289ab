"""Fixtures of the tests that drive the real `trv` binary."""
import os
import shutil
import tempfile

import pytest

from trvproc import (CONFDIR, RUNDIR, TRV, Instance, attach_log_ring,  # noqa: F401
                     conf_path, read_pid, run_path, suffix, trv)

_next_instance = [100 + (os.getpid() % 20)]


@pytest.fixture(autouse=True, scope="session")
def private_home():
    """Interactive clients keep their line history in $HOME: the tests give
    them a home of their own under /tmp."""
    home = tempfile.mkdtemp(prefix="trv-home-")
    saved = os.environ.get("HOME")
    os.environ["HOME"] = home
    yield home
    if saved is None:
        del os.environ["HOME"]
    else:
        os.environ["HOME"] = saved
    shutil.rmtree(home, ignore_errors=True)


@pytest.fixture
def instance():
    """A fresh, stopped instance; whatever the test leaves running is killed."""
    _next_instance[0] = 100 + (_next_instance[0] - 99) % 28
    inst = Instance(_next_instance[0])
    inst.cleanup()
    yield inst
    inst.cleanup()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """Prints the daemon's log ring when a test fails."""
    outcome = yield
    rep = outcome.get_result()
    if rep.when == "call" and rep.failed:
        section = attach_log_ring(item, "instance")
        if section:
            rep.sections.append(section)
