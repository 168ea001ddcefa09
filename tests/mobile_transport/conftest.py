import importlib.util
import json
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent


@pytest.fixture(scope="session")
def plain():
    """The plain-Python peer of the transport (rendition.py)."""
    loader_spec = importlib.util.spec_from_file_location("mobile_transport_rendition", HERE / "rendition.py")
    module = importlib.util.module_from_spec(loader_spec)
    loader_spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def vectors():
    return json.loads((HERE / "vectors.json").read_text(encoding="utf-8"))
