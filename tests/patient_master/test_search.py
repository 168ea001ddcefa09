"""Merged-patient resolution and the clinic-wide patient search."""

import pytest

from ..statements import sent_statements


def add(pm, session, **fields):
    return pm.add_patient(session, **fields)


def merged(pm, session, into, **fields):
    return add(pm, session, master_status="merged", merged_into_patient_uid=into, **fields)


@pytest.fixture
def statements(engine):
    with sent_statements(engine, with_params=True) as seen:
        yield seen


def test_resolution_chains(pm, session):
    c = add(pm, session, patient_uid="c", full_name="C")
    b = merged(pm, session, " c ", patient_uid="b")
    a = merged(pm, session, "b", patient_uid="a")
    by_global = merged(pm, session, "g-c", patient_uid="x")
    c.global_uid = "g-c"
    broken = merged(pm, session, "nobody", patient_uid="y")
    looped_a = merged(pm, session, "lb", patient_uid="la")
    looped_b = merged(pm, session, "la", patient_uid="lb")
    self_loop = merged(pm, session, "s", patient_uid="s")
    session.flush()
    r = pm.cr.resolve_merged_patient
    assert r(session, None) is None
    assert r(session, c) is c
    assert r(session, a) is c
    for hops in (1, 0, -1):
        assert r(session, a, max_hops=hops) is b
    assert r(session, by_global) is c
    assert r(session, broken) is broken
    assert r(session, looped_a) is looped_a
    assert r(session, self_loop) is self_loop
    assert r(session, looped_b, max_hops=1) is looped_a
    assert r(session, looped_b, max_hops=3) is looped_b
    with pytest.raises(ValueError):
        r(session, a, max_hops="many")


def test_order_limits_and_missing_numbers_last(pm, session, statements):
    rows = [add(pm, session, full_name=f"Sam {i}", global_file_no=n, is_archived=arch)
            for i, (n, arch) in enumerate([(None, False), (30, False), (None, True), (10, True), (20, False)])]
    search = pm.cr.institutional_search
    got = [p.id for p in search(session, "sam")]
    assert got == [rows[i].id for i in (4, 1, 0, 3, 2)]
    assert [p.id for p in search(session, "SAM", limit=2)] == [rows[4].id, rows[1].id]
    assert [p.id for p in search(session, "sam", limit=-5)] == [rows[4].id]
    assert [p.id for p in search(session, "sam", include_archived=False)] == [rows[i].id for i in (4, 1, 0)]
    statements.clear()
    assert search(session, " \u00a0  ") == [] and search(session, None) == []
    assert statements == []


@pytest.mark.parametrize("limit, window", [(None, 200), (0, 200), (10, 40), (200, 600), (1000, 600)])
def test_fetch_window(pm, session, statements, limit, window):
    add(pm, session, full_name="x")
    statements.clear()
    pm.cr.institutional_search(session, "x", limit=limit)
    assert len(statements) == 1
    sql, params = statements[0]
    assert "LIMIT" in sql
    assert (params["param_4"] if isinstance(params, dict) else params[-2]) == window


def test_fetch_window_rows(pm, session):
    for i in range(45):
        add(pm, session, full_name=f"w{i}")
    assert len(pm.cr.institutional_search(session, "w", limit=10)) == 10
    assert len(pm.cr.institutional_search(session, "w", limit=1000)) == 45


def test_matching_fields(pm, session):
    p = [add(pm, session, full_name="Mona Ali", phone="010 555", email="Mona@Example.com", patient_uid="uid-123x"),
         add(pm, session, full_name="Zed", global_file_no=51234),
         add(pm, session, full_name="Yan", file_no="912"),
         add(pm, session, full_name="Xu"),
         add(pm, session, full_name="100% real_name")]
    s = lambda q, **kw: {x.id for x in pm.cr.institutional_search(session, q, **kw)}
    assert s("mona   ali") == {p[0].id}
    assert s("010\t 555") == {p[0].id} and s("010555") == set()
    assert s("EXAMPLE.COM") == {p[0].id}
    assert s("1 2") == {p[1].id, p[2].id}
    assert p[1].id in s("234")
    # user-typed wildcards are kept as wildcards
    assert s("%") == {x.id for x in p}
    assert s("y_n") == {p[2].id}


def test_aliases(pm, session, statements):
    a = add(pm, session, full_name="A")
    b = add(pm, session, full_name="B")
    session.add_all([pm.m.PatientFileAlias(patient_id=a.id, alias_file_no=777, alias_kind="legacy_local"),
                     pm.m.PatientFileAlias(patient_id=b.id, alias_file_no=777, alias_kind="merged_global",
                                           is_active=False)])
    session.flush()
    s = lambda q: [x.id for x in pm.cr.institutional_search(session, q)]
    assert s("777") == [a.id]
    assert s("\u0667\u0667\u0667") == [a.id]
    assert s("77") == []
    assert s("a777") == []
    # an all-digit query beyond the alias column is no error, and no alias
    # lookup is sent (PostgreSQL would compare the column with any number)
    for digits in ("9" * 12, "9" * 30):
        del statements[:]
        assert s(digits) == []
        sent = [text for text, _ in statements]
        assert sent and not any("patientfilealias" in text for text in sent)
    del statements[:]
    s("777")
    assert any("patientfilealias" in text for text, _ in statements)


def test_merged_rows_report_their_survivor(pm, session):
    survivor = add(pm, session, full_name="New Name", patient_uid="s", global_file_no=5)
    old = merged(pm, session, "s", full_name="Old Name", patient_uid="o", global_file_no=1, is_archived=True)
    chain = merged(pm, session, "o", full_name="Older Name", patient_uid="q", is_archived=True)
    archived_survivor = add(pm, session, full_name="Gone", patient_uid="g", is_archived=True)
    merged(pm, session, "g", full_name="Name Moved", patient_uid="m")
    dangling = merged(pm, session, "missing", full_name="Name Lost", patient_uid="d")
    s = lambda q, **kw: [x.id for x in pm.cr.institutional_search(session, q, **kw)]
    assert s("old") == [survivor.id]
    assert s("name") == [survivor.id, archived_survivor.id, dangling.id]
    assert s("name", include_archived=False) == [survivor.id, dangling.id]
    assert old.id not in s("name") and chain.id not in s("older")
