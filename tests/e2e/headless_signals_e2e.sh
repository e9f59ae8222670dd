#!/usr/bin/env bash
# End to end, in real time, the runner's signals: a second stop ends it at once
# even inside a blocked write to a printer pipe; a stop with 300 jobs queued
# waits for one job, not the queue; SIGPIPE (a printer pipe or stdout whose
# reader quits) kills nothing; SIGHUP stops with the drain; SIGUSR1 gets a
# stalled runner going again.
# Usage: headless_signals_e2e.sh PATH/TO/etiquetas-headless
set -euo pipefail
bin=$1
. "$(dirname "$0")/lib.sh"

export LC_ALL=C.UTF-8
mkdir -p "$work/out"
jobs=$work/jobs
mkdir -p "$jobs"

# 1. A printer pipe that never reads: the copy blocks once the pipe is full.
mkfifo "$work/out/printer"
exec 3<>"$work/out/printer"  # holds a reader that never reads
head -c 1048576 /dev/zero | tr '\0' 'x' >"$work/big.txt"
drop_job "$jobs" big "$work/out/printer" "$(cat "$work/big.txt")"
start blocked --pasta "$jobs" --verbose
wait_for 10 grep -q ' Imprimindo arquivos\.$' "$work/blocked.out" || fail "the blocked job was not taken"
sleep 1
kill -TERM "$pid"
sleep 1
kill -0 "$pid" 2>/dev/null || fail "the first signal did not wait for the job in hand"
kill -INT "$pid"
wait_for 2 gone || fail "a second signal did not end a runner blocked in a write"
finish
[ "$status" = 0 ] || fail "exit status $status after two signals"
tail -n 1 "$work/blocked.out" | grep -q 'Encerrado por um segundo sinal' || fail "no farewell line"
[ -e "$jobs/big.bat" ] && [ -e "$jobs/big.txt" ] || fail "the unsent job lost its files"
exec 3>&-
rm -f "$jobs"/big.* "$work/out/printer"

# 2. 300 jobs queued: a stop ends after the job in hand.
for i in $(seq -w 1 300); do drop_job "$jobs" "q$i" "$work/out/q$i.prn"; done
start queue --pasta "$jobs"
wait_for 10 bash -c "ls '$work/out' | grep -q prn" || fail "the queue did not start"
sleep 0.5
kill -TERM "$pid"
sent_at_signal=$(ls "$work/out" | grep -c prn)
wait_for 25 gone || fail "no exit within 25 s of SIGTERM with a queue"
finish
[ "$status" = 0 ] || fail "exit status $status after SIGTERM with a queue"
sent=$(ls "$work/out" | grep -c prn)
[ "$sent" -le $((sent_at_signal + 1)) ] || fail "$sent jobs sent, $sent_at_signal when the signal came: the stop waited for the queue"
[ "$sent" -lt 300 ] || fail "the whole queue went out"
[ "$(ls "$jobs" | grep -c '\.bat$')" = $((300 - sent)) ] || fail "the drain did not purge exactly the sent jobs"
tail -n 1 "$work/queue.out" | grep -q ' Parado$' || fail "the queue's stop did not end with Parado"
rm -f "$jobs"/q* "$work"/out/q*

# 3. A printer pipe whose reader quits mid-job: a failed copy, retried later.
mkfifo "$work/out/quitter"
exec 3<>"$work/out/quitter"  # a reader, so the runner's open succeeds
drop_job "$jobs" cut "$work/out/quitter" "$(cat "$work/big.txt")"
start sigpipe --pasta "$jobs" --verbose
wait_for 10 grep -q ' Imprimindo arquivos\.$' "$work/sigpipe.out" || fail "the pipe job was not taken"
sleep 0.5
exec 3>&-                    # the reader quits with the pipe full
wait_for 10 grep -q 'Falha ao copiar' "$work/sigpipe.out" || fail "no failure logged for a closed pipe"
kill -0 "$pid" 2>/dev/null || fail "a printer pipe whose reader quit killed the runner"
cat "$work/out/quitter" >"$work/received" &
reader=$!
wait_for 15 bash -c "[ -e '$jobs/cut.bat' ] && grep -q 'Enviado: cut.bat' '$work/sigpipe.out'" || fail "the job was not sent again to a reader"
wait "$reader"
cmp -s "$work/received" <(cat "$work/big.txt"; printf '\r\n') || fail "the retried job's bytes differ"
kill -TERM "$pid"; wait_for 25 gone || fail "no exit after the pipe test"; finish
rm -f "$work/out/quitter"

# ...and stdout piped to a reader that quits at once.
( "$bin" --pasta "$jobs" --verbose 3>&- | head -n 1 >/dev/null ) &
piped=$!
sleep 1
runner=$(pgrep -n -f -- "--pasta $jobs --verbose" || true)
[ -n "$runner" ] || fail "the runner writing to a closed pipe is gone"
drop_job "$jobs" piped "$work/out/piped.prn"
wait_for 10 test -f "$work/out/piped.prn" || fail "a runner whose stdout reader quit stopped sending"
kill -TERM "$runner"
wait_for 25 bash -c "! kill -0 $runner 2>/dev/null" || fail "no exit after the closed stdout"
wait "$piped"

# 4. SIGHUP stops like SIGTERM, with the drain.
start hangup --pasta "$jobs"
wait_for 10 grep -q ' Monitorando$' "$work/hangup.out" || fail "SIGHUP run: no cycle"
drop_job "$jobs" hup "$work/out/hup.prn"
wait_for 10 test -f "$work/out/hup.prn" || fail "SIGHUP run: no delivery"
kill -HUP "$pid"
wait_for 25 gone || fail "no exit after SIGHUP"
finish
[ "$status" = 0 ] || fail "exit status $status after SIGHUP"
[ ! -e "$jobs/hup.bat" ] && [ ! -e "$jobs/hup.txt" ] || fail "SIGHUP left a sent job's files (no drain)"
tail -n 1 "$work/hangup.out" | grep -q ' Parado$' || fail "SIGHUP did not end with Parado"

# 5. SIGUSR1: a stall (with the logo present, a job whose data file is
# missing) is stopped and resumed.
printf 'LOGO' >"$work/logo.prn"
printf 'copy /b stall.txt > %s\r\n' "$work/out/stall.prn" >"$jobs/stall.bat"
start usr1 --pasta "$jobs" --logo "$work/logo.prn"
wait_for 10 grep -q 'Processamento interrompido no arquivo stall.bat' "$work/usr1.out" || fail "no stall"
printf 'x\r\n' >"$jobs/stall.txt"
sleep 3
[ ! -e "$work/out/stall.prn" ] || fail "a stalled runner went on without a resume"
kill -USR1 "$pid"
wait_for 10 test -f "$work/out/stall.prn" || fail "SIGUSR1 did not resume the stalled runner"
# The destination map is read again on the way; its line is not what this checks.
texts "$work/usr1.out" | grep -v '^Relido o mapa de destinos' | grep -A2 -x 'Interrompendo e reiniciando o processamento (SIGUSR1).' | tr '\n' '|' \
  | grep -q '^Interrompendo e reiniciando o processamento (SIGUSR1).|Parado|Monitorando|' || fail "SIGUSR1: no Parado then Monitorando"
kill -TERM "$pid"; wait_for 25 gone || fail "no exit after SIGUSR1"; finish
[ "$status" = 0 ] || fail "exit status $status after the SIGUSR1 run"

echo "headless signals end-to-end: passed"
