#!/usr/bin/env bash
# Checks the Windows download that the package target made in a build tree:
# its name, that it holds just the stripped program and LEIA-ME.txt, that the
# text says what a user needs, and that the MSI beside it is a per-user package
# of the same two files.  Usage: scripts/check-package.sh build/windows
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
version=$(sed -n 's/^project(EtiquetasTermicas VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=EtiquetasTermicas-$version-win32
program=KorvelEspecificoServicoImpressorasTermicas.exe
zip=$(cd "$build" && pwd)/$name.zip
fail() { echo "check-package: $zip: $*" >&2; exit 1; }

[ -f "$zip" ] || fail "missing"
listing=$(cmake -E tar tf "$zip" | grep -v '/$' | sort)
expected=$(printf '%s\n' "$name/$program" "$name/LEIA-ME.txt" | sort)
[ "$listing" = "$expected" ] || fail "holds"$'\n'"$listing"$'\n'"instead of"$'\n'"$expected"

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
(cd "$unpacked" && cmake -E tar xf "$zip")
exe=$unpacked/$name/$program
readme=$unpacked/$name/LEIA-ME.txt

# Stripped: no symbol table and no debugging sections.
i686-w64-mingw32-nm "$exe" 2>&1 | grep -q 'no symbols' || fail "$program still has its symbols"
if i686-w64-mingw32-objdump -h "$exe" | grep -q '\.debug'; then fail "$program has debugging sections"; fi
i686-w64-mingw32-objdump -f "$exe" | grep -q 'pei-i386' || fail "$program is not a 32-bit Windows program"

# UTF-8 with a byte order mark and CR LF line ends, for Notepad on any Windows.
[ "$(head -c 3 "$readme" | od -An -tx1 | tr -d ' ')" = efbbbf ] || fail "LEIA-ME.txt has no UTF-8 byte order mark"
if grep -q $'[^\r]$' "$readme"; then fail "LEIA-ME.txt has lines without CR LF"; fi
for needed in "C:\\EtiquetasTermicas\\" Logomarca.prn "%LOCALAPPDATA%\\EtiquetasTermicas\\" \
              "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run" "$program" "versão $version"; do
  grep -qF "$needed" "$readme" || fail "LEIA-ME.txt does not mention $needed"
done
for needed in "msiexec /i" "%LOCALAPPDATA%\\Programs\\EtiquetasTermicas\\" "impressora:" "Destinos" "Generic / Text Only"; do
  grep -qF "$needed" "$readme" || fail "LEIA-ME.txt does not mention $needed"
done

# The MSI: for 32-bit Windows, per user (no ALLUSERS, and no elevation asked
# for: word count 2 | 8), this version, and the very files of the ZIP.
msi=$(cd "$build" && pwd)/$name.msi
[ -f "$msi" ] || fail "$name.msi is missing beside it"
suminfo=$(msiinfo suminfo "$msi")
grep -q '^Template: Intel;' <<<"$suminfo" || fail "$name.msi is not a package for 32-bit Windows: $suminfo"
grep -q '^Source: 10 ' <<<"$suminfo" || fail "$name.msi is not a per-user package: $suminfo"
# msiinfo ends its lines in CR LF.
properties=$(msiinfo export "$msi" Property | tr -d '\r')
grep -q "^ProductVersion"$'\t'"$version\$" <<<"$properties" || fail "$name.msi is not version $version"
if grep -q '^ALLUSERS' <<<"$properties"; then fail "$name.msi installs for all users"; fi
msiextract -C "$unpacked/msi" "$msi" >/dev/null
for file in "$program" LEIA-ME.txt; do
  cmp -s "$unpacked/msi/Programs/EtiquetasTermicas/$file" "$unpacked/$name/$file" ||
    fail "$name.msi does not hold the ZIP's $file in Programs\\EtiquetasTermicas"
done
echo "check-package: $name.zip holds the stripped $program and LEIA-ME.txt; $name.msi installs them for the user"
