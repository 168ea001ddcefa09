#!/bin/sh
# Configures a build folder once (CMake's configure step), make's
# `$(BUILD_DIR)/CMakeCache.txt` step:
#
#     sh tools/configure.sh BUILD_DIR [CMAKE_ARG...]
#
# A folder whose cache was written for another place (the checkout moved,
# renamed or copied since its build) is refused by CMake on every target
# ("The current CMakeCache.txt directory ... is different"): its
# configuration is set aside, said in one line, and made anew here; the
# objects come back from ccache. A cache that names no folder is left to
# CMake. A folder configured here is left alone.
#
# Run from make under tools/interrupt_line.sh, so that Ctrl-C at any moment
# of it, even in the look at the cache, is answered in one line; after
# Ctrl-C nothing further runs, and the status says it was cut short.
trap 'exit 130' INT

dir=$1
shift
cache="$dir/CMakeCache.txt"
if test -f "$cache"; then
    was=$(sed -n 's/^CMAKE_CACHEFILE_DIR:INTERNAL=//p' "$cache")
    src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache")
    if test -n "$was$src" && { ! test "$was" -ef "$dir" || ! test "$src" -ef .; }; then
        echo "$dir/ was configured for $src (the checkout moved or was copied since): configuring it again here"
        rm -rf "$cache" "$dir/CMakeFiles"
    fi
fi
test -f "$cache" && exit 0
echo "cmake -S . -B $dir $*"
exec cmake -S . -B "$dir" "$@"
