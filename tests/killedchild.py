"""A clinic child on SQLite in a folder of its own, copied fresh from a set-up
template for each kill point, and the walk of its kill points side by side:

    env = lambda folder: child_env(folder, "app.services.strongroom")
    fresh(template, place)                               # a copy of the template at place
    where = thinned_points(counts, 100)                  # every point, every 100th page write
    settled_after_kill(CHILD, env, template, point, "total", "rename", 3)
    each_kill_settles(CHILD, env, template, tmp_path, "total", where, old, new, parallel=4)"""

from __future__ import annotations

import concurrent.futures
import importlib
import os
import shutil
import sys
from pathlib import Path

from .killpoints import killed_at, run_child


def child_env(folder: Path, module: str, **extra: str) -> dict:
    """The environment of a child whose clinic lives in `folder`: the built
    modules (found through `module`, one of them) and the stand-in on its
    path, its database, storage, temporary folder and instance id there, no
    Redis unless `REDIS_URL` is given; `extra` adds or replaces variables."""
    built = importlib.import_module(module)
    build = Path(built.__file__).resolve().parents[module.count(".")]
    host = Path(sys.modules["app.settings"].__file__).resolve().parents[1]
    env = dict(os.environ)
    env.update({
        "PYTHONPATH": os.pathsep.join([str(build), str(host)]), "PYTHONDONTWRITEBYTECODE": "1",
        "KILLPOINT_DIR": str(folder), "DATABASE_URL": f"sqlite:///{folder / 'clinic.db'}",
        "STORAGE_ROOT_PATH": str(folder / "clinic" / "storage"), "TMPDIR": str(folder / "tmp"), "REDIS_URL": "",
        "QUORVEL_MOBILE_INSTANCE_ID_PATH": str(folder / "mobile" / "id"), **extra})
    return env


def thinned_points(counts: dict, stride: int, many=("pwrite64",)) -> list:
    """Every (call, n) of a counted run, but of the calls in `many` (the
    database's page writes are many and alike) only every stride-th and the last."""
    return [(call, n) for call, total in sorted(counts.items()) for n in range(1, total + 1)
            if call not in many or n % stride == 0 or n == total]


def fresh(template: Path, place: Path) -> Path:
    """A copy of the template at `place` (what stood there first is removed)."""
    if place.exists():
        shutil.rmtree(place)
    shutil.copytree(template, place, symlinks=True)
    return place


def settled_after_kill(child: Path, env_of, template: Path, point: Path, operation: str, call: str, n: int):
    """Kills a fresh copy's run of the operation at the point; the next start's
    state and the run after it (None when the run finished before the point was
    reached). The copy is removed afterwards."""
    fresh(template, point)
    if not killed_at([sys.executable, str(child), operation], env_of(point), call, n):
        return None
    settled, again = run_child(child, env_of(point), "recover-then-" + operation)
    shutil.rmtree(point)
    return settled, again


def walk_side_by_side(where, run_point, check, parallel: int) -> int:
    """Runs `run_point(i, call, n)` for every point of `where`, `parallel` at a
    time, and `check(outcome, "killed at CALL #N")` on each outcome that is not
    None; the first failure cancels what has not started. Returns how many
    points gave an outcome."""
    killed = 0
    with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
        runs = {pool.submit(run_point, i, call, n): (call, n) for i, (call, n) in enumerate(where)}
        try:
            for done in concurrent.futures.as_completed(runs):
                outcome = done.result()
                if outcome is None:
                    continue
                killed += 1
                check(outcome, "killed at {} #{}".format(*runs[done]))
        except BaseException:
            pool.shutdown(cancel_futures=True)
            raise
    return killed


def each_kill_settles(child: Path, env_of, template: Path, places: Path, operation: str, where, old, new, *,
                      parallel: int, leftovers: bool = True) -> int:
    """Kills the operation at every point of `where` (each on a fresh copy
    under `places`, `parallel` at a time) and asserts that the next start
    leaves the state wholly `old` or wholly `new` (with no leftovers, when
    the state lists them) and that the run then ends as `new`. Returns how
    many points were reached."""

    def run_point(i, call, n):
        return settled_after_kill(child, env_of, template, places / f"point-{i}", operation, call, n)

    def check(outcome, at):
        settled, again = outcome
        assert settled in (old, new), at
        if leftovers:
            assert settled["leftovers"] == [], at
        assert again == new, at

    return walk_side_by_side(where, run_point, check, parallel)
