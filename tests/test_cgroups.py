"""Cgroups below the root, selected by the cgroups section of the configuration."""

import os
import re
import shutil
import time

import pytest

from conftest import TESTDATA

# The limit's warn line, as logged when 8 cgroups match and 4 are kept.
LIMIT_LINE = ("cgroups: 4 of 8 selected cgroups left out by the limit of 4 (the first 4 in path order are "
              "exported); raise cgroups.limit in the configuration file to export them")


def config(s, cgroups, root=None):
    text = f"port: {s.port}\nlog:\n  level: debug\n  log_path: {s.log_path}\n"
    if root is not None:
        text += f"cgroup_root: {root}\n"
    return text + cgroups


def start(service, tmp_path, tree, cgroups):
    """A service over tree: bound at /sys/fs/cgroup for v1, a copied cgroup_root for unified."""
    if tree == "tree_v1":
        s = service(start=False, fixture=tree)
        s.config_path.write_text(config(s, cgroups))
    else:
        root = tmp_path / "host-cgroup"
        shutil.copytree(TESTDATA / tree, root)
        s = service(start=False, fixture=None)
        s.config_path.write_text(config(s, cgroups, root))
        s.root = root
    return s.start()


@pytest.mark.parametrize("tree, cgroups, expected", [
    ("tree_v1", 'cgroups:\n  include: ["/system.slice/*.service", "/"]\n  exclude: ["/system.slice/systemd-*"]\n',
     "tree_v1_services.expected"),
    ("tree_v1", 'cgroups:\n  include: ["/**"]\n  limit: 4\n', "tree_v1_limit.expected"),
    ("tree_unified", 'cgroups:\n  include: ["/kubepods.slice/**"]\n', "tree_unified_kubepods.expected"),
    ("tree_unified", 'cgroups:\n  include: ["/**"]\n  exclude: ["/kubepods.slice/**"]\n',
     "tree_unified_all_but_kubepods.expected"),
])
def test_selected_cgroups_exposition_is_exact(service, tmp_path, tree, cgroups, expected):
    s = start(service, tmp_path, tree, cgroups)
    for _ in range(3):
        status, _, body = s.request()
        assert status == 200
        assert body.decode() == (TESTDATA / expected).read_text()
    assert "Failed to read" not in s.stdout()
    # Warn lines are said once, however many scrapes see the same thing.
    warnings = [line for line in s.log().splitlines() if "[WARNING]" in line]
    if "limit: 4" in cgroups:
        assert [w.split("]: ", 1)[1].strip() for w in warnings] == [LIMIT_LINE]
    elif "exclude: [\"/kubepods.slice/**\"]" in cgroups:
        assert len(warnings) == 1 and warnings[0].endswith(
            f"Failed to read memory usage: read {s.root}/system.slice/broken.service/memory.stat: no anon "
            "(reported once for this file)")
    else:
        assert warnings == []


# Literal names are opened where they are few, folders listed elsewhere;
# either way, at every depth, the same cgroups.
@pytest.mark.parametrize("include, exclude, expected", [
    (["/system.slice/nginx.service", "/system.slice/cron.service", "/user.slice", "/system.slice/nope"], [],
     {"/system.slice/cron.service", "/system.slice/nginx.service", "/user.slice"}),
    (["/*/nginx.service", "/system.slice", "/init.scope/x"], ["/user.slice/**"],
     {"/system.slice", "/system.slice/nginx.service"}),
    ([f"/system.slice/s{i}" for i in range(50)] + ["/system.slice/cron.service", "/init.scope"], [],
     {"/system.slice/cron.service", "/init.scope"}),
])
def test_each_selected_cgroup_found_once(service, include, exclude, expected):
    s = service(start=False, fixture="tree_v1")
    s.config_path.write_text(config(s, f"cgroups:\n  include: {include}\n  exclude: {exclude}\n"))
    s.start()
    assert set(re.findall(r'cgroup="([^"]*)"', s.request()[2].decode())) == expected


