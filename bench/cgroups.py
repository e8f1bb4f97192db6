#!/usr/bin/python3
"""The cgroups case of bench/run: scrape cost as the selected cgroups grow.

For fixture trees of 10, 100 and 1000 child cgroups (v1 and unified, one
disk each) it starts cellwarden with `cgroups: {include: ["/*"]}` and
measures, at 16 connections, the CPU per scrape, the body size and the
peak resident memory (VmHWM) after the load. The floor at each size is the
read loop over the same files (bench/floor_read.cpp) plus nginx answering
a body of the same size.

Beside them, prometheus-process-exporter reports the CPU and memory of as
many process groups, one sleeping process each, read from the host's /proc:
what the same figures cost an exporter that sums them per process.

    bench/cgroups.py --bin PATH --floor-bin PATH [--duration S] [--rounds N]
                     [--sizes 10,100,1000] [--layouts v1,unified] [--out FILE]
                     [--extra-metrics] [--peer PATH | --no-peer]

With --extra-metrics every extra_metrics group is on, each cgroup has the
files they read, and the floor reads those files too (each once).

Needs root (mount namespaces), wrk and nginx; without the peer binary its
columns stay empty. Prints one table with each target met or missed and
writes it as JSON.
"""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

import benchlib
import scaling

HERE = pathlib.Path(__file__).resolve().parent
FLOOR_LIMITS = {10: None, 100: 1.5, 1000: 2.0}
SLOPE_TOLERANCE = 0.30
HWM_LIMIT_KIB = 16 * 1024
PEER_BIN = "/usr/bin/prometheus-process-exporter"
PEER_GROUP_LINE = b"\nnamedprocess_namegroup_num_procs{groupname="


EXTRA_METRICS = "[pressure, throttling, oom, limits, working_set]"
PRESSURE = "some avg10=0.00 avg60=0.00 avg300=0.00 total={}\nfull avg10=0.00 avg60=0.00 avg300=0.00 total={}\n"


def extra_files(layout, i):
    """The files of every extra_metrics group for child i, by path under the root."""
    if layout == "v1":
        return {("cpu", "cpu.stat"): f"nr_periods {i * 10}\nnr_throttled {i}\nthrottled_time {i * 1000}\n"
                                     "nr_bursts 0\nburst_time 0\n",
                ("cpu", "cpu.cfs_quota_us"): "50000\n",
                ("cpu", "cpu.cfs_period_us"): "100000\n",
                ("memory", "memory.limit_in_bytes"): f"{(i + 2) * 1048576}\n",
                ("memory", "memory.oom_control"): f"oom_kill_disable 0\nunder_oom 0\noom_kill {i % 3}\n",
                ("memory", "memory.stat"): f"cache {i * 4096}\nrss {i * 8192}\ninactive_file 4096\n"
                                           f"total_cache {i * 4096}\ntotal_rss {i * 8192}\n"
                                           "total_inactive_file 4096\n"}
    return {"memory.max": f"{(i + 2) * 1048576}\n",
            "cpu.max": "50000 100000\n",
            "memory.events": f"low 0\nhigh 0\nmax {i}\noom {i % 3}\noom_kill {i % 3}\noom_group_kill 0\n",
            "cpu.pressure": PRESSURE.format(i * 100, i * 10),
            "memory.pressure": PRESSURE.format(i * 50, i * 5),
            "io.pressure": PRESSURE.format(i * 20, i * 2)}


