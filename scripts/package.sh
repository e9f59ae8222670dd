#!/usr/bin/env bash
# Builds the Linux package, etiquetas-headless_<version>_<arch>.deb, from the
# linux preset's build tree into build/linux/.
#   sudo apt install ./build/linux/etiquetas-headless_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset linux >/dev/null
cmake --build --preset linux --target etiquetas-headless headless_man_page
(cd build/linux && cpack -G DEB)
ls build/linux/etiquetas-headless_*.deb
