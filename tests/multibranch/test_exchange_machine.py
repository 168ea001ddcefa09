"""Three branches and main through generated histories of real use: clinic
work at the branches and at main, deliveries lost, doubled, reordered,
delayed and sent under a respelt uid, a branch restored from an older copy
of itself, a machine replaced from its copy with the repair accepted at
main, a code revoked and added again for a new install, each also for a
branch main has never heard (offline from the day it joins), the new
install's authenticated contact before or after its old install's events.

Whenever the network is quiet (every outbox carried, nothing held back),
for every branch and patient the branch's figures equal a hand count, and
main's equal them or every record that differs is named by an open conflict
or by main's list of the records a restored branch has not sent again.
After every step: no record main holds changes owner, every figure is
finite and within the money bound, and main keeps one ledger entry per
record revision and text."""

from __future__ import annotations

import copy
import importlib
import itertools
import json
import math
import random
import shutil
from pathlib import Path

import pytest
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule, \
    run_state_machine_as_test
from sqlmodel import select

from app.models import (FinancialLedgerEntry, FinancialRecordReplica, Invoice, InvoiceItem, Payment, SyncConflict)

from ..relayfixture import branch_row
from ..stateful import budget, shards
from .conftest import BASE_POINTERS, Server, _configure_clinical, configure_money, register_branch
from .test_branch_figures import change, invoice, own_figures, patients, seen_at_main
from .test_random_exchange import Books, operate
from .test_unheard_identity import as_new_records

CODES = ("BR1", "BR2", "BR3")
MONEY_BOUND = 1e12
MODES = ("in order", "reversed", "shuffled", "doubled", "partly", "respelt", "delayed")


@pytest.fixture(autouse=True)
def _flags():
    chartrelay = importlib.import_module("app.services.chartrelay")
    coinrelay = importlib.import_module("app.services.coinrelay")
    kept = [(m, dict(m._RUNTIME_FLAGS)) for m in (chartrelay, coinrelay)]
    yield
    for module, flags in kept:
        module._RUNTIME_FLAGS.clear()
        module._RUNTIME_FLAGS.update(flags)
    for name in ("app.clinical_sync_v15_contract", "app.sync_v19_contract"):
        importlib.import_module(name).reset()


@pytest.fixture(params=["main-sqlite", "main-pg"])
def network(request, tmp_path, _sqlite_template):
    """A maker of fresh networks (main and three SQLite branches), one per generated history."""
    app_db = importlib.import_module("app.db")
    od = importlib.import_module("app.services.outpostdesk")
    pg = request.getfixturevalue("_mb_pg_databases")["main"] if request.param == "main-pg" else None
    engines = []
    counter = itertools.count()

    def server(folder: Path, name: str, role: str, code: str, engine) -> Server:
        storage = folder / name / "storage"
        storage.mkdir(parents=True)
        made = Server(name, role, code, engine, storage, list(BASE_POINTERS), engine.dialect.name)
        with made.session() as s:
            od.select_role(role, branch_code=code)
            for step in (_configure_clinical, configure_money):
                step(made, s)
            s.commit()
        return made

    def sqlite(folder: Path, name: str):
        path = folder / f"{name}.db"
        shutil.copyfile(_sqlite_template(), path)
        eng = app_db.create_engine_for_url(f"sqlite:///{path}")
        engines.append(eng)
        return eng, path

    def make():
        folder = tmp_path / f"history-{next(counter)}"
        folder.mkdir()
        if pg is not None:
            pg.reset()
            main_engine = pg.engine
        else:
            main_engine, _ = sqlite(folder, "main")
        main = server(folder, "main", "MAIN", "MAIN", main_engine)
        branches = {}
        for code in CODES:
            eng, path = sqlite(folder, code.lower())
            branches[code] = (server(folder, code.lower(), "BRANCH", code, eng), path)
            register_branch(main, code)
        return folder, main, branches

    yield make
    for eng in engines:
        eng.dispose()
    if pg is not None:
        pg.discard_session_state()


