"""Routing, error replies and robustness of the HTTP surface."""

import os
import platform
import random
import socket
import threading
import time

import pytest

NOT_FOUND = (404, "text/plain; charset=utf-8", b"404 page not found\n")


def raw_exchange(port, payload, timeout=5):
    """Sends raw bytes; returns whatever the server answers before closing or going quiet."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(payload)
        sock.shutdown(socket.SHUT_WR)
        chunks = []
        try:
            while chunk := sock.recv(65536):
                chunks.append(chunk)
        except (socket.timeout, ConnectionResetError):
            pass
        return b"".join(chunks)


@pytest.mark.parametrize("path, status, location", [
    ("/metrics?x=1", 200, None),
    ("//metrics", 301, "/metrics"),
    ("/a/../metrics?name=v&x", 301, "/metrics?name=v&x"),
    ("/./metrics", 301, "/metrics"),
    ("/metrics/.", 301, "/metrics/"),
    ("/metrics/", 404, None),
    ("/index.html", 404, None),
    ("/favicon.ico/", 404, None),
    ("/%ff%fe", 404, None),
])
def test_routing(service, path, status, location):
    s = service()
    got, headers, body = s.request(path)
    assert got == status
    assert headers.get("location") == location
    if status == 404:
        assert (got, headers["content-type"], body) == NOT_FOUND
        assert headers["x-content-type-options"] == "nosniff"


def test_subtree_metrics_path(service):
    s = service(start=False)
    s.config_path.write_text(s.config_path.read_text() + "metricsPath: /stats/\n")
    s.start()
    status, headers, _ = s.request("/stats")
    assert (status, headers["location"]) == (301, "/stats/")
    assert s.request("/stats/")[0] == 200
    assert s.request("/stats/deeper/path")[0] == 200
    assert s.request("/metrics")[0] == 404


@pytest.mark.parametrize("metrics_path", ['""', "/", "/favicon.ico"])
def test_metrics_path_that_collides_with_fixed_routes_fails_setup(service, metrics_path):
    s = service(start=False)
    s.config_path.write_text(s.config_path.read_text() + f"metricsPath: {metrics_path}\n")
    s.start(wait=False)
    assert s.wait() == 1
    assert "collides" in s.stderr().splitlines()[-1]


def test_hostile_requests_get_errors_and_the_service_stays_up(service):
    s = service()
    payloads = [
        b"GARBAGE\r\n\r\n",
        b"GET\r\n\r\n",
        b"GET / HTTP/9.9\r\n\r\n",
        b"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET /\xff\xfe HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 200000 + b"\r\n\r\n",
        b"GET / HTTP/1.1\r\n" + b"X: y\r\n" * 10000 + b"\r\n",
        b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n",
        b"POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        b"\x00" * 1000,
        b"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: " + bytes(range(1, 256)) + b"\r\n\r\n",
    ]
    rng = random.Random(7)
    payloads += [bytes(rng.randrange(256) for _ in range(rng.randrange(1, 3000))) for _ in range(30)]
    for payload in payloads:
        answer = raw_exchange(s.port, payload)
        assert answer == b"" or answer.startswith(b"HTTP/1."), answer[:80]
        if answer.startswith(b"HTTP/1.1 5"):
            pytest.fail(f"server error for {payload[:60]!r}: {answer[:200]!r}")
    assert s.request("/")[0] == 200
    assert s.request()[0] == 200
    assert s.proc.poll() is None


def test_pipelined_requests_and_clients_that_vanish(service):
    s = service()
    answer = raw_exchange(s.port, b"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n" * 3 + b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    assert answer.count(b"HTTP/1.1 200 OK") == 4
    for _ in range(200):
        with socket.create_connection(("127.0.0.1", s.port)) as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
    assert s.request()[0] == 200


def test_closed_standard_output_never_ends_the_process(service):
    s = service(start=False, fixture=None)
    read_end, write_end = os.pipe()
    os.close(read_end)
    s.stdout_override = write_end
    s.start()
    os.close(write_end)
    for _ in range(3):
        assert s.request()[0] == 200  # every scrape writes three failure lines to the broken pipe
    assert s.stop() == 0


def test_stuck_scrapes_never_block_other_routes_and_stop_times_out(service):
    s = service(start=False)
    fifo = s.fixture / "cpuacct" / "cpuacct.usage"
    fifo.unlink()
    os.mkfifo(fifo)
    s.start()
    stuck = []
    for _ in range(12):
        sock = socket.create_connection(("127.0.0.1", s.port))
        sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        stuck.append(sock)
    wait_for_threads_in_open(s.proc.pid, 12)
    assert s.request("/")[0] == 200
    assert s.request("/favicon.ico")[0] == 200
    assert s.request("/nothing")[0] == 404
    assert s.stop(timeout=10) == 0
    assert "Server shutdown timed out" in s.log()
    for sock in stuck:
        sock.close()


# openat's number, as /proc/PID/task/TID/syscall shows it, from each machine's <asm/unistd.h>.
OPENAT_BY_MACHINE = {"x86_64": 257, "i686": 295, "aarch64": 56, "riscv64": 56, "ppc64le": 286, "s390x": 288}


def wait_for_threads_in_open(pid, count, timeout=15):
    """Waits until count threads of the process sit in openat (a FIFO without a writer)."""
    machine = platform.machine()
    assert machine in OPENAT_BY_MACHINE, f"openat's system call number on {machine} is not in OPENAT_BY_MACHINE"
    openat = str(OPENAT_BY_MACHINE[machine])
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        blocked = 0
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/syscall") as f:
                    blocked += f.read().split()[0] == openat
            except OSError:
                pass
        if blocked >= count:
            return
        time.sleep(0.01)
    raise AssertionError(f"fewer than {count} threads blocked in open")


def test_hundreds_of_idle_connections_do_not_delay_scrapes(service):
    s = service()
    idle = [socket.create_connection(("127.0.0.1", s.port)) for _ in range(400)]
    # some half-sent requests too
    for sock in idle[:50]:
        sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")
    for _ in range(20):
        assert s.request()[0] == 200
    assert s.stop() == 0
    # Idle connections close at once, but a half-sent request is one in
    # progress: stopping waits for it until the shutdown deadline (1 s),
    # long before its head timeout (10 s) would close it.
    assert "Server shutdown timed out" in s.log()
    assert "Server gracefully stopped" not in s.log()
    for sock in idle:
        sock.close()


def test_concurrent_scrapes_get_complete_results(service):
    s = service()
    results = []

    def scrape():
        for _ in range(20):
            results.append(s.request())

    threads = [threading.Thread(target=scrape) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 160
    assert len({body for _, _, body in results}) == 1
    assert all(status == 200 for status, _, _ in results)
