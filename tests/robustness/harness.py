"""Hostile-argument calls over every public callable of the built modules.

The parent side (`plan`, `run_batch`) lists the callables of one module and
runs their calls in a child process; the child side (`python harness.py
MODULE FIRST LAST LEVEL`) makes the calls of that slice and writes one line a
call to stdout: "start <n>" before it, "done <n> <verdict>" after it (and
"search <n>" before the baseline search the call needs first, whose limit is
that of SEARCH_LIMIT_CALLS calls). A child
that dies on a signal or stops answering names the call it was making; that
call is then run again alone to confirm it; a hang that does not come back
alone is confirmed by its batch run again up to it (a loaded machine can
starve a child past the limit once, a hang the earlier calls cause repeats).

A call's verdict is "ok" for a return or an ordinary Python exception, or a
fault: a SystemError, an exception text that shows C++ or pybind11
internals, a crash (signal) or a hang.

Each hostile call starts from the callable's baseline: arguments with which
the call returns. The baseline is found once per callable: values chosen by
parameter name (or the default), the entries of `BASELINES`, and then a short
search that tries other plain values parameter by parameter. The child's
database holds a small seeded clinic (`seed_clinic`): an `*_id` of 1 names a
row, and a parameter named for a row (`patient`, `invoice`, `device`, ...)
or one of its keys (`patient_uid`, `branch_code`, ...) gets the seeded one. Each parameter in
turn then gets every hostile value while the others keep their baseline value,
so the hostile value is the one being tested. A callable without a working
baseline is still called, and is listed (`run_module`'s third result). Methods
of exported classes are called on a constructed instance, and again with each
of the instance's attributes replaced by each hostile value.

The child refuses network connections outside the loopback, runs no
subprocess, shortens sleeps and shares one TLS context among its HTTP clients,
so no call can reach outside the machine or stall the run. It works in a throwaway folder (its current folder and home)
and, when the run has root rights, as the unprivileged user "nobody": a
hostile path such as "" names that folder, and nothing outside it that the
run owns can be changed.
"""

from __future__ import annotations

import datetime as _dt
import importlib
import inspect
import json
import math
import os
import pkgutil
import select
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
BUILD_PYTHON = Path(os.environ.get("CLINIC_BUILD_PYTHON", HERE.parents[1] / "build" / "python"))

INTERNAL_MARKERS = ("pybind11", "Unable to convert", "std::", "C++", "basic_string", "cast_error",
                    "terminate called", "vector<", "__cxx", "error_already_set")
CALL_LIMIT_S = float(os.environ.get("ROBUSTNESS_CALL_LIMIT", "20"))
# the child's start-up (imports, schema, seeded clinic) takes seconds
START_LIMIT_S = 180
# a baseline search makes up to SEARCH_TRIES calls: its limit is this many
# call limits
SEARCH_LIMIT_CALLS = 10


# ---------------------------------------------------------------- discovery


def built_modules() -> list[str]:
    """Dotted names of the extension modules under build/python/app."""
    names = []
    for path in sorted((BUILD_PYTHON / "app").rglob("*.so")):
        rel = path.relative_to(BUILD_PYTHON).with_suffix("")
        parts = list(rel.parts)
        parts[-1] = parts[-1].split(".", 1)[0]
        names.append(".".join(parts))
    return names


def _own(obj, modname: str) -> bool:
    return getattr(obj, "__module__", None) == modname


def callables_of(mod) -> list[tuple[str, object]]:
    """(qualified name, object) of the module's own public callables: names
    without a leading double underscore, functions and classes defined by the
    module (re-exported host objects are the host's), and the methods the
    module's classes define."""
    out = []
    for name in sorted(vars(mod)):
        if name.startswith("__"):
            continue
        obj = getattr(mod, name)
        if not _own(obj, mod.__name__) or not callable(obj):
            continue
        out.append((name, obj))
        if isinstance(obj, type):
            for mname, member in sorted(vars(obj).items()):
                if mname.startswith("__"):
                    continue
                if callable(member) and not isinstance(member, type):
                    out.append((f"{name}.{mname}", member))
    return out


def signature_of(obj):
    try:
        return inspect.signature(obj)
    except (TypeError, ValueError):
        return None


# ---------------------------------------------------------------- values


class Raising:
    """Every protocol method raises."""

    def _boom(self, *a, **k):
        raise RuntimeError("hostile")

    __bool__ = __str__ = __repr__ = __int__ = __index__ = __float__ = __len__ = __iter__ = _boom
    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = __hash__ = __getitem__ = __fspath__ = _boom
    __round__ = __abs__ = __neg__ = __add__ = __radd__ = __sub__ = __mul__ = __truediv__ = _boom

    def __getattr__(self, name):
        raise RuntimeError("hostile attribute")


class Lying:
    """Protocol methods that return the wrong types or impossible values."""

    def __bool__(self):
        return 2  # TypeError from the interpreter

    def __len__(self):
        return -1

    def __index__(self):
        return 2**200

    def __int__(self):
        return "1"

    def __float__(self):
        return "1.0"

    def __str__(self):
        return 5

    def __fspath__(self):
        return 5

    def __iter__(self):
        return 5

    def __eq__(self, other):
        return self

    __hash__ = object.__hash__


