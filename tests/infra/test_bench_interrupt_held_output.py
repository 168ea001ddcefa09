"""Ctrl-C (or SIGTERM) of `make bench` while a script's output pipe is held
by a server of another session: the run still ends at once, the server
stopped and its folder removed, as at the time limit."""

from __future__ import annotations

import os
import signal
import time

import pytest

from ..ownprocess import signal_group
from .test_bench_runner import LEAVES_A_SERVER, _left_behind, _runner, short_tmp  # noqa: F401


@pytest.mark.parametrize("to_group", [True, False], ids=["sigint-to-group", "sigterm-to-runner"])
@pytest.mark.parametrize("jobs", [1, 2])
def test_an_interrupt_ends_the_run_though_a_server_holds_the_output(short_tmp, jobs, to_group):  # noqa: F811
    marks = short_tmp / "marks"
    marks.mkdir()
    script = short_tmp / "bench_server.py"
    script.write_text(LEAVES_A_SERVER.format(mark=str(marks / "bench_server.py")))
    # far past the test's own wait: only the interrupt can end the run in time
    run = _runner([script], short_tmp, "--jobs", str(jobs), "--timeout", "3600", start_new_session=True)
    try:
        mark = marks / "bench_server.py"
        while not (mark.exists() and mark.read_text().strip()):
            assert run.poll() is None, run.communicate()
            time.sleep(0.05)
        if to_group:
            os.killpg(run.pid, signal.SIGINT)
        else:
            os.kill(run.pid, signal.SIGTERM)
        # a cap for a hang: the stop takes its grace of seconds, a minute or more on a starved machine
        out, err = run.communicate(timeout=240)
    finally:
        signal_group(run, signal.SIGKILL)  # only while its group is surely its own
    assert run.returncode == 130, out + err
    assert "interrupted" in err
    assert _left_behind(marks, ["bench_server.py"]) == []
    assert not list(short_tmp.glob("bench-*"))
