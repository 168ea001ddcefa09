"""A main server in a process of its own (own database and storage root).

    main_process.py <folder> <relay host>

It takes the main role, registers the branch CAIRO-7, issues a link code,
prints {"link_code", "port", "branch", "clinic", "database", "hub_secret_file"} as one JSON
line and then serves its relay route at POST /relay (the fake relay forwards
envelopes there) until its standard input closes. Envelopes are opened and
sealed with the server's own stored transport key; the pairing hands over
the server's hub identity secret.
"""

from __future__ import annotations

import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler
from pathlib import Path

folder = Path(sys.argv[1])
relay_host = sys.argv[2]
folder.mkdir(parents=True, exist_ok=True)
os.environ.update(
    DATABASE_URL=f"sqlite:///{folder / 'main.db'}",
    STORAGE_ROOT_PATH=str(folder / "storage"),
    QUORVEL_BRANCH_CODE="MAIN-01",
    QUORVEL_MOBILE_INSTANCE_ID_PATH=str(folder / "mobile" / "instance_id"),
)
sys.path.insert(0, str(Path(__file__).resolve().parent))

import linkrelay  # noqa: E402
from sqlmodel import Session, SQLModel  # noqa: E402

import app.db  # noqa: E402
import app.models  # noqa: E402
from app.mobile_cloud.models import MobileCloudConnection  # noqa: E402


def main() -> None:
    SQLModel.metadata.create_all(app.db.engine)
    import app.services.outpostdesk as od
    import app.services.outposttie as ot
    import app.services.tillscope as ts
    from app.services import wirecipher

    od.apply_role_transition("MAIN", reason="setup", branch_code="MAIN-01", branch_name="Head office")
    with Session(app.db.engine) as session:
        session.add(MobileCloudConnection(id=1, worker_host=relay_host))
        row = app.models.BranchRegistry(branch_code="CAIRO-7", branch_name="Cairo seven")
        session.add(row)
        session.commit()
        issued = ot.issue_link_code(session, row)
        session.commit()
        identity = ot.local_relay_identity(session)

    pairing = linkrelay.PairingHandler(
        app.db.engine, hub_branch_code="MAIN-01", hub_branch_name="Head office",
        hub_identity_secret=ts.get_or_create_hub_identity_secret,
        block=lambda code: {"branch_code": code, "block_start": 7000, "block_end": 7999, "next_number": 7000})
    peer = linkrelay.PeerHost(
        identity.clinic, {linkrelay.PAIR_PATH: pairing},
        open_envelope=lambda env: wirecipher.decrypt_mobile_relay_request(clinic_id=identity.clinic, envelope=env),
        seal_answer=lambda env, payload: wirecipher.encrypt_mobile_relay_response(request_envelope=env,
                                                                                  payload=payload))

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_POST(self):
            envelope = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
            body = json.dumps({"response_envelope": peer(envelope)}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = linkrelay._Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"link_code": issued["link_code"], "port": server.server_address[1], "branch": identity.branch,
                      "clinic": identity.clinic, "database": str(folder / "main.db"),
                      "hub_secret_file": str(ts.HUB_IDENTITY_FILE)}), flush=True)
    sys.stdin.read()
    server.shutdown()


main()
