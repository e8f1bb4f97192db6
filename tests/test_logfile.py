"""The log file under faults: each failed line is reported, serving goes on, logging resumes."""

import os
import subprocess

import pytest


def failed_writes(stderr):
    return [line for line in stderr.splitlines() if line.startswith("Failed to write to log, ")]


def test_log_directory_that_cannot_be_created(service, tmp_path):
    blocker = tmp_path / "blocker"
    blocker.write_text("a file where the log directory should be\n")
    log_path = blocker / "logs" / "exporter.log"
    s = service(start=False)
    s.config_path.write_text(f"port: {s.port}\nlog:\n  log_path: {log_path}\n")
    s.start()
    assert s.request()[0] == 200
    failures = failed_writes(s.stderr())
    assert failures and all(f == f"Failed to write to log, stat {log_path}: not a directory" for f in failures)
    # The cause goes away: the next lines (the stop sequence) reach the file.
    blocker.unlink()
    (blocker / "logs").mkdir(parents=True)
    assert s.stop() == 0
    assert "Exit exporter server completed" in log_path.read_text()


@pytest.mark.parametrize("plant, reason", [
    (lambda log, victim: log.symlink_to(victim), "too many levels of symbolic links"),
    (lambda log, victim: os.link(victim, log), "file has more than one link"),
    (lambda log, victim: os.mkfifo(log), "no such device or address"),
], ids=["symlink", "hard link", "FIFO"])
def test_log_path_planted_by_someone_else(service, tmp_path, plant, reason):
    """Whatever another user left at the log path, the service writes nothing
    outside the log folder, does not wait on it, and reports each lost line
    as for a log file it cannot write."""
    victim = tmp_path / "victim"
    victim.write_text("precious\n")
    s = service(start=False)
    s.log_path.parent.mkdir()
    plant(s.log_path, victim)
    s.start()
    assert s.request()[0] == 200
    assert s.stop() == 0
    assert victim.read_text() == "precious\n"
    failures = failed_writes(s.stderr())
    assert failures and all(f == f"Failed to write to log, open {s.log_path}: {reason}" for f in failures)


@pytest.fixture
def tiny_disk(tmp_path):
    mount_point = tmp_path / "tiny"
    mount_point.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "cellwarden-test", str(mount_point)], check=True)
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", "-l", str(mount_point)], check=False)


def test_full_disk(service, tiny_disk):
    filler = tiny_disk / "filler"
    with open(filler, "wb") as f:
        try:
            f.write(b"x" * (1 << 20))
        except OSError:
            pass
    log_path = tiny_disk / "exporter.log"
    s = service(start=False)
    s.config_path.write_text(f"port: {s.port}\nlog:\n  log_path: {log_path}\n")
    s.start()
    assert s.request()[0] == 200
    failures = failed_writes(s.stderr())
    assert failures and all(f.endswith(": no space left on device") for f in failures)
    filler.unlink()
    assert s.stop() == 0
    assert "Exit exporter server completed" in log_path.read_text()
