#!/usr/bin/env bash
# Runs pluginval at its strictest level on one plug-in bundle, the way plug-in
# makers validate their builds: on a virtual display of its own when xvfb-run is
# there, with a scratch HOME so that the plug-in never touches a real user's
# files, and with a fixed random seed so that a run is the same on every machine.
# pluginval's log goes to the work folder and, on a failure, to the output.
#
#   run-pluginval.sh <pluginval> <bundle> <work folder>
set -euo pipefail

pluginval="$1" bundle="$2" work="$3"

rm -rf "$work"
mkdir -p "$work/home" "$work/logs"

if [ ! -e "$bundle" ]; then
    echo "FAIL: no bundle at $bundle: build the plug-in first"
    exit 1
fi

display=()

if command -v xvfb-run >/dev/null 2>&1; then
    display=(xvfb-run -a -s "-screen 0 1280x800x24")
fi

status=0
env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_RUNTIME_DIR HOME="$work/home" \
    "${display[@]}" "$pluginval" --strictness-level 10 --random-seed 1 --timeout-ms 120000 \
    --output-dir "$work/logs" --validate "$bundle" > "$work/output.txt" 2>&1 || status=$?

if [ "$status" -ne 0 ]; then
    cat "$work/output.txt"
    echo "FAIL: pluginval exited with status $status on $bundle (logs in $work/logs)"
    exit 1
fi

tail -n 3 "$work/output.txt"