class FakeRows:
    """A result whose rows are narrower than any statement asks for."""

    def __init__(self):
        self._rows = [(1,), (None,)]

    def __iter__(self):
        return iter(self._rows)

    def all(self):
        return list(self._rows)

    fetchall = all

    def first(self):
        # None: a lookup finds nothing, so search loops end as they would on
        # an empty table; the narrow rows come from all() and iteration
        return None

    def one(self):
        return self._rows[0]

    one_or_none = first

    def scalar(self):
        return None

    scalar_one = scalar_one_or_none = scalar

    def scalars(self):
        return self

    def mappings(self):
        return self

    def __getattr__(self, name):
        return lambda *a, **k: self


class FakeBind:
    class dialect:
        name = "postgresql"


class FakeSession:
    """Stands for a session of a database that answers every statement with
    narrow rows and claims to be PostgreSQL."""

    def get_bind(self, *a, **k):
        return FakeBind()

    bind = FakeBind()

    def execute(self, *a, **k):
        return FakeRows()

    exec = execute

    def get(self, *a, **k):
        return None

    def scalar(self, *a, **k):
        return None

    def __getattr__(self, name):
        return lambda *a, **k: FakeRows()


def deep_list(depth):
    v: list = []
    for _ in range(depth):
        v = [v]
    return v


def cyclic_list():
    v: list = []
    v.append(v)
    return v


def cyclic_dict():
    v: dict = {}
    v["self"] = v
    v["id"] = v
    return v


def hostile_values(level: str) -> list[tuple[str, object]]:
    aware = _dt.datetime(2024, 2, 29, 23, 59, 59, 999999, tzinfo=_dt.timezone(_dt.timedelta(hours=5)))
    values = [
        ("None", None),
        ("True", True),
        ("-1", -1),
        ("2**63", 2**63),
        ("-2**70", -(2**70)),
        ("nan", math.nan),
        ("-inf", -math.inf),
        ("empty text", ""),
        ("lone surrogate", "\ud800x"),
        ("NUL", "a\x00b"),
        ("long text", "9" * 4_000),
        ("bytes", b"\xff\x00\xfe"),
        ("empty list", []),
        ("empty dict", {}),
        ("raising object", Raising()),
        ("lying object", Lying()),
        ("naive datetime", _dt.datetime(1, 1, 1)),
        ("aware datetime", aware),
        ("date", _dt.date(9999, 12, 31)),
        ("deep list", deep_list(100_000)),
        ("cyclic list", cyclic_list()),
        ("cyclic dict", cyclic_dict()),
        ("fake session", FakeSession()),
        ("object", object()),
    ]
    if level == "deep":
        values += [
            ("1 MB text", "9" * 1_000_000),
            ("0", 0),
            ("-0.0", -0.0),
            ("inf", math.inf),
            ("2**31", 2**31),
            ("2**32", 2**32),
            ("-2**63-1", -(2**63) - 1),
            ("huge int", 10**400),
            ("blank text", "   "),
            ("arabic digits", "١٢٣٤"),
            ("set", {1, 2}),
            ("tuple", (1, "x", None)),
            ("bytearray", bytearray(b"x")),
            ("dict of junk", {"id": Raising(), "value": Lying(), None: 1}),
            ("list of junk", [None, Raising(), Lying(), math.nan]),
            ("type", int),
            ("function", len),
            ("min datetime", _dt.datetime.min),
            ("max datetime", _dt.datetime.max),
            ("timedelta", _dt.timedelta(days=-1)),
        ]
    return values


# ---------------------------------------------------------------- the child


SESSION = object()  # stands for the context's current session, resolved at call time


