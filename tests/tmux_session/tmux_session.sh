#!/usr/bin/env bash
# A person's session in tmux: the menu in colour, Down, a coder application typed into its
# fields, the report file in the directory, then Esc and the closing screen.
# Every step waits for what the screen shows, never for a fixed time.
# Usage: tmux_session.sh <path to darerod>
set -euo pipefail
darerod=$1
work=$(mktemp -d)
sock="$work/tmux.sock"  # a server of our own, never the user's
trap 'tmux -S "$sock" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT

wait_tries=150  # polls of the pane, 0.1 s apart: 15 s for any one step, even under load

pane() { tmux -S "$sock" capture-pane -p -t session "$@"; }
keys() { tmux -S "$sock" send-keys -t session "$@"; }
fail() {
    echo "tmux session: $1" >&2
    pane >&2 || true
    exit 1
}
# Polls the pane (with its colours as escape codes when `colours` is -e) until `grep <how>`
# finds the pattern; fails showing the pane as it was.
wait_for_pane() {
    local how=$1 pattern=$2 colours=$3 what=$4
    for _ in $(seq "$wait_tries"); do
        pane $colours | grep -q "$how" -- "$pattern" && return 0
        sleep 0.1
    done
    fail "never saw: $what"
}
# The text anywhere on the screen.
wait_for() { wait_for_pane -F "$1" "" "$1"; }
# The menu entry with the red bar of the highlight on it.
wait_for_highlight() {
    wait_for_pane -G $'\e\\[[0-9;]*41m '"$1" -e "entry \"$1\" highlighted in red"
}

tmux -S "$sock" new-session -d -s session -x 80 -y 25 -c "$work" \
    "'$darerod'; echo \"exit status \$?\"; sleep 60"
wait_for "Apply (Artist)"
wait_for_highlight "Apply (Artist)"

keys Down
wait_for_highlight "Apply (Coder)"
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
wait_for_highlight "Apply (Coder)"  # the menu back, on the coder entry
[ -f "$work/AB-code.app" ] || fail "no AB-code.app in the current directory"
grep -qF "Zorro" "$work/AB-code.app" || fail "the report lacks the handle"

keys Escape
wait_for "exit status 0"
pane | grep -qF "ZiNK 1994" || fail "the closing screen is not showing"
echo "tmux session: ok"
