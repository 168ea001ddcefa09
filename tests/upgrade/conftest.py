import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))


@pytest.fixture
def journal(tmp_path):
    return tmp_path / "ProgramData" / "QuorvelClient" / "updates" / "upgrade-transaction.json"
