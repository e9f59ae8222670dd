#!/usr/bin/env bash
# The packaged user unit under a real systemd user manager: readiness and
# status through sd_notify, a job to a FIFO, a failed job as the status text,
# reload, the watchdog restarting a hung runner, the sandbox in force, and a
# stop that drains and ends inactive rather than failed.
#
# Needs root: it runs in a private mount namespace, with a /run of its own
# (so the user manager believes systemd is the init system),
# /usr overlaid with the package's files, and the manager in a control group
# of its own below this script's, so it never adopts anybody else's processes.
# Every process it starts is ended on the way out, also when a check fails.
# Usage: systemd_service_test.sh PACKAGE.deb
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  deb=$(realpath "$1")
  if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null || [ ! -x /lib/systemd/systemd ]; then
    echo "note: the real-systemd test needs root, unshare and systemd; not run here"
    exit 0
  fi
  # A home folder as a user's: under /home, which the sandbox leaves visible
  # (read-only), not under /tmp, which it replaces with a private one.
  mkdir -p /home
  work=$(mktemp -d /home/etiquetas-systemd.XXXXXX)
  status=0
  unshare -m --propagation private "$0" --inside "$deb" "$work" || status=$?
  rm -rf "$work"
  exit "$status"
fi

deb=$2
work=$3
home=$work/home
folder=$home/EtiquetasTermicas
runtime=$work/runtime
unit=etiquetas-headless
log=$work/runner.log
manager=
reader=
listener=
cgroups=()

fail() {
  echo "FAIL: $*"
  echo "--- the runner's log"; cat "$log" 2>/dev/null || true
  echo "--- the user manager's log (last lines)"; tail -n 40 "$work/manager.log" 2>/dev/null || true
  exit 1
}

# Waits up to SECONDS for a shell condition, then fails with MESSAGE.
wait_for() {
  local seconds=$1 message=$2
  shift 2
  local tries=$((seconds * 10))
  until "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || fail "after ${seconds} s: $message"
    sleep 0.1
  done
}

user_systemctl() { XDG_RUNTIME_DIR=$runtime HOME=$home systemctl --user "$@"; }
property() { user_systemctl show -p "$1" --value "$unit"; }
status_is() { [ "$(property StatusText)" = "$1" ]; }
state_is() { [ "$(property ActiveState)" = "$1" ]; }
main_pid() { property MainPID; }
manager_up() {
  local state
  state=$(user_systemctl is-system-running --wait 2>/dev/null) || true
  [ "$state" = running ] || [ "$state" = degraded ]
}
replaced() { [ "$(main_pid)" != "$hung" ] && [ "$(main_pid)" != 0 ] && state_is active; }

cleanup() {
  set +e
  [ -n "$reader" ] && kill "$reader" 2>/dev/null
  [ -n "$listener" ] && kill "$listener" 2>/dev/null
  if [ -n "$manager" ]; then
    # The manager stops its units (the runner drains) before it exits.
    kill -TERM "$manager" 2>/dev/null
    for _ in $(seq 1 300); do kill -0 "$manager" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$manager" 2>/dev/null
    wait "$manager" 2>/dev/null
  fi
  # Whatever is left in the manager's control groups was started by it.
  local group pid
  for group in "${cgroups[@]}"; do
    [ -d "$group" ] || continue
    while read -r pid; do kill -KILL "$pid" 2>/dev/null; done < <(find "$group" -name cgroup.procs -exec cat {} +)
  done
  sleep 0.2
  for group in "${cgroups[@]}"; do
    [ -d "$group" ] && find "$group" -depth -type d -exec rmdir {} + 2>/dev/null
  done
  # The control groups systemd made in the other hierarchies beside ours.
  local hierarchy
  for hierarchy in /sys/fs/cgroup/*/; do
    find "$hierarchy" -depth -type d -path "*/etiquetas-test.$$*" -exec rmdir {} + 2>/dev/null
  done
  return 0
}
trap cleanup EXIT

mkdir -p "$home" "$runtime" "$work/root" "$work/upper" "$work/overlay-work"
chmod 0700 "$runtime"

