#!/usr/bin/env bash
# Checks the README and the guides under docs/ as a reader meets them.
#
#   check-guides.sh links SOURCE_DIR
#       Every relative link of README.md and docs/*.md ([text](target), the
#       part before any #) names a file or folder that is there, and no
#       link's text runs over a line break (Doxygen 1.9 then leaves that
#       link and every later one of the page unresolved, without a warning).
#
#   check-guides.sh commands SOURCE_DIR BUILD_DIR WORK_DIR [EMULATOR]
#       Runs the shell blocks (fenced ```sh) of README.md and of each guide:
#       each document's blocks in the order they appear, in one scratch
#       folder of its own, each block under bash -e -u -o pipefail, so every
#       command in a block that is run must succeed.
#
# Which blocks are skipped: a ```sh block whose previous non-blank line is
#     <!-- not run: REASON -->
# is left out, and the REASON (which must be given) is printed. That marker
# is for the commands that cannot run in a scratch folder on the build
# machine in a few seconds: those that need the device, root (installing
# packages, writing /etc or /opt), the network, or a long time (a build of
# the whole project, the fuzzers, the benchmarks). Blocks of other
# languages (```cpp, ```cmake, ```text) are not commands and are not run.
#
# The scratch folder each document's blocks run in holds what a reader of
# the guides has at hand:
#   build/      the example plugin modules as their build left them
#               (RuxAppWeather.so, RuxAppClock.x.so, RuxAppFuture.so)
#   plugins/    an empty plugin directory
#   scripts, bench   links to the source tree's, for the commands run from
#               the top of the tree
# with BUILD_DIR installed into WORK_DIR/prefix (cmake --install, as the
# consumer test does: nothing is built again), its tools on PATH and its
# pkg-config file on PKG_CONFIG_PATH. EMULATOR (the cross build's emulator,
# its words joined by |) runs the installed tools, which are then programs
# of the target, through it.
set -uo pipefail
umask 022

