"""Stop under load: SIGTERM while thousands of connections are busy."""

import signal
import time

import clients
from clients import FULL, size


def test_sigterm_under_load_exits_0_promptly(limited_service, figures):
    connections, rounds = size(200, 2000), size(2, 5)
    stop_times = []
    for _ in range(rounds):
        s = limited_service()
        load = clients.wrk(s.port, connections, 120)
        try:
            # Stop once most of the load's connections are open (the listener is one more socket).
            loaded = clients.wait_until(lambda: clients.socket_count(s.proc.pid) > connections * 9 // 10, 60)
            assert loaded, f"the load never opened {connections * 9 // 10} of its {connections} connections"
            sent = time.monotonic()
            s.proc.send_signal(signal.SIGTERM)
            status = s.wait(timeout=60)
            stop_times.append(time.monotonic() - sent)
        finally:
            load.kill()
            load.communicate()
        assert status == 0, s.stderr()
    figures("connections", connections)
    figures("rounds", rounds)
    figures("signal to exit (max)", max(stop_times), "s")
    figures("signal to exit (min)", min(stop_times), "s")
    if FULL:
        assert max(stop_times) <= 1.2
