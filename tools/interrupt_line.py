"""The relay of tools/interrupt_line.sh: runs one command of a make recipe
and answers Ctrl-C in one line.

    interrupt_line.py [--show] [--answers-itself] WHAT_IS_KEPT -- COMMAND [ARG...]

(--show: the command is printed first, as make prints a recipe's line;
--answers-itself: the command answers Ctrl-C itself, a demo or the bench's
runner.)

The command's standard error is read here, line by line, and passed on but
for GNU make's own lines about an interrupt (a nested make's "*** [...]
Interrupt", the half-made file it deletes, and after an interrupt every
line of make's own), npm's own error lines after an interrupt (npm ci
cut short: "npm error signal SIGINT") and a KeyboardInterrupt traceback (a Python program cut
short before it could answer Ctrl-C itself, while its interpreter started).
Once the command has ended:

- not interrupted: its status is passed on (a signal it died of, too);
- interrupted, a command that answers Ctrl-C itself ended well (its own
  ordinary end on Ctrl-C): 0;
- interrupted otherwise (the command failed, or a step such as the build
  was done just as Ctrl-C came): unless the command already said so in its
  own line ("clinic_day.py: interrupted (exit 130); ..."), one line saying
  what is kept, "make: interrupted (exit 130); <what is kept>"; then 0.

The commands under it see INTERRUPT_LINE=1: a make nested in them leaves
its own recipes unwrapped, its lines are read here.

A Ctrl-C that came while this relay's interpreter started may never reach
it (CPython clears a KeyboardInterrupt raised in parts of its start, such as
its look at the script's path as a zip archive), but it reached make, which
interrupt_line.sh names (INTERRUPT_LINE_MAKE, when make caught SIGINT as the
shell started): make holding SIGINT pending, or catching it no more (its
handler ran), is that Ctrl-C, before the command started.
"""

import _signal

interrupted = False


def _note(signum, frame):
    global interrupted
    interrupted = True


# first of all (the built-in half of `signal`, at once): Ctrl-C from now on
# is noted, never a traceback of this relay
_signal.signal(_signal.SIGINT, _note)

import os  # noqa: E402

# this relay's own standard error again: interrupt_line.sh hides it while the
# interpreter starts and hands the real one over as fd 4
try:
    os.dup2(4, 2)
    os.close(4)
except OSError:  # run on its own
    pass

import re  # noqa: E402
import select  # noqa: E402
import shlex  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402

# GNU make's own lines about an interrupt: a recipe that died of it
# ("gmake[2]: *** [CMakeFiles/x.dir/build.make:76: x.o] Interrupt") and the
# half-made target it removes ("gmake[2]: *** Deleting file 'x.o'"); once
# interrupted, every line of make's own ("*** wait: No child processes")
MAKE_ON_INTERRUPT = re.compile(rb"^[\w.+/-]*make(\[\d+\])?: \*\*\* (\[.*\] Interrupt|Deleting (intermediate )?file .*)$")
MAKE_SAYS = re.compile(rb"^[\w.+/-]*make(\[\d+\])?: \*\*\* ")
# npm's own lines as it ends on Ctrl-C ("npm error process terminated",
# "npm error signal SIGINT", where its log is), read once interrupted
NPM_SAYS = re.compile(rb"^npm (error|ERR!) ")
# a program's own one line for Ctrl-C ("clinic_day.py: interrupted (exit 130); ...")
SAID = re.compile(rb": interrupted \(exit 130\)")
# where a Python traceback begins (the interpreter's own fatal error first, when it was still starting)
TRACEBACK_HEAD = (b"Traceback (most recent call last):", b"Fatal Python error: ", b"Python runtime state: ")


class Relay:
    """The command's standard error, line by line, to this one's."""

    def __init__(self, out):
        self.out = out
        self.pending = b""
        self.block = []       # a traceback being read
        self.held = []        # tracebacks that ended in KeyboardInterrupt
        self.said = False

    def write(self, lines):
        try:
            self.out.write(b"".join(line + b"\n" for line in lines))
            self.out.flush()
        except OSError:  # nobody reads our standard error any more
            pass

    def take(self, data: bytes, last: bool = False) -> None:
        """Passes on the whole lines of data (and the rest too when last)."""
        self.pending += data
        *lines, self.pending = self.pending.split(b"\n")
        if last and self.pending:
            lines, self.pending = lines + [self.pending], b""
        shown = []
        for line in lines:
            if MAKE_ON_INTERRUPT.match(line) or (interrupted and (MAKE_SAYS.match(line) or NPM_SAYS.match(line))):
                continue
            if self.block:
                self.block.append(line)
                if line[:1] not in (b" ", b"\t", b"") and not line.startswith(TRACEBACK_HEAD):
                    # the exception's own line ends the traceback
                    if line.strip() == b"KeyboardInterrupt":
                        self.held += self.block
                    else:
                        shown += self.block
                    self.block = []
            elif line.startswith(TRACEBACK_HEAD):
                self.block = [line]
            else:
                shown.append(line)
        if last:
            shown += self.block
            self.block = []
        self.said = self.said or any(SAID.search(line) for line in shown)
        self.write(shown)


