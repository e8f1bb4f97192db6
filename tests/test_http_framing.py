"""Request framing on the wire, against a strict parser as the oracle.

For the same bytes the service must split the stream into the requests h11
sees in it, or refuse with 400 and close: anything else lets a proxy in front
and the service disagree on where a request ends, and a second request ride
inside the first one's body. The one deliberate difference: empty lines ahead
of a request line are skipped, where h11 refuses them.
"""

import socket

import h11
import pytest

from conftest import Service

POST = b"POST /metrics HTTP/1.1\r\nHost: x\r\n"
# A second request whose answer names it: the redirect's Location is "/next".
NEXT = b"GET //next HTTP/1.1\r\nHost: x\r\n\r\n"
CHUNKS = b"5\r\nabcde\r\n0\r\n\r\n"

SAME = "same"        # split exactly as h11 does, nothing refused
REFUSED = "refused"  # answers 400 and closes
EITHER = "either"    # whichever: the oracle alone decides

# name, bytes, what the service must do, and (for skipped blank lines) the
# bytes h11 is given instead.
CASES = [
    ("length", POST + b"Content-Length: 5\r\n\r\nabcde" + NEXT, SAME),
    ("length list of one value", POST + b"Content-Length: 5, 5\r\n\r\nabcde" + NEXT, SAME),
    ("length twice, equal", POST + b"Content-Length: 5\r\nContent-Length: 5\r\n\r\nabcde" + NEXT, SAME),
    ("length on GET", b"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" + NEXT, SAME),
    ("HTTP/1.0 with a length", b"POST /metrics HTTP/1.0\r\nContent-Length: 5\r\n\r\nabcde" + NEXT, SAME),
    ("chunked", POST + b"Transfer-Encoding: chunked\r\n\r\n" + CHUNKS + NEXT, SAME),
    ("chunked in capitals", POST + b"Transfer-Encoding: CHUNKED\r\n\r\n" + CHUNKS + NEXT, SAME),
    ("chunked after a tab", POST + b"Transfer-Encoding:\tchunked\r\n\r\n" + CHUNKS + NEXT, SAME),
    ("chunked with no space", POST + b"Transfer-Encoding:chunked\r\n\r\n" + CHUNKS + NEXT, SAME),
    ("chunk extension", POST + b"Transfer-Encoding: chunked\r\n\r\n5;a=b\r\nabcde\r\n0;c\r\n\r\n" + NEXT, SAME),
    ("chunked with trailers", POST + b"Transfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\nX-Trailer: 1\r\n\r\n" + NEXT,
     SAME),
    ("length in the trailers",
     POST + b"Transfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\nContent-Length: 9\r\n\r\n" + NEXT, EITHER),
    ("host with port", b"GET /metrics HTTP/1.1\r\nHost: example.org:9100\r\n\r\n" + NEXT, SAME),
    ("host IPv6 literal", b"GET /metrics HTTP/1.1\r\nHost: [::1]:9100\r\n\r\n" + NEXT, SAME),
    ("host empty", b"GET /metrics HTTP/1.1\r\nHost:\r\n\r\n" + NEXT, SAME),
    ("host escaped", b"GET /metrics HTTP/1.1\r\nHost: a%2Db.example\r\n\r\n" + NEXT, SAME),

    # A body framed by a coding the service cannot end.
    ("gzip", POST + b"Transfer-Encoding: gzip\r\n\r\n" + NEXT, REFUSED),
    ("identity", POST + b"Transfer-Encoding: identity\r\n\r\n" + NEXT, REFUSED),
    ("chunked then identity", POST + b"Transfer-Encoding: chunked, identity\r\n\r\n" + CHUNKS + NEXT, REFUSED),
    ("gzip with a length", POST + b"Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nabcde" + NEXT, REFUSED),
    ("length with gzip", POST + b"Content-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\nabcde" + NEXT, REFUSED),
    ("gzip then chunked", POST + b"Transfer-Encoding: gzip, chunked\r\n\r\n" + CHUNKS + NEXT, REFUSED),
    ("HTTP/1.0 chunked", b"POST /metrics HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + CHUNKS + NEXT, REFUSED),
    ("HTTP/1.0 keep-alive chunked",
     b"POST /metrics HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" + CHUNKS + NEXT,
     REFUSED),

    # Request smuggling: length against chunked, and chunked written so that
    # one parser sees it and another does not.
    ("CL.TE", POST + b"Content-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nG" + NEXT, REFUSED),
    ("TE.CL", POST + b"Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n22\r\n" + NEXT + b"\r\n0\r\n\r\n",
     REFUSED),
    ("xchunked", POST + b"Transfer-Encoding: xchunked\r\n\r\n" + CHUNKS + NEXT, REFUSED),
    ("space before the colon", POST + b"Transfer-Encoding : chunked\r\n\r\n" + CHUNKS + NEXT, REFUSED),
    ("vertical tab", POST + b"Transfer-Encoding:\x0bchunked\r\n\r\n" + CHUNKS + NEXT, REFUSED),
    ("empty coding", POST + b"Transfer-Encoding: \r\nContent-Length: 5\r\n\r\nabcde" + NEXT, REFUSED),
    ("chunked twice", POST + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + CHUNKS + NEXT,
     REFUSED),
    ("chunked then another", POST + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: x\r\n\r\n" + CHUNKS + NEXT,
     REFUSED),
    ("another then chunked", POST + b"Transfer-Encoding: x\r\nTransfer-Encoding: chunked\r\n\r\n" + CHUNKS + NEXT,
     REFUSED),
    ("coding folded onto a second line",
     POST + b"Transfer-Encoding: chunked\r\n , identity\r\n\r\n" + CHUNKS + NEXT, REFUSED),
    ("chunked hidden in a folded field", POST + b"X: y\r\n Transfer-Encoding: chunked\r\n\r\n" + CHUNKS + NEXT,
     EITHER),
    ("chunked after a bare LF", POST + b"X: y\nTransfer-Encoding: chunked\r\n\r\n" + CHUNKS + NEXT, EITHER),
    ("length with a sign", POST + b"Content-Length: +5\r\n\r\nabcde" + NEXT, REFUSED),
    ("length negative", POST + b"Content-Length: -1\r\n\r\n" + NEXT, REFUSED),
    ("length in hex", POST + b"Content-Length: 0x5\r\n\r\nabcde" + NEXT, REFUSED),
    ("two lengths", POST + b"Content-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef" + NEXT, REFUSED),
    ("length list of two values", POST + b"Content-Length: 5, 6\r\n\r\nabcdef" + NEXT, REFUSED),
    ("length with a space inside", POST + b"Content-Length: 5 5\r\n\r\nabcde" + NEXT, REFUSED),
    ("length with leading zeros", POST + b"Content-Length: 005\r\n\r\nabcde" + NEXT, EITHER),
    ("length folded", POST + b"Content-Length: 5\r\n 6\r\n\r\nabcdef" + NEXT, EITHER),
    ("chunk size with a space", POST + b"Transfer-Encoding: chunked\r\n\r\n5 \r\nabcde\r\n0\r\n\r\n" + NEXT, EITHER),
    ("chunk extension after a space",
     POST + b"Transfer-Encoding: chunked\r\n\r\n5 ;a=b\r\nabcde\r\n0\r\n\r\n" + NEXT, EITHER),
    ("chunk size with a sign", POST + b"Transfer-Encoding: chunked\r\n\r\n+5\r\nabcde\r\n0\r\n\r\n" + NEXT, REFUSED),
    ("chunk size in 0x form", POST + b"Transfer-Encoding: chunked\r\n\r\n0x5\r\nabcde\r\n0\r\n\r\n" + NEXT, REFUSED),
    ("chunk size overflowing",
     POST + b"Transfer-Encoding: chunked\r\n\r\n10000000000000005\r\nabcde\r\n0\r\n\r\n" + NEXT, REFUSED),
    ("chunk longer than its size", POST + b"Transfer-Encoding: chunked\r\n\r\n3\r\nabcde\r\n0\r\n\r\n" + NEXT,
     REFUSED),
    ("chunk data without CRLF", POST + b"Transfer-Encoding: chunked\r\n\r\n5\r\nabcde0\r\n\r\n" + NEXT, REFUSED),
    ("chunk lines with bare LF", POST + b"Transfer-Encoding: chunked\r\n\r\n5\nabcde\n0\n\n" + NEXT, EITHER),
    ("bare LF line ends", b"POST /metrics HTTP/1.1\nHost: x\nContent-Length: 5\n\nabcde" + NEXT, EITHER),
    ("bare CR in a field", POST + b"X: a\rContent-Length: 5\r\n\r\nabcde" + NEXT, EITHER),
    ("NUL in a field", POST + b"X: a\x00b\r\nContent-Length: 5\r\n\r\nabcde" + NEXT, EITHER),
    ("space ahead of the first field", b"POST /metrics HTTP/1.1\r\n Content-Length: 5\r\nHost: x\r\n\r\nabcde" + NEXT,
     EITHER),

    # Host must name one host, by the URI syntax.
    ("host with a space", b"GET /metrics HTTP/1.1\r\nHost: a b\r\n\r\n" + NEXT, REFUSED),
    ("host with user info", b"GET /metrics HTTP/1.1\r\nHost: user@x\r\n\r\n" + NEXT, REFUSED),
    ("host folded onto a second line", b"GET /metrics HTTP/1.1\r\nHost: x\r\n y\r\n\r\n" + NEXT, REFUSED),
    ("host twice", b"GET /metrics HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n" + NEXT, REFUSED),
    ("host with a path", b"GET /metrics HTTP/1.1\r\nHost: x/y\r\n\r\n" + NEXT, REFUSED),
    ("host with a bad port", b"GET /metrics HTTP/1.1\r\nHost: x:y\r\n\r\n" + NEXT, REFUSED),
    ("host with an open bracket", b"GET /metrics HTTP/1.1\r\nHost: [::1\r\n\r\n" + NEXT, REFUSED),
    ("host on HTTP/1.0", b"GET /metrics HTTP/1.0\r\nHost: a b\r\n\r\n", REFUSED),

    ("blank line ahead", b"\r\nGET /metrics HTTP/1.1\r\nHost: x\r\n\r\n" + NEXT, SAME,
     b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n" + NEXT),
    ("blank lines between requests", POST + b"Content-Length: 2\r\n\r\nab\r\n\r\n" + NEXT, SAME,
     POST + b"Content-Length: 2\r\n\r\nab" + NEXT),
]


def h11_split(data):
    """The targets of the requests h11, as a server, reads whole from data."""
    conn = h11.Connection(h11.SERVER)
    conn.receive_data(data)
    targets = []
    target = None
    while True:
        try:
            event = conn.next_event()
        except h11.RemoteProtocolError:
            return targets
        if event is h11.NEED_DATA:
            return targets
        if isinstance(event, h11.Request):
            target = event.target.decode()
        elif isinstance(event, h11.EndOfMessage):
            targets.append(target)
            conn.send(h11.Response(status_code=200, headers=[("Content-Length", "0")]))
            conn.send(h11.EndOfMessage())
            if conn.our_state is not h11.DONE or conn.their_state is not h11.DONE:
                return targets  # the connection ends here
            conn.start_next_cycle()


def answer_for(target):
    """What the service answers a request for target: (status, Location)."""
    path = target.split("?")[0]
    if path == "/metrics":
        return 200, None
    if path.startswith("//"):
        return 301, target[1:]
    return 404, None


def exchange(port, data):
    """Sends data, half-closes, and reads every answer up to the close: (status, Location, Connection)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(data)
        sock.shutdown(socket.SHUT_WR)
        received = b""
        while chunk := sock.recv(65536):
            received += chunk
    answers = []
    while received:
        head, sep, rest = received.partition(b"\r\n\r\n")
        assert sep, f"answer cut short: {received[:200]!r}"
        lines = head.decode("latin-1").split("\r\n")
        fields = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
        status = int(lines[0].split()[1])
        answers.append((status, fields.get("location"), fields.get("connection")))
        received = rest[int(fields["content-length"]):]
    return answers


@pytest.fixture(scope="module")
def port(tmp_path_factory):
    """One service for the whole table: every case is a connection of its own."""
    s = Service(tmp_path_factory.mktemp("framing"))
    try:
        yield s.start().port
    finally:
        s.close()


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_framing_agrees_with_a_strict_parser(port, case):
    name, data, must = case[:3]
    oracle = case[3] if len(case) > 3 else data
    want = [answer_for(t) for t in h11_split(oracle)]
    answers = exchange(port, data)
    got = [(status, location) for status, location, _ in answers]
    refused = bool(got) and got[-1][0] == 400
    if refused:
        assert answers[-1][2] == "close"
        got = got[:-1]
    assert 400 not in [status for status, _ in got]
    if must == SAME:
        assert not refused and got == want
    elif must == REFUSED:
        assert refused and got == want[:len(got)]
    else:
        assert got == (want[:len(got)] if refused else want)


def test_a_request_smuggled_behind_gzip_is_never_answered(port):
    # Once answered 200, then 404 for the smuggled request.
    data = (b"POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
            b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n")
    assert exchange(port, data) == [(400, None, "close")]


@pytest.mark.parametrize("data, status", [
    (b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", 414),
    (b"GET /metrics HTTP/1.1\r\nHost: x\r\nX: " + b"b" * 9000 + b"\r\n\r\n", 431),
    (b"\r\n" * 10 + b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200),
    (b"\r\n" * 11 + b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 400),
], ids=["target over 8 KiB", "field over 8 KiB",
        "ten blank lines", "eleven blank lines"])
def test_limits_ahead_of_and_in_the_head(port, data, status):
    assert [a[0] for a in exchange(port, data)] == [status]
