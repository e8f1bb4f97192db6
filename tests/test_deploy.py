"""What deploy/ gives operators: Prometheus configurations and rules checked
by promtool, Kubernetes manifests checked offline, and the container image
built and run once."""

import io
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tarfile
import urllib.request

import pytest
import yaml

from conftest import BINARY, TESTDATA, free_port
from test_prometheus import needs, plain_build_only, wait_for
from test_tls import Pki, curl

DEPLOY = pathlib.Path(__file__).resolve().parent.parent / "deploy"
PROM = DEPLOY / "prometheus"
KUBE = DEPLOY / "kubernetes"
MANIFESTS = sorted(p for p in KUBE.glob("*.yaml") if p.name != "kustomization.yaml")
EXAMPLE_SECRET = KUBE / "examples" / "web-config-secret.yaml"
# Kinds that belong to no namespace.
CLUSTER_SCOPED = {"Namespace", "PriorityClass"}

pytestmark = plain_build_only


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL, **kwargs)


def manifests():
    """{kind: document} of every Kubernetes manifest (one document each)."""
    docs = {}
    for path in MANIFESTS:
        for doc in yaml.safe_load_all(path.read_text()):
            assert doc["kind"] not in docs, f"second {doc['kind']} in {path.name}"
            docs[doc["kind"]] = doc
    return docs


@needs("promtool")
@pytest.mark.parametrize("command", [
    ["check", "config", "prometheus.yml"],
    ["check", "rules", "rules/cellwarden.rules.yml"],
    ["test", "rules", "rules/cellwarden.rules.test.yml"],
], ids=" ".join)
def test_promtool_accepts_the_configuration_and_the_rules(command):
    result = run("promtool", *command, cwd=PROM)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "SUCCESS" in result.stdout


def test_every_rule_has_a_unit_test():
    rules = yaml.safe_load((PROM / "rules" / "cellwarden.rules.yml").read_text())
    tests = yaml.safe_load((PROM / "rules" / "cellwarden.rules.test.yml").read_text())["tests"]
    recorded = {r["record"] for g in rules["groups"] for r in g["rules"] if "record" in r}
    alerts = {r["alert"] for g in rules["groups"] for r in g["rules"] if "alert" in r}
    tested_exprs = {t["expr"] for case in tests for t in case.get("promql_expr_test", [])}
    # An alert is tested when a case expects it to fire, not only to stay quiet.
    fired = {t["alertname"] for case in tests for t in case.get("alert_rule_test", []) if t["exp_alerts"]}
    assert (recorded - tested_exprs, alerts - fired) == (set(), set())


def test_kubernetes_scrape_job_finds_the_service():
    config = yaml.safe_load((PROM / "kubernetes.yml").read_text())
    job, = config["scrape_configs"]
    assert job["job_name"] == "cellwarden"  # the rules select it
    service = manifests()["Service"]
    keep = next(r for r in job["relabel_configs"] if r["action"] == "keep")
    assert re.fullmatch(keep["regex"], f"{service['metadata']['name']};{service['spec']['ports'][0]['name']}")
    assert job["kubernetes_sd_configs"][0]["namespaces"]["names"] == [service["metadata"]["namespace"]]


@needs("promtool")
def test_promtool_accepts_the_kubernetes_job_but_its_discovery(tmp_path):
    # Debian builds Prometheus without Kubernetes discovery, so promtool
    # rejects that one key; everything else (relabelling, rule files) it checks.
    config = yaml.safe_load((PROM / "kubernetes.yml").read_text())
    job, = config["scrape_configs"]
    job["static_configs"] = [{"targets": ["node-a:8080"]}]
    del job["kubernetes_sd_configs"]
    config["rule_files"] = [str(PROM / f) for f in config["rule_files"]]
    (tmp_path / "kubernetes.yml").write_text(yaml.safe_dump(config))
    result = run("promtool", "check", "config", str(tmp_path / "kubernetes.yml"))
    assert result.returncode == 0, result.stdout + result.stderr


def test_file_sd_example_is_a_target_list():
    config = yaml.safe_load((PROM / "prometheus.yml").read_text())
    job, = config["scrape_configs"]
    pattern, = job["file_sd_configs"][0]["files"]
    files = sorted(PROM.glob(pattern))
    assert files
    for path in files:
        for group in json.loads(path.read_text()):
            assert set(group) <= {"targets", "labels"} and group["targets"]
            assert all(re.fullmatch(r"[\w.-]+:\d+", t) for t in group["targets"])


