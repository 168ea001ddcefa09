"""Every table of the host's models naming a patient is carried by the
backups: a patient merge and a patient's permanent deletion read the tables
naming a patient from the backup catalogue, so a patient table added as its
model alone would keep a deleted patient's rows and stay behind in a merge."""

from __future__ import annotations

from sqlmodel import SQLModel


def tables_naming_a_patient(metadata) -> set[str]:
    """The tables with a column naming a patient: a foreign key to the patient
    table, or a name ending in "patient_id" ("left_patient_id")."""
    named = set()
    for table in metadata.tables.values():
        if table.name == "patient":
            continue
        for column in table.columns:
            if column.name == "patient_id" or column.name.endswith("_patient_id") or any(
                    fk.column.table.name == "patient" for fk in column.foreign_keys):
                named.add(table.name)
    return named


def test_every_table_naming_a_patient_is_carried(sr):
    import app.models  # noqa: F401 (every table of the host)

    carried = {model.__table__.name for model in sr._BACKUP_MODELS.values()}
    assert tables_naming_a_patient(SQLModel.metadata) - carried == set()