class Context:
    """The child's plausible values: a real session on an SQLite database
    with the host's schema holding a small seeded clinic (`seed_clinic`), and
    a temporary folder. The host's own engine (`app.db`) opens the same file,
    so a function that makes its own session finds the same clinic. A call
    that commits is followed by the seeded database again (`settle`), so
    every call starts from the same rows whatever the calls before it did."""

    def __init__(self):
        # the sandbox folder the parent made (tmpfs where there is one: the
        # schema is created with many fsyncs)
        self.folder = Path(tempfile.mkdtemp(prefix="robust-", dir=os.getcwd()))
        url = f"sqlite:///{self.folder / 'clinic.db'}"
        os.environ["DATABASE_URL"] = url
        import sqlite3

        from sqlmodel import Session, SQLModel

        import app.models  # noqa: F401  (registers every table)
        for tables in ("app.online_booking.models", "app.cloud_services.models", "app.mobile_cloud.models"):
            importlib.import_module(tables)
        from app.db import create_engine_for_url

        self.engine = create_engine_for_url(url)
        SQLModel.metadata.create_all(self.engine)
        self._Session = Session
        self.session = Session(self.engine)
        self.rows = seed_clinic(self.session)
        # the main server of the clinic network, as the branch registry row
        # implies (functions of the network's main server refuse elsewhere)
        from app.services import outpostdesk

        outpostdesk.select_role("MAIN", branch_name="Main")
        self.session.close()
        self.session = Session(self.engine)
        # the seeded file kept in memory; a watcher connection sees other
        # connections' commits in its data_version
        self._db = self.folder / "clinic.db"
        self._watch = sqlite3.connect(self._db, timeout=60, check_same_thread=False)
        self._seeded = sqlite3.connect(":memory:", check_same_thread=False)
        self._watch.backup(self._seeded)
        self._mark = self._state()
        self.restores = 0
        self._samples()

    def _state(self):
        """What tells a changed database: the file (a call may remove or
        replace it) and its data_version (a commit of another connection)."""
        try:
            ino = os.stat(self._db).st_ino
        except OSError:
            return None
        return ino, self._watch.execute("PRAGMA data_version").fetchone()[0]

    def _restore_if_changed(self):
        import sqlite3

        if self._state() == self._mark and self._mark is not None:
            return
        try:
            self.session.close()
            self.engine.dispose()
            if self._mark is None or self._state() is None or self._state()[0] != self._mark[0]:
                # the file went or is another one: the seeded rows in a new file
                self._watch.close()
                self._db.parent.mkdir(parents=True, exist_ok=True)
                for leftover in ("", "-journal", "-wal", "-shm"):
                    Path(f"{self._db}{leftover}").unlink(missing_ok=True)
                self._watch = sqlite3.connect(self._db, timeout=60, check_same_thread=False)
            self._seeded.backup(self._watch)
            self.restores += 1
        except Exception:  # a call that broke the folder: the next calls show it
            pass
        self._mark = self._state()
        self.session = self._Session(self.engine)

    def close(self):
        import shutil

        self._watch.close()
        self._seeded.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def fresh_session(self):
        try:
            self.session.rollback()
            self.session.close()
        except Exception:
            pass
        self.session = self._Session(self.engine)
        return self.session

    def settle(self):
        """The session back to a clean state after a call, the seeded rows
        back when the call committed, and the sample file and folder there."""
        try:
            self.session.rollback()
        except BaseException:
            self.fresh_session()
        self._restore_if_changed()
        self._samples()

    def _samples(self):
        # a path parameter names an existing file ("item") or folder ("dir")
        try:
            (self.folder / "dir").mkdir(parents=True, exist_ok=True)
            item = self.folder / "item"
            if not item.is_file():
                item.write_bytes(b"x")
        except OSError:
            pass

    def resolve(self, value):
        if value is SESSION:
            return self.session
        if isinstance(value, SeededRow):
            return value.load(self)
        return value

    def plausible(self, param: inspect.Parameter):
        name = param.name.lower()
        if name in ("session", "db", "sess") or name.endswith("_session"):
            return SESSION
        if param.default is not inspect.Parameter.empty:
            return param.default
        if name in SEEDED_NAMES:
            return SEEDED_NAMES[name](self)
        model = getattr(param.annotation, "__name__", None)
        if model in self.rows:
            return SeededRow(model)
        if any(w in name for w in ("root", "folder", "dir")):
            return str(self.folder / "dir")
        if any(w in name for w in ("dest", "target")):
            return str(self.folder / "dir" / "new")
        if any(w in name for w in ("path", "file", "source", "src", "archive")):
            return str(self.folder / "item")
        if name.endswith("_ids") or name == "ids":
            return [1, 2]
        if name == "id" or name.endswith("_id") or name in ("n", "count", "limit", "size", "days", "year", "month",
                                                             "arity"):
            return 1
        if name in ("payload", "data", "row", "doc", "document", "body", "item", "entry", "state", "event",
                    "settings", "params", "options", "record", "values", "mapping", "meta"):
            return {}
        if name.endswith("s") and name not in ("status", "address", "class"):
            return []
        if name.endswith("_date") or name.startswith("date_"):
            return "2024-05-01"
        if name in ("when", "now", "moment", "at", "start", "end", "date", "day"):
            return _dt.datetime(2024, 5, 1, 10, 0)
        return "x"

    def candidates(self):
        """Plain values the baseline search tries in a parameter."""
        return [1, "x", {}, [], None, True, 1.5, SESSION, str(self.folder / "item"), str(self.folder / "dir"),
                _dt.datetime(2024, 5, 1, 10, 0), _dt.date(2024, 5, 1), b"x", "1", (1,),
                SeededRow("Patient"), SeededRow("User")]


class SeededRow:
    """Stands for one row of the seeded clinic, loaded into the context's
    current session at call time."""

    def __init__(self, model: str):
        self.model = model

    def load(self, ctx):
        return ctx.session.get(_seeded_model(self.model), ctx.rows[self.model])

    def __eq__(self, other):
        return isinstance(other, SeededRow) and other.model == self.model

    __hash__ = object.__hash__

    def __repr__(self):
        return f"<seeded {self.model}>"


def _seeded_model(name: str):
    import app.models
    import app.online_booking.models

    return getattr(app.models, name, None) or getattr(app.online_booking.models, name)


SEEDED_BRANCH = "BR1"
SEEDED_PATIENT_UID = "robust-patient-1"
SEEDED_DEVICE_UID = "robust-device-1"


