"""A newcomer's one-per-patient table and a record table under it, as the
tests that plant them write them: a patient's history (one row per patient)
and its entries. `ROWS` are the catalogue's rows (tests/catalogue_builds.py
builds them in), `MODELS` the model file's text a child interpreter runs
once sqlmodel's names and `Optional` are imported."""

ROWS = """
    {.key = "patient_histories", .model = "PatientHistory",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 176,
     .delete_at = 303, .insert_at = 206, .one_per_patient = true},
    {.key = "history_entries", .model = "HistoryEntry",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 177,
     .delete_at = 302, .insert_at = 207},
"""

MODELS = r'''
class PatientHistory(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_id: int = Field(unique=True, foreign_key="patient.id")
    body: str = ""


class HistoryEntry(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_history_id: int = Field(index=True, foreign_key="patienthistory.id")
    label: str = ""
'''
