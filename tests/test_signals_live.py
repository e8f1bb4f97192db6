"""The extra_metrics groups on the running kernel: throttling, OOM kills and pressure, as this host shows them."""

import os
import re
import time

import pytest

from test_cgroups_live import LiveCgroups, mount_point  # noqa: F401 (the live fixture below uses them)

# Allocates 256 MiB page by page: in a cgroup capped at 32 MiB, without swap
# to spill to, the kernel's OOM killer ends it.
HOG = "x = bytearray(256 << 20)\nfor i in range(0, len(x), 4096): x[i] = 1\n"


@pytest.fixture
def live(request):
    cgroups = LiveCgroups(f"cellwarden-signals-{os.getpid()}-{request.node.name[:16]}")
    yield cgroups
    cgroups.remove()


def sample(body, family, labels):
    m = re.search(rf"^{family}{{{re.escape(labels)}}} (\S+)$", body, re.M)
    return float(m.group(1)) if m else None


def v1_service(service, tmp_path, cgroup, groups, hierarchies):
    root = tmp_path / "live"
    s = service(start=False, fixture=None, extra_binds=[(h, root / name) for name, h in hierarchies.items()])
    s.config_path.write_text(f"port: {s.port}\nlog:\n  level: debug\n  log_path: {s.log_path}\n"
                             f"cgroup_root: {root}\ncgroups:\n  include: [\"/\", \"/{cgroup}\"]\n"
                             f"extra_metrics: [{groups}]\n")
    return s.start()


def test_v1_cpu_quota_throttles_a_busy_loop(service, tmp_path, live):
    cpu = mount_point("cgroup", "cpu")
    cpuacct = mount_point("cgroup", "cpuacct")
    if cpu is None or cpuacct is None:
        pytest.skip("no v1 cpu hierarchy on this host")
    live.create(cpu)
    with open(os.path.join(cpu, live.name, "cpu.cfs_period_us"), "w") as f:
        f.write("100000")
    with open(os.path.join(cpu, live.name, "cpu.cfs_quota_us"), "w") as f:
        f.write("10000")
    live.start_busy()
    s = v1_service(service, tmp_path, live.name, "throttling", {"cpu": cpu, "cpuacct": cpuacct})
    labels = f'cgroup="/{live.name}"'
    first = s.request()[2].decode()
    throttled = sample(first, "cgroup_cpu_throttled_periods_total", labels)
    assert throttled is not None, first
    print(f"\nfirst scrape: {[line for line in first.splitlines() if labels in line]}")
    # Each 100 ms period with the loop running past its 10 ms is a throttled one.
    for _ in range(400):
        body = s.request()[2].decode()
        now = sample(body, "cgroup_cpu_throttled_periods_total", labels)
        if now > throttled:
            break
        time.sleep(0.05)
    else:
        raise AssertionError(f"cgroup_cpu_throttled_periods_total of /{live.name} never grew past {throttled}")
    print(f"later scrape: {[line for line in body.splitlines() if labels in line]}")
    assert sample(body, "cgroup_cpu_periods_total", labels) >= now
    assert sample(body, "cgroup_cpu_throttled_seconds_total", labels) > 0
    assert "# TYPE cgroup_cpu_throttled_periods_total counter" in body
    assert "[WARNING]" not in s.log()


def test_v1_memory_limit_oom_kills_a_hog_once(service, tmp_path, live):
    memory = mount_point("cgroup", "memory")
    cpuacct = mount_point("cgroup", "cpuacct")
    if memory is None or cpuacct is None:
        pytest.skip("no v1 memory hierarchy on this host")
    live.create(memory)
    child = os.path.join(memory, live.name)
    with open(os.path.join(child, "memory.limit_in_bytes"), "w") as f:
        f.write(str(32 << 20))
    if os.path.exists(os.path.join(child, "memory.memsw.limit_in_bytes")):
        # Swap would let the hog live on past its limit.
        with open(os.path.join(child, "memory.memsw.limit_in_bytes"), "w") as f:
            f.write(str(32 << 20))
    s = v1_service(service, tmp_path, live.name, "oom, limits", {"memory": memory, "cpuacct": cpuacct})
    labels = f'cgroup="/{live.name}"'
    before = s.request()[2].decode()
    print(f"\nbefore: {[line for line in before.splitlines() if labels in line]}")
    assert sample(before, "cgroup_memory_limit_bytes", labels) == 32 << 20
    kills = sample(before, "cgroup_memory_oom_kills_total", labels)
    host_kills = sample(before, "cgroup_memory_oom_kills_total", 'cgroup="/"')
    live.start_busy(HOG)
    assert live.proc.wait() == -9
    after = s.request()[2].decode()
    print(f"after: {[line for line in after.splitlines() if labels in line]}")
    assert sample(after, "cgroup_memory_oom_kills_total", labels) == kills + 1
    # The root's count is the host's: this kill is in it, maybe others too.
    assert sample(after, "cgroup_memory_oom_kills_total", 'cgroup="/"') >= host_kills + 1
    assert "[WARNING]" not in s.log()


def test_root_pressure_counters_never_decrease(service, tmp_path):
    if not os.path.exists("/proc/pressure/cpu"):
        pytest.skip("no /proc/pressure on this kernel")
    cpuacct = mount_point("cgroup", "cpuacct")
    if cpuacct is None:
        pytest.skip("no v1 cpuacct hierarchy on this host")
    s = v1_service(service, tmp_path, "none", "pressure", {"cpuacct": cpuacct})
    family = re.compile(r'^(cgroup_pressure_\w+_seconds_total\{cgroup="/",resource="\w+"\}) (\S+)$', re.M)
    last = {}
    for _ in range(5):
        now = {name: float(v) for name, v in family.findall(s.request()[2].decode())}
        assert len(now) == 6, now
        for name, v in last.items():
            assert now[name] >= v, name
        last = now
        time.sleep(0.05)
