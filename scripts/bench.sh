#!/usr/bin/env bash
# Builds and runs the benchmarks, then measures the real headless runner end to
# end, each figure beside its reference measured in the same run and its target.
#   scripts/bench.sh             everything (about 6 minutes)
#   BENCH_FILTER=Merge scripts/bench.sh   also every benchmark matching a regex
#   BENCH_E2E=0 / BENCH_MICRO=0  leave out the end-to-end part / the benchmarks
#   BENCH_GIB=0                  leave out the 1 GiB job (3 GiB of disk)
#   BENCH_IDLE_SECONDS=60        how long the idle runner is watched
#   BENCH_BATCH_JOBS=200         how many small jobs are dropped at once
#   BENCH_BUILD=0                use the programs already built
# Figures only: nothing here passes or fails on a figure. Run it on a machine
# as quiet as it gets (the load is printed with the results).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
if [ "${BENCH_BUILD:-1}" != 0 ]; then
  scripts/setup.sh --native
  echo "== Build (linux preset: the benchmarks and the runner, without sanitizers)"
  cmake --preset linux >/dev/null
  cmake --build --preset linux --target etiquetas_bench etiquetas-headless >/dev/null
fi
bin=$root/build/linux/app/etiquetas-headless
benchbin=$root/build/linux/bench/etiquetas_bench

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }

# Merge + copy of 64 MiB with the logo, each beside its reference in the same
# program run: to a printer (a FIFO drained by a reader) beside `cat data >
# fifo`, and to a new file (written, flushed, named) beside `dd bs=1M
# conv=fdatasync`. Medians of 5 repetitions, in wall-clock time.
fifo_ms= cat_ms= file_ms= dd_ms=
if [ "${BENCH_MICRO:-1}" != 0 ]; then
  echo "== Benchmarks: merge+copy of 64 MiB with the logo, beside cat and dd (5 repetitions each)"
  json=$(mktemp "${TMPDIR:-/tmp}/etiquetas-bench.XXXXXX.json")
  "$benchbin" --benchmark_filter='^BM_(MergeToFifo|ReferenceCatToFifo|MergeAndCopy|ReferenceDdFdatasync)/MiB:64/markers:1/' \
    --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out="$json" --benchmark_out_format=json
  median_of() {
    python3 -c 'import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b["run_name"].startswith(sys.argv[2] + "/") and b.get("aggregate_name") == "median":
        print("%.1f" % b["real_time"])' "$json" "$1"
  }
  fifo_ms=$(median_of BM_MergeToFifo); cat_ms=$(median_of BM_ReferenceCatToFifo)
  file_ms=$(median_of BM_MergeAndCopy); dd_ms=$(median_of BM_ReferenceDdFdatasync)
  rm -f "$json"
  if [ -n "${BENCH_FILTER:-}" ]; then
    echo "== Benchmarks matching $BENCH_FILTER"
    "$benchbin" --benchmark_filter="$BENCH_FILTER" --benchmark_counters_tabular=true
  fi
fi
if [ "${BENCH_E2E:-1}" = 0 ]; then
  printf 'merge+copy 64 MiB to a FIFO: %s ms; cat data > fifo: %s ms (ratio %s; target <= 1.3)\n' \
    "$fifo_ms" "$cat_ms" "$(ratio "$fifo_ms" "$cat_ms")"
  printf 'merge+copy 64 MiB to a file: %s ms; dd bs=1M conv=fdatasync: %s ms (ratio %s; target <= 1.3)\n' \
    "$file_ms" "$dd_ms" "$(ratio "$file_ms" "$dd_ms")"
  exit 0
fi

echo "== End to end: $bin"
work=$(mktemp -d "${TMPDIR:-/tmp}/etiquetas-bench-e2e.XXXXXX")
pid=
drain=
cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  if [ -n "$drain" ]; then kill "$drain" 2>/dev/null || true; wait "$drain" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "bench: $*" >&2; echo "--- runner stderr (last lines)" >&2; tail -n 20 "$work/stderr" >&2 || true; exit 1; }

