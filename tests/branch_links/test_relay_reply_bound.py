"""A relay reply is held only up to its bound, counted after its content
encoding is undone: a small gzip reply that inflates far beyond it is refused
with a relay-level code, and the memory of the process that read it (a child
of its own, measured there) stays far below what the reply inflates to."""

from __future__ import annotations

import gzip
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent

CHILD = r"""
import gzip, json, resource, sys, zlib
sys.path.insert(0, sys.argv[1])
from linkrelay import FakeRelay, PeerHost, Reply
import app.services.outposttie as ot

inflated_mb, cap_frames = int(sys.argv[2]), int(sys.argv[3])
# a gzip body of `inflated_mb` MB of one JSON text, made chunk by chunk
packer = zlib.compressobj(9, zlib.DEFLATED, 31)
body = [packer.compress(b'{"budget": "1", "pad": "')]
zeros = b"0" * (1 << 20)
for _ in range(inflated_mb):
    body.append(packer.compress(zeros))
body.append(packer.compress(b'"}'))
body.append(packer.flush())
body = b"".join(body)

relay = FakeRelay()
peer = PeerHost("clinic-peer-0001", {})
relay.add_peer("peer-1", "clinic-peer-0001", peer)
target = ot.target_from(peer.identity(relay.host, "peer-1"))
relay.script = lambda request: Reply(200, body, {"Content-Encoding": "gzip"})
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    ot.relay_request(target, method="GET", path="/x")
    code = ""
except ot.LinkError as error:
    code = error.code
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
relay.close()
print(json.dumps({"code": code, "grown_mb": (after - before) / 1024, "sent_kb": len(body) / 1024}))
"""


def read_in_child(inflated_mb):
    env = dict(os.environ, QUORVEL_MOBILE_TEST_INSECURE_WS="1")
    done = subprocess.run([sys.executable, "-c", CHILD, str(HERE), str(inflated_mb), "4"], env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_inflating_reply_is_refused_within_its_bound():
    import app.services.wirebasics as wb

    cap_mb = 4 * wb.MAX_ENCRYPTED_FRAME_BYTES / (1 << 20)
    seen = read_in_child(1024)
    assert seen["code"] == "relay_response_too_large"
    assert seen["sent_kb"] < 2048                       # ~1 MB on the wire, 1 GB inflated
    # what the reply inflates to is never held: the child grew by about the bound, not the gigabyte
    assert seen["grown_mb"] < cap_mb + 64, seen


def test_reply_under_the_bound_is_read_as_before():
    seen = read_in_child(1)
    # a 1 MB reply inflates within the bound: read whole, then refused for having no envelope
    assert seen["code"] == "http_200", seen


def _encoded(text: bytes, encoding: str) -> bytes:
    import zlib

    if encoding == "gzip":
        return gzip.compress(text)
    if encoding == "deflate":
        return zlib.compress(text)
    packer = zlib.compressobj(6, zlib.DEFLATED, -15)     # deflate without its zlib wrapper
    return packer.compress(text) + packer.flush()


@pytest.mark.parametrize("encoding", ["gzip", "deflate", "raw deflate", "identity", ""])
def test_encoded_replies_read_as_sent(ot, relay, encoding):
    """A genuine reply in each accepted encoding reads as its plain form; its code and budget come through."""
    from linkrelay import PeerHost, Reply

    peer = PeerHost("clinic-peer-0001", {})
    relay.add_peer("peer-1", "clinic-peer-0001", peer)
    target = ot.target_from(peer.identity(relay.host, "peer-1"))
    text = json.dumps({"detail": "control_plane_clinic_offline", "budget": 17, "pad": "سن" * 5000}).encode()
    body = text if encoding in ("identity", "") else _encoded(text, encoding)
    header = "deflate" if encoding == "raw deflate" else encoding
    relay.script = lambda request: Reply(503, body, {"Content-Encoding": header} if header else {})
    with pytest.raises(ot.LinkError) as caught:
        ot.relay_request(target, method="GET", path="/x")
    assert (caught.value.code, caught.value.status, caught.value.budget) == ("peer_offline", 503, "17")
    assert relay.requests[-1].headers["accept-encoding"] == "gzip, deflate"


@pytest.mark.parametrize("encoding", ["br", "gzip, gzip", "zstd"])
def test_other_encodings_are_unreachable(ot, relay, encoding):
    from linkrelay import PeerHost, Reply

    peer = PeerHost("clinic-peer-0001", {})
    relay.add_peer("peer-1", "clinic-peer-0001", peer)
    target = ot.target_from(peer.identity(relay.host, "peer-1"))
    relay.script = lambda request: Reply(200, b'{"budget": "4"}', {"Content-Encoding": encoding})
    with pytest.raises(ot.LinkError) as caught:
        ot.relay_request(target, method="GET", path="/x")
    assert caught.value.code == "relay_unreachable"
