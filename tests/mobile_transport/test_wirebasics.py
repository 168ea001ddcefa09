import base64
import json
import random

import pytest
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey

import app.services.wirebasics as wb

MAX = 2097152


def b64(raw: bytes) -> str:
    return base64.urlsafe_b64encode(raw).decode().rstrip("=")


def code_of(call):
    with pytest.raises(ValueError) as info:
        call()
    return str(info.value)


@pytest.fixture(scope="module")
def server():
    private, public = wb.generate_x25519_keypair()
    return {"private": private, "public": public, "key_id": wb.key_id_for_public(public)}


def seal(server, payload=None, clinic_id="clinic-1", request_id="req-000000000001"):
    return wb.client_encrypt_request(server_public_key=server["public"], clinic_id=clinic_id, request_id=request_id,
                                     payload={"q": 1} if payload is None else payload)


def open_request(server, envelope, clinic_id="clinic-1"):
    return wb.server_decrypt_request(server_private_key=server["private"], expected_clinic_id=clinic_id,
                                     envelope=envelope)


def test_constants():
    assert (wb.TRANSPORT_PROTOCOL_VERSION, wb.TRANSPORT_CRYPTO_SUITE, wb.MAX_ENCRYPTED_FRAME_BYTES) == (
        1, "X25519-HKDF-SHA256-AES256GCM", MAX)
    assert wb._TRANSPORT_LABEL == "quorvel-mobile"
    assert wb._REQUEST_ID_RE.pattern == "^[A-Za-z0-9._:-]{12,128}$"


def interpreter_b64(text):
    stripped = text.strip()
    return base64.urlsafe_b64decode((stripped + "=" * (-len(stripped) % 4)).encode("ascii"))


@pytest.mark.parametrize("text", ["QQ", "QUI", "QUJD", " \tQUJD\u00a0\n", "Q+/_-A", "QU*JD", "QU JD", "QQ=", "QQ==",
                                  "QQ=X", "Q=Q", "QUJDR", "Q", "====", "QUJD=", "é", "QQ\u0661", "QR", "QUL", "-_+/"])
def test_b64_decode_follows_the_interpreter(text):
    stripped = text.strip()
    try:
        expected = base64.urlsafe_b64decode((stripped + "=" * (-len(stripped) % 4)).encode("ascii"))
    except ValueError as exc:
        with pytest.raises(ValueError) as info:
            wb.b64u_decode(text)
        assert str(info.value) == "mobile_transport_b64_invalid"
        assert type(info.value.__cause__) is type(exc)
    else:
        assert wb.b64u_decode(text) == expected


def test_b64_decode_matches_the_interpreter_on_random_texts():
    rng = random.Random(7)
    alphabet = "AZaz09-_+/= *\u00e9"
    for _ in range(3000):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(1, 14)))
        try:
            expected = interpreter_b64(text)
        except ValueError:
            expected = None
        if text.strip() and expected is None:
            assert code_of(lambda: wb.b64u_decode(text)) == "mobile_transport_b64_invalid", text
        elif text.strip():
            assert wb.b64u_decode(text) == expected, text


@pytest.mark.parametrize("value", ["", "  \n", None, 0, False, []])
def test_b64_decode_of_nothing_is_required(value):
    assert code_of(lambda: wb.b64u_decode(value)) == "mobile_transport_b64_required"


@pytest.mark.parametrize("raw", [b"", b"\x00", b"\xff\xfe", bytes(range(256))])
def test_b64_encode_round_trip(raw):
    text = wb.b64u_encode(raw)
    assert text == b64(raw) and "=" not in text
    if raw:
        assert wb.b64u_decode(text) == raw


def test_generated_pair_and_key_id():
    private, public = wb.generate_x25519_keypair()
    assert len(private) == len(public) == 43
    assert wb.public_key_from_private(private) == public
    assert wb.public_key_from_private(f"  {private}\n") == public
    key_id = wb.key_id_for_public(public)
    assert len(key_id) == 20 and key_id == key_id.lower() and int(key_id, 16) >= 0
    assert wb.key_id_for_public(f" {public} ") == key_id
    assert isinstance(wb._private(private), X25519PrivateKey)
    assert isinstance(wb._public(public), X25519PublicKey)


# RFC 7748, section 6.1
RFC7748 = [
    ("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
     "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"),
    ("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
     "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"),
]


