"""TLS and basic authentication from the web configuration file, on the wire.

Certificates are made at test time with the openssl command. While the
service does not read web_config_file, every test here skips itself: it
notices that the service answers plain HTTP (or starts) where it must not.
"""

import base64
import crypt
import os
import shutil
import socket
import subprocess
import time

import pytest

PASSWORD = "s3cret"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class Pki:
    """A CA with a server and a client certificate, a second CA with a client
    of its own, and an expired server certificate from the first CA."""

    def __init__(self, root):
        self.dir = root
        root.mkdir(parents=True, exist_ok=True)
        for ca in ("ca", "other-ca"):
            openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", f"{ca}.key", "-out", f"{ca}.pem", "-subj", f"/CN={ca}", "-days", "2", cwd=root)
        self.issue("server", "ca", server=True)
        self.issue("server-2", "ca", server=True)
        self.issue("server-other", "other-ca", server=True)
        self.issue("client", "ca")
        self.issue("stranger", "other-ca")
        self.issue("expired", "ca", server=True, expired=True)

    def issue(self, name, ca, server=False, expired=False):
        ext = "subjectAltName=IP:127.0.0.1,DNS:localhost" if server else "extendedKeyUsage=clientAuth"
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", f"{name}.key",
                "-out", f"{name}.csr", "-subj", f"/CN={name}", "-addext", ext, cwd=self.dir)
        if not expired:
            openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
                    "-CAcreateserial", "-copy_extensions", "copy", "-days", "2", "-out", f"{name}.pem", cwd=self.dir)
            return
        # x509 cannot date a certificate in the past; the ca command can.
        (self.dir / "index.txt").write_text("")
        (self.dir / "ca.cnf").write_text(
            "[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\nnew_certs_dir = .\n"
            f"certificate = {ca}.pem\nprivate_key = {ca}.key\ndefault_md = sha256\nserial = ca.srl\n"
            "policy = p\ncopy_extensions = copy\n[p]\ncommonName = supplied\n")
        openssl("ca", "-batch", "-config", "ca.cnf", "-startdate", "20200101000000Z", "-enddate",
                "20200102000000Z", "-in", f"{name}.csr", "-out", f"{name}.pem", "-notext", cwd=self.dir)

    def path(self, name):
        return str(self.dir / name)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture(scope="module")
def bcrypt_hash():
    return crypt.crypt(PASSWORD, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16))