def make_took_ctrl_c() -> bool:
    """Whether make, named by interrupt_line.sh, has taken a Ctrl-C: SIGINT
    pending there, or no longer caught (False where make is not named or its
    status cannot be read)."""
    pid = os.environ.get("INTERRUPT_LINE_MAKE", "")
    if not pid.isdigit():
        return False
    try:
        with open(f"/proc/{pid}/status") as fh:
            fields = dict(line.split(":", 1) for line in fh if ":" in line)
        pending = int(fields["SigPnd"], 16) | int(fields["ShdPnd"], 16)
        caught = int(fields["SigCgt"], 16)
    except (OSError, KeyError, ValueError):
        return False
    sigint = 1 << (_signal.SIGINT - 1)
    return bool(pending & sigint) or not caught & sigint


def main(argv) -> int:
    show = argv[:1] == ["--show"]
    argv = argv[show:]
    answers_itself = argv[:1] == ["--answers-itself"]
    argv = argv[answers_itself:]
    if argv[1:2] != ["--"] or len(argv) < 3:
        print("usage: interrupt_line.py [--show] [--answers-itself] WHAT_IS_KEPT -- COMMAND [ARG...]",
              file=sys.stderr)
        return 2
    kept, command = argv[0], argv[2:]
    if show:
        print(shlex.join(command), flush=True)
    if interrupted or make_took_ctrl_c():  # before the command started: it never runs
        print(f"make: interrupted (exit 130); {kept}", file=sys.stderr, flush=True)
        return 0
    # the command inherits every other descriptor: a nested make's job slots
    env = dict(os.environ, INTERRUPT_LINE="1")
    env.pop("INTERRUPT_LINE_MAKE", None)
    child = subprocess.Popen(command, stderr=subprocess.PIPE, close_fds=False, env=env)
    if interrupted:  # while it started: it may have been forked after the signal was sent
        os.kill(child.pid, _signal.SIGINT)
    relay = Relay(sys.stderr.buffer)
    fd = child.stderr.fileno()
    os.set_blocking(fd, False)
    ended = os.pidfd_open(child.pid)

    def drain() -> bool:
        """What the pipe holds now passed on; True at its end."""
        while True:
            try:
                data = os.read(fd, 65536)
            except BlockingIOError:
                return False
            if not data:
                return True
            relay.take(data)

    # until the pipe ends, or the command has ended and what it wrote is read
    # (a server it left running may hold the pipe open)
    while True:
        ready, _, _ = select.select([fd, ended], [], [])
        if (fd in ready and drain()) or ended in ready:
            drain()
            break
    relay.take(b"", last=True)
    os.close(ended)
    child.stderr.close()
    status = child.wait()
    # the answer is settled now: a Ctrl-C from here on is held, and one held
    # already (come as the command ended) is taken as come before its end
    _signal.pthread_sigmask(_signal.SIG_BLOCK, {_signal.SIGINT})
    if not interrupted and _signal.SIGINT not in _signal.sigpending():
        relay.write(relay.held)
        return status if status >= 0 else 128 - status  # a signal's death as the shell counts it
    if (status != 0 or not answers_itself) and not relay.said:
        relay.write([f"make: interrupted (exit 130); {kept}".encode()])
    return 0


if __name__ == "__main__":
    code = main(sys.argv[1:])
    # the answer is given: a Ctrl-C from here on (a second one, while the
    # first is answered) is that same one, held until the end. The
    # interpreter's shutdown would set SIGINT back to its default, and a
    # relay dying of it there had interrupt_line.sh say the line again; and
    # the shutdown takes a while, in which a Ctrl-C the decision above never
    # saw would go unanswered: the relay ends at once.
    _signal.pthread_sigmask(_signal.SIG_BLOCK, {_signal.SIGINT})
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(code)
