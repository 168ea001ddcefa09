"""A trade of Ali's and Sara's ids killed midway, then the imaging share
unmounted (its mount point stays) before the host starts again: the
start-up recovery settles what it can see, the desk's restores go on, and
once the share is back the recovery or the next restore settles the rest.
Each folder ends with its own person, wholly as before the trade or wholly
as after it, no journal left. On SQLite, in children of their own."""

from pathlib import Path

import pytest

from .test_restore_patient_folders_attack import WRAPPER

BEFORE, AFTER = {"1": "u-ali", "2": "u-sara"}, {"1": "u-sara", "2": "u-ali"}


@pytest.mark.parametrize("steps, holders", [
    (("killed-json", "imaging-unmounted", "recover", "imaging-back", "recover"), BEFORE),
    (("killed-json", "imaging-unmounted", "recover", "own", "imaging-back", "recover"), BEFORE),
    (("cut-json", "imaging-unmounted", "recover", "own-partial", "imaging-back", "own"), AFTER),
], ids=["killed before its commit, recovered while unmounted, then again once back",
        "killed before its commit, recovered while unmounted, the clinic's copy restored, recovered once back",
        "cut after its commit, recovered while unmounted, a patients section restored, a restore once back"])
def test_a_trade_killed_then_the_imaging_unmounted_before_the_next_start(tmp_path, steps, holders):
    from ..killedchild import child_env
    from ..killpoints import run_child

    script = tmp_path / "wrapper.py"
    script.write_text(WRAPPER.format(here=str(Path(__file__).parent)))
    folder = tmp_path / "clinic"
    (folder / "tmp").mkdir(parents=True)
    env = child_env(folder, "app.gatekit", UPLOADS_ROOT_PATH="")
    for step in ("setup", *steps):
        run_child(script, env, step)

    (state,) = run_child(script, env, "state")

    assert state["holders"] == holders
    assert len(state["folders"]) == 8 and state["leftovers"] == []  # two files of each person below each root
    owner = {"u-ali": "ali", "u-sara": "sara"}
    assert all(owner[state["holders"][path.split("/")[2]]] == text for path, text in state["folders"].items())
