"""The Debian package as an operator meets it: built, linted, installed, run
as its own user with its own configuration, looked up in man and completed in
real shells, then removed and purged."""

import json
import os
import pathlib
import pwd
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
USER = "cellwarden"
CONFFILE = pathlib.Path("/etc/kelvo-exporter/cellwarden.yaml")
LOG_DIR = pathlib.Path("/var/log/cellwarden")
UNIT = pathlib.Path("/lib/systemd/system/cellwarden.service")

pytestmark = [
    pytest.mark.skipif(os.environ.get("CELLWARDEN_PACKAGE_TEST") != "1",
                       reason="run by the ctest entry 'package' of a build that is not sanitized"),
    pytest.mark.skipif(os.geteuid() != 0, reason="installs a package and switches users: needs root"),
]


def run(*args, check=True, **kwargs):
    result = subprocess.run([str(a) for a in args], capture_output=True, text=True, **kwargs)
    if check:
        assert result.returncode == 0, f"{args} exited {result.returncode}:\n{result.stdout}\n{result.stderr}"
    return result


def package_state():
    """dpkg's status words for the package, or "" when dpkg does not know it."""
    result = run("dpkg-query", "-W", "-f=${Status}", "cellwarden", check=False)
    return result.stdout if result.returncode == 0 else ""


def user_exists():
    try:
        pwd.getpwnam(USER)
        return True
    except KeyError:
        return False


@pytest.fixture(scope="module")
def machine():
    """Refuses to run over an operator's installation; afterwards leaves the
    machine as it found it, the system user (which a purge keeps) included."""
    if package_state() or CONFFILE.parent.exists() or LOG_DIR.exists():
        pytest.skip("cellwarden is (or was) installed on this machine; the test would replace it")
    user_existed = user_exists()
    yield
    run("dpkg", "-P", "cellwarden", check=False)
    if not user_existed and user_exists():
        run("userdel", USER)
        run("groupdel", USER, check=False)  # gone with the user where USERGROUPS_ENAB is on
    shutil.rmtree(LOG_DIR, ignore_errors=True)
    shutil.rmtree(CONFFILE.parent, ignore_errors=True)


@pytest.fixture(scope="module")
def deb(tmp_path_factory, machine):
    # A package built before from the same sources (CELLWARDEN_PACKAGE_DEB)
    # spares a second build when only the tests changed.
    if os.environ.get("CELLWARDEN_PACKAGE_DEB"):
        return pathlib.Path(os.environ["CELLWARDEN_PACKAGE_DEB"])
    out = tmp_path_factory.mktemp("dist")
    run(ROOT / "scripts" / "package", out)
    (path,) = out.glob("cellwarden_*_amd64.deb")
    return path


@pytest.fixture
def installed(deb):
    if not package_state().endswith(" installed"):
        run("dpkg", "-i", deb)
    return deb


def test_lintian_reports_no_errors_or_warnings(deb):
    result = run("lintian", "--fail-on", "error,warning", deb, check=False)
    print(result.stdout)
    assert result.returncode == 0, result.stdout + result.stderr
    assert not re.search(r"^[EW]: ", result.stdout, re.M), result.stdout


# Runs in the service's private network namespace: waits for the listener,
# then prints one GET of the metrics path as JSON.
SCRAPE = """
import http.client, json, socket, sys, time
deadline = time.monotonic() + 60
while True:
    try:
        socket.create_connection(("127.0.0.1", 8080), timeout=1).close()
        break
    except OSError:
        if time.monotonic() > deadline:
            raise
        time.sleep(0.05)
conn = http.client.HTTPConnection("127.0.0.1", 8080, timeout=30)
conn.request("GET", "/metrics")
resp = conn.getresponse()
json.dump({"status": resp.status, "type": resp.getheader("Content-Type"), "body": resp.read().decode()}, sys.stdout)
"""


