#!/usr/bin/python3
"""The TLS case of bench/run: scrape cost over TLS with basic authentication,
cellwarden beside prometheus-node-exporter started with the same
--web.config.file. Loopback only; prints a table and writes JSON.

  bench/tls.py --bin PATH [--peer PATH] [--duration S] [--rounds N] [--out FILE]
"""

import argparse
import base64
import crypt
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

USER, PASSWORD = "prometheus", "bench-password"
TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_kib(pid):
    return int(re.search(r"VmRSS:\s+(\d+)", open(f"/proc/{pid}/status").read()).group(1))


def make_pki(d):
    def run(*a):
        subprocess.run(["openssl", *a], cwd=d, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
        "-out", "ca.pem", "-subj", "/CN=bench-ca", "-days", "1")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key",
        "-out", "server.csr", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-copy_extensions", "copy", "-days", "1", "-out", "server.pem")
    # Cost 10, as operators' files commonly hold.
    hashed = crypt.crypt(PASSWORD, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))
    web = os.path.join(d, "web.yml")
    with open(web, "w") as f:
        f.write(f"tls_server_config:\n  cert_file: {d}/server.pem\n  key_file: {d}/server.key\n"
                f"basic_auth_users:\n  {USER}: '{hashed}'\n")
    return web


def wait_tls(port, ctx, proc, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as raw:
                with ctx.wrap_socket(raw, server_hostname="127.0.0.1"):
                    return True
        except (OSError, ssl.SSLError):
            time.sleep(0.05)
    return False


def authenticate_once(port, ctx, auth):
    """One authenticated scrape before measuring, as a scraper's first one:
    both services remember a good password, so the bcrypt is paid once, not
    by up to 16 connections at once (cellwarden answers new credentials
    beyond two concurrent checks with 503)."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
        with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
            s.sendall(f"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {auth}\r\n"
                      "Connection: close\r\n\r\n".encode())
            head = s.recv(16)
            while s.recv(65536):
                pass
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(f"unexpected answer {head!r}")


def keepalive(port, seconds, auth):
    """wrk at 16 connections; returns requests done."""
    out = subprocess.run(["wrk", "-t2", "-c16", f"-d{seconds}s", "-H", f"Authorization: {auth}",
                          f"https://127.0.0.1:{port}/metrics"], capture_output=True, text=True).stdout
    m = re.search(r"(\d+) requests in", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if not m or non2xx:
        raise RuntimeError(f"wrk failed or got errors:\n{out}")
    return int(m.group(1))


def handshakes(port, seconds, ctx, auth, threads=4):
    """A new connection (full handshake, no resumption) per scrape; returns scrapes done."""
    done = [0] * threads
    stop = time.monotonic() + seconds
    request = f"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {auth}\r\nConnection: close\r\n\r\n"

    def worker(i):
        while time.monotonic() < stop:
            with socket.create_connection(("127.0.0.1", port)) as raw:
                with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
                    s.sendall(request.encode())
                    head = s.recv(16)
                    while s.recv(65536):
                        pass
            if not head.startswith(b"HTTP/1.1 200"):
                raise RuntimeError(f"unexpected answer {head!r}")
            done[i] += 1

    ts = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return sum(done)


def measure(pid, run):
    before = cpu_seconds(pid)
    n = run()
    return {"scrapes": n, "cpu_us_per_scrape": (cpu_seconds(pid) - before) / max(n, 1) * 1e6}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--peer", default="/usr/bin/prometheus-node-exporter")
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--out", default="/tmp/cellwarden-bench-tls.json")
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="cellwarden-bench-tls.")
    web = make_pki(tmp)
    ctx = ssl.create_default_context(cafile=os.path.join(tmp, "ca.pem"))
    auth = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
    procs, targets = [], {}
    try:
        port = free_port()
        conf = os.path.join(tmp, "cellwarden.yaml")
        with open(conf, "w") as f:
            f.write(f"address: 127.0.0.1\nport: {port}\nlog:\n  level: error\n  log_path: {tmp}/exporter.log\n"
                    f"web_config_file: {web}\n")
        p = subprocess.Popen([args.bin, "--config", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(p)
        if wait_tls(port, ctx, p):
            targets["cellwarden"] = (p.pid, port)
        else:
            print("bench: cellwarden does not serve TLS from web_config_file (yet); measuring the peer only",
                  file=sys.stderr)
        peer_port = free_port()
        p = subprocess.Popen([args.peer, f"--web.listen-address=127.0.0.1:{peer_port}", f"--web.config.file={web}",
                              "--collector.disable-defaults", "--collector.loadavg", "--collector.filefd"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(p)
        if wait_tls(peer_port, ctx, p):
            targets["peer"] = (p.pid, peer_port)

        for _, prt in targets.values():
            authenticate_once(prt, ctx, auth)
        results = {t: {"keepalive_c16": [], "handshake": []} for t in targets}
        for _ in range(args.rounds):  # A/B in turns: noise from other work hits both
            for t, (pid, prt) in targets.items():
                results[t]["keepalive_c16"].append(measure(pid, lambda: keepalive(prt, args.duration, auth)))
                results[t]["handshake"].append(measure(pid, lambda: handshakes(prt, args.duration, ctx, auth)))
        for t, (pid, _) in targets.items():
            results[t]["rss_kib"] = rss_kib(pid)

        def best(t, k):  # the least disturbed round
            return min(r["cpu_us_per_scrape"] for r in results[t][k])

        print(f"{'target':<12}{'keep-alive c16 µs CPU/scrape':>30}{'full handshake µs CPU/scrape':>30}{'RSS KiB':>10}")
        for t in targets:
            print(f"{t:<12}{best(t, 'keepalive_c16'):>30.1f}{best(t, 'handshake'):>30.1f}{results[t]['rss_kib']:>10}")
        if len(targets) == 2:
            ratios = {k: best("cellwarden", k) / best("peer", k) for k in ("keepalive_c16", "handshake")}
            ratios["rss"] = results["cellwarden"]["rss_kib"] / results["peer"]["rss_kib"]
            results["ratios"] = ratios
            print(f"ratios cellwarden/peer: keep-alive CPU {ratios['keepalive_c16']:.2f} (target ≤ 0.40), "
                  f"RSS {ratios['rss']:.2f} (target ≤ 0.33), handshake CPU {ratios['handshake']:.2f}")
        with open(args.out, "w") as f:
            json.dump(results, f, indent=1)
    finally:
        for p in procs:
            p.terminate()
            p.wait()
        subprocess.run(["rm", "-rf", tmp])


if __name__ == "__main__":
    main()
