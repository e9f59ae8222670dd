#!/usr/bin/env python3
"""The Windows program's installed printers end to end under Wine, against a real spooler: Wine's, which hands raw
jobs to CUPS. This starts a private cupsd (its own configuration, spool and port in a scratch folder) with raw queues
on CUPS's socket backend to printers listening on 127.0.0.1, points Wine at it (CUPS_SERVER), and runs the Windows
test program, which prints through the program's own code and reads what the printers received.

Wine reads its printer list from CUPS when a process first loads its spooler, so every queue exists before the test
program starts:
  Zebra   enabled, the station's printer
  Parada  stopped (cupsdisable), a queue that holds its jobs
  Lenta   enabled, for the spooler sink's own cases (a spooler that stalls may leave it an empty job)

What the printers receive: <work>/recebido/<queue>/<n>.bin, one file per connection, put there whole once the
connection closed. What the test program may ask of CUPS while it runs: it writes <work>/pedidos/<n>.txt holding
one command (cupsenable, cupsdisable or jobs, each with a queue's name) and waits for <n>.feito, which holds the exit
status on its first line and, for jobs, the names of the queue's jobs (completed or not) on the next ones.

Usage: spooler_e2e.py WINE_RUN BITS TEST_PROGRAM [ARGUMENTS...]
The test program gets --work=<scratch folder> after its own arguments. Every process started here is ended, also
when a check fails."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

LIMIT = 60  # seconds any one thing may take on a loaded machine
QUEUES = {"Zebra": True, "Parada": False, "Lenta": True}  # name: enabled
started = []


def fail(text, logs=()):
    print("FAIL: " + text, flush=True)
    for path in logs:
        if os.path.exists(path):
            print("--- " + path)
            with open(path, errors="replace") as f:
                print(f.read()[-8000:])
    sys.exit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Printer(threading.Thread):
    """A network printer on 127.0.0.1 that keeps what each connection sent, one file per connection."""

    def __init__(self, folder):
        super().__init__(daemon=True)
        os.makedirs(folder)
        self.folder = folder
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(8)
        self.port = self.server.getsockname()[1]
        self.count = 0
        self.start()

    def run(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            data = b""
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
            conn.close()
            part = os.path.join(self.folder, "%d.part" % self.count)
            with open(part, "wb") as f:
                f.write(data)
            os.rename(part, os.path.join(self.folder, "%d.bin" % self.count))
            self.count += 1


def start_cupsd(root, port):
    for sub in ("conf", "spool/tmp", "cache", "state", "log"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    # The scheduler runs its backends as lp: they need to reach the spool.
    os.chmod(os.path.dirname(root), 0o755)
    os.chmod(root, 0o755)
    # JobPrivateValues none: the names of completed jobs are told to whoever asks (the test asks for them).
    with open(os.path.join(root, "conf/cupsd.conf"), "w") as f:
        f.write("Listen 127.0.0.1:%d\nLogLevel debug\nBrowsing No\nWebInterface No\n"
                "<Location />\nOrder Allow,Deny\nAllow 127.0.0.1\n</Location>\n"
                "<Policy default>\nJobPrivateValues none\n<Limit All>\nOrder Deny,Allow\n</Limit>\n</Policy>\n"
                % port)
    with open(os.path.join(root, "conf/cups-files.conf"), "w") as f:
        f.write("".join("%s %s\n" % pair for pair in [
            ("ServerRoot", root + "/conf"), ("StateDir", root + "/state"), ("CacheDir", root + "/cache"),
            ("RequestRoot", root + "/spool"), ("TempDir", root + "/spool/tmp"), ("ServerBin", "/usr/lib/cups"),
            ("DataDir", "/usr/share/cups"), ("ErrorLog", root + "/log/error_log"),
            ("AccessLog", root + "/log/access_log"), ("PageLog", root + "/log/page_log"),
            ("User", "lp"), ("Group", "lp"), ("SystemGroup", "root")]))
    proc = subprocess.Popen(["cupsd", "-f", "-c", root + "/conf/cupsd.conf", "-s", root + "/conf/cups-files.conf"],
                            stdout=open(root + "/log/cupsd.out", "w"), stderr=subprocess.STDOUT,
                            start_new_session=True)
    started.append(proc)
    end = time.monotonic() + LIMIT
    while time.monotonic() < end:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        if proc.poll() is not None:
            break
        time.sleep(0.1)
    fail("cupsd did not answer on 127.0.0.1:%d" % port, [root + "/log/error_log", root + "/log/cupsd.out"])


def job_names(queue, env):
    """The names of the queue's jobs, completed or not, as the scheduler keeps them."""
    names = []
    for test in ("get-completed-jobs.test", "get-jobs.test"):
        out = subprocess.run(["ipptool", "-tv", "ipp://%s/printers/%s" % (env["CUPS_SERVER"], queue), test],
                             env=env, capture_output=True, text=True, timeout=LIMIT).stdout
        prefix = "job-name (nameWithoutLanguage) = "
        names += [line.strip()[len(prefix):] for line in out.splitlines() if line.strip().startswith(prefix)]
    return names