def test_service_runs_as_its_user_with_the_shipped_configuration(installed, tmp_path):
    # A network namespace of its own gives the shipped 127.0.0.1:8080 to this
    # run alone, whatever else on the machine holds that port.
    stdout = tmp_path / "stdout"
    with open(stdout, "wb") as out:
        proc = subprocess.Popen(
            ["unshare", "--net", "sh", "-c",
             'ip link set lo up && exec setpriv --reuid="$1" --regid="$1" --init-groups '
             '--no-new-privs --inh-caps=-all --bounding-set=-all -- /usr/bin/cellwarden --config "$2"',
             "sh", USER, str(CONFFILE)],
            stdout=out, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        # unshare enters its new namespace only after it has started: until
        # then its pid still names the host's network, where nothing listens.
        host_net = os.readlink("/proc/self/ns/net")
        deadline = time.monotonic() + 60
        while os.readlink(f"/proc/{proc.pid}/ns/net") == host_net:
            assert proc.poll() is None and time.monotonic() < deadline, "unshare never left the host's network"
            time.sleep(0.01)
        scrape = run("nsenter", f"--net=/proc/{proc.pid}/ns/net", sys.executable, "-c", SCRAPE, timeout=120)
        response = json.loads(scrape.stdout)
        proc.send_signal(signal.SIGTERM)
        status = proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    stderr = proc.stderr.read().decode()
    proc.stderr.close()

    assert status == 0, stderr
    assert response["status"] == 200
    assert response["type"].startswith("text/plain; version=0.0.4")
    for family in ("cgroup_cpu_usage_seconds_total", "cgroup_memory_usage_bytes"):
        assert re.search(rf"^{family}{{.*}} \S+$", response["body"], re.M), response["body"]
    # The user reads the control-group files: no read failure on standard output.
    assert stdout.read_text() == ("Listening and serving cellwarden on [http://127.0.0.1:8080]\n"
                                  "Shutting down server...")

    log = LOG_DIR / "exporter.log"
    assert pwd.getpwuid(log.stat().st_uid).pw_name == USER
    assert "Server is running on 127.0.0.1:8080" in log.read_text()


def unit_settings(path):
    """{(section, key): [values in order]} of a unit file: keys may repeat."""
    settings, section = {}, None
    for line in path.read_text().splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        settings.setdefault((section, key.strip()), []).append(value.strip())
    return settings


def seconds(timespan):
    """A systemd time span such as 5, 5s, 1min 30s or 500ms, in seconds."""
    units = {"": 1, "s": 1, "sec": 1, "ms": 0.001, "min": 60, "m": 60, "h": 3600}
    parts = re.findall(r"(\d+)\s*([a-z]*)", timespan)
    assert parts and "".join(n + u for n, u in parts) == re.sub(r"\s", "", timespan), timespan
    return sum(int(n) * units[u] for n, u in parts)


def test_unit_verifies_and_is_hardened(installed):
    verify = run("systemd-analyze", "verify", UNIT, check=False)
    print(f"systemd-analyze verify {UNIT}: exit {verify.returncode}, output {verify.stdout + verify.stderr!r}")
    assert (verify.returncode, verify.stdout + verify.stderr) == (0, "")
    security = run("systemd-analyze", "security", "--offline=true", UNIT, check=False)
    print(security.stdout)
    match = re.search(r"Overall exposure level for cellwarden\.service: (\d+\.\d+)", security.stdout)
    assert match, security.stdout + security.stderr
    assert float(match.group(1)) <= 2.0, security.stdout
    assert pathlib.Path("/etc/systemd/system/multi-user.target.wants/cellwarden.service").is_symlink()


def test_socket_unit_is_shipped_but_neither_enabled_nor_started(installed):
    socket_unit = UNIT.with_suffix(".socket")
    verify = run("systemd-analyze", "verify", socket_unit, check=False)
    assert (verify.returncode, verify.stdout + verify.stderr) == (0, "")
    assert unit_settings(socket_unit)[("Socket", "ListenStream")] == ["127.0.0.1:8080"]
    assert not os.path.lexists("/etc/systemd/system/sockets.target.wants/cellwarden.socket")


def test_unit_restarts_after_every_end_but_a_stop_and_never_gives_up(installed):
    unit = unit_settings(UNIT)
    # on-failure skips a clean exit and SIGHUP, SIGINT, SIGTERM and SIGPIPE;
    # always restarts after everything but systemctl stop.
    assert unit[("Service", "Restart")] == ["always"]
    # The default 100 ms times StartLimitBurst=5 gives up within a second:
    # seconds between tries, and no start limit at all.
    restart_delays = [seconds(v) for v in unit[("Service", "RestartSec")]]
    assert len(restart_delays) == 1 and 1 <= restart_delays[0] <= 30, restart_delays
    assert unit[("Unit", "StartLimitIntervalSec")] == ["0"]
    assert ("Service", "StartLimitIntervalSec") not in unit  # ignored there
    # The configured address may exist only once the network is up.
    for key in ("After", "Wants"):
        assert "network-online.target" in " ".join(unit[("Unit", key)]).split(), key


def test_manual_page_is_found_and_complete(installed):
    assert run("man", "-w", "cellwarden").stdout == "/usr/share/man/man1/cellwarden.1.gz\n"
    assert re.fullmatch(r"cellwarden \(1\) +- export control group \(cgroup\) resource usage as Prometheus "
                        r"metrics\n", run("whatis", "--long", "cellwarden").stdout)
    assert re.search(r"^cellwarden \(1\) ", run("apropos", "cgroup").stdout, re.M)
    # The installed file itself: man-db would serve a formatted copy cached
    # from an earlier install, whose time stamp the reproducible build shares.
    text = run("man", "-P", "cat", "-l", "/usr/share/man/man1/cellwarden.1.gz",
               env={**os.environ, "MANWIDTH": "80"}).stdout
    headings = re.findall(r"^([A-Z][A-Z ]+)$", text, re.M)
    assert headings == ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "CONFIGURATION", "TLS AND AUTHENTICATION",
                        "FILES", "SIGNALS", "EXIT STATUS", "LOGGING", "EXAMPLES", "SEE ALSO"]
    # Every key of the shipped file is described, and the web configuration's.
    keys = re.findall(r"^\s*#?(\w+): ", CONFFILE.read_text(), re.M)
    assert len(keys) == 20, keys
    for key in [*keys, "tls_server_config", "http_server_config.headers", "basic_auth_users"]:
        assert re.search(rf"^\s+((log|cgroups)\.)?{key}$", text, re.M), key


