"""Patient merge: refusals in their order, what moves, what the source keeps,
the family-link pass and a late failure rolled back."""

import json
from datetime import date

import pytest
from sqlmodel import select


def rows(session, model):
    return session.exec(select(model).order_by(model.id)).all()


@pytest.fixture
def pair(pm, session):
    pm.role("MAIN", "HQ")
    source = pm.add_patient(session, full_name="Old", patient_uid="src-uid", global_file_no=1500, file_no="7",
                            origin_branch_code="", revision=None, birth_date=date(1990, 5, 1))
    target = pm.add_patient(session, full_name="New", patient_uid="tgt-uid", global_file_no=1600, file_no="8",
                            origin_branch_code="HQ", revision=4)
    return source, target


def merge(pm, session, source, target, actor=9, reason="  same person \n"):
    return pm.cr.merge_patients(session, source_patient_id=source, target_patient_id=target,
                                actor_user_id=actor, reason=reason)


def test_refusals_in_order(pm, session, pair):
    source, target = pair
    m = pm.m
    archived = pm.add_patient(session, full_name="A", is_archived=True)
    gone = pm.add_patient(session, full_name="M", master_status="merged")
    session.add(m.PatientChangeRequest(request_uid="r1", patient_id=target.id, status="pending"))
    session.add(m.PatientChangeRequest(request_uid="r2", patient_id=source.id, status="approved"))
    session.commit()
    cases = [
        (("BRANCH", "B1"), ("x", 0), PermissionError, "main_role_required"),
        (("STANDALONE",), (source.id, target.id), PermissionError, "main_role_required"),
        (("MAIN",), ("x", target.id), ValueError, "invalid literal"),
        (("MAIN",), (0, target.id), ValueError, "invalid_patient_merge"),
        (("MAIN",), (source.id, -1), ValueError, "invalid_patient_merge"),
        (("MAIN",), (str(source.id), f" {source.id} "), ValueError, "invalid_patient_merge"),
        (("MAIN",), (source.id, 999), ValueError, "patient_not_found"),
        (("MAIN",), (archived.id, target.id), pm.cr.PatientMasterConflict, "source_patient_not_mergeable"),
        (("MAIN",), (gone.id, target.id), pm.cr.PatientMasterConflict, "source_patient_not_mergeable"),
        (("MAIN",), (source.id, target.id), pm.cr.PatientMasterConflict, "pending_change_request_blocks_merge"),
    ]
    for role, (src, tgt), error, text in cases:
        pm.role(*role)
        with pytest.raises(error) as caught:
            merge(pm, session, src, tgt)
        assert text in str(caught.value)
        assert not session.new and not session.dirty and not session.deleted
    assert pm.count(session, m.PatientFileNumberLedger) == 0 and pm.count(session, m.AuditLog) == 0
    # approved or rejected requests do not block; a merged or archived target is accepted
    session.exec(select(m.PatientChangeRequest).where(m.PatientChangeRequest.request_uid == "r1")).one().status = "rejected"
    pm.role("MAIN")
    record = merge(pm, session, str(source.id), str(gone.id))
    assert record.id and (record.source_patient_id, record.target_patient_id) == (source.id, gone.id)


