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
# CMake. A folder configured here is left alone, but for the empty objects
# an interrupted build can leave, removed so that they are built again.
#
# Run from make under tools/interrupt_line.sh, so that Ctrl-C at any moment
# of it, even in the look at the cache, is answered in one line; after
# Ctrl-C nothing further runs, and the status says it was cut short.
trap 'exit 130' INT

dir=$1
shift
# CMake's configure cannot take a double quote or a backslash in the
# checkout's path (it writes the path into its own scripts unescaped, and
# reads a backslash as a folder separator): said in one line before it runs.
case "$(pwd -P)/$dir" in
*'"'* | *'\'*)
    echo "configure: the checkout's path holds a double quote or a backslash, which CMake cannot configure in; move the checkout to a path without them" >&2
    exit 2
    ;;
esac
cache="$dir/CMakeCache.txt"
if test -f "$cache"; then
    was=$(sed -n 's/^CMAKE_CACHEFILE_DIR:INTERNAL=//p' "$cache")
    src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache")
    if test -n "$was$src" && { ! test "$was" -ef "$dir" || ! test "$src" -ef .; }; then
        echo "$dir/ was configured for $src (the checkout moved or was copied since): configuring it again here"
        rm -rf "$cache" "$dir/CMakeFiles"
    fi
fi
# An object or module left empty by a Ctrl-C in an earlier build (the
# compiler cache writes a cached object in place, after make has looked for
# half-made files to delete) would be taken for built, and a module linked
# from it fails at import: it is made again.
if test -d "$dir"; then
    find "$dir" \( -name '*.o' -o -name '*.so' \) -type f -size 0 -delete
fi
test -f "$cache" && exit 0
echo "cmake -S . -B $dir $*"
exec cmake -S . -B "$dir" "$@"
