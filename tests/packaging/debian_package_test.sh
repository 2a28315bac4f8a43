#!/usr/bin/env bash
# debian/ agrees with the source it packages: the changelog's version is the project's one
# version, and debian/copyright has a stanza for every package bundled in web/vendor, naming
# each copyright holder of its LICENSE. Every failure is listed before the test fails.
# Usage: debian_package_test.sh <source directory> <project version>
set -uo pipefail
source=$1
version=$2
failures=0
fail() {
    echo "FAIL: $1" >&2
    failures=$((failures + 1))
}

changelog=$(sed -n '1s/^darerod (\([^)]*\)) .*/\1/p' "$source/debian/changelog")
[ "$changelog" = "$version" ] ||
    fail "debian/changelog's first entry is '${changelog:-unreadable}', the project is $version"

copyright=$source/debian/copyright
for license in "$source"/web/vendor/@*/*/LICENSE; do
    package=${license%/LICENSE}
    package=${package#"$source"/}
    grep -qxF "Files: $package/*" "$copyright" || fail "debian/copyright has no stanza for $package"
    # "Copyright (c) 2018, The xterm.js authors (...)" as "2018 The xterm.js authors (...)"
    while read -r holder; do
        grep -qF -- "$holder" "$copyright" ||
            fail "debian/copyright does not name $package's '$holder'"
    done < <(sed -n 's/^Copyright (c) \([0-9-]*\), \(.*\)$/\1 \2/p' "$license")
    grep -q "^Copyright" "$license" || fail "$package's LICENSE names no copyright holder"
done
[ "$failures" -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
