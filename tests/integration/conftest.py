"""Fixtures of the tests that drive the real `trv` binary."""
import os

import pytest

from trvproc import (CONFDIR, RUNDIR, TRV, Instance, conf_path, read_pid,  # noqa: F401
                     run_path, suffix, trv)

_next_instance = [100 + (os.getpid() % 20)]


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
        inst = item.funcargs.get("instance")
        if inst is not None and inst.pid():
            r = inst.control("show log\n", timeout=5) if trv("status", inst.number).stdout.find(b"running") >= 0 else None
            if r is not None:
                rep.sections.append(("trv log ring", r.stdout.decode(errors="replace")))
