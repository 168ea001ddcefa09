import pytest
from fastapi import HTTPException

from app.models import Role, SystemSetting, User, UserRole

from ..settings_rows import setting_value
from .people import mk_role, mk_user


def link(session, user, *roles):
    for r in roles:
        session.add(UserRole(user_id=user.id, role_id=r if isinstance(r, int) else r.id))
    session.commit()


def test_role_names(gk, session):
    u = mk_user(session, "u")
    assert gk._user_role_names(u, session) == []
    link(session, u, 0)
    assert gk._user_role_names(u, session) == []
    admin = mk_role(session, "  Admin ")
    link(session, u, admin, admin)
    assert gk._user_role_names(u, session) == ["  Admin "]
    for nobody in (None, 5, User(username="transient")):
        assert gk._user_role_names(nobody, session) == []


@pytest.mark.parametrize("role_name, perms, expected", [
    (" ADMIN ", (), True),
    ("admin", (), True),
    ("administrator", (), False),
    ("administrator", ("admin.full_access",), True),
    ("reception", ("patients.view",), False),
])
def test_is_admin(gk, session, role_name, perms, expected):
    u = mk_user(session, "u")
    link(session, u, mk_role(session, role_name, perms))
    assert gk._is_admin(u, session) is expected
    assert gk._is_admin(None, session) is False


def test_permission_names_sorted_and_errors_swallowed(gk, session, monkeypatch):
    u = mk_user(session, "u")
    link(session, u, mk_role(session, "r", ["patients.edit", "billing.view"]))
    assert gk._user_permission_names(u, session) == ["billing.view", "patients.edit", "patients.view"]
    monkeypatch.setattr(gk, "get_user_permissions", lambda user, s: {"z", "b", "a"})
    assert gk._user_permission_names(u, session) == ["a", "b", "z"]

    def boom(user, s):
        raise RuntimeError("host failure")

    monkeypatch.setattr(gk, "get_user_permissions", boom)
    assert gk._user_permission_names(u, session) == []
    assert gk._user_permission_names(None, session) == []


def test_admin_and_doctor_role_ids(gk, session):
    roles = {name: mk_role(session, name, perms).id for name, perms in [
        ("Admin ", ()), ("boss", ["  admin.full_access  "]), ("clerk", ["patients.view"]),
        (" DOCTOR", ()), ("طبيب", ()), ("الطبيب", ()), ("طبيب أسنان أول", ()), ("doctors", ()), ("dentist", ()),
    ]}
    assert gk._admin_role_ids(session) == {roles["Admin "], roles["boss"]}
    assert gk._doctor_role_ids(session) == {roles[n] for n in (" DOCTOR", "طبيب", "الطبيب", "طبيب أسنان أول")}


@pytest.fixture
def clinic(session):
    admin_role = mk_role(session, "admin")
    doctor_role = mk_role(session, "doctor")
    mk_role(session, "طبيب")
    admin = mk_user(session, "boss")
    link(session, admin, admin_role)
    return admin, admin_role, doctor_role


def test_first_doctor_question_seeds_foundation_admin(gk, session, make_session, clinic):
    admin, admin_role, doctor_role = clinic
    assert gk._is_clinical_doctor(None, session) is False
    other = make_session()
    assert setting_value(other, "access.foundation_admin_user_id") == str(admin.id)
    assert setting_value(other, "access.foundation_admin_doctor_seeded") == "1"
    links = other.exec(gk.select(UserRole).where(UserRole.user_id == admin.id)).all()
    assert sorted(l.role_id for l in links) == sorted([admin_role.id, doctor_role.id])
    assert gk._is_clinical_doctor(admin, session) is True
    # once done, the seeding does nothing more
    session.delete(session.exec(gk.select(UserRole).where(UserRole.role_id == doctor_role.id)).one())
    session.commit()
    assert gk._is_clinical_doctor(admin, session) is False


def test_admin_already_doctor_only_sets_flag(gk, session, clinic):
    admin, _, doctor_role = clinic
    link(session, admin, doctor_role)
    gk._ensure_foundation_admin_doctor_role(session)
    assert setting_value(session, "access.foundation_admin_doctor_seeded") == "1"
    assert len(session.exec(gk.select(UserRole)).all()) == 2