def test_merge_moves_and_marks(pm, session, pair):
    source, target = pair
    m = pm.m
    other = pm.add_patient(session, full_name="Other")
    session.add_all([
        m.Attachment(patient_id=source.id), m.Appointment(patient_id=source.id), m.ToothEntry(patient_id=source.id),
        m.DiagnosisRecord(patient_id=source.id), m.TreatmentPlanItem(patient_id=source.id),
        m.Prescription(patient_id=source.id), m.Invoice(patient_id=source.id),
        m.WhatsAppMessageLog(patient_id=source.id), m.Expense(related_patient_id=source.id),
        m.Payment(patient_id=source.id), m.Appointment(patient_id=other.id),
        m.PatientFileAlias(patient_id=source.id, alias_file_no=55, alias_kind="legacy_local", source_branch_code="X"),
        m.PatientDuplicateCandidate(left_patient_id=source.id, right_patient_id=target.id, score=90),
        m.PatientDuplicateCandidate(left_patient_id=other.id, right_patient_id=source.id, score=60),
        m.PatientDuplicateCandidate(left_patient_id=target.id, right_patient_id=other.id, score=70),
        m.PatientChangeRequest(request_uid="old", patient_id=source.id, status="approved"),
    ])
    session.flush()
    record = merge(pm, session, source.id, target.id)
    assert session.in_transaction() and record.id is not None

    for model, column in [(m.Attachment, "patient_id"), (m.ToothEntry, "patient_id"),
                          (m.DiagnosisRecord, "patient_id"), (m.TreatmentPlanItem, "patient_id"),
                          (m.Prescription, "patient_id"), (m.Invoice, "patient_id"),
                          (m.WhatsAppMessageLog, "patient_id"), (m.Expense, "related_patient_id")]:
        assert [getattr(r, column) for r in rows(session, model)] == [target.id], model.__name__
    assert [a.patient_id for a in rows(session, m.Appointment)] == [target.id, other.id]
    assert [p.patient_id for p in rows(session, m.Payment)] == [source.id]
    assert rows(session, m.PatientChangeRequest)[0].patient_id == source.id

    assert (source.master_status, source.merged_into_patient_uid, source.is_archived, source.file_no) == (
        "merged", "tgt-uid", True, None)
    assert (source.patient_uid, source.global_file_no, source.revision, target.revision) == ("src-uid", 1500, 1, 5)
    aliases = {(a.source_branch_code, a.alias_file_no, a.alias_kind): (a.patient_id, a.patient_uid)
               for a in rows(session, m.PatientFileAlias)}
    assert aliases == {
        ("X", 55, "legacy_local"): (target.id, "tgt-uid"),
        ("HQ", 7, "legacy_local"): (target.id, "tgt-uid"),
        ("HQ", 8, "legacy_local"): (target.id, "tgt-uid"),
        ("HQ", 1500, "merged_global"): (target.id, "tgt-uid"),
    }
    ledger = {r.file_no: (r.status, r.merged_into_patient_uid) for r in rows(session, m.PatientFileNumberLedger)}
    assert ledger == {1500: ("merged", "tgt-uid"), 1600: ("allocated", None)}
    cands = [(c.status, c.resolved_by_user_id, c.resolved_at is not None) for c in rows(session, m.PatientDuplicateCandidate)]
    assert cands == [("merged", 9, True), ("merged", 9, True), ("open", None, False)]

    assert (record.source_patient_uid, record.target_patient_uid, record.actor_user_id, record.reason) == (
        "src-uid", "tgt-uid", 9, "same person")
    before = json.loads(record.before_json)
    assert list(before) == ["source", "target"]
    assert before["source"] == {
        "birth_date": "1990-05-01", "birth_year": None, "file_no": 1500, "file_no_pending": False,
        "full_name": "Old", "global_file_no": 1500, "id": source.id, "is_archived": False, "local_file_no": 7,
        "master_status": None, "patient_uid": "src-uid", "phone": None}
    (audit,) = rows(session, m.AuditLog)
    assert (audit.action, audit.entity, int(audit.entity_id), audit.actor_user_id) == (
        "merge_patient", "patient", target.id, 9)
    assert json.loads(audit.meta) == {"source_patient_id": source.id, "source_patient_uid": "src-uid",
                                      "target_patient_uid": "tgt-uid", "reason": "same person"}
    # a search for the source's official number lands on the survivor
    assert pm.cr.institutional_search(session, "1500") == [target]


@pytest.mark.parametrize("autoflush", [True, False])
def test_family_links_across_the_clinic(pm, session, pair, autoflush):
    source, target = pair
    L = pm.m.PatientFamilyLink
    a, b, c = (pm.add_patient(session, full_name=n) for n in "abc")
    links = [(source.id, target.id), (a.id, source.id), (target.id, a.id), (b.id, c.id), (c.id, b.id),
             (a.id, a.id), (c.id, a.id)]
    session.add_all([L(left_patient_id=x, right_patient_id=y, relation=f"r{i}") for i, (x, y) in enumerate(links)])
    session.flush()
    session.autoflush = autoflush
    merge(pm, session, source.id, target.id)
    session.flush()
    got = [(r.relation, r.left_patient_id, r.right_patient_id) for r in rows(session, L)]
    lo = lambda x, y: (min(x, y), max(x, y))
    assert got == [("r1", *lo(a.id, target.id)), ("r3", *lo(b.id, c.id)), ("r6", *lo(a.id, c.id))]


