#!/usr/bin/python3
"""The scaling case of bench/run: scrape cost as the host grows.

For fixture trees of 1, 10, 100 and 1000 block devices (six operation lines
each plus the grand-total line) it starts cellwarden on the fixture in a
private mount namespace and measures, at 1 and 16 connections, the CPU per
scrape, the body size and the resident memory after load. The floor at each
size is the read loop over the same three files plus nginx answering a body
of the same size from memory. At 1000 devices it also measures gzip, set
against the identity body plus zlib's own cost for the same bytes.

    bench/scaling.py --bin PATH --floor-bin PATH [--duration S] [--rounds N]
                     [--sizes 1,10,100,1000] [--out FILE] [--keep-tmp]

Needs root (mount namespaces), wrk and nginx. Prints one table with each
target met or missed and writes it as JSON.
"""

import argparse
import http.client
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

import benchlib

HERE = pathlib.Path(__file__).resolve().parent
WRAPPER = HERE.parent / "tests" / "in_fixture_namespace.sh"
LUA = HERE / "wrk_report.lua"
NGINX_BIN = "/usr/sbin/nginx"
OPERATIONS = ("Read", "Write", "Sync", "Async", "Discard", "Total")
GZIP_SIZE = 1000

# Limits at 16 connections: CPU per scrape against the floor, by size.
FLOOR_LIMITS = {1: 1.5, 10: 1.5, 100: 2.0, 1000: 2.0}
SLOPE_TOLERANCE = 0.30
GZIP_LIMIT = 1.5


def write_fixture(root, devices):
    """A cgroup-v1 tree whose blkio file lists `devices` devices."""
    for controller in ("cpuacct", "memory", "blkio"):
        (root / controller).mkdir(parents=True, exist_ok=True)
    (root / "cpuacct" / "cpuacct.usage").write_text("123456789012345\n")
    (root / "memory" / "memory.usage_in_bytes").write_text("2147483648\n")
    lines = []
    total = 0
    for d in range(devices):
        # Disks, partitions, device-mapper and loop volumes, as on a busy node.
        major = (8, 253, 7, 259)[d % 4]
        device = f"{major}:{d // 4 * 16 + d % 16}"
        counts = [(d + 1) * 7919 * 512, (d + 1) * 104729 * 4096, 0, 0, 0, 0]
        counts[2], counts[3] = counts[1], counts[0]
        counts[5] = counts[0] + counts[1]
        for op, n in zip(OPERATIONS, counts):
            lines.append(f"{device} {op} {n}")
        total += counts[5]
    lines.append(f"Total {total}")
    (root / "blkio" / "blkio.throttle.io_service_bytes").write_text("\n".join(lines) + "\n")


def fixture_files(root):
    return [str(root / "cpuacct" / "cpuacct.usage"), str(root / "memory" / "memory.usage_in_bytes"),
            str(root / "blkio" / "blkio.throttle.io_service_bytes")]


def fetch(port, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", "/metrics", headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.getheader("Content-Encoding"), resp.read()
    finally:
        conn.close()


def wait_ready(proc, port, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"exited at start-up with status {proc.returncode}")
        try:
            if fetch(port)[0] == 200:
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"no answer on 127.0.0.1:{port}/metrics")


def wrk(pid, port, conns, seconds, header=None):
    """CPU µs per request of pid under wrk, and wrk's own figures."""
    cmd = ["wrk", f"-t{1 if conns == 1 else 2}", f"-c{conns}", f"-d{seconds}s", "--timeout", "5s",
           "-s", str(LUA)]
    if header:
        cmd += ["-H", header]
    cmd.append(f"http://127.0.0.1:{port}/metrics")
    before = benchlib.cpu_ticks(pid)
    proc = subprocess.run(cmd, capture_output=True, text=True, check=False)
    after = benchlib.cpu_ticks(pid)
    result = None
    for line in proc.stdout.splitlines():
        if line.startswith("WRKJSON "):
            result = json.loads(line[len("WRKJSON "):])
    if proc.returncode != 0 or result is None:
        raise RuntimeError(f"wrk failed: {proc.stdout}{proc.stderr}")
    errors = sum(result["errors"].values())
    return {"ticks": after - before, "requests": result["requests"], "errors": errors}