def seed_clinic(session) -> dict:
    """A small clinic, each table's first row numbered 1 (so an `*_id` of 1
    names it): a doctor, two patients, an appointment, a treatment, an invoice
    with its item and a payment, an expense, a purchase order to a supplier
    for a warehouse, a prescription with its item, a paired mobile device,
    a branch of the registry, a message campaign and an online booking; inventory and the booking page switched on.
    Returns model name -> id."""
    import app.models as m

    day = _dt.datetime(2024, 5, 1, 10, 0)
    made = {}

    def add(model, **fields):
        row = getattr(m, model)(**fields)
        session.add(row)
        session.flush()
        made.setdefault(model, row.id)
        return row

    role = add("Role", name="doctor", description="Doctor")
    user = add("User", username="doctor", full_name="Doctor One", password_hash="x", role_id=role.id,
               is_active=True, is_doctor=True, email="doctor@example.invalid")
    add("UserRole", user_id=user.id, role_id=role.id)
    common = {"owner_branch_code": SEEDED_BRANCH, "origin_branch_code": SEEDED_BRANCH}
    patient = add("Patient", name="Patient One", full_name="Patient One", phone="01000000001", file_no=1,
                  global_file_no=1, patient_uid=SEEDED_PATIENT_UID, global_uid=SEEDED_PATIENT_UID,
                  birth_date=_dt.date(1990, 1, 2), gender="female", **common)
    add("Patient", name="Patient Two", phone="01000000002", file_no=2, patient_uid="robust-patient-2", **common)
    link = {"patient_id": patient.id, "patient_uid": SEEDED_PATIENT_UID, **common}
    add("Appointment", doctor_id=user.id, doctor_user_id=user.id, start_time=day, start_at=day,
        end_time=day + _dt.timedelta(minutes=30), end_at=day + _dt.timedelta(minutes=30), status="Scheduled",
        global_uid="robust-appointment-1", **link)
    plan = add("TreatmentPlanItem", doctor_id=user.id, doctor_user_id=user.id, name="Filling", title="Filling",
               price=300.0, status="Done", date="2024-05-01", global_uid="robust-plan-1", **link)
    add("PriceItem", name="Filling", price=300.0, code="F1", is_active=True)
    invoice = add("Invoice", total=300.0, status="Unpaid", global_uid="robust-invoice-1", **link)
    add("InvoiceItem", invoice_id=invoice.id, treatment_plan_item_id=plan.id, description="Filling", amount=300.0,
        qty=1, unit_price=300.0, global_uid="robust-invoice-item-1", **link)
    add("Payment", invoice_id=invoice.id, amount=100.0, method="cash", payment_date=day.date(),
        received_by_user_id=user.id, global_uid="robust-payment-1", **link)
    add("Expense", category="Lab", amount=50.0, date="2024-05-01", note="crown", global_uid="robust-expense-1",
        owner_branch_code=SEEDED_BRANCH, origin_branch_code=SEEDED_BRANCH)
    supplier = add("Supplier", name="Supplier One", is_active=True)
    warehouse = add("Warehouse", name="Main store", code="MAIN", kind="branch", branch_code=SEEDED_BRANCH,
                    is_active=True, is_primary_branch_store=True)
    material = add("InventoryMaterial", name="Composite", sku="C-1", base_unit="piece", is_active=True)
    variant = add("MaterialVariant", material_id=material.id, name="A2", is_active=True)
    order = add("PurchaseOrder", order_no="PO-1", supplier_id=supplier.id, destination_warehouse_id=warehouse.id,
                status="draft", created_by_user_id=user.id)
    add("PurchaseOrderLine", purchase_order_id=order.id, variant_id=variant.id, ordered_quantity=10,
        received_quantity=0, unit_cost=2.5)
    rx = add("Prescription", doctor_id=user.id, doctor_user_id=user.id, date="2024-05-01", status="active",
             global_uid="robust-prescription-1", **link)
    add("PrescriptionItem", prescription_id=rx.id, drug_name="Amoxicillin", dosage="500 mg", sort_order=0,
        global_uid="robust-prescription-item-1", patient_uid=SEEDED_PATIENT_UID, owner_branch_code=SEEDED_BRANCH,
        origin_branch_code=SEEDED_BRANCH)
    add("MobileDevice", user_id=user.id, device_uid=SEEDED_DEVICE_UID, device_secret_hash="0" * 64, device_number=1,
        device_name="Phone", platform="android", paired_at=day)
    add("BranchRegistry", branch_code=SEEDED_BRANCH, branch_name="Branch One", status="active")
    add("WhatsAppCampaign", name="Campaign One", message="Hello", status="draft", actor_user_id=user.id)
    import app.online_booking.models as booking

    session.add(booking.OnlineBookingDoctor(doctor_user_id=user.id, public_id="robust-doctor-1",
                                            display_name="Doctor One"))
    for weekday in range(7):
        session.add(booking.OnlineBookingSchedule(doctor_user_id=user.id, weekday=weekday))
    add("Attachment", patient_id=patient.id, filename="xray.png", path="xray.png", content_type="image/png",
        uploaded_by_user_id=user.id, global_uid="robust-attachment-1", **{k: v for k, v in link.items()
                                                                         if k != "patient_id"})
    add("PatientFileNumberBlock", branch_code=SEEDED_BRANCH, block_start=1000, block_end=1999, next_number=1000,
        status="active", issued_by_user_id=user.id)
    booked = booking.OnlineBooking(appointment_id=made["Appointment"], booking_code="BK1",
                                   manage_token_hash="0" * 64, phone_key="01000000001", branch_code=SEEDED_BRANCH)
    session.add(booked)
    session.flush()
    made["OnlineBooking"] = booked.id
    # the features whose functions refuse while switched off
    for key in ("inventory.enabled", "inventory.smart_consumption.enabled", "online_booking.enabled"):
        session.add(m.SystemSetting(key=key, value="true"))
    session.commit()
    return made


def _inventory_scope():
    from app.inventory.access import InventoryAccessScope

    return InventoryAccessScope()


