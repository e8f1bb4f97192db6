"""Start-up, signals, listener failure and the exit status."""

import os
import re
import signal
import socket

import pytest

VERSION_LINE = 'level=info msg="cellwarden version: 1.0.0\\n"\n'
LOG_LINE = re.compile(r"^\[(?P<level>[A-Z]+)\] \S+  \[(?P<file>/\S+):(?P<line>\d+)\]:  (?P<msg>.*)$")


def log_messages(text):
    return [m.group("level", "msg") for m in map(LOG_LINE.match, text.splitlines()) if m]


@pytest.mark.parametrize("sig, name", [(signal.SIGTERM, "terminated"), (signal.SIGINT, "interrupt")])
def test_signal_stops_gracefully(service, sig, name):
    s = service()
    assert s.request()[0] == 200
    assert s.stop(sig) == 0
    assert s.stdout() == f"Listening and serving cellwarden on [http://127.0.0.1:{s.port}]\nShutting down server..."
    assert s.stderr().startswith(VERSION_LINE)
    messages = log_messages(s.log())
    tail = messages[messages.index(("INFO", f"service received signal: {name}")):]
    assert tail == [
        ("INFO", f"service received signal: {name}"),
        ("INFO", "Stopping Server"),
        ("INFO", "Shutting down server..."),
        ("INFO", "Server gracefully stopped"),
        ("INFO", "Exit exporter server completed"),
    ]


def test_start_up_log_in_order(service):
    s = service()
    s.stop()
    messages = log_messages(s.log())
    assert messages[:5] == [
        ("INFO", "Server is running on 127.0.0.1:%d" % s.port),
        ("INFO", "Using command-line parameters to override configuration parameters"),
        ("INFO", "cellwarden sucessfully setup. SetUp running."),
        ("INFO", "Runing  cellwarden"),
        ("INFO", "service received signal: terminated"),
    ]


def test_second_signal_during_stop_is_ignored(service):
    s = service(start=False)
    fifo = s.fixture / "memory" / "memory.usage_in_bytes"
    fifo.unlink()
    os.mkfifo(fifo)
    s.start()
    stuck = socket.create_connection(("127.0.0.1", s.port))
    stuck.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
    s.proc.send_signal(signal.SIGTERM)
    for _ in range(5):
        s.proc.send_signal(signal.SIGINT)
        s.proc.send_signal(signal.SIGTERM)
    assert s.wait() == 0
    stuck.close()


def test_port_in_use_ends_with_status_1(service):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        s = service(start=False, port=taken.getsockname()[1])
        s.start(wait=False)
        assert s.wait() == 1
    last = s.stderr().splitlines()[-1]
    assert "address already in use" in last
    messages = log_messages(s.log())
    assert ("ERROR", f"ListenAndServe Error: {last}") in messages
    assert ("ERROR", f"Run error: {last}") in messages
    tail = [m for _, m in messages[messages.index(("ERROR", f"Run error: {last}")):]]
    assert tail == ["Run error: " + last, "Stopping Server", "Shutting down server...", "Server gracefully stopped",
                    "Exit exporter server completed"]


def test_defaults_without_configuration(service, tmp_path):
    with socket.socket() as probe:
        if probe.connect_ex(("127.0.0.1", 8080)) == 0:
            pytest.skip("port 8080 is in use on this machine")
    var_log = tmp_path / "var-log"
    var_log.mkdir()
    binds = [(var_log, "/var/log")]
    # An installed package's configuration must not stand in for the defaults.
    if os.path.exists("/etc/kelvo-exporter"):
        (tmp_path / "no-config").mkdir()
        binds.append((tmp_path / "no-config", "/etc/kelvo-exporter"))
    s = service(start=False, config=False, port=8080, extra_binds=binds)
    s.args = []
    s.start()
    assert s.request()[0] == 200
    assert s.stop() == 0
    assert s.stdout().startswith("Listening and serving cellwarden on [http://127.0.0.1:8080]\n")
    log = (var_log / "exporter.log").read_text()
    assert "[INFO]" in log and "Exit exporter server completed" in log
    assert "[DEBUG]" in log  # the default level is debug
