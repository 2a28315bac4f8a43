#!/usr/bin/env bash
# `cmake --install` into a scratch prefix: the program in bin/, runnable from there, and its
# manual page in share/man/man1, which names every option the program's --help lists. Where
# groff is at hand the page must also format without a single warning.
# Usage: install_test.sh <cmake> <build directory> <configuration> <project version>
set -euo pipefail
cmake=$1
build=$2
config=$3
version=$4
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() {
    echo "FAIL: $1" >&2
    exit 1
}

"$cmake" --install "$build" --prefix "$prefix" ${config:+--config "$config"} >/dev/null

program=$prefix/bin/darerod
page=$prefix/share/man/man1/darerod.1
[ -x "$program" ] || fail "no executable bin/darerod"
[ -s "$page" ] || fail "no share/man/man1/darerod.1"
[ "$("$program" --version)" = "darerod $version" ] || fail "the installed darerod is not $version"
installed=$(cd "$prefix" && find . -type f -not -path './share/darerod/web/*' | sort | tr '\n' ' ')
[ "$installed" = "./bin/darerod ./share/man/man1/darerod.1 " ] ||
    fail "installed more or less than the program, its manual page and the web page: $installed"

# The web page, when it is installed (the build found web/node_modules): the files darerod
# serves, as real files, each with its gzip copy beside it, and nothing else. A copy unpacks to
# its file, is not older than it (darerod passes a stale copy over), and holds no name or
# time (gzip -n: the same file gives the same copy).
web=$prefix/share/darerod/web
if [ -e "$web" ]; then
    for file in index.html darerod.js telnet.js keys.js favicon.svg xterm/xterm.js \
        xterm/xterm.css xterm/addon-webgl.js; do
        [ -f "$web/$file" ] && [ ! -L "$web/$file" ] || fail "the page has no file $file"
        copy=$web/$file.gz
        [ -f "$copy" ] && [ ! -L "$copy" ] || fail "the page has no gzip copy of $file"
        gzip -dc "$copy" | cmp -s - "$web/$file" || fail "$file.gz does not unpack to $file"
        [ ! "$copy" -ot "$web/$file" ] || fail "$file.gz is older than $file"
        # The header: magic, method 8, no flags (no name), modification time 0.
        [ "$(od -An -tx1 -N8 "$copy" | tr -d ' ')" = 1f8b080000000000 ] ||
            fail "$file.gz has a name or a time in its header"
    done
    extra=$(cd "$web" && find . -type f | sed 's|^\./||; s|\.gz$||' |
        grep -vxE 'index\.html|darerod\.js|telnet\.js|keys\.js|favicon\.svg|xterm/(xterm\.js|xterm\.css|addon-webgl\.js)' || true)
    [ -z "$extra" ] || fail "the page has files darerod never serves: $extra"
fi

# The page's title line carries this version.
grep -q "^\.TH DAREROD 1 .*\"darerod $version\"" "$page" || fail "the page's .TH is not version $version"

# Every option of --help has its own item in the page's OPTIONS: a .TP whose tag is
# ".B \-\-name" or ".BI \-\-name ...". The page's items, as --name:
items=$(awk '/^\.SH/ { in_options = ($0 == ".SH OPTIONS") }
             in_options && tag { print $2 } { tag = in_options && $0 == ".TP" }' "$page" |
    sed -n 's/\\-/-/g; /^--/p')
options=$("$program" --help | grep -oE '^  --[a-z0-9-]+' | sed 's/^  //')
[ -n "$options" ] || fail "--help lists no options"
for option in $options; do
    grep -qxF -- "$option" <<<"$items" || fail "the page's OPTIONS have no item for $option"
done
for item in $items; do
    grep -qxF -- "$item" <<<"$options" || fail "the page's OPTIONS list $item, which --help does not"
done
for section in NAME SYNOPSIS DESCRIPTION OPTIONS KEYS FILES "EXIT STATUS" ENVIRONMENT EXAMPLES \
    "SEE ALSO"; do
    grep -qE "^\.SH \"?$section\"?$" "$page" || fail "the page has no $section section"
done

if command -v groff >/dev/null; then
    warnings=$(groff -man -Tutf8 -ww -z -rCHECKSTYLE=3 "$page" 2>&1)
    [ -z "$warnings" ] || fail "groff warns about the page: $warnings"
fi
