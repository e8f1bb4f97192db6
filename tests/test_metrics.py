"""What a scraper receives: content, ordering, formats and compression."""

import gzip
import os
import subprocess
import sys

import pytest

from conftest import ROOT, TESTDATA

TEXT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
PROTO = "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily"


def test_text_exposition_is_exact(service):
    s = service()
    status, headers, body = s.request()
    assert status == 200
    assert headers["content-type"] == TEXT_TYPE + "; escaping=underscores"
    assert "content-encoding" not in headers
    assert body.decode() == (TESTDATA / "basic.expected").read_text()


def test_every_scrape_reads_the_files_afresh(service):
    s = service()
    (s.fixture / "memory" / "memory.usage_in_bytes").write_text("4096\n")
    body = s.request()[2].decode()
    assert 'cgroup_memory_usage_bytes{cgroup="/",controller="memory"} 4096\n' in body


def test_unreadable_files_leave_their_families_out(service):
    s = service(fixture="partial")
    status, _, body = s.request()
    assert status == 200
    assert body.decode() == (
        "# HELP cgroup_cpu_usage_seconds_total Total CPU usage in seconds.\n"
        "# TYPE cgroup_cpu_usage_seconds_total gauge\n"
        'cgroup_cpu_usage_seconds_total{cgroup="/",controller="cpuacct"} 0\n')
    assert s.stdout().endswith(
        "Failed to read memory usage: failed to parse uint from /sys/fs/cgroup/memory/memory.usage_in_bytes: "
        'parsing "-5": invalid syntax\n')
    s.request()
    assert s.stdout().count("Failed to read memory usage:") == 2
    assert "Failed to read blkio stats" not in s.stdout()  # only the grand-total line: no family, no message


def test_all_files_missing_gives_an_empty_exposition(service):
    s = service(fixture=None)
    status, _, body = s.request()
    assert (status, body) == (200, b"")
    out = s.stdout()
    assert "Failed to read CPU usage: open /sys/fs/cgroup/cpuacct/cpuacct.usage: no such file or directory\n" in out
    assert "Failed to read memory usage: open /sys/fs/cgroup/memory/memory.usage_in_bytes: no such file or directory\n" in out
    assert ("Failed to read blkio stats: open /sys/fs/cgroup/blkio/blkio.throttle.io_service_bytes: "
            "no such file or directory\n") in out


def test_duplicate_blkio_lines_fail_the_scrape(service):
    s = service()
    (s.fixture / "blkio" / "blkio.throttle.io_service_bytes").write_text("8:0 Read 1\n8:0 Read 2\n")
    status, headers, body = s.request()
    assert status == 500
    assert headers["content-type"] == "text/plain; charset=utf-8"
    assert headers["x-content-type-options"] == "nosniff"
    assert body.startswith(b"An error has occurred while serving metrics:\n\n") and body.endswith(b"\n")


@pytest.mark.parametrize("accept, content_type", [
    (None, TEXT_TYPE + "; escaping=underscores"),
    ("application/openmetrics-text; version=1.0.0", TEXT_TYPE + "; escaping=underscores"),
    ("text/plain; escaping=allow-utf-8", TEXT_TYPE + "; escaping=allow-utf-8"),
    ("text/plain;version=0.0.4;escaping=bogus", TEXT_TYPE + "; escaping=underscores"),
    (PROTO + "; encoding=delimited", PROTO + "; encoding=delimited; escaping=underscores"),
    (PROTO + "; encoding=text", PROTO + "; encoding=text; escaping=underscores"),
    (PROTO + "; encoding=compact-text", PROTO + "; encoding=compact-text; escaping=underscores"),
    ("text/plain;q=0.5, " + PROTO + ";encoding=delimited;q=0.7;escaping=dots",
     PROTO + "; encoding=delimited; escaping=dots"),
    ("text/plain;version=1.0.0, */*;q=0.1", TEXT_TYPE + "; escaping=underscores"),
])
def test_format_negotiation(service, accept, content_type):
    s = service()
    headers = {"Accept": accept} if accept else {}
    status, got, _ = s.request(headers=headers)
    assert status == 200
    assert got["content-type"] == content_type


@pytest.mark.parametrize("accept_encoding, encoding", [
    (None, None),
    ("", None),
    ("gzip, zstd", "gzip"),
    ("gzip;q=0.5, zstd;q=0.9", "zstd"),
    ("*", None),
    ("gzip;q=0", None),
    ("GZIP", None),
    ("identity;q=0.1, *;q=0.5", None),
    ("identity;q=0, zstd;q=0.1", "zstd"),
    ("br;q=1, ;;;q=x, gzip;q=abc, " + "x" * 5000, "any"),
    ("\xff\xfe;q=1e309, zstd;q=-1", "any"),
])
def test_compression_negotiation_and_bodies_decode(service, accept_encoding, encoding):
    import zstandard
    s = service()
    headers = {"Accept-Encoding": accept_encoding} if accept_encoding is not None else {}
    status, got, body = s.request(headers=headers)
    assert status == 200
    if encoding == "any":
        encoding = got.get("content-encoding")
    assert got.get("content-encoding") == encoding
    if encoding == "gzip":
        body = gzip.decompress(body)
    elif encoding == "zstd":
        body = zstandard.ZstdDecompressor().decompressobj().decompress(body)
    assert body.decode() == (TESTDATA / "basic.expected").read_text()


def test_delimited_protobuf_decodes_with_a_standard_decoder(service, tmp_path):
    subprocess.run(["protoc", f"--proto_path={ROOT / 'platform/prom'}", f"--python_out={tmp_path}", "metrics.proto"],
                   check=True)
    sys.path.insert(0, str(tmp_path))
    try:
        import metrics_pb2
        from google.protobuf.internal.decoder import _DecodeVarint32
    finally:
        sys.path.pop(0)
    s = service()
    _, _, body = s.request(headers={"Accept": PROTO + "; encoding=delimited"})
    families, pos = [], 0
    while pos < len(body):
        size, pos = _DecodeVarint32(body, pos)
        family = metrics_pb2.MetricFamily()
        family.ParseFromString(body[pos:pos + size])
        families.append(family)
        pos += size
    assert [f.name for f in families] == [
        "cgroup_blkio_bytes_total", "cgroup_cpu_usage_seconds_total", "cgroup_memory_usage_bytes"]
    cpu = families[1]
    assert cpu.help == "Total CPU usage in seconds." and cpu.type == metrics_pb2.GAUGE
    assert [(l.name, l.value) for l in cpu.metric[0].label] == [("cgroup", "/"), ("controller", "cpuacct")]
    assert cpu.metric[0].gauge.value == 12.3456789
    assert len(families[0].metric) == 10


@pytest.mark.parametrize("method", ["POST", "HEAD", "PUT"])
def test_every_method_is_served(service, method):
    s = service()
    status, headers, body = s.request(method=method)
    expected = (TESTDATA / "basic.expected").read_bytes()
    assert status == 200
    assert int(headers["content-length"]) == len(expected)
    assert body == (b"" if method == "HEAD" else expected)
