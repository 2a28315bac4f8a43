#!/usr/bin/env bash
# `cmake --install` into a scratch prefix: the program in bin/, runnable from there, its
# manual page in share/man/man1, which names every option the program's --help lists, its
# systemd units in lib/systemd/system and its README and examples in share/doc/darerod. Where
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
units=./lib/systemd/system
docs=./share/doc/darerod
expected="./bin/darerod $units/darerod-web.socket $units/darerod-web@.service $units/darerod.socket \
$units/darerod@.service $docs/README.md $docs/examples/inetd.conf $docs/examples/nginx/darerod.conf \
./share/man/man1/darerod.1 "
[ "$installed" = "$expected" ] ||
    fail "installed more or less than the program, its manual page, its units, its examples and the web page: $installed"

# The units and the inetd lines name the program and its page where this build's prefix puts
# them, the prefix darerod's own default --web-root names (the build's, whatever --prefix this
# install was given); apart from those paths they are contrib/'s files as they stand.
web_root=$("$program" --help | sed -n 's/.*--web-root DIR .*(default \(.*\))$/\1/p')
[[ $web_root == /*/share/darerod/web ]] || fail "--help names no default --web-root: '$web_root'"
build_prefix=${web_root%/share/darerod/web}
source=$(cd "$(dirname "$0")/../.." && pwd)
for file in $units/darerod@.service $units/darerod-web@.service $units/darerod.socket \
    $units/darerod-web.socket $docs/examples/inetd.conf $docs/examples/nginx/darerod.conf; do
    original=$source/contrib/${file#*/examples/}
    [[ $file == $units/* ]] && original=$source/contrib/systemd/${file##*/}
    sed -e "s|/usr/local/bin/darerod|$build_prefix/bin/darerod|g" \
        -e "s|/usr/local/share/darerod/|$build_prefix/share/darerod/|g" \
        "$original" | cmp -s - "$prefix/$file" ||
        fail "$file is not $original with the prefix $build_prefix"
done
grep -qx "ExecStart=$build_prefix/bin/darerod --telnet" "$prefix/$units/darerod@.service" ||
    fail "darerod@.service does not start $build_prefix/bin/darerod --telnet"
grep -qx "ExecStart=$build_prefix/bin/darerod --websocket --web-root $web_root" \
    "$prefix/$units/darerod-web@.service" ||
    fail "darerod-web@.service does not start $build_prefix/bin/darerod with the page in $web_root"
if [ "$build_prefix" != /usr/local ]; then
    leftover=$(grep -l /usr/local "$prefix/$units"/* "$prefix/$docs"/examples/*.conf || true)
    [ -z "$leftover" ] || fail "/usr/local is still named in $leftover"
fi

# A build configured for another prefix, as a distribution's is (configured only: the files
# are written and the program's flags fixed then): its units and examples name that prefix's
# program and page and no /usr/local, and the program is compiled with that page as its default.
other=$prefix/other-build
"$cmake" -S "$source" -B "$other" -DCMAKE_INSTALL_PREFIX=/opt/board -DBUILD_TESTING=OFF \
    >/dev/null || fail "configuring with the prefix /opt/board failed"
grep -qx "ExecStart=/opt/board/bin/darerod --telnet" "$other/contrib/systemd/darerod@.service" ||
    fail "with the prefix /opt/board, darerod@.service does not start /opt/board/bin/darerod"
grep -qx "ExecStart=/opt/board/bin/darerod --websocket --web-root /opt/board/share/darerod/web" \
    "$other/contrib/systemd/darerod-web@.service" ||
    fail "with the prefix /opt/board, darerod-web@.service does not serve /opt/board's page"
grep -q " /opt/board/bin/darerod --telnet$" "$other/contrib/inetd.conf" ||
    fail "with the prefix /opt/board, the inetd lines do not start /opt/board/bin/darerod"
leftover=$(grep -l /usr/local "$other"/contrib/systemd/* "$other"/contrib/*.conf \
    "$other"/contrib/nginx/* || true)
[ -z "$leftover" ] || fail "with the prefix /opt/board, /usr/local is still named in $leftover"
# (the definition as compile_commands.json quotes it: -DDAREROD_WEB_ROOT=\\\"...\\\")
grep -qE 'DAREROD_WEB_ROOT=[\"]+/opt/board/share/darerod/web[\"]+ ' "$other/compile_commands.json" ||
    fail "with the prefix /opt/board, darerod's default --web-root is not /opt/board/share/darerod/web"

# The web page, when it is installed (the build found web/vendor): the files darerod
# serves, as real files, each with its gzip copy beside it, and nothing else. A copy unpacks to
# its file, is not older than it (darerod passes a stale copy over), and holds no name or
# time (gzip -n: the same file gives the same copy).
web=$prefix/share/darerod/web
if [ -e "$web" ]; then
    for file in index.html darerod.js telnet.js keys.js reader.js favicon.svg xterm/xterm.js \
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
        grep -vxE 'index\.html|darerod\.js|telnet\.js|keys\.js|reader\.js|favicon\.svg|xterm/(xterm\.js|xterm\.css|addon-webgl\.js)' || true)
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