# Parameters named for a seeded row or one of its keys.
SEEDED_NAMES = {
    **{name: (lambda model: lambda ctx: SeededRow(model))(model) for name, model in {
        "patient": "Patient", "invoice": "Invoice", "payment": "Payment", "appointment": "Appointment",
        "prescription": "Prescription", "purchase_order": "PurchaseOrder", "order": "PurchaseOrder",
        "device": "MobileDevice", "branch": "BranchRegistry", "registry": "BranchRegistry", "user": "User",
        "current_user": "User", "actor": "User", "doctor": "User", "supplier": "Supplier",
        "warehouse": "Warehouse", "material": "InventoryMaterial", "variant": "MaterialVariant",
        "expense": "Expense", "plan_item": "TreatmentPlanItem", "treatment": "TreatmentPlanItem",
        "att": "Attachment", "attachment": "Attachment", "line": "PurchaseOrderLine", "inv": "Invoice",
        "block": "PatientFileNumberBlock", "booking": "OnlineBooking",
    }.items()},
    # a settings reader with nothing set (no command runner: one that
    # succeeds makes a wait for a service's state last its whole time limit,
    # and a hostile limit of 2**63 seconds is a wait, not a hang)
    "read_config": lambda ctx: lambda *a, **k: {},
    "scope": lambda ctx: _inventory_scope(),
    "account_id": lambda ctx: "0123456789abcdef0123456789abcdef",
    "patient_uid": lambda ctx: SEEDED_PATIENT_UID,
    "branch_code": lambda ctx: SEEDED_BRANCH,
    "device_uid": lambda ctx: SEEDED_DEVICE_UID,
    "order_no": lambda ctx: "PO-1",
    "file_no": lambda ctx: 1,
    "username": lambda ctx: "doctor",
    "phone": lambda ctx: "01000000001",
}


def _echo_module():
    import types

    return types.ModuleType("robustness_echo")


# Baseline arguments that the names and the search cannot find, by
# "module.callable": parameter name -> value, or a function of the context.
BASELINES = {
    "app._supportcheck.make_echo": {"module": lambda ctx: _echo_module(), "signature": "f(a)", "arity": 1},
    "app._supportcheck.bind_names": {"target": lambda ctx: _echo_module(), "module": "math", "names": "pi"},
    "app._supportcheck.compare": {"op": 2},
    "app._supportcheck.compare_bool": {"op": 2},
}
SEARCH_ROUNDS = 3
SEARCH_TRIES = 80


class NoBaseline(Exception):
    """No argument set that the search tried made the call return."""


def _install_guards():
    import socket

    real_connect = socket.socket.connect

    def loopback_only(self, address):
        host = address[0] if isinstance(address, tuple) else None
        if host is not None and host not in ("127.0.0.1", "localhost", "::1"):
            raise OSError("network refused in the robustness run")
        return real_connect(self, address)

    socket.socket.connect = loopback_only
    socket.create_connection = lambda *a, **k: (_ for _ in ()).throw(OSError("network refused"))

    def no_process(*a, **k):
        raise OSError("no subprocess in the robustness run")

    subprocess.Popen.__init__ = no_process
    os.system = no_process
    real_sleep = time.sleep
    time.sleep = lambda s=0: real_sleep(min(max(float(s), 0.0), 0.01)) if isinstance(s, (int, float)) else None
    _share_tls_contexts()


def _share_tls_contexts():
    """One TLS context per kind for every HTTP client the child makes. A new
    context reads the system's certificate store (some 45 ms), and a class
    whose constructor opens an HTTP client is constructed anew for every call
    of its methods: thousands of calls. The child connects to the loopback
    only, so a shared context changes no verdict."""
    import functools
    import ssl

    def shared(make, key_of):
        made = {}

        @functools.wraps(make)
        def get(*a, **k):
            try:
                key = key_of(*a, **k)
                hash(key)
            except TypeError:
                return make(*a, **k)
            if key not in made:
                made[key] = make(*a, **k)
            return made[key]

        return get

    ssl.create_default_context = shared(ssl.create_default_context,
                                        lambda *a, **k: (a, tuple(sorted(k.items()))))
    try:
        from httpx import _config
    except ImportError:
        return
    _config.SSLConfig.load_ssl_context = shared(
        _config.SSLConfig.load_ssl_context,
        lambda self: (self.verify, self.cert, self.trust_env, self.http2))


def classify(exc: BaseException) -> str:
    if isinstance(exc, SystemError):
        return "fault SystemError: " + _short(exc)
    try:
        text = f"{type(exc).__name__}: {exc}"
    except BaseException:
        text = type(exc).__name__
    if any(marker in text for marker in INTERNAL_MARKERS):
        return "fault internals: " + _short(text)
    return "ok"


def _short(v) -> str:
    try:
        s = str(v)
    except BaseException:
        s = "?"
    return s.replace("\n", " ")[:300]


def _error_key(exc: BaseException) -> str:
    return f"{type(exc).__name__}: {_short(exc)}"