@pytest.mark.parametrize("cgroups", ["", "cgroups:\n", "cgroups:\n  include: []\n  exclude: [/a]\n  limit: 1\n"])
def test_without_include_patterns_the_root_alone_as_before(service, cgroups):
    s = service(start=False, fixture="tree_v1")
    s.config_path.write_text(config(s, cgroups))
    s.start()
    body = s.request()[2].decode()
    assert 'cgroup="/"' in body and 'cgroup="/system.slice' not in body


def test_bad_patterns_and_limit_are_named_and_the_rest_applies(service):
    s = service(start=False, fixture="tree_v1")
    s.config_path.write_text(config(s, 'cgroups:\n  include: ["/system.slice/**", "system.slice"]\n'
                                       '  exclude: ["/system.slice/cron.service"]\n  limit: 0\n'))
    s.start()
    assert ('level=error msg="Failed to parse config file: yaml: unmarshal errors:\\n'
            '  line 6: cgroup pattern \\"system.slice\\" does not start with /\\n'
            '  line 8: cgroups limit 0 is not a positive integer"\n') in s.stderr()
    # Only the bad include entry is dropped: the good one and exclude apply.
    cgroups = set(re.findall(r'cgroup="([^"]*)"', s.request()[2].decode()))
    assert cgroups == {"/system.slice", "/system.slice/nginx.service", "/system.slice/systemd-journald.service"}
    assert "[WARNING]" not in s.log()


@pytest.mark.parametrize("exclude, lines", [
    ('["", "..", "/system.slice/*"]', "line 7"),
    ('\n    - /system.slice/*\n    - system.slice\n    - /user.slice/..\n', "lines 9, 10"),
    ('[[/user.slice], "/system.slice/*"]', "line 7"),
    ("/system.slice/*", "line 7"),
])
def test_a_bad_exclude_entry_leaves_the_root_alone(service, exclude, lines):
    s = service(start=False, fixture="tree_v1")
    s.config_path.write_text(config(s, f'cgroups:\n  include: ["/**"]\n  exclude: {exclude}\n'))
    s.start()
    assert "Failed to parse config file: yaml: unmarshal errors:" in s.stderr()
    assert set(re.findall(r'cgroup="([^"]*)"', s.request()[2].decode())) == {"/"}
    warnings = [line.split("]: ", 1)[1].strip() for line in s.log().splitlines() if "[WARNING]" in line]
    assert warnings == [f"cgroups: exclude pattern on {lines} refused; only the root cgroup is exported until "
                        "the configuration file is fixed"]


def test_cgroups_that_come_and_go_between_scrapes(service, tmp_path):
    s = start(service, tmp_path, "tree_unified",
              'cgroups:\n  include: ["/system.slice/*"]\n  exclude: ["/system.slice/broken.service"]\n')
    first = s.request()[2].decode()
    assert 'cgroup="/system.slice/nginx.service"' in first
    shutil.rmtree(s.root / "system.slice" / "nginx.service")
    new = s.root / "system.slice" / "apache2.service"
    new.mkdir()
    (new / "cpu.stat").write_text("usage_usec 3000000\n")
    second = s.request()[2].decode()
    assert 'cgroup="/system.slice/nginx.service"' not in second
    assert 'cgroup_cpu_usage_seconds_total{cgroup="/system.slice/apache2.service",controller="cpu"} 3\n' in second
    assert second.replace('cgroup_cpu_usage_seconds_total{cgroup="/system.slice/apache2.service",controller="cpu"} 3\n',
                          "") == "".join(line + "\n" for line in first.splitlines()
                                         if "nginx.service" not in line)
    # Back as it was: the body the first scrape wrote.
    shutil.rmtree(new)
    shutil.copytree(TESTDATA / "tree_unified" / "system.slice" / "nginx.service",
                    s.root / "system.slice" / "nginx.service")
    assert s.request()[2].decode() == first
    assert "[WARNING]" not in s.log()


