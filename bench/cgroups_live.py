#!/usr/bin/python3
"""The cgroups-live case of bench/run: scrapes of the kernel's own cgroup files.

Creates 10, 100 and 1000 real child cgroups under one parent of our own: in
the host's v1 hierarchies (cpuacct, memory, blkio, and cpu for the extra
groups), and in the cgroup2 hierarchy, which cellwarden reads through a
cgroup2 mount of its own in a private mount namespace. Where the cgroup2
hierarchy has no memory or io controller, its children have cpu.stat and
pressure files only, and the table says so. Every cgroup made is removed
afterwards, also when the bench fails or is interrupted.

For each binary (the first is the one measured against the targets, any
other is shown beside it, interleaved round by round), with every
extra_metrics group off and on:
  - CPU µs per scrape at 16 connections, against three floors over the same
    files in the same run (bench/floor_live.cpp): (a) open, read, close
    each file; (b) keep each open and pread it once; and listing the same
    folders with getdents64;
  - at 1000 cgroups, openat and pread64 calls per sequential scrape
    (strace -c) before any concurrent scrape and after a 16-connection burst;
  - at 10 cgroups, the descriptors left on 8 removed cgroups after 40
    sequential scrapes that follow a burst;
  - at 1000 cgroups with every group on, the p99 of one connection's scrape
    durations, and VmHWM.

    bench/cgroups_live.py --bin [NAME=]PATH [--bin NAME=PATH ...] --floor-bin PATH
                          [--sizes 10,100,1000] [--layouts v1,unified]
                          [--duration S] [--rounds N] [--out FILE]
"""

import argparse
import http.client
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import benchlib
import scaling

HERE = pathlib.Path(__file__).resolve().parent
# Named after the checkout, so that benches and tests of two checkouts never meet.
PREFIX = f"{HERE.parent.name}-bench-{os.getpid()}"
EXTRA_METRICS = "[pressure, throttling, oom, limits, working_set]"
V1_FILES = {False: [("cpuacct", "cpuacct.usage"), ("memory", "memory.usage_in_bytes"),
                    ("blkio", "blkio.throttle.io_service_bytes")],
            True: [("cpu", "cpu.stat"), ("memory", "memory.limit_in_bytes"), ("cpu", "cpu.cfs_quota_us"),
                   ("cpu", "cpu.cfs_period_us"), ("memory", "memory.oom_control"), ("memory", "memory.stat")]}
UNIFIED_FILES = {False: ["cpu.stat", "memory.stat", "io.stat"],
                 True: ["memory.max", "cpu.max", "memory.events", "cpu.pressure", "memory.pressure", "io.pressure"]}
FLOOR_B_LIMITS = {False: 1.5, True: 2.0}
STRACE_SCRAPES = 10
SEQUENTIAL_SCRAPES = 40
P99_SCRAPES = 200


def host_hierarchies():
    """The host's v1 hierarchies by controller, where it mounts them, and its cgroup2 hierarchy, or None."""
    v1 = {c: os.path.realpath(f"/sys/fs/cgroup/{c}") if os.path.isfile(f"/sys/fs/cgroup/{c}/cgroup.procs") else None
          for c in ("cpuacct", "memory", "blkio", "cpu")}
    unified = next((p for p in ("/sys/fs/cgroup/unified", "/sys/fs/cgroup")
                    if os.path.isfile(f"{p}/cgroup.controllers")), None)
    return v1, unified


class Tree:
    """A parent cgroup of ours with children, in each hierarchy given; remove() undoes it all."""

    def __init__(self, hierarchies):
        self.hierarchies = hierarchies
        self.made = []

    def mkdir(self, path):
        # cpu and cpuacct are often one hierarchy under two names.
        if not os.path.isdir(path):
            os.mkdir(path)
            self.made.append(path)

    def create(self, names):
        for h in self.hierarchies:
            self.mkdir(os.path.join(h, PREFIX))
            for name in names:
                self.mkdir(os.path.join(h, PREFIX, name))

    def remove(self, names=None):
        keep = []
        for path in reversed(self.made):
            if names is not None and os.path.basename(path) not in names:
                keep.append(path)
                continue
            try:
                os.rmdir(path)
            except FileNotFoundError:
                pass
        self.made = list(reversed(keep))


