"""A child started as a terminal starts its foreground job, for a test that
sends it Ctrl-C (SIGINT to its process group): a group of its own, and
SIGINT and SIGQUIT at their defaults though the suite itself was started in
the background (a shell's background job ignores both, and a child inherits
that).

    child = subprocess.Popen(argv, **foreground_job(), stdout=subprocess.PIPE)
    os.killpg(child.pid, signal.SIGINT)
"""

from __future__ import annotations

import signal


def _default_signals() -> None:
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)


def foreground_job() -> dict:
    """Popen's arguments for such a child."""
    return {"start_new_session": True, "preexec_fn": _default_signals}
