"""The connector from this clinic server to its booking page's worker.

It dials out to the worker's relay over a WebSocket (no port is opened on the
clinic side) with a proof over a fresh time and nonce in its upgrade request
(the worker refuses an upgrade without one before the relay sees the socket;
its refusal carries the relay's time, by which a skewed clock is corrected
once), answers the relay's challenge with an HMAC of the connector secret
(main server) or of its branch key (branch server), then serves the
page: each patient command goes to `slotdesk.handle_command` with a new
session and its reply goes back; the relay's "info" request gets the clinic's
name and its doctors. The main server's connector also delivers the
administration messages (the branch directory and key versions). Every
heartbeat the relay answers is written to the connection row (row 1):
`state` "connected", `last_seen_at` and the reported `worker_version`.

Nothing from outside can stop it: a frame it cannot decode or handle is
answered with a refusal for its id where one can be read (else dropped),
logged on one line, and the connection kept. A line that stays silent for
`silence_s` (no pong to its pings, no frame at all) is ended and dialled
again, and the row goes back to "connecting". A request runs only while its
"deadline_ms" (the time the relay gave it to start) has not passed and its
line has not ended, and at most `workers + queue_limit` reads (listings,
look-ups, the info) wait at once: beyond that the relay gets "busy" at once.
A patient's change (create, cancel, reschedule) has room of its own
(`workers + WRITE_ROOM`) and is started before the reads that wait, so a
flood of reads never has a booking answered "busy" or left to its deadline.
What waits is taken by the frame's "site" (the client's widest network as
the relay names it) in turn, oldest first within a site: one change of each
site that has one waiting, then one read, so an outsider's many requests of
one site (reads or changes alike) hold a patient elsewhere behind one of
them at a time rather than behind them all. A change that finds its room
full takes the place of the newest waiting change of the site holding the
most (that one answered "busy"), so one network's changes never fill the
room against another's. Its session refuses to commit ("busy",
nothing written) once the line has ended or the request's "deadline_at" has
passed: the relay's clock placed on ours by the welcome's and pongs' "now",
taken as late as it can be (the relay's time when our frame left), so a
request the page was told failed is never carried out later.

One live server per branch: the hello names this server (its machine's
node identity). The relay refuses a connector of another server while the
branch's seat is held by a live one ("seat_taken", with that server's
identity); this connector then stays off (the row "error" with
`SEAT_TAKEN`, the live server's identity in the `KEY_LIVE_SERVER` setting)
until staff connect or repair the page again, so that a restored server and
its old machine never take the seat in turn and no booking lands in the
other database. The live server is told of such a rival and keeps its
identity in `KEY_RIVAL_SERVER`; both show on the staff side.

A server is one server across its own restarts and processes. Before each
dial the connector draws a fresh line mark and writes it to its database
(`LINES_KEY`, the last `LINES_KEPT` marks), and its hello names it; the relay
tells a line it replaces the mark of the line that replaced it. A mark found
in this database is a connector of this same server (its own next process,
or another application process on the same database): a handover. This
line ends without touching the row, and the connector stands by while the
row shows a line heard within `silence_s`; it dials again once that line
has ended or gone silent. A mark this database never held comes from
another machine holding this server's identity (a restored copy of the
whole machine, whose database cannot hold a mark drawn after the copy): this
connector stays off as a refused one does, with its own identity as the live
server's, so that the two never take the seat in turn.

While no server is live the seat stays the last live one's for a while (its
lease): this connector, refused "seat_held", keeps the lease's server as the
live one, dials again once the lease has run out (the row stays
"connecting"), and takes the seat only if that server has not come back.

Proofs, computed by the worker in the same way:

    branch key = hex(HMAC-SHA-256(master secret, "branch-key:" + branch + ":" + version))
    proof      = hex(HMAC-SHA-256(secret or branch key, "connect:" + nonce + ":" + role + ":" + branch + ":" + version))
    upgrade    = hex(HMAC-SHA-256(secret or branch key, "upgrade:" + time_ms + ":" + nonce + ":" + role + ":" + branch + ":" + version))
    header     x-connector-proof: role ":" branch ":" version ":" time_ms ":" nonce ":" upgrade

Typical use on a clinic server:

    connector = BookingConnector(new_session)
    connector.start()        # a daemon thread that reconnects after failures
    ...
    connector.stop()
"""

