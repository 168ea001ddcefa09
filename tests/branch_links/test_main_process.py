"""A branch joins a main server that runs as a second process: the code
issued there, the pairing carried by the fake relay to the main's relay
route, which opens and seals with its own stored transport key."""

from __future__ import annotations

import hashlib
import json
import os
import subprocess
import sys
from pathlib import Path

from sqlalchemy import create_engine, text

HERE = Path(__file__).resolve().parent


def test_join_a_main_server_in_its_own_process(links, relay, session, tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("DATABASE_URL", "STORAGE_ROOT_PATH")}
    main = subprocess.Popen([sys.executable, str(HERE / "main_process.py"), str(tmp_path / "main"), relay.host],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
    try:
        line = main.stdout.readline()
        assert line, "the main server did not start"
        info = json.loads(line)
        relay.add_remote_peer(info["branch"], info["clinic"], f"http://127.0.0.1:{info['port']}/relay")
        links.role("STANDALONE")

        result = links.ot.connect_with_link_code(session, info["link_code"])

        assert (result["ok"], result["branch_code"], result["hub_branch_name"]) == (True, "CAIRO-7", "Head office")
        hub = links.sync.read_hub_connection()
        main_secret = json.loads(Path(info["hub_secret_file"]).read_text())["secret"]
        assert hub["hub_identity_secret"] == main_secret and len(main_secret) == 43
        assert {k: hub["relay"][k] for k in ("host", "branch", "clinic")} == {
            "host": relay.host, "branch": "main-01", "clinic": info["clinic"]}
        main_db = create_engine(f"sqlite:///{info['database']}")
        try:
            with main_db.connect() as conn:
                row = conn.execute(text(
                    "SELECT auth_token_hash, pairing_code_used_at, paired_instance_id FROM branch_registry "
                    "WHERE branch_code = 'CAIRO-7'")).one()
        finally:
            main_db.dispose()
        assert row[0] == hashlib.sha256(hub["branch_token"].encode()).hexdigest()
        assert row[1] is not None and row[2] == links.ot.get_instance_id()
        from sqlmodel import select

        from app.models import PatientFileNumberBlock

        assert [b.block_start for b in session.exec(select(PatientFileNumberBlock)).all()] == [7000]
    finally:
        main.stdin.close()
        main.wait(timeout=20)
