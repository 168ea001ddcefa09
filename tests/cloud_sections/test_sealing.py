"""The sealing key: its derivation and proof against the host's sealing, its
description in an archive, the archive's source key and moving sealed fields
to the local key."""

import base64
import hashlib
import sys

import pytest
from cryptography.fernet import Fernet


def test_labels_are_fixed_and_shared_with_the_host(sky, crypto):
    assert sky._SEALING_KEY_PREFIX == crypto._KEY_LABEL == b"quorvel-fernet-sealing-v1:"
    assert sky._KEY_ID_PREFIX == b"quorvel-sealing-key-id-v1:"
    assert sky._DPAPI_ENTROPY_PREFIX == b"quorvel-backup-key-transport-v01:"
    assert sky._SEALING_PROBE == "quorvel-sealing-probe"
    assert [len(v) for v in (sky._SEALING_KEY_PREFIX, sky._KEY_ID_PREFIX, sky._DPAPI_ENTROPY_PREFIX,
                             sky._SEALING_PROBE)] == [26, 26, 33, 21]
    assert sky._SEALING_SCHEME == "fernet-sha256-server-secret-v1"
    assert sky._TRANSPORT_DPAPI == "windows-dpapi-service-account-v1"
    assert [name for name, _ in sky._Blob._fields_] == ["cbData", "pbData"]


@pytest.mark.parametrize("jwt, second, used", [
    ("  server-secret-A ", "", "server-secret-A"),
    ("", "second-secret", "second-secret"),
    ("   ", " second-secret ", "second-secret"),
    ("", "", None),
])
def test_local_key_follows_the_server_secret(sky, crypto, secret, jwt, second, used):
    secret(jwt, second)
    key = sky._local_sealing_key()
    if used is None:
        assert key is None
        assert sky.describe_sealing_key() == {"scheme": "fernet-sha256-server-secret-v1", "key_id": ""}
        return
    expected = base64.urlsafe_b64encode(hashlib.sha256(b"quorvel-fernet-sealing-v1:" + used.encode()).digest())
    assert key == expected and len(key) == 44
    assert Fernet(key).decrypt(crypto.seal("x").encode()) == b"x"
    kid = hashlib.sha256(b"quorvel-sealing-key-id-v1:" + key).hexdigest()[:32]
    assert sky._key_id(key) == kid
    # no key transport off Windows
    assert sky.describe_sealing_key() == {"scheme": "fernet-sha256-server-secret-v1", "key_id": kid}


@pytest.mark.parametrize("host_seal", [
    lambda text: "",
    lambda text: Fernet(Fernet.generate_key()).encrypt(text.encode()).decode(),
    lambda text: 1 / 0,
])
def test_local_key_needs_the_hosts_proof(sky, crypto, secret, monkeypatch, host_seal):
    monkeypatch.setattr(crypto, "seal", host_seal)
    assert sky._local_sealing_key() is None
    assert sky.describe_sealing_key()["key_id"] == ""


def test_local_key_without_sealing_module(sky, secret, monkeypatch):
    monkeypatch.setitem(sys.modules, "app.online_booking.crypto", None)
    assert sky._local_sealing_key() is None


def test_dpapi_is_absent_off_windows(sky):
    assert sky._dpapi(b"key", b"entropy", protect=True) is None
    assert sky._dpapi(b"key", b"entropy", protect=False) is None
    with pytest.raises(TypeError):
        sky._dpapi(b"key", b"entropy", True)


def test_entropy_carries_the_edition_tag(sky, edition):
    edition(edition=" pro ")
    assert sky._dpapi_entropy() == b"quorvel-backup-key-transport-v01:PRO"
    edition(edition="")
    assert sky._dpapi_entropy() == b"quorvel-backup-key-transport-v01:"


def _description(sky):
    return sky.describe_sealing_key()


