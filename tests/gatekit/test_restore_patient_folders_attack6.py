"""The permanent deletion's record of commit tokens while the imaging share
is away: a record damaged before the next deletion, and two deletions each
killed once their database commit is made. A killed deletion's journal on
the share, settled once the share is back, keeps the deletion its database
committed: no walk-in's X-ray comes back into another person's chart. SQLite and
PostgreSQL."""

import shutil

import pytest
from fastapi.exceptions import HTTPException

import app.models as m

from .test_restore_patient_folder_roots_held import imaging_as
from .test_restore_patient_folders import T0, export, file_for, holder, leftovers, restore, roots  # noqa: F401
from .test_restore_patient_folders_attack import another_servers
from .test_restore_patient_folders_attack2 import shown, walk_in_at_3
from .test_restore_patient_folders_attack3 import killed_after_the_database_commit
from .test_restore_patient_folders_attack5 import REMOVED, stored_tokens, texts


def _walk_ins_at_3_and_4(gk, sr, session, roots):
    """Ali at 1, walk-ins at 3 and 4, an X-ray each below both roots; the
    imaging seen by a restore of the clinic's own copy. Another server's
    copy putting Omar at 3 and Huda at 4."""
    theirs = another_servers(sr, session, "json", {1: "u-ali", 3: "u-omar", 4: "u-huda"})
    walk_in_at_3(session, roots)
    session.add(m.Patient(id=4, name="walk-in 4", created_at=T0, updated_at=T0))
    session.commit()
    file_for(roots, 4, "walk-in 4")
    restore(gk, sr, session, "json", export(sr, session, "json"))
    return theirs


def _omar_and_huda_show_no_walk_ins_file(gk, sr, session, roots, theirs):
    restore(gk, sr, session, "json", theirs)
    assert (holder(session, "u-omar"), holder(session, "u-huda")) == (3, 4)
    assert shown(session, roots) == {"u-ali": {"ali"}}
    assert [text for root in roots for text in texts(root / "patients") if "walk-in" in text] == []


def test_a_damaged_token_record_never_turns_a_committed_deletion_into_an_undone_one(gk, sr, session, chartroll, roots,
                                                                                     monkeypatch):
    """The deletion of the walk-in at 3 dies once its database commit is
    made; the host starts again while the imaging share is away, and the
    stored record of tokens is found damaged; the desk deletes the walk-in
    at 4 for good. That deletion never writes its token over the record it
    cannot read: the rows go, the folders wait. The share back, the next
    start never undoes the first deletion on the share: its journal is left
    in place, the walk-in's X-ray back in no patients folder, and the
    restore of another server's copy putting Omar at 3 and Huda at 4 is
    refused while it stands, nothing written and no chart showing a
    walk-in's X-ray."""
    import app.services.chartdesk as cd

    _, imaging = roots
    theirs = _walk_ins_at_3_and_4(gk, sr, session, roots)
    try:
        with killed_after_the_database_commit(monkeypatch):
            cd.hard_delete_patient(session, 3)
        session.rollback()
        (token,) = stored_tokens(session)
        with imaging_as(imaging, "unmounted"):
            sr.recover_interrupted_restores(session)
            session.expire_all()
            session.get(m.SystemSetting, REMOVED).value = "[" + token
            session.commit()
            cd.hard_delete_patient(session, 4)
            session.commit()
            session.expire_all()
            assert session.get(m.Patient, 4) is None
            assert session.get(m.SystemSetting, REMOVED).value == "[" + token

        done = sr.recover_interrupted_restores(session)

        assert {journal["outcome"] for journal in done["journals"]} == {"left_in_place"}
        assert [text for root in roots for text in texts(root / "patients") if text == "walk-in"] == []
        with pytest.raises(HTTPException):
            restore(gk, sr, session, "json", theirs)
        session.rollback()
        assert (session.get(m.Patient, 3), session.get(m.Patient, 4)) == (None, None)
        assert shown(session, roots) == {"u-ali": {"ali"}}
    finally:
        for journal in leftovers(roots):
            shutil.rmtree(journal)


@pytest.mark.parametrize("first", ["with the share there", "with the share away"])
def test_two_deletions_killed_after_their_commits_while_the_share_is_away_both_stay_done(
        gk, sr, session, chartroll, roots, monkeypatch, first):
    """The walk-in at 3 is deleted for good and the deletion dies once its
    database commit is made (the imaging share there, or already away); the
    host starts again with the share away, the deletion of the walk-in at 4
    dies the same way, and the host starts again, the share still away. The
    share back, the next start keeps both deletions and leaves no journal;
    once another server's copy puts Omar at 3 and Huda at 4 neither chart
    shows a walk-in's X-ray."""
    import app.services.chartdesk as cd

    _, imaging = roots
    theirs = _walk_ins_at_3_and_4(gk, sr, session, roots)

    def killed_deletion(pid):
        with killed_after_the_database_commit(monkeypatch):
            cd.hard_delete_patient(session, pid)
        session.rollback()
        session.expire_all()
        assert session.get(m.Patient, pid) is None

    try:
        if first == "with the share there":
            killed_deletion(3)
        with imaging_as(imaging, "unmounted"):
            if first == "with the share away":
                killed_deletion(3)
            sr.recover_interrupted_restores(session)
            killed_deletion(4)

        done = sr.recover_interrupted_restores(session)

        assert "rolled_back" not in {journal["outcome"] for journal in done["journals"]}
        _omar_and_huda_show_no_walk_ins_file(gk, sr, session, roots, theirs)
        assert leftovers(roots) == []
    finally:
        for journal in leftovers(roots):
            shutil.rmtree(journal)
