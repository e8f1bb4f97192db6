"""The unified hierarchy (cgroup v2) and a cgroup root named in the configuration."""

import os
import shutil
import subprocess

import pytest

import conftest
from conftest import TESTDATA

FAMILIES = ("cgroup_blkio_bytes_total", "cgroup_cpu_usage_seconds_total", "cgroup_memory_usage_bytes")


def start_with_root(service, root, **kwargs):
    """A service that reads root; the v1 folders bound at /sys/fs/cgroup are empty."""
    s = service(start=False, fixture=None, **kwargs)
    s.config_path.write_text(f"port: {s.port}\nlog:\n  level: debug\n  log_path: {s.log_path}\n"
                             f"cgroup_root: {root}\n")
    return s.start()


@pytest.fixture
def host_root(tmp_path):
    """A copy of the unified fixture where a container would see the host's tree."""
    root = tmp_path / "host" / "sys" / "fs" / "cgroup"
    shutil.copytree(TESTDATA / "unified", root)
    return root


def families(body):
    return sorted({line.split("{")[0] for line in body.decode().splitlines() if not line.startswith("#")})


def test_unified_exposition_is_exact(service, host_root):
    s = start_with_root(service, host_root)
    status, _, body = s.request()
    assert status == 200
    assert body.decode() == (TESTDATA / "unified.expected").read_text()
    assert s.stdout().count("Failed to read") == 0
    assert "cgroup_root" not in s.log()


@pytest.mark.parametrize("file, content, line", [
    ("cpu.stat", None, "Failed to read CPU usage: open ROOT/cpu.stat: no such file or directory"),
    ("cpu.stat", "user_usec 1\nusage_usec x\n",
     'Failed to read CPU usage: read ROOT/cpu.stat: usage_usec: parsing "x": invalid syntax'),
    ("cpu.stat", "user_usec 1\n", "Failed to read CPU usage: read ROOT/cpu.stat: no usage_usec"),
    ("memory.stat", None, "Failed to read memory usage: open ROOT/memory.stat: no such file or directory"),
    ("memory.stat", "file 1\n", "Failed to read memory usage: read ROOT/memory.stat: no anon"),
    ("memory.stat", "anon 1\nfile_mapped 1\n", "Failed to read memory usage: read ROOT/memory.stat: no file"),
    ("io.stat", None, "Failed to read blkio stats: open ROOT/io.stat: no such file or directory"),
])
def test_a_missing_file_or_key_leaves_its_family_out(service, host_root, file, content, line):
    if content is None:
        (host_root / file).unlink()
    else:
        (host_root / file).write_text(content)
    s = start_with_root(service, host_root)
    status, _, body = s.request()
    assert status == 200
    left_out = {"cpu.stat": "cgroup_cpu_usage_seconds_total", "memory.stat": "cgroup_memory_usage_bytes",
                "io.stat": "cgroup_blkio_bytes_total"}[file]
    assert families(body) == [f for f in FAMILIES if f != left_out]
    assert s.stdout().endswith(line.replace("ROOT", str(host_root)) + "\n")


def test_io_stat_lines_without_keys_or_with_garbage(service, host_root):
    (host_root / "io.stat").write_text(
        "8:0 rios=1 wios=2\n"          # neither count: nothing
        "8:16 wbytes=5\n"              # Write alone, no Total
        "8:32 rbytes=1 wbytes=2 junk\n"  # a word that is no key=value: skipped
        "sda rbytes=1 wbytes=2\n"      # no device number: skipped
        "\n\x00\xff\n")
    s = start_with_root(service, host_root)
    body = s.request()[2].decode()
    assert [line for line in body.splitlines() if line.startswith("cgroup_blkio")] == [
        'cgroup_blkio_bytes_total{cgroup="/",controller="io",device="8:16",operation="Write"} 5']
    assert "Failed to read" not in s.stdout()


def test_hybrid_layout_is_read_as_v1(service, tmp_path):
    # A hybrid host: the v1 controllers, and the unified tree mounted beside them.
    root = tmp_path / "hybrid"
    shutil.copytree(TESTDATA / "basic", root)
    shutil.copytree(TESTDATA / "unified", root / "unified")
    shutil.copy(TESTDATA / "unified" / "cgroup.controllers", root)
    s = start_with_root(service, root)
    assert s.request()[2].decode() == (TESTDATA / "basic.expected").read_text()


@pytest.mark.parametrize("root, warning", [
    ("relative/cgroup", 'cgroup_root "relative/cgroup" is a relative path: it is read from the working directory'),
    ("/nonexistent/cgroup", "cgroup_root: stat /nonexistent/cgroup: no such file or directory"),
])
def test_unusable_root_warns_once_and_the_service_serves(service, root, warning):
    s = start_with_root(service, root)
    for _ in range(2):
        status, _, body = s.request()
        assert (status, body) == (200, b"")
    log = s.log()
    assert log.count("cgroup_root") == 1
    assert [line for line in log.splitlines() if "cgroup_root" in line][0].startswith("[WARNING]")
    assert warning in log
    assert s.stdout().count(f"Failed to read CPU usage: open {root}/cpuacct/cpuacct.usage: "
                            "no such file or directory\n") == 2


