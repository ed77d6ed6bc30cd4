#!/usr/bin/env bash
# Installs the Debian packages the build needs and fetches the JUCE 8 source
# tree into third_party/juce (git-ignored). Safe to run again: each step is
# skipped when its result is already there.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JUCE_DIR="$ROOT/third_party/juce"
JUCE_VERSION="8.0.6+ds-2"

PACKAGES=(
    build-essential cmake pkgconf dpkg-dev xz-utils ca-certificates
    libasound2-dev libfreetype-dev libfontconfig-dev
    libx11-dev libxrandr-dev libxinerama-dev libxext-dev libxcursor-dev
    libpng-dev libjpeg-dev libgif-dev zlib1g-dev libssl-dev openssl fonts-dejavu-core
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    xvfb xauth x11-utils x11-apps ccache
    clang libclang-rt-14-dev
)

as_root()
{
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -f "$JUCE_DIR/CMakeLists.txt" ]; then
    exit 0
fi

# A private apt configuration for trixie's source packages: the system's own
# sources and lists stay untouched.
WORK="$ROOT/third_party/.apt"
rm -rf "$WORK"
mkdir -p "$WORK/lists/partial" "$WORK/cache/archives/partial" "$WORK/src"

MIRROR="$(sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n1 | awk '{print $1}')"
MIRROR="${MIRROR:-http://deb.debian.org/debian}"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $MIRROR trixie main" > "$WORK/sources.list"

APT_OPTS=(
    -o "Dir::Etc::SourceList=$WORK/sources.list"
    -o "Dir::Etc::SourceParts=/dev/null"
    -o "Dir::State::Lists=$WORK/lists"
    -o "Dir::Cache=$WORK/cache"
    -o "APT::Sandbox::User=root"
)

apt-get "${APT_OPTS[@]}" update -qq

cd "$WORK/src"
if ! apt-get "${APT_OPTS[@]}" source -qq "juce=$JUCE_VERSION"; then
    latest="$(apt-cache "${APT_OPTS[@]}" showsrc juce 2>/dev/null | sed -n 's/^Version:[[:space:]]*//p' | grep '^8\.0\.' | sort -V | tail -n1)"
    if [ -z "$latest" ]; then
        echo "error: no JUCE 8.0.x source package is offered by trixie" >&2
        exit 1
    fi
    echo "warning: juce $JUCE_VERSION is no longer offered; falling back to juce $latest" >&2
    apt-get "${APT_OPTS[@]}" source -qq "juce=$latest"
fi

src="$(find "$WORK/src" -mindepth 1 -maxdepth 1 -type d -name 'juce-*' | head -n1)"
mkdir -p "$(dirname "$JUCE_DIR")"
rm -rf "$JUCE_DIR"
mv "$src" "$JUCE_DIR"
rm -rf "$WORK"
echo "JUCE source ready in $JUCE_DIR"
