#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and starts the plug-in
# as its Standalone application.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"

bash "$ROOT/scripts/build.sh"

exec "$BUILD_DIR/KivJotling_artefacts/${BUILD_TYPE:-RelWithDebInfo}/Standalone/KivJotling"
