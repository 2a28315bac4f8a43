#!/usr/bin/env bash
# web/vendor, the xterm.js files the build installs the page from, is what web/package-lock.json
# pins: each vendored package's version is the lock's, and where `npm ci` has filled
# web/node_modules, tools/vendor-page makes from it exactly the checked-in copy (same files,
# same bytes). Without web/node_modules the versions are checked and the comparison is skipped
# (status 77).
# Usage: vendored_page_test.sh <source directory>
set -euo pipefail
source=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
    echo "FAIL: $1" >&2
    exit 1
}

lock=$source/web/package-lock.json
for name in @xterm/xterm @xterm/addon-webgl; do
    pinned=$(awk -v key="\"node_modules/$name\": {" '
        index($0, key) { inside = 1; next }
        inside && /"version":/ { gsub(/[",]/, "", $2); print $2; exit }' "$lock")
    [ -n "$pinned" ] || fail "the lock pins no $name"
    vendored=$(sed -n 's/^  "version": "\(.*\)",$/\1/p' "$source/web/vendor/$name/package.json")
    [ "$vendored" = "$pinned" ] ||
        fail "web/vendor has $name ${vendored:-without a version}, the lock pins $pinned (tools/vendor-page)"
done

if [ ! -f "$source/web/node_modules/@xterm/xterm/package.json" ]; then
    echo "web/node_modules is not installed (npm ci in web/): the copy's bytes are not compared"
    exit 77
fi
"$source/tools/vendor-page" "$scratch/vendor" || fail "tools/vendor-page failed"
diff -r "$scratch/vendor" "$source/web/vendor" >&2 ||
    fail "web/vendor differs from what tools/vendor-page makes of web/node_modules"
