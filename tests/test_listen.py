"""Several listen addresses and sockets passed by a service manager, seen from outside."""

import errno
import http.client
import os
import shutil
import socket
import sys
import time

import pytest

from conftest import free_port


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def get(host, port, path="/metrics"):
    conn = http.client.HTTPConnection(host, port, timeout=10)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, resp.read().decode()
    finally:
        conn.close()


def with_listen(s, addresses):
    s.config_path.write_text(s.config_path.read_text() + "listen: [" + ", ".join(f'"{a}"' for a in addresses) + "]\n")


def test_every_listen_address_answers_and_is_announced(service):
    s = service(start=False)
    second = ("::1", "[::1]") if has_ipv6_loopback() else ("127.0.0.2", "127.0.0.2")
    addresses = [f"127.0.0.1:{s.port}", f"{second[1]}:{s.port}"]
    with_listen(s, addresses)
    s.start()
    for host in ("127.0.0.1", second[0]):
        status, body = get(host, s.port)
        assert status == 200 and "cgroup_cpu_usage_seconds_total" in body, host
    assert s.stdout().startswith(f"Listening and serving cellwarden on "
                                 f"[http://{addresses[0]} http://{addresses[1]}]\n")
    assert f"Server is running on {addresses[0]}, {addresses[1]}\n" in s.log()
    assert s.stop() == 0


def test_an_address_that_cannot_be_bound_fails_start_named(service):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        busy = f"127.0.0.1:{taken.getsockname()[1]}"
        s = service(start=False)
        with_listen(s, [f"127.0.0.1:{s.port}", busy])
        s.start(wait=False)
        assert s.wait() == 1
    assert f"listen tcp {busy}: bind: address already in use" in s.stderr()


def test_a_malformed_address_is_named_and_address_and_port_serve(service):
    s = service(start=False)
    with_listen(s, [f"127.0.0.1:{free_port()}", "::1:9400"])
    s.start()
    assert ('level=error msg="Failed to parse config file: yaml: unmarshal errors:\\n'
            '  line 5: listen: address ::1:9400: too many colons in address"\n') in s.stderr()
    assert get("127.0.0.1", s.port)[0] == 200


@pytest.mark.skipif(shutil.which("systemd-socket-activate") is None, reason="needs systemd-socket-activate")
def test_socket_activation_serves_on_the_passed_socket_only(service):
    s = service(start=False)
    configured = s.port
    with_listen(s, [f"127.0.0.1:{configured}"])  # ignored, like address and port
    s.port = free_port()
    s.command_prefix = ["systemd-socket-activate", "-l", f"127.0.0.1:{s.port}"]
    s.start()
    status, body = get("127.0.0.1", s.port)
    assert status == 200 and "cgroup_cpu_usage_seconds_total" in body
    assert s.stdout().startswith(f"Listening and serving cellwarden on [http://127.0.0.1:{s.port}]\n")
    with socket.socket() as probe:
        assert probe.connect_ex(("127.0.0.1", configured)) != 0
    assert s.stop() == 0


# Descriptor 3 is /dev/null: taken only when LISTEN_PID names the service.
@pytest.mark.parametrize("pid, status", [("$$", 1), ("1", 0)])
def test_listen_fds_count_only_for_our_own_pid(service, pid, status):
    s = service(start=False)
    s.command_prefix = ["sh", "-c", f'export LISTEN_PID={pid} LISTEN_FDS=1; exec "$@" 3</dev/null', "sh"]
    if status:
        s.start(wait=False)
        assert s.wait() == 1
        assert "socket activation: descriptor 3 is not a listening TCP socket" in s.stderr()
    else:
        s.start()
        assert get("127.0.0.1", s.port)[0] == 200
        assert s.stop() == 0


def port_listened_on(pid):
    """The port pid listens on, once it does (found by its socket's inode)."""
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        sockets = set()
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                sockets.add(os.readlink(f"/proc/{pid}/fd/{fd}"))
            except FileNotFoundError:
                pass
        with open("/proc/net/tcp") as table:
            for row in table.read().splitlines()[1:]:
                fields = row.split()
                if fields[3] == "0A" and f"socket:[{fields[9]}]" in sockets:
                    return int(fields[1].rsplit(":", 1)[1], 16)
        time.sleep(0.02)
    raise AssertionError(f"{pid} listens on no port")


# With port 0 from listen the lines name the port the socket got; from
# address and port, the line stays as it always was.
@pytest.mark.parametrize("key", ["listen", "port"])
def test_port_zero_is_announced(service, key):
    s = service(start=False)
    if key == "listen":
        with_listen(s, ["127.0.0.1:0"])
    else:
        s.config_path.write_text(s.config_path.read_text().replace(f"port: {s.port}", "port: 0"))
    s.start(wait=False)
    deadline = time.monotonic() + 15
    while "\n" not in s.stdout() and time.monotonic() < deadline:
        time.sleep(0.02)
    line = s.stdout().split("\n")[0]
    if key == "port":
        assert line == "Listening and serving cellwarden on [http://127.0.0.1:0]"
        # A stop before the service serves would meet no signal handler.
        s.port = port_listened_on(s.proc.pid)
        s.wait_ready()
    else:
        port = int(line.removeprefix("Listening and serving cellwarden on [http://127.0.0.1:").removesuffix("]"))
        assert port != 0
        s.port = port
        s.wait_ready()
        assert get("127.0.0.1", port)[0] == 200
        assert f"Server is running on 127.0.0.1:{port}\n" in s.log()
    assert s.stop() == 0


# A listening socket passed to another process (a parent that kept its
# environment) is closed, so that its clients are refused rather than left
# waiting; the service serves on its own address and says so.
def test_listening_socket_meant_for_another_process_is_closed(service):
    s = service(start=False)
    inherited = free_port()
    s.command_prefix = [sys.executable, "-c", (
        "import os, socket, sys\n"
        "listener = socket.socket()\n"
        "listener.bind(('127.0.0.1', int(sys.argv[1])))\n"
        "listener.listen()\n"
        "os.dup2(listener.fileno(), 3)\n"
        "os.set_inheritable(3, True)\n"
        "os.environ.update(LISTEN_PID='1', LISTEN_FDS='1')\n"
        "os.execv(sys.argv[2], sys.argv[2:])\n"), str(inherited)]
    s.start()
    assert get("127.0.0.1", s.port)[0] == 200
    with socket.socket() as probe:
        assert probe.connect_ex(("127.0.0.1", inherited)) == errno.ECONNREFUSED
    assert s.stop() == 0
    assert ("socket activation: LISTEN_PID names another process; "
            "closed its listening sockets (descriptors 3)\n") in s.log()