def test_rfc7748_keys():
    (alice, alice_pub), (bob, bob_pub) = [(b64(bytes.fromhex(a)), b64(bytes.fromhex(b))) for a, b in RFC7748]
    assert wb.public_key_from_private(alice) == alice_pub
    assert wb.public_key_from_private(bob) == bob_pub
    shared = wb._private(alice).exchange(wb._public(bob_pub))
    assert shared.hex() == "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"


@pytest.mark.parametrize("size", [31, 33, 1])
def test_wrong_key_lengths(size):
    text = b64(b"\x01" * size)
    assert code_of(lambda: wb.public_key_from_private(text)) == "mobile_transport_private_key_invalid"
    assert code_of(lambda: wb._private(text)) == "mobile_transport_private_key_invalid"
    assert code_of(lambda: wb.key_id_for_public(text)) == "mobile_transport_public_key_invalid"
    assert code_of(lambda: wb._public(text)) == "mobile_transport_public_key_invalid"


def test_all_zero_peer_key_is_refused(server):
    zero = b64(bytes(32))
    with pytest.raises(ValueError) as info:
        wb.client_encrypt_request(server_public_key=zero, clinic_id="c", request_id="req-000000000001", payload={})
    assert not str(info.value).startswith("mobile_transport_")
    envelope = dict(seal(server)[1], ephemeral_public_key=zero)
    with pytest.raises(ValueError) as info:
        open_request(server, envelope)
    assert not str(info.value).startswith("mobile_transport_")


@pytest.mark.parametrize("value,expected", [
    ("a" * 12, "a" * 12), ("Z" * 128, "Z" * 128), ("  req.id_1:2-3  ", "req.id_1:2-3"), ("x" * 11, None),
    ("x" * 129, None), ("req id 00000", None), ("req/00000000", None), ("", None), (None, None),
    ("réq000000000", None), ("req000000000\n", "req000000000"), (123456789012, "123456789012"),
])
def test_request_ids(value, expected):
    if expected is None:
        assert code_of(lambda: wb._validate_request_id(value)) == "mobile_transport_request_id_invalid"
    else:
        assert wb._validate_request_id(value) == expected


@pytest.mark.parametrize("value", [
    {"b": 1, "a": [1, 2.5, -0.0, 1e100, 1.0000000000000002, None, True, False]},
    {"é": "ü\u00a0€😀", "q": "\"\\/\b\f\n\r\t\u0000\u001f\u007f\u2028"},
    {"n": {"z": {"y": [], "x": {}}}, "": ""}, [1, "a"], "text", 7,
])
def test_json_bytes_is_canonical(value):
    expected = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    assert wb._json_bytes(value) == expected


def test_json_bytes_passes_serializer_errors():
    with pytest.raises(TypeError):
        wb._json_bytes({"x": object()})
    with pytest.raises(ValueError):
        wb._json_bytes({1: "\ud800"})  # a lone surrogate cannot be UTF-8


def test_aad_and_key_match_the_vectors(vectors):
    for v in vectors:
        header = dict(clinic_id=v["clinic_id"], request_id=v["request_id"], key_id=v["key_id"])
        assert wb._aad(direction="request", ephemeral_public_key=v["ephemeral_public_key"], **header) == \
            wb.b64u_decode(v["aad_request"])
        assert wb._aad(direction="response", ephemeral_public_key=v["ephemeral_public_key"], **header) == \
            wb.b64u_decode(v["aad_response"])
        secret = wb.b64u_decode(v["shared_secret"])
        for direction in ("request", "response"):
            assert wb._derive_key(secret, direction=direction, **header) == wb.b64u_decode(v[f"key_{direction}"])


def test_vectors_open_in_the_module(vectors):
    for v in vectors:
        assert wb.key_id_for_public(v["server_public_key"]) == v["key_id"]
        assert wb.server_decrypt_request(server_private_key=v["server_private_key"], expected_clinic_id=v["clinic_id"],
                                         envelope=v["request"]) == v["payload"]
        assert wb.client_decrypt_response(client_ephemeral_private_key=v["ephemeral_private_key"],
                                          server_public_key=v["server_public_key"], request_envelope=v["request"],
                                          response_envelope=v["response"]) == v["answer"]


