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


# Ids of patients and of their records are never handed out twice on SQLite
# either (AUTOINCREMENT): a restore that removes a record must not give its
# id, and so whatever still points at it, to the next new record.
for _name in _patient_tables(_SQLModel.metadata):
    _table = _SQLModel.metadata.tables[_name]
    _id = _table.columns.get("id")
    if _id is not None and _id.primary_key and len(_table.primary_key.columns) == 1:
        _table.dialect_options["sqlite"]["autoincrement"] = True

from ._core import make_references_deferrable as _make_references_deferrable

_make_references_deferrable(_SQLModel.metadata)

from app.moneybound import bound_money_tables as _bound_money_tables

# every money value is bounded by the database itself, whoever writes it
_bound_money_tables(_SQLModel.metadata)

from app.patienthandover import hold_patient_handovers as _hold_patient_handovers

# a row naming a patient id's former person is refused by the database itself,
# whoever writes it, once a restore gave that id to someone else
_hold_patient_handovers(_SQLModel.metadata)
