"""Partial request heads at the connection cap: they must not hold scrapes out."""

import time

import clients
from clients import FULL, percentile, size

CAP = 100
ATTACKERS = 110  # more than the cap: the service is full the whole time


def test_scrapes_get_through_an_attacker_holding_partial_heads_at_the_cap(limited_service, figures):
    seconds = size(6, 30)
    # What a scrape may take and still count: Prometheus gives up at 10 s,
    # and the service's head timeout frees a slot after 10 s as well. The
    # short form allows more, so that a loaded machine cannot fail it, but
    # less than the head timeout the attacker used to hold scrapes for.
    within = 1.0 if FULL else 5.0
    s = limited_service(start=False)
    s.config_path.write_text(s.config_path.read_text() + f"max_connections: {CAP}\n")
    s.start()
    attacker = clients.PartialHeads(s.port, ATTACKERS)
    results = []
    try:
        start = time.monotonic()
        for second in range(seconds):
            results.append(clients.scrape(s.port, timeout=15))
            time.sleep(max(0.0, start + second + 1 - time.monotonic()))
    finally:
        attacker.close()
    in_time = sum(status == 200 and elapsed <= within for status, elapsed in results)
    latencies = [elapsed for _, elapsed in results]
    figures("scrapes", len(results))
    figures(f"answered 200 within {within:g} s", in_time)
    figures("scrape p50", percentile(latencies, 50) * 1000, "ms")
    figures("scrape max", max(latencies) * 1000, "ms")
    figures("attacker reopened", attacker.reopened)
    assert in_time >= 0.95 * len(results), results
    assert s.stop() == 0
