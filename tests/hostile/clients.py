"""Client-side tools for the fault and load suite: many sockets, timed scrapes, wrk."""

import errno
import os
import re
import selectors
import socket
import subprocess
import sys
import threading
import time

# The full form (tests/hostile/run --full) uses the counts of the operators'
# reports and asserts latency bounds; the short form asserts outcomes only.
FULL = os.environ.get("CELLWARDEN_HOSTILE") == "full"

SCRAPE = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


def size(short, full):
    """The count for this run's form."""
    return full if FULL else short


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))]


def open_idle(port, count, timeout=20):
    """Opens up to count connections that never send a byte; returns the established ones.

    Connections beyond what the service and the listen queue take stay
    half-open; they are closed again, so only established ones are returned.
    """
    pending = {}
    established = []
    sel = selectors.DefaultSelector()
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        err = s.connect_ex(("127.0.0.1", port))
        if err == 0:
            established.append(s)
        elif err in (errno.EINPROGRESS, errno.EAGAIN):
            pending[s.fileno()] = s
            sel.register(s, selectors.EVENT_WRITE)
        else:
            s.close()
    deadline = time.monotonic() + timeout
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=max(0.0, deadline - time.monotonic())):
            s = pending.pop(key.fd)
            sel.unregister(s)
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                established.append(s)
            else:
                s.close()
    for s in pending.values():
        sel.unregister(s)
        s.close()
    sel.close()
    return established


def close_all(sockets):
    for s in sockets:
        s.close()
    sockets.clear()


def scrape(port, path="/metrics", timeout=30):
    """One request on a fresh connection: (status, seconds from connect to the whole answer).

    The status is None when the connection fails or stays silent for timeout seconds.
    """
    request = SCRAPE.replace(b"/metrics", path.encode(), 1)
    start = time.monotonic()
    data = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(request)
            while chunk := s.recv(65536):
                data += chunk
    except OSError:
        pass
    elapsed = time.monotonic() - start
    match = re.match(rb"HTTP/1\.[01] (\d{3}) ", data)
    return (int(match.group(1)) if match else None), elapsed


class SlowClients:
    """Connections that send a request head one byte at a time and never finish it."""

    HEAD = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "

    def __init__(self, port, count):
        self.sockets = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
        self.sent = [0] * count
        self.first_byte = [None] * count
        self.closed_after = [None] * count  # seconds from the first byte to the service's close

    def drip(self):
        """Sends the next byte on every connection still open; notes those the service closed."""
        now = time.monotonic()
        for i, s in enumerate(self.sockets):
            if self.closed_after[i] is not None:
                continue
            byte = self.HEAD[self.sent[i]:self.sent[i] + 1] or b"a"
            try:
                s.send(byte)
            except OSError:
                self.closed_after[i] = now - self.first_byte[i]
                continue
            self.sent[i] += 1
            if self.first_byte[i] is None:
                self.first_byte[i] = now
        self.poll_closed()

    def poll_closed(self):
        now = time.monotonic()
        for i, s in enumerate(self.sockets):
            if self.closed_after[i] is not None:
                continue
            s.setblocking(False)
            try:
                data = s.recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            finally:
                s.setblocking(True)
            if not data:
                self.closed_after[i] = now - self.first_byte[i]

    def open_count(self):
        return sum(1 for c in self.closed_after if c is None)

    def close(self):
        close_all(self.sockets)


def socket_count(pid):
    """How many sockets the process holds (its listener included)."""
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                count += 1
        except OSError:
            pass
    return count


def cpu_seconds(pid):
    """User plus system CPU time the process has used so far."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def threads_in(pid, wchan):
    """How many of the process's threads sleep in the given kernel function."""
    count = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            if open(f"/proc/{pid}/task/{tid}/wchan").read() == wchan:
                count += 1
        except OSError:
            pass
    return count


