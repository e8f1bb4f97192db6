"""Keep-alive requests that arrive as the idle close runs: each one that arrived is answered."""

import os
import signal
import socket
import time

import clients
from clients import size

IDLE = 1.0  # idle_timeout, seconds


def keep_alive_clients(port, count):
    sockets, statuses = clients.answered_keep_alive(port, count)
    assert statuses == [200] * count
    return sockets


def closed_before_stop(sock):
    sock.setblocking(False)
    try:
        return sock.recv(1, socket.MSG_PEEK) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        sock.setblocking(True)


def closed_by_service(sock):
    sock.settimeout(IDLE * 5)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except OSError:
        return False


def test_requests_arriving_at_the_idle_deadline_are_answered_and_idle_ones_closed(limited_service, figures):
    rounds, half = size(3, 20), size(10, 25)
    s = limited_service(start=False)
    s.config_path.write_text(s.config_path.read_text() + f"idle_timeout: {IDLE:g}s\n")
    s.start()
    answered = lost = closed = still_open = closed_before = 0
    for _ in range(rounds):
        # Long enough idle to be parked by the sweeps, and just answered.
        parked = keep_alive_clients(s.port, 2 * half)
        time.sleep(IDLE * 0.6)
        waiting = keep_alive_clients(s.port, 2 * half)
        # While the service is stopped every idle deadline passes, and the
        # next requests arrive whole: when it resumes, the sweep and their
        # reads are due at once.
        os.kill(s.proc.pid, signal.SIGSTOP)
        senders = []
        try:
            time.sleep(IDLE * 1.5)
            for c in parked[:half] + waiting[:half]:
                # On a slow machine a deadline may pass before the stop: that
                # close is no race, and the service says nothing more now.
                if closed_before_stop(c):
                    closed_before += 1
                    continue
                c.sendall(clients.KEEP_ALIVE_SCRAPE)
                senders.append(c)
        finally:
            os.kill(s.proc.pid, signal.SIGCONT)
        for c in senders:
            c.settimeout(30)
            try:
                status = clients.read_answer(c)
            except OSError:
                status = None
            answered += status == 200
            lost += status != 200
        for c in parked[half:] + waiting[half:]:
            if closed_by_service(c):
                closed += 1
            else:
                still_open += 1
        clients.close_all(parked)
        clients.close_all(waiting)
    figures("requests at the idle deadline", answered + lost)
    figures("answered 200", answered)
    figures("closed before the stop", closed_before)
    figures("idle connections closed", closed)
    assert answered + lost > 0
    assert (lost, still_open) == (0, 0)
    assert s.stop() == 0
