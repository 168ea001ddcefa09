"""The environment a test's own servers and database programs start with.

A sanitized run preloads the sanitizer's runtimes into the interpreter for
our instrumented modules (`make robustness-sanitized`, `make
stateful-sanitized`). PostgreSQL, its tools and Redis are not instrumented,
and with those runtimes preloaded initdb hangs for good in its `postgres -V`.
So every server or database program a test starts itself (the run's
clusters, an installation's private cluster, a dump) takes this environment:

    subprocess.run([initdb, "-D", data, ...], env=uninstrumented.environment())
"""

from __future__ import annotations

import os

SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")


def environment(extra: dict | None = None) -> dict:
    """os.environ without the sanitizer's variables, then `extra` over it."""
    env = {k: v for k, v in os.environ.items() if k not in SANITIZER_VARIABLES}
    env.update(extra or {})
    return env
