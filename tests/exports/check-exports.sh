#!/usr/bin/env bash
# Compares the dynamic symbols that a shared library defines with its
# interface, so that a leaked internal or a lost export fails the build.
#
#   check-exports.sh NM LIBRARY list EXPECTED_FILE
#       Exact set equality with a list of demangled names (one a line; blank
#       lines and lines starting with '#' are ignored).
#   check-exports.sh NM LIBRARY c-functions MACRO HEADER...
#       Exact set equality with the names of the functions that HEADERs mark
#       with MACRO (a flat C interface).
#   check-exports.sh NM LIBRARY namespace NAMESPACE MACRO HEADER...
#       Every symbol belongs to NAMESPACE (its functions, or the type
#       information and virtual tables of its classes), and every class and
#       function that HEADERs mark with MACRO is exported.
set -euo pipefail
export LC_ALL=C

nm=$1 library=$2 mode=$3
shift 3

fail() {
    echo "check-exports: $*" >&2
    exit 1
}

[[ -f $library ]] || fail "no library at '$library'"

# `nm -D --defined-only -C` prints "<address> <type> <demangled name>".
actual=$("$nm" -D --defined-only -C "$library" | sed -E 's/^[0-9a-fA-F]+ [A-Za-z] //' | sort -u) ||
    fail "'$nm' could not read '$library'"
[[ -n $actual ]] || fail "'$library' exports nothing"

compare_sets() {  # expected actual
    local missing unexpected
    missing=$(comm -23 <(printf '%s\n' "$1") <(printf '%s\n' "$2"))
    unexpected=$(comm -13 <(printf '%s\n' "$1") <(printf '%s\n' "$2"))
    if [[ -z $missing && -z $unexpected ]]; then
        echo "check-exports: $(basename "$library") exports exactly its $(printf '%s\n' "$1" | wc -l) interface symbols"
        return 0
    fi
    echo "check-exports: $(basename "$library") does not export exactly its interface" >&2
    if [[ -n $missing ]]; then
        echo "Missing (part of the interface, not exported):" >&2
        printf '%s\n' "$missing" | sed 's/^/  - /' >&2
    fi
    if [[ -n $unexpected ]]; then
        echo "Unexpected (exported, not part of the interface):" >&2
        printf '%s\n' "$unexpected" | sed 's/^/  + /' >&2
    fi
    return 1
}

# Names of the declarations that HEADERs mark with MACRO, one a line.
marked_functions() {  # macro headers...
    local macro=$1
    shift
    sed -nE "/^[[:space:]]*#/d; /(class|struct)[[:space:]]+$macro/d;
             s/.*\\b$macro\\b[^(]*\\b([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*\\(.*/\\1/p" "$@" | sort -u
}
marked_classes() {  # macro headers...
    local macro=$1
    shift
    sed -nE "s/^[[:space:]]*(class|struct)[[:space:]]+$macro[[:space:]]+([A-Za-z_][A-Za-z0-9_]*).*/\\2/p" "$@" | sort -u
}

case $mode in
list)
    [[ $# -eq 1 && -f $1 ]] || fail "list mode needs one expected-symbols file"
    expected=$(grep -vE '^[[:space:]]*(#|$)' "$1" | sort -u)
    compare_sets "$expected" "$actual"
    ;;
c-functions)
    [[ $# -ge 2 ]] || fail "c-functions mode needs a macro and headers"
    expected=$(marked_functions "$@")
    [[ -n $expected ]] || fail "no function in $* is marked with $1"
    compare_sets "$expected" "$actual"
    ;;
namespace)
    [[ $# -ge 3 ]] || fail "namespace mode needs a namespace, a macro and headers"
    ns=$1
    shift
    status=0
    outside=$(printf '%s\n' "$actual" |
        grep -vE "^((typeinfo|typeinfo name|vtable) for )?$ns::" || true)
    if [[ -n $outside ]]; then
        echo "check-exports: $(basename "$library") exports symbols outside namespace $ns:" >&2
        printf '%s\n' "$outside" | sed 's/^/  + /' >&2
        status=1
    fi
    # grep reads a here-string: fed by a pipe, it stops at the first match
    # and the writer's SIGPIPE, under pipefail, would fail the check.
    while read -r name; do
        [[ -z $name ]] && continue
        if ! grep -qE "^$ns::([A-Za-z0-9_]+::)*$name(\\[[^]]*\\])*\\(" <<<"$actual"; then
            echo "check-exports: function $name is marked exported but not exported" >&2
            status=1
        fi
    done <<<"$(marked_functions "$@")"
    while read -r name; do
        [[ -z $name ]] && continue
        if ! grep -qE "^$ns::([A-Za-z0-9_]+::)*$name::" <<<"$actual"; then
            echo "check-exports: class $name is marked exported but none of its members is exported" >&2
            status=1
        fi
    done <<<"$(marked_classes "$@")"
    if [[ $status -eq 0 ]]; then
        echo "check-exports: $(basename "$library") exports $(printf '%s\n' "$actual" | wc -l) symbols, all in $ns, none of its marked ones missing"
    fi
    exit $status
    ;;
*)
    fail "unknown mode '$mode'"
    ;;
esac
