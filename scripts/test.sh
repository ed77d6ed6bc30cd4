#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"

bash "$ROOT/scripts/build.sh" "$@"

cd "$BUILD_DIR"
jobs="$(nproc)"

# CI keeps pluginval's source beside the checkout; a user's own clone has none.
if ! compgen -G "$ROOT/../shared/tools/pluginval/pluginval-*.tar.gz" >/dev/null; then
    echo "pluginval: no ../shared/tools/pluginval beside the checkout, so the bundles are not validated with it"
fi

# Some tests put real windows on a desktop: give them a virtual one.
if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1920x1080x24" ctest --output-on-failure -j "$jobs"
fi

exec ctest --output-on-failure -j "$jobs"
