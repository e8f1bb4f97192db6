"""Memory: what an idle connection costs, that a burst's memory goes back, and that the
DaemonSet's connection cap keeps it inside its memory limit.

Resident memory is measured, not timed: per connection, 1 s after the last of
many keep-alive connections had its one answer, while all stay open.
"""

import pathlib
import ssl
import subprocess
import threading
import time

import pytest
import yaml

import clients
from clients import FULL, size
from conftest import HARD_NOFILE

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
DEPLOY = ROOT / "deploy" / "kubernetes"

# The targets, at the operators' counts. At the short form's counts the
# heap's own slack weighs as much as a connection, so it asserts less: that
# no idle connection holds a buffer (a read buffer is 4 KiB, an OpenSSL
# record buffer over 16 KiB).
PLAIN_KIB_PER_CONNECTION = size(4, 1.5)
TLS_KIB_PER_CONNECTION = size(16, 12)
RETURN_WITHIN = 10  # seconds after a burst closes
MIB = 1024  # KiB


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    folder = tmp_path_factory.mktemp("tls")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", "key.pem", "-out", "cert.pem", "-days", "1", "-subj", "/CN=localhost"],
                   cwd=folder, check=True, capture_output=True)
    return folder


def tls_service(limited_service, certificate):
    s = limited_service(start=False, nofile=(HARD_NOFILE, None))
    web = s.dir / "web.yml"
    web.write_text(f"tls_server_config:\n  cert_file: {certificate / 'cert.pem'}\n"
                   f"  key_file: {certificate / 'key.pem'}\n")
    s.config_path.write_text(s.config_path.read_text() + f"web_config_file: {web}\n")
    return s.start()


def tls_client():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return lambda sock: context.wrap_socket(sock)


def measure_idle_and_return(s, count, figures, wrap=None):
    """Per-connection resident KiB of count answered keep-alive connections; then closes them
    and follows resident memory back down. Returns (per connection, start, after the close)."""
    pid = s.proc.pid
    start = clients.rss_kib(pid)
    # One batch first, so that the code an answer runs, the scrape workers
    # and their heaps are there before the baseline and not counted against
    # the connections.
    warm, statuses = clients.answered_keep_alive(s.port, clients.KEEP_ALIVE_BATCH, wrap)
    clients.close_all(warm)
    time.sleep(1)
    baseline = clients.rss_kib(pid)
    held, statuses = clients.answered_keep_alive(s.port, count, wrap)
    time.sleep(1)
    loaded = clients.rss_kib(pid)
    per_connection = (loaded - baseline) / count
    clients.close_all(held)
    closed_at = time.monotonic()
    if FULL:
        time.sleep(RETURN_WITHIN)
        after = clients.rss_kib(pid)
    else:
        clients.wait_until(lambda: clients.rss_kib(pid) <= 2 * start, RETURN_WITHIN, interval=0.25)
        after = clients.rss_kib(pid)
    figures("connections answered 200", sum(status == 200 for status in statuses))
    figures("resident per connection", per_connection, "KiB")
    figures("resident at start", start / MIB, "MiB")
    figures("resident, connections open", loaded / MIB, "MiB")
    figures("resident after the close", after / MIB, "MiB")
    figures("seconds after the close", time.monotonic() - closed_at, "s")
    assert statuses == [200] * count
    return per_connection, start, after


def test_idle_plain_connections_hold_no_buffers_and_give_memory_back(limited_service, figures):
    s = limited_service(nofile=(HARD_NOFILE, None))
    per_connection, start, after = measure_idle_and_return(s, size(1000, 10_200), figures)
    assert per_connection <= PLAIN_KIB_PER_CONNECTION
    assert after <= 2 * start
    assert s.stop() == 0


def test_idle_tls_connections_hold_little_and_give_memory_back(limited_service, certificate, figures):
    s = tls_service(limited_service, certificate)
    per_connection, start, after = measure_idle_and_return(s, size(200, 1000), figures, wrap=tls_client())
    assert per_connection <= TLS_KIB_PER_CONNECTION
    assert after <= 2 * start
    assert s.stop() == 0


def daemonset_memory_limit_kib():
    daemonset = yaml.safe_load((DEPLOY / "daemonset.yaml").read_text())
    container = daemonset["spec"]["template"]["spec"]["containers"][0]
    limit = container["resources"]["limits"]["memory"]
    assert limit.endswith("Mi"), limit
    return int(limit[:-2]) * MIB


def daemonset_config(s):
    """The ConfigMap's configuration file, with this run's port, log and fixture."""
    configmap = yaml.safe_load((DEPLOY / "configmap.yaml").read_text())
    config = yaml.safe_load(configmap["data"]["cellwarden.yaml"])
    config.update(address="127.0.0.1", port=s.port, cgroup_root="/sys/fs/cgroup")
    config["log"]["log_path"] = str(s.log_path)
    return yaml.safe_dump(config)


@pytest.mark.skipif(not FULL, reason="20,000 connections: full form only")
def test_daemonset_configuration_stays_inside_its_memory_limit(limited_service, figures):
    limit = daemonset_memory_limit_kib()
    s = limited_service(start=False, nofile=(HARD_NOFILE, None))
    s.config_path.write_text(daemonset_config(s))
    s.start()
    peak = clients.rss_kib(s.proc.pid)
    sampling = threading.Event()

    def sample():
        nonlocal peak
        while not sampling.is_set():
            peak = max(peak, clients.rss_kib(s.proc.pid))
            sampling.wait(0.05)

    sampler = threading.Thread(target=sample)
    sampler.start()
    # One process cannot hold them all: 20,000 is the host's descriptor limit a process.
    holders = [clients.IdleHolder(s.port, 10_000) for _ in range(2)]
    try:
        established = sum(h.established() for h in holders)
        results = [clients.scrape(s.port) for _ in range(20)]
    finally:
        for h in holders:
            h.close()
        sampling.set()
        sampler.join()
    figures("idle connections established", established)
    figures("scrapes answered 200", sum(status == 200 for status, _ in results))
    figures("resident peak", peak / MIB, "MiB")
    figures("memory limit", limit / MIB, "MiB")
    assert established > 10_000, "the load never reached the service"
    assert [status for status, _ in results] == [200] * 20
    assert peak < limit
    assert s.stop() == 0