def write_fixture(root, layout, children, extra=False):
    """A tree of `children` cgroups under the root; returns the files a scrape reads."""
    files = []
    for i in range(children):
        name = f"unit-{i:04d}.service"
        usec = 1000003 * (i + 1)
        if layout == "v1":
            contents = {("cpuacct", "cpuacct.usage"): f"{usec * 1000}\n",
                        ("memory", "memory.usage_in_bytes"): f"{(i + 1) * 1048576}\n",
                        ("blkio", "blkio.throttle.io_service_bytes"):
                            "".join(f"8:0 {op} {(i + 1) * 4096 * (k + 1)}\n"
                                    for k, op in enumerate(scaling.OPERATIONS)) + f"Total {(i + 1) * 4096}\n"}
            if extra:
                contents.update(extra_files(layout, i))
            for (controller, file), text in contents.items():
                d = root / controller / name
                d.mkdir(parents=True, exist_ok=True)
                (d / file).write_text(text)
                files.append(str(d / file))
        else:
            d = root / name
            d.mkdir(parents=True, exist_ok=True)
            contents = {"cpu.stat": f"usage_usec {usec}\nuser_usec {usec // 2}\nsystem_usec {usec // 2}\n"
                                    "nr_periods 0\nnr_throttled 0\nthrottled_usec 0\n",
                        "memory.stat": f"anon {(i + 1) * 1048576}\nfile {(i + 1) * 65536}\nkernel 8192\n"
                                       "shmem 0\nfile_mapped 4096\ninactive_file 32768\n",
                        "io.stat": f"8:0 rbytes={(i + 1) * 4096} wbytes={(i + 1) * 8192} rios=1 wios=2 "
                                   "dbytes=0 dios=0\n"}
            if extra:
                contents.update(extra_files(layout, i))
            for file, text in contents.items():
                (d / file).write_text(text)
                files.append(str(d / file))
    for controller in ("cpuacct", "memory", "blkio", "cpu") if layout == "v1" else ():
        (root / controller).mkdir(parents=True, exist_ok=True)
    if layout == "unified":
        (root / "cgroup.controllers").write_text("cpu io memory\n")
    return files


def floor_read_us(binary, files):
    """µs per pass over all the files; a pass is thousands of files, so a few passes fill the half second."""
    proc = subprocess.run([binary, "--iterations", "3", "--min-seconds", "0.5", *files],
                          capture_output=True, text=True, check=False)
    if proc.returncode != 0:
        raise RuntimeError(f"floor_read failed: {proc.stderr}")
    return json.loads(proc.stdout)["us_per_iteration"]


def start_sleepers(procs, children, seconds):
    """One sleeping process per group, each told apart by its argv[0]; the
    pid in the name keeps a concurrent bench's sleepers out of our groups.
    They are stopped with the rest, and end by themselves after `seconds`
    should the bench be killed outright."""
    prefix = f"cwbench-{os.getpid()}-"
    sleepers = [procs.start([f"{prefix}{i:04d}", str(seconds)], executable="/bin/sleep")
                for i in range(children)]
    return prefix, sleepers


def stop_sleepers(sleepers):
    for proc in sleepers:
        proc.kill()
    for proc in sleepers:
        proc.wait()


def start_peer(args, procs, root, children, port):
    """prometheus-process-exporter with one group per sleeper: a single
    matcher names each by its argv[0], as one would group a fleet of
    services. Per-thread and smaps figures are off: CPU and memory per
    group is what our cgroups give. Returns the process, its body and the
    sleepers."""
    # Far longer than this size's measurement, however slow the peer.
    lifetime = 900 + args.warmup + args.rounds * (3 * args.duration + 120)
    prefix, sleepers = start_sleepers(procs, children, lifetime)
    config = root / "process-exporter.yaml"
    config.write_text("process_names:\n"
                      '  - name: "{{.Matches.Group}}"\n'
                      "    comm: [sleep]\n"
                      "    cmdline:\n"
                      f"    - '^(?P<Group>{prefix}[0-9]+)'\n")
    out = open(root / "peer.stdout", "wb")
    peer = procs.start([args.peer, "-config.path", str(config), "-web.listen-address", f"127.0.0.1:{port}",
                        "-threads=false", "-gather-smaps=false"], stdout=out, stderr=subprocess.STDOUT)
    out.close()
    scaling.wait_ready(peer, port)
    status, _, body = scaling.fetch(port)
    if status != 200 or body.count(PEER_GROUP_LINE) != children:
        raise RuntimeError(f"process-exporter, {children} groups: unexpected /metrics answer (status {status}, "
                           f"{body.count(PEER_GROUP_LINE)} groups)")
    return peer, body, sleepers


