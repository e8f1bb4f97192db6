"""Runs the real binary against fixture cgroup folders in a private mount namespace."""

import http.client
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
TESTDATA = ROOT / "tests" / "testdata"
WRAPPER = ROOT / "tests" / "in_fixture_namespace.sh"
BINARY = pathlib.Path(os.environ.get("CELLWARDEN_BIN", ROOT / "build" / "cellwarden"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    """One run of the binary: its fixture, configuration and output files."""

    def __init__(self, tmp_path, fixture="basic", args=(), config=None, port=None, extra_binds=()):
        self.dir = tmp_path
        self.dir.mkdir(parents=True, exist_ok=True)
        self.fixture = tmp_path / "cgroup"
        if fixture is not None:
            shutil.copytree(TESTDATA / fixture, self.fixture)
        for controller in ("cpuacct", "memory", "blkio"):
            (self.fixture / controller).mkdir(parents=True, exist_ok=True)
        self.port = port or free_port()
        self.log_path = tmp_path / "log" / "exporter.log"
        self.config_path = tmp_path / "cellwarden.yaml"
        if config is None:
            config = (f"port: {self.port}\n"
                      f"log:\n  level: debug\n  log_path: {self.log_path}\n")
        if config is not False:
            self.config_path.write_text(config)
        self.args = ["--config", str(self.config_path), *args]
        self.extra_binds = list(extra_binds)
        self.stdout_override = None
        self.command_prefix = []  # e.g. prlimit and its options
        self.proc = None

    def start(self, wait=True):
        self.stdout_file = open(self.dir / "stdout", "wb")
        self.stderr_file = open(self.dir / "stderr", "wb")
        binds = [f"{src}:{dst}" for src, dst in self.extra_binds]
        stdout = self.stdout_override if self.stdout_override is not None else self.stdout_file
        self.proc = subprocess.Popen(
            [*self.command_prefix, str(WRAPPER), str(self.fixture), *binds, "--", str(BINARY), *self.args],
            stdout=stdout, stderr=self.stderr_file, stdin=subprocess.DEVNULL)
        if wait:
            self.wait_ready()
        return self

    def wait_ready(self, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"exited early with {self.proc.returncode}: {self.stderr()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.02)
        raise AssertionError("service did not start listening")

    def wait(self, timeout=15):
        return self.proc.wait(timeout=timeout)

    def stop(self, sig=signal.SIGTERM, timeout=15):
        self.proc.send_signal(sig)
        return self.wait(timeout)

    def stdout(self):
        return (self.dir / "stdout").read_bytes().decode()

    def stderr(self):
        return (self.dir / "stderr").read_bytes().decode()

    def log(self):
        return self.log_path.read_text() if self.log_path.exists() else ""

    def request(self, path="/metrics", method="GET", headers=None, timeout=10):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
        finally:
            conn.close()

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in ("stdout_file", "stderr_file"):
            if hasattr(self, f):
                getattr(self, f).close()


@pytest.fixture
def service(tmp_path):
    """Factory: service(fixture=..., args=..., config=...) -> started Service."""
    started = []

    def make(start=True, **kwargs):
        s = Service(tmp_path / f"run{len(started)}", **kwargs)
        started.append(s)
        return s.start() if start else s

    yield make
    for s in started:
        s.close()


def pytest_configure(config):
    if os.geteuid() != 0:
        pytest.exit("black-box tests need root (private mount namespaces)", returncode=1)
    if not BINARY.exists():
        pytest.exit(f"binary not built: {BINARY}", returncode=1)
