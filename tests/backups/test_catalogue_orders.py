"""Every order of the backup catalogue against the references between its
tables, as the restores read them from the host models' metadata: a table is
emptied before the tables it refers to and filled after them.

The load checks a total restore's orders against the foreign keys alone
(restore::require_ordered); here every order is checked, the JSON restore's
and the partial sections' too, against the references read by name as well."""

from __future__ import annotations

import pytest

# References an order keeps the other way round, each with its reason.
EXCEPTIONS = {
    ("JSON restore insert", "treatmentplanitem", "priceitem"):
        "named only (no key): the JSON restore checks references at its commit, and its result lists the "
        "price list after the treatment tables",
    ("JSON restore delete", "expense", "treatmentplanitem"):
        "named only (no key): the JSON restore checks references at its commit, once every table is whole",
}

# (name, the order's models, referring tables come first)
ORDERS = [
    ("total delete", "_DELETE_ORDER_TOTAL", True),
    ("total insert", "_INSERT_ORDER_TOTAL", False),
    ("JSON restore delete", "_JSON_RESTORE_DELETE_ORDER", True),
    ("JSON restore insert", "_JSON_RESTORE_INSERT_ORDER", False),
]


def references(sr, models):
    """(referring, referred) table names of every reference between two of `models`."""
    names = {model.__table__.name for model in models}
    metadata = sr.Patient.metadata
    return [(model.__table__.name, target) for model in models
            for _column, target in sr._table_references(model.__table__, metadata) if target in names]


def misplaced(sr, models, referring_first, name=""):
    place = {model.__table__.name: i for i, model in enumerate(models)}
    return [(a, b) for a, b in references(sr, models)
            if (place[a] < place[b]) != referring_first and (name, a, b) not in EXCEPTIONS]


@pytest.mark.parametrize("name, attribute, referring_first", ORDERS, ids=[o[0] for o in ORDERS])
def test_order_agrees_with_the_references(sr, name, attribute, referring_first):
    models = getattr(sr, attribute)
    assert references(sr, models)  # the order holds tables that refer to each other
    assert misplaced(sr, models, referring_first, name) == []


def test_partial_section_restore_orders_agree_with_the_references(sr):
    """A partial restore fills each section's tables in its order."""
    for section, models in sr._SECTION_RESTORE_ORDER_MODELS.items():
        assert misplaced(sr, models, False) == [], section


def test_references_are_read_by_name_where_no_key_says(sr):
    """The name rule counts: a reference without a foreign key is ordered too."""
    by_name = [(a, b) for a, b in references(sr, sr._DELETE_ORDER_TOTAL)
               if not any(fk.column.table.name == b for fk in sr.Patient.metadata.tables[a].foreign_keys)]
    assert by_name


def test_a_column_of_several_foreign_keys_is_read_alike_whatever_order_its_set_holds(sr):
    """A column's foreign keys are a set, iterated in an order of the process:
    the column refers through its key to the patient table, else through the
    least referred table, whichever of them the set gives first."""
    from sqlalchemy import Column, ForeignKey, ForeignKeyConstraint, Integer, MetaData, Table

    def read(reverse):
        metadata = MetaData()
        Table("patient", metadata, Column("id", Integer, primary_key=True))
        for name in ("alpha", "zeta"):
            Table(name, metadata, Column("patient_id", Integer, primary_key=True),
                  Column("id", Integer, primary_key=True))
        link = Table(
            "link", metadata, Column("id", Integer, primary_key=True),
            # a key of its own and a part of a key of two columns
            Column("patient_id", Integer, ForeignKey("patient.id")), Column("note_id", Integer),
            Column("owner_id", Integer, ForeignKey("zeta.id"), ForeignKey("alpha.id")),
            Column("parent_id", Integer, ForeignKey("link.id"), ForeignKey("zeta.id")),
            ForeignKeyConstraint(["patient_id", "note_id"], ["alpha.patient_id", "alpha.id"]))
        for column in link.columns:  # the set's order, one way and the other
            column.foreign_keys = sorted(column.foreign_keys, key=lambda fk: fk.target_fullname, reverse=reverse)
        return sr._table_references(link, metadata)

    expected = [("patient_id", "patient"), ("note_id", "alpha"), ("owner_id", "alpha"), ("parent_id", "zeta")]
    assert [read(False), read(True)] == [expected, expected]
