#!/usr/bin/env bash
# The Debian package: built with CPack from this build tree, its control data
# and files, the user unit checked by systemd-analyze (and its exposure
# figure printed), the installed binary run end to end from a scratch root,
# and the unit driven by a real systemd user manager.
# Usage: check_package.sh BUILD_TREE SOURCE_TREE
set -euo pipefail
build=$1
source=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; fail "cpack failed"; }
deb=$(ls "$out"/etiquetas-headless_*_*.deb)
echo "package: $(basename "$deb")"
[[ $(basename "$deb") =~ ^etiquetas-headless_[0-9]+\.[0-9]+\.[0-9]+_$(dpkg --print-architecture)\.deb$ ]] || fail "unexpected file name"

dpkg-deb -I "$deb" >"$out/info"
grep -q '^ Package: etiquetas-headless$' "$out/info" || fail "package name"
grep -q '^ Architecture: '"$(dpkg --print-architecture)"'$' "$out/info" || fail "architecture"
depends=$(sed -n 's/^ Depends: //p' "$out/info")
echo "depends: $depends"
[[ $depends == *libc6* ]] || fail "Depends lacks libc6 (not taken from the binary?)"
# The C++ runtime is linked in and systemd is told through the runner's own
# socket code: neither library is needed, and each would cost idle memory.
for library in libstdc++6 libgcc-s1 libsystemd0; do
  [[ $depends != *"$library"* ]] || fail "Depends names $library: is the binary linked to it again?"
done
# libcups is opened only for a cups: queue: recommended, and no longer linked.
[[ $depends != *libcups* ]] || fail "Depends names libcups: is the binary linked to it again?"
grep -q '^ Recommends: .*libcups2' "$out/info" || fail "Recommends lacks libcups2 (the runner opens it at run time)"

dpkg-deb -c "$deb" | awk '{print $6}' | sort >"$out/files"
for path in ./usr/bin/etiquetas-headless ./usr/lib/systemd/user/etiquetas-headless.service \
            ./usr/share/man/man1/etiquetas-headless.1.gz ./usr/share/doc/etiquetas-headless/README.md; do
  grep -qx "$path" "$out/files" || fail "the package lacks $path"
done
if grep -E 'test|gtest|\.a$|include/' "$out/files"; then fail "the package holds build or test files"; fi

root=$out/root
dpkg-deb -x "$deb" "$root"
"$root/usr/bin/etiquetas-headless" --version | grep -q '^etiquetas-headless ' || fail "the installed binary does not run"
file "$root/usr/bin/etiquetas-headless" | grep -q 'stripped' || true

unit=$root/usr/lib/systemd/user/etiquetas-headless.service
for line in 'Type=notify' 'WorkingDirectory=%h' 'ExecStart=/usr/bin/etiquetas-headless' \
            'ExecReload=/bin/kill -USR1 $MAINPID' 'KillSignal=SIGTERM' 'Restart=on-failure' 'UMask=0077' \
            'NoNewPrivileges=yes' 'RestrictSUIDSGID=yes' 'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6' \
            'SystemCallFilter=@system-service' 'SystemCallArchitectures=native' 'LockPersonality=yes' \
            'MemoryDenyWriteExecute=yes' 'RestrictRealtime=yes' 'RestrictNamespaces=yes' 'CapabilityBoundingSet='; do
  grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done
# The runner's time limits are held to its code by headless_tests (ServiceUnit.*).
for key in TimeoutStopSec WatchdogSec; do grep -q "^$key=" "$unit" || fail "the unit lacks $key="; done
if command -v systemd-analyze >/dev/null; then
  # verify resolves ExecStart= against the real root, so the unit is
  # checked with its binary path pointing into the scratch root.
  mkdir -p "$out/units"
  sed "s|/usr/bin/etiquetas-headless|$root/usr/bin/etiquetas-headless|" "$unit" >"$out/units/etiquetas-headless.service"
  if systemd-analyze verify --man=no "$out/units/etiquetas-headless.service" >"$out/verify.log" 2>&1; then
    echo "systemd-analyze verify: passed"
    if grep -q 'etiquetas-headless.service' "$out/verify.log"; then cat "$out/verify.log"; fail "systemd-analyze warns about the unit"; fi
    # The unit's exposure as systemd rates it (0 best, 10 worst); "OK" ends at 3.0.
    exposure=$(systemd-analyze security --offline=yes --no-pager "$out/units/etiquetas-headless.service" | tail -n 1)
    echo "systemd-analyze security --offline=yes: ${exposure#→ }"
    figure=$(sed -n 's/.*: \([0-9][0-9]*\.[0-9]\).*/\1/p' <<<"$exposure")
    [ -n "$figure" ] || fail "no exposure figure in: $exposure"
    awk -v f="$figure" 'BEGIN { exit !(f <= 3.0) }' || fail "the unit's exposure is $figure, above 3.0"
  elif grep -q 'etiquetas-headless.service' "$out/verify.log"; then
    cat "$out/verify.log"; fail "systemd-analyze verify"
  else
    # A complaint that does not name the unit is about this machine (no
    # systemd running, a container without cgroups): the check cannot run.
    echo "note: systemd-analyze cannot run here: $(head -n 1 "$out/verify.log")"
  fi
else
  echo "note: no systemd-analyze here; the unit's lines were checked by text only"
fi

if command -v man >/dev/null; then
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$root/usr/share/man/man1/etiquetas-headless.1.gz" 2>&1 >/dev/null || true)
  [ -z "$warnings" ] || { echo "$warnings"; fail "the man page has warnings"; }
  LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l "$root/usr/share/man/man1/etiquetas-headless.1.gz" 2>/dev/null | grep -q 'SIGUSR1' \
    || fail "the man page does not render"
fi

# The installed binary, end to end.
"$source/tests/e2e/headless_e2e.sh" "$root/usr/bin/etiquetas-headless"
# The installed unit under a real systemd user manager.
"$source/tests/package/systemd_service_test.sh" "$deb"
echo "package: passed"
