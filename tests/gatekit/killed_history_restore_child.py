"""The child of the person histories' killed restores: one restore of a
document, run as the clinic's own process would run it and killed by the
test wherever it is told (tests/killpoints.py).

    python killed_history_restore_child.py json|total <document.json>

The clinic is the one the environment names (DATABASE_URL, STORAGE_ROOT_PATH,
TMPDIR): the test's own database and folders. A restore refused (the
imaging share away) writes its refusal's text beside the document, as
<document>.refused, and the child ends as one done."""

from __future__ import annotations

import json
import sys
from pathlib import Path


def main(kind: str, path: str) -> None:
    import app.gatekit as gk
    import app.services.strongroom as sr
    from sqlmodel import Session

    document = json.loads(Path(path).read_text())
    with Session(sr.engine) as session:
        try:
            if kind == "json":
                gk._restore_json_backup(session, document)
            else:
                sr.restore_total_backup_payload(session, document, None)
            session.commit()
        except Exception as refused:
            session.rollback()
            Path(path).with_suffix(".refused").write_text(str(getattr(refused, "detail", refused)))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
