#!/bin/sh
# Runs one command of a make recipe so that Ctrl-C is answered in one line:
#
#     sh tools/interrupt_line.sh PYTHON [--show] [--answers-itself] WHAT_IS_KEPT -- COMMAND [ARG...]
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
#
# After Ctrl-C this shell ends only once make, its parent, has taken the
# signal itself (make's handler sets SIGINT back to its default first, so
# SIGINT leaves the signals /proc shows it catching). Ended sooner, on a
# busy machine make can find this shell's end and its own Ctrl-C pending at
# once: its handler then waits for a child it has already reaped and stops
# on "make: *** wait: No child processes.  Stop." with status 2.
trap 'interrupted=1' INT

# make (our parent) still catches SIGINT: its handler has not run yet
parent_catches_ctrl_c() {
    while read -r key value; do
        if [ "$key" = SigCgt: ]; then
            [ $((0x$value & 2)) != 0 ]
            return
        fi
    done < "/proc/$PPID/status"
    return 1
}

# ends this shell with status $1; after Ctrl-C, once make has taken it too
# (about two seconds at most: a parent that never does is not waited for)
end() {
    if [ -n "$interrupted" ]; then
        tries=200
        while [ "$tries" -gt 0 ] && parent_catches_ctrl_c 2>/dev/null; do
            sleep 0.01
            tries=$((tries - 1))
        done
    fi
    exit "$1"
}

# make (our parent), catching SIGINT now, is named to the relay: a Ctrl-C
# its interpreter lost while it started is read off make
make_pid=
if parent_catches_ctrl_c 2>/dev/null; then
    make_pid=$PPID
fi

python=$1
shift
for kept in "$@"; do
    case $kept in
        --show|--answers-itself) ;;
        *) break ;;
    esac
done
if [ -z "$interrupted" ]; then
    INTERRUPT_LINE_MAKE=$make_pid "$python" -I -S "${0%/*}/interrupt_line.py" "$@" 4>&2 2>/dev/null
    status=$?
    if [ -z "$interrupted" ] || [ "$status" = 0 ]; then
        end "$status"
    fi
fi
printf 'make: interrupted (exit 130); %s\n' "$kept" >&2
end 0
