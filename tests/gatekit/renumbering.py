"""A document of the clinic as another server numbers it: the child scripts
beside this file import it from their own folder, the tests as a module."""


def renumbered(document, ids):
    """`document` with its patients given the ids `ids` maps them to (old id -> new),
    their rows following them."""
    for key, rows in document["tables"].items():
        if not isinstance(rows, list):
            continue
        for row in rows:
            if key == "patients":
                row["id"] = ids.get(row["id"], row["id"])
            elif isinstance(row, dict) and row.get("patient_id") in ids:
                row["patient_id"] = ids[row["patient_id"]]
    return document


def traded(document):
    """`document` with patients 1 and 2 trading ids."""
    return renumbered(document, {1: 2, 2: 1})
