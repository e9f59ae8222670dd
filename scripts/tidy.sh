#!/usr/bin/env bash
# clang-tidy over the project's own sources (programs, libraries, tests and
# benchmarks) with the checks in .clang-tidy, using the compile commands of the
# linux build tree (cmake --preset linux exports them). Any finding fails.
#   scripts/tidy.sh            every source the linux build compiles
#   scripts/tidy.sh FILE...    just these
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=build/linux
if [ ! -f $build/compile_commands.json ]; then
  echo "tidy: no $build/compile_commands.json; run cmake --preset linux first" >&2
  exit 2
fi

# The test build compiles the pipeline twice (with and without sanitizers):
# one command per file is enough, and halves the run.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$build/compile_commands.json" "$work/compile_commands.json" "$root" <<'PY'
import json, os, sys
source, target, root = sys.argv[1:]
seen, kept = set(), []
for entry in json.load(open(source)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if path.startswith(root + "/") and "/build/" not in path[len(root):] and path not in seen:
        seen.add(path)
        kept.append(entry)
json.dump(kept, open(target, "w"), indent=1)
PY

if [ $# -gt 0 ]; then
  printf '%s\n' "$@" >"$work/files"
else
  python3 -c 'import json, sys; print("\n".join(e["file"] for e in json.load(open(sys.argv[1]))))' \
    "$work/compile_commands.json" >"$work/files"
fi
echo "tidy: $(wc -l <"$work/files") files"
# Two at a time: the machines that run this have few cores.
xargs -P 2 -n 1 clang-tidy-14 --quiet -p "$work" <"$work/files"
echo "tidy: no findings"
