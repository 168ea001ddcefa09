"""Field rules of a patient record: name, phone, birth year, JSON object
fields, medical alerts, and yes/no flags stored as text."""

from datetime import datetime, timezone

import pytest
from fastapi import HTTPException

ALERTS = "التنبيهات الطبية"
ALLERGY = "يجب تحديد اسم دواء واحد على الأقل مسبب للحساسية أو كتابته في خانة أدوية أخرى"


def refusal(call, *args):
    with pytest.raises(HTTPException) as info:
        call(*args)
    assert info.value.status_code == 400
    return info.value.detail


@pytest.mark.parametrize(
    "value, expected",
    [("1", True), (" TRUE ", True), ("Yes", True), ("on", True), (1, True), (True, True),
     ("y", False), ("0", False), ("false", False), ("off", False), ("", False), (None, False), (0, False)],
)
def test_truthy_flag(cd, value, expected):
    assert cd._truthy_flag(value) is expected


@pytest.mark.parametrize(
    "name, ok",
    [("  Ahmed   Ali    Hassan  ", True), ("أحمد علي حسن", True), ("a b c d", True), ("Ahmed Ali", False),
     ("Ahmed Ali\tHassan", False), ("Ahmed\u00a0Ali Hassan", False), (None, False), ("", False), (123, False)],
)
def test_validate_triple_name(cd, name, ok):
    if ok:
        assert cd.validate_triple_name(name) is None
    else:
        assert refusal(cd.validate_triple_name, name) == "Full name must be at least 3 parts"


@pytest.mark.parametrize("phone, expected", [("  010 1234 5678 ", "010 1234 5678"), ("0", "0"), (12345, "12345")])
def test_validate_patient_phone(cd, phone, expected):
    assert cd.validate_patient_phone(phone) == expected


@pytest.mark.parametrize("phone", [None, 0, "", "   ", False])
def test_validate_patient_phone_missing(cd, phone):
    assert refusal(cd.validate_patient_phone, phone) == "رقم الموبايل مطلوب"


@pytest.mark.parametrize(
    "value, expected",
    [("", None), (None, None), (0, None), ("1990", 1990), (" 1990 ", 1990), ("١٩٩٠", 1990), ("+1990", 1990),
     ("0001990", 1990), ("1_990", 1990), (1900, 1900)],
)
def test_validate_birth_year(cd, value, expected):
    assert cd.validate_birth_year(value) == expected


@pytest.mark.parametrize(
    "value, message",
    [("0", "سنة الميلاد خارج النطاق المنطقي"), ("1899", "سنة الميلاد خارج النطاق المنطقي"),
     ("-1990", "سنة الميلاد خارج النطاق المنطقي"),
     ("1990.0", "سنة الميلاد غير صحيحة"), (1990.0, "سنة الميلاد غير صحيحة"), ("19 90", "سنة الميلاد غير صحيحة"),
     ("1__990", "سنة الميلاد غير صحيحة"), ("abc", "سنة الميلاد غير صحيحة"), (True, "سنة الميلاد غير صحيحة")],
)
def test_validate_birth_year_refusals(cd, value, message):
    assert refusal(cd.validate_birth_year, value) == message


def test_birth_years_run_to_the_current_utc_year(cd):
    # the year is read when the test runs, not when it is collected: a run
    # started on 31 December may get here in the new year
    def utc_year():
        return datetime.now(timezone.utc).year

    for _ in range(2):  # again if the year turned during the calls
        year = utc_year()
        accepted = cd.validate_birth_year(str(year))
        refused = refusal(cd.validate_birth_year, year + 1)
        if utc_year() == year:
            break
    assert (accepted, refused) == (year, "سنة الميلاد خارج النطاق المنطقي")


@pytest.mark.parametrize(
    "raw, expected",
    [("", "{}"), (None, "{}"), ("  {}  ", "{}"), ('{"b":1,"a":[1,2,{"c":null}]}', '{"b": 1, "a": [1, 2, {"c": null}]}'),
     ('{"name": "\\u0639\\u0644\\u064a"}', '{"name": "علي"}'), ('{"t": true, "f": 1.5}', '{"t": true, "f": 1.5}')],
)
def test_parse_json_object_field(cd, raw, expected):
    assert cd.parse_json_object_field(raw, "x") == expected


@pytest.mark.parametrize(
    "raw, suffix",
    [("[1, 2]", " يجب أن يكون كائن JSON"), ('"text"', " يجب أن يكون كائن JSON"), ("null", " يجب أن يكون كائن JSON"),
     ("{not json", " يجب أن يكون JSON صالحًا"), ("{'a': 1}", " يجب أن يكون JSON صالحًا")],
)
def test_parse_json_object_field_refusals(cd, raw, suffix):
    assert refusal(cd.parse_json_object_field, raw, "البيانات") == "البيانات" + suffix
    assert refusal(cd.parse_medical_alerts_field, raw) == ALERTS + suffix


@pytest.mark.parametrize(
    "raw",
    ["{}", '{"note": "x"}', '{"drug_allergy": false}', '{"drug_allergy": {}}', '{"drug_allergy": []}',
     '{"drug_allergy": null}', '{"drug_allergy": 0}', '{"drug_allergy": ""}',
     '{"drug_allergy": {"enabled": false}}', '{"drug_allergy": {"other": "penicillin"}}',
     '{"drug_allergy": {"enabled": true, "medications": ["", " ", "Amoxicillin "]}}',
     '{"drug_allergy": {"medications": [{"name": "x"}]}}', '{"drug_allergy": ["Aspirin"]}',
     '{"drug_allergy": {"enabled": 0, "other": " x "}}'],
)
def test_medical_alerts_accepted_unchanged(cd, raw):
    assert cd.parse_medical_alerts_field(raw) == cd.parse_json_object_field(raw, ALERTS)


@pytest.mark.parametrize(
    "raw",
    ['{"drug_allergy": {"enabled": true, "medications": [" "]}}', '{"drug_allergy": {"medications": "Aspirin"}}',
     '{"drug_allergy": {"enabled": "false", "medications": []}}', '{"drug_allergy": {"enabled": null}}',
     '{"drug_allergy": {"medications": [null, false, 0, [], {}], "other": "  "}}', '{"drug_allergy": true}',
     '{"drug_allergy": "penicillin"}', '{"drug_allergy": 1}', '{"drug_allergy": [""]}'],
)
def test_medical_alerts_need_a_drug(cd, raw):
    assert refusal(cd.parse_medical_alerts_field, raw) == ALLERGY


def test_medical_alerts_text_is_kept(cd):
    raw = '{"drug_allergy": {"enabled": true, "medications": ["", " بنسلين "]}, "other": {"z": 1}}'
    assert cd.parse_medical_alerts_field(raw) == (
        '{"drug_allergy": {"enabled": true, "medications": ["", " بنسلين "]}, "other": {"z": 1}}')
