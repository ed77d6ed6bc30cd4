#!/usr/bin/env bash
# Copies the built VST3 and LV2 bundles to where Linux hosts look for them.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ARTEFACTS="${BUILD_DIR:-$ROOT/build}/KivJotling_artefacts/${BUILD_TYPE:-RelWithDebInfo}"

mkdir -p "$HOME/.vst3" "$HOME/.lv2"
rm -rf "$HOME/.vst3/KivJotling.vst3" "$HOME/.lv2/KivJotling.lv2"
cp -r "$ARTEFACTS/VST3/KivJotling.vst3" "$HOME/.vst3/"
cp -r "$ARTEFACTS/LV2/KivJotling.lv2" "$HOME/.lv2/"
echo "Installed into $HOME/.vst3 and $HOME/.lv2"