def per_request(runs):
    ticks = sum(r["ticks"] for r in runs)
    requests = sum(r["requests"] for r in runs)
    return ticks * 1e6 / benchlib.CLK_TCK / requests if requests else None


def zlib_us(body, min_seconds=0.5):
    """CPU µs per gzip stream (default level, as the exporter writes) of body."""
    n = 0
    start = time.process_time()
    while True:
        c = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, 31)
        c.compress(body)
        c.flush()
        n += 1
        spent = time.process_time() - start
        if spent >= min_seconds:
            return spent * 1e6 / n


def floor_read_us(binary, files):
    proc = subprocess.run([binary, "--min-seconds", "0.5", *files], capture_output=True, text=True, check=False)
    if proc.returncode != 0:
        raise RuntimeError(f"floor_read failed: {proc.stderr}")
    return json.loads(proc.stdout)["us_per_iteration"]


def write_nginx_conf(prefix, port, body_file):
    """nginx with one worker answering every path with the body. Bodies of
    this size do not fit in a configuration string, so nginx serves the file
    from the page cache with its file cache on: memory, as far as it can."""
    location = ('default_type "text/plain; version=0.0.4; charset=utf-8";\n'
                f"            root {body_file.parent};\n"
                f"            try_files /{body_file.name} =404;\n"
                "            open_file_cache max=16 inactive=300s;\n"
                "            open_file_cache_valid 300s;\n"
                "            sendfile on;")
    (prefix / "nginx.conf").write_text(benchlib.nginx_conf_text(prefix, port, location))


