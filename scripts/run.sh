#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the Standalone application and
# starts it. Only what the Standalone needs is built: the tests, the
# AddressSanitizer program, the benchmarks, the host test and the VST3 and LV2
# bundles are left for scripts/build.sh and scripts/test.sh, which share the
# build folder (BUILD_DIR, default: build).
#
#   bash scripts/run.sh               build what is missing, then start the app
#   bash scripts/run.sh --build-only  build what is missing, start nothing
#   bash scripts/run.sh --dry-run     configure, then name the target that would
#                                     be built; build and start nothing
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}"
TARGET=KivJotling_Standalone

action=start

case "${1:-}" in
    "") ;;
    --build-only) action=build ;;
    --dry-run) action=dry-run ;;
    *) echo "usage: $0 [--build-only | --dry-run]" >&2; exit 2 ;;
esac

bash "$ROOT/scripts/setup.sh"

export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

# The same configuration as scripts/build.sh, so that the two share one build
# folder; only the build step asks for less.
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="$BUILD_TYPE"

if [ "$action" = dry-run ]; then
    echo "run.sh would build the target: $TARGET"
    exit 0
fi

cmake --build "$BUILD_DIR" --target "$TARGET"

if [ "$action" = build ]; then
    exit 0
fi

exec "$BUILD_DIR/KivJotling_artefacts/$BUILD_TYPE/Standalone/KivJotling"