class Exchange(RuleBasedStateMachine):
    make = None  # the network maker, set by the test

    def __init__(self):
        super().__init__()
        from .conftest import Pair

        self.folder, self.main, made = type(self).make()
        self.servers = {code: server for code, (server, _) in made.items()}
        self.paths = {code: path for code, (_, path) in made.items()}
        self.carrier = Pair(self.main, None, None)
        self.books = {code: Books(code) for code in CODES}
        self.uids = {}
        self.main_books = Books("MAIN")
        self.main_uids = dict(zip(["MAIN-P0"], patients(self.main, "MAIN-P0")))
        self.backups = {code: [] for code in CODES}
        self.held = {code: [] for code in CODES}
        self.owners = {}
        self.copies = itertools.count()
        for code in CODES:
            names = [f"{code}-P{n}" for n in range(2)]
            self.uids[code] = dict(zip(names, patients(self.servers[code], *names)))

    # ---- clinic work (each day starts with the branch's nightly copy)

    @initialize(seed=st.integers(0, 2 ** 16), unheard=st.sets(st.sampled_from(CODES), max_size=2))
    def opening_day(self, seed, unheard=()):
        """A few invoices at every branch, carried to main once, except from the branches
        that work offline from the day they join (main has never heard them)."""
        rng = random.Random(seed)
        for code in CODES:
            for _ in range(3):
                operate(rng, self.servers[code], self.books[code], self.uids[code])
            if code not in unheard:
                self.carrier.carry(self.servers[code], self.main)

    @rule(code=st.sampled_from(CODES + ("MAIN",)), seed=st.integers(0, 2 ** 16), count=st.integers(1, 5))
    def clinic_work(self, code, seed, count):
        rng = random.Random(seed)
        if code == "MAIN":
            for _ in range(count):
                operate(rng, self.main, self.main_books, self.main_uids)
            return
        self.nightly_copy(code)
        if rng.random() < 0.2:
            uid = f"{code}-P{len(self.uids[code])}"
            (self.uids[code][uid],) = patients(self.servers[code], uid)
        for _ in range(count):
            operate(rng, self.servers[code], self.books[code], self.uids[code])

    @rule(code=st.sampled_from(CODES), seed=st.integers(0, 2 ** 16))
    def move_invoice(self, code, seed):
        rng = random.Random(seed)
        live = [i for i in self.books[code].invoices.values() if not i.voided]
        if not live:
            return
        inv = rng.choice(live)
        other = rng.choice([uid for uid in self.uids[code] if uid != inv.patient])
        change(self.servers[code], Invoice, inv.id, patient_id=self.uids[code][other])
        inv.patient = other

    # ---- the network

    @rule(code=st.sampled_from(CODES), mode=st.sampled_from(MODES), seed=st.integers(0, 2 ** 16))
    def deliver(self, code, mode, seed):
        """The branch's outbox on its way to main: what was held back on the way
        arrives after it, unless this delivery is held back too."""
        rng = random.Random(seed)
        envelopes = self.carrier.outbox_events(self.servers[code])
        if mode == "delayed":
            self.held[code].extend(envelopes)
            return
        if mode == "reversed":
            batches = [envelopes[::-1]]
        elif mode == "shuffled":
            batches = [rng.sample(envelopes, len(envelopes))]
        elif mode == "doubled":
            batches = [envelopes, envelopes]
        elif mode == "partly":  # the rest is lost on the way (the outbox sends it again later)
            batches = [rng.sample(envelopes, len(envelopes) // 2)]
        elif mode == "respelt":
            respelt = []
            for e in rng.sample(envelopes, min(3, len(envelopes))):
                uid = rng.choice([e["event_uid"].upper(), " " + e["event_uid"], e["event_uid"] + " "])
                respelt.append(dict(copy.deepcopy(e), event_uid=uid, epochs=dict(e["epochs"], event_uid=uid)))
            batches = [envelopes, respelt]
        else:
            batches = [envelopes]
        held, self.held[code] = self.held[code], []
        for batch in batches + [held]:
            self.carrier.carry(self.servers[code], self.main, events=batch)

    # ---- copies, restores, repairs, revocations

    def nightly_copy(self, code):
        self.servers[code].engine.dispose()
        path = self.folder / f"{code.lower()}-copy-{next(self.copies)}.db"
        shutil.copyfile(self.paths[code], path)
        self.backups[code].append((path, copy.deepcopy(self.books[code]), dict(self.uids[code])))

    def _restore(self, code, pick):
        path, books, uids = self.backups[code][pick % len(self.backups[code])]
        self.servers[code].engine.dispose()
        shutil.copyfile(path, self.paths[code])
        self.books[code], self.uids[code] = copy.deepcopy(books), dict(uids)

    @precondition(lambda self: any(self.backups.values()))
    @rule(code=st.sampled_from(CODES), pick=st.integers(0, 8))
    def restore_older_copy(self, code, pick):
        import app.services.switchyard as switchyard

        if not self.backups[code]:
            return
        self._restore(code, pick)
        with self.servers[code].session() as s:  # as the restore engine ends, before its commit
            switchyard.bump_restore_epoch(reason="database_restore")
            switchyard.record_restore_notice(s)
            s.commit()

    @precondition(lambda self: any(self.backups.values()))
    @rule(code=st.sampled_from(CODES), pick=st.integers(0, 8))
    def replace_machine(self, code, pick):
        """A new machine from a copy: a new node identity, the repair accepted at main."""
        import app.services.switchyard as switchyard

        if not self.backups[code]:
            return
        self._restore(code, pick)
        with self.servers[code].session():
            switchyard.bump_node_epoch(reason="repair_or_clone")
        self.authenticated_contact(code)

    def authenticated_contact(self, code):
        """The branch's contact main authenticates (its repair, or a re-added code's new
        install pairing), naming the identities its database's outbox holds."""
        import app.services.switchyard as switchyard

        with self.servers[code].session() as s:
            hello = dict(switchyard.event_epoch_fields(), event_uid=f"contact-{code}-{next(self.copies)}",
                         earlier_identities=switchyard.earlier_identities(s))
        with self.main.session() as s:
            switchyard.accept_inbound_epoch(s, source_branch_code=code, event=hello, allow_repair=True)
            s.commit()

    @rule(code=st.sampled_from(CODES))
    def new_install_contact(self, code):
        """The branch's server authenticated again at main (after a re-add, before or after
        the old install's events arrived)."""
        self.authenticated_contact(code)

    @rule(code=st.sampled_from(CODES), twice=st.booleans())
    def earlier_install_still_at_work(self, code, twice):
        """An install the branch's server replaced (a machine not wiped, a stolen one, a copy
        of it) keeps billing under its old identity: main never takes its new records as the
        branch's older history."""
        import app.services.switchyard as switchyard

        server = self.servers[code]
        with server.session():
            own = switchyard.event_epoch_fields()["node_instance_uid"]
        old = [e for e in self.carrier.outbox_events(server)
               if e["entity"].startswith("financial_") and e["epochs"]["node_instance_uid"] != own]
        if not old:
            return
        later = as_new_records(old, f"c1{next(self.copies):06x}")
        for _ in range(1 + twice):
            self.carrier.carry(server, self.main, events=later)

    @rule(code=st.sampled_from(CODES), carried=st.booleans())
    def revoke_and_add_again(self, code, carried):
        """The code revoked (what it sends meanwhile is refused), then added again for
        a new install of its server over the same clinic data."""
        import app.services.outpostdesk as outpostdesk

        with self.main.session() as s:
            branch_row(s, code, status="revoked")
            s.commit()
        if carried:
            self.carrier.carry(self.servers[code], self.main)
        with self.main.session() as s:
            outpostdesk.add_branch(s, branch_code=code)
            s.commit()
        (self.servers[code].storage / "enterprise" / "sync_epoch_v19.json").unlink(missing_ok=True)

    # ---- what holds

    @invariant()
    def owners_and_bounds(self):
        for replica in self.main.rows(FinancialRecordReplica):
            key = (replica.entity_type, replica.global_uid)
            assert self.owners.setdefault(key, replica.owner_branch_code) == replica.owner_branch_code, key
            assert math.isfinite(replica.amount or 0.0) and abs(replica.amount or 0.0) <= MONEY_BOUND, key
        seen = set()
        for entry in self.main.rows(FinancialLedgerEntry):
            if entry.owner_branch_code == "MAIN":
                continue
            key = (entry.entity_type, entry.global_uid, entry.revision, entry.payload_hash)
            assert key not in seen, key
            seen.add(key)

    @rule()
    def network_quiet(self):
        self.check_quiet()

    def teardown(self):
        try:
            self.check_quiet()
        finally:
            for server in [self.main, *self.servers.values()]:
                if server.dialect == "sqlite":
                    server.engine.dispose()

    def check_quiet(self):
        """Every held event arrives, every outbox is carried (and retried once, as the
        sender does after a gap), then main and every branch agree or main names the
        difference."""
        import app.services.switchyard as switchyard

        for code in CODES:
            held, self.held[code] = self.held[code], []
            self.carrier.carry(self.servers[code], self.main, events=held)
        for _ in range(2):
            for code in CODES:
                self.carrier.carry(self.servers[code], self.main)
        for figures in (own_figures(self.main, uid, "MAIN") for uid in self.main_uids):
            assert all(math.isfinite(x) and abs(x) <= MONEY_BOUND for x in figures)
        for uid in self.main_uids:
            assert own_figures(self.main, uid, "MAIN") == self.main_books.figures(uid), uid
        open_conflicts = [c for c in self.main.rows(SyncConflict) if c.status == "open"]
        named = {c.entity_uid for c in open_conflicts}
        for c in open_conflicts:
            for side in (c.remote_payload, c.local_payload):
                doc = json.loads(side or "{}")
                named |= {doc.get("global_uid"), (doc.get("payload") or {}).get("global_uid")}
        with self.main.session() as s:
            named |= {r["global_uid"] for r in switchyard.records_unconfirmed_after_restore(s)}
        for code in CODES:
            server = self.servers[code]
            differ = False
            for uid in self.uids[code]:
                hand = self.books[code].figures(uid)
                assert all(math.isfinite(x) and abs(x) <= MONEY_BOUND for x in hand)
                assert own_figures(server, uid, code) == hand, (code, uid)
                differ = differ or (seen_at_main(self.carrier, uid, code) or (0.0, 0.0, 0.0)) != hand
            if not differ:
                continue
            # the records main and the branch hold differently are all named
            held = {(r.global_uid, r.revision) for r in self.main.rows(FinancialRecordReplica)
                    if r.owner_branch_code == code}
            own = {(r.global_uid, r.revision or 0) for model in (Invoice, InvoiceItem, Payment)
                   for r in server.rows(model)}
            different = {uid for uid, _ in held ^ own}
            assert different, code
            assert different <= named, (code, sorted(different - named)[:3])


UNHEARD = {"replaced_before_main_heard_it": ("BR1",), "readded_before_main_heard_it": ("BR2",),
           "readded_without_contact": ("BR3",), "earlier_install_still_at_work": ("BR2",)}


def replay(network, steps, unheard=()):
    """One history of the machine, step by step (a case the search found, or one it must keep)."""
    Exchange.make = staticmethod(network)
    try:
        state = Exchange()
        state.opening_day(seed=0, unheard=unheard)
        for name, kwargs in steps:
            getattr(state, name)(**kwargs)
            state.owners_and_bounds()
        state.teardown()
    finally:
        Exchange.make = None


NAMED_HISTORIES = {
    # work waiting in the outbox when the nightly copy is taken, the machine replaced from that copy
    "replaced_machine_sends_its_restored_outbox": [
        ("clinic_work", dict(code="BR1", seed=1, count=3)), ("clinic_work", dict(code="BR1", seed=2, count=1)),
        ("replace_machine", dict(code="BR1", pick=1)), ("deliver", dict(code="BR1", mode="in order", seed=0))],
    # a code revoked while it sends, added again for a new install that keeps sending
    "code_added_again_sends_from_its_new_install": [
        ("clinic_work", dict(code="BR2", seed=3, count=3)), ("revoke_and_add_again", dict(code="BR2", carried=True)),
        ("clinic_work", dict(code="BR2", seed=4, count=2)), ("network_quiet", {}),
        ("replace_machine", dict(code="BR2", pick=1)), ("clinic_work", dict(code="BR2", seed=5, count=2))],
    # a delivery under respelt uids, then the branch restored from a copy taken before work main holds
    "respelt_uids_and_a_restored_branch": [
        ("clinic_work", dict(code="BR3", seed=6, count=4)), ("deliver", dict(code="BR3", mode="respelt", seed=1)),
        ("clinic_work", dict(code="BR3", seed=7, count=3)), ("deliver", dict(code="BR3", mode="doubled", seed=2)),
        ("restore_older_copy", dict(code="BR3", pick=0)), ("clinic_work", dict(code="BR3", seed=8, count=2))],
    # offline from the day it joins, replaced from a copy holding its outbox, more work after
    "replaced_before_main_heard_it": [
        ("clinic_work", dict(code="BR1", seed=12, count=2)), ("replace_machine", dict(code="BR1", pick=0)),
        ("clinic_work", dict(code="BR1", seed=13, count=2)), ("deliver", dict(code="BR1", mode="doubled", seed=4))],
    # offline from the day it joins, re-added, reinstalled over its data: the old install's
    # events reach main first, the new install's contact after them
    "readded_before_main_heard_it": [
        ("clinic_work", dict(code="BR2", seed=14, count=3)), ("revoke_and_add_again", dict(code="BR2", carried=False)),
        ("deliver", dict(code="BR2", mode="in order", seed=5)), ("clinic_work", dict(code="BR2", seed=15, count=2)),
        ("move_invoice", dict(code="BR2", seed=16)), ("new_install_contact", dict(code="BR2")),
        ("deliver", dict(code="BR2", mode="shuffled", seed=6))],
    # the same without any contact vouching for the new install: what main cannot take is named
    "readded_without_contact": [
        ("clinic_work", dict(code="BR3", seed=17, count=3)), ("revoke_and_add_again", dict(code="BR3", carried=False)),
        ("deliver", dict(code="BR3", mode="in order", seed=7)), ("clinic_work", dict(code="BR3", seed=18, count=3))],
    # a restore loses work main holds, then the code is revoked and added again
    "readded_after_a_restore": [
        ("clinic_work", dict(code="BR1", seed=19, count=2)), ("clinic_work", dict(code="BR1", seed=20, count=3)),
        ("deliver", dict(code="BR1", mode="in order", seed=8)), ("restore_older_copy", dict(code="BR1", pick=0)),
        ("clinic_work", dict(code="BR1", seed=22, count=1)), ("deliver", dict(code="BR1", mode="in order", seed=9)),
        ("revoke_and_add_again", dict(code="BR1", carried=True)),
        ("new_install_contact", dict(code="BR1")), ("clinic_work", dict(code="BR1", seed=21, count=2))],
    # delayed events of the old machine arriving after the repair and the new machine's work
    "delayed_events_of_a_replaced_machine": [
        ("clinic_work", dict(code="BR1", seed=9, count=3)), ("deliver", dict(code="BR1", mode="delayed", seed=0)),
        ("clinic_work", dict(code="BR1", seed=10, count=2)), ("replace_machine", dict(code="BR1", pick=0)),
        ("clinic_work", dict(code="BR1", seed=11, count=2)), ("deliver", dict(code="BR1", mode="shuffled", seed=3))],
    # the replaced install (and, after a re-add, the revoked one) still at work beside the new one
    "earlier_install_still_at_work": [
        ("clinic_work", dict(code="BR1", seed=9, count=3)), ("revoke_and_add_again", dict(code="BR1", carried=False)),
        ("new_install_contact", dict(code="BR1")), ("clinic_work", dict(code="BR1", seed=10, count=1)),
        ("deliver", dict(code="BR1", mode="in order", seed=0)),
        ("earlier_install_still_at_work", dict(code="BR1", twice=True)), ("network_quiet", {}),
        ("clinic_work", dict(code="BR2", seed=11, count=2)), ("replace_machine", dict(code="BR2", pick=0)),
        ("earlier_install_still_at_work", dict(code="BR2", twice=False))],
}


@pytest.mark.parametrize("name", NAMED_HISTORIES)
def test_named_history(network, name):
    replay(network, NAMED_HISTORIES[name], UNHEARD.get(name, ()))


# Found by the long search: a branch restores a copy older than work main holds and stamps
# nothing afterwards. Every event of its outbox carries the epochs of before the restore; the
# restore's own notice, stamped after it, is what tells main, and names what the branch holds.
RESTORE_MAIN_NEVER_HEARD = [
    ("clinic_work", dict(code="BR3", seed=33736, count=2)), ("deliver", dict(code="BR3", mode="in order", seed=1421)),
    ("restore_older_copy", dict(code="BR3", pick=2))]


def test_a_restore_followed_by_no_work(network):
    replay(network, RESTORE_MAIN_NEVER_HEARD)


@shards(8)
def test_exchange_histories(network, shard):
    Exchange.make = staticmethod(network)
    try:
        run_state_machine_as_test(shard.seeded(Exchange), settings=shard.budget(ci=10, local=120, steps=30))
    finally:
        Exchange.make = None


# Found by the long search: a branch main never heard is revoked and added again, and its old
# install, still at work, sends records it made since before the new install pairs. Main has
# no identity to hold them against: they take the code's first contact, and nothing names them.
READDED_UNHEARD_OLD_INSTALL_AT_WORK = [
    ("move_invoice", dict(code="BR1", seed=60736)), ("revoke_and_add_again", dict(code="BR1", carried=False)),
    ("earlier_install_still_at_work", dict(code="BR1", twice=False))]


def test_an_unheard_readded_code_whose_old_install_keeps_working(network):
    replay(network, READDED_UNHEARD_OLD_INSTALL_AT_WORK, unheard=("BR1",))