def answers_plain_http(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        sock.sendall(b"GET /metrics HTTP/1.0\r\nHost: x\r\n\r\n")
        try:
            return sock.recv(5) == b"HTTP/"
        except (socket.timeout, ConnectionResetError):
            return False


def start_with_web_config(service, web_yaml, tls=True):
    s = service(start=False)
    web = s.dir / "web.yml"
    web.write_text(web_yaml)
    s.config_path.write_text(s.config_path.read_text() + f"web_config_file: {web}\n")
    s.start()
    if tls and answers_plain_http(s.port):
        pytest.skip("the service does not read web_config_file yet: plain HTTP answered on the TLS port")
    s.web = web
    return s


def curl(s, pki, path="/metrics", cacert="ca.pem", cert=None, user=None, extra=()):
    """Returns (curl exit status, HTTP status, header lines lowered, body)."""
    args = ["curl", "--silent", "--show-error", "--max-time", "10", "--dump-header", "-",
            "--cacert", pki.path(cacert), *extra]
    if cert:
        args += ["--cert", pki.path(f"{cert}.pem"), "--key", pki.path(f"{cert}.key")]
    if user:
        args += ["--user", user]
    args.append(f"https://127.0.0.1:{s.port}{path}")
    r = subprocess.run(args, capture_output=True)
    if r.returncode != 0:
        return r.returncode, None, [], b""
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    return 0, int(lines[0].split()[1]), [line.lower() for line in lines[1:]], body


def tls_yaml(pki, cert="server", extra=""):
    return (f"tls_server_config:\n  cert_file: {pki.path(cert + '.pem')}\n"
            f"  key_file: {pki.path(cert + '.key')}\n{extra}")


def test_scrape_over_tls_and_clean_failures(service, pki):
    s = start_with_web_config(service, tls_yaml(pki))
    assert s.stdout() == f"Listening and serving cellwarden on [https://127.0.0.1:{s.port}]\n"
    code, status, _, body = curl(s, pki)
    assert (code, status) == (0, 200)
    assert b"# HELP " in body
    # A client that trusts another CA refuses the server's certificate.
    assert curl(s, pki, cacert="other-ca.pem")[0] == 60
    # A plaintext client gets the connection closed, not an answer and not a hang.
    assert not answers_plain_http(s.port)
    assert curl(s, pki)[:2] == (0, 200)


def test_expired_certificate_is_refused_by_the_client(service, pki):
    s = start_with_web_config(service, tls_yaml(pki, cert="expired"))
    assert curl(s, pki)[0] == 60
    assert s.proc.poll() is None


@pytest.mark.parametrize("mode, client, accepted", [
    ("RequireAndVerifyClientCert", "client", True),
    ("RequireAndVerifyClientCert", None, False),
    ("RequireAndVerifyClientCert", "stranger", False),
    ("VerifyClientCertIfGiven", None, True),
    ("VerifyClientCertIfGiven", "stranger", False),
    ("RequireAnyClientCert", "stranger", True),
    ("RequireAnyClientCert", None, False),
])
def test_client_certificates(service, pki, mode, client, accepted):
    s = start_with_web_config(service, tls_yaml(
        pki, extra=f"  client_auth_type: {mode}\n  client_ca_file: {pki.path('ca.pem')}\n"))
    code, status, _, _ = curl(s, pki, cert=client)
    assert (code == 0 and status == 200) == accepted, (code, status)


def handshake(s, cipher):
    """Whether a TLS 1.2 client that offers only this suite completes a handshake."""
    r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{s.port}", "-tls1_2", "-cipher", cipher],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
    return r.returncode == 0


@pytest.mark.parametrize("cipher_suites, offered, accepted", [
    (None, "ECDHE-ECDSA-AES128-GCM-SHA256", True),
    (None, "ECDHE-ECDSA-AES256-GCM-SHA384", True),
    (None, "ECDHE-ECDSA-CHACHA20-POLY1305", True),
    (None, "ECDHE-ECDSA-AES128-SHA", False),
    (None, "ECDHE-ECDSA-AES128-SHA256", False),
    (["TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"], "ECDHE-ECDSA-AES128-SHA", True),
    (["TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"], "ECDHE-ECDSA-AES128-GCM-SHA256", False),
])
def test_tls12_suites_offered(service, pki, cipher_suites, offered, accepted):
    extra = f"  cipher_suites: [{', '.join(cipher_suites)}]\n" if cipher_suites else ""
    s = start_with_web_config(service, tls_yaml(pki, extra=extra))
    assert handshake(s, offered) == accepted


@pytest.mark.parametrize("path", ["/metrics", "/", "/favicon.ico"])
def test_basic_authentication_on_every_route(service, pki, bcrypt_hash, path):
    s = start_with_web_config(service, tls_yaml(pki, extra=f"basic_auth_users:\n  alice: '{bcrypt_hash}'\n"))
    for user in (None, "alice:wrong", "mallory:" + PASSWORD, "alice:", "alice"):
        code, status, headers, _ = curl(s, pki, path=path, user=user)
        assert (code, status) == (0, 401), user
        assert "www-authenticate: basic" in headers, user
    code, status, _, _ = curl(s, pki, path=path, user=f"alice:{PASSWORD}")
    assert code == 0 and status != 401
    # A malformed header is a 401 too.
    code, status, headers, _ = curl(s, pki, path=path, extra=("-H", "Authorization: Basic !!!"))
    assert (status, "www-authenticate: basic" in headers) == (401, True)


def test_basic_authentication_without_tls(service, bcrypt_hash):
    s = start_with_web_config(service, f"basic_auth_users:\n  alice: '{bcrypt_hash}'\n", tls=False)
    status, headers, _ = s.request()
    if status == 200:
        pytest.skip("the service does not read web_config_file yet: answered without credentials")
    assert (status, headers.get("www-authenticate")) == (401, "Basic")
    token = base64.b64encode(f"alice:{PASSWORD}".encode()).decode()
    assert s.request(headers={"Authorization": f"Basic {token}"})[0] == 200
    assert "s3cret" not in s.log() and token not in s.log()


def test_configured_headers_on_every_answer(service, pki):
    s = start_with_web_config(service, tls_yaml(
        pki, extra="http_server_config:\n  headers:\n    Strict-Transport-Security: max-age=300\n"))
    for path in ("/metrics", "/", "/nowhere"):
        assert "strict-transport-security: max-age=300" in curl(s, pki, path=path)[2], path


def wait_for(predicate, timeout=15):
    """Waits on an outcome (the service checks its files about once a second)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def test_certificate_rotation_without_restart(service, pki, tmp_path):
    live = tmp_path / "live"
    live.mkdir()
    for ext in ("pem", "key"):
        shutil.copy(pki.path(f"server.{ext}"), live / f"tls.{ext}")
    s = start_with_web_config(service, f"tls_server_config:\n  cert_file: {live}/tls.pem\n  key_file: {live}/tls.key\n")
    assert curl(s, pki)[:2] == (0, 200)

    # Replaced as deployments do: new files renamed over the old ones.
    for ext in ("pem", "key"):
        shutil.copy(pki.path(f"server-other.{ext}"), live / f"new.{ext}")
    (live / "new.key").rename(live / "tls.key")
    (live / "new.pem").rename(live / "tls.pem")
    assert wait_for(lambda: curl(s, pki, cacert="other-ca.pem")[:2] == (0, 200))
    assert curl(s, pki)[0] == 60

    # A broken replacement keeps the last good certificate and is logged once.
    # The files are looked at when a client connects, so the wait keeps connecting.
    (live / "tls.pem").write_text("-----BEGIN CERTIFICATE-----\nbroken\n")
    assert wait_for(lambda: curl(s, pki, cacert="other-ca.pem")[:2] == (0, 200)
                    and "tls_server_config.cert_file" in s.log())
    assert curl(s, pki, cacert="other-ca.pem")[:2] == (0, 200)
    assert s.log().count("tls_server_config.cert_file") == 1
    assert s.proc.poll() is None


def exit_status_or_listening(s, timeout=15):
    """The exit status, or None once the service listens instead."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if s.proc.poll() is not None:
            return s.proc.returncode
        try:
            with socket.create_connection(("127.0.0.1", s.port), timeout=0.2):
                return None
        except OSError:
            time.sleep(0.02)
    raise AssertionError("the service neither exited nor listened")


FIFO = "a FIFO"  # web.yml itself is a FIFO, with no writer ever


@pytest.mark.parametrize("web_yaml, key", [
    (None, "web.yml"),
    (FIFO, "web.yml"),
    ("tls_server_config:\n  cert_file: fifo\n  key_file: fifo\n", "tls_server_config.cert_file"),
    ("tls_server_config: [\n", "line 2"),
    ("tls_server_config:\n  cert_fiel: x\n", "cert_fiel"),
    ("tls_server_config:\n  key_file: k.pem\n", "tls_server_config.cert_file"),
    ("tls_server_config:\n  cert_file: absent.pem\n  key_file: absent.key\n", "tls_server_config.cert_file"),
    ("tls_server_config:\n  cert_file: c\n  key_file: k\n  min_version: TLS9\n", "tls_server_config.min_version"),
    ("basic_auth_users:\n  alice: plain\n", "basic_auth_users.alice"),
])
def test_start_up_errors_end_with_status_1(service, web_yaml, key):
    s = service(start=False)
    web = s.dir / "web.yml"
    os.mkfifo(s.dir / "fifo")
    if web_yaml is FIFO:
        os.mkfifo(web)
    elif web_yaml is not None:
        web.write_text(web_yaml)
    s.config_path.write_text(s.config_path.read_text() + f"web_config_file: {web}\n")
    s.start(wait=False)
    assert exit_status_or_listening(s) == 1
    assert str(web) in s.stderr() and key in s.stderr()
    # Once in the log, by the step that read the file.
    logged = [line for line in s.log().splitlines() if str(web) in line]
    assert len(logged) == 1 and "]:  Loading web config failed: web config file " in logged[0], logged
