"""A real Prometheus (Debian's package) scrapes three instances found through
file_sd, and a fourth exporting child cgroups, and evaluates the rules
shipped in deploy/prometheus."""

import http.client
import http.server
import json
import mmap
import os
import shutil
import signal
import subprocess
import threading
import time
import urllib.parse
import urllib.request

import pytest

from conftest import BINARY, ROOT, TESTDATA, free_port

RULES = ROOT / "deploy" / "prometheus" / "rules" / "cellwarden.rules.yml"
PROTO_DELIMITED = "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited"
# Cores each instance's fixture pretends to use: distinct, so that a rate
# computed from the wrong target cannot pass.
CPU_RATES = (0.25, 0.5, 1.5)


def plain_build():
    """False for the sanitized build, whose binary carries the ASan runtime."""
    with open(BINARY, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
        return data.find(b"__asan_init") < 0


plain_build_only = pytest.mark.skipif(not plain_build(), reason="deployment checks run in the plain build only")


def needs(program):
    return pytest.mark.skipif(
        shutil.which(program) is None,
        reason=f"{program} is not installed and could not be (scripts/install-deps --test installs it)")


pytestmark = [plain_build_only, needs("prometheus")]


def wait_for(what, check, timeout=60, interval=0.2):
    """Polls check() until it returns a true value; bounded, never asserts a duration."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = check()
        if last:
            return last
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}; last answer: {last!r}")


def expected_samples():
    """{(name, frozenset(labels)): value} of the golden exposition."""
    samples = {}
    for line in (TESTDATA / "basic.expected").read_text().splitlines():
        if line.startswith("#"):
            continue
        series, value = line.rsplit(" ", 1)
        name, labels = series.split("{", 1)
        pairs = [item.split("=", 1) for item in labels.rstrip("}").split(",")]
        samples[(name, frozenset((k, v.strip('"')) for k, v in pairs))] = float(value)
    return samples


class CounterWriter:
    """Advances fixture counters from a thread, every 20 ms, until the with
    block ends. Files are replaced, never rewritten in place, so a scrape
    never reads one half-written."""

    def __init__(self):
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        start = time.monotonic()
        while not self.stopped.is_set():
            self.write(time.monotonic() - start)
            self.stopped.wait(0.02)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopped.set()
        self.thread.join()


class CpuWriter(CounterWriter):
    """Advances a fixture's cpuacct.usage at a fixed number of cores."""

    def __init__(self, fixture, cores):
        self.path = fixture / "cpuacct" / "cpuacct.usage"
        self.tmp = fixture / "cpuacct" / ".cpuacct.usage.next"
        self.base = int(self.path.read_text())
        self.cores = cores
        super().__init__()

    def write(self, spent):
        self.tmp.write_text(f"{self.base + int(spent * self.cores * 1e9)}\n")
        os.replace(self.tmp, self.path)


class RecordingProxy:
    """Forwards scrapes to one instance unchanged and records the Accept
    header the service received and the Content-Type it answered."""

    def __init__(self, upstream_port):
        self.exchanges = []
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
                upstream = http.client.HTTPConnection("127.0.0.1", upstream_port, timeout=5)
                try:
                    upstream.request("GET", self.path, headers=headers)
                    resp = upstream.getresponse()
                    body = resp.read()
                finally:
                    upstream.close()
                proxy.exchanges.append((self.headers.get("Accept", ""), resp.getheader("Content-Type", "")))
                self.send_response(resp.status)
                for k, v in resp.getheaders():
                    if k.lower() not in ("connection", "content-length", "date", "server", "transfer-encoding"):
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


class Prometheus:
    """One prometheus process on a free loopback port with a temporary TSDB."""

    def __init__(self, tmp_path, config, flags=()):
        self.dir = tmp_path / "prometheus"
        self.dir.mkdir()
        (self.dir / "prometheus.yml").write_text(config)
        self.port = free_port()
        self.args = ["prometheus", f"--config.file={self.dir / 'prometheus.yml'}",
                     f"--storage.tsdb.path={self.dir / 'data'}", f"--web.listen-address=127.0.0.1:{self.port}",
                     "--log.level=warn", *flags]
        self.proc = None

    def __enter__(self):
        self.log = open(self.dir / "log", "wb")
        self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        wait_for("prometheus to be ready", self.ready, timeout=60)
        return self

    def ready(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"prometheus exited with {self.proc.returncode}: {self.log_text()}")
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/-/ready", timeout=2) as resp:
                return resp.status == 200
        except OSError:
            return False

    def api(self, path, **params):
        url = f"http://127.0.0.1:{self.port}/api/v1/{path}"
        if params:
            url += "?" + urllib.parse.urlencode(params)
        with urllib.request.urlopen(url, timeout=10) as resp:
            answer = json.load(resp)
        assert answer["status"] == "success", answer
        return answer["data"]

    def query(self, expr):
        """{instance: (labels, value)} of an instant vector."""
        result = self.api("query", query=expr)["result"]
        return {r["metric"].get("instance"): (r["metric"], float(r["value"][1])) for r in result}

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=30)

    def log_text(self):
        return (self.dir / "log").read_text(errors="replace")

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def scrape_config(targets_file, rules=RULES, cgroups_targets_file=None):
    extra = "" if cgroups_targets_file is None else f"""
  - job_name: cellwarden_cgroups
    file_sd_configs:
      - files: ["{cgroups_targets_file}"]
        refresh_interval: 1s
"""
    return f"""
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files: ["{rules}"]
scrape_configs:
  - job_name: cellwarden
    file_sd_configs:
      - files: ["{targets_file}"]
        refresh_interval: 1s
{extra}"""


