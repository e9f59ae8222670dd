#!/usr/bin/env bash
# Sets up, builds and runs every test: natively, then the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

echo "== Linux: build and test"
cmake --preset linux
cmake --build --preset linux
ctest --preset linux

echo "== Fuzz: the line reader, the destination rule and the logo merge"
scripts/fuzz.sh 20

echo "== Windows 32-bit: build the users' program"
cmake --preset windows
cmake --build --preset windows

# One throwaway Wine prefix for the whole run: its first start is the slow part.
export WINEDEBUG=-all
WINEPREFIX=$(mktemp -d /tmp/etiquetas-wine.XXXXXX)
export WINEPREFIX
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX"' EXIT

# Some kernels (and some virtual machines) cannot run 32-bit code at all; there
# the same sources are cross-built for 64-bit Windows and tested under wine64.
if wine --version >/dev/null 2>&1; then
  preset=windows
else
  echo "note: this machine cannot run 32-bit programs; the Windows tests run on the 64-bit build of the same sources"
  preset=windows-x64
  cmake --preset windows-x64
  cmake --build --preset windows-x64
fi
echo "== Windows ($preset): test under Wine"
scripts/wine-run "$([ $preset = windows ] && echo 32 || echo 64)" wineboot --init >/dev/null 2>&1 || true
xvfb-run -a ctest --preset "$preset"
