import json
import sys
import types

import pytest


@pytest.fixture(autouse=True)
def _clean_state(monkeypatch):
    import app.cache
    import app.gatekit as gk
    import app.settings

    app.cache._local.clear()
    monkeypatch.setattr(app.settings.settings, "JWT_SECRET", "test-secret-for-tokens")
    monkeypatch.setitem(gk._TZ_CACHE, "name", None)
    monkeypatch.setitem(gk._TZ_CACHE, "ts", 0.0)
    yield
    app.cache._local.clear()


@pytest.fixture
def gk():
    import app.gatekit

    return app.gatekit


@pytest.fixture
def sr():
    """The backup and restore module, its storage folder made."""
    import app.services.strongroom as module

    module._STORAGE_ROOT.mkdir(parents=True, exist_ok=True)
    return module


@pytest.fixture
def chartroll(monkeypatch):
    """Patient-master reconciliation stand-in that records its calls."""
    calls = []

    def reconcile_patient_master_foundation(session, limit=10000):
        calls.append(session)
        session.flush()
        return {"updated": 3, "numbered": 0, "pending": 0, "conflicts": 0}

    import app.services.chartroll as real

    mod = types.ModuleType("app.services.chartroll")
    mod.reconcile_patient_master_foundation = reconcile_patient_master_foundation
    mod.resolve_merged_patient = real.resolve_merged_patient  # reads only
    mod.merge_chain = real.merge_chain  # reads only
    mod.calls = calls
    monkeypatch.setitem(sys.modules, "app.services.chartroll", mod)
    return mod


class FailingCache:
    def get(self, key):
        raise ConnectionError("cache down")

    setex = delete = get


@pytest.fixture
def failing_cache(monkeypatch):
    import app.cache

    monkeypatch.setattr(app.cache, "get_cache_client", lambda: FailingCache())


@pytest.fixture
def main_server(storage_root, monkeypatch):
    """This server is the clinic's main server (its role file says MAIN)."""
    import app.services.outpostdesk as od

    folder = storage_root / "enterprise"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "server_role.json").write_text(json.dumps({"role": "MAIN", "branch_code": "HQ"}))
    monkeypatch.setattr(od, "_ROLE_DIR", folder)
    monkeypatch.setattr(od, "_ROLE_FILE", folder / "server_role.json")
