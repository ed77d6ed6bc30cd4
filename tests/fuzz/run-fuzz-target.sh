#!/usr/bin/env bash
# Runs one libFuzzer target for CTest, the same way on every machine.
#
#   run-fuzz-target.sh fuzz <fuzzer> <work folder> <runs> <max_len> <malloc limit MB> <seed corpus folder>
#       Runs the fuzzer on its committed seed corpus, then for a fixed number of
#       inputs from seed 1. Inputs it finds go to a fresh folder in the work
#       folder, never into the repository; a failing input is saved there too.
#   run-fuzz-target.sh regressions <fuzzer> <work folder> <max_len> <malloc limit MB> <folder of inputs>
#       Runs the fuzzer once on each input of the folder (earlier findings).
#
# Any crash, sanitizer report, failed check, allocation over the limit or input
# taking longer than 10 s fails the run.
set -euo pipefail

mode="$1" fuzzer="$2" work="$3"
shift 3

rm -rf "$work"
mkdir -p "$work/found"

limits=(-timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/")

case "$mode" in
    fuzz)
        runs="$1" max_len="$2" malloc_limit="$3" corpus="$4"
        exec "$fuzzer" "${limits[@]}" -malloc_limit_mb="$malloc_limit" -max_len="$max_len" \
            -seed=1 -runs="$runs" -print_final_stats=1 "$work/found" "$corpus"
        ;;
    regressions)
        max_len="$1" malloc_limit="$2" inputs="$3"
        shopt -s nullglob
        files=("$inputs"/*)

        if [ "${#files[@]}" -eq 0 ]; then
            echo "no inputs in $inputs"
            exit 0
        fi

        exec "$fuzzer" "${limits[@]}" -malloc_limit_mb="$malloc_limit" -max_len="$max_len" "${files[@]}"
        ;;
    *)
        echo "usage: see the top of $0" >&2
        exit 2
        ;;
esac
