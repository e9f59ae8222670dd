#!/usr/bin/env bash
# Builds and runs the benchmarks, then measures the real headless runner end to
# end, each figure beside its reference measured in the same run.
#   scripts/bench.sh             everything (about 4 minutes)
#   BENCH_FILTER=Merge scripts/bench.sh   only the benchmarks matching a regex
#   BENCH_E2E=0 / BENCH_MICRO=0  leave out the end-to-end part / the benchmarks
#   BENCH_GIB=0                  leave out the 1 GiB job (3 GiB of disk)
#   BENCH_BUILD=0                use the programs already built
# Figures only: nothing here passes or fails on a figure.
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

if [ "${BENCH_MICRO:-1}" != 0 ]; then
  echo "== Benchmarks (Google Benchmark; BM_ReferenceWriteThenCopy does the same disk work without the merge, BM_ReferencePlainCopy is cp, the floor)"
  "$benchbin" --benchmark_filter="${BENCH_FILTER:-.}" --benchmark_counters_tabular=true
fi
[ "${BENCH_E2E:-1}" != 0 ] || exit 0

echo "== End to end: $bin"
work=$(mktemp -d "${TMPDIR:-/tmp}/etiquetas-bench-e2e.XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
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

# --- Idle: CPU time and wake-ups over 30 s with nothing to do.
cpu_ns() {  # all threads: time on a CPU in ns (schedstat), else clock ticks from stat
  local total=0 t
  for t in /proc/"$pid"/task/*; do
    if [ -r "$t/schedstat" ]; then total=$(( total + $(cut -d' ' -f1 "$t/schedstat") ))
    else total=$(( total + ( $(awk '{print $14 + $15}' "$t/stat") * 1000000000 / $(getconf CLK_TCK) ) )); fi
  done
  echo "$total"
}
switches() {
  local total=0 t
  for t in /proc/"$pid"/task/*; do
    total=$(( total + $(awk '/^(non)?voluntary_ctxt_switches:/ {s += $2} END {print s}' "$t/status") ))
  done
  echo "$total"
}
idle_seconds=${BENCH_IDLE_SECONDS:-30}
echo "-- idle for ${idle_seconds} s"
cpu0=$(cpu_ns); sw0=$(switches); t0=$(now_ms)
sleep "$idle_seconds"
cpu1=$(cpu_ns); sw1=$(switches); t1=$(now_ms)
idle_ms=$(( t1 - t0 ))
idle_cpu=$(awk -v c=$(( cpu1 - cpu0 )) -v t="$idle_ms" 'BEGIN { printf "%.4f", c / (t * 1e6) * 100 }')
idle_wakes=$(awk -v s=$(( sw1 - sw0 )) -v t="$idle_ms" 'BEGIN { printf "%.2f", s / (t / 1000) }')
idle_rss=$(status_kib "$pid" VmRSS)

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

# --- Latency of single small jobs, each dropped right after a scan ended,
# once the big jobs' files are purged (deleting them is a scan's work too,
# but not that of a single small job).
big_jobs_gone() { ! compgen -G "$jobs/big*" >/dev/null && ! compgen -G "$jobs/huge*" >/dev/null; }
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
echo "== Results (machine: $(nproc) cores; $(uname -r))"
printf '%-48s %14s   %s\n' "figure" "measured" "reference (same run)"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }
printf '%-48s %11s ms   %s\n' "merge+copy of 64 MiB, own cost (big - tiny job)" "$own_ms" \
  "dd && cp && sync (same disk work): $ref_ms ms (ratio $(ratio "$own_ms" "$ref_ms"); target <= 1.5)"
printf '%-48s %11s      %s\n' "" "" "cp data destination (the floor): $cp_ms ms (ratio $(ratio "$own_ms" "$cp_ms"))"
printf '%-48s %11s ms   %s\n' "  64 MiB job, drop to delivered (median of 3)" "$big_ms" "tiny job at the same phase: $tiny_ms ms"
printf '%-48s %10s KiB   %s\n' "peak resident memory after the 64 MiB jobs" "$hwm64" "target <= 16384 KiB"
[ -z "$hwm1g" ] || printf '%-48s %10s KiB   %s\n' "peak resident memory after the 1 GiB job" "$hwm1g" "target <= 16384 KiB"
printf '%-48s %12s %%   %s\n' "idle CPU over ${idle_seconds} s" "$idle_cpu" "target < 0.02 % of a core"
printf '%-48s %11s /s   %s\n' "idle wake-ups (context switches)" "$idle_wakes" "target <= 0.5 /s (one per 2 s scan)"
printf '%-48s %10s KiB\n' "idle resident memory" "$idle_rss"
printf '%-48s %11s ms   %s\n' "drop to delivered, median of $latency_runs" "$lat_median" "protocol's own bound 2150 ms; target <= 2200 ms"
printf '%-48s %11s ms   %s\n' "drop to delivered, worst of $latency_runs" "$lat_worst" "protocol's own bound 2150 ms; target <= 2200 ms"
echo "  all $latency_runs, sorted (ms): $lat_all"
echo "  64 MiB rounds (ms): big ${big_times[*]}; tiny ${tiny_times[*]}; dd+cp ${ref_times[*]}; cp ${cp_times[*]}"
