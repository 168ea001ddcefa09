"""The worker bundle: manifest, the module with inlined page assets, and the upload metadata."""

import json

import pytest

MARKER = "/* @qv-page-assets */ null"


def test_module_with_assets_inlined(pw, bundle):
    bundle(files={"page/index.html": "<script>x</script>\r\n<b>عيادة</b>\rend\n", "page/app.css": "p{}"})
    module = pw.build_worker_module()
    head = "const PAGES = "
    assert module.startswith(head) and MARKER not in module
    literal = module[len(head):module.index(";\nexport class")]
    assert "</" not in literal and "<\\/script>" in literal
    assert literal.isascii() and "\\u0639" in literal and "\\r" not in literal
    assert list(json.loads(literal)) == ["index.html", "app.css"]
    assert json.loads(literal)["index.html"] == "<script>x</script>\n<b>عيادة</b>\nend\n"


@pytest.mark.parametrize("program", ["export default {};", MARKER + MARKER, MARKER + "\n" + MARKER])
def test_marker_must_occur_once(pw, bundle, program):
    bundle(program=program)
    with pytest.raises(RuntimeError, match="^worker bundle marker missing$"):
        pw.build_worker_module()


def test_empty_assets_and_crlf_module(pw, bundle):
    bundle(program="a\r\nb = " + MARKER + ";\r\n", page_assets={})
    assert pw.build_worker_module() == "a\nb = {};\n"


def test_bundle_is_read_at_every_call(pw, bundle):
    assert pw.bundled_worker_version() == "1.4.0"
    bundle(worker_version="1.5.0")
    assert pw.bundled_worker_version() == "1.5.0"


@pytest.mark.parametrize("version, text", [(..., ""), (None, ""), ("", ""), (0, ""), (7, "7"), ("2.0", "2.0")])
def test_bundled_worker_version(pw, bundle, version, text):
    bundle(worker_version=version)
    assert pw.bundled_worker_version() == text


def test_missing_bundle_fails_only_the_call(pw, tmp_path, monkeypatch):
    monkeypatch.setattr(pw, "BUNDLE_DIR", tmp_path / "none")
    with pytest.raises(FileNotFoundError):
        pw.bundle_manifest()
    assert pw.BUNDLE_DIR.name == "none"


def _meta(pw, **kw):
    args = dict(main_branch="b1", sitekey="0xSITEKEY", turnstile_disabled=False)
    args.update(kw)
    return pw.worker_metadata(**args)


def test_metadata_without_secrets_keeps_bindings(pw, bundle):
    meta = _meta(pw, migration_tag="v1")
    assert meta == {
        "main_module": "worker.js",
        "compatibility_date": "2025-01-15",
        "bindings": [
            {"type": "durable_object_namespace", "name": "BOOKING_RELAY", "class_name": "BookingRelay"},
            {"type": "plain_text", "name": "DEFAULT_BRANCH", "text": "b1"},
            {"type": "plain_text", "name": "MAIN_BRANCH", "text": "b1"},
            {"type": "plain_text", "name": "TURNSTILE_SITEKEY", "text": "0xSITEKEY"},
            {"type": "plain_text", "name": "TURNSTILE_DISABLED", "text": "0"},
        ],
        "observability": {"enabled": False},
        "logpush": False,
        "keep_bindings": ["secret_text"],
    }
    assert list(meta) == ["main_module", "compatibility_date", "bindings", "observability", "logpush", "keep_bindings"]
    assert _meta(pw, secrets_map={}, migration_tag="v1") == meta
    with pytest.raises(TypeError):
        pw.worker_metadata("b1", "k", False)


def test_metadata_with_secrets(pw, bundle):
    meta = _meta(pw, turnstile_disabled=True, secrets_map={"CONNECTOR_SECRET": "c", "IP_HASH_KEY": "i", "OTHER": "o"},
                 migration_tag="v1")
    assert "keep_bindings" not in meta and "migrations" not in meta
    assert meta["bindings"][4] == {"type": "plain_text", "name": "TURNSTILE_DISABLED", "text": "1"}
    assert meta["bindings"][5:] == [
        {"type": "secret_text", "name": "CONNECTOR_SECRET", "text": "c"},
        {"type": "secret_text", "name": "TURNSTILE_SECRET", "text": ""},
        {"type": "secret_text", "name": "IP_HASH_KEY", "text": "i"},
    ]


@pytest.mark.parametrize("manifest_tag, tag, migrations", [
    ("v1", "v1", None),
    ("v1", None, {"new_tag": "v1", "new_sqlite_classes": ["BookingRelay"]}),
    ("v1", "", {"new_tag": "v1", "new_sqlite_classes": ["BookingRelay"]}),
    ("v1", "v0", {"new_tag": "v1", "new_sqlite_classes": ["BookingRelay"], "old_tag": "v0"}),
    ("v2", "v1", {"new_tag": "v1", "new_sqlite_classes": ["BookingRelay"], "old_tag": "v1"}),
])
def test_migrations(pw, bundle, manifest_tag, tag, migrations):
    bundle(durable_object={"binding": "BOOKING_RELAY", "class_name": "BookingRelay", "sqlite_migration_tag": manifest_tag})
    meta = _meta(pw, migration_tag=tag)
    assert meta.get("migrations") == migrations
    if migrations:
        meta["migrations"]["new_sqlite_classes"].append("X")
        assert pw.SQLITE_MIGRATION == {"new_tag": "v1", "new_sqlite_classes": ["BookingRelay"]}


def test_uploaded_bundle_is_recognised_as_own_script(pw, prov, bundle, client):
    ACCOUNT = "0123456789abcdef0123456789abcdef"
    client.upload_worker(ACCOUNT, "booking", pw.build_worker_module(),
                         _meta(pw, secrets_map={"CONNECTOR_SECRET": "c"}))
    settings = client.script_settings(ACCOUNT, "booking")
    assert prov.is_quorvel_script(settings) and not prov.is_quorvel_mobile_script(settings)
    assert client.list_scripts(ACCOUNT) == {"booking": "v1"}
