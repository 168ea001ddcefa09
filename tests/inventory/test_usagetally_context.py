from types import SimpleNamespace

import pytest
from sqlalchemy import text

from app.inventory.service import InventoryDomainError

from ..statements import sent_statements


@pytest.mark.parametrize("owner,role,expected", [
    ("BR-2", ("MAIN-1", True), "BR-2"),
    ("br-2 ", None, "BR-2"),
    ("LEGACY", ("MAIN-1", True), "MAIN-1"),
    ("LEGACY", None, "LEGACY"),
    ("LEGACY", ("MAIN-1", False), "LEGACY"),
    ("", ("main-1", True), "MAIN-1"),
    (None, ("", True), None),
    ("", None, None),
    ("", "fail", None),
    ("LEGACY", "fail", "LEGACY"),
    ("bad code!", None, None),
])
def test_treatment_branch_code(ut, world, owner, role, expected):
    if role == "fail":
        world.fail_role()
    elif role:
        world.role(*role)
    item = SimpleNamespace(owner_branch_code=owner)
    if expected is None:
        with pytest.raises(InventoryDomainError) as err:
            ut._treatment_branch_code(item)
        assert (str(err.value), err.value.status_code, err.value.code) == (
            "Cannot resolve the Enterprise branch for this treatment", 409, "treatment_branch_unresolved")
    else:
        assert ut._treatment_branch_code(item) == expected
    assert ut._treatment_branch_code(SimpleNamespace(owner_branch_code="BR-9")) == "BR-9"


def test_branch_warehouse(ut, world):
    s = world.session
    with pytest.raises(InventoryDomainError) as err:
        ut._branch_warehouse(s, "BR-1")
    assert (str(err.value), err.value.status_code, err.value.code) == (
        "Select the Primary Branch Store for branch BR-1 before using Smart Consumption", 409,
        "primary_branch_store_missing")
    world.store(active=False)
    world.store(kind="central")
    world.store(primary=False)
    world.store(branch="BR-2")
    one = world.store()
    assert ut._branch_warehouse(s, "BR-1") is one
    world.store()
    with pytest.raises(InventoryDomainError) as err:
        ut._branch_warehouse(s, "BR-1")
    assert (str(err.value), err.value.code) == (
        "Primary Branch Store configuration is ambiguous for branch BR-1", "primary_branch_store_ambiguous")


@pytest.mark.parametrize("stored,expected", [
    (None, 1.0), (0.0, 1.0), (-2.0, 1.0), (float("inf"), 1.0), (float("nan"), 1.0), (1.25, 1.25), (3.5, 3.5),
    (0.01, 0.01),
])
def test_learning_factor(ut, world, stored, expected):
    p = world.profile(world.service(), world.variant(), 1.0)
    world.factor("BR-1", p, stored)
    world.factor("BR-2", p, 1.7)
    got = ut._learning_factor(world.session, "BR-1", p.id)
    assert got == expected and type(got) is float
    assert ut._learning_factor(world.session, "BR-3", p.id) == 1.0
    assert ut._learning_factor(world.session, "BR-2", str(p.id)) == 1.7


class _Rows:
    """A session whose selects answer the given rows."""

    def __init__(self, rows):
        self.rows = rows

    def execute(self, stmt, *args):
        rows = self.rows
        return SimpleNamespace(scalars=lambda: SimpleNamespace(first=lambda: rows[0] if rows else None,
                                                               all=lambda: list(rows)))


@pytest.mark.parametrize("value", ["abc", [1], "", b"x"])
def test_learning_factor_that_is_no_number(ut, value):
    assert ut._learning_factor(_Rows([SimpleNamespace(learning_factor=value)]), "BR-1", 1) == 1.0


def test_matching_profiles(ut, world):
    s = world.session
    svc, other = world.service(), world.service(name="Other")
    v = [world.variant(str(i)) for i in range(4)]
    keep_b = world.profile(svc, v[3], 2.0)
    keep_a = world.profile(svc, v[0], 1.0)
    world.profile(svc, v[1], None)
    world.profile(svc, v[2], 1.0, active=False)
    world.profile(other, v[0], 1.0)
    assert ut._matching_profiles(s, SimpleNamespace(price_item_id=svc.id)) == [keep_b, keep_a]
    assert ut._matching_profiles(s, SimpleNamespace(price_item_id=str(svc.id))) == [keep_b, keep_a]

    with sent_statements(s.get_bind()) as queries:
        for item in (SimpleNamespace(price_item_id=0), SimpleNamespace(price_item_id=None), SimpleNamespace(),
                     SimpleNamespace(price_item_id=-4)):
            assert ut._matching_profiles(s, item) == []
    assert queries == []


def test_consumption_state_for_update(ut, world):
    s = world.session
    assert ut._consumption_state_for_update(s, 5) is None
    row = world.add(world.im.TreatmentInventoryConsumption(treatment_plan_item_id=5, status="reversed"))
    assert ut._consumption_state_for_update(s, "5") is row
    assert ut.active_usagetally(s, 5) is None
    row.status = "active"
    s.flush()
    assert ut.active_usagetally(s, "5") is row


@pytest.mark.parametrize("db_url", ["sqlite"], indirect=True)
def test_treatment_lock_off_postgresql_takes_nothing(ut, world):
    with sent_statements(world.session.get_bind()) as queries:
        assert ut._treatment_lock(world.session, 1) is None
    assert queries == []


@pytest.mark.parametrize("item_id", [1, 250])
def test_treatment_lock_key(ut, world, pg_engine, item_id):
    s = world.session
    ut._treatment_lock(s, item_id)
    held = s.execute(text(
        "SELECT (classid::bigint << 32) | objid::bigint FROM pg_locks "
        "WHERE locktype = 'advisory' AND pid = pg_backend_pid() AND granted")).scalars().all()
    assert held == [9350000000 + item_id]
    s.commit()
    assert s.execute(text("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' "
                          "AND pid = pg_backend_pid()")).scalar() == 0


class _FailingSession:
    """The first bind lookup fails on a database of `dialect`; the lock
    statement fails on a database that claims to be PostgreSQL."""

    def __init__(self, dialect, first_error=True):
        self.dialect, self.first_error = dialect, first_error

    def get_bind(self):
        if self.first_error:
            self.first_error = False
            raise RuntimeError("bind lookup failed")
        return SimpleNamespace(dialect=SimpleNamespace(name=self.dialect))

    def connection(self, *args, **kwargs):
        raise RuntimeError("connection lost")

    execute = connection


def test_treatment_lock_errors(ut):
    assert ut._treatment_lock(_FailingSession("sqlite"), 3) is None
    with pytest.raises(RuntimeError, match="bind lookup failed"):
        ut._treatment_lock(_FailingSession("postgresql"), 3)
    with pytest.raises(RuntimeError, match="connection lost"):
        ut._treatment_lock(_FailingSession("postgresql", first_error=False), 3)
    assert ut._treatment_lock(SimpleNamespace(get_bind=lambda: None), 3) is None
