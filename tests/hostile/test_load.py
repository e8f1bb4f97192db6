"""Load: many busy keep-alive connections scraping at once."""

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
