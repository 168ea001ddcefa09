import inspect
import os

import pytest


def test_reexported_names_are_the_source_objects(gk):
    import fastapi
    import sqlalchemy
    import sqlmodel
    from fastapi.encoders import jsonable_encoder

    import app.clockkit
    import app.db
    import app.models
    import app.security

    assert gk.Session is sqlmodel.Session
    assert gk.select is sqlmodel.select
    assert gk.delete is sqlmodel.delete
    assert gk.func is sqlalchemy.func
    assert gk.sql_text is sqlalchemy.text
    assert gk.HTTPException is fastapi.HTTPException
    assert gk.Depends is fastapi.Depends
    assert gk.jsonable_encoder is jsonable_encoder
    assert gk.Invoice is app.models.Invoice
    assert gk.get_session is app.db.get_session
    assert gk.hash_password is app.security.hash_password
    assert gk.utc_now_naive is app.clockkit.utc_now_naive
    assert gk.today_local_iso is app.clockkit.today_local_iso
    assert gk.json is __import__("json") and gk.os is os


def test_all_and_reexported_models(gk):
    import app.models as models

    assert gk.__all__ == [
        "Body", "Depends", "File", "Form", "Response", "UploadFile", "HTMLResponse", "FileResponse", "func",
        "csv", "base64", "hashlib", "hmac", "io", "urllib", "uuid", "get_session", "get_current_user",
        "get_user_permissions", "require_perm", "create_token", "create_refresh_token", "decode_refresh_token",
        "hash_password", "verify_password", "today_local_iso", "WhatsAppMessageLog", "WhatsAppCampaign",
        "PrescriptionItem", "Prescription", "DrugTemplate", "PrescriptionCategory", "PatientFamilyLink",
    ]
    names = ("PatientFamilyLink", "PrescriptionCategory", "DrugTemplate", "Prescription", "PrescriptionItem",
             "WhatsAppCampaign", "WhatsAppMessageLog")
    assert gk._GATEKIT_REEXPORTED_MODELS == tuple(getattr(models, n) for n in names)
    assert list(reversed(names)) == gk.__all__[-7:]


def test_constants(gk):
    import app.runtime_paths

    assert type(gk._TZ_CACHE) is dict
    assert gk._SETTING_CACHE_TTL == 60
    assert gk._AUDIT_RETENTION_KEY == "audit.retention_limit"
    assert gk._FOUNDATION_ADMIN_SETTING_KEY == "access.foundation_admin_user_id"
    assert gk._FOUNDATION_ADMIN_DOCTOR_SEEDED_KEY == "access.foundation_admin_doctor_seeded"
    assert gk.BRAND_LOGO_PATH == os.path.join(app.runtime_paths.BRANDING_ROOT, "logo.png")


def test_fresh_load_tz_cache_and_missing_branding_folder(tmp_path):
    import subprocess
    import sys

    code = ("import app.gatekit as g, os; assert g._TZ_CACHE == {'name': None, 'ts': 0.0}; "
            "assert not os.path.exists(os.path.dirname(g.BRAND_LOGO_PATH)); print(g.BRAND_LOGO_PATH)")
    env = dict(os.environ, STORAGE_ROOT_PATH=str(tmp_path / "nowhere"), DATABASE_URL=f"sqlite:///{tmp_path}/x.db")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == str(tmp_path / "nowhere" / "branding" / "logo.png")


SIGNATURES = {
    "audit": "(session, actor_id, action, entity, entity_id=None, meta=None, *, commit=True)",
    "trim_audit_log": "(session, limit=None, *, batch_size=2000, max_batches=25)",
    "preserve_auth_session_user": "(session, snapshot, *, commit=True)",
    "_setting_json": "(session, key, default)",
    "_setting_int": "(session, key, default=0, min_value=None, max_value=None)",
    "validate_iso_date": "(value, field_label='التاريخ')",
    "_require_clinical_doctor": "(session, user_id, label='الطبيب')",
    "_restore_json_backup": "(session, payload, actor=None)",
    "_clinical_users": "(session, include_inactive=True)",
    "_now_local_naive": "()",
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_signatures(gk, name):
    sig = inspect.signature(getattr(gk, name))
    bare = sig.replace(parameters=[p.replace(annotation=p.empty) for p in sig.parameters.values()],
                       return_annotation=sig.empty)
    assert str(bare) == SIGNATURES[name]


def test_declared_types(gk):
    from typing import List, Optional

    sig = inspect.signature(gk._clinical_users)
    assert sig.parameters["session"].annotation is gk.Session and sig.return_annotation == List[gk.User]
    assert inspect.signature(gk._app_tz).return_annotation is gk.ZoneInfo
    assert inspect.signature(gk.audit).parameters["meta"].annotation == Optional[dict]


@pytest.mark.parametrize("call", [
    lambda g: g.audit(None, 1, "a", "e", None, None, False),
    lambda g: g.trim_audit_log(None, None, 2000),
    lambda g: g.preserve_auth_session_user(None, {}, False),
    lambda g: g._setting_json(None, "k"),
])
def test_keyword_only_and_required_parameters_refused(gk, call):
    with pytest.raises(TypeError):
        call(gk)
