"""Idle and slow clients: they must neither lock out scrapes nor stay forever."""

import threading

import clients
from clients import FULL, percentile, size

HEAD_TIMEOUT = 10  # seconds a request head may take from its first byte


def test_idle_and_slow_clients_neither_lock_out_scrapes_nor_stay(limited_service, figures):
    idle_count, slow_count, scrape_count = size(300, 5000), size(30, 500), size(20, 100)
    s = limited_service()
    idle = clients.open_idle(s.port, idle_count)
    slow = clients.SlowClients(s.port, slow_count)
    stop = threading.Event()

    def drip():
        # One byte per connection every 2 s: the head never completes in time.
        while not stop.is_set():
            slow.drip()
            stop.wait(2)

    dripper = threading.Thread(target=drip)
    dripper.start()
    try:
        results = [clients.scrape(s.port) for _ in range(scrape_count)]
        # Every slow client sent its first byte before the scrapes started;
        # the service closes each once the head timeout has passed.
        all_closed = clients.wait_until(lambda: slow.open_count() == 0, HEAD_TIMEOUT + 30, interval=0.5)
    finally:
        stop.set()
        dripper.join()
    latencies = [elapsed for _, elapsed in results]
    closed = [c for c in slow.closed_after if c is not None]
    established = len(idle)
    figures("idle connections", established)
    figures("slow connections", slow_count)
    figures("scrapes answered 200", sum(status == 200 for status, _ in results))
    figures("scrape p50", percentile(latencies, 50) * 1000, "ms")
    figures("scrape p99", percentile(latencies, 99) * 1000, "ms")
    figures("slow closed", len(closed))
    figures("slow closed after (max)", max(closed, default=float("nan")), "s")
    slow.close()
    clients.close_all(idle)

    assert established == idle_count
    assert [status for status, _ in results] == [200] * scrape_count
    assert all_closed, f"{slow.open_count()} of {slow_count} slow connections still open"
    if FULL:
        assert percentile(latencies, 99) < 0.050
        assert max(closed) < HEAD_TIMEOUT + 5
    assert s.stop() == 0
