"""The service's own families behind the exporter_metrics key."""

import re
import shutil
import socket
import subprocess

import pytest
from prometheus_client.openmetrics.parser import text_string_to_metric_families as parse_openmetrics
from prometheus_client.parser import text_string_to_metric_families as parse_text

from conftest import TESTDATA
from test_openmetrics import OPENMETRICS_TYPE, PROMETHEUS_ACCEPT
from test_prometheus import needs

ON = "exporter_metrics: true\n"
# A line of the service's own families, samples and metadata alike.
OWN_LINE = re.compile(r"^(# (HELP|TYPE) )?cellwarden_.*\n", re.M)
ALL_GROUPS = "extra_metrics: [pressure, throttling, oom, limits, working_set]\n"


def start(service, tmp_path, extra=ON, fixture="basic", tree=None):
    """A service over fixture, bound at /sys/fs/cgroup, or over a copy of tree
    named by cgroup_root; extra is added to its configuration."""
    s = service(start=False, fixture=None if tree else fixture)
    config = s.config_path.read_text()
    if tree:
        root = tmp_path / "host-cgroup"
        shutil.copytree(TESTDATA / tree, root)
        config += f"cgroup_root: {root}\n"
    s.config_path.write_text(config + extra)
    return s


def samples(body, name):
    """{labels as sorted tuples: value} of one family in a text body."""
    found = {}
    for family in parse_text(body):
        for sample in family.samples:
            if sample.name == name:
                found[tuple(sorted(sample.labels.items()))] = sample.value
    return found


def by_collector(body, name):
    return {dict(labels)["collector"]: value for labels, value in samples(body, name).items()}


def exchange(port, raw):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
        conn.sendall(raw)
        return conn.recv(4096)


@pytest.mark.parametrize("extra", ["", "exporter_metrics: false\n"], ids=["absent", "false"])
def test_key_off_leaves_the_body_as_it_was(service, tmp_path, extra):
    s = start(service, tmp_path, extra).start()
    s.request("/nothing")
    for _ in range(2):
        status, _, body = s.request()
        assert (status, body) == (200, (TESTDATA / "basic.expected").read_bytes())


def test_key_on_adds_the_own_families_and_changes_no_other_line(service, tmp_path):
    s = start(service, tmp_path).start()
    status, _, body = s.request()
    assert status == 200
    text = body.decode()
    assert OWN_LINE.sub("", text) == (TESTDATA / "basic.expected").read_text()
    assert samples(text, "cellwarden_build_info") == {(("revision", "unknown"), ("version", "1.0.0")): 1}
    assert "# TYPE cellwarden_build_info gauge\n" in text
    assert "# TYPE cellwarden_http_requests_total counter\n" in text
    # No selection, no selection counts.
    assert "cellwarden_cgroups_" not in text


# Every answer counts under its status, whatever answered it: a route, the
# mux's 404, the request parser's 400. The scrape's own answer counts once
# it is sent.
def test_http_requests_total_counts_every_answer(service, tmp_path):
    s = start(service, tmp_path).start()
    assert s.request("/nothing")[0] == 404
    assert s.request("/")[0] == 200
    assert exchange(s.port, b"GARBAGE\r\n\r\n").startswith(b"HTTP/1.1 400 ")
    assert exchange(s.port, b"GET / HTTP/1.1\r\n\r\n").startswith(b"HTTP/1.1 400 ")  # no Host
    first = samples(s.request()[2].decode(), "cellwarden_http_requests_total")
    assert first == {(("code", "200"),): 1, (("code", "400"),): 2, (("code", "404"),): 1}
    second = samples(s.request()[2].decode(), "cellwarden_http_requests_total")
    assert second == {**first, (("code", "200"),): 2}


