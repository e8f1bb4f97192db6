"""Command line, configuration file, log file and rate limiting, seen from outside."""

import os
import re
import socket
import subprocess

import pytest

from conftest import BINARY

LOG_LINE = re.compile(r"^\[(?P<level>[A-Z]+)\] (?P<time>\S+)  \[(?P<file>/\S+):(?P<line>\d+)\]:  (?P<msg>.*)$")
STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$")


def console(stderr):
    """The console lines of standard error as (level, message) pairs."""
    pairs = []
    for line in stderr.splitlines():
        m = re.match(r'^level=(\w+)(?: msg=(?:"((?:[^"\\]|\\.)*)"|(\S*)))?$', line)
        if m:
            pairs.append((m.group(1), m.group(2) if m.group(2) is not None else m.group(3)))
    return pairs


def run(*args, timeout=10):
    return subprocess.run([str(BINARY), *args], capture_output=True, text=True, timeout=timeout)


@pytest.mark.parametrize("args, message", [
    (["--bogus"], "unknown long flag '--bogus'"),
    (["--config"], "expected argument for flag '--config'"),
    (["-c", "a.yaml", "--config", "b.yaml"], "flag 'config' cannot be repeated"),
    (["--use_ratelimit=true"], "unexpected true"),
    (["--rate_limit_interval=10"], None),
    (["extra"], "unexpected extra"),
])
def test_command_line_errors_end_with_one_line_and_status_1(args, message):
    result = run(*args)
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    # the version line comes first; the error line is the last thing written
    assert lines[-1].startswith("cellwarden: error: ") and lines[-1].endswith(", try --help")
    if message:
        assert lines[-1] == f"cellwarden: error: {message}, try --help"
    assert result.stdout == ""


def test_help_prints_the_usage_and_exits_0():
    result = subprocess.run([str(BINARY), "--rate_limit_size=abc", "--help"], capture_output=True, text=True,
                            env={"COLUMNS": "80"}, timeout=10)
    assert result.returncode == 0
    usage = result.stderr[result.stderr.index("usage: "):]
    assert usage.startswith("usage: cellwarden [<flags>]\n\nFlags:\n  -h, --help ")
    assert '  -c, --config="/etc/kelvo-exporter/cellwarden.yaml"  \n                                Configuration file\n' in usage


def test_config_file_moves_port_and_log(service, tmp_path):
    s = service(start=False)
    other_log = tmp_path / "elsewhere" / "deep" / "cw.log"
    s.config_path.write_text(f"port: {s.port}\naddress: 127.0.0.1\nlog:\n  level: INFO\n  log_path: {other_log}\n")
    s.start()
    assert s.request()[0] == 200
    assert s.stop() == 0
    text = other_log.read_text()
    entries = [LOG_LINE.match(line) for line in text.splitlines() if line]
    assert all(entries), text
    assert all(STAMP.match(e.group("time")) for e in entries)
    assert not any(e.group("level") == "DEBUG" for e in entries)
    assert ("info", f"Loaded config file from: {s.config_path}") in console(s.stderr())


def on_defaults(service, tmp_path, config):
    """A service expected to fall back to the defaults: port 8080, log in a private /var/log."""
    with socket.socket() as probe:
        if probe.connect_ex(("127.0.0.1", 8080)) == 0:
            pytest.skip("port 8080 is in use on this machine")
    var_log = tmp_path / "var-log"
    var_log.mkdir()
    return service(config=config, port=8080, extra_binds=[(var_log, "/var/log")]), var_log / "exporter.log"


def test_missing_config_file_keeps_defaults_and_logs(service, tmp_path):
    s, log_path = on_defaults(service, tmp_path, config=False)
    assert s.stop() == 0
    missing = str(s.config_path)
    stderr = console(s.stderr())
    assert stderr[1:3] == [("error", f"Failed to read config file: open {missing}: no such file or directory"),
                           ("info", "Use default config")]
    log = log_path.read_text()
    assert f"[ERROR]" in log and f"]:  {missing} file not found\n" in log
    assert "[DEBUG]" in log and "]:  Use default config\n" in log  # debug is the default level


def test_syntax_error_applies_nothing(service, tmp_path):
    s, log_path = on_defaults(service, tmp_path, config="port: 9999\naddress: \"unclosed\n")
    assert s.request()[0] == 200  # on 8080: the port line was not applied
    assert s.stop() == 0
    stderr = console(s.stderr())
    assert stderr[1] == ("error", "Failed to parse config file: yaml: line 2: found unexpected end of stream")
    assert stderr[2] == ("info", "Use default config")
    assert "]:  Failed to unpack config: yaml: line 2: found unexpected end of stream\n" in log_path.read_text()


def test_bad_max_size_stops_start_up(service):
    s = service(start=False)
    s.config_path.write_text(f"port: {s.port}\nlog:\n  max_size: 10XB\n  log_path: {s.log_path}\n")
    s.start(wait=False)
    assert s.wait() == 1
    stderr = console(s.stderr())
    assert ("error", "Parsing log size failed: unhandled size name: xb") in stderr
    assert stderr.count(("error", "SetUp error: unhandled size name: xb")) == 2
    assert s.stderr().endswith("unhandled size name: xb\n")
    assert not s.log_path.exists()


def test_negative_max_connections_stops_start_up(service):
    s = service(start=False)
    s.config_path.write_text(s.config_path.read_text() + "max_connections: -1\n")
    s.start(wait=False)
    assert s.wait() == 1
    assert s.stderr().splitlines()[-1].endswith("max_connections -1 is not a number of connections")


def open_sockets(pid):
    """How many sockets the process holds; one closed while it looks is not counted."""
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except FileNotFoundError:
            pass
    return count


def test_max_connections_caps_open_connections(service):
    s = service(start=False)
    s.config_path.write_text(s.config_path.read_text() + "max_connections: 3\n")
    s.start()
    idle = [socket.create_connection(("127.0.0.1", s.port)) for _ in range(10)]
    try:
        # A scrape still gets through: the longest-idle connections make room.
        assert s.request()[0] == 200
        assert open_sockets(s.proc.pid) <= 3 + 1  # and the listener
    finally:
        for c in idle:
            c.close()
    assert s.stop() == 0


def test_rate_limit_answers_429_and_spares_other_routes(service):
    s = service(args=["--use_ratelimit", "--rate_limit_size=3", "--rate_limit_interval=1m"])
    assert [s.request()[0] for _ in range(3)] == [200, 200, 200]
    status, headers, body = s.request()
    assert (status, headers["content-type"], body) == (429, "text/html", b"rate limited")
    assert s.request("/")[0] == 200
    assert s.request("/favicon.ico")[0] == 200
    assert s.stop() == 0
    log = s.log()
    assert "]:  ratelimit middleware init\n" in log
    assert "]:  ratelimit middleware init rateLimitInterval: 1m0s, rateLimitSize: 3\n\n" in log


def test_rate_limit_that_cannot_be_built_serves_without_limit(service):
    s = service(args=["--use_ratelimit", "--rate_limit_size=0", "--rate_limit_interval=0"])
    assert all(s.request()[0] == 200 for _ in range(5))
    s.stop()
    assert "[ERROR]" in s.log() and "]:  ratelimit middleware init error: limit must be greater than zero\n" in s.log()
