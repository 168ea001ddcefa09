"""The booking page's worker bundle on the local Workers runtime (workerd
through miniflare, installed in this folder by `npm ci`): the module that
`build_worker_module` makes, with the bindings of `worker_metadata`, served
on 127.0.0.1."""

from __future__ import annotations

import json
import os
import select
import shutil
import signal
import subprocess
from pathlib import Path

HERE = Path(__file__).resolve().parent
RUNNER = HERE / "run_worker.mjs"


def installed() -> bool:
    return (HERE / "node_modules" / "miniflare" / "package.json").is_file()


def metadata_bindings(metadata: dict, **extra) -> dict:
    """The plain-text and secret bindings of an upload's metadata as {name: text}, then `extra`."""
    found = {b["name"]: b.get("text", "") for b in metadata["bindings"]
             if b["type"] in ("plain_text", "secret_text")}
    found.update(extra)
    return found


def _runtime_environment() -> dict:
    """This process's environment less the sanitizer's runtimes that a
    sanitized test run preloads into the interpreter: node and workerd are not
    instrumented, and workerd crashes as it starts with them preloaded."""
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}


class LocalWorker:
    """`with LocalWorker(folder, bindings) as worker:` serves at worker.url."""

    def __init__(self, folder, bindings: dict, *, port: int = 0, siteverify_url: str | None = None,
                 module_text: str | None = None):
        from app.online_booking import pagewright

        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        manifest = pagewright.bundle_manifest()
        module = self.folder / "module" / manifest["main_module"]
        module.parent.mkdir(exist_ok=True)
        module.write_text(module_text if module_text is not None else pagewright.build_worker_module(),
                          encoding="utf-8")
        self.config = self.folder / "worker.json"
        self.config.write_text(json.dumps({
            "module": str(module), "main_module": manifest["main_module"],
            "compatibility_date": manifest["compatibility_date"], "bindings": bindings,
            "durable_object": manifest["durable_object"], "port": port, "siteverify_url": siteverify_url,
        }), encoding="utf-8")
        self.process = None
        self.url = ""

    # how long a start may take before it is given up and tried once more: seconds on an idle machine; a
    # runtime that hangs while it starts (seen on a starved machine) prints nothing at all
    START_WAIT_S = 120

    def start(self):
        for attempt in (1, 2):
            line = self._launch()
            if line:
                self.url = json.loads(line)["url"]
                return self
            if self.process.poll() is not None or attempt == 2:
                break
            self._kill()
        self._kill()
        raise RuntimeError("workerd did not start: " + (self.folder / "workerd.log").read_text(errors="replace"))

    def _launch(self) -> bytes:
        node = shutil.which("node") or shutil.which("nodejs")
        log = open(self.folder / "workerd.log", "ab")
        self.process = subprocess.Popen([node, str(RUNNER), str(self.config)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=log, start_new_session=True,
                                        env=_runtime_environment())
        log.close()
        ready, _, _ = select.select([self.process.stdout], [], [], self.START_WAIT_S)
        return self.process.stdout.readline() if ready else b""

    def _kill(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait(30)
        self.process.stdout.close()
        self.process.stdin.close()

    def stop(self):
        if self.process is None:
            return
        try:
            self.process.stdin.close()
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(10)
        self.process = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
