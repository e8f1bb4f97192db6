"""Child cgroups of the running kernel: a busy process's CPU and memory, seen through the cgroups section."""

import os
import pathlib
import re
import subprocess
import sys
import threading
import time

import pytest

# Allocates and touches 16 MiB after joining its cgroups, so that the pages
# are charged there, then spins.
BUSY = "x = bytearray(16 << 20)\nfor i in range(0, len(x), 4096): x[i] = 1\nwhile True: pass\n"


def mount_point(fstype, option=None):
    """Where this namespace mounts a cgroup file system of fstype (with option, for v1), or None."""
    with open("/proc/self/mountinfo") as f:
        for line in f:
            left, right = line.split(" - ", 1)
            kind, _, super_options = right.split()
            if kind == fstype and (option is None or option in super_options.split(",")):
                return left.split()[4]
    return None


class LiveCgroups:
    """Child cgroups created for one test and a busy process in them; remove() undoes both."""

    def __init__(self, name):
        self.name = name
        self.dirs = []
        self.proc = None

    def create(self, *hierarchies):
        for h in hierarchies:
            d = os.path.join(h, self.name)
            os.mkdir(d)
            self.dirs.append(d)

    def start_busy(self, script=BUSY):
        procs = [os.path.join(d, "cgroup.procs") for d in self.dirs]

        def join():
            for p in procs:
                with open(p, "w") as f:
                    f.write(str(os.getpid()))

        self.proc = subprocess.Popen([sys.executable, "-c", script], preexec_fn=join)

    def remove(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
        if self.proc is not None:
            self.proc.wait()
        for d in reversed(self.dirs):
            # The kernel may still hold the exited process for a moment.
            for _ in range(100):
                try:
                    os.rmdir(d)
                    break
                except FileNotFoundError:
                    break
                except OSError:
                    time.sleep(0.02)
            else:
                os.rmdir(d)


def value(body, family, cgroup):
    m = re.search(rf'^{family}{{cgroup="{re.escape(cgroup)}",controller="[a-z]+"}} (\S+)$', body, re.M)
    assert m, body
    return float(m.group(1))


@pytest.fixture
def live(request):
    cgroups = LiveCgroups(f"cellwarden-test-{os.getpid()}-{request.node.name[:20]}")
    yield cgroups
    cgroups.remove()


def wait_for_more_cpu(s, cgroup, than):
    """Scrapes until the CPU family of cgroup exceeds than: a busy process gets there in a few scrapes."""
    for _ in range(400):
        if value(s.request()[2].decode(), "cgroup_cpu_usage_seconds_total", cgroup) > than:
            return
        time.sleep(0.05)
    raise AssertionError(f"the CPU time of {cgroup} never grew past {than}")


def settle_config(s, root, cgroup):
    s.config_path.write_text(f"port: {s.port}\nlog:\n  level: debug\n  log_path: {s.log_path}\n"
                             f"cgroup_root: {root}\ncgroups:\n  include: [\"/{cgroup}\"]\n")


def test_v1_child_cpu_grows_and_memory_is_charged(service, tmp_path, live):
    cpuacct = mount_point("cgroup", "cpuacct")
    memory = mount_point("cgroup", "memory")
    if cpuacct is None or memory is None:
        pytest.skip("no v1 cpuacct and memory hierarchies on this host")
    live.create(cpuacct, memory)
    live.start_busy()
    root = tmp_path / "live"
    s = service(start=False, fixture=None,
                extra_binds=[(cpuacct, root / "cpuacct"), (memory, root / "memory")])
    settle_config(s, root, live.name)
    s.start()
    first = s.request()[2].decode()
    cpu = value(first, "cgroup_cpu_usage_seconds_total", f"/{live.name}")
    # Charged from the process's first page on, whether or not it has touched all of x yet.
    assert value(first, "cgroup_memory_usage_bytes", f"/{live.name}") > 0
    wait_for_more_cpu(s, f"/{live.name}", cpu)
    assert "Failed to read" not in s.stdout() and "[WARNING]" not in s.log()


def test_cgroup2_child_cpu_grows_in_a_private_mount(service, tmp_path, live):
    unified = mount_point("cgroup2")
    if unified is None:
        pytest.skip("no cgroup2 hierarchy on this host")
    live.create(unified)
    live.start_busy()
    root = tmp_path / "cgroup2"
    s = service(start=False, fixture=None)
    # The same hierarchy, mounted afresh where only the service sees it.
    s.command_prefix = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                        'mkdir -p "$0" && mount -t cgroup2 none "$0" && exec "$@"', str(root)]
    settle_config(s, root, live.name)
    s.start()
    first = s.request()[2].decode()
    cpu = value(first, "cgroup_cpu_usage_seconds_total", f"/{live.name}")
    assert f'cgroup_cpu_usage_seconds_total{{cgroup="/{live.name}",controller="cpu"}}' in first
    wait_for_more_cpu(s, f"/{live.name}", cpu)
    assert "Failed to read" not in s.stdout()