def test_daemonset_runs_locked_down_and_reads_the_host_hierarchy():
    docs = manifests()
    assert sorted(docs) == ["ConfigMap", "DaemonSet", "Namespace", "NetworkPolicy", "PriorityClass", "Service"]
    kustomization = yaml.safe_load((KUBE / "kustomization.yaml").read_text())
    assert sorted(kustomization["resources"]) == [p.name for p in MANIFESTS]

    pod = docs["DaemonSet"]["spec"]["template"]
    pod_body = pod["spec"]
    container, = pod_body["containers"]
    security = container["securityContext"]
    assert (pod_body["securityContext"]["runAsNonRoot"], pod_body["securityContext"]["runAsUser"] != 0) == (True, True)
    assert (security["allowPrivilegeEscalation"], security["readOnlyRootFilesystem"], security["privileged"],
            security["capabilities"]) == (False, True, False, {"drop": ["ALL"]})
    assert not any(pod_body.get(k) for k in ("hostNetwork", "hostPID", "hostIPC"))
    assert (set(container["resources"]["requests"]), set(container["resources"]["limits"])) == \
        ({"cpu", "memory", "ephemeral-storage"}, {"cpu", "memory"})

    volumes = {v["name"]: v for v in pod_body["volumes"]}
    mounts = {m["mountPath"]: m for m in container["volumeMounts"]}
    config_mount = mounts["/etc/kelvo-exporter"]
    assert volumes[config_mount["name"]]["configMap"]["name"] == docs["ConfigMap"]["metadata"]["name"]
    config = yaml.safe_load(docs["ConfigMap"]["data"]["cellwarden.yaml"])
    # The collector's root is the host's /sys/fs/cgroup, read-only.
    cgroup_mount = mounts[config["cgroup_root"]]
    assert (volumes[cgroup_mount["name"]]["hostPath"]["path"], cgroup_mount["readOnly"]) == ("/sys/fs/cgroup", True)
    # The log goes to a writable emptyDir: the root file system is read-only.
    log_mount = mounts[os.path.dirname(config["log"]["log_path"])]
    assert "emptyDir" in volumes[log_mount["name"]] and not log_mount.get("readOnly")
    assert all(m.get("readOnly") for m in mounts.values() if m is not log_mount)

    port, = container["ports"]
    assert (config["address"], config["port"]) == ("0.0.0.0", port["containerPort"])
    service = docs["Service"]
    assert service["spec"]["clusterIP"] == "None"
    assert service["spec"]["selector"].items() <= pod["metadata"]["labels"].items()
    assert service["spec"]["ports"][0]["targetPort"] == port["name"]
    assert {d["metadata"].get("namespace", d["metadata"]["name"])
            for kind, d in docs.items() if kind not in CLUSTER_SCOPED} == {docs["Namespace"]["metadata"]["name"]}
    assert all("namespace" not in docs[kind]["metadata"] for kind in CLUSTER_SCOPED)


def quantity(text):
    """A Kubernetes quantity in bytes (the binary suffixes the manifests use)."""
    number, suffix = re.fullmatch(r"(\d+)(Ki|Mi|Gi|)", str(text)).groups()
    return int(number) * {"": 1, "Ki": 1 << 10, "Mi": 1 << 20, "Gi": 1 << 30}[suffix]


def test_daemonset_is_a_fleet_roll_out():
    docs = manifests()
    pod = docs["DaemonSet"]["spec"]["template"]
    container, = pod["spec"]["containers"]
    port, = container["ports"]

    # A versioned tag, the one the image build gives: a new version is a new
    # tag, which IfNotPresent pulls.
    tag = run(str(DEPLOY / "container" / "build-image"), "--print-tag")
    assert tag.returncode == 0, tag.stderr
    assert container["image"] == tag.stdout.strip()
    assert re.fullmatch(r".+:\d+\.\d+\.\d+\S*", container["image"]), container["image"]

    # Probes that neither authentication nor TLS can fail.
    for probe in ("readinessProbe", "livenessProbe"):
        assert set(container[probe]) - {"periodSeconds", "failureThreshold", "timeoutSeconds"} == {"tcpSocket"}
        assert container[probe]["tcpSocket"]["port"] in (port["name"], port["containerPort"])

    # The scheduler counts the log emptyDir's size.
    volumes = {v["name"]: v for v in pod["spec"]["volumes"]}
    log, = (volumes[m["name"]] for m in container["volumeMounts"] if "emptyDir" in volumes[m["name"]])
    assert quantity(container["resources"]["requests"]["ephemeral-storage"]) >= quantity(log["emptyDir"]["sizeLimit"])

    # Evicted after ordinary pods (priority 0), by a class that ships here.
    priority = docs["PriorityClass"]
    assert pod["spec"]["priorityClassName"] == priority["metadata"]["name"]
    assert priority["value"] > 0 and not priority.get("globalDefault")

    # Only one namespace's pods reach the metrics port, and nothing else of the pod.
    policy = docs["NetworkPolicy"]["spec"]
    assert policy["podSelector"]["matchLabels"].items() <= pod["metadata"]["labels"].items()
    assert policy["policyTypes"] == ["Ingress"]
    rule, = policy["ingress"]
    source, = rule["from"]
    assert list(source) == ["namespaceSelector"]
    assert list(source["namespaceSelector"]["matchLabels"]) == ["kubernetes.io/metadata.name"]
    allowed, = rule["ports"]
    assert (allowed["protocol"], allowed["port"] in (port["name"], port["containerPort"])) == ("TCP", True)