# The collector labels of each layout, of a selection (walk) and of every
# extra group, each read cleanly.
@pytest.mark.parametrize("tree, extra, collectors, selection", [
    (None, ON, {"cpu", "memory", "blkio"}, None),
    ("unified", ON, {"cpu", "memory", "io"}, None),
    ("tree_v1", ON + 'cgroups:\n  include: ["/**"]\n  limit: 4\n', {"cpu", "memory", "blkio", "walk"}, (8, 4)),
    ("signals_unified", ON + 'cgroups:\n  include: ["/", "/*"]\n' + ALL_GROUPS,
     {"cpu", "memory", "io", "walk", "pressure", "throttling", "oom", "limits", "working_set"}, (3, 0)),
], ids=["v1 root", "unified root", "v1 selection over the limit", "unified selection, every group"])
def test_scrape_collectors(service, tmp_path, tree, extra, collectors, selection):
    s = start(service, tmp_path, extra, tree=tree).start()
    for _ in range(2):
        text = s.request()[2].decode()
        assert by_collector(text, "cellwarden_scrape_collector_success") == dict.fromkeys(collectors, 1)
        durations = by_collector(text, "cellwarden_scrape_collector_duration_seconds")
        assert durations.keys() == collectors and all(0 <= d < 60 for d in durations.values())
        counts = (samples(text, "cellwarden_cgroups_selected").get(()), samples(text, "cellwarden_cgroups_dropped").get(()))
        assert counts == (selection or (None, None))


# A directory where a file should be: that source fails on every scrape,
# the others still succeed.
def test_unreadable_file_fails_its_collector(service, tmp_path):
    s = start(service, tmp_path)
    usage = s.fixture / "memory" / "memory.usage_in_bytes"
    usage.unlink()
    usage.mkdir()
    s.start()
    for _ in range(2):
        text = s.request()[2].decode()
        assert by_collector(text, "cellwarden_scrape_collector_success") == {"cpu": 1, "memory": 0, "blkio": 1}
        assert "cgroup_memory_usage_bytes" not in text


def test_openmetrics_body_with_the_own_families_parses(service, tmp_path):
    s = start(service, tmp_path, ON + "openmetrics: true\n").start()
    status, headers, body = s.request(headers={"Accept": PROMETHEUS_ACCEPT})
    assert (status, headers["content-type"]) == (200, OPENMETRICS_TYPE)
    families = {f.name: f for f in parse_openmetrics(body.decode())}
    assert (families["cellwarden_build_info"].type, families["cellwarden_build_info"].unit) == ("gauge", "")
    requests = families["cellwarden_http_requests"]
    assert requests.type == "counter"
    assert {s.name for s in requests.samples} == {"cellwarden_http_requests_total"}
    duration = families["cellwarden_scrape_collector_duration_seconds"]
    assert (duration.type, duration.unit) == ("gauge", "seconds")
    assert families["cellwarden_scrape_collector_success"].type == "gauge"


# The usage families' names predate the linter (gauges named _total); the
# own families must pass it.
@needs("promtool")
def test_promtool_finds_nothing_to_lint_in_the_own_families(service, tmp_path):
    s = start(service, tmp_path, ON + 'cgroups:\n  include: ["/", "/*"]\n' + ALL_GROUPS, tree="signals_unified")
    s.start()
    s.request("/nothing")
    own = "".join(m.group(0) for m in OWN_LINE.finditer(s.request()[2].decode()))
    assert "cellwarden_cgroups_selected" in own
    result = subprocess.run(["promtool", "check", "metrics"], input=own.encode(), capture_output=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr


# A unified root whose memory and io controllers are bound to v1 (a hybrid
# host): the files they would give are no failure, told once in the log at
# start. A controller the root has, whose file is missing, still fails.
@pytest.mark.parametrize("controllers, failing", [
    ("cpuset cpu pids\n", set()),
    ("cpuset cpu io memory pids\n", {"memory", "io"}),
], ids=["controllers bound to v1", "controllers on the root"])
def test_unified_root_without_memory_and_io(service, tmp_path, controllers, failing):
    s = start(service, tmp_path, tree="unified")
    root = tmp_path / "host-cgroup"
    (root / "cgroup.controllers").write_text(controllers)
    for name in ("memory.stat", "io.stat"):
        (root / name).unlink()
    s.start()
    for _ in range(2):
        text = s.request()[2].decode()
        success = by_collector(text, "cellwarden_scrape_collector_success")
        assert success == {"cpu": 1, **{c: 0 if c in failing else 1 for c in ("memory", "io")}}
        assert "cgroup_cpu_usage_seconds_total{" in text
    told = [line for line in s.log().splitlines() if "has no memory, io controller" in line]
    assert s.stdout().count("Failed to read") == 2 * len(failing)
    assert len(told) == (0 if failing else 1), s.log()