class Baseline:
    """The argument values of one callable's baseline call, found on first use
    (in whichever child first needs them) and kept for its hostile calls."""

    def __init__(self, key, obj, params, ctx, owner):
        self.key, self.obj, self.params, self.ctx, self.owner = key, obj, params, ctx, owner
        self._values = None
        self.error = None  # the last error when no baseline was found

    def _start(self):
        values = [self.ctx.plausible(p) for p in self.params]
        for name, value in BASELINES.get(self.key, {}).items():
            for i, p in enumerate(self.params):
                if p.name == name:
                    values[i] = value(self.ctx) if callable(value) else value
        return values

    def _try(self, values):
        try:
            _call(self.obj, self.params, self.ctx, values, self.owner)
            return None
        except BaseException as exc:  # noqa: BLE001 - every exception is an answer
            return exc
        finally:
            self.ctx.settle()

    def _search(self):
        values = self._start()
        err = self._try(values)
        tries = 1
        for _ in range(SEARCH_ROUNDS):
            if err is None or not self.params:
                break
            seen = _error_key(err)
            progress = {}
            for i, p in enumerate(self.params):
                # a session parameter keeps the session: another value only
                # changes the error, never gives a baseline
                if p.name in BASELINES.get(self.key, {}) or values[i] is SESSION:
                    continue
                for cand in self.ctx.candidates():
                    if tries >= SEARCH_TRIES:
                        break
                    if _same(cand, values[i]):
                        continue
                    trial = list(values)
                    trial[i] = cand
                    e = self._try(trial)
                    tries += 1
                    if e is None:
                        self._values = trial
                        return
                    if i not in progress and _error_key(e) != seen:
                        progress[i] = (cand, e)
            if not progress:
                break
            for i, (cand, _) in progress.items():
                values[i] = cand
            err = self._try(values)
            tries += 1
        self._values = values
        self.error = err

    def values(self):
        if self._values is None:
            self._search()
        return self._values

    def check(self):
        """The baseline call itself: raises NoBaseline when none was found."""
        values = self.values()
        if self.error is not None:
            raise NoBaseline(_error_key(self.error))
        return _call(self.obj, self.params, self.ctx, values, self.owner)


def _same(a, b) -> bool:
    if a is SESSION or b is SESSION:
        return a is b
    try:
        return type(a) is type(b) and bool(a == b)
    except Exception:
        return False


def _call(obj, params, ctx, values, owner=None, instance=None):
    args, kwargs = [], {}
    for p, value in zip(params, values):
        value = ctx.resolve(value)
        if p.kind is p.KEYWORD_ONLY:
            kwargs[p.name] = value
        else:
            args.append(value)
    if owner is not None:
        target = instance() if instance else _instance(owner, ctx)
        return obj(target, *args, **kwargs)
    return obj(*args, **kwargs)