def test_example_secret_serves_https_with_basic_auth(service, tmp_path):
    secret = yaml.safe_load(EXAMPLE_SECRET.read_text())
    pod = manifests()["DaemonSet"]["spec"]["template"]["spec"]
    container, = pod["containers"]
    # The DaemonSet mounts it, beside the certificate's kubernetes.io/tls
    # Secret, at the folder the example tells the ConfigMap to name.
    web, = (v for v in pod["volumes"] if "projected" in v)
    assert secret["metadata"]["name"] in [s["secret"]["name"] for s in web["projected"]["sources"]]
    assert all(s["secret"]["optional"] for s in web["projected"]["sources"])
    mount, = (m for m in container["volumeMounts"] if m["name"] == web["name"])
    assert f"web_config_file: {mount['mountPath']}/web.yml" in EXAMPLE_SECRET.read_text()

    # That folder rebuilt: the Secret's web.yml beside tls.crt and tls.key.
    pki = Pki(tmp_path / "pki")
    folder = tmp_path / "web"
    folder.mkdir()
    (folder / "web.yml").write_text(secret["stringData"]["web.yml"])
    shutil.copy(pki.path("server.pem"), folder / "tls.crt")
    shutil.copy(pki.path("server.key"), folder / "tls.key")
    s = service(start=False)
    s.config_path.write_text(s.config_path.read_text() + f"web_config_file: {folder / 'web.yml'}\n")
    s.start()
    assert [curl(s, pki, user=user)[:2] for user in (None, "prometheus:wrong", "prometheus:example-only")] == \
        [(0, 401), (0, 401), (0, 200)]


@pytest.fixture(scope="module")
def kubectl(tmp_path_factory):
    """(program, environment) for running kubectl offline, or a skip."""
    tmp = tmp_path_factory.mktemp("kubectl")
    program = shutil.which("kubectl")
    if program is None:
        # Debian's kubernetes-client, unpacked without installing it: its
        # /usr/bin/kubectl clashes with other kubectl packages.
        run("apt-get", "download", "kubernetes-client", cwd=tmp)
        for deb in tmp.glob("kubernetes-client_*.deb"):
            run("dpkg-deb", "-x", str(deb), str(tmp / "root"))
        unpacked = tmp / "root" / "usr" / "bin" / "kubectl"
        if not unpacked.exists():
            pytest.skip("no kubectl: not installed, and Debian's kubernetes-client could not be unpacked")
        program = str(unpacked)
    # A configuration that names an unreachable server: nothing here may
    # talk to a cluster (kubectl's default is localhost:8080).
    kubeconfig = tmp / "kubeconfig"
    kubeconfig.write_text(yaml.safe_dump({
        "apiVersion": "v1", "kind": "Config", "current-context": "offline",
        "clusters": [{"name": "offline", "cluster": {"server": "https://127.0.0.1:1"}}],
        "users": [{"name": "offline", "user": {"token": "offline"}}],
        "contexts": [{"name": "offline", "context": {"cluster": "offline", "user": "offline"}}]}))
    return program, {**os.environ, "KUBECONFIG": str(kubeconfig)}


# `set ... --local` decodes into the typed object (a wrong field type fails)
# without a server; `label --local` only parses. Defaults, admission and
# unknown fields are a server's business and not checked here. The values
# differ from the manifests' own: kubectl prints nothing for a no-op.
TYPED_CHECK = {
    "daemonset.yaml": ["set", "resources", "--limits=memory=1Gi"],
    "service.yaml": ["set", "selector", "checked=offline"],
}
PARSE_CHECK = ["label", "checked=offline"]


