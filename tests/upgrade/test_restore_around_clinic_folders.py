"""The program restore leaves the clinic's folders where they stand: a folder
that is a mount point, or one a process is working in, never stops it."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from app.services import schemarewind as sr
from installation import tree_bytes

TX = "tx-1"

# Run in a mount namespace of its own: binds the given folders onto the
# clinic folders of the program root, restores, and prints what it sees.
CHILD = r"""
import json, os, subprocess, sys
from pathlib import Path
from app.services import schemarewind as sr
snap, root, mounts = map(Path, sys.argv[1:4])
for name in sys.argv[4:]:
    subprocess.run(["mount", "--bind", str(mounts / name), str(root / name)], check=True)
left = sr._restore_program(snap, root, "tx-1")
points = {line.split()[4].encode().decode("unicode_escape") for line in open("/proc/self/mountinfo")}
files = {p.relative_to(root).as_posix(): p.read_bytes().decode() for p in sorted(root.rglob("*")) if p.is_file()}
print(json.dumps({"left": left, "files": files, "mounted": [n for n in sys.argv[4:] if str(root / n) in points],
                  "beside": sorted(p.name for p in root.parent.iterdir() if p != root)}))
"""


def installation(tmp_path):
    snap, root = tmp_path / "snap", tmp_path / "apps" / "Quorvel Pro"
    for path, text in [(snap / "program" / "app.exe", "1.4.0"), (snap / "program" / "bin" / "core.dll", "core 1.4.0"),
                       (snap / "program" / "imaging" / "old.dcm", "the snapshot's copy"),
                       (root / "app.exe", "1.5.0"), (root / "bin" / "core.dll", "core 1.5.0"),
                       (root / "bin" / "extra.dll", "only in 1.5.0"), (root / "logs" / "today.log", "log")]:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    (root / "imaging").mkdir()
    (root / "uploads").mkdir()
    return snap, root


def namespace_command():
    if os.geteuid() != 0:
        pytest.skip("binding a folder needs root")
    command = ["unshare", "-m", "--propagation", "private"]
    probe = subprocess.run(command + ["mount", "--bind", "/", "/mnt"], capture_output=True, text=True)
    if probe.returncode:
        pytest.skip(f"no private mount namespace here: {probe.stderr.strip() or probe.returncode}")
    return command


@pytest.mark.parametrize("bound", [("imaging",), ("imaging", "uploads")])
def test_mounted_clinic_folders_stay_mounted_and_the_program_is_restored(tmp_path, bound):
    command = namespace_command()
    snap, root = installation(tmp_path)
    mounts = tmp_path / "disks"
    for name in bound:
        (mounts / name / "2026").mkdir(parents=True)
        (mounts / name / "2026" / "xray.dcm").write_text(f"on the {name} disk")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run(command + [sys.executable, "-c", CHILD, str(snap), str(root), str(mounts), *bound],
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    assert seen["left"] is None and seen["beside"] == [] and seen["mounted"] == list(bound)
    assert seen["files"] == {"app.exe": "1.4.0", "bin/core.dll": "core 1.4.0", "logs/today.log": "log",
                             **{f"{name}/2026/xray.dcm": f"on the {name} disk" for name in bound}}
    # the bind was the namespace's own: outside it the disks hold what they held
    assert (mounts / bound[0] / "2026" / "xray.dcm").read_text() == f"on the {bound[0]} disk"


@pytest.mark.parametrize("busy", ["uploads/2026", "imaging", "logs"])
def test_a_folder_in_use_stays_in_place(tmp_path, busy):
    snap, root = installation(tmp_path)
    (root / "uploads" / "2026").mkdir()
    (root / "uploads" / "2026" / "xray.png").write_bytes(b"PNG")
    worker = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"], cwd=root / busy,
                              stdin=subprocess.PIPE)
    try:
        assert sr._restore_program(snap, root, TX) is None
        assert os.readlink(f"/proc/{worker.pid}/cwd") == str(root / busy)
    finally:
        worker.communicate(b"")
    assert tree_bytes(root) == {"app.exe": b"1.4.0", "bin/core.dll": b"core 1.4.0", "logs/today.log": b"log",
                                "uploads/2026/xray.png": b"PNG"}
    assert sorted(p.name for p in root.parent.iterdir()) == ["Quorvel Pro"]
