import inspect
from collections import OrderedDict
from types import SimpleNamespace

import pytest

from app.chartserial import (
    apply_official_patient_identity_payload as view,
    legacy_local_file_no,
    official_patient_file_no,
    patient_file_number_pending,
)
from app.models import Patient

FUNCTIONS = (official_patient_file_no, legacy_local_file_no, patient_file_number_pending, view)


# stored value, as read by the two readers
@pytest.mark.parametrize("value, number", [
    (7, 7),
    ("7", 7),
    (" 15 \n", 15),
    ("+3", 3),
    (12.9, 12),
    (True, 1),
    (None, None),
    ("", None),
    ("   ", None),
    (0, None),
    (-5, None),
    ("-5", None),
    ("12a", None),
    ("1.5", None),
    ([1], None),
    ({"a": 1}, None),
    (float("nan"), None),
    (float("inf"), None),
])
def test_readers(value, number):
    assert official_patient_file_no(SimpleNamespace(global_file_no=value)) == number
    assert legacy_local_file_no(SimpleNamespace(file_no=value)) == number
    assert type(official_patient_file_no(patient=SimpleNamespace(global_file_no=value))) is type(number)


def test_readers_of_null_and_missing_attributes():
    for fn in (official_patient_file_no, legacy_local_file_no):
        assert fn(None) is None
        assert fn(SimpleNamespace()) is None
    assert official_patient_file_no(SimpleNamespace(file_no=5)) is None
    assert legacy_local_file_no(SimpleNamespace(global_file_no=5)) is None


def test_reader_lets_attribute_errors_through():
    class Broken:
        @property
        def global_file_no(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        official_patient_file_no(Broken())
    with pytest.raises(KeyError):
        patient_file_number_pending(Broken())


@pytest.mark.parametrize("patient, pending", [
    (None, False),
    (SimpleNamespace(), True),
    (SimpleNamespace(global_file_no=4), False),
    (SimpleNamespace(global_file_no=0), True),
    (SimpleNamespace(global_file_no=0, is_archived=True), False),
    (SimpleNamespace(global_file_no="x", is_archived=0), True),
    (SimpleNamespace(global_file_no=None, is_archived="yes"), False),
    (SimpleNamespace(global_file_no=None, file_no=9), True),
    (Patient(file_no=3), True),
    (Patient(file_no=3, global_file_no=11), False),
])
def test_pending(patient, pending):
    assert patient_file_number_pending(patient) is pending


# payload, expected view
VIEWS = [
    (None, {"local_file_no": None, "file_no": None, "display_file_no": None, "file_no_pending": True}),
    ({}, {"local_file_no": None, "file_no": None, "display_file_no": None, "file_no_pending": True}),
    ({"id": 1, "file_no": 1203, "global_file_no": "7", "name": "A"},
     {"id": 1, "file_no": 7, "global_file_no": "7", "name": "A", "local_file_no": 1203, "display_file_no": 7,
      "file_no_pending": False}),
    ({"global_file_no": 0},
     {"global_file_no": 0, "local_file_no": None, "file_no": 0, "display_file_no": 0, "file_no_pending": False}),
    ({"global_file_no": -5},
     {"global_file_no": -5, "local_file_no": None, "file_no": -5, "display_file_no": -5,
      "file_no_pending": False}),
    ({"global_file_no": "-5"},
     {"global_file_no": "-5", "local_file_no": None, "file_no": -5, "display_file_no": -5,
      "file_no_pending": False}),
    ({"global_file_no": 12.9},
     {"global_file_no": 12.9, "local_file_no": None, "file_no": 12, "display_file_no": 12,
      "file_no_pending": False}),
    ({"file_no": "L1", "global_file_no": "1.5", "is_archived": False},
     {"file_no": None, "global_file_no": "1.5", "is_archived": False, "local_file_no": "L1",
      "display_file_no": None, "file_no_pending": True}),
    ({"global_file_no": "abc", "is_archived": True},
     {"global_file_no": "abc", "is_archived": True, "local_file_no": None, "file_no": None,
      "display_file_no": None, "file_no_pending": False}),
    ({"is_archived": 1},
     {"is_archived": 1, "local_file_no": None, "file_no": None, "display_file_no": None,
      "file_no_pending": False}),
    ({"local_file_no": 99, "file_no": 5, "global_file_no": ""},
     {"local_file_no": 5, "file_no": None, "global_file_no": "", "display_file_no": None,
      "file_no_pending": True}),
    ({"local_file_no": 99},
     {"local_file_no": None, "file_no": None, "display_file_no": None, "file_no_pending": True}),
    ([("file_no", 2), ("global_file_no", 8)],
     {"file_no": 8, "global_file_no": 8, "local_file_no": 2, "display_file_no": 8, "file_no_pending": False}),
    (OrderedDict(file_no=2),
     {"file_no": None, "local_file_no": 2, "display_file_no": None, "file_no_pending": True}),
]


@pytest.mark.parametrize("data, expected", VIEWS)
def test_payload_view(data, expected):
    before = None if data is None else (list(data.items()) if isinstance(data, dict) else list(data))
    out = view(data)
    assert type(out) is dict and out is not data
    assert list(out.items()) == list(expected.items())  # key order included
    after = None if data is None else (list(data.items()) if isinstance(data, dict) else list(data))
    assert after == before


def test_payload_view_is_shallow_and_not_idempotent():
    tags = ["x"]
    out = view({"file_no": 3, "global_file_no": 9, "tags": tags})
    assert out["tags"] is tags
    again = view(out)
    assert again["local_file_no"] == 9 and again["file_no"] == 9


@pytest.mark.parametrize("data, error", [
    (5, TypeError),
    (object(), TypeError),
    ([1, 2], TypeError),
    ("ab", ValueError),  # dict()'s own error for pairs of the wrong length
])
def test_payload_view_of_what_is_no_mapping(data, error):
    with pytest.raises(error):
        view(data)


@pytest.mark.parametrize("fn", FUNCTIONS)
def test_one_argument_only(fn):
    (param,) = inspect.signature(fn).parameters
    assert param == ("data" if fn is view else "patient")
    for call in (lambda: fn(), lambda: fn(None, None), lambda: fn(value=None)):
        with pytest.raises(TypeError):
            call()