@pytest.mark.parametrize("manifest", [p.name for p in MANIFESTS])
def test_kubectl_decodes_every_manifest_offline(kubectl, manifest):
    program, env = kubectl
    command = TYPED_CHECK.get(manifest, PARSE_CHECK)
    result = run(program, *command, "--local", "-o", "yaml", "-f", str(KUBE / manifest), env=env)
    assert result.returncode == 0, result.stderr
    assert yaml.safe_load(result.stdout)["kind"] == yaml.safe_load((KUBE / manifest).read_text())["kind"]


def test_kubectl_builds_the_kustomization_offline(kubectl):
    program, env = kubectl
    built = run(program, "kustomize", str(KUBE), env=env)
    assert built.returncode == 0, built.stderr
    # The namespace and the priority class exist before the objects that name them.
    assert [d["kind"] for d in yaml.safe_load_all(built.stdout)] == \
        ["Namespace", "ConfigMap", "Service", "PriorityClass", "DaemonSet", "NetworkPolicy"]


def test_identity_variant_grants_one_capability_and_reads_the_state_read_only(kubectl):
    program, env = kubectl
    built = run(program, "kustomize", str(DEPLOY / "kubernetes-identity"), env=env)
    assert built.returncode == 0, built.stderr
    docs = {d["kind"]: d for d in yaml.safe_load_all(built.stdout)}
    base = manifests()
    # Only the DaemonSet and the ConfigMap differ from the default.
    assert {k: d for k, d in docs.items() if k not in ("DaemonSet", "ConfigMap")} == \
        {k: d for k, d in base.items() if k not in ("DaemonSet", "ConfigMap")}

    pod = docs["DaemonSet"]["spec"]["template"]["spec"]
    container, = pod["containers"]
    base_pod = base["DaemonSet"]["spec"]["template"]["spec"]
    base_container, = base_pod["containers"]
    assert (pod["securityContext"]["runAsUser"], pod["securityContext"]["runAsNonRoot"]) == (0, False)
    assert container["securityContext"] == {**base_container["securityContext"],
                                            "capabilities": {"drop": ["ALL"], "add": ["DAC_READ_SEARCH"]}}
    assert not any(pod.get(k) for k in ("hostNetwork", "hostPID", "hostIPC"))

    config = yaml.safe_load(docs["ConfigMap"]["data"]["cellwarden.yaml"])
    base_config = yaml.safe_load(base["ConfigMap"]["data"]["cellwarden.yaml"])
    paths = config["cgroups"].pop("identity_paths")
    assert config["cgroups"].pop("identity") is True
    assert config == base_config
    # Each state folder the configuration names is the host's, read-only.
    volumes = {v["name"]: v for v in pod["volumes"]}
    mounts = {m["mountPath"]: m for m in container["volumeMounts"]}
    assert set(mounts) - {m["mountPath"] for m in base_container["volumeMounts"]} == set(paths.values())
    for path in paths.values():
        assert mounts[path]["readOnly"] is True
        assert "/host" + volumes[mounts[path]["name"]]["hostPath"]["path"] == path


def test_identity_drop_in_only_adds_the_read_capability():
    lines = [line for line in (DEPLOY / "systemd" / "identity.conf").read_text().splitlines()
             if line and not line.startswith("#")]
    assert lines[0] == "[Service]"
    assert sorted(lines[1:]) == ["AmbientCapabilities=CAP_DAC_READ_SEARCH", "CapabilityBoundingSet=CAP_DAC_READ_SEARCH"]