def test_aad_and_key_bind_every_input():
    base = dict(direction="request", clinic_id="c", request_id="req-000000000001", key_id="k", ephemeral_public_key="e")
    seen = {wb._aad(**base)}
    for name in base:
        seen.add(wb._aad(**dict(base, **{name: base[name] + "x" if name != "request_id" else "req-000000000002"})))
    assert len(seen) == 6 and wb._aad(**base) == wb._aad(**base)
    assert code_of(lambda: wb._aad(**dict(base, request_id="short"))) == "mobile_transport_request_id_invalid"
    secret = bytes(range(32))
    keys = {wb._derive_key(secret, clinic_id="c", key_id="k", request_id="r", direction=d) for d in ("request", "response")}
    assert len(keys) == 2 and all(len(k) == 32 for k in keys)
    with pytest.raises(TypeError):
        wb._aad("request", "c", "req-000000000001", "k", "e")


def test_round_trip_module_and_rendition(server, plain):
    payload = {"path": "/x", "text": "é\n", "n": [1, 2.5]}
    eph, request = seal(server, payload)
    assert list(request) == ["v", "clinic_id", "request_id", "key_id", "ephemeral_public_key", "nonce", "ciphertext"]
    assert plain.server_open(server["private"], request) == payload
    response = plain.server_seal(server["private"], request, {"ok": True})
    assert wb.client_decrypt_response(client_ephemeral_private_key=eph, server_public_key=server["public"],
                                      request_envelope=request, response_envelope=response) == {"ok": True}
    eph2, request2 = plain.client_seal(server["public"], "clinic-1", "req-000000000002", payload)
    assert open_request(server, request2) == payload
    response2 = wb.server_encrypt_response(server_private_key=server["private"], request_envelope=request2,
                                           payload={"answer": "ü"})
    assert plain.client_open(eph2, server["public"], request2, response2) == {"answer": "ü"}


def test_two_sealings_differ(server):
    (_, a), (_, b) = seal(server), seal(server)
    assert all(a[k] != b[k] for k in ("ephemeral_public_key", "nonce", "ciphertext"))
    assert len(wb.b64u_decode(a["nonce"])) == 12


def test_wrong_direction_fails_authentication(server):
    eph, request = seal(server)
    with pytest.raises(InvalidTag):
        wb.client_decrypt_response(client_ephemeral_private_key=eph, server_public_key=server["public"],
                                   request_envelope=request, response_envelope=request)
    response = wb.server_encrypt_response(server_private_key=server["private"], request_envelope=request, payload={})
    with pytest.raises(InvalidTag):
        open_request(server, response)


@pytest.mark.parametrize("v,ok", [(1, True), ("1", True), (" 1 ", True), (True, True), (1.9, True), (None, False),
                                  (2, False), (0, False), ("", False), ([], False), ("0", False)])
def test_version_readings(server, v, ok):
    envelope = dict(seal(server)[1], v=v)
    if ok:
        assert open_request(server, envelope) == {"q": 1}
    else:
        assert code_of(lambda: open_request(server, envelope)) == "mobile_transport_version_invalid"


def test_unreadable_version_is_the_conversion_error(server):
    envelope = dict(seal(server)[1], v="one")
    with pytest.raises(ValueError) as info:
        open_request(server, envelope)
    assert not str(info.value).startswith("mobile_transport_")
    envelope = seal(server)[1]
    del envelope["v"]
    assert code_of(lambda: open_request(server, envelope)) == "mobile_transport_version_invalid"


def test_clinic_checks(server):
    _, request = seal(server)
    assert code_of(lambda: open_request(server, request, "clinic-2")) == "mobile_transport_wrong_clinic"
    missing = {k: v for k, v in request.items() if k != "clinic_id"}
    assert code_of(lambda: open_request(server, missing, "")) == "mobile_transport_wrong_clinic"
    assert open_request(server, dict(request, clinic_id=" clinic-1 "), " clinic-1\n") == {"q": 1}
    _, untrimmed = seal(server, clinic_id=" clinic-1 ")
    with pytest.raises(InvalidTag):
        open_request(server, untrimmed)


def test_old_key_is_refused_before_decryption(server):
    old_private, old_public = wb.generate_x25519_keypair()
    _, request = wb.client_encrypt_request(server_public_key=old_public, clinic_id="clinic-1",
                                           request_id="req-000000000001", payload={})
    request["ciphertext"] = "!!"  # never reached
    assert code_of(lambda: open_request(server, request)) == "mobile_transport_key_id_invalid"
    assert code_of(lambda: wb.server_encrypt_response(server_private_key=server["private"], request_envelope=request,
                                                      payload={})) == "mobile_transport_key_id_invalid"


