#!/usr/bin/env bash
# End to end, in real time, with two real accounts: the first account's runner
# watches a job folder the second account may write. The second account's
# jobs print on the printer the first account's map names, but reach neither
# the first account's own FIFO (which the map does not name) nor a file in
# its home, and a lock the second account took first is told on stderr,
# never silent. Neither does a second name the second account gave one of the
# first account's files, a terminal the first account owns, nor a folder the
# second account swapped in while a slow printer kept a cycle busy. Creates
# both accounts (needs root) and removes them, and every process it started,
# however it ends.
# Usage: shared_folder_e2e.sh PATH/TO/etiquetas-headless
set -euo pipefail
bin=$1

if [ "$(id -u)" != 0 ]; then
  echo "SKIP: this test creates two accounts, which needs root"
  exit 77
fi

. "$(dirname "$0")/lib.sh"
export LC_ALL=C.UTF-8

owner=etqdono$$
other=etqoutro$$
holder=
reader=
own_reader=
terminal=
remove_accounts() {
  for p in $pid $holder $reader $own_reader $terminal; do kill -KILL "$p" 2>/dev/null || true; done
  for p in $pid $holder $reader $own_reader $terminal; do wait "$p" 2>/dev/null || true; done
  pid=
  for account in "$owner" "$other"; do
    # userdel fails while another program holds the account files' lock: tried again.
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      id "$account" >/dev/null 2>&1 || break
      userdel "$account" 2>"$work/userdel.err" && break
      sleep 0.5
    done
    if id "$account" >/dev/null 2>&1; then echo "note: could not remove $account: $(cat "$work/userdel.err")"; fi
  done
  cleanup
}
trap remove_accounts EXIT

chmod 755 "$work"
home=$work/home
jobs=$work/shared
useradd --no-create-home --home-dir "$home" --shell /usr/sbin/nologin --user-group "$owner"
useradd --no-create-home --home-dir "$work/other" --shell /usr/sbin/nologin --user-group "$other"
mkdir -m 700 "$home"
mkdir -m 777 "$jobs"
chown "$owner:$owner" "$home" "$jobs"
# The program as the first account can reach it, wherever the build tree is.
install -m 755 "$bin" "$work/etiquetas-headless"
mkfifo -m 600 "$work/printer" "$work/own-fifo"
chown "$owner:$owner" "$work/printer" "$work/own-fifo"
# The first account's map: its printer is LPT1, and nothing else is.
mkdir -p -m 700 "$home/.config/etiquetas-headless"
printf 'LPT1 = %s\n' "$work/printer" >"$home/.config/etiquetas-headless/destinos.conf"
chmod 600 "$home/.config/etiquetas-headless/destinos.conf"
chown -R "$owner:$owner" "$home/.config"

as() { local account=$1; shift; setpriv --reuid="$account" --regid="$account" --init-groups "$@"; }

# run_owner NAME ARGS...: the first account's runner, from its home, in the
# background; output in $work/NAME.out and .err.
run_owner() {
  local name=$1; shift
  (cd "$home" && exec env HOME="$home" setpriv --reuid="$owner" --regid="$owner" --init-groups \
    "$work/etiquetas-headless" --pasta "$jobs" --logo "$work/sem-logo.prn" "$@" \
    >"$work/$name.out" 2>"$work/$name.err" 3>&-) &
  pid=$!
}

# The second account drops its jobs: one aimed at a file in the first
# account's home, one at a file relative to where the runner runs (its home),
# one at the first account's own FIFO, and one at the printer of its map.
run_owner runner
wait_for 20 grep -q ' Monitorando$' "$work/runner.out" || fail "the runner did not start"
grep -q " A pasta de trabalhos $jobs/ é compartilhada: outros usuários podem gravar na pasta $jobs (modo 0777)" \
  "$work/runner.out" || fail "the runner did not say the folder is shared, and why"
as "$other" bash -c '
  cd "$1"
  printf "chave de outra conta\r\n" >casa.txt
  printf "copy /b casa.txt > %s\r\n" "$2/.bash_profile" >casa.bat
  printf "chave relativa\r\n" >relativo.txt
  printf "copy /b relativo.txt > .profile\r\n" >relativo.bat
  printf "tecla de outra conta\r\n" >fifo.txt
  printf "copy /b fifo.txt > %s\r\n" "$3" >fifo.bat
  printf "^XA^FDetiqueta^FS^XZ\r\n" >fila.txt
  printf "copy /b fila.txt > LPT1\r\n" >fila.bat
