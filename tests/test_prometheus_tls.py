"""A real Prometheus (Debian's package) scrapes the service over https, with
basic_auth and a client certificate, as a fleet configured with one web
configuration file does."""

import crypt

from test_prometheus import Prometheus, expected_samples, needs, plain_build_only, wait_for
from test_tls import PASSWORD, Pki

pytestmark = [plain_build_only, needs("prometheus")]


def test_prometheus_scrapes_over_tls_with_basic_auth(service, tmp_path):
    pki = Pki(tmp_path / "pki")
    s = service(start=False)
    web = s.dir / "web.yml"
    web.write_text(
        "tls_server_config:\n"
        f"  cert_file: {pki.path('server.pem')}\n  key_file: {pki.path('server.key')}\n"
        f"  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: {pki.path('ca.pem')}\n"
        "basic_auth_users:\n"
        f"  prometheus: '{crypt.crypt(PASSWORD, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1024))}'\n")
    s.config_path.write_text(s.config_path.read_text() + f"web_config_file: {web}\n")
    s.start()

    config = f"""
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: cellwarden
    scheme: https
    basic_auth:
      username: prometheus
      password: {PASSWORD}
    tls_config:
      ca_file: {pki.path('ca.pem')}
      cert_file: {pki.path('client.pem')}
      key_file: {pki.path('client.key')}
    static_configs:
      - targets: ["127.0.0.1:{s.port}"]
"""
    with Prometheus(tmp_path, config) as prom:
        wait_for("three scrapes", lambda: prom.query("count_over_time(up[10s]) >= 3"))
        assert {i: v for i, (_, v) in prom.query("up").items()} == {f"127.0.0.1:{s.port}": 1.0}
        assert {i: v for i, (_, v) in prom.query("scrape_samples_scraped").items()} == \
            {f"127.0.0.1:{s.port}": float(len(expected_samples()))}
        active = prom.api("targets", state="active")["activeTargets"]
        assert [(t["scrapeUrl"], t["health"], t["lastError"]) for t in active] == \
            [(f"https://127.0.0.1:{s.port}/metrics", "up", "")]
    assert PASSWORD not in s.log()
