#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"

bash "$ROOT/scripts/build.sh" "$@"

cd "$BUILD_DIR"
jobs="$(nproc)"

# Some tests put real windows on a desktop: give them a virtual one.
if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1920x1080x24" ctest --output-on-failure -j "$jobs"
fi

exec ctest --output-on-failure -j "$jobs"
