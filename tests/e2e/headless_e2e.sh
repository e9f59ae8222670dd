#!/usr/bin/env bash
# End to end, in real time: etiquetas-headless delivers a dropped job, keeps a
# second monitor out, purges the job's files, drains on SIGTERM before it
# exits, and gives the drain up on a second signal.
# Usage: headless_e2e.sh PATH/TO/etiquetas-headless
set -euo pipefail
bin=$1
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; echo "--- stdout"; cat "$work/stdout" || true; echo "--- stderr"; cat "$work/stderr" || true; exit 1; }

# wait_for SECONDS COMMAND...: polls until the command succeeds.
wait_for() {
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq "$limit"); do "$@" && return 0; sleep 0.1; done
  return 1
}

export HOME=$work/home
mkdir -p "$HOME" "$work/out"
jobs=$HOME/EtiquetasTermicas

"$bin" >"$work/stdout" 2>"$work/stderr" &
pid=$!

wait_for 10 grep -q ' Monitorando$' "$work/stdout" || fail "no cycle ended with Monitorando"
[ -d "$jobs" ] || fail "the job folder was not created"

if "$bin" >"$work/second.out" 2>"$work/second.err"; then fail "a second monitor started"; fi
grep -q 'outro monitor' "$work/second.err" || fail "the second monitor did not say why it ends"
[ ! -s "$work/second.out" ] || fail "the second monitor wrote to stdout"

printf '^XA^FO50,50^FDetiqueta^FS^XZ\r\n' >"$jobs/e2e.txt"
printf 'copy /b e2e.txt > %s\r\n' "$work/out/label.prn" >"$jobs/e2e.bat"

wait_for 10 test -f "$work/out/label.prn" || fail "the job was not delivered"
printf '^XA^FO50,50^FDetiqueta^FS^XZ\r\n' | cmp -s - "$work/out/label.prn" || fail "delivered bytes differ"
wait_for 30 bash -c "[ ! -e '$jobs/e2e.bat' ] && [ ! -e '$jobs/e2e.txt' ]" || fail "the job's files were not purged"

# drop_job NAME: a job whose destination is out/NAME.prn.
drop_job() {
  printf '^XA^FD%s^FS^XZ\r\n' "$1" >"$jobs/$1.txt"
  printf 'copy /b %s.txt > %s\r\n' "$1" "$work/out/$1.prn" >"$jobs/$1.bat"
}

# A stop right after a job went out waits until its files can be purged.
drop_job drained
wait_for 10 test -f "$work/out/drained.prn" || fail "the second job was not delivered"
kill -TERM "$pid"
status=0
wait_for 25 bash -c "! kill -0 $pid 2>/dev/null" || fail "no exit within 25 s of SIGTERM"
wait "$pid" || status=$?
pid=
[ "$status" = 0 ] || fail "exit status $status after SIGTERM"
[ ! -e "$jobs/drained.bat" ] && [ ! -e "$jobs/drained.txt" ] || fail "the stop left a sent job's files"
[ "$(tail -n 1 "$work/stdout" | cut -d' ' -f3-)" = "Parado" ] || fail "the stop did not end with Parado"
grep -q ' Imprimindo arquivos\.$' "$work/stdout" || fail "no printing status"
grep -q ' Excluindo arquivos já impressos\.$' "$work/stdout" || fail "no purge status"
if grep -v -E '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} .' "$work/stdout"; then
  fail "stdout holds lines that are not time-stamped status texts"
fi
# A second signal during the drain ends the runner at once; the files stay.
"$bin" >"$work/stdout2" 2>"$work/stderr2" &
pid=$!
wait_for 10 grep -q ' Monitorando$' "$work/stdout2" || fail "the restarted monitor did not run"
drop_job abandoned
wait_for 10 test -f "$work/out/abandoned.prn" || fail "the third job was not delivered"
kill -TERM "$pid"
sleep 0.5
kill -INT "$pid"
wait_for 3 bash -c "! kill -0 $pid 2>/dev/null" || fail "a second signal did not end the drain at once"
status=0
wait "$pid" || status=$?
pid=
[ "$status" = 0 ] || fail "exit status $status after the second signal"
[ -e "$jobs/abandoned.bat" ] && [ -e "$jobs/abandoned.txt" ] || fail "the abandoned drain deleted files"

echo "headless end-to-end: passed"