@pytest.mark.parametrize("flags, served_type", [
    ((), "text/plain; version=0.0.4"),
    (("--enable-feature=native-histograms",), PROTO_DELIMITED),
], ids=["text", "native-histograms"])
def test_prometheus_scrapes_three_instances(service, tmp_path, flags, served_type):
    instances = [service() for _ in CPU_RATES]
    # A fourth instance, in a job of its own, exports child cgroups.
    cgroups, cgroup_files = cgroups_instance(service, tmp_path)
    golden = expected_samples()
    with RecordingProxy(instances[0].port) as proxy, \
            CpuWriter(instances[0].fixture, CPU_RATES[0]), \
            CpuWriter(instances[1].fixture, CPU_RATES[1]), \
            CpuWriter(instances[2].fixture, CPU_RATES[2]), \
            UsecWriter(cgroup_files):
        # The first instance is reached through the proxy, the others directly.
        addresses = [f"127.0.0.1:{proxy.port}"] + [f"127.0.0.1:{s.port}" for s in instances[1:]]
        cores_of = dict(zip(addresses, CPU_RATES))
        targets = tmp_path / "targets.json"
        targets.write_text(json.dumps([{"targets": addresses, "labels": {"fixture": "basic"}}]))
        cgroups_targets = tmp_path / "cgroups-targets.json"
        cgroups_targets.write_text(json.dumps([{"targets": [f"127.0.0.1:{cgroups.port}"]}]))
        with Prometheus(tmp_path, scrape_config(targets, cgroups_targets_file=cgroups_targets), flags) as prom:
            # Six scrapes of each target, so that a 5 s window holds at least four.
            wait_for("six scrapes of every target", lambda: len(prom.query(
                'count_over_time(cgroup_cpu_usage_seconds_total{job="cellwarden"}[10s]) >= 6')) == 3)
            wait_for("six scrapes of every child cgroup", lambda: len(prom.api("query", query=(
                'count_over_time(cgroup_cpu_usage_seconds_total{job="cellwarden_cgroups"}[10s]) >= 6'))["result"]) == 4)

            # The child whose counter advances fastest.
            top = prom.api("query", query='topk(1, rate(cgroup_cpu_usage_seconds_total{cgroup!="/"}[5s]))')["result"]
            assert [r["metric"]["cgroup"] for r in top] == ["/system.slice/postgresql.service"]
            assert float(top[0]["value"][1]) == pytest.approx(0.9, rel=0.15)

            assert {i: v for i, (_, v) in prom.query('up{job="cellwarden"}').items()} == dict.fromkeys(addresses, 1.0)
            assert {i: v for i, (_, v) in prom.query('scrape_samples_scraped{job="cellwarden"}').items()} == \
                dict.fromkeys(addresses, float(len(golden)))

            for address in addresses:
                got = {}
                for r in prom.api("query", query=f'cgroup_blkio_bytes_total{{instance="{address}"}}')["result"]:
                    labels = {k: v for k, v in r["metric"].items() if k not in ("job", "instance", "fixture")}
                    got[(labels.pop("__name__"), frozenset(labels.items()))] = float(r["value"][1])
                assert got == {k: v for k, v in golden.items() if k[0] == "cgroup_blkio_bytes_total"}

            # The writer's value lags its clock by at most one pause of its
            # thread; on a busy machine that can be a few hundred ms of a
            # four-second span. The rates differ by 2x or more.
            rates = prom.query('rate(cgroup_cpu_usage_seconds_total{job="cellwarden"}[5s])')
            assert {i: pytest.approx(v, rel=0.15) for i, (_, v) in rates.items()} == cores_of
            # The shipped rules, on live data. Their 1m windows are not full
            # yet, so the CPU figure is extrapolated: its value is the unit
            # tests' business (deploy/prometheus/rules/*.test.yml), its
            # labels are this test's.
            cores = prom.query("instance:cgroup_cpu_cores_in_use:rate1m")
            assert {i: (sorted(labels), v > 0) for i, (labels, v) in cores.items()} == \
                dict.fromkeys(addresses, (["__name__", "fixture", "instance", "job"], True))
            assert {i: v for i, (_, v) in prom.query("instance:cgroup_memory_in_use:bytes").items()} == \
                dict.fromkeys(addresses, 1.2e9)
            disk = prom.api("query", query="instance_device:cgroup_disk_bytes:rate1m")["result"]
            assert sorted((r["metric"]["instance"], r["metric"]["device"], float(r["value"][1])) for r in disk) == \
                sorted((a, d, 0.0) for a in addresses for d in ("253:0", "8:0"))
            assert prom.query("ALERTS") == {}

            active = prom.api("targets", state="active")["activeTargets"]
            assert sorted((t["labels"]["instance"], t["health"], t["lastError"]) for t in active
                          if t["labels"]["job"] == "cellwarden") == sorted((a, "up", "") for a in addresses)
            assert prom.stop() == 0

    assert proxy.exchanges, "prometheus never scraped through the proxy"
    for accept, content_type in proxy.exchanges:
        assert content_type.startswith(served_type), (accept, content_type)
        assert accept.startswith("application/vnd.google.protobuf") == bool(flags), accept


