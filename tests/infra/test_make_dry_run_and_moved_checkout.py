"""`make -n <target>` prints the commands and runs none of them (the build's
recursive line included), and a checkout moved or renamed after its build
configures its build folders again by itself instead of failing on CMake's
stale cache."""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# stands in for cmake and for the interpreter: says it was run
RECORDS = """#!/bin/sh
printf '%s\\n' "$0 $*" >> "$SEEN"
"""

TARGETS = ["build", "test", "demo", "demo-booking", "demo-upgrade", "bench", "robustness-debug",
           "robustness-sanitized", "stateful-sanitized", "fuzz"]


@pytest.fixture
def recorders(tmp_path):
    tools = tmp_path / "bin"
    tools.mkdir()
    for name in ("cmake", "python"):
        (tools / name).write_text(RECORDS)
        (tools / name).chmod(0o755)
    seen = tmp_path / "seen"
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "JOBS")}
    env.update(PATH=f"{tools}:{env['PATH']}", SEEN=str(seen))
    return tools, seen, env


@pytest.mark.parametrize("built", [False, True], ids=["fresh", "built"])
@pytest.mark.parametrize("target", TARGETS)
def test_a_dry_run_prints_the_commands_and_runs_none(tmp_path, recorders, target, built):
    tools, seen, env = recorders
    folders = {name: tmp_path / name for name in ("build", "build-debug", "build-sanitized")}
    if built:
        for folder in folders.values():
            folder.mkdir()
            (folder / "CMakeCache.txt").write_text(
                f"CMAKE_CACHEFILE_DIR:INTERNAL={folder}\nCMAKE_HOME_DIRECTORY:INTERNAL={ROOT}\n")
    done = subprocess.run(["make", "-n", "-C", str(ROOT), target, f"BUILD_DIR={folders['build']}",
                           f"DEBUG_BUILD_DIR={folders['build-debug']}",
                           f"SANITIZED_BUILD_DIR={folders['build-sanitized']}", f"PYTHON={tools / 'python'}"],
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert not seen.exists(), seen.read_text()
    assert all(f.exists() == built for f in folders.values())
    if target != "fuzz":  # the recursive build's line is printed, not lost
        assert "cmake --build" in done.stdout, done.stdout
    if built:
        assert all((f / "CMakeCache.txt").exists() for f in folders.values())


def _checkout(into: Path) -> None:
    """The tracked files of this checkout, copied (what a clone holds)."""
    listed = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z"], capture_output=True, check=True).stdout
    for rel in filter(None, listed.decode().split("\0")):
        source = ROOT / rel
        if source.is_file():
            (into / rel).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, into / rel)


def _configure(where: Path, folder: str, env) -> subprocess.CompletedProcess:
    return subprocess.run(["make", "--no-print-directory", "-C", str(where), f"{folder}/CMakeCache.txt",
                           f"BUILD_DIR={folder}", "BUILD_TYPE=Debug" if folder != "build" else "BUILD_TYPE=Release"],
                          env=env, capture_output=True, text=True, timeout=280)


def _cache_folder(cache: Path) -> str:
    return next(line.split("=", 1)[1] for line in cache.read_text().splitlines()
                if line.startswith("CMAKE_CACHEFILE_DIR:INTERNAL="))


def test_a_moved_checkout_configures_its_build_folders_again(tmp_path):
    """The real CMake on a copy of the tree: configured, renamed to a path
    with a blank, a quote, a dollar sign and a non-ASCII letter, then the
    configure step again; a folder of its own place is kept as it is."""
    if not shutil.which("cmake"):
        pytest.skip("cmake is not installed")
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS")}
    first = tmp_path / "clinic one"
    first.mkdir()
    _checkout(first)
    folders = ("build", "build-debug", "build-sanitized")
    for folder in folders:
        done = _configure(first, folder, env)
        assert done.returncode == 0, done.stdout + done.stderr
    moved = tmp_path / "moved $'é"
    first.rename(moved)
    for folder in folders:
        # as CMake itself meets it
        stale = subprocess.run(["cmake", "--build", str(moved / folder), "--target", "help"], capture_output=True,
                               text=True, timeout=120)
        assert "is different" in stale.stdout + stale.stderr
        done = _configure(moved, folder, env)
        assert done.returncode == 0, done.stdout + done.stderr
        said = [line for line in done.stdout.splitlines() if "configuring it again" in line]
        assert said == [f"{folder}/ was configured for {first} (the checkout moved or was copied since): "
                        "configuring it again here"], done.stdout
        assert _cache_folder(moved / folder / "CMakeCache.txt") == str(moved / folder)
        again = subprocess.run(["cmake", "--build", str(moved / folder), "--target", "help"], capture_output=True,
                               text=True, timeout=120)
        assert again.returncode == 0 and "is different" not in again.stdout + again.stderr
    # configured here: left alone
    before = (moved / "build" / "CMakeCache.txt").stat().st_mtime_ns
    done = _configure(moved, "build", env)
    assert done.returncode == 0 and "configuring it again" not in done.stdout, done.stdout + done.stderr
    assert (moved / "build" / "CMakeCache.txt").stat().st_mtime_ns == before
