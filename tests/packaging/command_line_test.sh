#!/usr/bin/env bash
# darerod's command line as a user or a board's sysop meets it: each case runs the program
# with stdin from /dev/null (no terminal, no socket) and checks the exit status, which stream
# spoke, and a piece of what it said. Every failure is listed before the test fails.
# Usage: command_line_test.sh <darerod> <project version>
set -uo pipefail
darerod=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A drop file whose line 1 asks for a serial line, which the program does not drive.
printf '1\r\n0\r\n38400\r\nBoard\r\n1\r\nAnn Bell\r\nZorro\r\n10\r\n30\r\n1\r\n1\r\n' \
    >"$work/serial.sys"

failures=0
fail() {
    echo "FAIL: darerod $1: $2" >&2
    failures=$((failures + 1))
}

# check STATUS STREAM TEXT ARGUMENT...
#   STREAM is the one that must say something (stdout or stderr); the other must stay silent.
#   On stderr the message is exactly one line. TEXT must appear in it.
check() {
    local want_status=$1 stream=$2 text=$3
    shift 3
    local args="$*"
    "$darerod" "$@" </dev/null >"$work/out" 2>"$work/err"
    local status=$?
    [ "$status" -eq "$want_status" ] || fail "$args" "status $status, not $want_status"
    local said=$work/out silent=$work/err
    [ "$stream" = stderr ] && said=$work/err silent=$work/out
    [ -s "$silent" ] && fail "$args" "unexpected output on the other stream: $(head -c 200 "$silent")"
    grep -qF -- "$text" "$said" || fail "$args" "no '$text' on $stream: $(head -c 300 "$said")"
    if [ "$stream" = stderr ]; then
        local lines
        lines=$(wc -l <"$said")
        [ "$lines" -eq 1 ] || fail "$args" "$lines lines on stderr, not one"
    fi
}

# Help and version: status 0, standard output.
check 0 stdout "Usage: darerod [OPTION]..." --help
check 0 stdout "darerod $version" --version
check 0 stdout "Usage: darerod" --telnet --help
for option in --telnet --websocket "--web-root DIR" "--origin URL" "--door32 FILE" "--idle MINUTES" --cp437 --utf8 --help --version; do
    "$darerod" --help | grep -qF -- "  $option " || fail --help "does not list $option"
done
[ "$("$darerod" --version)" = "darerod $version" ] || fail --version "prints more than 'darerod $version'"

# Bad arguments: status 2, one line on stderr naming what was wrong.
check 2 stderr "'--bogus'" --bogus
check 2 stderr "'extra'" extra
check 2 stderr "'-h'" -h
check 2 stderr "--idle" --idle 5
check 2 stderr "'x'" --telnet --idle x
check 2 stderr "'1441'" --telnet --idle 1441
check 2 stderr "'-1'" --telnet --idle -1
check 2 stderr "--idle" --telnet --idle
check 2 stderr "'--door32'" --door32
check 2 stderr "conflicting option '--door32'" --telnet --door32 "$work/serial.sys"
check 2 stderr "conflicting option '--telnet'" --telnet --telnet
check 2 stderr "conflicting option '--utf8'" --cp437 --utf8
check 2 stderr "conflicting option '--websocket'" --telnet --websocket
check 2 stderr "--web-root" --web-root /srv/page
check 2 stderr "--origin" --telnet --origin https://bbs.example
check 2 stderr "'https://bbs.example/'" --websocket --origin https://bbs.example/
check 2 stderr "'bbs.example'" --websocket --origin bbs.example
check 2 stderr "--origin takes an origin" --websocket --origin
check 2 stderr "'--web-root'" --websocket --web-root

# Setup failures: status 1, one line on stderr.
check 1 stderr "must be a terminal"
check 1 stderr "must be a terminal" --utf8
check 1 stderr "connected socket" --telnet
check 1 stderr "connected socket" --telnet --idle 0 --cp437
check 1 stderr "connected socket" --websocket --web-root /srv/page --origin https://bbs.example
check 1 stderr "$work/missing.sys" --door32 "$work/missing.sys"
check 1 stderr "$work/serial.sys line 1" --door32 "$work/serial.sys"

[ "$failures" -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
