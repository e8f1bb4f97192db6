"""The fault and load suite: hostile clients, descriptor limits, stuck scrapes and log-file faults.

Two sizes of every case. The short form (the default, run by ctest in the plain
build) uses small counts and asserts outcomes only: answered, closed, exit 0.
The full form (tests/hostile/run --full, or CELLWARDEN_HOSTILE=full) uses the
counts the operators' reports named and also asserts the latency bounds. Both
print a table of figures at the end.
"""

import os
import resource
import signal
import subprocess

import pytest

from clients import FULL

# Thousands of client sockets live in this process and in wrk.
_soft, _hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if _soft != _hard:
    resource.setrlimit(resource.RLIMIT_NOFILE, (_hard, _hard))
HARD_NOFILE = _hard

# Services start as a login shell or a service manager would start them: soft
# limit 1,024, hard limit as high as this machine allows.
DEFAULT_SOFT_NOFILE = 1024

_figures = []


@pytest.fixture
def figures(request):
    """record(name, value, unit=""): one row of the table printed at the end."""
    case = request.node.name

    def record(name, value, unit=""):
        _figures.append((case, name, value, unit))

    return record


@pytest.fixture
def limited_service(service):
    """Like service, with the descriptor limit the service starts with: nofile=(soft, hard)."""

    def make(nofile=(DEFAULT_SOFT_NOFILE, None), start=True, **kwargs):
        soft, hard = nofile
        s = service(start=False, **kwargs)
        s.command_prefix = ["prlimit", f"--nofile={soft}:{hard or HARD_NOFILE}", "--"]
        return s.start() if start else s

    return make


@pytest.fixture
def cpu_hog():
    """Four busy workers beside the service for the length of the test, as on a loaded host."""
    hog = subprocess.Popen(["stress-ng", "--cpu", "4", "--quiet"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        yield hog
    finally:
        os.killpg(hog.pid, signal.SIGKILL)
        hog.wait()


def _format(value):
    if isinstance(value, float):
        return f"{value:.4g}"
    return str(value)


def pytest_terminal_summary(terminalreporter):
    if not _figures:
        return
    form = "full" if FULL else "short"
    terminalreporter.section(f"fault and load suite: figures ({form} form)")
    width = max(len(case) for case, *_ in _figures)
    for case, name, value, unit in _figures:
        terminalreporter.write_line(f"{case:<{width}}  {name:<28} {_format(value):>10} {unit}")
