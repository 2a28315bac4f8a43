#!/usr/bin/env bash
# A person's session in tmux: the menu in colour, Down, a coder application typed into its
# fields, the report file in the directory, then Esc and the closing screen.
# Usage: tmux_session.sh <path to darerod>
set -euo pipefail
darerod=$1
work=$(mktemp -d)
sock="$work/tmux.sock"  # a server of our own, never the user's
trap 'tmux -S "$sock" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT

pane() { tmux -S "$sock" capture-pane -p -t smoke "$@"; }
keys() { tmux -S "$sock" send-keys -t smoke "$@"; }
fail() {
    echo "tmux smoke: $1" >&2
    pane >&2 || true
    exit 1
}
wait_for() {
    for _ in $(seq 150); do
        pane | grep -qF -- "$1" && return 0
        sleep 0.1
    done
    fail "never saw: $1"
}

tmux -S "$sock" new-session -d -s smoke -x 80 -y 25 -c "$work" \
    "'$darerod'; echo \"exit status \$?\"; sleep 60"
wait_for "Apply (Artist)"
pane -e | grep -q $'\e\\[[0-9;]*41m Apply (Artist)' || fail "entry 1 is not highlighted in red"

keys Down
sleep 0.4
keys Enter
wait_for "Coder Application"
for answer in Zorro "Ann Bell" 555-0142 19 Sweden Lund ZiNK "C, Pascal, asm" 6 "USR 16.8k HST" \
    486DX2/66 4; do
    keys -l "$answer"
    keys Enter
done
wait_for "Enter your alias initials"
keys -l "I code demos."
keys Enter Enter
keys -l AB
keys Enter
wait_for "Apply (Coder)"
[ -f "$work/AB-code.app" ] || fail "no AB-code.app in the current directory"
grep -qF "Zorro" "$work/AB-code.app" || fail "the report lacks the handle"

keys Escape
wait_for "exit status 0"
pane | grep -qF "ZiNK 1994" || fail "the closing screen is not showing"
echo "tmux smoke: ok"