def test_seeding_without_admin_or_doctor_role(gk, session):
    mk_role(session, "doctor")
    gk._ensure_foundation_admin_doctor_role(session)
    assert session.exec(gk.select(SystemSetting)).all() == []
    session.exec(gk.delete(Role))
    session.commit()
    admin = mk_user(session, "a")
    link(session, admin, mk_role(session, "admin"))
    gk._ensure_foundation_admin_doctor_role(session)
    assert setting_value(session, "access.foundation_admin_user_id") == str(admin.id)
    assert setting_value(session, "access.foundation_admin_doctor_seeded") is None


@pytest.mark.parametrize("flag, done", [(" DONE ", True), ("Yes", True), ("0", False), ("no", False), ("", False)])
def test_seed_flag_words(gk, session, clinic, flag, done):
    session.add(SystemSetting(key="access.foundation_admin_doctor_seeded", value=flag))
    session.commit()
    gk._ensure_foundation_admin_doctor_role(session)
    assert (len(session.exec(gk.select(UserRole)).all()) == 1) is done


@pytest.mark.parametrize("stored, pick", [(None, "low"), (" {high} ", "high"), ("+{high}", "low"), ("9x", "low"),
                                          ("999", "low")])
def test_foundation_admin_id(gk, session, stored, pick):
    admin_role = mk_role(session, "admin")
    high = mk_user(session, "h")
    low_first = mk_user(session, "l")
    ids = {"high": max(high.id, low_first.id), "low": min(high.id, low_first.id)}
    link(session, high, admin_role)
    link(session, low_first, admin_role)
    if stored is not None:
        session.add(SystemSetting(key="access.foundation_admin_user_id", value=stored.format(high=ids["high"])))
        session.commit()
    assert gk._foundation_admin_user_id(session) == ids[pick]
    assert setting_value(session, "access.foundation_admin_user_id").strip() == str(ids[pick])


def test_stored_foundation_admin_kept_when_deleted_mark(gk, session, clinic):
    other = mk_user(session, "other", is_deleted=True)
    session.add(SystemSetting(key="access.foundation_admin_user_id", value=str(other.id)))
    session.commit()
    assert gk._foundation_admin_user_id(session) == other.id


def test_clinical_users_and_require(gk, session, clinic):
    admin, _, doctor_role = clinic
    d1 = mk_user(session, "d1")
    d2 = mk_user(session, "d2", is_active=False)
    gone = mk_user(session, "gone", is_deleted=True)
    clerk = mk_user(session, "clerk", is_active=False)
    for u in (d1, d2, gone):
        link(session, u, doctor_role)
    assert [u.username for u in gk._clinical_users(session)] == ["boss", "d1", "d2"]
    assert [u.username for u in gk._clinical_users(session, False)] == ["boss", "d1"]
    assert gk._require_clinical_doctor(session, d1.id).id == d1.id

    cases = [
        (0, 404, "الطبيب المحدد غير موجود أو تم حذفه"),
        (None, 404, "الطبيب المحدد غير موجود أو تم حذفه"),
        (-4, 404, "الطبيب المحدد غير موجود أو تم حذفه"),
        (gone.id, 404, "الطبيب المحدد غير موجود أو تم حذفه"),
        (99999, 404, "الطبيب المحدد غير موجود أو تم حذفه"),
        (clerk.id, 400, "الطبيب المحدد ليس ضمن المستخدمين الإكلينيكيين"),
        (d2.id, 400, "الطبيب المحدد غير نشط"),
    ]
    for user_id, status, detail in cases:
        with pytest.raises(HTTPException) as err:
            gk._require_clinical_doctor(session, user_id)
        assert (err.value.status_code, err.value.detail) == (status, detail)
    with pytest.raises(HTTPException) as err:
        gk._require_clinical_doctor(session, d2.id, "المعالج")
    assert err.value.detail == "المعالج المحدد غير نشط"