def floor_us(binary, mode, names):
    proc = subprocess.run([binary, mode, "--min-seconds", "0.5"], input="\n".join(names), capture_output=True,
                          text=True, check=False)
    if proc.returncode != 0:
        raise RuntimeError(f"floor_live {mode} failed: {proc.stderr}")
    return json.loads(proc.stdout)["us_per_pass"]


def fetch(port):
    """One scrape, however slow a traced or loaded one is."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        conn.request("GET", "/metrics")
        return conn.getresponse().read()
    finally:
        conn.close()


def wait_idle(pid, timeout=120):
    """Until pid spends no CPU for half a second: scrapes a burst left queued have ended."""
    deadline = time.monotonic() + timeout
    last = benchlib.cpu_ticks(pid)
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = benchlib.cpu_ticks(pid)
        if now == last:
            return
        last = now


def syscalls_per_scrape(pid, port, scrapes):
    """openat and pread64 calls per sequential scrape, over every thread of pid."""
    tids = os.listdir(f"/proc/{pid}/task")
    out = tempfile.NamedTemporaryFile(prefix="cellwarden-strace.", delete=False)
    out.close()
    tracer = subprocess.Popen(["strace", "-f", "-c", "-e", "trace=openat,pread64,read,getdents64", "-o", out.name,
                               *sum((["-p", t] for t in tids), [])], stderr=subprocess.DEVNULL)
    time.sleep(1)
    for _ in range(scrapes):
        fetch(port)
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
    calls = {}
    with open(out.name) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[-1] in ("openat", "pread64", "read", "getdents64"):
                calls[fields[-1]] = int(fields[3])
    os.unlink(out.name)
    return {k: calls.get(k, 0) / scrapes for k in ("openat", "pread64", "read", "getdents64")}


def descriptors_on(pid, names):
    """Descriptors of pid on a folder of one of names (our removed cgroups)."""
    pattern = re.compile(rf"/{re.escape(PREFIX)}/({'|'.join(map(re.escape, names))})/")
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += bool(pattern.search(os.readlink(f"/proc/{pid}/fd/{fd}")))
        except OSError:
            pass
    return count


def p99_ms(port, scrapes):
    times = []
    for _ in range(scrapes):
        start = time.perf_counter()
        fetch(port)
        times.append(time.perf_counter() - start)
    times.sort()
    return times[int(len(times) * 0.99) - 1] * 1000


def start_cellwarden(procs, binary, root, layout, extra, mnt):
    port = int(subprocess.check_output([sys.executable, str(HERE / "benchlib.py"), "freeport"], text=True).split()[0])
    config = (f"port: {port}\naddress: 127.0.0.1\nlog:\n  log_path: {root}/exporter.log\n  level: info\n"
              f'cgroups:\n  include: ["/{PREFIX}/*"]\n')
    if extra:
        config += f"extra_metrics: {EXTRA_METRICS}\n"
    cmd = [binary, "--config", str(root / "cellwarden.yaml")]
    if layout == "unified":
        config += f"cgroup_root: {mnt}\n"
        cmd = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
               'mkdir -p "$0" && mount -t cgroup2 none "$0" && exec "$@"', str(mnt), *cmd]
    (root / "cellwarden.yaml").write_text(config)
    out = open(root / f"stdout-{port}", "wb")
    proc = procs.start(cmd, stdout=out, stderr=subprocess.STDOUT)
    out.close()
    scaling.wait_ready(proc, port)
    return proc, port


def measure(args, tmp, procs, hierarchies, layout, children, extra):
    root = tmp / f"{layout}-{children}-{'all' if extra else 'base'}"
    root.mkdir()
    names = [f"c{i:04d}" for i in range(children)]
    tree = Tree(hierarchies[layout])
    try:
        tree.create(names)
        if layout == "v1":
            wanted = V1_FILES[False] + (V1_FILES[True] if extra else [])
            files = [os.path.join(hierarchies["v1_by_name"][h], PREFIX, n, f) for n in names for h, f in wanted]
            folders = [os.path.join(h, PREFIX, n) for h in hierarchies["v1"] for n in names]
        else:
            wanted = UNIFIED_FILES[False] + (UNIFIED_FILES[True] if extra else [])
            base = os.path.join(hierarchies["unified"][0], PREFIX)
            files = [os.path.join(base, n, f) for n in names for f in wanted]
            folders = [os.path.join(base, n) for n in names]
        files = [f for f in files if os.path.exists(f)]
        folders.extend(os.path.join(h, PREFIX) for h in hierarchies[layout])
        row = {"layout": layout, "cgroups": children, "extra": extra, "files": len(files),
               "files_per_cgroup": sorted({os.path.basename(f) for f in files}), "bins": {}}
        runs = {name: [] for name, _ in args.bin}
        floors = {"open": [], "keep": [], "list": []}
        mnt = root / "cgroup2"
        started = {}
        largest = children == max(args.sizes)
        calls_before = {}
        for name, binary in args.bin:
            proc, port = started[name] = start_cellwarden(procs, binary, root, layout, extra, mnt)
            if largest:
                # Sequential scrapes before any concurrency at all.
                fetch(port)
                calls_before[name] = syscalls_per_scrape(proc.pid, port, STRACE_SCRAPES)
            scaling.wrk(proc.pid, port, 16, 1)
        for _ in range(args.rounds):
            for mode in floors:
                floors[mode].append(floor_us(args.floor_bin, mode, files if mode != "list" else folders))
            for name, _ in args.bin:
                proc, port = started[name]
                runs[name].append(scaling.wrk(proc.pid, port, 16, args.duration))
        row["floor_a_us"] = min(floors["open"])
        row["floor_b_us"] = min(floors["keep"])
        row["list_us"] = min(floors["list"])
        for name, _ in args.bin:
            proc, port = started[name]
            r = {"c16_us": scaling.per_request(runs[name]),
                 "errors": sum(x["errors"] for x in runs[name])}
            if largest:
                r["calls_before"] = calls_before[name]
                scaling.wrk(proc.pid, port, 16, 3)
                wait_idle(proc.pid)
                r["calls_after"] = syscalls_per_scrape(proc.pid, port, STRACE_SCRAPES)
                if extra:
                    r["p99_ms"] = p99_ms(port, P99_SCRAPES)
                r["hwm_kib"] = benchlib.status_kib(proc.pid, "VmHWM")
            row["bins"][name] = r
        # At the smallest size, where every file fits any cache of kept files.
        if children == min(args.sizes) and not extra:
            # Descriptors on removed cgroups: 8 more children, a burst, their
            # removal, then sequential scrapes.
            doomed = [f"gone{i}" for i in range(8)]
            tree.create(doomed)
            for name, _ in args.bin:
                proc, port = started[name]
                scaling.wrk(proc.pid, port, 16, 3)
                wait_idle(proc.pid)
            tree.remove(doomed)
            for name, _ in args.bin:
                proc, port = started[name]
                for _ in range(SEQUENTIAL_SCRAPES):
                    fetch(port)
                row["bins"][name]["on_removed_after_40"] = descriptors_on(proc.pid, doomed)
        for proc, _ in started.values():
            procs.stop(proc)
        return row
    finally:
        tree.remove()


def render(args, rows, load):
    lines = [f"load average before/after: {load[0]} / {load[1]}", ""]
    header = ["layout", "cgroups", "groups", "files", "floor a", "floor b", "listing"]
    for name, _ in args.bin:
        header += [f"{name} c16", f"{name}/a", f"{name}/b"]
    table = [header]
    for r in rows:
        cells = [r["layout"], str(r["cgroups"]), "all" if r["extra"] else "base", str(r["files"]),
                 f"{r['floor_a_us']:.0f}", f"{r['floor_b_us']:.0f}", f"{r['list_us']:.0f}"]
        for name, _ in args.bin:
            b = r["bins"][name]
            cells += [f"{b['c16_us']:.0f}", f"{b['c16_us'] / r['floor_a_us']:.2f}",
                      f"{b['c16_us'] / r['floor_b_us']:.2f}"]
        table.append(cells)
    widths = [max(len(t[i]) for t in table) for i in range(len(header))]
    for i, t in enumerate(table):
        lines.append("  ".join(c.rjust(w) for c, w in zip(t, widths)))
        if i == 0:
            lines.append("  ".join("-" * w for w in widths))
    lines += ["", "CPU µs per scrape at 16 connections; floors over the same files in the same run: (a) open, read,"
              " close; (b) kept open, one pread; listing: getdents64 of the same folders."]
    for r in rows:
        if r["layout"] == "unified":
            lines.append(f"unified children have: {', '.join(r['files_per_cgroup'])}")
            break
    lines.append("")
    for r in rows:
        for name, _ in args.bin:
            b = r["bins"][name]
            label = f"{name}: {r['layout']} {r['cgroups']} {'all groups' if r['extra'] else 'base'}"
            if "calls_before" in b:
                before, after = b["calls_before"], b["calls_after"]
                lines.append(f"{label}: per sequential scrape before/after a burst: openat {before['openat']:.0f}/"
                             f"{after['openat']:.0f}, pread64 {before['pread64']:.0f}/{after['pread64']:.0f}, "
                             f"read {before['read']:.0f}/{after['read']:.0f}, getdents64 "
                             f"{before['getdents64']:.0f}/{after['getdents64']:.0f}; VmHWM {b['hwm_kib'] / 1024:.1f} MiB")
            if "on_removed_after_40" in b:
                lines.append(f"{label}: descriptors on 8 removed cgroups after {SEQUENTIAL_SCRAPES} scrapes: "
                             f"{b['on_removed_after_40']}")
            if "p99_ms" in b:
                lines.append(f"{label}: scrape p99, one connection: {b['p99_ms']:.1f} ms (interval 1000 ms)")
            if b["errors"]:
                lines.append(f"WARNING {label}: {b['errors']} wrk errors")
    first = args.bin[0][0]
    lines += ["", f"targets ({first}):"]
    for r in rows:
        if r["cgroups"] != 1000:
            continue
        ratio = r["bins"][first]["c16_us"] / r["floor_b_us"]
        limit = FLOOR_B_LIMITS[r["extra"]]
        status = "MET" if ratio <= limit else "MISSED"
        lines.append(f"  {status:7} {r['layout']} 1000 {'all groups' if r['extra'] else 'base'}: "
                     f"{ratio:.2f}x floor (b) (target <= {limit}x)")
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", action="append", required=True, help="[NAME=]PATH, repeatable")
    p.add_argument("--floor-bin", required=True)
    p.add_argument("--duration", type=int, default=3)
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--sizes", default="10,100,1000")
    p.add_argument("--layouts", default="v1,unified")
    p.add_argument("--out", default="/tmp/cellwarden-cgroups-live.json")
    args = p.parse_args()
    args.bin = [tuple(b.split("=", 1)) if "=" in b else (pathlib.Path(b).name, b) for b in args.bin]
    args.sizes = [int(s) for s in args.sizes.split(",")]
    if os.geteuid() != 0:
        sys.exit("cgroups-live: needs root (cgroups of its own, a private mount namespace)")
    for tool in ("wrk", "strace", "unshare", args.floor_bin, *(b for _, b in args.bin)):
        if not shutil.which(tool):
            sys.exit(f"cgroups-live: {tool} is missing")
    v1, unified = host_hierarchies()
    hierarchies = {"v1_by_name": v1, "v1": sorted({p for p in v1.values() if p}), "unified": [unified]}
    layouts = [layout for layout in args.layouts.split(",")
               if (layout == "v1" and all(v1.values())) or (layout == "unified" and unified)]
    # Stopped like an interrupt, so that every cgroup made is removed.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="cellwarden-cgroups-live."))
    procs = scaling.Processes()
    rows = []
    load = [open("/proc/loadavg").read().split()[:3]]
    try:
        for layout in layouts:
            for extra in (False, True):
                for n in args.sizes:
                    print(f"cgroups-live: {layout}, {n} cgroups, {'every group' if extra else 'base'}",
                          file=sys.stderr, flush=True)
                    rows.append(measure(args, tmp, procs, hierarchies, layout, n, extra))
                    print(json.dumps(rows[-1], sort_keys=True), file=sys.stderr, flush=True)
    finally:
        procs.stop_all()
        shutil.rmtree(tmp, ignore_errors=True)
    load.append(open("/proc/loadavg").read().split()[:3])
    print(render(args, rows, [" ".join(x) for x in load]))
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump({"rows": rows, "loadavg": load}, f, indent=2, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    main()