def calls_of(modname: str, ctx: Context, level: str):
    """Yields (label, thunk) for every call of the module, in a fixed order.
    Level "lean" and "deep" put one hostile value in one parameter at a time;
    "pairs:<seed>" puts deep values into two parameters at once, a fixed
    random sample per callable."""
    if level.startswith("pairs:"):
        yield from _pair_calls(modname, ctx, int(level.split(":", 1)[1]))
        return
    mod = importlib.import_module(modname)
    hostile = hostile_values(level)
    for qual, obj in callables_of(mod):
        sig = signature_of(obj)
        if sig is None:
            continue
        params = [p for p in sig.parameters.values()
                  if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
        owner = getattr(mod, qual.split(".")[0]) if "." in qual else None
        if owner is not None and params and params[0].name == "self":
            params = params[1:]
        base = Baseline(f"{modname}.{qual}", obj, params, ctx, owner)
        yield f"{qual}(baseline)", _baseline_call(base)
        yield from _param_calls(qual, obj, params, hostile, ctx, owner, base)
        if owner is not None:
            yield from _attribute_calls(qual, obj, params, hostile, ctx, owner, base)


PAIRS_PER_CALLABLE = 60


def _pair_calls(modname, ctx, seed):
    import random

    rng = random.Random(seed)
    mod = importlib.import_module(modname)
    hostile = hostile_values("deep")
    for qual, obj in callables_of(mod):
        if "." in qual:
            continue
        sig = signature_of(obj)
        if sig is None:
            continue
        params = [p for p in sig.parameters.values() if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
        if len(params) < 2:
            continue
        base = Baseline(f"{modname}.{qual}", obj, params, ctx, None)
        for _ in range(PAIRS_PER_CALLABLE):
            i, j = sorted(rng.sample(range(len(params)), 2))
            (la, va), (lb, vb) = rng.choice(hostile), rng.choice(hostile)
            yield (f"{qual}({params[i].name}={la}, {params[j].name}={lb})",
                   _bind(obj, params, ctx, base, {i: va, j: vb}))


def _bind(obj, params, ctx, base, override=None, owner=None, instance=None):
    """A call of the baseline with the values of `override` (index -> value)."""

    def thunk():
        values = list(base.values())
        for i, value in (override or {}).items():
            values[i] = value
        return _call(obj, params, ctx, values, owner, instance)

    thunk.baseline = base
    return thunk


def _baseline_call(base):
    def thunk():
        return base.check()

    thunk.baseline = base
    return thunk


def _instance(cls, ctx):
    sig = signature_of(cls)
    if sig is not None:
        try:
            args = [ctx.resolve(ctx.plausible(p)) for p in sig.parameters.values()
                    if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD) and p.default is p.empty]
            return cls(*args)
        except Exception:
            pass
    return cls.__new__(cls)


def _param_calls(qual, obj, params, hostile, ctx, owner, base):
    for i, p in enumerate(params):
        for label, value in hostile:
            yield f"{qual}({p.name}={label})", _bind(obj, params, ctx, base, {i: value}, owner)


def _attribute_calls(qual, obj, params, hostile, ctx, owner, base):
    """The method on an instance one of whose attributes holds a hostile value."""
    try:
        names = sorted(vars(_instance(owner, ctx)))
    except Exception:
        names = []
    for attr in names:
        for label, value in hostile:
            def instance(attr=attr, value=value):
                inst = _instance(owner, ctx)
                try:
                    setattr(inst, attr, value)
                except Exception:
                    pass
                return inst

            yield f"{qual}[self.{attr}={label}]", _bind(obj, params, ctx, base, None, owner, instance)


def _report(line: str) -> None:
    # one write of one whole line to the unbuffered descriptor: the parent
    # reads whole lines as they come, never a line behind
    data = (line + "\n").encode()
    while data:
        data = data[os.write(1, data):]


def child_main(modname: str, first: int, last: int, level: str) -> None:
    _install_guards()
    import warnings

    warnings.simplefilter("ignore")
    sys.setrecursionlimit(3000)
    ctx = Context()
    sys.stdout.flush()
    for n, (label, thunk) in enumerate(calls_of(modname, ctx, level)):
        if n < first:
            continue
        if n >= last:
            break
        base = getattr(thunk, "baseline", None)
        if base is not None and base._values is None:
            # the search first, under its own (longer) limit
            _report(f"search {n} {json.dumps(label)}")
            base.values()
        _report(f"start {n} {json.dumps(label)}")
        note = None
        try:
            thunk()
            verdict = "ok"
        except NoBaseline as exc:
            verdict, note = "ok", str(exc)
        except BaseException as exc:  # noqa: BLE001 - every exception is an answer
            verdict = classify(exc)
        finally:
            ctx.settle()
        if note is not None:
            _report(f"nobaseline {n} {json.dumps(note)}")
        _report(f"done {n} {json.dumps(verdict)}")
    _report("end")
    ctx.close()
    os._exit(0)


def count_calls(modname: str, level: str) -> int:
    """Number of calls of the module, as the child sees them."""
    box = _sandbox()
    try:
        script = box.pop("script", __file__)
        # a cap for a child that hangs: counting takes seconds, a starved machine many times that
        proc = subprocess.run([sys.executable, script, modname, "count", "0", level],
                              capture_output=True, text=True, timeout=900, **box)
    finally:
        _unsandbox(box)
    if proc.returncode != 0:
        raise RuntimeError(f"counting the calls of {modname} failed:\n{proc.stderr[-3000:]}")
    return int(proc.stdout.split()[-1])


def _sandbox() -> dict:
    """Popen arguments that run a child in a fresh folder, unprivileged when
    the run is root."""
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
    folder = tempfile.mkdtemp(prefix="robust-cwd-", dir=shm)
    os.chmod(folder, 0o777)
    args = {"cwd": folder, "env": child_env(folder)}
    if os.geteuid() == 0:
        args["user"] = "nobody"
        args["group"] = "nogroup"
        # the harness and the modules as that account can read them (a checkout in a private folder)
        if str(HERE.parent) not in sys.path:
            sys.path.insert(0, str(HERE.parent))
        from reachable import reachable_by_anyone

        script, build, host = reachable_by_anyone([HERE, BUILD_PYTHON, HERE.parents[1] / "host"])
        args["env"]["PYTHONPATH"] = os.pathsep.join([build, host])
        args["env"]["CLINIC_BUILD_PYTHON"] = build
        args["script"] = os.path.join(script, Path(__file__).name)
    return args


def _unsandbox(args: dict) -> None:
    import shutil

    shutil.rmtree(args["cwd"], ignore_errors=True)


def child_env(home: str) -> dict:
    env = dict(os.environ)
    env["HOME"] = home
    env["TMPDIR"] = home
    # the host's files (storage, the role file, the instance id) in the
    # child's own folder, never the run's
    env["STORAGE_ROOT_PATH"] = os.path.join(home, "storage")
    env["QUORVEL_MOBILE_INSTANCE_ID_PATH"] = os.path.join(home, "mobile", "instance_id")
    paths = [str(BUILD_PYTHON), str(HERE.parents[1] / "host")]
    env["PYTHONPATH"] = os.pathsep.join(paths + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    env["PYTHONFAULTHANDLER"] = "1"
    return env


# ---------------------------------------------------------------- the parent


class Lines:
    """Whole lines from a descriptor as they arrive: `select` on the
    descriptor itself and `os.read`, so no line waits in a buffer while the
    parent waits for the next one."""

    def __init__(self, fd: int):
        self.fd, self.pending, self.closed = fd, b"", False

    def next(self, timeout: float):
        """The next line (without its end), None when none came within
        `timeout` seconds, "" at the end of the stream."""
        end = time.monotonic() + max(timeout, 0.0)
        while b"\n" not in self.pending:
            if self.closed:
                return ""
            left = end - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                return None
            chunk = os.read(self.fd, 65536)
            if not chunk:
                self.closed = True
                if self.pending:  # a last line without its end
                    self.pending += b"\n"
                continue
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode("utf-8", "replace")


def follow(lines: Lines, first: int, limit_s: float, start_limit_s: float, results: dict, notes: dict,
           stop=None):
    """Reads a child's reports into `results` (n -> (label, verdict)) and
    `notes` (n -> (label, text)). Returns None at the child's "end", else
    (n, label, what) for the call it was making: "hang" when it stopped
    answering, "gone" when its output ended, "stopped" when `stop()` turned
    true."""
    current = None
    began = time.monotonic()
    deadline = began + start_limit_s  # the import and schema come first
    while True:
        if stop is not None and stop():
            n, label = current if current else (first, "(start-up)")
            return n, label, "stopped"
        wait = deadline - time.monotonic()
        if wait <= 0:
            n, label = current if current else (first, "(start-up)")
            return n, label, "hang"
        line = lines.next(min(wait, 1.0) if stop is not None else wait)
        if line is None:
            continue
        if line == "end":
            return None
        if line == "":
            n, label = current if current else (first, "(start-up)")
            return n, label, "gone"
        kind, _, rest = line.partition(" ")
        if kind == "search":
            n, label = rest.split(" ", 1)
            current = (int(n), json.loads(label) + " [baseline search]")
            deadline = time.monotonic() + limit_s * SEARCH_LIMIT_CALLS
        elif kind == "start":
            n, label = rest.split(" ", 1)
            current = (int(n), json.loads(label))
            began = time.monotonic()
            deadline = began + limit_s
        elif kind == "done" and current is not None:
            _, verdict = rest.split(" ", 1)
            results[current[0]] = (current[1], json.loads(verdict))
            if os.environ.get("ROBUSTNESS_TIMES"):
                sys.stderr.write(f"{time.monotonic() - began:8.3f} {current[1]}\n")
            current = None
            deadline = time.monotonic() + limit_s
        elif kind == "nobaseline" and current is not None:
            _, note = rest.split(" ", 1)
            notes[current[0]] = (current[1], json.loads(note))


def run_slice(modname: str, first: int, last: int, level: str, limit_s: float = CALL_LIMIT_S, stop=None,
              notes: dict | None = None):
    """Runs calls first..last-1 in one child. Returns (results, trouble):
    results maps call number to (label, verdict); trouble is None, or
    (n, label, "crash <signal>" | "hang" | "stopped") for the call the child
    was making when it died, stopped answering, or was ended because
    `stop()` turned true. `notes` receives the calls without a baseline."""
    notes = {} if notes is None else notes
    box = _sandbox()
    # stderr goes to a file: a child whose threads log a lot would otherwise
    # block on a full pipe that is only read at the end
    errfile = tempfile.TemporaryFile(mode="w+")
    script = box.pop("script", __file__)
    proc = subprocess.Popen([sys.executable, script, modname, str(first), str(last), level],
                            stdout=subprocess.PIPE, stderr=errfile, bufsize=0, **box)
    results: dict = {}
    try:
        trouble = follow(Lines(proc.stdout.fileno()), first, limit_s, max(limit_s * 3, START_LIMIT_S), results, notes, stop)
        if trouble is not None and trouble[2] != "gone":
            proc.kill()
            proc.wait()
            return results, trouble
        code = proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        errfile.seek(0)
        stderr = errfile.read()
        errfile.close()
        _unsandbox(box)
    if code != 0 or trouble is not None:
        what = f"crash {signal.Signals(-code).name}" if code < 0 else f"exit {code}"
        n, label = trouble[:2] if trouble else (first, "(start-up)")
        return results, (n, label, f"{what}: {stderr[-1500:]}")
    return results, None


def run_module(modname: str, level: str = "lean", chunk: int = 4000, stop=None, progress=None,
               limit_s: float = CALL_LIMIT_S):
    """All calls of a module. Returns (number of calls, list of faults as
    texts, list of callables without a working baseline). `stop()` true ends
    the run between two calls (the faults found so far are kept);
    `progress(calls_done, total)` is called after every slice."""
    total = count_calls(modname, level)
    faults: list = []
    notes: dict = {}
    done = 0
    first = 0
    while first < total:
        if stop is not None and stop():
            break
        last = min(first + chunk, total)
        results, trouble = run_slice(modname, first, last, level, limit_s, stop=stop, notes=notes)
        done += len(results)
        for n, (label, verdict) in sorted(results.items()):
            if verdict != "ok":
                faults.append(f"{modname}.{label}: {verdict}")
        if progress is not None:
            progress(done, total)
        if trouble is None:
            first = last
            continue
        n, label, what = trouble
        if what == "stopped":
            break
        # confirm the culprit alone, then go on after it
        alone, again = run_slice(modname, n, n + 1, level, limit_s, notes=notes)
        if again is not None:
            faults.append(f"{modname}.{label}: {what}")
        elif what == "hang":
            # it answered alone: the batch is run once more up to it, the
            # same calls in the same order. A hang that the earlier calls
            # bring about comes back; a child starved past the limit by a
            # loaded machine answers this time.
            batch, still = run_slice(modname, first, n + 1, level, limit_s, notes=notes)
            if still is not None:
                faults.append(f"{modname}.{label}: {what} (in a batch; alone it gave {alone.get(n, ('', '?'))[1]}; "
                              f"the batch again: {still[1]}: {still[2]})")
            elif batch.get(n, ("", "?"))[1] != "ok":
                faults.append(f"{modname}.{label}: {batch.get(n, ('', '?'))[1]}")
        else:
            faults.append(f"{modname}.{label}: {what} (in a batch; alone it gave {alone.get(n, ('', '?'))[1]})")
        done += 1
        first = n + 1
    without = sorted({f"{modname}.{label.rsplit('(', 1)[0]}: {note}" for label, note in notes.values()})
    return done, faults, without


def main(argv):
    modname, first, last, level = argv[1:5]
    sys.path[:0] = [str(BUILD_PYTHON), str(HERE.parents[1] / "host")]
    if first == "count":
        _install_guards()
        ctx = Context()
        print(sum(1 for _ in calls_of(modname, ctx, level)))
        sys.stdout.flush()
        ctx.close()
        os._exit(0)
    child_main(modname, int(first), int(last), level)


if __name__ == "__main__":
    main(sys.argv)
