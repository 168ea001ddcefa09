"""A build of the modules reading the backup catalogue with rows added to it.

The catalogue is compiled data, so a test that adds a table's row (or a
table not carried) compiles a copy of the catalogue's source with the
additions into a folder of its own, and links the modules that read the
catalogue again from the build's own objects against that library; a child
interpreter with the returned folder first on its path loads them.
"""

from __future__ import annotations

import re
import shlex
import shutil
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]
BUILD = REPO / "build"
# every module reading the catalogue at its load
MODULES = ["app_services_strongroom", "app_services_chartdesk", "app_services_chartroll", "app_gatekit"]


def _flags() -> list[str]:
    text = (BUILD / "CMakeFiles" / "support.dir" / "flags.make").read_text()
    found = dict(re.findall(r"^(CXX_\w+) = ?(.*)$", text, re.M))
    return shlex.split(found.get("CXX_DEFINES", "")) + shlex.split(found["CXX_INCLUDES"]) + shlex.split(
        found["CXX_FLAGS"])


def build_with(folder: Path, rows: str, modules: list[str], not_carried: str = "") -> Path:
    """build/python's `modules`, linked into `folder` against the support
    library with `rows` added to the catalogue's rows and `not_carried` to
    its tables not carried."""
    if not (BUILD / "libsupport.a").exists():
        pytest.fail("the support library is not built (make build)")
    source = (REPO / "src" / "support" / "shared" / "restore" / "catalogue.cpp").read_text()
    for added, end in ((rows, "\n};\n\nstd::vector<const Table *> by_place("),  # the close of the rows
                       (not_carried, "\n};\n\n// The first of `table`'s columns")):  # ... of the tables not carried
        assert source.count(end) == 1, f"the catalogue's list closed by {end!r} ends elsewhere"
        source = source.replace(end, added + end)
    (folder / "catalogue.cpp").write_text(source)
    obj = folder / "catalogue.cpp.o"
    compiled = subprocess.run(
        ["c++", *_flags(), f"-I{REPO / 'src' / 'support' / 'shared' / 'restore'}", "-c",
         str(folder / "catalogue.cpp"), "-o", str(obj)],
        capture_output=True, text=True)
    assert compiled.returncode == 0, compiled.stderr[-3000:]
    library = folder / "libsupport.a"
    shutil.copyfile(BUILD / "libsupport.a", library)
    subprocess.run(["ar", "r", str(library), str(obj)], check=True, capture_output=True)
    python = folder / "python"
    for target in modules:
        words = shlex.split((BUILD / "CMakeFiles" / f"{target}.dir" / "link.txt").read_text())
        at = words.index("-o")
        words[at + 1] = str(python / Path(words[at + 1]).relative_to("python"))
        words = [str(library) if w == "libsupport.a" else w for w in words]
        Path(words[at + 1]).parent.mkdir(parents=True, exist_ok=True)
        linked = subprocess.run(words, cwd=BUILD, capture_output=True, text=True)
        assert linked.returncode == 0, linked.stderr[-3000:]
    return python
