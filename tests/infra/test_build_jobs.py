"""`make build` under `make -jN` runs at most N compilers: cmake's build gets
make's job slots, or a count no larger than N, never one per core."""

from __future__ import annotations

import os
import re
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# stands in for cmake: says how it was asked to build and with which slots
FAKE_CMAKE = """#!/bin/sh
printf '%s\\n' "$*" > "$CMAKE_SEEN"
printf '%s\\n' "$MAKEFLAGS" >> "$CMAKE_SEEN"
"""


def most_compilers(args: str, makeflags: str) -> int | None:
    """The compilers cmake's build may run at once; None: make's job slots."""
    counts = re.findall(r"(?:^| )-j ?(\d+)", args)
    if counts:
        return int(counts[-1])
    if re.search(r"(?:^| )-j(?: |$)", args):
        return os.cpu_count()
    return None if "jobserver" in makeflags else 1


@pytest.mark.parametrize("how", [["-j1"], ["-j2"], ["-j4"], ["-j1", "-k"], ["-k", "-j1"]],
                         ids=" ".join)
@pytest.mark.parametrize("nested", [False, True], ids=["direct", "nested"])
@pytest.mark.parametrize("jobs", [None, "environment", "command line"],
                         ids=["no JOBS", "JOBS=8 in the environment", "JOBS=8 given to make"])
def test_a_build_takes_at_most_the_slots_make_was_given(tmp_path, how, nested, jobs):
    """JOBS counts only without -j: a shell's JOBS or one given beside -jN never runs more compilers than N."""
    tools = tmp_path / "bin"
    tools.mkdir()
    (tools / "cmake").write_text(FAKE_CMAKE)
    (tools / "cmake").chmod(0o755)
    build = tmp_path / "build"
    build.mkdir()
    (build / "CMakeCache.txt").write_text("")
    seen = tmp_path / "seen"
    env = dict(os.environ, PATH=f"{tools}:{os.environ['PATH']}", CMAKE_SEEN=str(seen))
    env.pop("MAKEFLAGS", None)
    env.pop("MFLAGS", None)
    env.pop("JOBS", None)
    if jobs == "environment":
        env["JOBS"] = "8"
    given = ["JOBS=8"] if jobs == "command line" else []
    if nested:
        outer = tmp_path / "outer.mk"
        outer.write_text(f"all:\n\t$(MAKE) -C '{ROOT}' build BUILD_DIR='{build}'\n")
        cmd = ["make", *how, "-f", str(outer), "all", *given]
    else:
        cmd = ["make", *how, "-C", str(ROOT), "build", f"BUILD_DIR={build}", *given]
    done = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    args, makeflags = seen.read_text().splitlines()[:2]
    asked = int(next(a for a in how if a.startswith("-j"))[2:])
    most = most_compilers(args.split("--build", 1)[1], makeflags)
    assert most is None or most <= asked, (args, makeflags)
