#!/bin/sh
# Runs one command of a make recipe so that Ctrl-C is answered in one line:
#
#     sh tools/interrupt_line.sh PYTHON [--show] WHAT_IS_KEPT -- COMMAND [ARG...]
#
# Ctrl-C reaches every process of the terminal's foreground job: make, this
# shell, the relay (interrupt_line.py) and the command alike. GNU make prints
# a line of its own for every recipe whose process failed or died of the
# signal ("make: *** [Makefile:12: demo] Interrupt"), at every level of a
# recursive make, before it ends on the signal itself; this shell ends well
# after an interrupt, so make stays silent (and still ends on its signal:
# 130 in the shell). The relay runs the command and says the one line.
#
# This shell is what takes Ctrl-C while the relay's interpreter starts (a
# shell starts at once, an interpreter does not): the relay's own standard
# error is hidden until it takes Ctrl-C itself (fd 4 is the real one), and
# a relay cut short before that leaves the line to this shell.
trap 'interrupted=1' INT
python=$1
shift
kept=$1
if [ "$kept" = --show ]; then
    kept=$2
fi
if [ -z "$interrupted" ]; then
    "$python" -I -S "${0%/*}/interrupt_line.py" "$@" 4>&2 2>/dev/null
    status=$?
    if [ -z "$interrupted" ] || [ "$status" = 0 ]; then
        exit "$status"
    fi
fi
printf 'make: interrupted (exit 130); %s\n' "$kept" >&2
exit 0