@pytest.mark.parametrize("member,value,code", [
    ("nonce", None, "mobile_transport_b64_required"),
    ("nonce", 16, "mobile_transport_envelope_invalid"),
    ("ciphertext", "", "mobile_transport_b64_required"),
    ("ciphertext", MAX + 33, "mobile_transport_envelope_invalid"),
    ("request_id", "bad", "mobile_transport_request_id_invalid"),
    ("ephemeral_public_key", 31, "mobile_transport_public_key_invalid"),
])
def test_envelope_refusals(server, member, value, code):
    if isinstance(value, int):  # a base64url text of that many bytes
        value = b64(bytes(value))
    envelope = dict(seal(server)[1], **{member: value})
    assert code_of(lambda: open_request(server, envelope)) == code


def test_ciphertext_size_bound(server, plain):
    # 2097168 plaintext bytes give a ciphertext of exactly 2097184: past the size check, refused after opening
    payload = {"a": "x" * (MAX + 16 - len('{"a":""}'))}
    _, envelope = plain.client_seal(server["public"], "clinic-1", "req-000000000001", payload)
    assert len(wb.b64u_decode(envelope["ciphertext"])) == MAX + 32
    assert code_of(lambda: open_request(server, envelope)) == "mobile_transport_plaintext_too_large"
    exact = {"a": "x" * (MAX - len('{"a":""}'))}
    _, envelope = plain.client_seal(server["public"], "clinic-1", "req-000000000001", exact)
    assert open_request(server, envelope) == exact


def test_plaintext_bound_when_sealing(server):
    exact = {"a": "x" * (MAX - len('{"a":""}'))}
    eph, request = seal(server, exact)
    over = {"a": exact["a"] + "x"}
    assert code_of(lambda: seal(server, over)) == "mobile_transport_plaintext_too_large"
    assert code_of(lambda: wb.server_encrypt_response(server_private_key=server["private"], request_envelope=request,
                                                      payload=over)) == "mobile_transport_plaintext_too_large"
    response = wb.server_encrypt_response(server_private_key=server["private"], request_envelope=request, payload=exact)
    assert wb.client_decrypt_response(client_ephemeral_private_key=eph, server_public_key=server["public"],
                                      request_envelope=request, response_envelope=response) == exact


def test_non_object_payloads(server, plain):
    _, request = plain.client_seal(server["public"], "clinic-1", "req-000000000001", [1, 2])
    assert code_of(lambda: open_request(server, request)) == "mobile_transport_payload_invalid"
    eph, request = seal(server)
    response = plain.server_seal(server["private"], request, [1, 2])
    assert code_of(lambda: wb.client_decrypt_response(
        client_ephemeral_private_key=eph, server_public_key=server["public"], request_envelope=request,
        response_envelope=response)) == "mobile_transport_response_invalid"


@pytest.mark.parametrize("member,value", [("request_id", "req-000000000009"), ("clinic_id", "clinic-1 "),
                                          ("key_id", None), ("ephemeral_public_key", "x")])
def test_response_binding_is_checked_before_key_work(server, member, value):
    eph, request = seal(server)
    response = dict(wb.server_encrypt_response(server_private_key=server["private"], request_envelope=request,
                                               payload={}), **{member: value})
    assert code_of(lambda: wb.client_decrypt_response(
        client_ephemeral_private_key="not a key", server_public_key="nor this", request_envelope=request,
        response_envelope=response)) == "mobile_transport_response_binding_invalid"


def test_absent_member_equals_empty_one(server):
    eph, request = seal(server)
    response = wb.server_encrypt_response(server_private_key=server["private"], request_envelope=request, payload={})
    request = dict(request, extra_empty="")
    del response["v"]
    assert wb.client_decrypt_response(client_ephemeral_private_key=eph, server_public_key=server["public"],
                                      request_envelope=request, response_envelope=response) == {}


def test_envelope_functions_take_keywords_only(server):
    with pytest.raises(TypeError):
        wb.client_encrypt_request(server["public"], "c", "req-000000000001", {})
    with pytest.raises(TypeError):
        wb.server_decrypt_request(server["private"], "c", {})