# A builtin pause (no process started per poll, so polling costs the machine little).
exec {pausefd}<> <(:)
pause() { read -r -t "$1" -u "$pausefd" || true; }
now_ms() { local t=${EPOCHREALTIME/[.,]/}; echo $(( t / 1000 )); }
# wait_until SECONDS COMMAND...: polls every $poll s; false on timeout.
poll=0.002
wait_until() {
  local deadline=$(( $(now_ms) + $1 * 1000 )); shift
  until "$@"; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    pause "$poll"
  done
}
file_size() { stat -c %s "$1" 2>/dev/null || echo -1; }
# A small file is written in one go: once it has bytes it has all of them,
# which a builtin test tells without starting a process per poll.
has_size() { if [ "$2" -le 4096 ]; then [ -s "$1" ]; else [ "$(file_size "$1")" = "$2" ]; fi; }
monitorando_count() { grep -c ' Monitorando$' "$work/stdout" || true; }
more_monitorando() { [ "$(monitorando_count)" -gt "$1" ]; }
median() { sort -n | awk '{a[NR]=$1} END {if (NR == 0) print "n/a"; else if (NR % 2) print a[(NR+1)/2]; else print int((a[NR/2]+a[NR/2+1])/2)}'; }
status_kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }

export HOME=$work/home
mkdir -p "$HOME" "$work/run" "$work/out" "$work/ref"
jobs=$HOME/EtiquetasTermicas
args=()
if "$bin" --help 2>/dev/null | grep -q -- '--pasta'; then
  jobs=$work/jobs
  args=(--pasta "$jobs")
fi
# Every status text, so the end of each scan shows (the default log is quiet
# while idle).
if "$bin" --help 2>/dev/null | grep -q -- '--verbose'; then
  args+=(--verbose)
fi

# A printer for the batch of small jobs: a FIFO drained by a reader that
# holds it open read-write, so it never sees an end between two labels. The
# map names no cups: queue, so the idle runner never loads libcups.
mkfifo "$work/printer.fifo"
cat 0<>"$work/printer.fifo" >/dev/null &
drain=$!
mkdir -p "$HOME/.config/etiquetas-headless"
printf 'LPT1 = %s\n' "$work/printer.fifo" >"$HOME/.config/etiquetas-headless/destinos.conf"
chmod 600 "$HOME/.config/etiquetas-headless/destinos.conf"

# A 4 KiB binary logo (every byte value) in the runner's working directory.
head -c 4096 /dev/urandom >"$work/run/Logomarca.prn"
logo_size=4096
marker='{{{ESPKORVELLOGO}}}'

