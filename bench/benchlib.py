#!/usr/bin/python3
"""Helpers for bench/run: free ports, start-up probes, per-run CPU and
memory readings around wrk, and the final table. Standard library only.

Every measurement is appended as one JSON object per line to a facts file;
`report` turns that file into the table and the JSON written by --out.
"""

import argparse
import http.client
import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")


def append_fact(path, fact):
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(fact, sort_keys=True) + "\n")


def read_facts(path):
    facts = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line:
                facts.append(json.loads(line))
    return facts


# ---------------------------------------------------------------- /proc


def cpu_ticks(pid):
    """utime+stime of the whole process (all threads, dead ones included)."""
    with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
        data = f.read()
    # The command name may hold spaces and parentheses: split after the last ')'.
    fields = data[data.rindex(")") + 2:].split()
    # fields[0] is field 3 (state); utime and stime are fields 14 and 15.
    return int(fields[11]) + int(fields[12])


def status_kib(pid, field):
    with open(f"/proc/{pid}/status", encoding="utf-8") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


def rss_kib(pid):
    return status_kib(pid, "VmRSS")


def threads(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return None


def children(pid):
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", encoding="utf-8") as f:
                data = f.read()
        except OSError:
            continue
        ppid = int(data[data.rindex(")") + 2:].split()[1])
        if ppid == pid:
            found.append(int(name))
    return sorted(found)


# ---------------------------------------------------------------- commands


def free_ports(count):
    ports = []
    socks = []
    # Hold every socket until all are chosen so one call never hands out
    # the same port twice.
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        socks.append(s)
        ports.append(s.getsockname()[1])
    for s in socks:
        s.close()
    return ports


def closed_loop(pid, port, conns, seconds, path="/metrics"):
    """CPU ticks of pid per answered scrape, `conns` keep-alive connections
    each asking again as soon as it has its answer, until `seconds` are up
    and every answer is in. For a server too slow for wrk's fixed timeout:
    no scrape is abandoned, so none is charged without being counted."""
    deadline = time.monotonic() + seconds
    counts = [0] * conns
    errors = [0] * conns

    def client(i):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
        try:
            while time.monotonic() < deadline:
                conn.request("GET", path)
                resp = conn.getresponse()
                resp.read()
                if resp.status == 200:
                    counts[i] += 1
                else:
                    errors[i] += 1
        except OSError:
            errors[i] += 1
        finally:
            conn.close()

    before = cpu_ticks(pid)
    workers = [threading.Thread(target=client, args=(i,)) for i in range(conns)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return {"ticks": cpu_ticks(pid) - before, "requests": sum(counts), "errors": sum(errors)}


def cmd_freeport(args):
    print(" ".join(str(p) for p in free_ports(args.count)))


def scrape_once(port, path, timeout):
    """One GET on a fresh connection; returns the status or raises."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                  "Connection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    line = data.split(b"\r\n", 1)[0].split()
    if len(line) < 2:
        raise OSError("no status line")
    return int(line[1])


def cmd_probe(args):
    """Polls until the first scrape is answered with 200.

    Started before the server and announces itself through --ready-file, so
    the time from the server's start to its first answer is not bounded by
    this interpreter's own start-up.
    """
    with open(args.ready_file, "w", encoding="utf-8") as f:
        f.write("ready\n")
    deadline = time.monotonic() + args.timeout
    attempts = 0
    last_error = ""
    while time.monotonic() < deadline:
        attempts += 1
        try:
            status = scrape_once(args.port, args.path, 2.0)
            if status == 200:
                done = time.time()
                append_fact(args.facts, {"kind": "first_scrape", "target": args.target,
                                         "answered_epoch": done, "attempts": attempts})
                return 0
            last_error = f"status {status}"
        except OSError as e:
            last_error = str(e)
        time.sleep(0.001)
    print(f"probe: no answer from 127.0.0.1:{args.port}{args.path} within "
          f"{args.timeout}s ({last_error})", file=sys.stderr)
    return 1


def parse_headers(items):
    headers = {}
    for h in items or []:
        name, _, value = h.partition(":")
        headers[name.strip()] = value.strip()
    return headers


def cmd_fetch(args):
    conn = http.client.HTTPConnection("127.0.0.1", args.port, timeout=5)
    conn.request("GET", args.path, headers=parse_headers(args.header))
    resp = conn.getresponse()
    body = resp.read()
    conn.close()
    fact = {"kind": "fetch", "target": args.target, "format": args.format,
            "status": resp.status, "bytes": len(body),
            "content_type": resp.getheader("Content-Type"),
            "content_encoding": resp.getheader("Content-Encoding")}
    append_fact(args.facts, fact)
    if args.body_out:
        with open(args.body_out, "wb") as f:
            f.write(body)
    if resp.status != 200:
        print(f"fetch: {args.target} {args.format}: status {resp.status}", file=sys.stderr)
        return 1
    problems = []
    if (fact["content_encoding"] or "") != (args.expect_encoding or ""):
        problems.append(f"Content-Encoding {fact['content_encoding']!r}, expected "
                        f"{args.expect_encoding or None!r}")
    if args.expect_type and args.expect_type not in (fact["content_type"] or ""):
        problems.append(f"Content-Type {fact['content_type']!r} lacks {args.expect_type!r}")
    for name in args.expect_text or []:
        if name.encode() not in body:
            problems.append(f"body lacks {name}")
    for p in problems:
        print(f"bench: warning: {args.target} {args.format} scrape: {p}", file=sys.stderr)
        append_fact(args.facts, {"kind": "warning",
                                 "text": f"{args.target} {args.format} scrape: {p}"})
    return 3 if problems else 0


def cmd_children(args):
    print(" ".join(str(p) for p in children(args.pid)))


def cmd_rss(args):
    # VmRSS counts the touched pages of shared libraries too; RssAnon is the
    # process's own memory, shown beside it.
    append_fact(args.facts, {"kind": "rss", "target": args.target, "when": args.when,
                             "rss_kib": rss_kib(args.pid),
                             "anon_kib": status_kib(args.pid, "RssAnon"),
                             "threads": threads(args.pid)})


def cmd_measure(args):
    cmd = ["wrk", f"-t{args.threads}", f"-c{args.conns}", f"-d{args.duration}s",
           "--latency", "--timeout", "5s", "-s", args.lua]
    for h in args.header or []:
        cmd += ["-H", h]
    cmd.append(args.url)
    before = cpu_ticks(args.pid)
    proc = subprocess.run(cmd, capture_output=True, text=True, check=False)
    after = cpu_ticks(args.pid)
    if proc.returncode != 0:
        print(proc.stdout + proc.stderr, file=sys.stderr)
        print(f"measure: wrk failed for {args.target} {args.scenario}", file=sys.stderr)
        return 1
    result = None
    for line in proc.stdout.splitlines():
        if line.startswith("WRKJSON "):
            result = json.loads(line[len("WRKJSON "):])
    if result is None:
        print(proc.stdout + proc.stderr, file=sys.stderr)
        print("measure: wrk printed no summary", file=sys.stderr)
        return 1
    fact = {"kind": "run", "target": args.target, "scenario": args.scenario,
            "round": args.round, "conns": args.conns, "threads": args.threads,
            "cpu_ticks": after - before, "clk_tck": CLK_TCK,
            "rss_kib_after": rss_kib(args.pid)}
    fact.update(result)
    if args.warmup:
        fact["kind"] = "warmup"
    append_fact(args.facts, fact)
    errors = sum(result["errors"].values())
    if not args.quiet:
        rps = result["requests"] / (result["duration_us"] / 1e6)
        cpu = fact["cpu_ticks"] * 1e6 / CLK_TCK / max(result["requests"], 1)
        tag = "warm-up" if args.warmup else f"round {args.round}"
        print(f"  {tag:8} {args.scenario:10} {args.target:11} {rps:9.0f} req/s  "
              f"p50 {result['p50_us']:6d} us  p99 {result['p99_us']:6d} us  "
              f"cpu {cpu:7.1f} us/req" + (f"  ERRORS {errors}" if errors else ""),
              flush=True)
    return 0


def cmd_floor(args):
    proc = subprocess.run([args.binary, "--min-seconds", str(args.seconds), *args.files],
                          capture_output=True, text=True, check=False)
    if proc.returncode != 0:
        print(proc.stderr, file=sys.stderr)
        return 1
    result = json.loads(proc.stdout)
    result.update({"kind": "floor_read", "round": args.round})
    append_fact(args.facts, result)
    if not args.quiet:
        print(f"  round {args.round:<2} floor-read {result['us_per_iteration']:.1f} us per "
              f"three-file read", flush=True)
    return 0


def nginx_string(body):
    """The body as an nginx double-quoted string of the same length once parsed."""
    text = body.decode("utf-8", "replace")
    out = []
    for ch in text:
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "$":
            # A variable reference in nginx: keep the size, drop the meaning.
            out.append("_")
        elif ord(ch) < 0x20 or ord(ch) > 0x7e:
            out.append("_")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def nginx_conf_text(prefix, port, location):
    """One nginx worker on 127.0.0.1:port; `location` configures "location /"."""
    return f"""# Written by bench/run for one run; removed with its temporary folder.
daemon off;
master_process on;
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{
    worker_connections 1024;
}}
http {{
    access_log off;
    client_body_temp_path {prefix}/client_body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    # Keep connections open as long as the exporters do, so nginx is not
    # charged for reconnects the others never make.
    keepalive_requests 100000000;
    keepalive_timeout 300s;
    server {{
        listen 127.0.0.1:{port};
        location / {{
            {location}
        }}
    }}
}}
"""


def cmd_nginx_conf(args):
    if args.body_file:
        with open(args.body_file, "rb") as f:
            body = f.read()
    else:
        line = b"x" * 69 + b"\n"
        body = (line * (args.size // len(line) + 1))[:args.size]
    location = ('default_type "text/plain; version=0.0.4; charset=utf-8";\n'
                f'            return 200 {nginx_string(body)};')
    conf = nginx_conf_text(args.prefix, args.port, location)
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(conf)
    append_fact(args.facts, {"kind": "nginx_body", "bytes": len(body),
                             "source": "cellwarden text body" if args.body_file else "filler"})


def cmd_fact(args):
    fact = {"kind": args.kind}
    for item in args.field:
        key, _, value = item.partition("=")
        try:
            fact[key] = json.loads(value)
        except json.JSONDecodeError:
            fact[key] = value
    append_fact(args.facts, fact)


# ---------------------------------------------------------------- report

TARGETS = ("cellwarden", "peer", "nginx")

# Each target: (key, label, kind, limit). "max_floor": cellwarden <= limit x
# floor; "max_peer": cellwarden <= limit x peer; "min_peer": >= limit x peer.
GOALS = [
    ("cpu_text_c16", "CPU per scrape, text, 16 conns", "max_floor", 1.25),
    ("p99_text_c1", "p99 latency, 1 conn", "max_peer", 1 / 3),
    ("rps_text_c16", "requests/s, 16 conns", "min_peer", 2.5),
    ("rss_after", "resident memory after load", "max_peer", 1 / 5),
    ("cpu_gzip_c16", "CPU per scrape, gzip, 16 conns", "max_peer", 1 / 3),
]
# A case of bench/run (--case NAME) may hold a target to another limit.
CASE_LIMITS = {
    "unified": {"cpu_text_c16": 1.3},
    "unified_live": {"cpu_text_c16": 1.3},
}


def aggregate(runs):
    """Runs of one target and scenario over all rounds."""
    if not runs:
        return None
    requests = sum(r["requests"] for r in runs)
    seconds = sum(r["duration_us"] for r in runs) / 1e6
    ticks = sum(r["cpu_ticks"] for r in runs)
    clk = runs[0]["clk_tck"]
    return {
        "rounds": len(runs),
        "requests": requests,
        "rps": requests / seconds if seconds else None,
        "cpu_us_per_req": ticks * 1e6 / clk / requests if requests else None,
        # Median over rounds: with two rounds, their mean.
        "p50_us": statistics.median(r["p50_us"] for r in runs),
        "p99_us": statistics.median(r["p99_us"] for r in runs),
        "errors": sum(sum(r["errors"].values()) for r in runs),
        "per_round": [{
            "round": r["round"], "requests": r["requests"],
            "rps": r["requests"] / (r["duration_us"] / 1e6),
            "cpu_us_per_req": r["cpu_ticks"] * 1e6 / clk / r["requests"] if r["requests"] else None,
            "p50_us": r["p50_us"], "p99_us": r["p99_us"],
        } for r in runs],
    }


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def build_results(facts, case=None):
    env = {}
    for f in facts:
        if f["kind"] == "env":
            env.update({k: v for k, v in f.items() if k != "kind"})
    runs = [f for f in facts if f["kind"] == "run"]
    scenarios = []
    for r in runs:
        if r["scenario"] not in scenarios:
            scenarios.append(r["scenario"])
    per = {}
    for t in TARGETS:
        per[t] = {}
        for s in scenarios:
            agg = aggregate([r for r in runs if r["target"] == t and r["scenario"] == s])
            if agg:
                per[t][s] = agg

    floor_runs = [f for f in facts if f["kind"] == "floor_read"]
    floor_read = None
    if floor_runs:
        iters = sum(f["iterations"] for f in floor_runs)
        cpu = sum(f["cpu_seconds"] for f in floor_runs)
        floor_read = cpu * 1e6 / iters

    starts = {f["target"]: f for f in facts if f["kind"] == "start"}
    first = {f["target"]: f for f in facts if f["kind"] == "first_scrape"}
    startup_ms = {}
    for t, s in starts.items():
        if t in first:
            startup_ms[t] = (first[t]["answered_epoch"] - s["epoch"]) * 1000

    rss = {}
    for f in facts:
        if f["kind"] == "rss":
            rss.setdefault(f["target"], {})[f["when"]] = f["rss_kib"]
            rss[f["target"]][f["when"] + "_anon"] = f.get("anon_kib")
            rss[f["target"]][f["when"] + "_threads"] = f.get("threads")
    # After load: the largest reading taken at the end of any measured run
    # or once all runs were done.
    for t in TARGETS:
        readings = [r["rss_kib_after"] for r in runs if r["target"] == t and r.get("rss_kib_after")]
        if "after" in rss.get(t, {}) and rss[t]["after"]:
            readings.append(rss[t]["after"])
        if readings:
            rss.setdefault(t, {})["after_max"] = max(readings)

    fetches = [{k: v for k, v in f.items() if k != "kind"} for f in facts if f["kind"] == "fetch"]
    stops = {f["target"]: {k: v for k, v in f.items() if k not in ("kind", "target")}
             for f in facts if f["kind"] == "stop"}
    nginx_body = next((f for f in facts if f["kind"] == "nginx_body"), None)
    cw_log = next(({k: v for k, v in f.items() if k != "kind"}
                   for f in facts if f["kind"] == "cellwarden_log"), None)

    def get(t, s, key):
        return per.get(t, {}).get(s, {}).get(key)

    nginx_c1 = get("nginx", "text_c1", "cpu_us_per_req")
    nginx_c16 = get("nginx", "text_c16", "cpu_us_per_req")
    floor = {
        "read_loop_us": floor_read,
        "nginx_cpu_us_c1": nginx_c1,
        "nginx_cpu_us_c16": nginx_c16,
        "scrape_cpu_us_c1": floor_read + nginx_c1 if floor_read is not None and nginx_c1 is not None else None,
        "scrape_cpu_us_c16": floor_read + nginx_c16 if floor_read is not None and nginx_c16 is not None else None,
    }

    values = {
        "cpu_text_c16": (get("cellwarden", "text_c16", "cpu_us_per_req"),
                         get("peer", "text_c16", "cpu_us_per_req"), floor["scrape_cpu_us_c16"]),
        "p99_text_c1": (get("cellwarden", "text_c1", "p99_us"), get("peer", "text_c1", "p99_us"),
                        get("nginx", "text_c1", "p99_us")),
        "rps_text_c16": (get("cellwarden", "text_c16", "rps"), get("peer", "text_c16", "rps"),
                         get("nginx", "text_c16", "rps")),
        "rss_after": (rss.get("cellwarden", {}).get("after_max"), rss.get("peer", {}).get("after_max"),
                      rss.get("nginx", {}).get("after_max")),
        "cpu_gzip_c16": (get("cellwarden", "gzip_c16", "cpu_us_per_req"),
                         get("peer", "gzip_c16", "cpu_us_per_req"), None),
    }
    goals = []
    for key, label, kind, limit in GOALS:
        limit = CASE_LIMITS.get(case, {}).get(key, limit)
        cw, peer, floor_value = values[key]
        base = floor_value if kind == "max_floor" else peer
        r = ratio(cw, base)
        if r is None:
            status = "n/a"
        elif kind == "min_peer":
            status = "met" if r >= limit else "missed"
        else:
            status = "met" if r <= limit else "missed"
        text = {"max_floor": f"<= {limit:.2f}x floor", "max_peer": f"<= {limit:.2f}x peer",
                "min_peer": f">= {limit:.2f}x peer"}[kind]
        goals.append({"key": key, "label": label, "target": text, "limit": limit,
                      "against": "floor" if kind == "max_floor" else "peer",
                      "cellwarden": cw, "reference": base, "ratio": r, "status": status})

    return {
        "schema": 1,
        "case": case,
        "env": env,
        "floor": floor,
        "targets": per,
        "rss_kib": rss,
        "startup_ms": startup_ms,
        "fetches": fetches,
        "nginx_body": nginx_body,
        "stops": stops,
        "cellwarden_output": cw_log,
        "warnings": [f["text"] for f in facts if f["kind"] == "warning"],
        "goals": goals,
    }


def facts_warnings(res):
    return res.get("warnings", [])


def fmt(value, digits=1):
    if value is None:
        return "-"
    if isinstance(value, str):
        return value
    if abs(value) >= 1000 and digits <= 1:
        return f"{value:,.0f}"
    return f"{value:.{digits}f}"


def render_table(res):
    per = res["targets"]
    floor = res["floor"]
    rss = res["rss_kib"]
    goal_by_key = {g["key"]: g for g in res["goals"]}

    def get(t, s, key):
        return per.get(t, {}).get(s, {}).get(key)

    rows = []

    def row(label, cw, peer, fl, goal_key=None, floor_label=""):
        g = goal_by_key.get(goal_key) if goal_key else None
        rows.append([label, fmt(cw), fmt(peer), fmt(fl) + floor_label,
                     fmt(ratio(cw, peer), 2), fmt(ratio(cw, fl), 2),
                     g["target"] if g else "", g["status"].upper() if g and g["status"] != "n/a"
                     else (g["status"] if g else "")])

    for s, name in (("text_c1", "text, 1 conn"), ("text_c16", "text, 16 conns")):
        conns = "c1" if s.endswith("c1") else "c16"
        fl_cpu = floor["scrape_cpu_us_c1"] if conns == "c1" else floor["scrape_cpu_us_c16"]
        row(f"CPU us/scrape, {name}", get("cellwarden", s, "cpu_us_per_req"),
            get("peer", s, "cpu_us_per_req"), fl_cpu,
            "cpu_text_c16" if s == "text_c16" else None)
        row(f"requests/s, {name}", get("cellwarden", s, "rps"), get("peer", s, "rps"),
            get("nginx", s, "rps"), "rps_text_c16" if s == "text_c16" else None, " (n)")
        row(f"p50 latency us, {name}", get("cellwarden", s, "p50_us"), get("peer", s, "p50_us"),
            get("nginx", s, "p50_us"), None, " (n)")
        row(f"p99 latency us, {name}", get("cellwarden", s, "p99_us"), get("peer", s, "p99_us"),
            get("nginx", s, "p99_us"), "p99_text_c1" if s == "text_c1" else None, " (n)")
    row("CPU us/scrape, gzip, 16 conns", get("cellwarden", "gzip_c16", "cpu_us_per_req"),
        get("peer", "gzip_c16", "cpu_us_per_req"), None, "cpu_gzip_c16")
    row("requests/s, gzip, 16 conns", get("cellwarden", "gzip_c16", "rps"),
        get("peer", "gzip_c16", "rps"), None)
    row("p99 latency us, gzip, 16 conns", get("cellwarden", "gzip_c16", "p99_us"),
        get("peer", "gzip_c16", "p99_us"), None)
    for s, name in (("zstd_c16", "zstd"), ("proto_c16", "protobuf")):
        row(f"CPU us/scrape, {name}, 16 conns", get("cellwarden", s, "cpu_us_per_req"), None,
            floor["scrape_cpu_us_c16"])
        row(f"requests/s, {name}, 16 conns", get("cellwarden", s, "rps"), None, None)
    mib = lambda k: k / 1024 if k else None  # noqa: E731
    row("resident MiB, idle", mib(rss.get("cellwarden", {}).get("idle")),
        mib(rss.get("peer", {}).get("idle")), mib(rss.get("nginx", {}).get("idle")), None, " (n)")
    row("resident MiB, after load", mib(rss.get("cellwarden", {}).get("after_max")),
        mib(rss.get("peer", {}).get("after_max")), mib(rss.get("nginx", {}).get("after_max")),
        "rss_after", " (n)")
    row("  of which anonymous, after load", mib(rss.get("cellwarden", {}).get("after_anon")),
        mib(rss.get("peer", {}).get("after_anon")), mib(rss.get("nginx", {}).get("after_anon")),
        None, " (n)")
    st = res["startup_ms"]
    row("start to first scrape, ms", st.get("cellwarden"), st.get("peer"), st.get("nginx"), None, " (n)")

    header = ["measure", "cellwarden", "peer", "floor", "cw/peer", "cw/floor", "target", "result"]
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    lines = []
    for i, r in enumerate([header] + rows):
        cells = [str(c).ljust(widths[j]) if j in (0, 6, 7) else str(c).rjust(widths[j])
                 for j, c in enumerate(r)]
        lines.append("  ".join(cells).rstrip())
        if i == 0:
            lines.append("  ".join("-" * w for w in widths))
    return "\n".join(lines)


def cmd_report(args):
    facts = read_facts(args.facts)
    res = build_results(facts, args.case)
    res["generated_epoch"] = time.time()
    floor = res["floor"]
    print()
    print(render_table(res))
    print()
    print("floor = three-file read loop + nginx CPU per reply at the same connection count;")
    print("(n) = nginx alone (no file reads): the HTTP floor for rate, latency and memory.")
    print(f"floor parts: read loop {fmt(floor['read_loop_us'])} us; nginx {fmt(floor['nginx_cpu_us_c1'])} us"
          f" at 1 conn, {fmt(floor['nginx_cpu_us_c16'])} us at 16 conns")
    bodies = ", ".join(f"{f['target']} {f['format']} {f['bytes']} B"
                       + (f" ({f['content_encoding']})" if f.get("content_encoding") else "")
                       for f in res["fetches"])
    if bodies:
        print(f"bodies: {bodies}")
    if res["nginx_body"]:
        print(f"nginx body: {res['nginx_body']['bytes']} B ({res['nginx_body']['source']})")
    for f in facts_warnings(res):
        print(f"WARNING: {f}")
    errs = [(t, s, a["errors"]) for t, ss in res["targets"].items() for s, a in ss.items() if a["errors"]]
    for t, s, n in errs:
        print(f"WARNING: {t} {s}: {n} wrk errors (non-2xx, timeouts or socket errors)")
    out = res.get("cellwarden_output")
    if out:
        served = sum(a["requests"] for a in res["targets"].get("cellwarden", {}).values())
        print(f"cellwarden wrote {out['bytes']} B of log, {out['stdout_bytes']} B to stdout, "
              f"{out['stderr_bytes']} B to stderr while answering {served} measured scrapes")
    for t, s in res["stops"].items():
        print(f"stop {t}: exit status {s.get('status')} after {fmt(s.get('ms'))} ms")
    env = res["env"]
    if env:
        print(f"machine: {env.get('cpus')} cpus, kernel {env.get('kernel')}, load average at start "
              f"{env.get('loadavg_start')}, at end {env.get('loadavg_end', '-')}")
    try:
        busy = float(str(env.get("loadavg_start", "0")).split()[0])
    except ValueError:
        busy = 0.0
    if busy > 1.0:
        print(f"WARNING: the machine was busy before the run (1-minute load {busy}); "
              "absolute figures are noisy, the same-run ratios less so")
    if res["case"]:
        print(f"case: {res['case']}")
    print()
    print("targets:")
    for g in res["goals"]:
        r = "-" if g["ratio"] is None else f"{g['ratio']:.2f}x"
        print(f"  {g['status'].upper():7} {g['label']}: cellwarden {fmt(g['cellwarden'])} vs "
              f"{g['against']} {fmt(g['reference'])} = {r} (target {g['target']})")
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(res, f, indent=2, sort_keys=True)
        f.write("\n")
    if args.baseline:
        with open(args.baseline, encoding="utf-8") as f:
            old = json.load(f)
        old_goals = {g["key"]: g for g in old.get("goals", [])}
        print(f"\nagainst the baseline {args.baseline}:")
        for g in res["goals"]:
            o = old_goals.get(g["key"], {})
            print(f"  {g['label']}: ratio {fmt(o.get('ratio'), 2)}x -> {fmt(g['ratio'], 2)}x, "
                  f"cellwarden {fmt(o.get('cellwarden'))} -> {fmt(g['cellwarden'])}")
    print(f"\nJSON written to {args.out}")
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__)
    sub = p.add_subparsers(dest="cmd", required=True)

    s = sub.add_parser("freeport")
    s.add_argument("--count", type=int, default=1)
    s.set_defaults(fn=cmd_freeport)

    s = sub.add_parser("probe")
    s.add_argument("--target", required=True)
    s.add_argument("--port", type=int, required=True)
    s.add_argument("--path", default="/metrics")
    s.add_argument("--ready-file", required=True)
    s.add_argument("--timeout", type=float, default=30)
    s.add_argument("--facts", required=True)
    s.set_defaults(fn=cmd_probe)

    s = sub.add_parser("fetch")
    s.add_argument("--target", required=True)
    s.add_argument("--format", required=True)
    s.add_argument("--port", type=int, required=True)
    s.add_argument("--path", default="/metrics")
    s.add_argument("--header", action="append")
    s.add_argument("--body-out")
    s.add_argument("--expect-encoding", help="Content-Encoding the answer must carry")
    s.add_argument("--expect-type", help="text the Content-Type must contain")
    s.add_argument("--expect-text", action="append", help="text the body must contain")
    s.add_argument("--facts", required=True)
    s.set_defaults(fn=cmd_fetch)

    s = sub.add_parser("children")
    s.add_argument("pid", type=int)
    s.set_defaults(fn=cmd_children)

    s = sub.add_parser("rss")
    s.add_argument("--target", required=True)
    s.add_argument("--pid", type=int, required=True)
    s.add_argument("--when", required=True)
    s.add_argument("--facts", required=True)
    s.set_defaults(fn=cmd_rss)

    s = sub.add_parser("measure")
    s.add_argument("--target", required=True)
    s.add_argument("--scenario", required=True)
    s.add_argument("--round", type=int, default=0)
    s.add_argument("--pid", type=int, required=True)
    s.add_argument("--url", required=True)
    s.add_argument("--conns", type=int, required=True)
    s.add_argument("--threads", type=int, required=True)
    s.add_argument("--duration", type=int, required=True)
    s.add_argument("--lua", required=True)
    s.add_argument("--header", action="append")
    s.add_argument("--warmup", action="store_true")
    s.add_argument("--quiet", action="store_true")
    s.add_argument("--facts", required=True)
    s.set_defaults(fn=cmd_measure)

    s = sub.add_parser("floor")
    s.add_argument("--binary", required=True)
    s.add_argument("--seconds", type=float, default=1.0)
    s.add_argument("--round", type=int, default=0)
    s.add_argument("--quiet", action="store_true")
    s.add_argument("--facts", required=True)
    s.add_argument("files", nargs="*", help="files to read (default: floor_read's three v1 files)")
    s.set_defaults(fn=cmd_floor)

    s = sub.add_parser("nginx-conf")
    s.add_argument("--port", type=int, required=True)
    s.add_argument("--prefix", required=True)
    s.add_argument("--body-file")
    s.add_argument("--size", type=int, default=700)
    s.add_argument("--out", required=True)
    s.add_argument("--facts", required=True)
    s.set_defaults(fn=cmd_nginx_conf)

    s = sub.add_parser("fact")
    s.add_argument("--kind", required=True)
    s.add_argument("--facts", required=True)
    s.add_argument("field", nargs="*", help="key=value (value parsed as JSON when it can be)")
    s.set_defaults(fn=cmd_fact)

    s = sub.add_parser("report")
    s.add_argument("--facts", required=True)
    s.add_argument("--out", required=True)
    s.add_argument("--baseline")
    s.add_argument("--case")
    s.set_defaults(fn=cmd_report)

    args = p.parse_args()
    rc = args.fn(args)
    sys.exit(rc or 0)


if __name__ == "__main__":
    main()
