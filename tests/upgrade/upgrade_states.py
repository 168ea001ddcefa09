"""Builders of installed and target states that pass every check unless told otherwise."""

from app.services import liftbase as lb

APP_IDS = {edition: row["app_id"] for edition, row in lb.WINDOWS_INSTALL_IDENTITY.items()}
LEAVES = {"OWNER": ("Quorvel Owner", "QuorvelOwner"), "PRO": ("Quorvel Pro", "QuorvelClient"),
          "ENTERPRISE": ("Quorvel Enterprise", "QuorvelEnterprise")}


def installed(edition="PRO", version="1.2.0", **kw):
    canon = str(edition or "").strip().upper()
    leaf, data = LEAVES.get(canon, ("X", "X"))
    fields = dict(edition=edition, version=version, app_id=APP_IDS.get(canon, ""),
                  install_root=f"C:\\Program Files\\{leaf}", programdata_root=f"C:\\ProgramData\\{data}",
                  postgres_major=15, alembic_revision="r2")
    fields.update(kw)
    return lb.InstalledState(**fields)


def target(edition="PRO", version="1.3.0", **kw):
    canon = str(edition or "").strip().upper()
    leaf, data = LEAVES.get(canon, ("X", "X"))
    fields = dict(edition=edition, version=version, app_id=APP_IDS.get(canon, ""),
                  install_root=f"C:\\Program Files\\{leaf}", programdata_root=f"C:\\ProgramData\\{data}",
                  required_free_bytes=1000, postgres_major=15, target_alembic_revisions=("r1", "r2", "r3"))
    fields.update(kw)
    return lb.TargetState(**fields)

