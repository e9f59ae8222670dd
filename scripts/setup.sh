#!/usr/bin/env bash
# Installs what this project needs on Debian 12, only what is missing.
#   scripts/setup.sh           everything: native build, cross build, Wine, Xvfb
#   scripts/setup.sh --native  just what building and running on Linux needs
set -euo pipefail

sudo=
if [ "$(id -u)" != 0 ]; then sudo=sudo; fi

packages=(cmake make g++ libgtest-dev googletest libbenchmark-dev)
if [ "${1:-}" != --native ]; then
  packages+=(clang libclang-rt-14-dev g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine32:i386 wine64 xvfb xauth)
  # The runner's end-to-end and crash tests, and its .deb: CPack takes the
  # package's dependencies from the binary (dpkg-shlibdeps, file); the user
  # unit is checked by systemd-analyze, the man page by man.
  packages+=(python3 procps dpkg-dev file systemd man-db)
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
