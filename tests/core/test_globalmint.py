import inspect
import re
import threading
import uuid

import pytest

from app import globalmint
from app.globalmint import deterministic_global_uid, new_global_uid

NS = "6ba7b810-9dad-11d1-80b4-00c04fd430c8"
CANONICAL = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\Z")


def v5(name, ns=NS):
    return str(uuid.uuid5(uuid.UUID(ns), name))


def test_new_global_uid_is_a_fresh_random_uuid():
    seen = set()
    for _ in range(2000):
        uid = new_global_uid()
        assert type(uid) is str and CANONICAL.match(uid)
        assert uid[14] == "4" and uid[19] in "89ab"
        assert uuid.UUID(uid).version == 4 and uuid.UUID(uid).variant == uuid.RFC_4122
        seen.add(uid)
    assert len(seen) == 2000


def test_new_global_uid_across_threads_never_repeats():
    out = []

    def work():
        out.extend(new_global_uid() for _ in range(2000))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(set(out)) == 8000


def test_known_name_based_uid():
    uid = deterministic_global_uid(NS, "patient", 42)
    assert uid == "c978916b-4944-54c3-be97-f2296e3eb8e6" == v5("patient:42")
    assert uid[14] == "5"


@pytest.mark.parametrize("ns, table, row", [
    (NS, "patient", 7),
    (NS, "  Patient ", 7),
    (NS, "PATIENT", "7"),
    (NS, "patient", " 7 "),
    (NS, "patient", 7.9),
    (NS.upper(), "patient", 7),
    (NS.replace("-", ""), "patient", 7),
    ("{" + NS + "}", "patient", 7),
    ("urn:uuid:" + NS, "patient", 7),
    (uuid.UUID(NS), "patient", 7),
])
def test_equal_sources_give_equal_uids(ns, table, row):
    assert deterministic_global_uid(ns, table, row) == v5("patient:7")
    assert deterministic_global_uid(node_namespace=ns, table_name=table, row_id=row) == v5("patient:7")


def test_other_inputs_give_other_uids():
    other_ns = "00000000-0000-4000-8000-000000000001"
    uids = {
        deterministic_global_uid(NS, "patient", 7),
        deterministic_global_uid(other_ns, "patient", 7),
        deterministic_global_uid(NS, "invoice", 7),
        deterministic_global_uid(NS, "patient", 8),
    }
    assert len(uids) == 4
    assert deterministic_global_uid(other_ns, "invoice", True) == v5("invoice:1", other_ns)
    assert deterministic_global_uid(NS, "Tooth Entry", 3) == v5("tooth entry:3")


@pytest.mark.parametrize("ns, table, row, error, message", [
    (NS, None, 1, ValueError, "invalid_globalmint_source"),
    (NS, "", 1, ValueError, "invalid_globalmint_source"),
    (NS, " \t ", 1, ValueError, "invalid_globalmint_source"),
    (NS, 0, 1, ValueError, "invalid_globalmint_source"),
    (NS, "patient", 0, ValueError, "invalid_globalmint_source"),
    (NS, "patient", -3, ValueError, "invalid_globalmint_source"),
    (NS, "patient", 0.5, ValueError, "invalid_globalmint_source"),
    (NS, "patient", False, ValueError, "invalid_globalmint_source"),
    # the conversion's own error comes first, even with an empty table name
    (NS, "", "seven", ValueError, "invalid literal for int"),
    (NS, "patient", "7.0", ValueError, "invalid literal for int"),
    (NS, "patient", None, TypeError, "int\\(\\) argument"),
    (NS, "patient", [7], TypeError, "int\\(\\) argument"),
    # the namespace is parsed before everything else
    ("not-a-uuid", "", "seven", ValueError, "badly formed hexadecimal UUID string"),
    (None, "patient", 1, ValueError, "badly formed hexadecimal UUID string"),
])
def test_refusals_in_order(ns, table, row, error, message):
    with pytest.raises(error, match=message) as info:
        deterministic_global_uid(ns, table, row)
    assert type(info.value) is error


def test_constants():
    assert globalmint.V12_DISTRIBUTED_ENTITY_TABLES == (
        "patient", "attachment", "appointment", "toothentry", "diagnosisrecord", "treatmentplanitem",
        "prescription", "prescriptionitem", "prescriptionaftercareitem", "invoice", "invoiceitem", "payment",
        "expense", "labpayment", "doctorpayrolladjustment", "doctorpayrollpayment",
    )
    flags = globalmint.V12_FEATURE_FLAG_DEFAULTS
    assert list(flags.items()) == [
        ("enterprise.v12.identity_foundation.enabled", "0"),
        ("enterprise.v12.event_schema_registry.enabled", "0"),
        ("enterprise.v12.sync_entity_registry.enabled", "0"),
        ("enterprise.v12.identity_audit.enabled", "0"),
    ]


@pytest.mark.parametrize("call", [
    lambda: new_global_uid(1),
    lambda: new_global_uid(x=1),
    lambda: deterministic_global_uid(NS, "patient"),
    lambda: deterministic_global_uid(NS, "patient", 1, 2),
    lambda: deterministic_global_uid(NS, "patient", id=1),
    lambda: deterministic_global_uid(NS, "patient", 1, table_name="x"),
])
def test_wrong_calls_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_signatures():
    assert str(inspect.signature(new_global_uid)) == "()"
    assert str(inspect.signature(deterministic_global_uid)) == "(node_namespace, table_name, row_id)"
