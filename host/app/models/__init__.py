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

# Ids are never handed out twice on SQLite either (AUTOINCREMENT): a restore
# that removes a record must not give its id, and so whatever still points
# at it, to the next new record.
for _table in _SQLModel.metadata.tables.values():
    _id = _table.columns.get("id")
    if _id is not None and _id.primary_key and len(_table.primary_key.columns) == 1:
        _table.dialect_options["sqlite"]["autoincrement"] = True