# data_file PATH MIB: label lines ending in CR LF with one marker line per
# 1000 lines; prints the merged size (each marker becomes the logo).
data_file() {
  local chunk=$work/chunk.txt
  if [ ! -f "$chunk" ]; then
    awk -v m="$marker" 'BEGIN { ORS = "\r\n"; n = 0; while (n < 1048576 - 200) {
        if (NR_ % 1000 == 999) line = m; else line = "^FO50," NR_ "^A0N,30,30^FDProduto " NR_ "^FS";
        print line; n += length(line) + 2; NR_++ } }' >"$chunk"
  fi
  : >"$1"
  for _ in $(seq "$2"); do cat "$chunk" >>"$1"; done
  local markers; markers=$(grep -c -x -F "$marker"$'\r' "$chunk")
  echo $(( $(file_size "$1") + $2 * markers * (logo_size - ${#marker}) ))
}

cd "$work/run"
"$bin" "${args[@]}" >"$work/stdout" 2>"$work/stderr" &
pid=$!
cd "$root"
wait_until 15 more_monitorando 0 || fail "the runner never ended a scan with Monitorando"

# --- Idle: CPU time and wake-ups with nothing to do (an empty folder).
cpu_ns() {  # all threads: time on a CPU in ns (schedstat), else clock ticks from stat
  local total=0 t
  for t in /proc/"$pid"/task/*; do
    if [ -r "$t/schedstat" ]; then total=$(( total + $(cut -d' ' -f1 "$t/schedstat") ))
    else total=$(( total + ( $(awk '{print $14 + $15}' "$t/stat") * 1000000000 / $(getconf CLK_TCK) ) )); fi
  done
  echo "$total"
}
# switches KIND: voluntary (the process slept and was woken) or nonvoluntary
# (another process took its processor), over all its threads.
switches() {
  local total=0 t
  for t in /proc/"$pid"/task/*; do
    total=$(( total + $(awk -v k="$1_ctxt_switches:" '$1 == k {print $2}' "$t/status") ))
  done
  echo "$total"
}
idle_seconds=${BENCH_IDLE_SECONDS:-60}
echo "-- idle for ${idle_seconds} s"
cpu0=$(cpu_ns); vol0=$(switches voluntary); inv0=$(switches nonvoluntary); t0=$(now_ms)
sleep "$idle_seconds"
cpu1=$(cpu_ns); vol1=$(switches voluntary); inv1=$(switches nonvoluntary); t1=$(now_ms)
idle_ms=$(( t1 - t0 ))
idle_cpu=$(awk -v c=$(( cpu1 - cpu0 )) -v t="$idle_ms" 'BEGIN { printf "%.4f", c / (t * 1e6) * 100 }')
per_cycle() { awk -v s="$1" -v t="$idle_ms" 'BEGIN { printf "%.2f", s / (t / 2000) }'; }
idle_wakes=$(per_cycle $(( vol1 - vol0 + inv1 - inv0 )))
idle_woken=$(per_cycle $(( vol1 - vol0 )))
idle_threads=$(ls /proc/"$pid"/task | wc -l)
idle_rss=$(status_kib "$pid" VmRSS)
idle_cups=no
if grep -q '/libcups\.so' "/proc/$pid/maps"; then idle_cups=yes; fi

# deliver NAME DATAFILE SIZE: puts the data file in place, writes the batch
# file right after a scan ended (the latest phase: the next scan is 2000 ms
# away) and prints the time from the batch file to the delivered bytes, in ms.
deliver() {
  cp "$2" "$jobs/$1.txt"
  local seen; seen=$(monitorando_count)
  wait_until 10 more_monitorando "$seen" || fail "no scan ended"
  local t0; t0=$(now_ms)
  printf 'copy /b %s.txt > %s\r\n' "$1" "$work/out/$1.prn" >"$jobs/$1.bat"
  # Polling a big file's size starts a process each time: less often, so the
  # poll does not compete with the runner for the processors.
  if [ "$3" -gt 4096 ]; then poll=0.005; fi
  wait_until 300 has_size "$work/out/$1.prn" "$3" || fail "job $1 was not delivered whole"
  local t1; t1=$(now_ms)
  poll=0.002
  echo $(( t1 - t0 ))
}

# --- Merge + copy of a 64 MiB job: the delivery time of a 64 MiB job minus
# that of a tiny one dropped at the same phase is what the program itself
# spends on the bigger file. Beside it, in the same rounds: the same disk work
# without the merge (dd writes the file, unsynced as the merged file is, cp
# copies it to the destination, and sync flushes that, as the runner flushes a
# file destination before it gets its name), and plain cp of the data file,
# the floor.
echo "-- 64 MiB jobs with the logo present (3 rounds)"
big=$work/big64.txt
big_merged=$(data_file "$big" 64)
printf '^XA^FDx^FS^XZ\r\n' >"$work/tiny.txt"
tiny_size=$(file_size "$work/tiny.txt")
big_times=() tiny_times=() ref_times=() cp_times=()
for round in 1 2 3; do
  tiny_times+=("$(deliver "tiny$round" "$work/tiny.txt" "$tiny_size")")
  big_times+=("$(deliver "big$round" "$big" "$big_merged")")
  cmp -s <(head -c 100 "$work/out/big$round.prn") <(head -c 100 "$big") || fail "the delivered 64 MiB job does not start as its data file"
  rm -f "$work/out/big$round.prn"
  t0=$(now_ms)
  dd if="$big" of="$work/ref/T" bs=1M status=none && cp "$work/ref/T" "$work/ref/D" && sync -d "$work/ref/D"
  ref_times+=($(( $(now_ms) - t0 )))
  t0=$(now_ms)
  cp "$big" "$work/ref/C"
  cp_times+=($(( $(now_ms) - t0 )))
  rm -f "$work/ref/T" "$work/ref/D" "$work/ref/C"
done
hwm64=$(status_kib "$pid" VmHWM)
big_ms=$(printf '%s\n' "${big_times[@]}" | median)
tiny_ms=$(printf '%s\n' "${tiny_times[@]}" | median)
ref_ms=$(printf '%s\n' "${ref_times[@]}" | median)
cp_ms=$(printf '%s\n' "${cp_times[@]}" | median)
own_ms=$(( big_ms - tiny_ms ))

hwm1g=
if [ "${BENCH_GIB:-1}" != 0 ]; then
  echo "-- one 1 GiB job with the logo present"
  rm -f "$big"
  huge=$work/big1g.txt
  huge_merged=$(data_file "$huge" 1024)
  deliver huge "$huge" "$huge_merged" >/dev/null
  hwm1g=$(status_kib "$pid" VmHWM)
  rm -f "$huge" "$work/out/huge.prn"
fi

# --- A batch of small jobs dropped at once, right after a scan ended, all to
# the FIFO printer: the log's "Enviado" lines (stamped to the millisecond)
# give the time from one job to the next, of which the protocol's own wait
# before each job is kWaitBeforeJobMs; the rest is the runner's own work.
batch_jobs=${BENCH_BATCH_JOBS:-200}
echo "-- $batch_jobs small jobs dropped at once"
for i in $(seq "$batch_jobs"); do printf '^XA^FDx%s^FS^XZ\r\n' "$i" >"$jobs/many$i.txt"; done
seen=$(monitorando_count)
wait_until 10 more_monitorando "$seen" || fail "no scan ended"
for i in $(seq "$batch_jobs"); do printf 'copy /b many%s.txt > LPT1\r\n' "$i" >"$jobs/many$i.bat"; done
sent_count() { grep -c -E ' Enviado: many[0-9]+(\.bat)? -> ' "$work/stdout" || true; }
all_sent() { [ "$(sent_count)" -ge "$batch_jobs" ]; }
poll=0.05
wait_until 600 all_sent || fail "the batch of small jobs was not sent (sent: $(sent_count))"
poll=0.002
# Gaps between consecutive sends; a gap over a second is a new scan (the
# batch spread over scans), not a job's cost, and is left out.
batch_gaps=$(grep -E ' Enviado: many[0-9]+(\.bat)? -> ' "$work/stdout" |
  awk '{ split($2, t, "[:.]"); ms = ((t[1] * 60 + t[2]) * 60 + t[3]) * 1000 + t[4];
         if (NR > 1 && ms - last < 1000) print ms - last; last = ms }')
batch_own=$(printf '%s\n' "$batch_gaps" | awk '{ s += $1; n++ } END { if (n) printf "%.2f", s / n - 150; else print "n/a" }')
batch_median=$(( $(printf '%s\n' "$batch_gaps" | median) - 150 ))
batch_scans=$(printf '%s\n' "$batch_gaps" | wc -l)

# --- Latency of single small jobs, each dropped right after a scan ended,
# once the big jobs' files are purged (deleting them is a scan's work too,
# but not that of a single small job).
big_jobs_gone() {
  ! compgen -G "$jobs/big*" >/dev/null && ! compgen -G "$jobs/huge*" >/dev/null && ! compgen -G "$jobs/many*" >/dev/null
}
poll=0.05
wait_until 60 big_jobs_gone || fail "the big jobs' files were not purged"
poll=0.002
latency_runs=${BENCH_LATENCY_RUNS:-40}
echo "-- $latency_runs single small jobs"
lat=()
for i in $(seq "$latency_runs"); do
  lat+=("$(deliver "lat$i" "$work/tiny.txt" "$tiny_size")")
done
lat_median=$(printf '%s\n' "${lat[@]}" | median)
lat_worst=$(printf '%s\n' "${lat[@]}" | sort -n | tail -n 1)
lat_all=$(printf '%s\n' "${lat[@]}" | sort -n | tr '\n' ' ')

kill -TERM "$pid" 2>/dev/null || true
wait_until 30 bash -c "! kill -0 $pid 2>/dev/null" || true

echo
echo "== Results ($(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores; $(uname -r); load before $load_before, after $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-48s %14s   %s\n' "figure" "measured" "reference (same run)"
if [ -n "$fifo_ms" ]; then
  printf '%-48s %11s ms   %s\n' "merge+copy of 64 MiB to a FIFO (BM_MergeToFifo)" "$fifo_ms" \
    "cat data > fifo: $cat_ms ms (ratio $(ratio "$fifo_ms" "$cat_ms"); target <= 1.3)"
  printf '%-48s %11s ms   %s\n' "merge+copy of 64 MiB to a file (BM_MergeAndCopy)" "$file_ms" \
    "dd bs=1M conv=fdatasync: $dd_ms ms (ratio $(ratio "$file_ms" "$dd_ms"); target <= 1.3)"
fi
printf '%-48s %11s ms   %s\n' "merge+copy of 64 MiB, own cost (big - tiny job)" "$own_ms" \
  "dd && cp && sync (same disk work): $ref_ms ms (ratio $(ratio "$own_ms" "$ref_ms"); target <= 1.5)"
printf '%-48s %11s      %s\n' "" "" "cp data destination (the floor): $cp_ms ms (ratio $(ratio "$own_ms" "$cp_ms"))"
printf '%-48s %11s ms   %s\n' "  64 MiB job, drop to delivered (median of 3)" "$big_ms" "tiny job at the same phase: $tiny_ms ms"
printf '%-48s %10s KiB   %s\n' "peak resident memory after the 64 MiB jobs" "$hwm64" "target <= 16384 KiB"
[ -z "$hwm1g" ] || printf '%-48s %10s KiB   %s\n' "peak resident memory after the 1 GiB job" "$hwm1g" "target <= 16384 KiB"
printf '%-48s %12s %%   %s\n' "idle CPU over ${idle_seconds} s" "$idle_cpu" "target <= 0.02 % of a core"
printf '%-48s %9s /2 s   %s\n' "idle wake-ups, all context switches" "$idle_wakes" \
  "target <= 1 per 2 s scan; woken from sleep: $idle_woken per 2 s"
printf '%-48s %10s KiB   %s\n' "idle resident memory (no cups: target)" "$idle_rss" \
  "target <= 4096 KiB; libcups loaded: $idle_cups; threads: $idle_threads"
printf '%-48s %11s ms   %s\n' "$batch_jobs small jobs at once: own time per job" "$batch_own" \
  "beyond the 150 ms wait before each job (mean; median $batch_median ms; $batch_scans gaps); target <= 2 ms"
printf '%-48s %11s ms   %s\n' "drop to delivered, median of $latency_runs" "$lat_median" "protocol's own bound 2150 ms; target <= 2200 ms"
printf '%-48s %11s ms   %s\n' "drop to delivered, worst of $latency_runs" "$lat_worst" "protocol's own bound 2150 ms; target <= 2200 ms"
echo "  all $latency_runs, sorted (ms): $lat_all"
echo "  64 MiB rounds (ms): big ${big_times[*]}; tiny ${tiny_times[*]}; dd+cp ${ref_times[*]}; cp ${cp_times[*]}"
