"""OpenMetrics text behind the openmetrics key, checked with the Python
client library's own OpenMetrics parser."""

import gzip

import pytest

from conftest import TESTDATA

TEXT_TYPE = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"
OPENMETRICS_TYPE = "application/openmetrics-text; version=1.0.0; charset=utf-8; escaping=underscores"
# What Prometheus 2.42 (Debian 12) sends with every scrape.
PROMETHEUS_ACCEPT = ("application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
                     "text/plain;version=0.0.4;q=0.5,*/*;q=0.1")


def openmetrics_service(service):
    s = service(start=False)
    with open(s.config_path, "a") as f:
        f.write("openmetrics: true\n")
    return s.start()


def samples_of(families):
    return sorted((s.name, sorted(s.labels.items()), s.value) for f in families for s in f.samples)


def test_openmetrics_body_parses_and_holds_the_text_samples(service):
    from prometheus_client.openmetrics.parser import text_string_to_metric_families as parse_openmetrics
    from prometheus_client.parser import text_string_to_metric_families as parse_text
    import zstandard

    s = openmetrics_service(service)
    status, headers, body = s.request(headers={"Accept": PROMETHEUS_ACCEPT})
    assert (status, headers["content-type"]) == (200, OPENMETRICS_TYPE)
    assert "content-encoding" not in headers
    text = body.decode()
    assert text == (TESTDATA / "basic.openmetrics").read_text()

    families = list(parse_openmetrics(text))
    # The two usage families named with _total are typed unknown, so that
    # their samples keep their names; the memory gauge announces its unit.
    assert [(f.name, f.type, f.unit) for f in families] == [
        ("cgroup_blkio_bytes_total", "unknown", ""),
        ("cgroup_cpu_usage_seconds_total", "unknown", ""),
        ("cgroup_memory_usage_bytes", "gauge", "bytes"),
    ]
    golden = (TESTDATA / "basic.expected").read_text()
    assert samples_of(families) == samples_of(parse_text(golden))

    for encoding, decompress in (("gzip", gzip.decompress),
                                 ("zstd", lambda b: zstandard.ZstdDecompressor().decompressobj().decompress(b))):
        status, headers, packed = s.request(headers={"Accept": PROMETHEUS_ACCEPT, "Accept-Encoding": encoding})
        assert (status, headers["content-type"], headers["content-encoding"]) == (200, OPENMETRICS_TYPE, encoding)
        assert decompress(packed) == body

    # The draft version is answered as such; clients that do not ask get the text format.
    _, headers, draft = s.request(headers={"Accept": "application/openmetrics-text; version=0.0.1"})
    assert headers["content-type"] == OPENMETRICS_TYPE.replace("1.0.0", "0.0.1") and draft == body
    for accept in (None, "text/plain;version=0.0.4", "application/openmetrics-text;version=2.0.0"):
        _, headers, plain = s.request(headers={"Accept": accept} if accept else {})
        assert (headers["content-type"], plain.decode()) == (TEXT_TYPE, golden), accept


@pytest.mark.parametrize("accept", [
    PROMETHEUS_ACCEPT,
    "application/openmetrics-text; version=0.0.1",
    "application/openmetrics-text",
])
def test_without_the_key_openmetrics_requests_get_the_text_unchanged(service, accept):
    s = service()
    status, headers, body = s.request(headers={"Accept": accept})
    assert (status, headers["content-type"]) == (200, TEXT_TYPE)
    assert body == (TESTDATA / "basic.expected").read_bytes()