def serve_requests(folder, env, stop):
    """Runs what the test program asks of CUPS, in the order asked."""
    done = set()
    while not stop.is_set():
        for name in sorted(os.listdir(folder)):
            if not name.endswith(".txt") or name in done:
                continue
            done.add(name)
            with open(os.path.join(folder, name)) as f:
                words = f.read().split()
            reply = ""
            if len(words) == 2 and words[0] in ("cupsenable", "cupsdisable") and words[1] in QUEUES:
                status = subprocess.run(words, env=env, capture_output=True, timeout=LIMIT).returncode
            elif len(words) == 2 and words[0] == "jobs" and words[1] in QUEUES:
                status = 0
                reply = "".join(n + "\n" for n in job_names(words[1], env))
            else:
                status = 2
            part = os.path.join(folder, name[:-4] + ".part")
            with open(part, "w") as f:
                f.write("%d\n%s" % (status, reply))
            os.rename(part, os.path.join(folder, name[:-4] + ".feito"))
        time.sleep(0.05)


def main():
    if len(sys.argv) < 4:
        fail("usage: spooler_e2e.py WINE_RUN BITS TEST_PROGRAM [ARGUMENTS...]")
    if shutil.which("cupsd") is None or not os.path.exists("/usr/lib/cups/backend/socket"):
        fail("cupsd and CUPS's socket backend are needed (scripts/setup.sh installs cups)")
    if shutil.which("ipptool") is None:
        fail("ipptool is needed (scripts/setup.sh installs cups-ipp-utils)")
    work = tempfile.mkdtemp(prefix="etiquetas-spooler-")
    try:
        return run(work)
    finally:
        for proc in started:
            if proc.poll() is not None:
                continue
            os.killpg(proc.pid, signal.SIGTERM)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        shutil.rmtree(work, ignore_errors=True)


def run(work):
    cups_root = os.path.join(work, "cups")
    port = free_port()
    # libcups, which Wine's spooler loads, finds the scheduler through CUPS_SERVER.
    env = dict(os.environ, CUPS_SERVER="127.0.0.1:%d" % port, LANG="C.UTF-8")
    logs = [os.path.join(cups_root, "log/error_log")]
    start_cupsd(cups_root, port)
    printers = {}
    for queue, enabled in QUEUES.items():
        printers[queue] = Printer(os.path.join(work, "recebido", queue))
        subprocess.run(["lpadmin", "-p", queue, "-E", "-v", "socket://127.0.0.1:%d" % printers[queue].port],
                       env=env, check=True, timeout=LIMIT, capture_output=True)
        if not enabled:
            subprocess.run(["cupsdisable", queue], env=env, check=True, timeout=LIMIT, capture_output=True)
    requests = os.path.join(work, "pedidos")
    os.makedirs(requests)
    stop = threading.Event()
    server = threading.Thread(target=serve_requests, args=(requests, env, stop), daemon=True)
    server.start()

    command = sys.argv[1:] + ["--work=" + work]
    print("spooler_e2e: cupsd on 127.0.0.1:%d, queues %s; running %s" % (port, ", ".join(QUEUES), " ".join(command)),
          flush=True)
    try:
        status = subprocess.run(command, env=env, timeout=600).returncode
    except subprocess.TimeoutExpired:
        fail("the test program did not end within 600 s", logs)
    stop.set()
    if status != 0:
        fail("the test program failed with status %d" % status, logs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
