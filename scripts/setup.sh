#!/usr/bin/env bash
# Installs what this project needs on Debian 12, only what is missing.
#   scripts/setup.sh           everything: native build, cross build, Wine, Xvfb
#   scripts/setup.sh --native  just what building and running on Linux needs
#
# On a kernel that cannot run 32-bit x86 programs, the full setup also (as root
# only) registers qemu's i386 user-mode emulator with the kernel's binfmt_misc,
# so that 32-bit Wine, and with it the shipped 32-bit program, runs there too;
# see register_i386_emulator below.
set -euo pipefail

sudo=
if [ "$(id -u)" != 0 ]; then sudo=sudo; fi

# clang-tidy: scripts/tidy.sh, over the native build.
# libcups: the runner's CUPS queues; acl: setfacl for the job folder
# judgement's cases with access-list entries (pipeline_tests).
packages=(cmake make g++ libgtest-dev googletest libbenchmark-dev clang-tidy python3 libcups2-dev acl)
if [ "${1:-}" != --native ]; then
  # fonts-wine: Wine's own faces (MS Sans Serif, Tahoma, Marlett for the title
  # bar's glyphs); a Recommends of Wine's, so --no-install-recommends skips it.
  # qemu-user-static: the i386 emulator for kernels without 32-bit support.
  # clang: the fuzz targets (libFuzzer's runtime is in libclang-rt-14-dev).
  packages+=(g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine32:i386 wine64 fonts-wine xvfb xauth
             qemu-user-static clang libclang-rt-14-dev)
  # The runner's end-to-end and crash tests, and its .deb: CPack takes the
  # package's dependencies from the binary (dpkg-shlibdeps, file); the user
  # unit is checked by systemd-analyze, the man page by man.
  packages+=(python3 procps dpkg-dev file systemd man-db)
  # gdb: scripts/emulated-smoke.sh reads the cores of 32-bit Wine under qemu.
  packages+=(gdb)
  # The runner's printers under test: a private cupsd with a raw queue, and
  # the user manager of systemd that runs the installed unit.
  packages+=(cups-daemon cups-client cups-ipp-utils dbus-user-session)
  # cups: the scheduler's socket backend and its gziptoany filter, without
  # which a raw job is never handed to a device.
  packages+=(cups)
  # The Windows program's MSI: wixl builds it, msitools' msiinfo and
  # msiextract check it; libcups2 is what Wine's 64-bit spooler loads (with
  # dlopen) to reach the private cupsd of the installed-printer test.
  # 32-bit Wine's spooler loads the 32-bit libcups, where the suites run on the
  # 32-bit build (a kernel that runs 32-bit programs itself).
  packages+=(wixl msitools libcups2 libcups2:i386)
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

# Some kernels (and virtual machines) are built without 32-bit x86 support: a
# 32-bit program fails with "Exec format error". qemu-user-static runs such
# programs once binfmt_misc hands it every i386 ELF file; Debian registers that
# entry only on hosts of other architectures, never on amd64. The entry lasts
# until the next boot and affects every 32-bit program on the machine, which
# is why it is made only where the kernel cannot run them itself.
register_i386_emulator() {
  local binfmt=/proc/sys/fs/binfmt_misc
  local wine32=/usr/lib/wine/wine
  [ -e "$binfmt/qemu-i386" ] && return 0
  [ -x "$wine32" ] || return 0
  if "$wine32" --version >/dev/null 2>&1; then return 0; fi
  if [ "$(id -u)" != 0 ]; then
    echo "setup: note: this kernel cannot run 32-bit programs; run scripts/setup.sh as root to register" \
         "qemu-i386-static with binfmt_misc, or the 32-bit program's smoke test is skipped"
    return 0
  fi
  echo "setup: this kernel cannot run 32-bit programs: registering /usr/bin/qemu-i386-static for i386 ELF" \
       "files with binfmt_misc ($binfmt/qemu-i386), until the next boot"
  if [ ! -e "$binfmt/register" ]; then
    mount -t binfmt_misc binfmt_misc "$binfmt"
  fi
  # Magic and mask of an i386 executable or shared object (e_ident, e_type,
  # e_machine = 3). F: the kernel opens the emulator now, so it also serves
  # programs started inside containers and chroots.
  printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F' \
    > "$binfmt/register"
}
if [ "${1:-}" != --native ]; then
  register_i386_emulator
fi