from __future__ import annotations

import hashlib
import hmac
import json
import re
import secrets
import threading
import time
from collections import deque
from concurrent.futures import ThreadPoolExecutor

import websocket
from sqlalchemy import event, exc as sa_exc, select, update

REFUSED = "connector_refused"
SEAT_TAKEN = "connector_seat_taken"
HEARTBEAT_S = 30.0
SILENT_HEARTBEATS = 3
SILENCE_FLOOR_S = 10.0
QUEUE_LIMIT = 64
# the changes that may wait at once beside the running ones (each needs the page's challenge)
WRITE_ROOM = 16
WRITING_COMMANDS = frozenset({"booking.create", "booking.cancel", "booking.reschedule"})
RECONNECT_S = (1.0, 60.0)
BUSY = {"ok": False, "code": "busy", "message": "النظام مشغول، حاول مرة تانية."}
INVALID = {"ok": False, "code": "invalid_input", "message": "برجاء مراجعة البيانات المطلوبة."}
PROOF_HEADER = "x-connector-proof"
CLOCK_SAMPLES = 16
# the setting that holds the marks of this database's latest lines, and how many it keeps
LINES_KEY = "online_booking.connector_lines"
LINES_KEPT = 32
LINE_MARK = re.compile(r"[0-9a-f]{32}")
# the id the relay puts last in each of its request frames
_FRAME_ID = re.compile(r'"id":"([0-9A-Za-z-]{1,64})"\}\s*$')


def derive_branch_key(master_secret: str, branch: str, version: int) -> str:
    """The branch key (64 hex digits) of `branch` at key `version`; the worker derives it alike."""
    message = f"branch-key:{branch}:{int(version)}".encode("utf-8")
    return hmac.new(str(master_secret).encode("utf-8"), message, hashlib.sha256).hexdigest()


def proof(secret: str, nonce: str, role: str, branch: str, version: int) -> str:
    message = f"connect:{nonce}:{role}:{branch}:{int(version)}".encode("utf-8")
    return hmac.new(str(secret).encode("utf-8"), message, hashlib.sha256).hexdigest()


def upgrade_proof(secret: str, role: str, branch: str, version: int, time_ms: int, nonce: str | None = None) -> str:
    """The value of the upgrade request's proof header at `time_ms` (the relay's clock as we know it)."""
    nonce = nonce or secrets.token_hex(16)
    message = f"upgrade:{int(time_ms)}:{nonce}:{role}:{branch}:{int(version)}".encode("utf-8")
    mac = hmac.new(str(secret).encode("utf-8"), message, hashlib.sha256).hexdigest()
    return f"{role}:{branch}:{int(version)}:{int(time_ms)}:{nonce}:{mac}"


class LateCommit:
    """The commit guard of one request's session: refuses ("busy") a commit once
    the line has ended or `commit_by` (time.monotonic(), so that a step of the
    wall clock moves no deadline) has passed, until one commit went through
    (the command's own; what follows it is its tidying)."""

    def __init__(self, line: threading.Event, commit_by: float):
        self.line, self.commit_by, self.passed = line, commit_by, False

    def __call__(self, session):
        if self.passed:
            return
        if self.line.is_set() or time.monotonic() > self.commit_by:
            from app.online_booking.slotdesk import BookingRefused

            raise BookingRefused("busy")
        self.passed = True


class Credentials:
    """What the connection row says about joining the page: the worker host,
    the role ("main" or "branch"), the branch code, the key version and the
    secret (master secret or branch key)."""

    def __init__(self, host, role, branch, version, secret):
        self.host, self.role, self.branch, self.version, self.secret = host, role, branch, version, secret

    @classmethod
    def load(cls, session):
        """The credentials of row 1, or None while the page is not set up here."""
        from app.online_booking import crypto
        from app.online_booking.models import OnlineBookingConnection
        from app.online_booking.pagewright import relay_branch

        row = session.get(OnlineBookingConnection, 1)
        if row is None or not row.worker_host or not row.encrypted_secret:
            return None
        secret = crypto.unseal(row.encrypted_secret)
        if not secret:
            return None
        if secret.startswith("bk:"):
            return cls(row.worker_host, "branch", relay_branch(), int(row.key_version or 1), secret[3:])
        if secret.startswith("ms:"):
            secret = secret[3:]
        return cls(row.worker_host, "main", relay_branch(), 1, secret)


