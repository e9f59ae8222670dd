#!/usr/bin/env python3
"""The runner's printers end to end, against real parts started here: a FIFO
as a USB printer, network printers listening on 127.0.0.1, and a private
cupsd (its own configuration, spool and port in a scratch folder) whose raw
queue sends through CUPS's socket backend to one of those listeners.

Usage: printers_e2e.py PATH_TO_ETIQUETAS_HEADLESS
Every process it starts is ended, also when a check fails."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

BIN = os.path.abspath(sys.argv[1])
WORK = tempfile.mkdtemp(prefix="etiquetas-printers-")
started = []  # processes to end
LIMIT = 60  # seconds any one thing may take on a loaded machine


def fail(text, logs=()):
    print("FAIL: " + text)
    for path in logs:
        if os.path.exists(path):
            print("--- " + path)
            with open(path, errors="replace") as f:
                print(f.read()[-6000:])
    sys.exit(1)


def wait_for(what, check, logs=()):
    end = time.monotonic() + LIMIT
    while time.monotonic() < end:
        if check():
            return
        time.sleep(0.1)
    fail("gave up after %d s waiting for %s" % (LIMIT, what), logs)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Printer(threading.Thread):
    """A network printer on 127.0.0.1: records the bytes of each connection.
    cut_first: the first connection is reset after 1000 bytes."""

    def __init__(self, cut_first=False):
        super().__init__(daemon=True)
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(8)
        self.port = self.server.getsockname()[1]
        self.cut_first = cut_first
        self.connections = []
        self.lock = threading.Lock()
        self.start()

    def run(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            cut = self.cut_first and not self.connections
            data = b""
            while True:
                chunk = conn.recv(1000 - len(data) if cut else 65536)
                if not chunk:
                    break
                data += chunk
                if cut and len(data) >= 1000:
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                    break
            with self.lock:
                self.connections.append(data)
            conn.close()

    def received(self):
        with self.lock:
            return list(self.connections)


class FifoReader(threading.Thread):
    def __init__(self, path):
        super().__init__(daemon=True)
        os.mkfifo(path, 0o600)
        self.path = path
        self.data = b""
        self.start()

    def run(self):
        while True:
            with open(self.path, "rb") as f:
                self.data += f.read()


def drop_job(folder, name, destination, data):
    with open(os.path.join(folder, name + ".txt"), "wb") as f:
        f.write(data)
    tmp = os.path.join(folder, "." + name + ".tmp")
    with open(tmp, "wb") as f:
        f.write(b"copy /b " + name.encode() + b".txt > " + destination.encode() + b"\r\n")
    os.rename(tmp, os.path.join(folder, name + ".bat"))


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def start_cupsd(root, port):
    for sub in ("conf", "spool/tmp", "cache", "state", "log"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    # The scheduler runs its backends as lp: they need to reach the spool.
    os.chmod(WORK, 0o755)
    os.chmod(root, 0o755)
    with open(os.path.join(root, "conf/cupsd.conf"), "w") as f:
        f.write("Listen 127.0.0.1:%d\nLogLevel debug\nBrowsing No\nWebInterface No\n"
                "<Location />\nOrder Allow,Deny\nAllow 127.0.0.1\n</Location>\n"
                "<Policy default>\n<Limit All>\nOrder Deny,Allow\n</Limit>\n</Policy>\n" % port)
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

    def answers():
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", port)) == 0
    wait_for("cupsd on 127.0.0.1:%d" % port, answers, [root + "/log/error_log", root + "/log/cupsd.out"])
    return proc


def main():
    if shutil.which("cupsd") is None or not os.path.exists("/usr/lib/cups/backend/socket"):
        fail("cupsd and CUPS's socket backend are needed (scripts/setup.sh installs cups)")
    jobs = os.path.join(WORK, "jobs")
    cwd = os.path.join(WORK, "cwd")
    config = os.path.join(WORK, "config")
    os.makedirs(jobs)
    os.makedirs(cwd)
    map_path = os.path.join(config, "etiquetas-headless", "destinos.conf")
    cups_port = free_port()
    env = dict(os.environ, XDG_CONFIG_HOME=config, CUPS_SERVER="127.0.0.1:%d" % cups_port, LANG="C.UTF-8")
    out = os.path.join(WORK, "runner.out")
    err = os.path.join(WORK, "runner.err")
    logs = [out, err, os.path.join(WORK, "cups/log/error_log")]

    # A map with a bad line stops the start with status 2 before anything is created.
    os.makedirs(os.path.dirname(map_path))
    with open(map_path, "w") as f:
        f.write("# ok\nLPT1 = /dev/usb/lp0\nCOM1 = socket://zebra:porta\n")
    bad = subprocess.run([BIN, "--pasta", os.path.join(WORK, "never")], cwd=cwd, env=env, capture_output=True,
                         text=True, timeout=LIMIT)
    if bad.returncode != 2 or (map_path + ", linha 3") not in bad.stderr:
        fail("a bad map: status %d, stderr %r" % (bad.returncode, bad.stderr))
    if os.path.exists(os.path.join(WORK, "never")):
        fail("a bad map still created the job folder")
    os.remove(map_path)

    runner = subprocess.Popen([BIN, "--pasta", jobs], cwd=cwd, env=env, stdout=open(out, "w"),
                              stderr=open(err, "w"))
    started.append(runner)
    # Written for Windows: unmapped, each is a failed job that names the map
    # file, and nothing appears in the working folder.
    drop_job(jobs, "a", "LPT1", b"^XA^FDa^FS^XZ\r\n")
    drop_job(jobs, "b", "\\\\servidor\\Zebra", b"^XA^FDb^FS^XZ\r\n")
    for destination in ("'LPT1'", "'\\\\servidor\\Zebra'"):
        wait_for("the failure of " + destination,
                 lambda: any(destination in line and map_path in line for line in read(out).splitlines()), logs)
    if os.listdir(cwd):
        fail("unmapped Windows destinations created %s in the working folder" % os.listdir(cwd), logs)
    for name in ("a.bat", "a.txt", "b.bat", "b.txt"):
        if not os.path.exists(os.path.join(jobs, name)):
            fail("the failed job lost " + name, logs)

    # Mapped and read again at SIGUSR1, they print: LPT1 on a FIFO standing in
    # for the USB printer, the shared printer on a network printer.
    fifo = FifoReader(os.path.join(WORK, "lp0"))
    zebra = Printer()
    cutter = Printer(cut_first=True)
    spooled = Printer()
    with open(map_path, "w") as f:
        f.write("LPT1 = %s\n\\\\SERVIDOR\\zebra = socket://127.0.0.1:%d\n" % (fifo.path, zebra.port))
        f.write("COM2: = socket://127.0.0.1:%d  # cuts the first label\n" % cutter.port)
        f.write("ZEBRA = cups:Zebra\n")
    runner.send_signal(signal.SIGUSR1)
    wait_for("a.bat on the FIFO", lambda: fifo.data == b"^XA^FDa^FS^XZ\r\n", logs)
    wait_for("b.bat on the network printer", lambda: zebra.received() == [b"^XA^FDb^FS^XZ\r\n"], logs)
    wait_for("the log of both", lambda: "Enviado: b.bat -> \\\\servidor\\Zebra (socket://127.0.0.1:%d em 127.0.0.1:%d, 15 bytes)"
             % (zebra.port, zebra.port) in read(out) and "Enviado: a.bat -> LPT1 (" in read(out), logs)
    if os.listdir(cwd):
        fail("mapped destinations created %s in the working folder" % os.listdir(cwd), logs)

    # A printer that resets the connection mid-label gets the whole label again.
    big = bytes((i * 7919 + i // 251) & 0xFF for i in range(4 << 20))
    drop_job(jobs, "c", "COM2", big)
    wait_for("the label cut and sent again", lambda: len(cutter.received()) >= 2, logs)
    got = cutter.received()
    if len(got[0]) != 1000 or got[1] != big or len(got) != 2:
        fail("the cut label: connections of %s bytes" % [len(c) for c in got], logs)
    wait_for("c.bat sent", lambda: "Enviado: c.bat -> COM2" in read(out), logs)
    if "Falha ao copiar" not in "".join(l for l in read(out).splitlines() if "COM2" in l):
        fail("the cut label's failure was not logged", logs)

    # CUPS: the queue does not exist yet, so the job fails and stays; once
    # the queue is there (a raw queue on CUPS's socket backend to a listener)
    # the next cycle sends it, and the listener gets its bytes unchanged.
    cups_root = os.path.join(WORK, "cups")
    start_cupsd(cups_root, cups_port)
    label = b"^XA^FO50,50^FDcups\x00\xff\r\n^FS^XZ\r\n" * 100
    drop_job(jobs, "z", "zebra", label)
    wait_for("the missing queue's failure",
             lambda: any("cups:Zebra" in l and "Falha ao copiar" in l for l in read(out).splitlines()), logs)
    if not os.path.exists(os.path.join(jobs, "z.txt")):
        fail("a job to a missing queue lost its files", logs)
    subprocess.run(["lpadmin", "-p", "Zebra", "-E", "-v", "socket://127.0.0.1:%d" % spooled.port],
                   env=env, check=True, timeout=LIMIT, capture_output=True)
    wait_for("z.bat sent to the queue", lambda: "Enviado: z.bat -> zebra (cups:Zebra, trabalho " in read(out), logs)
    line = [l for l in read(out).splitlines() if "Enviado: z.bat" in l][0]
    if not line.endswith(", %d bytes)" % len(label)):
        fail("the CUPS line: " + line, logs)
    wait_for("the queue's printer to receive the label", lambda: spooled.received() == [label], logs)

    # --testar-destinos: every target usable, then one that is not.
    check = subprocess.run([BIN, "--testar-destinos"], cwd=cwd, env=env, capture_output=True, text=True,
                           timeout=LIMIT)
    if check.returncode != 0 or check.stdout.count(": OK\n") != 4:
        fail("--testar-destinos: status %d, %r" % (check.returncode, check.stdout + check.stderr), logs)
    subprocess.run(["cupsreject", "Zebra"], env=env, check=True, timeout=LIMIT, capture_output=True)
    check = subprocess.run([BIN, "--testar-destinos"], cwd=cwd, env=env, capture_output=True, text=True,
                           timeout=LIMIT)
    if check.returncode != 1 or "ZEBRA -> cups:Zebra: FALHA: a fila Zebra não está aceitando" not in check.stdout:
        fail("--testar-destinos with a queue refusing jobs: status %d, %r" % (check.returncode, check.stdout), logs)

    # A bad map at SIGUSR1 keeps the old one, and says why.
    with open(map_path, "a") as f:
        f.write("LPT9 = impressora\n")
    runner.send_signal(signal.SIGUSR1)
    wait_for("the refused map", lambda: "Mapa de destinos não relido: " + map_path + ", linha 5" in read(out), logs)
    drop_job(jobs, "d", "lpt1:", b"^XA^FDd^FS^XZ\r\n")
    wait_for("d.bat on the FIFO under the old map", lambda: fifo.data.endswith(b"^XA^FDd^FS^XZ\r\n"), logs)

    runner.send_signal(signal.SIGTERM)
    if runner.wait(timeout=LIMIT) != 0:
        fail("the runner ended with status %d" % runner.returncode, logs)
    print("printers_e2e: ok")


try:
    main()
finally:
    for proc in started:
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGKILL) if proc.args[0] == "cupsd" else proc.kill()
            except ProcessLookupError:
                pass
            proc.wait()
    shutil.rmtree(WORK, ignore_errors=True)