class UsecWriter(CounterWriter):
    """Advances the usage_usec of several unified-layout cpu.stat files, each at its own number of cores."""

    def __init__(self, cores_of):
        self.cores_of = cores_of  # {path: cores}
        super().__init__()

    def write(self, spent):
        for path, cores in self.cores_of.items():
            tmp = path.with_name(".cpu.stat.next")
            tmp.write_text(f"usage_usec {int(spent * cores * 1e6)}\n")
            os.replace(tmp, path)


# Cores each child cgroup of the cgroups instance pretends to use.
CGROUP_CORES = {"nginx.service": 0.2, "postgresql.service": 0.9, "cron.service": 0.4}


def cgroups_instance(service, tmp_path):
    """An instance exporting three child cgroups of a unified fixture; returns it and their cpu.stat files."""
    root = tmp_path / "host-cgroup"
    (root / "system.slice").mkdir(parents=True)
    (root / "cgroup.controllers").write_text("cpu io memory\n")
    # The root uses more than any child, as it would: it holds them all.
    (root / "cpu.stat").write_text("usage_usec 999000000000\n")
    (root / "memory.stat").write_text("anon 1\nfile 1\n")
    (root / "io.stat").write_text("")
    files = {}
    for unit, cores in CGROUP_CORES.items():
        (root / "system.slice" / unit).mkdir()
        (root / "system.slice" / unit / "cpu.stat").write_text("usage_usec 0\n")
        files[root / "system.slice" / unit / "cpu.stat"] = cores
    s = service(start=False, fixture=None)
    s.config_path.write_text(f"port: {s.port}\nlog:\n  level: debug\n  log_path: {s.log_path}\n"
                             f"cgroup_root: {root}\ncgroups:\n  include: [\"/\", \"/system.slice/*\"]\n")
    return s.start(), files


def test_prometheus_scrapes_openmetrics(service, tmp_path):
    s = service(start=False)
    with open(s.config_path, "a") as f:
        f.write("openmetrics: true\n")
    s.start()
    golden = expected_samples()
    with RecordingProxy(s.port) as proxy:
        address = f"127.0.0.1:{proxy.port}"
        targets = tmp_path / "targets.json"
        targets.write_text(json.dumps([{"targets": [address]}]))
        with Prometheus(tmp_path, scrape_config(targets)) as prom:
            wait_for("two scrapes", lambda: prom.query("count_over_time(up[10s]) >= 2"))
            assert {i: v for i, (_, v) in prom.query('up{job="cellwarden"}').items()} == {address: 1.0}
            got = {}
            for r in prom.api("query", query='{__name__=~"cgroup_.+"}')["result"]:
                labels = {k: v for k, v in r["metric"].items() if k not in ("job", "instance")}
                got[(labels.pop("__name__"), frozenset(labels.items()))] = float(r["value"][1])
            assert got == golden
            assert prom.stop() == 0
    assert proxy.exchanges, "prometheus never scraped through the proxy"
    for accept, content_type in proxy.exchanges:
        assert accept.startswith("application/openmetrics-text;version=1.0.0"), accept
        assert content_type.startswith("application/openmetrics-text; version=1.0.0; charset=utf-8"), content_type