def descriptors_on(pid, pattern):
    """The targets of pid's descriptors that match pattern (what ls -l /proc/PID/fd shows)."""
    found = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if pattern.search(target):
            found.append(target)
    return found


def service_pid(s):
    """The binary's own pid: the namespace wrapper execs it, maybe after a fork."""
    pids = [s.proc.pid]
    while pids:
        pid = pids.pop()
        try:
            if os.path.samefile(f"/proc/{pid}/exe", os.environ["CELLWARDEN_BIN"]):
                return pid
        except OSError:
            pass
        pids += [int(c) for t in os.listdir(f"/proc/{pid}/task")
                 for c in open(f"/proc/{pid}/task/{t}/children").read().split()]
    raise AssertionError("no cellwarden process under the service")


# Cgroups made and removed while scrapes run at once: the kept descriptors
# of the removed ones are gone within 40 sequential scrapes after.
def test_v1_churn_leaves_no_descriptor_on_a_removed_cgroup(service, tmp_path):
    hierarchies = [mount_point("cgroup", c) for c in ("cpuacct", "memory", "blkio")]
    if None in hierarchies:
        pytest.skip("no v1 cpuacct, memory and blkio hierarchies on this host")
    # Named after the checkout, so that two checkouts' tests never meet.
    parent = f"{pathlib.Path(__file__).resolve().parents[1].name}-churn-{os.getpid()}"
    made = []

    def mkdir(path):
        os.mkdir(path)
        made.append(path)

    def rmdir(path):
        os.rmdir(path)
        made.remove(path)

    try:
        for h in hierarchies:
            mkdir(os.path.join(h, parent))
        root = tmp_path / "live"
        s = service(start=False, fixture=None,
                    extra_binds=[(h, root / c) for h, c in zip(hierarchies, ("cpuacct", "memory", "blkio"))])
        s.config_path.write_text(f"port: {s.port}\nlog:\n  level: info\n  log_path: {s.log_path}\n"
                                 f"cgroup_root: {root}\ncgroups:\n  include: [\"/{parent}/*\"]\n")
        s.start()
        pid = service_pid(s)
        on_children = re.compile(rf"/{re.escape(parent)}/c\d+/")
        stop = threading.Event()
        failures = []

        def scrape():
            while not stop.is_set():
                try:
                    if s.request()[0] != 200:
                        failures.append("status")
                except OSError as e:
                    failures.append(repr(e))

        scrapers = [threading.Thread(target=scrape) for _ in range(8)]
        for t in scrapers:
            t.start()
        kept_during = []
        try:
            for i in range(120):
                for h in hierarchies:
                    mkdir(os.path.join(h, parent, f"c{i}"))
                if i >= 8:
                    for h in hierarchies:
                        rmdir(os.path.join(h, parent, f"c{i - 8}"))
                time.sleep(0.01)
                if i == 100:
                    kept_during = descriptors_on(pid, on_children)
        finally:
            stop.set()
            for t in scrapers:
                t.join()
        for path in reversed(list(made)):
            if path.count(parent + "/"):
                rmdir(path)
        for _ in range(40):
            assert s.request()[0] == 200
        left = descriptors_on(pid, on_children)
        assert not failures
        # The churn did keep descriptors on the children: the test can see a leak.
        assert kept_during
        assert left == [], left
    finally:
        for path in reversed(made):
            try:
                os.rmdir(path)
            except OSError:
                pass


def test_v1_nested_cgroups_show_in_the_next_scrape(service, tmp_path):
    cpuacct = mount_point("cgroup", "cpuacct")
    if cpuacct is None:
        pytest.skip("no v1 cpuacct hierarchy on this host")
    top = LiveCgroups(f"selection-{os.getpid()}-nested")
    nested = []
    try:
        top.create(cpuacct)
        root = tmp_path / "live"
        s = service(start=False, fixture=None, extra_binds=[(cpuacct, root / "cpuacct")])
        s.config_path.write_text(f"port: {s.port}\nlog:\n  level: debug\n  log_path: {s.log_path}\n"
                                 f"cgroup_root: {root}\ncgroups:\n  include: [\"/{top.name}/**\"]\n")
        s.start()

        def shown():
            return set(re.findall(r'cgroup="([^"]*)"', s.request()[2].decode()))

        # A leaf folder is not listed; one that gains a child is, at once.
        expected = {f"/{top.name}"}
        assert shown() == expected
        for path in ("a", "a/b", "a/b/c", "d"):
            nested.append(os.path.join(top.dirs[0], path))
            os.mkdir(nested[-1])
            expected.add(f"/{top.name}/{path}")
            assert shown() == expected
        for path in ("a/b/c", "a/b", "a", "d"):
            nested.remove(os.path.join(top.dirs[0], path))
            os.rmdir(os.path.join(top.dirs[0], path))
            expected.remove(f"/{top.name}/{path}")
            assert shown() == expected
    finally:
        for d in reversed(nested):
            os.rmdir(d)
        top.remove()