class Processes:
    """Everything started here, stopped in reverse order."""

    def __init__(self):
        self.procs = []

    def start(self, cmd, **kwargs):
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, **kwargs)
        self.procs.append(proc)
        return proc

    def stop(self, proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def stop_all(self):
        for proc in reversed(self.procs):
            self.stop(proc)


def start_nginx(procs, root, port):
    """nginx serving root/body on port with one worker, once it answers:
    the floor's server. Returns the master process and its worker's pid list."""
    nginx_dir = root / "nginx"
    nginx_dir.mkdir()
    write_nginx_conf(nginx_dir, port, root / "body")
    nginx = procs.start([NGINX_BIN, "-p", str(nginx_dir), "-c", str(nginx_dir / "nginx.conf"),
                         "-e", str(nginx_dir / "error.log")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    workers = []
    while time.monotonic() < deadline and not workers:
        time.sleep(0.05)
        workers = benchlib.children(nginx.pid)
    if len(workers) != 1:
        raise RuntimeError("expected one nginx worker")
    wait_ready(nginx, port)
    return nginx, workers


def measure_size(args, tmp, procs, devices):
    root = tmp / f"devices-{devices}"
    write_fixture(root / "cgroup", devices)
    cw_port, nginx_port = (int(p) for p in subprocess.check_output(
        [sys.executable, str(HERE / "benchlib.py"), "freeport", "--count", "2"], text=True).split())
    (root / "cellwarden.yaml").write_text(
        f"port: {cw_port}\naddress: 127.0.0.1\nlog:\n  log_path: {root}/exporter.log\n  level: info\n")
    out = open(root / "stdout", "wb")
    cw = procs.start([str(WRAPPER), str(root / "cgroup"), "--", args.bin, "--config", str(root / "cellwarden.yaml")],
                     stdout=out, stderr=subprocess.STDOUT)
    wait_ready(cw, cw_port)
    status, _, body = fetch(cw_port)
    if status != 200 or body.count(b"\ncgroup_blkio_bytes_total{") != devices * len(OPERATIONS):
        raise RuntimeError(f"{devices} devices: unexpected /metrics answer (status {status})")
    (root / "body").write_bytes(body)

    nginx, workers = start_nginx(procs, root, nginx_port)

    row = {"devices": devices, "samples": devices * len(OPERATIONS) + 2, "body_bytes": len(body)}
    runs = {key: [] for key in ("cw_c1", "cw_c16", "nginx_c1", "nginx_c16", "cw_gzip_c16")}
    gzip = devices == GZIP_SIZE or (devices == max(args.sizes) and GZIP_SIZE not in args.sizes)
    if args.warmup:
        wrk(cw.pid, cw_port, 16, args.warmup)
        wrk(workers[0], nginx_port, 16, args.warmup)
    floor_reads = []
    for _ in range(args.rounds):
        floor_reads.append(floor_read_us(args.floor_bin, fixture_files(root / "cgroup")))
        for conns in (1, 16):
            runs[f"cw_c{conns}"].append(wrk(cw.pid, cw_port, conns, args.duration))
            runs[f"nginx_c{conns}"].append(wrk(workers[0], nginx_port, conns, args.duration))
        if gzip:
            runs["cw_gzip_c16"].append(wrk(cw.pid, cw_port, 16, args.duration, "Accept-Encoding: gzip"))
    row["rss_kib_after"] = benchlib.rss_kib(cw.pid)
    row["anon_kib_after"] = benchlib.status_kib(cw.pid, "RssAnon")
    row["read_loop_us"] = sum(floor_reads) / len(floor_reads)
    for key, rs in runs.items():
        if rs:
            row[key + "_us"] = per_request(rs)
            row[key + "_errors"] = sum(r["errors"] for r in rs)
    for conns in (1, 16):
        row[f"floor_c{conns}_us"] = row["read_loop_us"] + row[f"nginx_c{conns}_us"]
    if gzip:
        status, encoding, gz = fetch(cw_port, {"Accept-Encoding": "gzip"})
        if status != 200 or encoding != "gzip" or zlib.decompress(gz, 31) != body:
            raise RuntimeError("the gzip answer is not the text body compressed")
        row["gzip_bytes"] = len(gz)
        row["zlib_alone_us"] = zlib_us(body)
    procs.stop(nginx)
    procs.stop(cw)
    out.close()
    return row


def targets(rows):
    goals = []
    by = {r["devices"]: r for r in rows}

    def goal(label, value, limit_text, met):
        goals.append({"label": label, "value": value, "target": limit_text,
                      "status": "n/a" if met is None else ("met" if met else "missed")})

    for r in rows:
        limit = FLOOR_LIMITS.get(r["devices"], 2.0)
        ratio = r["cw_c16_us"] / r["floor_c16_us"]
        goal(f"CPU per scrape, {r['devices']} devices, 16 conns vs floor", ratio, f"<= {limit:.1f}x", ratio <= limit)
    if all(n in by for n in (10, 100, 1000)):
        # Our own cost per added sample: above the floor. The floor has a step
        # of its own (the kernel's cost of sending a body grows faster past a
        # few hundred KB than below), which the whole cost carries too; the
        # faster our part, the more that step would count against it.
        def slope(a, b, key):
            return (by[b][key] - by[a][key]) / (by[b]["samples"] - by[a]["samples"])
        for r in rows:
            r["above_floor_c16_us"] = r["cw_c16_us"] - r["floor_c16_us"]
        low, high = slope(10, 100, "above_floor_c16_us"), slope(100, 1000, "above_floor_c16_us")
        change = high / low - 1 if low > 0 else None
        whole = [slope(10, 100, "cw_c16_us"), slope(100, 1000, "cw_c16_us")]
        floor = [slope(10, 100, "floor_c16_us"), slope(100, 1000, "floor_c16_us")]
        goal(f"cost per added sample above the floor, 100->1000 ({high:.3f} us) vs 10->100 ({low:.3f} us)"
             f" [whole cost {whole[1]:.3f} vs {whole[0]:.3f} us; floor {floor[1]:.3f} vs {floor[0]:.3f} us]",
             change, f"within +-{SLOPE_TOLERANCE:.0%}", None if change is None else abs(change) <= SLOPE_TOLERANCE)
    gz = next((r for r in rows if "cw_gzip_c16_us" in r), None)
    if gz:
        base = gz["cw_c16_us"] + gz["zlib_alone_us"]
        ratio = gz["cw_gzip_c16_us"] / base
        goal(f"gzip, {gz['devices']} devices, vs identity + zlib alone ({base:.0f} us)", ratio,
             f"<= {GZIP_LIMIT:.1f}x", ratio <= GZIP_LIMIT)
    return goals


def render(rows, goals):
    header = ["devices", "samples", "body KB", "cw c1", "floor c1", "cw c16", "floor c16", "cw/floor c16",
              "read loop", "nginx c16", "RSS MiB", "anon MiB"]
    table = [header]
    for r in rows:
        table.append([str(r["devices"]), str(r["samples"]), f"{r['body_bytes'] / 1000:.1f}",
                      f"{r['cw_c1_us']:.1f}", f"{r['floor_c1_us']:.1f}", f"{r['cw_c16_us']:.1f}",
                      f"{r['floor_c16_us']:.1f}", f"{r['cw_c16_us'] / r['floor_c16_us']:.2f}",
                      f"{r['read_loop_us']:.1f}", f"{r['nginx_c16_us']:.1f}",
                      f"{r['rss_kib_after'] / 1024:.2f}", f"{r['anon_kib_after'] / 1024:.2f}"])
    widths = [max(len(t[i]) for t in table) for i in range(len(header))]
    lines = []
    for i, t in enumerate(table):
        lines.append("  ".join(c.rjust(w) for c, w in zip(t, widths)))
        if i == 0:
            lines.append("  ".join("-" * w for w in widths))
    lines.append("")
    lines.append("CPU in us per scrape; floor = read loop over the same files + nginx replying the same body.")
    for r in rows:
        if "cw_gzip_c16_us" in r:
            lines.append(f"gzip at {r['devices']} devices: {r['cw_gzip_c16_us']:.1f} us per scrape, "
                         f"{r['gzip_bytes']} B; zlib alone {r['zlib_alone_us']:.1f} us for the same bytes")
        errors = sum(v for k, v in r.items() if k.endswith("_errors"))
        if errors:
            lines.append(f"WARNING: {r['devices']} devices: {errors} wrk errors")
    lines.append("")
    lines.append("targets (16 conns):")
    for g in goals:
        value = "-" if g["value"] is None else (f"{g['value']:+.0%}" if "within" in g["target"]
                                                else f"{g['value']:.2f}x")
        lines.append(f"  {g['status'].upper():7} {g['label']}: {value} (target {g['target']})")
    return "\n".join(lines)


def run_cases(args, name, cases, measure, targets, render):
    """Measures each case in a scratch folder, then prints the table and
    writes it as JSON to args.out: the driver shared by the scaling benches.
    cases are (label, arguments to measure after args, tmp and procs)."""
    if os.geteuid() != 0:
        sys.exit(f"{name}: needs root (private mount namespaces for the fixture trees)")
    for tool in ("wrk", NGINX_BIN, args.bin, args.floor_bin):
        if not shutil.which(tool):
            sys.exit(f"{name}: {tool} is missing")
    tmp = pathlib.Path(tempfile.mkdtemp(prefix=f"cellwarden-{name}."))
    tmp.chmod(0o755)  # nginx's worker runs unprivileged and reads the bodies here
    procs = Processes()
    rows = []
    try:
        for label, case in cases:
            print(f"{name}: {label}", file=sys.stderr, flush=True)
            rows.append(measure(args, tmp, procs, *case))
    finally:
        procs.stop_all()
        if args.keep_tmp:
            print(f"{name}: temporary files kept in {tmp}", file=sys.stderr)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    goals = targets(rows)
    print()
    print(render(rows, goals))
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump({"schema": 1, "rows": rows, "goals": goals, "loadavg": open("/proc/loadavg").read().split()[:3]},
                  f, indent=2, sort_keys=True)
        f.write("\n")
    print(f"\nJSON written to {args.out}")


def parser(description, sizes, out):
    """The options both scaling benches take."""
    p = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", required=True)
    p.add_argument("--floor-bin", required=True)
    p.add_argument("--duration", type=int, default=3)
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--warmup", type=int, default=1)
    p.add_argument("--sizes", default=sizes)
    p.add_argument("--out", default=out)
    p.add_argument("--keep-tmp", action="store_true")
    return p


def main():
    args = parser(__doc__, "1,10,100,1000", "/tmp/cellwarden-scaling.json").parse_args()
    args.sizes = [int(s) for s in args.sizes.split(",")]
    run_cases(args, "scaling", [(f"{d} devices", (d,)) for d in args.sizes], measure_size, targets, render)


if __name__ == "__main__":
    main()