mode=${1:?mode: links or commands}
source_dir=$(cd "${2:?source dir}" && pwd)
documents=("$source_dir/README.md")
for guide in "$source_dir"/docs/*.md; do
    documents+=("$guide")
done

if [[ $mode == links ]]; then
    broken=0
    checked=0
    for document in "${documents[@]}"; do
        base=$(dirname "$document")
        # Inline links outside code: ](target) with no scheme.
        while IFS= read -r target; do
            target=${target%%#*}
            [[ -z $target ]] && continue
            checked=$((checked + 1))
            if [[ ! -e $base/$target ]]; then
                echo "${document#"$source_dir"/}: the link to $target leads nowhere"
                broken=1
            fi
        done < <(awk '/^```/ { code = !code; next } !code' "$document" |
                 grep -o '\]([^)[:space:]]*)' | sed 's/^](//; s/)$//' | grep -Ev '^[a-z]+:')
        # A link whose text starts on one line and ends on the next.
        while IFS= read -r line; do
            echo "${document#"$source_dir"/}:$line: a link's text runs over a line break; keep it on one line"
            broken=1
        done < <(awk '/^```/ { code = !code; next }
                      !code && open && /^[^[]*\]\(/ { print NR }
                      { rest = $0; gsub(/\[[^]]*\]/, "", rest); open = !code && rest ~ /\[[^]]*$/ }' "$document")
    done
    echo "$checked relative links checked"
    [[ $checked -gt 0 ]] || { echo "no links found: the extraction is broken"; exit 1; }
    exit "$broken"
fi

[[ $mode == commands ]] || { echo "unknown mode $mode"; exit 2; }
build_dir=$(cd "${3:?build dir}" && pwd)
work_dir=${4:?work dir}
emulator=${5:-}

rm -rf "$work_dir"
mkdir -p "$work_dir"
work_dir=$(cd "$work_dir" && pwd)
prefix=$work_dir/prefix

if ! cmake --install "$build_dir" --prefix "$prefix" >"$work_dir/install.log" 2>&1; then
    cat "$work_dir/install.log"
    echo "cmake --install $build_dir failed"
    exit 1
fi

tools=$work_dir/tools
mkdir -p "$tools"
if [[ -n $emulator ]]; then
    IFS='|' read -r -a emulator_words <<<"$emulator"
    for tool in "$prefix"/bin/*; do
        {
            echo '#!/usr/bin/env bash'
            printf 'exec'
            printf ' %q' "${emulator_words[@]}" "$tool"
            echo ' "$@"'
        } >"$tools/$(basename "$tool")"
        chmod +x "$tools/$(basename "$tool")"
    done
    export ORVPLUGIN_INSPECT_EMULATOR=$emulator
    export ORVPLUGIN_PROBE_EMULATOR=$emulator
else
    ln -s "$prefix"/bin/* "$tools"/
fi
export PATH="$tools:$PATH"
pc=$(find "$prefix" -name orvplugin.pc -print -quit)
[[ -n $pc ]] || { echo "the install has no orvplugin.pc"; exit 1; }
export PKG_CONFIG_PATH=$(dirname "$pc")
unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR

ran=0
skipped=0
failed=0
for document in "${documents[@]}"; do
    name=$(basename "$document" .md)
    shown=${document#"$source_dir"/}
    scratch=$work_dir/$name
    blocks=$work_dir/blocks/$name
    mkdir -p "$scratch/build" "$scratch/plugins" "$blocks"
    cp "$build_dir"/examples/plugins/*.so "$scratch/build/"
    ln -s "$source_dir/scripts" "$scratch/scripts"
    ln -s "$source_dir/bench" "$scratch/bench"

    # One file per block: <n>.sh to run, or <n>.skip holding the reason.
    awk -v out="$blocks" '
        /^```sh[[:space:]]*$/ && !code {
            code = 1; n++
            if (last ~ /^<!-- not run: .*[^ ].* -->$/) {
                reason = last; sub(/^<!-- not run: /, "", reason); sub(/ -->$/, "", reason)
                file = out "/" n ".skip"; print reason > file; close(file); skipping = 1
            } else if (last ~ /not run/) {
                file = out "/" n ".bad"; print last > file; close(file); skipping = 1
            } else {
                file = out "/" n ".sh"; printf "" > file; skipping = 0
            }
            line[n] = NR; next
        }
        /^```/ { if (code) { code = 0; if (!skipping) close(file) } else { code = 2 } ; last = $0; next }
        code == 1 && !skipping { print > file; next }
        code == 2 { next }
        /[^[:space:]]/ { last = $0 }
        END { for (i = 1; i <= n; i++) print i, line[i] > (out "/lines") }
    ' "$document"
    [[ -f $blocks/lines ]] || continue
    while read -r n line; do
        if [[ -f $blocks/$n.bad ]]; then
            echo "FAIL $shown:$line: a skip marker must read <!-- not run: REASON -->: $(cat "$blocks/$n.bad")"
            failed=$((failed + 1))
        elif [[ -f $blocks/$n.skip ]]; then
            echo "skip $shown:$line: $(cat "$blocks/$n.skip")"
            skipped=$((skipped + 1))
        elif (cd "$scratch" && bash -e -u -o pipefail "$blocks/$n.sh") >"$blocks/$n.log" 2>&1; then
            echo "ok   $shown:$line"
            ran=$((ran + 1))
        else
            status=$?
            echo "FAIL $shown:$line (exit $status):"
            sed 's/^/    | /' "$blocks/$n.sh"
            echo "  output:"
            sed 's/^/    > /' "$blocks/$n.log"
            failed=$((failed + 1))
        fi
    done <"$blocks/lines"
done

echo "blocks: $ran run, $skipped skipped, $failed failed"
[[ $ran -gt 0 ]] || { echo "no block was run: the extraction is broken"; exit 1; }
[[ $failed -eq 0 ]]
