"""A checkout whose path holds a blank, a single quote, a dollar sign or
non-ASCII letters configures and compiles: nothing on the way (make, CMake,
the compiler cache) reads a character of the path as its own syntax. One
holding a double quote or a backslash, which CMake cannot build in (it
writes the path into its own scripts unescaped), is refused in one line
before CMake runs."""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.parametrize("name", ["a b", "it's", "cost$HOME", "a$nothing_by_that_name", "cost${x}", "zoë café"])
def test_a_checkout_under_an_odd_path_compiles(tmp_path, name):
    if not shutil.which("cmake"):
        pytest.skip("cmake is not installed")
    odd = Path(tempfile.mkdtemp(dir=tmp_path)) / name
    odd.mkdir()
    checkout = odd / "clinic"
    checkout.symlink_to(ROOT, target_is_directory=True)  # the checkout seen under the odd path
    build = tmp_path / "build"
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS")}
    done = subprocess.run(["cmake", "-S", str(checkout), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release"],
                          env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    done = subprocess.run(["make", "-C", str(build), "src/support/sup/atomicwrite.o"], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    assert list(build.rglob("atomicwrite.cpp.o"))


@pytest.mark.parametrize("name", ['say "x"', "back\\slash"])
def test_a_path_cmake_cannot_build_in_is_refused_in_one_line(tmp_path, name):
    odd = tmp_path / name / "clinic"
    (odd / "tools").mkdir(parents=True)
    shutil.copy(ROOT / "tools" / "configure.sh", odd / "tools")
    done = subprocess.run(["sh", "tools/configure.sh", "build"], cwd=odd, capture_output=True, text=True, timeout=60)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.count("\n") == 1 and "double quote or a backslash" in done.stderr
    assert sorted(p.name for p in odd.iterdir()) == ["tools"]