# The package as dpkg would lay it out, seen only inside this namespace.
dpkg-deb -x "$deb" "$work/root"
mount -t overlay overlay -o "lowerdir=$work/root/usr:/usr" /usr
[ -x /usr/bin/etiquetas-headless ] || fail "the package's binary is not in /usr/bin"
[ -f /usr/lib/systemd/user/$unit.service ] || fail "the package's unit is not in /usr/lib/systemd/user"

# A /run of this namespace's own, laid out as systemd as the init system
# leaves it: without /run/systemd/system the manager takes itself for a guest
# on a system without systemd and refuses several things. CUPS's folder is a
# plain folder in it, as on a workstation.
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/systemd/system /run/cups
# What systemd as the init system makes at boot: the inaccessible nodes that
# a sandbox mounts over the paths it hides (ProtectKernelLogs= hides
# /dev/kmsg with one of them).
mkdir -p /run/systemd/inaccessible
(
  cd /run/systemd/inaccessible
  mkdir -m 0000 dir
  install -m 0000 /dev/null reg
  mknod -m 0000 chr c 0 0
  mknod -m 0000 blk b 0 0
  mkfifo -m 0000 fifo
  python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind("sock")'
  chmod 0000 sock
)

# A control group for the manager, below our own: in the root group it would
# move every process of the machine into its init.scope.
for hierarchy in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
  if [ "$hierarchy" = /sys/fs/cgroup ]; then
    [ -f /sys/fs/cgroup/cgroup.controllers ] || continue
    own=$(sed -n 's/^0:://p' /proc/self/cgroup)
  elif [ "$hierarchy" = /sys/fs/cgroup/systemd ]; then
    [ -d "$hierarchy" ] || continue
    own=$(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup)
  else
    [ -f "$hierarchy/cgroup.controllers" ] || continue
    own=$(sed -n 's/^0:://p' /proc/self/cgroup)
  fi
  group=$hierarchy${own%/}/etiquetas-test.$$
  mkdir -p "$group"
  cgroups+=("$group")