def test_limit_warning_again_only_when_the_count_changes(service, tmp_path):
    s = start(service, tmp_path, "tree_unified", 'cgroups:\n  include: ["/**"]\n  limit: 4\n')
    s.request()
    s.request()
    shutil.rmtree(s.root / "init.scope")
    s.request()
    s.request()
    lines = [line.split("]: ", 1)[1].strip() for line in s.log().splitlines() if "left out by the limit" in line]
    assert [line.split(" selected")[0] for line in lines] == ["cgroups: 6 of 10", "cgroups: 5 of 9"]


def test_ten_thousand_folders_are_cut_to_the_limit(service, tmp_path):
    root = tmp_path / "many"
    root.mkdir()
    (root / "cgroup.controllers").write_text("cpu io memory\n")
    # Only the first thousand in path order, the ones exported, need a file.
    for i in range(10000):
        d = root / f"c{i:05d}"
        d.mkdir()
        if i < 1000:
            (d / "cpu.stat").write_text(f"usage_usec {i}\n")
    s = service(start=False, fixture=None)
    s.config_path.write_text(config(s, 'cgroups:\n  include: ["/*"]\n', root))
    s.start()
    started = time.monotonic()
    body = s.request(timeout=60)[2].decode()
    print(f"one scrape of 10,000 folders, 1,000 exported: {time.monotonic() - started:.3f} s")
    series = [line for line in body.splitlines() if line.startswith("cgroup_cpu")]
    assert len(series) == 1000
    assert series[0] == 'cgroup_cpu_usage_seconds_total{cgroup="/c00000",controller="cpu"} 0'
    assert series[-1] == 'cgroup_cpu_usage_seconds_total{cgroup="/c00999",controller="cpu"} 0.000999'
    assert "9000 of 10000 selected cgroups left out by the limit of 1000" in s.log()


def test_names_that_are_not_utf8_are_exported_each_under_its_own_label(service, tmp_path):
    root = tmp_path / "names"
    root.mkdir()
    (root / "cgroup.controllers").write_text("cpu io memory\n")
    replaced = "bad\ufffd\ufffdutf8"
    names = [b"bad\xff\xfeutf8", b"bad\xfe\xffutf8", replaced.encode(), (replaced + "#2").encode(), b"ok"]
    for i, name in enumerate(names):
        folder = os.path.join(os.fsencode(root), name)
        os.mkdir(folder)
        with open(os.path.join(folder, b"cpu.stat"), "w") as f:
            f.write(f"usage_usec {(i + 1) * 1000000}\n")
    s = service(start=False, fixture=None)
    s.config_path.write_text(config(s, 'exporter_metrics: true\ncgroups:\n  include: ["/*"]\n', root))
    s.start()
    body = s.request()[2].decode()
    series = dict(re.findall(r'^cgroup_cpu_usage_seconds_total\{cgroup="([^"]*)",controller="cpu"\} (\S+)$', body,
                             re.MULTILINE))
    # Names valid as they are keep them; the others follow in byte order.
    assert series == {"/" + replaced: "3", "/" + replaced + "#2": "4", "/" + replaced + "#3": "2",
                      "/" + replaced + "#4": "1", "/ok": "5"}
    assert "cellwarden_cgroups_selected 5\n" in body
    assert "[WARNING]" not in s.log()


def test_a_folder_nested_below_a_leaf_shows_in_the_next_scrape(service, tmp_path):
    s = start(service, tmp_path, "tree_unified", 'cgroups:\n  include: ["/system.slice/**"]\n')
    first = s.request()[2].decode()
    deeper = s.root / "system.slice" / "nginx.service" / "worker" / "inner"
    deeper.mkdir(parents=True)
    (deeper / "cpu.stat").write_text("usage_usec 2000000\n")
    assert ('cgroup_cpu_usage_seconds_total{cgroup="/system.slice/nginx.service/worker/inner",controller="cpu"} 2\n'
            in s.request()[2].decode())
    shutil.rmtree(deeper.parent)
    assert s.request()[2].decode() == first