def test_documentation_holds_the_readme_and_an_example_web_configuration(installed):
    docs = pathlib.Path("/usr/share/doc/cellwarden")
    assert {"README.md.gz", "copyright", "examples"} <= {p.name for p in docs.iterdir()}
    example = docs / "examples" / "web.yml"
    assert example.read_text() == (ROOT / "docs" / "web.yml").read_text()
    assert "Apache License" in (docs / "copyright").read_text()


def pane_lines(text):
    return [line.rstrip() for line in text.splitlines() if line.strip()]


def wait_for_pane(tmux, want):
    """The pane's text once it shows `want`, a text or a test of the lines
    that are not blank (or the last text, for the failure message)."""
    deadline = time.monotonic() + 60
    while True:
        text = run(*tmux, "capture-pane", "-p", "-t", "shell").stdout
        if (want in text if isinstance(want, str) else want(pane_lines(text))) or time.monotonic() > deadline:
            return text
        time.sleep(0.1)


def clear_line(tmux):
    """Drops the typed line and clears the screen, each time once the shell
    has done it: a key typed before the shell has handled C-c can land on the
    old line."""
    def bare_prompt(lines):
        return lines[-1:] == ["ready>"]
    if not bare_prompt(pane_lines(run(*tmux, "capture-pane", "-p", "-t", "shell").stdout)):
        run(*tmux, "send-keys", "-t", "shell", "C-c")
        wait_for_pane(tmux, bare_prompt)
    run(*tmux, "send-keys", "-t", "shell", "C-l")
    wait_for_pane(tmux, lambda lines: lines == ["ready>"])


# Each shell starts bare and is set up by typed commands: bash with
# bash-completion (which loads the installed file on the first TAB), zsh -f
# with compinit over its default fpath (vendor-completions included). Each
# also gets a completion of the user's own for `mytool`, which must survive.
# The prompt is spelt in two pieces so that the typed line never shows it.
SHELLS = {
    "bash": (["bash", "--norc", "--noprofile", "-i"],
             ". /usr/share/bash-completion/bash_completion; complete -W --verbose mytool; "
             "PS1='ready''> '"),
    "zsh": (["zsh", "-f"],
            "autoload -U compinit && compinit; compdef _gnu_generic mytool; PS1='ready''> '"),
}