@needs("podman")
def test_container_image_serves_as_the_daemonset_runs_it(tmp_path):
    tag = f"localhost/cellwarden-test:{os.getpid()}"
    name = f"cellwarden-test-{os.getpid()}"
    built = run(str(DEPLOY / "container" / "build-image"), "--bin", str(BINARY), "--tag", tag)
    assert built.returncode == 0, built.stderr
    try:
        created = run("podman", "create", tag)
        assert created.returncode == 0, created.stderr
        container = created.stdout.strip()
        exported = subprocess.run(["podman", "export", container], capture_output=True, timeout=300)
        run("podman", "rm", container)
        with tarfile.open(fileobj=io.BytesIO(exported.stdout)) as tar:
            layout = {(m.name.rstrip("/"), m.type, m.mode & 0o7777, m.uid) for m in tar.getmembers()}
            notices = {m.name: m for m in tar.getmembers() if m.name.startswith("usr/share/") and m.isfile()}
            embedded = tar.extractfile(notices["usr/share/doc/cellwarden/EMBEDDED"]).read().decode()
        assert {entry for entry in layout if not entry[0].startswith("usr/share")} == {
            ("etc", tarfile.DIRTYPE, 0o755, 0), ("etc/kelvo-exporter", tarfile.DIRTYPE, 0o755, 0),
            ("etc/kelvo-exporter/cellwarden.yaml", tarfile.REGTYPE, 0o644, 0),
            ("usr", tarfile.DIRTYPE, 0o755, 0), ("usr/bin", tarfile.DIRTYPE, 0o755, 0),
            ("usr/bin/cellwarden", tarfile.REGTYPE, 0o755, 0),
            ("var", tarfile.DIRTYPE, 0o755, 0), ("var/log", tarfile.DIRTYPE, 0o755, 0),
            ("var/log/cellwarden", tarfile.DIRTYPE, 0o755, 65534)}
        # The licence, and for each library NOTICE names, Debian's copyright
        # file (Boost's licence is in NOTICE) and the version built in.
        notice = (DEPLOY / "container" / "NOTICE").read_text()
        named = re.findall(r"\s([a-z0-9.+-]+-dev) \(", notice)
        assert len(named) >= 8 and sorted(line.split()[0] for line in embedded.splitlines()) == sorted(named)
        assert set(notices) == {"usr/share/doc/cellwarden/LICENSE", "usr/share/doc/cellwarden/NOTICE",
                                "usr/share/doc/cellwarden/EMBEDDED",
                                *(f"usr/share/doc/{p}/copyright" for p in named if not p.startswith("libboost")),
                                *(f"usr/share/common-licenses/{name}" for name in ("Apache-2.0", "GPL-2", "GPL-3",
                                                                                  "LGPL-2.1"))}
        labels = json.loads(run("podman", "image", "inspect", "--format", "{{json .Labels}}", tag).stdout)
        version = run(str(DEPLOY / "container" / "build-image"), "--print-tag").stdout.strip().rsplit(":", 1)[1]
        assert labels["org.opencontainers.image.version"] == version
        assert labels["org.opencontainers.image.licenses"].startswith("Apache-2.0 AND ")
        assert re.fullmatch(r"https://\S+", labels["org.opencontainers.image.source"])

        # The fixture stands in for the host's hierarchy, a host folder for
        # the emptyDir (which Kubernetes creates world-writable).
        logs = tmp_path / "log"
        logs.mkdir()
        logs.chmod(0o777)
        port = free_port()
        podman_run = [
            "podman", "run", "--rm", "--name", name, "--read-only", "--cap-drop=all", "--security-opt=no-new-privileges",
            "-p", f"127.0.0.1:{port}:8080", "-v", f"{TESTDATA / 'basic'}:/sys/fs/cgroup:ro",
            "-v", f"{logs}:/var/log/cellwarden",
            # This machine's sandbox cannot raise limits, which podman's
            # defaults would.
            "--ulimit", "nofile=1024:1024", "--ulimit", "nproc=4096:4096", tag]
        # crun refuses hybrid hosts whose unified hierarchy has controllers
        # (here hugetlb); without it in a private mount namespace, it sees v1.
        if os.path.ismount("/sys/fs/cgroup/unified"):
            podman_run = ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                          'umount /sys/fs/cgroup/unified && exec "$@"', "sh", *podman_run]
        with open(tmp_path / "stdout", "wb") as out, open(tmp_path / "stderr", "wb") as err:
            proc = subprocess.Popen(podman_run, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            try:
                def scrape():
                    if proc.poll() is not None:
                        raise AssertionError((tmp_path / "stderr").read_text())
                    try:
                        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=2) as resp:
                            return resp.read().decode()
                    except OSError:
                        return None
                body = wait_for("the container to serve", scrape, timeout=120)
                assert body == (TESTDATA / "basic.expected").read_text()
                proc.send_signal(signal.SIGTERM)
                assert proc.wait(timeout=60) == 0, (tmp_path / "stderr").read_text()
            finally:
                # podman run passes SIGTERM on to the container; killing
                # podman itself would leave the container running.
                if proc.poll() is None:
                    proc.send_signal(signal.SIGTERM)
                    try:
                        proc.wait(timeout=30)
                    except subprocess.TimeoutExpired:
                        run("podman", "rm", "--force", "--time=0", name)
                        proc.kill()
                        proc.wait()
        stdout = (tmp_path / "stdout").read_text()
        assert stdout == "Listening and serving cellwarden on [http://0.0.0.0:8080]\nShutting down server..."
        assert "Server is running on 0.0.0.0:8080" in (logs / "exporter.log").read_text()
    finally:
        run("podman", "rmi", "--force", tag)