@pytest.mark.parametrize("info, status", [
    (None, "not-in-archive"),
    ([], "not-in-archive"),
    ("text", "not-in-archive"),
    ({"scheme": "fernet-sha256-server-secret-v1", "key_id": ""}, "not-in-archive"),
    ({"scheme": "FERNET-SHA256-SERVER-SECRET-V1", "key_id": "LOCAL"}, "not-in-archive"),
    ({"scheme": "other", "key_id": "LOCAL"}, "not-in-archive"),
    ({"scheme": "fernet-sha256-server-secret-v1", "key_id": "LOCAL"}, "same-key"),
    ({"scheme": "fernet-sha256-server-secret-v1", "key_id": " LOCAL-UPPER "}, "same-key"),
    ({"scheme": "fernet-sha256-server-secret-v1", "key_id": "0" * 32}, "unavailable"),
    # a key id outside ASCII never matches; it does not abort the restore
    ({"scheme": "fernet-sha256-server-secret-v1", "key_id": "مفتاح"}, "unavailable"),
])
def test_source_key_status(sky, secret, info, status):
    local = sky.describe_sealing_key()["key_id"]
    if isinstance(info, dict) and info.get("key_id") == "LOCAL":
        info = dict(info, key_id=local)
    if isinstance(info, dict) and info.get("key_id") == " LOCAL-UPPER ":
        info = dict(info, key_id=f" {local.upper()} ")
    source = sky._SourceKey(info)
    assert source.status == status
    assert source.proves_same_machine is (status == "same-key")
    assert source._fernet is None
    assert source.decrypt("gAAAAtoken") is None


def test_transported_key_reseals_after_a_secret_change(sky, crypto, secret, account_protection):
    token = crypto.seal("connector-secret")
    info = sky.describe_sealing_key()
    assert list(info) == ["scheme", "key_id", "transport"]
    assert info["transport"]["type"] == "windows-dpapi-service-account-v1"
    base64.b64decode(info["transport"]["blob"], validate=True)
    secret("server-secret-B")
    assert crypto.unseal(token) is None
    source = sky._SourceKey(info)
    assert source.status == "transported" and source.proves_same_machine is True
    assert source.decrypt(token) == "connector-secret"
    assert source.decrypt("not a token") is None and source.decrypt("") is None
    row = {"encrypted_secret": token}
    assert sky._transfer_sealed(row, "encrypted_secret", source) == "resealed"
    assert row["encrypted_secret"] != token and crypto.unseal(row["encrypted_secret"]) == "connector-secret"
    # a token that already opens locally is left alone
    assert sky._transfer_sealed(row, "encrypted_secret", source) == "readable"


@pytest.mark.parametrize("spoil", ["line-break", "bad-char", "padding", "other-key", "other-edition", "type"])
def test_transport_that_does_not_verify(sky, secret, account_protection, edition, spoil):
    info = sky.describe_sealing_key()
    blob = info["transport"]["blob"]
    if spoil == "line-break":
        info["transport"]["blob"] = blob[:20] + "\n" + blob[20:]
    elif spoil == "bad-char":
        info["transport"]["blob"] = blob[:-4] + "-_=="
    elif spoil == "padding":
        info["transport"]["blob"] = blob.rstrip("=") + "="
    elif spoil == "other-key":
        other = account_protection(Fernet.generate_key(), sky._dpapi_entropy(), protect=True)
        info["transport"]["blob"] = base64.b64encode(other).decode()
    elif spoil == "other-edition":
        edition(edition="enterprise")
    elif spoil == "type":
        info["transport"]["type"] = "plain"
    secret("server-secret-B")
    assert sky._SourceKey(info).status == "unavailable"


def test_other_server_without_transport_is_unreadable(sky, crypto, secret):
    token = crypto.seal("secret")
    info = sky.describe_sealing_key()
    secret("server-secret-B")
    source = sky._SourceKey(info)
    assert source.status == "unavailable"
    row = {"encrypted_secret": token}
    assert sky._transfer_sealed(row, "encrypted_secret", source) == "unreadable"
    assert row == {"encrypted_secret": token}


@pytest.mark.parametrize("value", [None, "", 0])
def test_empty_field(sky, secret, value):
    row = {"f": value}
    assert sky._transfer_sealed(row, "f", sky._SourceKey(None)) == "empty"
    assert sky._transfer_sealed({}, "f", sky._SourceKey(None)) == "empty"
    assert row == {"f": value}


def test_host_that_cannot_seal_leaves_the_token(sky, crypto, secret, account_protection, monkeypatch):
    token = crypto.seal("secret")
    info = sky.describe_sealing_key()
    secret("server-secret-B")
    source = sky._SourceKey(info)
    monkeypatch.setattr(crypto, "seal", lambda text: "")
    row = {"f": token}
    assert sky._transfer_sealed(row, "f", source) == "unreadable" and row["f"] == token


def test_transfer_passes_errors_on(sky):
    with pytest.raises(AttributeError):
        sky._transfer_sealed(["not", "a", "map"], "f", sky._SourceKey(None))
