"""Wrong passwords from many clients must not lock out a scraper that knows the right one."""

import base64
import crypt
import re
import socket
import threading
import time

from clients import size

FLOOD_PASSWORD = "guess"
# Failed checks after which an address gets 401 without a check, for a while.
FAILURES_BEFORE_REFUSAL = 5


def request(port, user, password, source="127.0.0.1", timeout=30):
    """One request from the given loopback address: (status, seconds to the whole answer)."""
    token = base64.b64encode(f"{user}:{password}".encode()).decode()
    head = (f"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {token}\r\n"
            "Connection: close\r\n\r\n").encode()
    start = time.monotonic()
    data = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0)) as s:
            s.sendall(head)
            while chunk := s.recv(65536):
                data += chunk
    except OSError:
        pass
    match = re.match(rb"HTTP/1\.[01] (\d{3}) ", data)
    return (int(match.group(1)) if match else None), time.monotonic() - start


class Flood:
    """Clients, each sending wrong passwords as fast as it is answered: from 127.0.0.2 on, one
    address each, or all from the one address given."""

    def __init__(self, port, clients, source=None):
        self.port = port
        self.statuses = [[] for _ in range(clients)]
        self.stop = threading.Event()
        sources = [source or f"127.0.0.{i + 2}" for i in range(clients)]
        self.threads = [threading.Thread(target=self._run, args=(i, sources[i]), daemon=True) for i in range(clients)]
        for t in self.threads:
            t.start()

    def _run(self, i, source):
        while not self.stop.is_set():
            status, _ = request(self.port, "alice", FLOOD_PASSWORD, source=source)
            self.statuses[i].append(status)

    def refused_everywhere(self):
        """Whether every address has failed often enough to be refused without a check."""
        return all(s.count(401) >= FAILURES_BEFORE_REFUSAL for s in self.statuses)

    def count(self, status):
        return sum(s.count(status) for s in self.statuses)

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join(60)


def bcrypt(password, rounds):
    return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=rounds))


def with_users(s, hashes):
    """Points the service at a web configuration with these users (name: hash)."""
    web = s.dir / "web.yml"
    web.write_text("basic_auth_users:\n" + "".join(f"  {user}: '{h}'\n" for user, h in hashes.items()))
    s.config_path.write_text(s.config_path.read_text() + f"web_config_file: {web}\n")


def test_wrong_password_flood_leaves_the_scraper_a_check(limited_service, figures):
    addresses, scrapers = size(16, 32), size(3, 5)
    # A low cost, so that every flooding address reaches its refusals well
    # within their window on a loaded machine; 16 clients keep both check
    # slots full all the same.
    users = {f"scraper{i}": f"right{i}" for i in range(scrapers)}
    users["alice"] = "alice's own"
    s = limited_service(start=False)
    with_users(s, {user: bcrypt(password, 64) for user, password in users.items()})
    s.start()

    flood = Flood(s.port, addresses)
    try:
        deadline = time.monotonic() + 60
        while not flood.refused_everywhere() and time.monotonic() < deadline:
            time.sleep(0.05)
        refused = flood.refused_everywhere()
        # Each scraper's password is new to the service: it needs a full check.
        answers = [request(s.port, f"scraper{i}", f"right{i}") for i in range(scrapers)]
    finally:
        flood.end()

    figures("flooding addresses", addresses)
    figures("flood answered 401", flood.count(401))
    figures("flood answered 503", flood.count(503))
    figures("scraper answered 200", f"{sum(status == 200 for status, _ in answers)}/{scrapers}")
    figures("scraper slowest", max(elapsed for _, elapsed in answers) * 1000, "ms")
    assert refused, "the flood never reached its refusals: " + repr([s[-8:] for s in flood.statuses])
    assert [status for status, _ in answers] == [200] * scrapers
    assert s.stop() == 0


def test_one_address_flood_never_refuses_a_new_credential_elsewhere(limited_service, figures):
    """Its burst at the start and at each window's end must not take every check slot."""
    connections, seconds = size(100, 300), size(4, 30)
    scrapes = int(seconds / 0.5)
    # The same hash for every scraper user, at a usual cost: each request
    # from the scraper brings a user the service has not checked yet.
    hashed = bcrypt("right", 1024)
    s = limited_service(start=False)
    with_users(s, {"alice": hashed, **{f"scraper{i}": hashed for i in range(scrapes)}})
    s.start()

    flood = Flood(s.port, connections, source="127.0.0.2")
    answers = []
    try:
        start = time.monotonic()
        for i in range(scrapes):
            time.sleep(max(0.0, start + 0.5 * i - time.monotonic()))
            answers.append(request(s.port, f"scraper{i}", "right"))
    finally:
        flood.end()

    statuses = [status for status, _ in answers]
    figures("flood connections", connections)
    figures("flood answered 401", flood.count(401))
    figures("flood answered 503", flood.count(503))
    figures("scraper answered 200", f"{statuses.count(200)}/{scrapes}")
    figures("scraper slowest", max(elapsed for _, elapsed in answers) * 1000, "ms")
    assert flood.count(401) >= FAILURES_BEFORE_REFUSAL, "the flood never got its checks"
    assert statuses == [200] * scrapes
    assert s.stop() == 0
