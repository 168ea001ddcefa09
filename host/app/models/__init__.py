"""ORM models of the clinic.

Model groups live in submodules; importing ``app.models`` registers every
table in ``SQLModel.metadata``. A new submodule must be imported here.
"""

from ._core import *  # noqa: F401,F403
from ._clinical import *  # noqa: F401,F403
from ._costs import *  # noqa: F401,F403
from ._prescriptions import *  # noqa: F401,F403
from ._messaging import *  # noqa: F401,F403
from ._mobile import *  # noqa: F401,F403
from ._patient_master import *  # noqa: F401,F403
from ._sync import *  # noqa: F401,F403
import app.cloud_services.models, app.mobile_cloud.models, app.online_booking.models  # noqa: E401,F401  (their tables)
from ._inventory import *  # noqa: F401,F403
from ._inventory_counts import *  # noqa: F401,F403

from sqlmodel import SQLModel as _SQLModel


def _patient_tables(metadata):
    """The patient table and the tables whose rows reach it through their
    "..._id" columns (left_patient_id -> patient, invoice_id -> invoice)."""
    squeezed = {name.replace("_", ""): name for name in metadata.tables}

    def targets(table):
        for column in table.columns:
            for fk in column.foreign_keys:
                yield fk.column.table.name
            if column.name.endswith("_id"):
                words = column.name[:-3].split("_")
                for start in range(len(words)):
                    name = squeezed.get("".join(words[start:]))
                    if name:
                        yield name
                        break

    bound = {"patient"}
    while True:
        more = {t.name for t in metadata.tables.values() if t.name not in bound and bound & set(targets(t))}
        if not more:
            return bound
        bound |= more


def patient_bound_tables(metadata) -> frozenset:
    """The names of `metadata`'s patient table and patient-bound tables
    (_patient_tables), kept per set of tables: every CREATE TABLE asks."""
    key = tuple(metadata.tables)
    kept = metadata.info.get("patient_bound.tables")
    if kept is None or kept[0] != key:
        kept = (key, frozenset(_patient_tables(metadata)) if "patient" in metadata.tables else frozenset())
        metadata.info["patient_bound.tables"] = kept
    return kept[1]


from sqlalchemy import Integer as _Integer
from sqlalchemy import Table as _Table
from sqlalchemy import event as _event

from ._core import make_references_deferrable as _make_references_deferrable


def _hold_patient_ids(metadata, tables=None) -> None:
    """Ids of patients and of their records are never handed out twice on
    SQLite either (AUTOINCREMENT): a restore or a permanent delete that
    removes a record must not give its id, and so whatever still points at
    it, to the next new record. Applies to `tables` (names; every table
    unless given), with their references made deferrable."""
    bound = patient_bound_tables(metadata)
    for name in bound if tables is None else bound & set(tables):
        table = metadata.tables[name]
        id_column = table.columns.get("id")
        if (id_column is not None and id_column.primary_key and len(table.primary_key.columns) == 1
                and isinstance(id_column.type, _Integer)):
            table.dialect_options["sqlite"]["autoincrement"] = True
    _make_references_deferrable(metadata, tables)


def _hold_created_table(table, connection, **kw) -> None:
    # a model added after this import (a host's own, or one made in a test)
    # is held the same from its CREATE TABLE on, whoever issues it
    if "patient" in table.metadata.tables:
        _hold_patient_ids(table.metadata, (table.name,))


_hold_patient_ids(_SQLModel.metadata)
_event.listen(_Table, "before_create", _hold_created_table)

from app.moneybound import bound_money_tables as _bound_money_tables

# every money value is bounded by the database itself, whoever writes it
_bound_money_tables(_SQLModel.metadata)

from app.patienthandover import hold_patient_handovers as _hold_patient_handovers

# a row naming a patient id's former person is refused by the database itself,
# whoever writes it, once a restore gave that id to someone else
_hold_patient_handovers(_SQLModel.metadata)