@pytest.mark.parametrize("reason, actor, stored", [(None, None, ""), ("\t x \n", 3, "x")])
def test_reason_and_actor(pm, session, pair, reason, actor, stored):
    source, target = pair
    target.global_file_no = None
    source.global_file_no = None
    session.add(pm.m.PatientDuplicateCandidate(left_patient_id=target.id, right_patient_id=source.id, score=80))
    session.flush()
    record = merge(pm, session, source.id, target.id, actor=actor, reason=reason)
    assert (record.reason, record.actor_user_id) == (stored, actor)
    assert json.loads(session.exec(select(pm.m.AuditLog)).one().meta)["reason"] == stored
    (cand,) = rows(session, pm.m.PatientDuplicateCandidate)
    assert (cand.status, cand.resolved_by_user_id) == ("merged", actor)
    # no official number: no merged_global alias and no ledger row
    kinds = {a.alias_kind for a in rows(session, pm.m.PatientFileAlias)}
    assert kinds == {"legacy_local"} and pm.count(session, pm.m.PatientFileNumberLedger) == 0
    assert pm.cr._patient_identity_dict(target)["file_no_pending"] is True
    assert pm.cr._patient_identity_dict(source)["file_no_pending"] is False
    assert pm.cr._patient_identity_dict(None) is None


def test_late_failure_rolls_back(pm, session, pair):
    source, target = pair
    m = pm.m
    third = pm.add_patient(session, full_name="Third", patient_uid="third")
    session.add_all([
        m.PatientFileAlias(patient_id=third.id, patient_uid="third", alias_file_no=1500, alias_kind="merged_global",
                           source_branch_code="HQ"),
        m.Appointment(patient_id=source.id),
        m.PatientFamilyLink(left_patient_id=source.id, right_patient_id=third.id),
    ])
    session.commit()
    ids = source.id, target.id, third.id
    revision = source.revision
    with pytest.raises(pm.cr.PatientMasterConflict, match="^patient_file_alias_collision$"):
        merge(pm, session, source.id, target.id)
    session.rollback()
    src, tgt = session.get(m.Patient, ids[0]), session.get(m.Patient, ids[1])
    assert (src.master_status, src.is_archived, src.file_no, src.revision) == (None, False, 7, revision)
    assert tgt.revision == 4
    assert [a.patient_id for a in rows(session, m.Appointment)] == [ids[0]]
    assert [(f.left_patient_id, f.right_patient_id) for f in rows(session, m.PatientFamilyLink)] == [(ids[0], ids[2])]
    assert pm.count(session, m.PatientMergeRecord) == 0 and pm.count(session, m.PatientFileNumberLedger) == 0


def test_many_family_links(pm, session, pair):
    source, target = pair
    L = pm.m.PatientFamilyLink
    others = [pm.add_patient(session, full_name=f"o{i}").id for i in range(60)]
    links = [(y, x) for x in others for y in others if x < y][:1700]  # all against the contract's orientation
    session.add_all([L(left_patient_id=x, right_patient_id=y) for x, y in links + links[:300]])
    session.flush()
    merge(pm, session, source.id, target.id)
    session.flush()
    got = [(r.left_patient_id, r.right_patient_id) for r in rows(session, L)]
    assert got == [(y, x) for x, y in links]