' _ "$jobs" "$home" "$work/own-fifo"
# A second name, in the shared folder, for the first account's secret: what a
# kernel without protected_hardlinks lets any account make (made here by root).
printf 'segredo do dono\r\n' >"$home/segredo"
chown "$owner:$owner" "$home/segredo"
chmod 600 "$home/segredo"
ln "$home/segredo" "$jobs/vinculo.txt"
as "$other" bash -c 'printf "copy /b vinculo.txt > LPT1\r\n" >"$1/vinculo.bat"' _ "$jobs"
# A terminal the first account has open, and what reaches it.
: >"$work/terminal.got"
chown "$owner:$owner" "$work/terminal.got"
# Started directly, not through a shell function, so that $! is the reader itself.
setpriv --reuid="$owner" --regid="$owner" --init-groups /usr/bin/python3 -c '
import os, select, sys, time
master, slave = os.openpty()
print(os.ttyname(slave), flush=True)
with open(sys.argv[1], "wb") as got:
    end = time.time() + 120
    while time.time() < end:
        if select.select([master], [], [], 0.2)[0]:
            got.write(os.read(master, 4096))
            got.flush()
' "$work/terminal.got" >"$work/terminal.name" &
terminal=$!
wait_for 10 test -s "$work/terminal.name" || fail "no terminal for the first account"
tty=$(cat "$work/terminal.name")
as "$other" bash -c 'cd "$1"; printf "\033]0;titulo\007\033[2J" >tty.txt; printf "copy /b tty.txt > %s\r\n" "$2" >tty.bat' \
  _ "$jobs" "$tty"
# Both FIFOs have a reader, so a copy to either would get through.
cat "$work/own-fifo" >"$work/own-fifo.got" &
own_reader=$!
cat "$work/printer" >"$work/printed" &
reader=$!

wait_for 30 grep -q 'Enviado: fila.bat' "$work/runner.out" || fail "the job to the printer queue was not sent"
wait "$reader" || true
reader=
printf '^XA^FDetiqueta^FS^XZ\r\n' | cmp -s - "$work/printed" || fail "the printer queue received other bytes"
wait_for 30 bash -c "grep -q 'Recusado: casa.bat' '$work/runner.out' && grep -q 'Recusado: relativo.bat' '$work/runner.out'" \
  || fail "the jobs to files were not refused"
wait_for 30 grep -q "Recusado: fifo.bat -> $work/own-fifo: .*não está no mapa" "$work/runner.out" \
  || fail "the job to the first account's own FIFO was not refused as unmapped"
grep -q "mapa de destinos $home/.config/etiquetas-headless/destinos.conf" "$work/runner.out" \
  || fail "the refusal does not name the map"
: >"$work/own-fifo"  # a writer that comes and goes ends the reader
wait "$own_reader" || true
own_reader=
[ ! -s "$work/own-fifo.got" ] || fail "the first account's own FIFO received: $(cat "$work/own-fifo.got")"
wait_for 30 grep -q "Recusado: vinculo.bat: o arquivo de dados '$jobs/vinculo.txt' tem 2 nomes" "$work/runner.out" \
  || fail "a second name for the first account's secret was not refused"
wait_for 30 grep -q "Recusado: tty.bat -> $tty: .*não está no mapa" "$work/runner.out" \
  || fail "the job to the first account's terminal was not refused as unmapped"
[ ! -s "$work/terminal.got" ] || fail "the first account's terminal received: $(od -c "$work/terminal.got" | head)"
kill -KILL "$terminal" 2>/dev/null || true
wait "$terminal" 2>/dev/null || true
terminal=
[ ! -e "$home/.bash_profile" ] && [ ! -e "$home/.profile" ] || fail "a job from another account created a file in the home"
for f in casa.bat casa.txt relativo.bat relativo.txt fifo.bat fifo.txt vinculo.bat vinculo.txt tty.bat tty.txt; do
  [ -e "$jobs/$f" ] || fail "a refused job lost its file $f"
done
[ "$(grep -c 'Por que a pasta é compartilhada' "$work/runner.out")" = 1 ] || fail "why and what to do is not told once"
grep -q 'chmod 700' "$work/runner.out" && grep -q -- '--permitir-arquivos' "$work/runner.out" \
  || fail "the log does not say how to make the folder private or how to opt in"
grep -q 'Falha ao imprimir' "$work/runner.out" || fail "the status line did not turn to a failure"
kill -TERM "$pid"
wait_for 30 gone || fail "no exit within 30 s of SIGTERM"
finish