def wait_until(condition, timeout, interval=0.05):
    """Polls condition until it holds or timeout seconds pass; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


_WRK_UNITS = {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}


def _seconds(text):
    number, unit = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(number) * _WRK_UNITS[unit]


def wrk(port, connections, seconds, threads=2, path="/metrics"):
    """Starts wrk; returns the process (stdout piped). Parse its output with wrk_result."""
    return subprocess.Popen(
        ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--timeout", "30s", "--latency",
         f"http://127.0.0.1:{port}{path}"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def wrk_result(output):
    """Requests, errors (socket errors plus non-2xx/3xx answers), p99 in seconds, requests per second."""
    requests = int(re.search(r"(\d+) requests in", output).group(1))
    errors = 0
    socket_errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", output)
    if socket_errors:
        errors += sum(int(n) for n in socket_errors.groups())
    non_2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", output)
    if non_2xx:
        errors += int(non_2xx.group(1))
    p99 = re.search(r"^\s+99%\s+(\S+)", output, re.M)
    rate = re.search(r"Requests/sec:\s+([\d.]+)", output)
    return {
        "requests": requests,
        "errors": errors,
        "p99": _seconds(p99.group(1)) if p99 else float("nan"),
        "rate": float(rate.group(1)) if rate else 0.0,
    }


def rss_kib(pid):
    """Resident memory of the process, in KiB."""
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")


KEEP_ALIVE_SCRAPE = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def read_answer(sock):
    """Reads one answer with a Content-Length off a keep-alive connection; returns its status or None."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
    remaining = int(length.group(1)) - len(body) if length else 0
    while remaining > 0:
        chunk = sock.recv(min(remaining, 65536))
        if not chunk:
            return None
        remaining -= len(chunk)
    return int(head.split(b" ", 2)[1])


KEEP_ALIVE_BATCH = 50


def answered_keep_alive(port, count, wrap=None, batch=KEEP_ALIVE_BATCH):
    """Opens count connections that each get one answer and stay open; returns (sockets, statuses).

    wrap turns a connected socket into the one to speak on (a TLS client
    socket, handshake done). Requests go out a batch at a time, so that the
    service answers a crowd at once, as it would a burst.
    """
    sockets, statuses = [], []
    for start in range(0, count, batch):
        group = []
        for _ in range(min(batch, count - start)):
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            s = wrap(s) if wrap else s
            s.sendall(KEEP_ALIVE_SCRAPE)
            group.append(s)
        statuses += [read_answer(s) for s in group]
        sockets += group
    return sockets, statuses


_HOLD_IDLE = """
import sys
import threading
sys.path.insert(0, sys.argv[1])
import clients
held = clients.open_idle(int(sys.argv[2]), int(sys.argv[3]), timeout=60)
print(len(held), flush=True)
sys.stdin.read()
"""


class IdleHolder:
    """Idle connections held by a separate process, for counts past one process's descriptor limit."""

    def __init__(self, port, count):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", _HOLD_IDLE, os.path.dirname(os.path.abspath(__file__)), str(port), str(count)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def established(self):
        """Waits until the connections are opened; how many were established."""
        return int(self.proc.stdout.readline() or 0)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


class PartialHeads:
    """Connections that send the start of a request head and stop, reopened as soon as the service closes them.

    A thread keeps count of them open from the client's side; reopened counts
    the connections the service closed and the attacker opened again.
    """

    HEAD = b"GET /metrics HTTP/1.1\r\nHo"

    def __init__(self, port, count):
        self.port = port
        self.count = count
        self.reopened = 0
        self._sel = selectors.DefaultSelector()
        self._stop = threading.Event()
        for _ in range(count):
            self._open()
        self._thread = threading.Thread(target=self._hold)
        self._thread.start()

    def _open(self):
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            s.sendall(self.HEAD)
        except OSError:
            return False
        s.setblocking(False)
        self._sel.register(s, selectors.EVENT_READ)
        return True

    def _hold(self):
        while not self._stop.is_set():
            closed = 0
            for key, _ in self._sel.select(timeout=0.1):
                try:
                    if key.fileobj.recv(4096):
                        continue
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                self._sel.unregister(key.fileobj)
                key.fileobj.close()
                closed += 1
            for _ in range(closed):
                if self._open():
                    self.reopened += 1
            # Top up what could not be reopened at once.
            while len(self._sel.get_map()) < self.count and not self._stop.is_set() and self._open():
                self.reopened += 1

    def close(self):
        self._stop.set()
        self._thread.join()
        for key in list(self._sel.get_map().values()):
            self._sel.unregister(key.fileobj)
            key.fileobj.close()
        self._sel.close()
