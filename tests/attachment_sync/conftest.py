"""Fixtures of the attachment sync tests."""

from __future__ import annotations

import hashlib
import io
from pathlib import Path
from types import SimpleNamespace

import pytest


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def image_bytes(size=(64, 48), mode="RGB", fmt="JPEG", orientation=None) -> bytes:
    from PIL import Image

    colour = {"RGB": (200, 30, 30), "RGBA": (10, 200, 10, 128), "L": 90, "P": 3, "CMYK": (0, 50, 100, 0)}[mode]
    img = Image.new(mode, size, colour)
    out = io.BytesIO()
    kwargs = {}
    if orientation is not None:
        exif = Image.Exif()
        exif[0x0112] = orientation
        kwargs["exif"] = exif.tobytes()
    img.save(out, format=fmt, **kwargs)
    return out.getvalue()


def leftovers(folder: Path) -> list:
    """Temporary files of the store left anywhere under folder."""
    return sorted(p.name for p in folder.rglob("*") if p.name.startswith(("object-", "preview-")))


@pytest.fixture
def film(storage_root, tmp_path, monkeypatch):
    """The module on a fresh store (its roots under the test's storage root,
    an uploads folder beside it), a settable role state (``film.role(...)``),
    the contract's scripts cleared and its calls recorded, and the process
    flags put back afterwards.
    ``film.configure()`` turns every flag on without touching a database."""
    import app.attachment_sync_v17_contract as contract
    import app.services.filmrelay as fr
    import app.services.outpostdesk as od

    root = storage_root.resolve()
    store = root / "enterprise_attachments"
    uploads = (tmp_path / "uploads").resolve()
    uploads.mkdir()
    monkeypatch.setattr(fr, "STORAGE_ROOT_PATH", str(root))
    monkeypatch.setattr(fr, "UPLOADS_ROOT_PATH", str(uploads))
    monkeypatch.setattr(fr, "V17_OBJECT_ROOT", store / "objects")
    monkeypatch.setattr(fr, "V17_PREVIEW_ROOT", store / "previews")
    flags = dict(fr._RUNTIME_FLAGS)
    state = {"value": {"role_selected": False, "role": "", "branch_code": ""}}

    def role(role_word="", branch_code=""):
        state["value"] = {"role_selected": bool(role_word), "role": role_word, "branch_code": branch_code}

    monkeypatch.setattr(od, "role_state", lambda: dict(state["value"]))

    def configure(**overrides):
        values = {"configured": True, "metadata_sync_enabled": True, "binary_transfer_enabled": False,
                  "content_addressed_storage_enabled": True, "thumbnail_first_enabled": True}
        values.update(overrides)
        fr._RUNTIME_FLAGS.update(values)

    def upload(data: bytes, name="upload.bin") -> Path:
        path = uploads / name
        path.write_bytes(data)
        return path

    contract.reset()
    contract.record()
    yield SimpleNamespace(fr=fr, contract=contract, root=root, store=store, objects=store / "objects",
                          previews=store / "previews", uploads=uploads, role=role, configure=configure,
                          upload=upload)
    contract.reset()
    fr._RUNTIME_FLAGS.clear()
    fr._RUNTIME_FLAGS.update(flags)


@pytest.fixture
def patient(session):
    import app.models as m

    row = m.Patient(name="Salma", patient_uid="p-uid-1")
    session.add(row)
    session.commit()
    return row
