"""Descriptor limits: idle connections beyond the limit must not lock out scrapes."""

import time

import clients
from clients import FULL, percentile


def test_scrape_answered_with_more_idle_clients_than_descriptors(limited_service, figures):
    s = limited_service(nofile=(1024, 1024))
    idle = clients.open_idle(s.port, 1100, timeout=5)
    status, elapsed = clients.scrape(s.port)
    figures("idle connections established", len(idle))
    figures("scrape status", status)
    figures("scrape time", elapsed * 1000, "ms")
    clients.close_all(idle)
    assert status == 200
    if FULL:
        assert elapsed < 1.0
    assert s.stop() == 0


def test_tiny_descriptor_limit_recovers(limited_service, figures):
    s = limited_service(nofile=(32, 32))
    idle = clients.open_idle(s.port, 64, timeout=5)
    status_at_limit, elapsed_at_limit = clients.scrape(s.port)
    # While the limit is reached the service must wait for descriptors, not spin.
    cpu_before, wall_before = clients.cpu_seconds(s.proc.pid), time.monotonic()
    time.sleep(2)
    cpu_share = (clients.cpu_seconds(s.proc.pid) - cpu_before) / (time.monotonic() - wall_before)
    figures("idle connections established", len(idle))
    clients.close_all(idle)
    after = [clients.scrape(s.port) for _ in range(20)]
    figures("scrape at the limit", status_at_limit)
    figures("scrape at the limit time", elapsed_at_limit * 1000, "ms")
    figures("CPU share at the limit", cpu_share * 100, "%")
    figures("scrapes after, answered 200", sum(status == 200 for status, _ in after))
    figures("scrapes after, p99", percentile([e for _, e in after], 99) * 1000, "ms")
    assert status_at_limit == 200
    assert [status for status, _ in after] == [200] * 20
    if FULL:
        assert cpu_share < 0.5
    assert s.stop() == 0
