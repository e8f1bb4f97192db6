"""The log file under faults an unlucky operator or another user can cause.

Scrapes never depend on the log; every line that could have been written is
in the log, and every one that could not is reported on standard error.

The log folders are tmpfs mounts in a mount namespace of the test's own, so
nothing shows up in the host's mount table; the service's own namespace is a
copy of it.
"""

import ctypes
import os
import re
import signal
import subprocess
import sys
import time

import pytest

CLONE_NEWNS = 0x00020000
MS_REC = 0x4000
MS_PRIVATE = 0x40000

STOP_LINES = [
    "service received signal: terminated",
    "Stopping Server",
    "Shutting down server...",
    "Server gracefully stopped",
    "Exit exporter server completed",
]
LOG_LINE = re.compile(r"^\[[A-Z]+\] \S+  \[\S+\]:  (?P<msg>.*)$")


def messages(text):
    return [m.group("msg") for m in map(LOG_LINE.match, text.splitlines()) if m]


def write_failures(stderr):
    prefix = "Failed to write to log, "
    return [line[len(prefix):] for line in stderr.splitlines() if line.startswith(prefix)]


@pytest.fixture
def own_mount_namespace():
    """Moves the test process into a private mount namespace and back again."""
    libc = ctypes.CDLL(None, use_errno=True)
    with open("/proc/self/ns/mnt") as original:
        if libc.unshare(CLONE_NEWNS) != 0:
            pytest.fail(f"unshare: {os.strerror(ctypes.get_errno())}")
        try:
            if libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) != 0:
                pytest.fail(f"making / private: {os.strerror(ctypes.get_errno())}")
            yield
        finally:
            if libc.setns(original.fileno(), CLONE_NEWNS) != 0:
                pytest.exit(f"cannot return to the original mount namespace: {os.strerror(ctypes.get_errno())}")


@pytest.fixture
def tmpfs(own_mount_namespace, tmp_path):
    """tmpfs(size) -> a fresh tmpfs folder of that size."""

    def make(size="1m"):
        folder = tmp_path / f"tmpfs{len(list(tmp_path.glob('tmpfs*')))}"
        folder.mkdir()
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0777", "cellwarden-log", str(folder)],
                       check=True)
        return folder

    return make


def start(service, log_path, max_size=None):
    s = service(start=False)
    config = f"port: {s.port}\nlog:\n  level: debug\n  log_path: {log_path}\n"
    if max_size is not None:
        config += f"  max_size: '{max_size}'\n"
    s.config_path.write_text(config)
    return s.start()


def fill(folder):
    """Fills the file system of folder to the last byte; returns the filler."""
    filler = folder / "filler"
    with open(filler, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"x" * 4096)
        except OSError:
            pass
    return filler


def test_full_log_folder_then_freed(service, tmpfs):
    folder = tmpfs("64k")
    log_path = folder / "exporter.log"
    filler = fill(folder)
    s = start(service, log_path)
    for _ in range(20):
        assert s.request()[0] == 200
    failures = write_failures(s.stderr())
    assert failures and all(f == f"write {log_path}: no space left on device" for f in failures)

    filler.unlink()
    assert s.stop() == 0
    assert messages(log_path.read_text()) == STOP_LINES
    assert len(write_failures(s.stderr())) == len(failures)


# Each change happens while the service runs with the file open; the stop
# sequence that follows must land in a file at the log path.
@pytest.mark.parametrize("case", ["deleted", "moved away", "replaced"])
def test_log_file_deleted_or_replaced(service, tmpfs, case):
    log_path = tmpfs() / "exporter.log"
    moved = log_path.with_name("exporter.log.moved")
    s = start(service, log_path)
    assert s.request()[0] == 200
    start_up = log_path.read_text()
    assert "Runing  cellwarden" in start_up

    if case == "deleted":
        log_path.unlink()
    else:
        log_path.rename(moved)
    if case == "replaced":
        log_path.write_text("operator's line\n")
    assert s.stop() == 0

    text = log_path.read_text()
    assert messages(text) == STOP_LINES
    if case == "replaced":
        assert text.startswith("operator's line\n")
    if case != "deleted":
        assert moved.read_text() == start_up
    assert write_failures(s.stderr()) == []


def test_read_only_log_folder_refuses_rotation_but_loses_no_line(service, tmpfs):
    folder = tmpfs()
    log_path = folder / "exporter.log"
    # One line per file: every line asks for a rotation.
    s = start(service, log_path, max_size="1")
    assert s.request()[0] == 200
    subprocess.run(["chattr", "+i", str(folder)], check=True)
    try:
        assert s.stop() == 0
    finally:
        subprocess.run(["chattr", "-i", str(folder)], check=True)

    assert messages(log_path.read_text())[-len(STOP_LINES):] == STOP_LINES
    failures = write_failures(s.stderr())
    assert len(failures) == len(STOP_LINES)
    assert all(f.endswith(": operation not permitted") for f in failures), failures


# Another user who may write the log folder keeps trying to put a symlink to
# a file of someone else's at the log path; it can only succeed in the
# instant between a rotation's rename and the creation of the new file.
RACER = r"""
import ctypes, os, sys
target, link, wins = (a.encode() for a in sys.argv[1:])
symlink = ctypes.CDLL(None).symlink  # no exception per failed try: a tighter loop
while True:
    if symlink(target, link) != 0:
        continue
    with open(wins, "a") as f:
        f.write("won\n")
    # Leave the link long enough for the service to meet it, then take it
    # back if it is still there, so the race can be run again.
    for _ in range(1000):
        if not os.path.islink(link):
            break
    if os.path.islink(link):
        os.unlink(link)
"""


def test_symlink_planted_during_rotation_never_leads_to_another_file(service, tmpfs, tmp_path):
    folder = tmpfs()
    log_path = folder / "exporter.log"
    victim = tmp_path / "victim"
    victim.write_bytes(b"v" * 10_000)
    wins = tmp_path / "wins"
    wins.touch()
    racer = subprocess.Popen([sys.executable, "-c", RACER, str(victim), str(log_path), str(wins)])
    try:
        # The racer runs only while the service is up: a link that is there
        # before the start is the operator's own, and is followed.
        racer.send_signal(signal.SIGSTOP)
        for run in range(40):
            if log_path.is_symlink():
                log_path.unlink()
            # A regular file from the start: the racer gets in only during
            # rotations, at every line of the start-up and the stop.
            log_path.touch()
            racer.send_signal(signal.SIGCONT)
            s = start(service, log_path, max_size="1")
            assert s.request()[0] == 200
            assert s.stop() == 0
            racer.send_signal(signal.SIGSTOP)
            assert victim.read_bytes() == b"v" * 10_000, f"run {run}: the victim was written"
            unexpected = [f for f in write_failures(s.stderr()) if not f.endswith("too many levels of symbolic links")]
            assert unexpected == []
            if wins.read_text():
                break
    finally:
        racer.kill()
        racer.wait()
    assert wins.read_text(), "the racer never got in: the test proved nothing"