done
[ ${#cgroups[@]} -gt 0 ] || fail "no control group hierarchy to put the user manager in"

# The test's own view of the runner: its log in a file (there is no journal
# here) and the user manager's search path in the scratch home.
dropins=$home/.config/systemd/user/$unit.service.d
mkdir -p "$dropins"
cat >"$dropins/test-log.conf" <<EOF
[Service]
StandardOutput=append:$log
StandardError=append:$log
EOF

# The printer group, as a label workstation's user has it: the manager and
# so the runner hold it as a supplementary group, which PrivateUsers= leaves
# unmapped inside the runner's user namespace.
lp=$(getent group lp | cut -d: -f3)
[ -n "$lp" ] || fail "no group lp on this machine"
(
  for group in "${cgroups[@]}"; do echo "$BASHPID" >"$group/cgroup.procs"; done
  exec setpriv --groups "$lp" env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$runtime" LANG=C.UTF-8 \
    /lib/systemd/systemd --user --log-target=console
) >"$work/manager.log" 2>&1 &
manager=$!
wait_for 60 "the user manager does not answer" manager_up

# The figure the unit is judged by, as this manager reads it.
echo "systemd-analyze security: $(XDG_RUNTIME_DIR=$runtime HOME=$home systemd-analyze --user security --no-pager $unit.service 2>/dev/null | tail -n 1 || true)"

# What the runner cannot show here by itself: a network printer and CUPS's
# socket reached from inside the same sandbox. A probe unit is the packaged
# unit with another program; it sends to a loopback listener and to a socket
# at CUPS's path.
cat >"$work/listener.py" <<'EOF'
import os, socket, sys, threading
work = sys.argv[1]
def publish(name, data):
    with open(os.path.join(work, name + ".tmp"), "wb") as out:
        out.write(data)
    os.rename(os.path.join(work, name + ".tmp"), os.path.join(work, name))
def serve(server, name):
    while True:
        connection, _ = server.accept()
        data = b""
        while chunk := connection.recv(4096):
            data += chunk
        connection.close()
        publish(name, data)
tcp = socket.create_server(("127.0.0.1", 0))
local = socket.socket(socket.AF_UNIX)
local.bind("/run/cups/cups.sock")
os.chmod("/run/cups/cups.sock", 0o666)
local.listen()
publish("port", str(tcp.getsockname()[1]).encode())
threading.Thread(target=serve, args=(local, "cups.out"), daemon=True).start()
serve(tcp, "tcp.out")
EOF
python3 "$work/listener.py" "$work" &
listener=$!
wait_for 30 "the loopback listener did not start" test -s "$work/port"
cat >"$work/probe.py" <<'EOF'
import socket, sys
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10) as printer:
    printer.sendall(b"rede\r\n")
with socket.socket(socket.AF_UNIX) as cups:
    cups.settimeout(10)
    cups.connect("/run/cups/cups.sock")
    cups.sendall(b"cups\r\n")
EOF
sed -e '/^Type=/c Type=oneshot' -e '/^Restart=/c Restart=no' -e '/^ExecReload=/d' -e '/^WatchdogSec=/d' \
    -e "/^ExecStart=/c ExecStart=/usr/bin/python3 $work/probe.py $(cat "$work/port")" \
    /usr/lib/systemd/user/$unit.service >"$home/.config/systemd/user/etiquetas-probe.service"
mkdir -p "$home/.config/systemd/user/etiquetas-probe.service.d"
printf '[Service]\nStandardOutput=append:%s\nStandardError=append:%s\n' "$work/probe.log" "$work/probe.log" \
  >"$home/.config/systemd/user/etiquetas-probe.service.d/test-log.conf"
user_systemctl start etiquetas-probe.service || fail "the probe under the sandbox failed: $(cat "$work/probe.log")"
wait_for 30 "the probe's bytes did not reach the loopback listener" test -s "$work/tcp.out"
wait_for 30 "the probe's bytes did not reach CUPS's socket" test -s "$work/cups.out"
echo "inside the sandbox: a loopback printer and CUPS's socket reached"

# Started: ready only once it holds the folder; then "Monitorando".
user_systemctl start $unit || fail "the unit does not start"
wait_for 30 "the status text is not Monitorando but '$(property StatusText)'" status_is Monitorando
pid=$(main_pid)
echo "started: pid $pid, status text '$(property StatusText)'"

# A start that fails never reports ready: a second runner on the same folder
# exits 1 before it would, so systemd fails the start instead of calling it
# running.
if second=$(XDG_RUNTIME_DIR=$runtime HOME=$home systemd-run --user --collect -p Type=notify \
    --unit etiquetas-second /usr/bin/etiquetas-headless 2>&1); then
  fail "a second runner on the same folder was started as ready: $second"
fi
echo "a second runner on the same folder: its start failed"

# The sandbox in force.
grep -q '^NoNewPrivs:[[:space:]]*1$' /proc/"$pid"/status || fail "NoNewPrivileges is not in force"
grep -q '^Seccomp:[[:space:]]*2$' /proc/"$pid"/status || fail "no system call filter is in force"
grep -q '^CapEff:[[:space:]]*0*$' /proc/"$pid"/status || fail "the runner holds capabilities"
[ "$(stat -c %a "$folder")" = 700 ] || fail "the job folder is $(stat -c %a "$folder"), not 700"

# A job to a FIFO is delivered byte for byte. Like /dev/usb/lp0 it is
# writable through the group lp alone: without capabilities, the runner (root
# here) reaches it only as a member of that group.
mkfifo "$home/impressora.fifo"
chown "65534:$lp" "$home/impressora.fifo"
chmod 0620 "$home/impressora.fifo"
cat "$home/impressora.fifo" >"$work/received" &
reader=$!
# With the logo from the home folder, merged into the label.
printf 'LOGO' >"$home/Logomarca.prn"
printf '^XA\r\n{{{ESPKORVELLOGO}}}\r\n^XZ\r\n' >"$folder/a.txt"
printf 'copy /b a.txt > %s\r\n' "$home/impressora.fifo" >"$folder/a.bat"
wait_for 30 "the job to the FIFO was not delivered" grep -q 'Enviado: a.bat' "$log"
wait "$reader" || true
reader=
[ "$(cat "$work/received")" = "$(printf '^XA\r\nLOGO\r\n^XZ\r\n')" ] ||
  fail "the FIFO got other bytes: $(od -c "$work/received")"
rm -f "$home/Logomarca.prn"
echo "a job with the logo to a FIFO writable through the group lp: delivered"

# A file the runner creates is its user's alone (UMask=0077).
printf 'arquivo\r\n' >"$folder/b.txt"
printf 'copy /b b.txt > %s\r\n' "$folder/saida-b.prn" >"$folder/b.bat"
wait_for 30 "the job to a file in the job folder was not delivered" test -s "$folder/saida-b.prn"
[ "$(stat -c %a "$folder/saida-b.prn")" = 600 ] || fail "a file the runner made is $(stat -c %a "$folder/saida-b.prn"), not 600"
echo "a file the runner created: mode 600"

# A failed job is the status text. Outside the job folder the home folder is
# read-only to the runner, so a file there is a failed copy.
printf 'falha\r\n' >"$folder/c.txt"
printf 'copy /b c.txt > %s\r\n' "$home/fora.prn" >"$folder/c.bat"
wait_for 30 "the status text is not the failure but '$(property StatusText)'" \
  status_is "Falha ao imprimir o arquivo c.bat."
[ ! -e "$home/fora.prn" ] || fail "the runner wrote outside its job folder"
echo "a failed job: status text '$(property StatusText)'; $(grep -o 'Falha ao copiar.*' "$log" | head -n 1)"
rm -f "$folder/c.bat" "$folder/c.txt"
wait_for 30 "the status text did not come back to Monitorando" status_is Monitorando

# Reload: stop (with the drain) and resume, same process, ready again.
user_systemctl reload $unit || fail "reload failed"
wait_for 60 "the reload did not end in Monitorando" grep -q 'Interrompendo e reiniciando' "$log"
wait_for 60 "the unit is not active after the reload but $(property ActiveState)" state_is active
wait_for 30 "the status text after the reload is '$(property StatusText)'" status_is Monitorando
[ "$(main_pid)" = "$pid" ] || fail "the reload replaced the runner"
[ ! -e "$folder/a.bat" ] || fail "the reload's stop did not purge the job already sent"
echo "reload: stopped and resumed"

# A hung runner: the watchdog kills it and systemd starts another. The limit
# is shortened for the test only.
cat >"$dropins/test-watchdog.conf" <<EOF
[Service]
WatchdogSec=10s
RestartSec=1s
EOF
user_systemctl daemon-reload
user_systemctl restart $unit || fail "the restart with the test's watchdog failed"
wait_for 30 "not Monitorando after the restart" status_is Monitorando
hung=$(main_pid)
kill -STOP "$hung"
wait_for 90 "the hung runner (pid $hung) was not restarted" replaced
[ "$(property NRestarts)" -ge 1 ] || fail "no restart was counted"
kill -0 "$hung" 2>/dev/null && fail "the hung runner still lives"
wait_for 30 "the new runner is not Monitorando" status_is Monitorando
echo "watchdog: the hung runner was replaced by pid $(main_pid)"
rm -f "$dropins/test-watchdog.conf"
user_systemctl daemon-reload

# Stop right after a job: the drain deletes its files, the runner exits 0,
# and the unit ends inactive, not failed.
printf 'ultima\r\n' >"$folder/d.txt"
printf 'copy /b d.txt > %s\r\n' "$folder/saida-d.prn" >"$folder/d.bat"
wait_for 30 "the last job was not delivered" test -s "$folder/saida-d.prn"
user_systemctl stop $unit || fail "the stop failed"
[ ! -e "$folder/d.bat" ] && [ ! -e "$folder/d.txt" ] || fail "the stop did not drain the job already sent"
[ "$(property ActiveState)" = inactive ] || fail "after the stop the unit is $(property ActiveState)"
[ "$(property Result)" = success ] || fail "the stop's result is $(property Result)"
[ "$(property ExecMainStatus)" = 0 ] || fail "the runner exited with $(property ExecMainStatus)"
tail -n 1 "$log" | grep -q 'Parado$' || fail "the runner's last line is not Parado"
echo "stop: drained, exit status 0, inactive"
echo "systemd service: passed"
