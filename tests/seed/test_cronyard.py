"""The task-queue application: its configuration, its schedule, and a real
worker and beat on Redis receiving the entries that are due."""

from __future__ import annotations

import contextlib
import importlib
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

SCHEDULE = {
    "enterprise-sync-every-minute": {"task": "quorvel.enterprise_sync_cycle", "schedule": 60.0},
    "auto-backup-every-minute": {"task": "quorvel.auto_backup_cycle", "schedule": 60.0},
    "whatsapp-reminders-every-5-minutes": {"task": "quorvel.whatsapp_reminder_cycle", "schedule": 300.0},
    "audit-log-cleanup-weekly": {"task": "quorvel.audit_log_cleanup", "schedule": 604800.0},
    "postgres-analyze-weekly": {"task": "quorvel.postgres_analyze", "schedule": 604800.0},
}
MINUTE_TASKS = ("quorvel.enterprise_sync_cycle", "quorvel.auto_backup_cycle")

DUMP_CONFIG = r"""
import json
import celery
import app.settings
import app.tasks.cronyard as mod
capp = mod.cronyard
conf = capp.conf
keys = ["task_serializer", "accept_content", "result_serializer", "timezone", "enable_utc",
        "task_ignore_result", "task_store_errors_even_if_ignored", "result_expires",
        "worker_prefetch_multiplier", "worker_max_tasks_per_child",
        "broker_connection_retry_on_startup", "imports"]
print(json.dumps({
    "main": capp.main,
    "broker": conf.broker_url,
    "backend": conf.result_backend,
    "include": list(conf.include),
    "conf": {k: [type(conf[k]).__name__, conf[k]] for k in keys},
    "schedule": [[name, entry, type(entry["schedule"]).__name__] for name, entry in conf.beat_schedule.items()],
    "names": [mod.Celery is celery.Celery, mod.settings is app.settings.settings],
}))
"""

# Ages the one-minute entries in a beat schedule file so that they are due at once.
AGE_SCHEDULE = r"""
import sys
from datetime import timedelta
from celery.beat import PersistentScheduler
from app.tasks.cronyard import cronyard
s = PersistentScheduler(app=cronyard, schedule_filename=sys.argv[1])
for name in ("enterprise-sync-every-minute", "auto-backup-every-minute"):
    s.schedule[name].last_run_at = cronyard.now() - timedelta(seconds=120)
s.sync()
s.close()
"""


def _env(**extra) -> dict:
    cronyard_dir = Path(importlib.import_module("app.tasks.cronyard").__file__).resolve().parents[2]
    host_dir = Path(importlib.import_module("app.settings").__file__).resolve().parents[1]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(cronyard_dir), str(host_dir)])
    env.update(extra)
    return env


def test_application_configuration():
    out = subprocess.run(
        [sys.executable, "-c", DUMP_CONFIG],
        env=_env(REDIS_URL="redis://127.0.0.1:6390/7", APP_TIMEZONE="Asia/Riyadh"),
        capture_output=True, text=True, timeout=120, check=True,
    )
    got = json.loads(out.stdout)
    assert got["main"] == "quorvel"
    assert got["broker"] == got["backend"] == "redis://127.0.0.1:6390/7"
    assert got["include"] == ["app.tasks.jobs"]
    assert got["conf"] == {
        "task_serializer": ["str", "json"],
        "accept_content": ["list", ["json"]],
        "result_serializer": ["str", "json"],
        "timezone": ["str", "Asia/Riyadh"],
        "enable_utc": ["bool", True],
        "task_ignore_result": ["bool", True],
        "task_store_errors_even_if_ignored": ["bool", True],
        "result_expires": ["int", 3600],
        "worker_prefetch_multiplier": ["int", 1],
        "worker_max_tasks_per_child": ["int", 200],
        "broker_connection_retry_on_startup": ["bool", True],
        "imports": ["tuple", ["app.tasks.jobs"]],
    }
    assert got["schedule"] == [[name, entry, "float"] for name, entry in SCHEDULE.items()]
    assert got["names"] == [True, True]


def test_missing_setting_fails_the_import():
    code = "import app.settings as s; del s.settings.APP_TIMEZONE; import app.tasks.cronyard"
    out = subprocess.run([sys.executable, "-c", code], env=_env(), capture_output=True, text=True, timeout=120)
    assert out.returncode != 0 and "AttributeError" in out.stderr and "APP_TIMEZONE" in out.stderr


def test_jobs_register_the_scheduled_task_names():
    cronyard = importlib.import_module("app.tasks.cronyard").cronyard
    importlib.import_module("app.tasks.jobs")
    for entry in SCHEDULE.values():
        assert entry["task"] in cronyard.tasks


def _start(args, env, log: Path) -> subprocess.Popen:
    fh = open(log, "wb")
    try:
        return subprocess.Popen(
            [sys.executable, "-m", "celery", "-A", "app.tasks.cronyard:cronyard", *args],
            env=env, stdin=subprocess.DEVNULL, stdout=fh, stderr=subprocess.STDOUT, start_new_session=True,
        )
    finally:
        fh.close()


def _stop(proc: subprocess.Popen) -> None:
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=15)


def test_worker_and_beat_run_the_due_entries(redis_url, tmp_path):
    from celery import Celery

    env = _env(REDIS_URL=redis_url)
    schedule_file = tmp_path / "beat-schedule"
    subprocess.run([sys.executable, "-c", AGE_SCHEDULE, str(schedule_file)], env=env, check=True,
                   capture_output=True, timeout=120)

    worker_log, beat_log = tmp_path / "worker.log", tmp_path / "beat.log"
    procs = [
        _start(["worker", "--pool", "solo", "-l", "INFO", "-n", f"seedtest-{os.getpid()}@localhost",
                "--without-mingle", "--without-gossip", "--without-heartbeat"], env, worker_log),
    ]
    try:
        procs.append(_start(["beat", "-s", str(schedule_file), "-l", "INFO", "--max-interval", "1"], env, beat_log))
        # a message in another content type than JSON
        probe = Celery("probe", broker=redis_url)
        probe.conf.accept_content = ["json", "pickle"]
        probe.send_task("quorvel.postgres_analyze", serializer="pickle")

        ran = lambda text, name: f"periodic_task_ran task={name!r}" in text
        deadline = time.monotonic() + 90
        text = ""
        while time.monotonic() < deadline:
            text = worker_log.read_text(errors="replace")
            if all(ran(text, name) for name in MINUTE_TASKS) and "pickle" in text:
                break
            if any(p.poll() is not None for p in procs):
                break
            time.sleep(0.2)
        beat_text = beat_log.read_text(errors="replace")
        assert all(ran(text, name) for name in MINUTE_TASKS), text + beat_text
        assert "untrusted content of type pickle" in text
        for name in ("quorvel.whatsapp_reminder_cycle", "quorvel.audit_log_cleanup", "quorvel.postgres_analyze"):
            assert not ran(text, name)
        sent = [line for line in beat_text.splitlines() if "Sending due task" in line]
        assert sorted(line.rsplit("(", 1)[1].rstrip(")") for line in sent) == sorted(MINUTE_TASKS)
    finally:
        for proc in reversed(procs):
            with contextlib.suppress(Exception):
                _stop(proc)
