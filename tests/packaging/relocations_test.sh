#!/usr/bin/env bash
# What the loader writes into the program at every start stays within one page: the symbols all
# bound then (no first call binds one later, on a stack a page deeper than the program's own),
# and the data it relocates (tables of pointers, the offset table, the dynamic section) no more
# than a page. Each page of it is private to every caller's process.
# Usage: relocations_test.sh <program> <readelf>
set -euo pipefail
program=$1
readelf=$2
dynamic=$("$readelf" -dW "$program")
if ! grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic"; then
    echo "FAIL: $program binds its symbols lazily (link it with -z now)" >&2
    exit 1
fi
relro=$("$readelf" -lW "$program" | awk '$1 == "GNU_RELRO" { print $6 }')
if [ -z "$relro" ]; then
    echo "FAIL: $program has no read-only-after-relocation segment" >&2
    exit 1
fi
if (( relro > 4096 )); then
    echo "FAIL: $program's relocated data is $((relro)) bytes, more than a page:" >&2
    "$readelf" -SW "$program" | grep -E '\.(init_array|fini_array|data\.rel\.ro|dynamic|got)' >&2
    exit 1
fi
echo "relocated data: $((relro)) bytes"
