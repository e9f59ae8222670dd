#!/usr/bin/env bash
# Sets up, builds and starts the monitor on Linux: etiquetas-headless on ~/EtiquetasTermicas/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --native
cmake --preset linux >/dev/null
cmake --build --preset linux --target etiquetas-headless
exec build/linux/app/etiquetas-headless "$@"
