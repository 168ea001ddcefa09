"""A PostgreSQL cluster of its own (the upgrade demo's, the rollback
benchmark's, the upgrade tests') starts in folders made under a strict
umask: the server's account must reach its folder through every folder made
on the way to it."""

import os
import shutil
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "upgrade"))
from installation import PrivateCluster  # noqa: E402


@pytest.mark.parametrize("umask", [0o027, 0o077])
def test_a_private_cluster_starts_in_folders_made_under_a_strict_umask(umask):
    # short: the cluster's socket lives below it
    base = Path(tempfile.mkdtemp(prefix="u"))
    base.chmod(0o755)
    old = os.umask(umask)
    try:
        cluster = PrivateCluster(base / "upgrade" / "pg")
        try:
            cluster.start()
            assert cluster.sql("SELECT 1", database="postgres") == [(1,)]
        finally:
            cluster.destroy()
    finally:
        os.umask(old)
        shutil.rmtree(base, ignore_errors=True)
