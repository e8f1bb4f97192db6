"""The extra_metrics groups over fixture trees: every group on, each layout, as a golden exposition."""

import re
import shutil

import pytest

from conftest import TESTDATA

ALL = "extra_metrics: [pressure, throttling, oom, limits, working_set]\n"

# The root's host-wide figures (/proc/vmstat's oom_kill, and /proc/pressure
# on v1) are this machine's: the golden files hold HOST in their place.
HOST_OOM = r'cgroup_memory_oom_kills_total\{cgroup="/"\}'
HOST_PRESSURE = r'cgroup_pressure_\w+_seconds_total\{cgroup="/",resource="\w+"\}'
HOST_LINES = {
    "signals_v1": re.compile(rf"^({HOST_OOM}|{HOST_PRESSURE}) \S+$", re.M),
    "signals_unified": re.compile(rf"^({HOST_OOM}) \S+$", re.M),
}


def start(service, tmp_path, tree, extra):
    root = tmp_path / "host-cgroup"
    shutil.copytree(TESTDATA / tree, root)
    s = service(start=False, fixture=None)
    s.config_path.write_text(f"port: {s.port}\nlog:\n  level: debug\n  log_path: {s.log_path}\n"
                             f"cgroup_root: {root}\ncgroups:\n  include: [\"/\", \"/*\"]\n" + extra)
    return s.start()


@pytest.mark.parametrize("tree", ["signals_v1", "signals_unified"])
def test_every_group_on_exposition_is_exact(service, tmp_path, tree):
    s = start(service, tmp_path, tree, ALL)
    for _ in range(2):
        status, _, body = s.request()
        assert status == 200
        assert HOST_LINES[tree].sub(r"\1 HOST", body.decode()) == (TESTDATA / f"{tree}.expected").read_text()
    assert "Failed to read" not in s.stdout()
    assert "[WARNING]" not in s.log()


def test_unknown_group_is_named_and_the_others_apply(service, tmp_path):
    s = start(service, tmp_path, "signals_unified", "extra_metrics: [limits, psi]\n")
    assert ('level=error msg="Failed to parse config file: yaml: unmarshal errors:\\n'
            '  line 8: extra_metrics: unknown group \\"psi\\" '
            '(known: pressure, throttling, oom, limits, working_set, swap)"\n') in s.stderr()
    body = s.request()[2].decode()
    assert 'cgroup_memory_limit_bytes{cgroup="/capped.slice"} 2.097152e+06' in body
    assert "cgroup_pressure" not in body and "cgroup_cpu_periods_total" not in body


# Only the capped slice has swap accounted (total_swap on v1, its own
# memory.swap.current on the unified layout): no other cgroup gets a sample.
@pytest.mark.parametrize("tree", ["signals_v1", "signals_unified"])
def test_swap_group_only_where_the_kernel_accounts_it(service, tmp_path, tree):
    s = start(service, tmp_path, tree, "extra_metrics: [swap]\n")
    body = s.request()[2].decode()
    assert "# TYPE cgroup_memory_swap_bytes gauge\n" in body
    assert [line for line in body.splitlines() if line.startswith("cgroup_memory_swap_bytes")] == [
        'cgroup_memory_swap_bytes{cgroup="/capped.slice"} 65536']
    assert "Failed to read" not in s.stdout()
    assert "[WARNING]" not in s.log()