def test_a_root_that_appears_after_start_is_read(service, tmp_path):
    root = tmp_path / "later"
    s = start_with_root(service, root)
    assert s.request()[2] == b""
    shutil.copytree(TESTDATA / "unified", root)
    assert s.request()[2].decode() == (TESTDATA / "unified.expected").read_text()


LIVE_WRAPPERS = {
    # The kernel's own unified hierarchy replaces /sys/fs/cgroup.
    "unified": "mount -t cgroup2 none /sys/fs/cgroup && ",
    # The host's own v1 hierarchy stays where it is.
    "v1": "",
}


def live_service(service, tmp_path, monkeypatch, layout):
    """A service in a private mount namespace that reads the kernel's own files."""
    if layout == "unified":
        probe = subprocess.run(["unshare", "--mount", "--propagation", "private",
                                "mount", "-t", "cgroup2", "none", "/sys/fs/cgroup"], capture_output=True, text=True)
        if probe.returncode != 0:
            pytest.skip(f"this machine refuses a cgroup2 mount in a private namespace: {probe.stderr.strip()}")
    else:
        kinds = subprocess.run(["stat", "-f", "-c", "%T"] + [f"/sys/fs/cgroup/{c}" for c in ("cpuacct", "memory", "blkio")],
                               capture_output=True, text=True).stdout.split()
        if kinds != ["cgroupfs"] * 3:
            pytest.skip("this machine has no v1 cpuacct, memory and blkio hierarchies")
    # FIXTURE [SRC:DST ...] -- COMMAND: the fixture is ignored.
    wrapper = tmp_path / "in_live_namespace.sh"
    wrapper.write_text('#!/bin/sh\nwhile [ "$1" != "--" ]; do shift; done\nshift\n'
                       "exec unshare --mount --propagation private /bin/sh -c "
                       f"'{LIVE_WRAPPERS[layout]}exec \"$@\"' sh \"$@\"\n")
    wrapper.chmod(0o755)
    monkeypatch.setattr(conftest, "WRAPPER", wrapper)
    return service(fixture=None)


def cpu_seconds(s, controller):
    status, _, body = s.request()
    assert status == 200
    lines = [line for line in body.decode().splitlines()
             if line.startswith(f'cgroup_cpu_usage_seconds_total{{cgroup="/",controller="{controller}"}} ')]
    assert len(lines) == 1, body.decode()
    return float(lines[0].split()[-1])


def test_live_cgroup2_hierarchy(service, tmp_path, monkeypatch):
    s = live_service(service, tmp_path, monkeypatch, "unified")

    def busy_ticks():
        # The kernel counts the root cgroup's usage_usec from the same per-CPU
        # times as this line, one tick at a time.
        user, nice, system, _, _, irq, softirq, steal = map(int, open("/proc/stat").readline().split()[1:9])
        return user + nice + system + irq + softirq + steal

    first = cpu_seconds(s, "cpu")
    ticks = busy_ticks()
    while busy_ticks() == ticks:
        pass  # spinning is the CPU time that the next scrape must show
    second = cpu_seconds(s, "cpu")
    assert 0 < first < second
    assert "Failed to read CPU usage" not in s.stdout()


@pytest.mark.parametrize("layout, fixture, binds", [
    ("v1", "basic", ["cpuacct", "memory", "blkio"]),
    ("unified", "unified", [""]),
])
def test_a_mount_over_the_kernels_files_is_read_from_the_next_scrape(service, tmp_path, monkeypatch,
                                                                    layout, fixture, binds):
    # The kernel's files may stay open between scrapes; a mount over their
    # names must still be seen, and so must its removal.
    s = live_service(service, tmp_path, monkeypatch, layout)
    controller = {"v1": "cpuacct", "unified": "cpu"}[layout]
    live = cpu_seconds(s, controller)
    in_service = ["nsenter", "-t", str(s.proc.pid), "-m"]
    targets = [f"/sys/fs/cgroup/{b}".rstrip("/") for b in binds]
    for b, target in zip(binds, targets):
        subprocess.run([*in_service, "mount", "--bind", str(TESTDATA / fixture / b), target], check=True)
    assert s.request()[2].decode() == (TESTDATA / f"{fixture}.expected").read_text()
    for target in reversed(targets):
        subprocess.run([*in_service, "umount", target], check=True)
    assert cpu_seconds(s, controller) >= live
    assert "Failed to read CPU usage" not in s.stdout()