def measure(args, tmp, procs, layout, children):
    root = tmp / f"{layout}-{children}"
    fixture = root / "cgroup"
    files = write_fixture(fixture, layout, children, args.extra_metrics)
    cw_port, nginx_port, peer_port = (int(p) for p in subprocess.check_output(
        [sys.executable, str(HERE / "benchlib.py"), "freeport", "--count", "3"], text=True).split())
    config = (f"port: {cw_port}\naddress: 127.0.0.1\nlog:\n  log_path: {root}/exporter.log\n  level: info\n"
              'cgroups:\n  include: ["/*"]\n')
    if args.extra_metrics:
        config += f"extra_metrics: {EXTRA_METRICS}\n"
    # With the extra groups a v1 tree is read through cgroup_root too: the
    # bound folders leave the host's cpu hierarchy in view.
    if layout == "unified" or args.extra_metrics:
        config += f"cgroup_root: {fixture}\n"
        for controller in ("cpuacct", "memory", "blkio"):
            (root / "empty" / controller).mkdir(parents=True, exist_ok=True)
        bound = root / "empty"
    else:
        bound = fixture
    (root / "cellwarden.yaml").write_text(config)
    out = open(root / "stdout", "wb")
    cw = procs.start([str(scaling.WRAPPER), str(bound), "--", args.bin, "--config", str(root / "cellwarden.yaml")],
                     stdout=out, stderr=subprocess.STDOUT)
    scaling.wait_ready(cw, cw_port)
    status, _, body = scaling.fetch(cw_port)
    if status != 200 or body.count(b"\ncgroup_cpu_usage_seconds_total{") != children:
        raise RuntimeError(f"{layout} {children}: unexpected /metrics answer (status {status})")
    (root / "body").write_bytes(body)
    nginx, workers = scaling.start_nginx(procs, root, nginx_port)
    row = {"layout": layout, "cgroups": children, "files": len(files), "body_bytes": len(body)}
    peer = None
    if args.peer:
        peer, peer_body, sleepers = start_peer(args, procs, root, children, peer_port)
        row["peer_body_bytes"] = len(peer_body)

    if args.warmup:
        scaling.wrk(cw.pid, cw_port, 16, args.warmup)
        scaling.wrk(workers[0], nginx_port, 16, args.warmup)
        if peer:
            benchlib.closed_loop(peer.pid, peer_port, 16, args.warmup)
    cw_runs, nginx_runs, peer_runs, reads = [], [], [], []
    for _ in range(args.rounds):
        reads.append(floor_read_us(args.floor_bin, files))
        cw_runs.append(scaling.wrk(cw.pid, cw_port, 16, args.duration))
        nginx_runs.append(scaling.wrk(workers[0], nginx_port, 16, args.duration))
        # A scrape of 1000 groups outlasts wrk's timeout behind 15 others.
        if peer:
            peer_runs.append(benchlib.closed_loop(peer.pid, peer_port, 16, args.duration))
    row["hwm_kib"] = benchlib.status_kib(cw.pid, "VmHWM")
    row["read_loop_us"] = sum(reads) / len(reads)
    row["cw_c16_us"] = scaling.per_request(cw_runs)
    row["nginx_c16_us"] = scaling.per_request(nginx_runs)
    row["floor_c16_us"] = row["read_loop_us"] + row["nginx_c16_us"]
    row["peer_c16_us"] = scaling.per_request(peer_runs) if peer else None
    row["errors"] = sum(r["errors"] for r in cw_runs + nginx_runs + peer_runs)
    if peer:
        procs.stop(peer)
        stop_sleepers(sleepers)
    procs.stop(nginx)
    procs.stop(cw)
    out.close()
    return row