# (typed, the line once TAB has completed it). The first TAB counts: it loads
# the completion file. The working folder holds one file, settings.yaml, so
# that a file name is the only completion of an empty word where a file is
# expected (where options were offered, "--" came out).
COMPLETIONS = [
    ("cellwarden --us", "cellwarden --use_ratelimit"),
    ("cellwarden -c x --rate_limit_i", "cellwarden -c x --rate_limit_interval"),
    ("cellwarden --config ", "cellwarden --config settings.yaml"),
    ("cellwarden --config=", "cellwarden --config=settings.yaml"),
    ("cellwarden -c ", "cellwarden -c settings.yaml"),
    ("cellwarden @", "cellwarden @settings.yaml"),
    ("mytool --verb", "mytool --verbose"),
]


def complete_in_a_real_shell(tmp_path, shell, setup_before=""):
    """Types every case of COMPLETIONS into `shell` under tmux and presses
    TAB; returns the transcript and the cases whose line did not come out."""
    command, setup = SHELLS[shell]
    for folder in ("home", "bin", "work"):
        (tmp_path / folder).mkdir()
    (tmp_path / "work" / "settings.yaml").write_text("port: 8080\n")
    mytool = tmp_path / "bin" / "mytool"
    mytool.write_text("#!/bin/sh\necho 'Usage: mytool [OPTION]...'\necho '      --verbose   say more'\n")
    mytool.chmod(0o755)
    tmux = ["tmux", "-L", f"cellwarden-{shell}-{os.getpid()}", "-f", "/dev/null"]
    env = {"PATH": f"{tmp_path / 'bin'}:{os.environ['PATH']}", "HOME": str(tmp_path / "home"), "TERM": "xterm"}
    run(*tmux, "new-session", "-d", "-s", "shell", "-x", "120", "-y", "20", "-c", tmp_path / "work", *command,
        env=env)
    transcript, missing = [], []
    try:
        run(*tmux, "send-keys", "-t", "shell", setup_before + setup, "Enter")
        assert "ready>" in wait_for_pane(tmux, "ready>")
        for typed, completed in COMPLETIONS:
            clear_line(tmux)
            run(*tmux, "send-keys", "-t", "shell", typed, "Tab")
            text = wait_for_pane(tmux, f"ready> {completed}")
            line = next((l for l in text.splitlines() if l.startswith(f"ready> {typed}")), text)
            transcript.append(f"{typed}<TAB>  ->  {line.removeprefix('ready> ').rstrip()}")
            if f"ready> {completed}" not in text:
                missing.append((typed, text))
    finally:
        run(*tmux, "kill-server", check=False)
    return transcript, missing


@pytest.mark.parametrize("shell", SHELLS)
def test_completion_in_a_real_shell(installed, tmp_path, shell):
    transcript, missing = complete_in_a_real_shell(tmp_path, shell)
    print(f"{shell}:", *transcript, sep="\n  ")
    assert missing == []


def test_remove_keeps_configuration_and_logs_and_purge_leaves_nothing(installed):
    files = [pathlib.Path(p) for p in run("dpkg", "-L", "cellwarden").stdout.split()
             if not pathlib.Path(p).is_dir()]
    enabled = pathlib.Path("/etc/systemd/system/multi-user.target.wants/cellwarden.service")
    helper_state = pathlib.Path("/var/lib/systemd/deb-systemd-helper-enabled/cellwarden.service.dsh-also")
    assert CONFFILE in files and pathlib.Path("/usr/bin/cellwarden") in files

    run("dpkg", "-r", "cellwarden")
    assert package_state() == "deinstall ok config-files"
    assert [f for f in files if f.exists()] == [CONFFILE]
    assert LOG_DIR.is_dir()

    run("dpkg", "-P", "cellwarden")
    assert package_state() == ""
    left = [p for p in (*files, CONFFILE.parent, LOG_DIR, enabled, helper_state) if os.path.lexists(p)]
    assert left == []
