#!/usr/bin/env bash
# Checks that the run command (scripts/run.sh) builds only what the Standalone
# needs. It configures a fresh build folder (the first argument) through the
# run command itself (run.sh --dry-run, which names the target it would build),
# asks CMake which targets building that target builds, and fails when one of
# the test, sanitizer, fuzz, benchmark or host test programs, or the VST3 or
# LV2 bundle, is among them. Nothing is compiled.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
WORK="${1:?usage: $0 <build folder to use and remove>}"

rm -rf "$WORK"
trap 'rm -rf "$WORK"' EXIT

# Ask the configure step for CMake's code model, which holds each target's dependencies.
mkdir -p "$WORK/.cmake/api/v1/query"
touch "$WORK/.cmake/api/v1/query/codemodel-v2"

if ! plan="$(BUILD_DIR="$WORK" bash "$ROOT/scripts/run.sh" --dry-run 2>&1)"; then
    echo "$plan"
    echo "FAIL: run.sh --dry-run failed"
    exit 1
fi

target="$(sed -n 's/^run.sh would build the target: //p' <<<"$plan")"

if [ -z "$target" ]; then
    echo "$plan"
    echo "FAIL: run.sh --dry-run named no target"
    exit 1
fi

targets="$(cmake -DBUILD_DIR="$WORK" -DTARGET="$target" -P "$ROOT/tests/RunBuildTargets.cmake" 2>&1)"

wanted=(KivJotling_Standalone KivJotlingCore)
unwanted=(KivJotlingTests KivJotlingAsanTests KivJotlingBenchmarks KivJotlingHostTest
          KivJotlingShareSyncWorker KivJotling_VST3 KivJotling_LV2)

# Targets that only some machines have: the fuzz targets need clang, pluginval
# its source beside the checkout.
for name in KivJotlingFuzzers pluginval; do
    if grep -qx -- "-- all: $name" <<<"$targets"; then
        unwanted+=("$name")
    fi
done

status=0

echo "The run command builds $target, that is:"
grep "builds: " <<<"$targets" || true

for name in "${wanted[@]}" "${unwanted[@]}"; do
    # The names looked for must be targets of the whole build, or the check would pass by mistake.
    if ! grep -qx -- "-- all: $name" <<<"$targets"; then
        echo "FAIL: the build has no target $name: the names this check looks for are out of date"
        status=1
    fi
done

for name in "${wanted[@]}"; do
    if ! grep -qx -- "-- builds: $name" <<<"$targets"; then
        echo "FAIL: the run command does not build $name"
        status=1
    fi
done

for name in "${unwanted[@]}"; do
    if grep -qx -- "-- builds: $name" <<<"$targets"; then
        echo "FAIL: the run command builds $name"
        status=1
    fi
done

exit "$status"