def targets(rows):
    goals = []

    def goal(label, value, limit_text, met):
        goals.append({"label": label, "value": value, "target": limit_text,
                      "status": "n/a" if met is None else ("met" if met else "missed")})

    for layout in sorted({r["layout"] for r in rows}):
        by = {r["cgroups"]: r for r in rows if r["layout"] == layout}
        for n, r in sorted(by.items()):
            limit = FLOOR_LIMITS.get(n)
            ratio = r["cw_c16_us"] / r["floor_c16_us"]
            goal(f"{layout}: CPU per scrape, {n} cgroups, 16 conns vs floor", ratio,
                 "-" if limit is None else f"<= {limit:.1f}x", None if limit is None else ratio <= limit)
        if all(n in by for n in (10, 100, 1000)):
            def slope(a, b):
                return (by[b]["cw_c16_us"] - by[a]["cw_c16_us"]) / (b - a)
            low, high = slope(10, 100), slope(100, 1000)
            change = high / low - 1 if low > 0 else None
            goal(f"{layout}: cost per added cgroup, 100->1000 ({high:.2f} us) vs 10->100 ({low:.2f} us)", change,
                 f"within +-{SLOPE_TOLERANCE:.0%}", None if change is None else abs(change) <= SLOPE_TOLERANCE)
        if 1000 in by:
            hwm = by[1000]["hwm_kib"]
            goal(f"{layout}: VmHWM after the load at 1000 cgroups ({hwm / 1024:.1f} MiB)", hwm / HWM_LIMIT_KIB,
                 "<= 16 MiB", hwm <= HWM_LIMIT_KIB)
    return goals


def render(rows, goals):
    header = ["layout", "cgroups", "files", "body KB", "cw c16", "read loop", "nginx c16", "floor c16",
              "cw/floor", "VmHWM MiB", "procexp c16", "cw/procexp"]
    table = [header]
    for r in rows:
        peer = r.get("peer_c16_us")
        table.append([r["layout"], str(r["cgroups"]), str(r["files"]), f"{r['body_bytes'] / 1000:.1f}",
                      f"{r['cw_c16_us']:.1f}", f"{r['read_loop_us']:.1f}", f"{r['nginx_c16_us']:.1f}",
                      f"{r['floor_c16_us']:.1f}", f"{r['cw_c16_us'] / r['floor_c16_us']:.2f}",
                      f"{r['hwm_kib'] / 1024:.2f}",
                      "-" if peer is None else f"{peer:.1f}",
                      "-" if peer is None else f"{r['cw_c16_us'] / peer:.2f}"])
    widths = [max(len(t[i]) for t in table) for i in range(len(header))]
    lines = []
    for i, t in enumerate(table):
        lines.append("  ".join(c.rjust(w) for c, w in zip(t, widths)))
        if i == 0:
            lines.append("  ".join("-" * w for w in widths))
    lines += ["", "CPU in us per scrape at 16 connections; floor = read loop over the same files + nginx "
              "replying the same body;",
              "procexp = prometheus-process-exporter reporting CPU and memory of as many groups, one sleeping "
              "process each."]
    for r in rows:
        if r["errors"]:
            lines.append(f"WARNING: {r['layout']} {r['cgroups']}: {r['errors']} wrk errors")
    lines += ["", "targets:"]
    for g in goals:
        value = "-" if g["value"] is None else (f"{g['value']:+.0%}" if "within" in g["target"]
                                                else f"{g['value']:.2f}x")
        lines.append(f"  {g['status'].upper():7} {g['label']}: {value} (target {g['target']})")
    return "\n".join(lines)


def main():
    p = scaling.parser(__doc__, "10,100,1000", "/tmp/cellwarden-cgroups.json")
    p.add_argument("--layouts", default="v1,unified")
    p.add_argument("--extra-metrics", action="store_true")
    p.add_argument("--peer", default=PEER_BIN, help="prometheus-process-exporter binary (default %(default)s)")
    p.add_argument("--no-peer", dest="peer", action="store_const", const=None, help="leave the peer out")
    args = p.parse_args()
    # Stopped like an interrupt, so every process started is stopped too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if args.peer and not shutil.which(args.peer):
        print(f"cgroups: {args.peer} is missing; measuring without the peer", file=sys.stderr)
        args.peer = None
    sizes = [int(s) for s in args.sizes.split(",")]
    cases = [(f"{layout}, {n} cgroups", (layout, n)) for layout in args.layouts.split(",") for n in sizes]
    scaling.run_cases(args, "cgroups", cases, measure, targets, render)


if __name__ == "__main__":
    main()