def _connection_row(session):
    from app.online_booking.models import OnlineBookingConnection

    return session.get(OnlineBookingConnection, 1)


def _held_for(retry_ms, reconnect_s) -> float:
    """Seconds until a leased seat is asked for again: the lease's time left (a form that is not a
    number of milliseconds: the longest re-dial pause), a little past it, never under the shortest pause."""
    if isinstance(retry_ms, bool) or not isinstance(retry_ms, (int, float)) or retry_ms != retry_ms:
        return float(reconnect_s[1])
    return max(float(reconnect_s[0]), min(float(retry_ms) / 1000.0, 24 * 3600.0) + 0.25)


def _take_turn(waiting, site):
    """The oldest item of a site's queue; the site, if more wait, goes last in the turn order."""
    queue = waiting.pop(site)
    item = queue.popleft()
    if queue:
        waiting[site] = queue
    return item


def _json(value) -> str:
    return json.dumps(value, ensure_ascii=False, default=str)


def _line_marks(text) -> list:
    """The line marks a stored setting holds, oldest first (none for a value of another form)."""
    try:
        marks = json.loads(text) if isinstance(text, str) else []
    except ValueError:
        return []
    if not isinstance(marks, list):
        return []
    return [m for m in marks if isinstance(m, str) and LINE_MARK.fullmatch(m)]


