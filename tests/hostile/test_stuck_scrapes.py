"""Stuck scrapes: scrapes blocked on a cgroup file must not hold up other scrapes or 429s."""

import os
import socket

import clients
from clients import FULL, percentile, size

STUCK = 8


def test_stuck_scrapes_hold_up_neither_scrapes_nor_429(limited_service, figures):
    others, limited = size(10, 50), size(10, 50)
    s = limited_service(start=False, args=["--use_ratelimit", f"--rate_limit_size={STUCK + others}",
                                           "--rate_limit_interval=1h"])
    usage = s.fixture / "memory" / "memory.usage_in_bytes"
    value = usage.read_bytes()
    usage.unlink()
    os.mkfifo(usage)
    # A second name for the FIFO: the stuck scrapes are released through it
    # after the file name itself is given back to a plain file.
    fifo = s.dir / "stuck-fifo"
    os.link(usage, fifo)
    s.start()

    stuck = []
    for _ in range(STUCK):
        c = socket.create_connection(("127.0.0.1", s.port))
        c.sendall(clients.SCRAPE)
        stuck.append(c)
    blocked = clients.wait_until(lambda: clients.threads_in(s.proc.pid, "wait_for_partner") >= STUCK, 30)
    figures("scrapes blocked on the FIFO", clients.threads_in(s.proc.pid, "wait_for_partner"))
    assert blocked, "fewer than 8 scrapes reached the FIFO: the others wait for a worker"

    replacement = s.dir / "usage"
    replacement.write_bytes(value)
    os.rename(replacement, usage)
    answered = [clients.scrape(s.port) for _ in range(others)]
    rejected = [clients.scrape(s.port) for _ in range(limited)]

    writer = os.open(fifo, os.O_WRONLY)
    os.write(writer, value)
    os.close(writer)
    released = []
    for c in stuck:
        c.settimeout(30)
        data = b""
        while chunk := c.recv(65536):
            data += chunk
        released.append(data[:12])
        c.close()

    figures("other scrapes answered 200", sum(status == 200 for status, _ in answered))
    figures("other scrapes p99", percentile([e for _, e in answered], 99) * 1000, "ms")
    figures("over-limit answered 429", sum(status == 429 for status, _ in rejected))
    figures("429 p99", percentile([e for _, e in rejected], 99) * 1000, "ms")
    assert [status for status, _ in answered] == [200] * others
    assert [status for status, _ in rejected] == [429] * limited
    assert released == [b"HTTP/1.1 200"] * STUCK
    if FULL:
        assert max(e for _, e in answered) < 0.010
        assert max(e for _, e in rejected) < 0.010
    assert s.stop() == 0
