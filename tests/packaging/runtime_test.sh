#!/usr/bin/env bash
# The program links none of the C++ run-time's exception support: no unwinding personality, no
# exception objects with their emergency pool (malloc'd at every start), no demangler of the
# verbose terminate handler, no operator new, no guard of a function's static. Each caller is a
# process of its own, and any one of them, brought back by a call that can throw (.at(), a
# length check, std::stoi), costs every caller its pages again.
# Usage: runtime_test.sh <program> <nm>
set -euo pipefail
program=$1
nm=$2
symbols=$("$nm" "$program" 2>/dev/null) || true
if [ -z "$symbols" ]; then
    echo "SKIP: $program has no symbol table" >&2
    exit 77
fi
found=$(grep -E ' (__cxa_allocate_exception|__gxx_personality_v0|__cxa_demangle|__cxa_guard_acquire|_Znwm|_ZN12_GLOBAL__N_114emergency_poolE)$' \
    <<<"$symbols" || true)
if [ -n "$found" ]; then
    echo "FAIL: $program links the C++ run-time's exception support:" >&2
    echo "$found" >&2
    exit 1
fi
