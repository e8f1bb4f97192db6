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