def test_an_older_patients_section_restored_after_a_merge_keeps_it(pm, session, pair):
    """The "patients" section exported before the merge comes back after it: the
    source stays merged into the target, so does the ledger row of its official
    number, and the clinic's own export then leaves the moved record on the target."""
    import app.gatekit as gk
    import app.services.strongroom as sr

    source, target = pair
    m = pm.m
    session.add(m.Prescription(patient_id=source.id, patient_uid="src-uid", notes="warfarin"))
    session.add(m.SystemSetting(key="clinic.name", value="x"))
    pm.cr.register_patient_identity(session, source)  # its official number's ledger row
    session.commit()
    older = sr.build_partial_json_backup_payload(session, "patients")
    assert [r["status"] for r in older["tables"]["patient_file_number_ledger"]] == ["allocated"]
    merge(pm, session, source.id, target.id)
    session.commit()

    def merged_state():
        session.expire_all()
        patient = session.get(m.Patient, source.id)
        ledger = session.exec(select(m.PatientFileNumberLedger).where(m.PatientFileNumberLedger.file_no == 1500)).one()
        return ((patient.master_status, patient.merged_into_patient_uid, patient.is_archived, patient.file_no),
                (ledger.status, ledger.merged_into_patient_uid),
                [r.patient_id for r in rows(session, m.Prescription)])

    merged = merged_state()
    assert merged == (("merged", "tgt-uid", True, None), ("merged", "tgt-uid"), [target.id])
    sr.restore_partial_json_backup(session, older, "patients")
    assert merged_state() == merged
    gk._restore_json_backup(session, sr.build_json_backup_payload(session))
    assert merged_state() == merged


def test_a_form_opened_before_the_merge_never_puts_its_record_back_on_the_merged_patient(pm, session, pair, engine):
    from sqlmodel import Session

    import app.gatekit  # noqa: F401 (the save check is installed with it)

    source, target = pair
    m = pm.m
    rx = m.Prescription(patient_id=source.id, patient_uid="src-uid", notes="warfarin")
    session.add(rx)
    session.commit()
    doctor = Session(engine, expire_on_commit=False)
    form = doctor.get(m.Prescription, rx.id)  # the doctor's form keeps the record
    doctor.commit()
    doctor.close()
    merge(pm, session, source.id, target.id)
    session.commit()
    form.notes = "warfarin 10mg"
    with Session(engine) as later:
        later.merge(form)
        try:
            later.commit()
        except ValueError:
            later.rollback()
    session.expire_all()
    assert session.get(m.Prescription, rx.id).patient_id == target.id


FAMILY_BEFORE_A_MERGE = {  # the links held before the merge, by side: source, target, other
    "moved by the merge": [("source", "other", "sibling")],
    "a link of the two charts": [("target", "source", "self")],
    "a pair the survivor already has": [("target", "other", "twin"), ("source", "other", "sibling")],
    "saved on the merged chart since": [],
}


@pytest.mark.parametrize("case", sorted(FAMILY_BEFORE_A_MERGE))
def test_an_older_patients_section_restored_after_a_merge_keeps_the_family_links_as_merged(pm, session, pair, case):
    """The family links the merge moved to the target, or dropped (a link of the
    target to itself, a pair it already had), come back from an export older
    than the merge: they stay as the merge left them. A link saved on the merged
    chart after the merge, and still stored there, stays where it is."""
    import app.services.strongroom as sr

    source, target = pair
    m = pm.m
    other = pm.add_patient(session, full_name="Other", patient_uid="oth-uid")
    side = {"source": source.id, "target": target.id, "other": other.id}
    for left, right, relation in FAMILY_BEFORE_A_MERGE[case]:
        session.add(m.PatientFamilyLink(left_patient_id=side[left], right_patient_id=side[right], relation=relation))
        session.flush()
    session.add(m.SystemSetting(key="clinic.name", value="x"))
    session.commit()
    older = sr.build_partial_json_backup_payload(session, "patients")
    merge(pm, session, source.id, target.id)
    session.commit()
    if case == "saved on the merged chart since":  # a tab still showing the merged chart files a link on it
        session.add(m.PatientFamilyLink(left_patient_id=source.id, right_patient_id=other.id, relation="cousin"))
        session.commit()
        older["tables"]["patient_family_links"] = [
            {"id": f.id, "left_patient_id": f.left_patient_id, "right_patient_id": f.right_patient_id,
             "relation": f.relation} for f in rows(session, m.PatientFamilyLink)]

    def links():
        session.expire_all()
        return [(f.left_patient_id, f.right_patient_id, f.relation) for f in rows(session, m.PatientFamilyLink)]

    held = links()
    assert all(source.id not in f[:2] for f in held) == (case != "saved on the merged chart since")
    sr.restore_partial_json_backup(session, older, "patients")
    assert links() == held
