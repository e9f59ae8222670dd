# Shared by the end-to-end scripts: a scratch folder, a runner started in the
# background, and polling helpers. Source it after setting `bin`.
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
  exec 3>&- 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for f in "$work"/*.out "$work"/*.err; do [ -e "$f" ] && { echo "--- $f"; cat "$f"; }; done
  exit 1
}

# wait_for SECONDS COMMAND...: polls until the command succeeds.
wait_for() {
  local limit=$(( $1 * 20 )); shift
  for _ in $(seq "$limit"); do "$@" && return 0; sleep 0.05; done
  return 1
}

# start NAME ARGS...: the runner in the background, output in $work/NAME.out/.err.
start() {
  local name=$1; shift
  "$bin" "$@" >"$work/$name.out" 2>"$work/$name.err" 3>&- &
  pid=$!
}

# finish: waits for the runner to end; sets $status.
finish() {
  status=0
  wait "$pid" || status=$?
  pid=
}

gone() { ! kill -0 "$pid" 2>/dev/null; }

# The log line's text after its time stamp.
texts() { cut -d' ' -f3- "$1"; }

# drop_job FOLDER NAME DESTINATION [DATA]: the data file first, the batch file
# last and whole (renamed into place), as a producer should.
drop_job() {
  local folder=$1 name=$2 destination=$3 data=${4:-"^XA^FD$2^FS^XZ"}
  printf '%s\r\n' "$data" >"$folder/$name.txt"
  printf 'copy /b %s.txt > %s\r\n' "$name" "$destination" >"$folder/.$name.tmp"
  mv "$folder/.$name.tmp" "$folder/$name.bat"
}