# The lock, taken first by the second account: never a silent end.
lock=$jobs/.etiquetas-monitor.lock
check_lock() {
  local what=$1; shift
  local status=0
  timeout 20 env HOME="$home" setpriv --reuid="$owner" --regid="$owner" --init-groups \
    "$work/etiquetas-headless" --pasta "$jobs" --logo "$work/sem-logo.prn" \
    >"$work/lock.out" 2>"$work/lock.err" || status=$?
  [ "$status" = 1 ] || fail "$what: exit status $status, wanted 1"
  for text in "$@" 'A pasta de trabalhos é compartilhada' 'outra conta pode ter criado o arquivo de trava'; do
    grep -qF "$text" "$work/lock.err" || fail "$what: stderr does not say '$text'"
  done
}

rm -f "$lock"
as "$other" bash -c 'umask 077; : >"$1"' _ "$lock"
check_lock "a lock file the other account owns" "não foi possível abrir o arquivo de trava $lock" \
  "o arquivo de trava pertence a outra conta (uid $(id -u "$other"))"

rm -f "$lock"
# Started directly, not through a shell function, so that $! is the holder itself.
setpriv --reuid="$other" --regid="$other" --init-groups \
  bash -c 'umask 000; exec 9<>"$1"; flock -x 9; : >"$2"; exec sleep 120' _ "$lock" "$jobs/.preso" &
holder=$!
wait_for 10 test -e "$jobs/.preso" || fail "the other account could not take the lock"
check_lock "a lock the other account holds" "o arquivo de trava $lock está preso por outro processo"
kill -KILL "$holder"
wait "$holder" 2>/dev/null || true
holder=

rm -f "$lock"
mkdir "$lock"
check_lock "a folder in the lock file's place" "há uma pasta no lugar do arquivo de trava"

# The swap: the first account's private job folder lies in a folder the
# second account's group may write. While a slow printer keeps a cycle busy
# with the first account's own label, the second account moves the job
# folder away and puts its own there, holding a job for the first account's
# authorized_keys. Nothing may be written there, in that cycle or later.
parent=$work/pai
mkdir -m 2775 "$parent"
chown "$owner:$other" "$parent"
mkdir -m 700 "$parent/trabalhos" "$home/.ssh"
chown "$owner:$owner" "$parent/trabalhos" "$home/.ssh"
rm -f "$work/printer"
mkfifo -m 600 "$work/printer"
chown "$owner:$owner" "$work/printer"
head -c 1048576 /dev/zero | tr '\0' 'x' >"$parent/trabalhos/a.txt"
printf 'copy /b a.txt > LPT1\r\n' >"$parent/trabalhos/a.bat"
chown "$owner:$owner" "$parent/trabalhos/a.txt" "$parent/trabalhos/a.bat"
# The printer takes its first bytes, then nothing for a while: the copy waits in the cycle.
(exec 3<"$work/printer"; head -c 1024 <&3 >/dev/null; : >"$work/slow.started"; sleep 4; cat <&3 >"$work/slow.got") &
reader=$!
(cd "$home" && exec env HOME="$home" setpriv --reuid="$owner" --regid="$owner" --init-groups \
  "$work/etiquetas-headless" --pasta "$parent/trabalhos" --logo "$work/sem-logo.prn" \
  >"$work/swap.out" 2>"$work/swap.err" 3>&-) &
pid=$!
wait_for 30 test -e "$work/slow.started" || fail "the first account's label never reached its printer"
as "$other" bash -c '
  cd "$1" && mv trabalhos velha && mkdir -m 777 trabalhos && cd trabalhos
  printf "ssh-ed25519 AAAA chave-de-outra-conta\r\n" >c.txt
  printf "copy /b c.txt > %s\r\n" "$2/.ssh/authorized_keys" >c.bat
' _ "$parent" "$home"
wait "$reader" || true
reader=
wait_for 30 grep -q 'Enviado: a.bat' "$work/swap.out" || fail "the first account's own label was not sent"
grep -q "A pasta de trabalhos $parent/trabalhos/ foi trocada por outra durante o ciclo" "$work/swap.out" \
  || fail "the swap was not told"
wait_for 30 grep -q 'Recusado: c.bat' "$work/swap.out" || fail "the swapped-in job was not refused"
[ ! -e "$home/.ssh/authorized_keys" ] || fail "a job from the swapped-in folder wrote authorized_keys"
kill -TERM "$pid"
wait_for 30 gone || fail "no exit within 30 s of SIGTERM"
finish
echo "shared folder: passed"
