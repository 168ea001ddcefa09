"""The environment a test's own servers and database programs start with.

A sanitized run preloads the sanitizer's runtimes into the interpreter for
our instrumented modules (`make robustness-sanitized`, `make
stateful-sanitized`). PostgreSQL, its tools and Redis are not instrumented,
and with those runtimes preloaded initdb hangs for good in its `postgres -V`.
So every server or database program a test starts itself (the run's
clusters, an installation's private cluster, a dump) takes this environment:

    subprocess.run([initdb, "-D", data, ...], env=uninstrumented.environment())

The modules under test start PostgreSQL's programs themselves too, with the
interpreter's environment: a test hands them `postgresql_programs()`.
"""

from __future__ import annotations

import atexit
import os
import shlex
import shutil
import tempfile
from pathlib import Path

SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")


def instrumented() -> bool:
    """Whether this run preloads the sanitizer's runtimes (the sanitized runs):
    our modules then run several times slower than a plain build's."""
    return any(os.environ.get(name) for name in SANITIZER_VARIABLES)


def environment(extra: dict | None = None) -> dict:
    """os.environ without the sanitizer's variables, then `extra` over it."""
    env = {k: v for k, v in os.environ.items() if k not in SANITIZER_VARIABLES}
    env.update(extra or {})
    return env


PG_BIN = Path("/usr/lib/postgresql/15/bin")
_programs: list = []


def postgresql_programs() -> Path:
    """The folder a test takes PostgreSQL's programs from: PG_BIN itself, or
    in a sanitized run a folder of this process's own where each program
    starts the real one without the sanitizer's variables. The modules under
    test start these programs themselves (the upgrade's pg_isready,
    pg_restore, psql), passing on the interpreter's environment, and each of
    them hangs with the sanitizer's runtime preloaded."""
    if not instrumented():
        return PG_BIN
    if not _programs:
        folder = Path(tempfile.mkdtemp(prefix="uninstrumented-pg-"))
        folder.chmod(0o755)  # the cluster's account runs them too
        unset = " ".join(SANITIZER_VARIABLES)
        for program in sorted(PG_BIN.iterdir()):
            stand_in = folder / program.name
            stand_in.write_text(f'#!/bin/sh\nunset {unset}\nexec {shlex.quote(str(program))} "$@"\n')
            stand_in.chmod(0o755)
        atexit.register(shutil.rmtree, folder, True)
        _programs.append(folder)
    return _programs[0]
