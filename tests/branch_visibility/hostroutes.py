"""The host's routes behind the fake relay, with the checks the host makes.

A member answers its report paths and the live-snapshot path only when
`verify_hub_secret` accepts "X-Hub-Secret". The main server finds the
viewer's registry row from "X-Branch-Code" and checks "X-Branch-Token"
against its `auth_token_hash` in constant time before `network_directory`
or `network_report`. Refusals carry a "detail" code.
"""

from __future__ import annotations

import hashlib
import hmac
import re

from linkrelay import RouteError

DIRECTORY_PATH = "/api/v1/enterprise/network/directory"
REPORT_PATH = "/api/v1/enterprise/network/report"


def _session():
    from sqlmodel import Session

    import app.db

    return Session(app.db.engine)


def _refusals(call):
    import app.services.peerlens as pl

    try:
        return 200, call()
    except pl.VisibilityDenied as denied:
        raise RouteError(403, denied.code)
    except ConnectionError as failed:
        raise RouteError(502, str(failed))
    except ValueError as bad:
        raise RouteError(400, str(bad))


class MemberRoutes:
    """The report routes of a member server."""

    def __init__(self):
        import app.services.peerlens as pl

        self.seen = []
        self.by_path = {}
        for name, entry in pl.REPORTS.items():
            pattern = re.escape(entry.path).replace(re.escape("{patient_id}"), r"(?P<patient_id>\d+)")
            self.by_path[name] = re.compile(pattern + "$")

    def get(self, path):
        for name, pattern in self.by_path.items():
            match = pattern.match(str(path))
            if match:
                return lambda inner: self.answer(name, match.groupdict(), inner)
        return None

    def answer(self, name, path_params, inner):
        import app.services.peerlens as pl
        import app.services.tillscope as ts

        self.seen.append(inner)
        if not ts.verify_hub_secret(inner["headers"].get("x-hub-secret")):
            raise RouteError(403, "hub_secret_invalid")
        with _session() as session:
            if name == "finance_live":
                return 200, ts.compute_local_finance_live_snapshot(session)
            report, params = pl.clean_report_request(name, {**inner["query"], **path_params})
            return _refusals(lambda: pl.compute_local_report(session, report, params))


def _viewer(session, headers):
    from sqlmodel import select

    from app.models import BranchRegistry

    code = str(headers.get("x-branch-code") or "")
    token = str(headers.get("x-branch-token") or "")
    row = session.exec(select(BranchRegistry).where(BranchRegistry.branch_code == code)).first()
    presented = hashlib.sha256(token.encode()).hexdigest()
    if row is None or not token or not row.auth_token_hash or not hmac.compare_digest(presented, row.auth_token_hash):
        raise RouteError(401, "branch_token_invalid")
    return row


def main_routes():
    """The main server's network routes."""
    import app.services.peerlens as pl

    seen = []

    def directory(inner):
        seen.append(inner)
        with _session() as session:
            viewer = _viewer(session, inner["headers"])
            return _refusals(lambda: pl.network_directory(session, viewer))

    def report(inner):
        seen.append(inner)
        query = dict(inner["query"])
        member, name = query.pop("member", None), query.pop("report", None)
        with _session() as session:
            viewer = _viewer(session, inner["headers"])
            return _refusals(lambda: pl.network_report(session, viewer, member, name, query))

    return {DIRECTORY_PATH: directory, REPORT_PATH: report}, seen
