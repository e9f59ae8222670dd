#!/usr/bin/env bash
# End to end, in real time: the options, the quiet log (one line per job and
# purge, nothing while idle), the journal's format, the one-monitor guard, and
# the stop with its drain.
# Usage: headless_e2e.sh PATH/TO/etiquetas-headless
set -euo pipefail
bin=$1
. "$(dirname "$0")/lib.sh"

export HOME=$work/home LC_ALL=C.UTF-8
mkdir -p "$HOME" "$work/out"
jobs=$work/jobs

# Options: help and version in Portuguese, bad values refused with status 2
# before anything is created.
"$bin" --help >"$work/help.out" || fail "--help failed"
grep -q '^Uso: etiquetas-headless' "$work/help.out" || fail "the help is not in Portuguese"
grep -q -- '--pasta' "$work/help.out" && grep -q SIGUSR1 "$work/help.out" || fail "the help misses options or signals"
"$bin" --version | grep -qE '^etiquetas-headless [0-9]+\.[0-9]+\.[0-9]+$' || fail "--version"
touch "$work/a-file"
mkdir "$work/a-folder"
check_refused() {
  local what=$1; shift
  local status=0
  "$bin" "$@" >"$work/refused.out" 2>"$work/refused.err" || status=$?
  [ "$status" = 2 ] || fail "$what: exit status $status, wanted 2"
  [ -s "$work/refused.err" ] && [ ! -s "$work/refused.out" ] || fail "$what: no message on stderr alone"
  [ ! -e "$HOME/EtiquetasTermicas" ] || fail "$what: the default folder was created"
}
check_refused "unknown option" --nada
check_refused "missing value" --pasta
check_refused "job folder that is a file" --pasta "$work/a-file"
check_refused "logo that is a folder" --pasta "$jobs" --logo "$work/a-folder"
[ ! -e "$jobs" ] || fail "a refused start created the job folder"
grep -q 'é uma pasta' "$work/refused.err" || fail "the logo's refusal does not say why"

# A start, then the idle log: the start line, the job folder's judgement and
# "Monitorando", then nothing.
start first --pasta "$jobs" --logo "$work/sem-logo.prn"
wait_for 10 grep -q ' Monitorando$' "$work/first.out" || fail "no cycle ended with Monitorando"
[ -d "$jobs" ] || fail "the job folder was not created"
head -n 1 "$work/first.out" | grep -q "Iniciado etiquetas-headless .*; pasta de trabalhos: $jobs/; logomarca: .*(não encontrada" \
  || fail "no start line naming the version, the folder and the logo"
sleep 6.5  # three idle cycles
[ "$(stat -c %a "$jobs")" = 700 ] || fail "the job folder the runner created is not its user's alone"
grep -q " A pasta de trabalhos $jobs/ é particular: " "$work/first.out" || fail "no line saying the folder is private"
[ "$(wc -l <"$work/first.out")" = 3 ] || fail "the idle log is not silent"

# The one-monitor guard follows the folder, however it is spelt.
ln -s "$jobs" "$work/link"
for spelling in "$jobs" "$work//jobs/" "$work/./jobs" "$work/link"; do
  status=0
  "$bin" --pasta "$spelling" >"$work/second.out" 2>"$work/second.err" || status=$?
  [ "$status" = 1 ] || fail "a second monitor on $spelling: status $status"
  grep -q 'outro monitor' "$work/second.err" || fail "the second monitor did not say why it ends"
  [ ! -s "$work/second.out" ] || fail "the second monitor wrote to stdout"
done
[ "$(stat -c %a "$jobs/.etiquetas-monitor.lock")" = 600 ] || fail "the lock file is not private"

# One job: one line when sent, one when its files go.
drop_job "$jobs" e2e "$work/out/label.prn" '^XA^FO50,50^FDetiqueta^FS^XZ'
wait_for 10 test -f "$work/out/label.prn" || fail "the job was not delivered"
printf '^XA^FO50,50^FDetiqueta^FS^XZ\r\n' | cmp -s - "$work/out/label.prn" || fail "delivered bytes differ"
wait_for 30 bash -c "[ ! -e '$jobs/e2e.bat' ] && [ ! -e '$jobs/e2e.txt' ]" || fail "the job's files were not purged"
wait_for 5 grep -q ' Excluídos os arquivos de e2e.bat$' "$work/first.out" || fail "no purge line"
grep -q " Enviado: e2e.bat -> $work/out/label.prn (30 bytes)$" "$work/first.out" || fail "no line for the sent job"
[ "$(wc -l <"$work/first.out")" = 5 ] || fail "more than one line per sent job and purge"

# A stop right after a job went out waits until its files can be purged.
drop_job "$jobs" drained "$work/out/drained.prn"
wait_for 10 test -f "$work/out/drained.prn" || fail "the second job was not delivered"
kill -TERM "$pid"
wait_for 25 gone || fail "no exit within 25 s of SIGTERM"
finish
[ "$status" = 0 ] || fail "exit status $status after SIGTERM"
[ ! -e "$jobs/drained.bat" ] && [ ! -e "$jobs/drained.txt" ] || fail "the stop left a sent job's files"
[ "$(tail -n 1 "$work/first.out" | cut -d' ' -f3-)" = "Parado" ] || fail "the stop did not end with Parado"
if grep -v -E '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} .' "$work/first.out"; then
  fail "stdout holds lines that are not time-stamped"
fi
[ ! -s "$work/first.err" ] || fail "stderr is not empty"

# --verbose: every status text of every cycle.
start verbose --pasta "$jobs" --verbose
wait_for 10 bash -c "[ \$(grep -c ' Monitorando$' '$work/verbose.out') -ge 2 ]" || fail "verbose: no two cycles"
grep -q ' Excluindo arquivos já impressos\.$' "$work/verbose.out" || fail "verbose: no purge status"
grep -q ' Carregando arquivos\.$' "$work/verbose.out" || fail "verbose: no listing status"
kill -TERM "$pid"; wait_for 10 gone || fail "verbose: no exit"; finish

# Under systemd: a priority prefix and no time stamp; failures at <3>.
touch "$work/journal.out"
JOURNAL_STREAM=$(stat -c '%d:%i' "$work/journal.out")
export JOURNAL_STREAM
"$bin" --pasta "$jobs" >>"$work/journal.out" 2>"$work/journal.err" &
pid=$!
unset JOURNAL_STREAM
wait_for 10 grep -q '^<6>Monitorando$' "$work/journal.out" || fail "journal: no <6>Monitorando"
: >"$jobs/vazio.bat"  # an empty batch file fails its job, every cycle
printf 'x\r\n' >"$jobs/vazio.txt"
wait_for 10 grep -q '^<3>Falha ao imprimir vazio.bat' "$work/journal.out" || fail "journal: the failed job is not at <3>"
sleep 5  # more cycles, which try it again
[ "$(grep -c '^<3>Falha ao imprimir vazio.bat:' "$work/journal.out")" = 1 ] || fail "journal: the failed job is told more than once"
kill -TERM "$pid"; wait_for 10 gone || fail "journal: no exit"; finish
grep -v -q -E '^<[36]>' "$work/journal.out" && fail "journal: a line without its priority"
tail -n 1 "$work/journal.out" | grep -qx '<6>Parado' || fail "journal: no final <6>Parado"

echo "headless end-to-end: passed"
