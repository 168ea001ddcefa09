"""Module frame: constants, the conflict type, signatures, settings readers and
this server's (role, branch code) pair."""

import inspect

import pytest


def test_constants_and_conflict_type(pm):
    cr = pm.cr
    assert (cr.V14_MASTER_ENABLED_KEY, cr.V14_GLOBAL_NUMBER_ENABLED_KEY) == (
        "enterprise.v14.master_patient.enabled",
        "enterprise.v14.global_file_number.enabled",
    )
    assert (cr.V14_CHANGE_REQUESTS_ENABLED_KEY, cr.V14_DUPLICATE_CENTER_ENABLED_KEY) == (
        "enterprise.v14.change_requests.enabled",
        "enterprise.v14.duplicate_center.enabled",
    )
    assert cr.V14_FILE_NUMBER_NEXT_KEY == "enterprise.v14.file_number.next"
    assert cr.V14_DEFAULT_BLOCK_SIZE_KEY == "enterprise.v14.file_number.block_size"
    assert (cr.V14_DEFAULT_BLOCK_SIZE, cr.V14_DEFAULT_FILE_START) == (500, 1001)
    assert cr.V23_BLOCK_LOW_WATERMARK_KEY == "enterprise.v23.file_number.low_watermark"
    assert cr.V23_BLOCK_TARGET_AVAILABLE_KEY == "enterprise.v23.file_number.target_available"
    assert (cr.V23_DEFAULT_LOW_WATERMARK, cr.V23_DEFAULT_TARGET_AVAILABLE, cr.V23_MAX_RECOVERED_BLOCK_SIZE) == (
        100, 500, 100000)
    assert issubclass(cr.PatientMasterConflict, ValueError)
    err = cr.PatientMasterConflict("global_file_number_collision")
    assert str(err) == "global_file_number_collision" and err.args == ("global_file_number_collision",)
    assert cr.outpostdesk is pm.od
    import app.patient_master_v14_contract as contract

    assert cr.reserve_block is contract.reserve_block and cr.allocate_from_block is contract.allocate_from_block


SIGNATURES = {
    "_setting_row": "(session, key)",
    "_setting_text": "(session, key, default='')",
    "_setting_bool": "(session, key, default=True)",
    "_setting_int": "(session, key, default, *, minimum=1, maximum=100000)",
    "_set_setting": "(session, key, value)",
    "_local_branch_identity": "()",
    "_advisory_lock": "(session, key=140014001)",
    "_max_global_file_no": "(session)",
    "_central_next_value": "(session)",
    "_allocate_central_number": "(session)",
    "_allocate_branch_block_number": "(session, branch_code)",
    "allocate_global_file_number": "(session)",
    "peek_next_global_file_number": "(session)",
    "prepare_new_patient_identity": "(session, patient_data, *, remote_identity=False)",
    "_ensure_alias": "(session, *, patient, alias_file_no, alias_kind, source_branch_code, allow_conflict=False)",
    "register_patient_identity": (
        "(session, patient, *, block_id=None, local_alias_file_no=None, allow_alias_conflict=False)"),
    "reconcile_patient_master_foundation": "(session, *, limit=10000)",
    "_assert_file_number_block_range_safe": (
        "(session, *, branch_code, block_start, block_end, allow_exact_block_id=None)"),
    "_reserve_file_number_ledger_range": "(session, *, block)",
    "branch_file_number_inventory_report": "(session)",
    "ensure_branch_file_number_inventory": "(session, *, branch_code, report=None, actor_user_id=None)",
    "serialize_file_number_block": "(block)",
    "reserve_file_number_block_for_branch": "(session, *, branch_code, size=500, actor_user_id=None)",
    "import_file_number_block": "(session, payload)",
    "assign_pending_patient_numbers": "(session, *, limit=5000)",
}


def test_signatures(pm):
    for name, sig in SIGNATURES.items():
        assert str(inspect.signature(getattr(pm.cr, name))) == sig, name
    with pytest.raises(TypeError):
        pm.cr.reserve_file_number_block_for_branch(None, "B1")


@pytest.mark.parametrize(
    "stored, expected",
    [("Yes ", True), ("TRUE", True), ("on", True), ("1", True),
     ("0", False), ("false", False), ("no", False), ("off", False), ("2", False), ("enabled", False), ("", False)],
)
def test_setting_bool_words(pm, session, stored, expected):
    pm.cr._set_setting(session, "k.flag", stored)
    assert pm.cr._setting_bool(session, "k.flag") is expected
    assert pm.cr._setting_bool(session, "k.flag", False) is expected


def test_settings_without_rows_and_empty_rows(pm, session):
    cr = pm.cr
    assert cr._setting_row(session, "k.none") is None
    assert cr._setting_text(session, "k.none") == ""
    assert cr._setting_text(session, "k.none", "dflt") == "dflt"
    assert cr._setting_bool(session, "k.none") is True and cr._setting_bool(session, "k.none", False) is False
    assert cr._setting_int(session, "k.none", 250000) == 100000
    cr._set_setting(session, "k.empty", "")
    assert cr._setting_text(session, "k.empty", "dflt") == ""
    assert cr._setting_bool(session, "k.empty", True) is False
    assert cr._setting_int(session, "k.empty", 7) == 7


@pytest.mark.parametrize(
    "stored, kwargs, expected",
    [(" 42 ", {}, 42), ("abc", {}, 9), ("3.5", {}, 9), ("0", {}, 1), ("-7", {}, 1), ("250000", {}, 100000),
     ("42", {"minimum": 10, "maximum": 5}, 10), ("99999999999999999999999", {}, 100000)],
)
def test_setting_int(pm, session, stored, kwargs, expected):
    pm.cr._set_setting(session, "k.int", stored)
    assert pm.cr._setting_int(session, "k.int", 9, **kwargs) == expected


def test_setting_int_bad_default_propagates(pm, session):
    with pytest.raises(ValueError):
        pm.cr._setting_int(session, "k.none", "x")


def test_set_setting_adds_without_flush_and_rollback_removes(pm, session):
    from app.models import SystemSetting

    cr = pm.cr
    cr._set_setting(session, "k.new", 12)
    row = session.get(SystemSetting, "k.new")
    assert row.value == "12" and row.updated_at is not None
    session.commit()
    before = row.updated_at
    cr._set_setting(session, "k.new", 13)
    assert row.value == "13" and row.updated_at >= before
    assert row in session.dirty
    session.rollback()
    assert session.get(SystemSetting, "k.new").value == "12"


@pytest.mark.parametrize(
    "role, code, expected",
    [(None, "", ("STANDALONE", "LOCAL")), ("HUB", "X1", ("STANDALONE", "LOCAL")),
     ("MAIN", "", ("MAIN", "MAIN")), ("BRANCH", "", ("BRANCH", "MAIN")),
     ("branch", "  north side ", ("BRANCH", "NORTH-SIDE")), ("STANDALONE", " a b ", ("STANDALONE", "A-B"))],
)
def test_local_branch_identity(pm, role, code, expected):
    pm.role(role, code)
    assert pm.cr._local_branch_identity() == expected
