"""A newcomer's record tables as the tests that plant them write them:
aligner orders filed under a patient and their stages filed under an order.
`ROWS` are the catalogue's rows (tests/catalogue_builds.py builds them in),
`MODELS` the model file's text a child interpreter runs once `app.models` is
imported as `models`, `SEED` the text of its `document_without_stages(s)`:
patients a and b with an order and a stage each, and their total backup's
tables without the stages."""

ROWS = """
    {.key = "aligner_orders", .model = "AlignerOrder",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 176,
     .delete_at = 303, .insert_at = 206},
    {.key = "aligner_stages", .model = "AlignerStage",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 177,
     .delete_at = 302, .insert_at = 207},
"""

MODELS = r'''
class AlignerOrder(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_id: int = Field(index=True, foreign_key="patient.id")


class AlignerStage(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    aligner_order_id: int = Field(index=True, foreign_key="alignerorder.id")
    label: str = ""


models.AlignerOrder, models.AlignerStage = AlignerOrder, AlignerStage
'''

SEED = r'''
def document_without_stages(s):
    for name in ("a", "b"):
        patient = models.Patient(full_name=name, patient_uid="PU-" + name)
        s.add(patient)
        s.flush()
        order = AlignerOrder(patient_id=patient.id)
        s.add(order)
        s.flush()
        s.add(AlignerStage(aligner_order_id=order.id, label=name))
    s.commit()
    s.expunge_all()
    tables = sr.build_total_backup_payload(s)["tables"]
    del tables["aligner_stages"]
    return tables
'''
