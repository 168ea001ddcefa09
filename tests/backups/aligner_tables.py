"""A newcomer's record tables as the tests that plant them write them:
aligner orders filed under a patient and their stages filed under an order.
`ROWS` are the catalogue's rows (tests/catalogue_builds.py builds them in),
`MODELS` the model file's text a child interpreter runs once `app.models` is
imported as `models`."""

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
