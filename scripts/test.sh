#!/usr/bin/env bash
# Sets up, builds and runs every test: natively, then the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

echo "== Format: the sources as .clang-format wants them"
scripts/format.sh --check

echo "== Linux: build and test"
cmake --preset linux
cmake --build --preset linux
ctest --preset linux
echo "== clang-tidy over the native build's sources"
scripts/tidy.sh

echo "== Fuzz: the line reader, the destination rule and the logo merge"
scripts/fuzz.sh 20

echo "== Windows 32-bit: build the users' program and its download"
cmake --preset windows
cmake --build --preset windows
cmake --build --preset windows --target package
scripts/check-package.sh build/windows

# How this machine runs 32-bit x86 code: natively, only through qemu's
# emulator (the binfmt_misc entry scripts/setup.sh registers where the kernel
# cannot), or not at all. Through the emulator 32-bit Wine works but every
# 32-bit process start takes minutes, so there the suites run on the 64-bit
# build of the same sources and the 32-bit program gets one smoke test.
if [ "$(head -n 1 /proc/sys/fs/binfmt_misc/qemu-i386 2>/dev/null)" = enabled ]; then
  i386=emulated
elif /usr/lib/wine/wine --version >/dev/null 2>&1; then
  i386=native
else
  i386=none
fi

# Throwaway Wine prefixes for the whole run: a prefix's first start is the slow part.
export WINEDEBUG=-all
prefixes=()
cleanup() {
  local prefix
  for prefix in "${prefixes[@]}"; do
    WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
    rm -rf "$prefix"
  done
}
trap cleanup EXIT
# Points WINEPREFIX at a new empty prefix, removed when the run ends.
new_prefix() {
  WINEPREFIX=$(mktemp -d "/tmp/etiquetas-wine$1.XXXXXX")
  export WINEPREFIX
  prefixes+=("$WINEPREFIX")
}

if [ $i386 = native ]; then
  preset=windows
else
  how=$([ $i386 = emulated ] && echo "only through qemu's emulator" || echo "not at all")
  echo "note: this machine runs 32-bit programs $how; the Windows suites run on the 64-bit build of the same sources"
  preset=windows-x64
  cmake --preset windows-x64
  cmake --build --preset windows-x64
fi
echo "== Windows ($preset): test under Wine"
bits=$([ $preset = windows ] && echo 32 || echo 64)
started=$(date +%s)
new_prefix $bits
scripts/wine-run $bits wineboot --init >/dev/null 2>&1 || true
# Made without a display: until its last process is gone, a program started
# in the virtual display would join that display-less desktop and could make
# no window.
wineserver -w
echo "Wine prefix made in $(( $(date +%s) - started )) s"
if [ $i386 = emulated ]; then
  # The 32-bit smoke test gets a prefix of its own, untouched by the suites.
  # A copy of the fresh one: the prefix holds the 32-bit half of Windows too,
  # and making it again would run its 32-bit setup through the emulator again.
  suites_prefix=$WINEPREFIX
  new_prefix 32
  smoke_prefix=$WINEPREFIX
  cp -a "$suites_prefix/." "$smoke_prefix/"
  export WINEPREFIX=$suites_prefix
fi
xvfb-run -a ctest --preset "$preset"

# On the native path the suites above already ran the smoke test.
case $i386 in
  emulated)
    echo "== Windows 32-bit: the shipped program's smoke test under emulated 32-bit Wine (a few minutes a try)"
    started=$(date +%s)
    scripts/emulated-smoke.sh "$smoke_prefix"
    echo "32-bit smoke test took $(( $(date +%s) - started )) s"
    ;;
  none)
    echo "note: this machine cannot run 32-bit programs at all (run scripts/setup.sh as root to register" \
         "qemu's emulator); the shipped 32-bit program's smoke test is skipped"
    ;;
esac
