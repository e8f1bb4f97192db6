"""Load: many busy keep-alive connections scraping at once."""

import os
import time

import clients
from clients import size


def test_busy_connections_get_no_errors(limited_service, figures):
    connections, seconds = size(200, 2000), size(5, 30)
    s = limited_service()
    load = clients.wrk(s.port, connections, seconds)
    output, _ = load.communicate(timeout=seconds + 120)
    assert load.returncode == 0, output
    result = clients.wrk_result(output)
    figures("connections", connections)
    figures("requests", result["requests"])
    figures("requests/s", result["rate"])
    figures("p99", result["p99"] * 1000, "ms")
    figures("errors", result["errors"])
    assert result["requests"] > 0, output
    assert result["errors"] == 0, output
    assert s.stop() == 0


def thread_count(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("Threads:"):
            return int(line.split()[1])
    raise AssertionError(f"no thread count for {pid}")


# Scrapes that merely compete for the CPU, with each other or with a hog
# beside the service, are not stuck, nor are workers that wait for a lock
# whose holder waits for a CPU: more workers on a saturated CPU would only
# slow every scrape down.
MAX_THREADS = 16


def test_load_beside_a_cpu_hog_grows_no_workers(limited_service, cpu_hog, figures):
    runs, connections, seconds = size(3, 10), size(500, 2000), size(3, 10)
    s = limited_service()
    peaks = []
    for _ in range(runs):
        load = clients.wrk(s.port, connections, seconds)
        peak = 0
        while load.poll() is None:
            peak = max(peak, thread_count(s.proc.pid))
            time.sleep(0.02)
        output, _ = load.communicate()
        assert load.returncode == 0, output
        assert clients.wrk_result(output)["requests"] > 0, output
        peaks.append(peak)
    figures("connections", connections)
    figures("runs", runs)
    figures("most threads in each run", " ".join(map(str, peaks)))
    figures("load average (1 min)", os.getloadavg()[0])
    assert max(peaks) <= MAX_THREADS, peaks
    assert s.stop() == 0