class BookingConnector:
    """One connection to the worker at a time, on a thread of its own.

    `sessions` makes a new database session (the caller's engine);
    `base_url` replaces "wss://" + the row's worker host (a local runtime:
    "ws://127.0.0.1:8787"); `server_id` names this server to the relay (by
    default its node identity); `workers` commands run at once and `queue_limit`
    more wait; `silence_s` (default `SILENT_HEARTBEATS` heartbeats, at least
    `SILENCE_FLOOR_S`) ends a line the relay no longer answers on."""

    def __init__(self, sessions, *, base_url: str | None = None, heartbeat_s: float = HEARTBEAT_S,
                 workers: int = 4, reconnect_s=RECONNECT_S, silence_s: float | None = None,
                 queue_limit: int = QUEUE_LIMIT, server_id: str | None = None):
        self.sessions = sessions
        self._server_id = server_id
        self.base_url = base_url
        self.heartbeat_s = heartbeat_s
        self.silence_s = max(heartbeat_s * SILENT_HEARTBEATS, SILENCE_FLOOR_S) if silence_s is None else silence_s
        self.reconnect_s = reconnect_s
        self.pool = ThreadPoolExecutor(max_workers=workers, thread_name_prefix="booking-command")
        self._slots = threading.BoundedSemaphore(workers + queue_limit)
        self._write_slots = threading.BoundedSemaphore(workers + WRITE_ROOM)
        self._changes = {}                 # site -> its waiting changes, oldest first: (frame, start_by, guard, slots)
        self._reads = {}                   # site -> its waiting reads, oldest first; the sites in turn order
        self._round = set()                # the sites whose change started since the last read
        self._waiting_lock = threading.Lock()
        self._stop = threading.Event()
        self._send_lock = threading.Lock()
        self._thread = None
        self._ws = None
        self.welcomed = threading.Event()
        self.refused_code = ""
        self._sent_admin = None
        self._welcomed_here = False
        self._line = threading.Event()
        self._clock = deque(maxlen=CLOCK_SAMPLES)   # upper bounds of (relay clock - ours), seconds
        self._asked = {}                           # ping seq -> time.time() it left
        self._seq = 0
        self._hello_at = 0.0
        self._replaced = False                     # the last line was taken by another machine
        self._handed_over = False                  # the last line was taken by a connector of this database
        self._held_s = 0.0                         # the seat is another server's for this long yet
        self._upgrade_offset = 0.0                 # the relay's clock - ours, from a refused upgrade

    # ---- life cycle

    def start(self):
        self._thread = threading.Thread(target=self.run, name="booking-connector", daemon=True)
        self._thread.start()
        return self

    def stop(self, timeout: float = 10.0):
        self._stop.set()
        ws = self._ws
        if ws is not None:
            try:
                ws.close()
            except Exception:
                pass
        if self._thread is not None:
            self._thread.join(timeout)
        self.pool.shutdown(wait=True)

    def run(self):
        """Connects, serves and reconnects (with a growing pause) until stopped."""
        pause = self.reconnect_s[0]
        while not self._stop.is_set():
            served = False
            try:
                served = self.serve_once()
            except Exception as exc:  # the network, the row or the database
                from app.logging_utils import log_exception

                log_exception("online_booking_connector_failed", exc)
            if self._stop.is_set():
                break
            if self._handed_over:
                self._stand_by()
                pause = self.reconnect_s[0]
                continue
            if self._replaced:
                pause = self.reconnect_s[1]
            elif self._held_s:
                pause = self._held_s
            else:
                pause = self.reconnect_s[0] if served else min(pause * 2, self.reconnect_s[1])
            self._stop.wait(pause)

    # ---- one connection

    def server_id(self) -> str:
        """This server's identity as the relay knows it: its node identity, kept beside its data."""
        if not self._server_id:
            from app.services import switchyard

            self._server_id = str(switchyard.ensure_local_epoch_state()["node_instance_uid"])
        return self._server_id

    def url(self, creds) -> str:
        base = self.base_url or ("wss://" + creds.host)
        if base.startswith(("http://", "https://")):
            base = "ws" + base[4:]
        return base.rstrip("/") + "/connect"

    def serve_once(self) -> bool:
        """One connection until it ends; True when the relay welcomed it."""
        session = self.sessions()
        try:
            creds = Credentials.load(session)
            row = _connection_row(session)
            # another server holds the page: off until staff connect or repair it again
            seat_taken = row is not None and row.state == "error" and row.last_error_code == SEAT_TAKEN
        finally:
            session.close()
        if creds is None or seat_taken:
            return False
        self._welcomed_here = False
        self._replaced = self._handed_over = False
        self._held_s = 0.0
        line_mark = self._mark_line()
        try:
            ws = self._dial(creds)
        except websocket.WebSocketBadStatusException as exc:
            if exc.status_code != 401:
                raise
            # the worker did not take our upgrade proof, or the relay names our branch's key revoked
            told = str((exc.resp_headers or {}).get("x-refused", ""))
            self.refused_code = told if told in ("revoked", "unknown_branch") else "bad_proof"
            self._refused()
            return False
        self._ws = ws
        line = self._line = threading.Event()
        self._clock.clear()
        self._asked.clear()
        try:
            challenge = json.loads(ws.recv())
            if challenge.get("t") != "challenge":
                return False
            self._hello_at = time.time()
            self.send({"t": "hello", "role": creds.role, "branch": creds.branch, "key_version": creds.version,
                       "server": self.server_id(), "line": line_mark,
                       "proof": proof(creds.secret, challenge.get("nonce", ""), creds.role, creds.branch,
                                      creds.version)})
            last_ping = heard = time.monotonic()
            ws.settimeout(min(1.0, self.heartbeat_s / 2))
            while not self._stop.is_set():
                now = time.monotonic()
                if now - heard >= self.silence_s:
                    from app.logging_utils import log_runtime_event

                    log_runtime_event("online_booking_connector_silent", silent_s=round(now - heard, 1))
                    break
                if self._welcomed_here and now - last_ping >= self.heartbeat_s:
                    self._seq += 1
                    self._asked[self._seq] = time.time()
                    while len(self._asked) > CLOCK_SAMPLES:
                        self._asked.pop(next(iter(self._asked)))
                    self.send({"t": "ping", "seq": self._seq})
                    last_ping = now
                try:
                    text = ws.recv()
                except websocket.WebSocketTimeoutException:
                    continue
                if not text:
                    break
                try:
                    if self._frame(creds, text) == "end":
                        break
                except (websocket.WebSocketConnectionClosedException, ConnectionError, OSError):
                    raise
                except Exception as exc:  # a frame it cannot decode or handle; the line stays
                    self._unhandled(text, exc)
                heard = time.monotonic()
            return self._welcomed_here
        except (websocket.WebSocketConnectionClosedException, ConnectionError, OSError):
            return self._welcomed_here
        finally:
            line.set()   # what still waits of this line is not started, and what runs does not commit
            self._ws = None
            self.welcomed.clear()
            if self._welcomed_here and not self.refused_code and not self._handed_over:
                self._lost()
            try:
                ws.close()
            except Exception:
                pass

    def _frame(self, creds, text):
        """Handles one frame of the relay; "end" when the connection is to end."""
        frame = json.loads(text)
        if not isinstance(frame, dict):
            raise ValueError("frame is not an object")
        kind = frame.get("t")
        if kind == "welcome":
            self._relay_time(frame.get("now"), self._hello_at)
            self._welcomed_here = True
            self.refused_code = ""
            self._heard(frame.get("worker_version"))
            self._note_server("KEY_LIVE_SERVER", "")
            self._sent_admin = None
            if creds.role == "main":
                self.send_admin_messages()
            self.welcomed.set()
        elif kind == "pong":
            seq = frame.get("seq")
            if isinstance(seq, int) and seq in self._asked:
                self._relay_time(frame.get("now"), self._asked.pop(seq))
            self._heard(frame.get("worker_version"))
            if creds.role == "main":
                self.send_admin_messages()
        elif kind == "replaced":
            from app.logging_utils import log_runtime_event

            if self._our_line(frame.get("line")):
                # this server's own next process, or another process on this database: a handover
                log_runtime_event("online_booking_connector_handed_over")
                self._handed_over = True
                return "end"
            # Another connector naming this server, with a line this database never drew: another
            # machine holding this one's identity (a copy of the whole machine restored elsewhere). It
            # stays off as a refused one does, or the two would take the seat in turn and split the
            # bookings.
            log_runtime_event("online_booking_connector_replaced")
            self._replaced = True
            self._note_server("KEY_LIVE_SERVER", self.server_id())
            self._refused(SEAT_TAKEN)
            return "end"
        elif kind == "refused":
            self.refused_code = str(frame.get("code") or "refused")
            if self.refused_code == "seat_held":
                # the last live server's lease: asked again once it has run out
                from app.logging_utils import log_runtime_event

                log_runtime_event("online_booking_connector_seat_held")
                self._note_server("KEY_LIVE_SERVER", frame.get("server"))
                self._held_s = _held_for(frame.get("retry_ms"), self.reconnect_s)
            elif self.refused_code == "seat_taken":
                from app.logging_utils import log_runtime_event

                log_runtime_event("online_booking_connector_seat_taken")
                self._note_server("KEY_LIVE_SERVER", frame.get("server"))
                self._refused(SEAT_TAKEN)
            else:
                self._refused()
            return "end"
        elif kind == "rival":
            # another server holding this page's secret dialled and was refused: the staff are shown it
            from app.logging_utils import log_runtime_event

            log_runtime_event("online_booking_connector_rival")
            self._note_server("KEY_RIVAL_SERVER", frame.get("server"))
        elif kind in ("command", "info"):
            self._enqueue(frame)
        return None

    def _dial(self, creds):
        """The WebSocket with the upgrade proof; a refusal naming the relay's time corrects our clock once."""
        for attempt in (1, 2):
            header = upgrade_proof(creds.secret, creds.role, creds.branch, creds.version,
                                   round((time.time() + self._upgrade_offset) * 1000))
            try:
                return websocket.create_connection(self.url(creds), header=[f"{PROOF_HEADER}: {header}"],
                                                   timeout=min(self.heartbeat_s * 2 + 10, self.silence_s),
                                                   enable_multithread=True)
            except websocket.WebSocketBadStatusException as exc:
                told = (exc.resp_headers or {}).get("x-relay-time", "")
                if attempt == 2 or exc.status_code != 401 or not str(told).isdigit():
                    raise
                self._upgrade_offset = int(told) / 1000.0 - time.time()

    def _relay_time(self, now_ms, asked_at) -> None:
        """One sample of the relay's clock: its "now" was read after our frame left at `asked_at`,
        so (now - asked_at) bounds (relay clock - ours) from above."""
        if isinstance(now_ms, (int, float)) and not isinstance(now_ms, bool) and asked_at and now_ms == now_ms:
            self._clock.append(float(now_ms) / 1000.0 - asked_at)

    def commit_by(self, frame, received_at: float) -> float:
        """The latest time.time() at which this request may commit: its "deadline_at" on our clock,
        else (a relay that sends none) twice its start time less a fifth, from when it came."""
        at = frame.get("deadline_at")
        if isinstance(at, (int, float)) and not isinstance(at, bool) and at == at and self._clock:
            return float(at) / 1000.0 - min(self._clock)
        try:
            budget = max(0.0, float(frame.get("deadline_ms")) / 1000.0)
        except (TypeError, ValueError):
            budget = 0.0
        if budget != budget or budget == float("inf"):
            budget = 0.0
        return received_at + budget * 2 * 0.8

    def _unhandled(self, text, exc) -> None:
        """One log line, and the refusal for the frame's id when one can be read."""
        from app.logging_utils import log_runtime_event

        found = _FRAME_ID.search(text[-200:]) if isinstance(text, str) else None
        log_runtime_event("online_booking_connector_frame_refused", error=type(exc).__name__,
                          size=len(text), id=found.group(1) if found else "")
        if found:
            self.send({"t": "reply", "id": found.group(1), "reply": INVALID})

    def _enqueue(self, frame) -> None:
        """Queues a request with its start deadline, or answers "busy" at once when its room is full
        (a change's room is apart from the reads')."""
        try:
            budget = max(0.0, float(frame.get("deadline_ms")) / 1000.0)
        except (TypeError, ValueError):
            budget = 0.0
        if budget != budget or budget == float("inf"):  # NaN or no bound: start at once or never
            budget = 0.0
        received, wall = time.monotonic(), time.time()
        start_by = received + budget
        # never later than the frame's own budget allows, and placed on the monotonic clock at once
        commit_by = min(self.commit_by(frame, wall), wall + budget * 2 * 0.8)
        guard = LateCommit(self._line, received + (commit_by - wall))
        command = frame.get("command")
        change = frame.get("t") == "command" and isinstance(command, dict) and command.get("type") in WRITING_COMMANDS
        slots = self._write_slots if change else self._slots
        site = frame.get("site") if isinstance(frame.get("site"), str) else ""
        item = (frame, start_by, guard, slots)
        if not slots.acquire(blocking=False):
            pushed = self._make_room(site, item) if change else None
            self.send({"t": "reply", "id": (pushed or frame).get("id"), "reply": BUSY})
            return
        with self._waiting_lock:
            (self._changes if change else self._reads).setdefault(site, deque()).append(item)
        try:
            self.pool.submit(self._next)
        except RuntimeError:  # the pool is shut down
            slots.release()

    def _make_room(self, site, item):
        """A change that found its room full takes the place of the newest waiting change of the site
        that holds the most of them, when that site holds more than this one would: the frame pushed
        out (to be answered "busy"), or None. So one network's flood of changes never fills the room
        against a patient of another; the pushed-out change's run and slot go to the newcomer."""
        with self._waiting_lock:
            if not self._changes:
                return None
            heaviest = max(self._changes, key=lambda s: len(self._changes[s]))
            if len(self._changes[heaviest]) <= len(self._changes.get(site, ())) + 1:
                return None
            pushed = self._changes[heaviest].pop()
            self._changes.setdefault(site, deque()).append(item)
        return pushed[0]

    def _next(self) -> None:
        """Runs the next waiting request (one run per request queued): a change of each site whose
        change has not started since the last read, else the read of the site whose turn it is; a
        site's turn then goes last. One network's flood of changes thus holds a patient's booking
        elsewhere behind one of them, and the waiting reads behind one change of each site."""
        with self._waiting_lock:
            site = next((s for s in self._changes if s not in self._round), None)
            if site is None and self._changes and not self._reads:
                self._round.clear()
                site = next(iter(self._changes))
            if site is not None:
                self._round.add(site)
                item = _take_turn(self._changes, site)
            elif self._reads:
                self._round.clear()
                item = _take_turn(self._reads, next(iter(self._reads)))
            else:
                return
        self._answer(*item)

    def send(self, frame) -> None:
        self.send_text(_json(frame))

    def send_text(self, text: str) -> None:
        ws = self._ws
        if ws is None:
            return
        with self._send_lock:
            ws.send(text)

    # ---- what the relay asks

    def _answer(self, frame, start_by, guard=None, slots=None):
        guard = guard or LateCommit(threading.Event(), float("inf"))
        slots = slots or self._slots
        if guard.line.is_set():   # its line ended: the relay answered offline, and there is no one to reply to
            slots.release()
            return
        try:
            if time.monotonic() > start_by or time.monotonic() > guard.commit_by:
                reply = BUSY   # the page has its answer already: not run
            else:
                reply = self.info() if frame.get("t") == "info" else self.command(frame.get("command"), guard)
        except RecursionError:
            reply = INVALID
        except Exception as exc:
            from app.logging_utils import log_exception

            log_exception("online_booking_connector_command_failed", exc)
            reply = BUSY
        finally:
            slots.release()
        try:
            self.send({"t": "reply", "id": frame.get("id"), "reply": reply})
        except Exception:
            pass  # the socket went away; the relay answers the page itself

    def command(self, command, guard=None) -> dict:
        """The reply of `handle_command` on a new session; the payload gets this server's branch code.
        `guard` (a LateCommit) is asked before every commit of the session."""
        from app.online_booking import edition
        from app.online_booking.slotdesk import handle_command

        if isinstance(command, dict) and isinstance(command.get("payload"), dict):
            command = dict(command, payload=dict(command["payload"], branch_code=edition.local_branch_code()))
        session = self.sessions()
        if guard is not None:
            event.listen(session, "before_commit", guard)
        try:
            return handle_command(session, command)
        finally:
            session.close()

    def info(self) -> dict:
        """The page's header and choices: the clinic's name and contacts, its doctors offered online,
        the visit reasons and whether one must be chosen."""
        from app.online_booking import availability, rules
        from app.online_booking.pagewright import page_settings

        session = self.sessions()
        try:
            page = page_settings(session)
            active = rules.get_rules(session)
            doctors = [{"public_id": d.public_id, "name": d.display_name}
                       for d in availability.online_doctors(session)]
        finally:
            session.close()
        reasons = active.get("visit_reasons") or []
        return {"ok": True, "clinic_name": page["clinic_name"] or page["clinic_name_fallback"] or "",
                "phone": page["phone"] or page["phone_fallback"] or "",
                "address": page["address"] or page["address_fallback"] or "",
                "doctors": doctors, "any_doctor": bool(active.get("any_doctor_enabled")),
                "visit_reasons": [str(r) for r in reasons if isinstance(r, str)],
                "reason_required": bool(active.get("reason_required"))}

    def send_admin_messages(self) -> None:
        """The directory and key-version messages, when they changed since last sent on this connection."""
        from app.online_booking import outposttags

        session = self.sessions()
        try:
            texts = list(outposttags.admin_messages(session))
        finally:
            session.close()
        if texts == self._sent_admin:
            return
        for text in texts:
            self.send_text(text)
        self._sent_admin = texts

    # ---- the connection row

    def _heard(self, worker_version) -> None:
        from app.clockkit import utc_now_naive
        from app.online_booking.models import OnlineBookingConnection

        session = self.sessions()
        try:
            row = session.get(OnlineBookingConnection, 1)
            if row is None:  # disconnected meanwhile
                return
            row.state = "connected"
            row.last_seen_at = utc_now_naive()
            row.last_error_code = ""
            if worker_version:
                row.worker_version = str(worker_version)
            session.add(row)
            session.commit()
        finally:
            session.close()

    def _lost(self) -> None:
        """The line ended: the row no longer says connected."""
        from app.clockkit import utc_now_naive
        from app.online_booking.models import OnlineBookingConnection

        try:
            session = self.sessions()
            try:
                row = session.get(OnlineBookingConnection, 1)
                if row is None or row.state != "connected":
                    return
                row.state = "connecting"
                row.updated_at = utc_now_naive()
                session.add(row)
                session.commit()
            finally:
                session.close()
        except Exception as exc:
            from app.logging_utils import log_exception

            log_exception("online_booking_connector_failed", exc)

    def _mark_line(self) -> str:
        """A fresh mark for the next line, kept among this database's latest (under the setting's
        row lock, so that two processes dialling at once both keep theirs)."""
        from app.clockkit import utc_now_naive
        from app.models import SystemSetting

        mark = secrets.token_hex(16)
        session = self.sessions()
        try:
            for attempt in (1, 2):
                try:
                    # the lock first (the row's on PostgreSQL, the writer's on SQLite), then the read
                    found = session.execute(update(SystemSetting).where(SystemSetting.key == LINES_KEY)
                                            .values(value=SystemSetting.value)).rowcount
                    text = session.execute(select(SystemSetting.value)
                                           .where(SystemSetting.key == LINES_KEY)).scalar() if found else None
                    marks = [m for m in _line_marks(text) if m != mark][-(LINES_KEPT - 1):] + [mark]
                    value = _json(marks)
                    if found:
                        session.execute(update(SystemSetting).where(SystemSetting.key == LINES_KEY)
                                        .values(value=value, updated_at=utc_now_naive()))
                    else:
                        session.add(SystemSetting(key=LINES_KEY, value=value, updated_at=utc_now_naive()))
                    session.commit()
                    return mark
                except sa_exc.IntegrityError:   # another process made the row first: its row is read
                    session.rollback()
                    if attempt == 2:
                        raise
        finally:
            session.close()
        return mark

    def _our_line(self, mark) -> bool:
        """Whether `mark` names a line a connector of this database drew."""
        from app.models import SystemSetting

        if not isinstance(mark, str) or not LINE_MARK.fullmatch(mark):
            return False
        session = self.sessions()
        try:
            text = session.execute(select(SystemSetting.value).where(SystemSetting.key == LINES_KEY)).scalar()
        finally:
            session.close()
        return mark in _line_marks(text)

    def _line_held(self) -> bool:
        """Whether the row shows a line of this database heard within `silence_s`."""
        from datetime import timedelta

        from app.clockkit import utc_now_naive

        session = self.sessions()
        try:
            row = _connection_row(session)
            if row is None or row.state != "connected" or row.last_seen_at is None:
                return False
            return abs(utc_now_naive() - row.last_seen_at) < timedelta(seconds=self.silence_s)
        finally:
            session.close()

    def _stand_by(self) -> None:
        """After a handover: waits while the line that took over is live, then dials again."""
        from app.logging_utils import log_exception

        every = max(0.05, min(self.heartbeat_s / 2, 5.0))
        while not self._stop.is_set():
            try:
                if not self._line_held():
                    break
            except Exception as exc:  # the database: asked again
                log_exception("online_booking_connector_failed", exc)
            self._stop.wait(every)
        self._handed_over = False

    def _note_server(self, key_name: str, server) -> None:
        """Keeps the other server's identity the relay named (`key_name` of pagewright's setting keys)."""
        from app.gatekit import get_setting, set_setting
        from app.online_booking import pagewright

        text = server.strip()[:64] if isinstance(server, str) else ""
        key = getattr(pagewright, key_name)
        session = self.sessions()
        try:
            if get_setting(session, key, "") != text:
                set_setting(session, key, text)
        finally:
            session.close()

    def _refused(self, code: str = REFUSED) -> None:
        from app.clockkit import utc_now_naive
        from app.online_booking.models import OnlineBookingConnection

        session = self.sessions()
        try:
            row = session.get(OnlineBookingConnection, 1)
            if row is None:
                return
            row.state = "error"
            row.last_error_code = code
            row.updated_at = utc_now_naive()
            session.add(row)
            session.commit()
        finally:
            session.close()
