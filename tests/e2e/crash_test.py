#!/usr/bin/env python3
"""Crash test: the real runner over a few hundred jobs, killed with SIGKILL at
random moments and started again, then checked:

- every job reached the printer at least once, byte for byte: never truncated,
  never merged twice (the logo holds lone CR and LF bytes, a NUL and a marker
  line, so a second merge changes it);
- no job file and no temporary file is left in the job folder (the folder
  lock, which stays while a monitor runs, aside);
- a job printed more than once was printed first by a run that was killed
  before it purged that job: the register of sent jobs lives in memory, so
  those, and only those, print again. They are counted and listed.

The printer is a pipe read by this script; each label is smaller than the
pipe's atomic write size, so a kill never cuts one in two.

Every FILE_EVERY-th job goes instead to a new file of its own, with a label of
several MiB, so that kills land in the middle of its copy. At the end every
such file is whole (the merged label, byte for byte), no hidden file is left
beside them, and no run ever failed a job because its file already existed: a
retry that finds the label already there counts it as sent.

Usage: crash_test.py PATH/TO/etiquetas-headless [--jobs N] [--seed S] [--kills K]
"""
import argparse
import fcntl
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time

MARKER = b"{{{ESPKORVELLOGO}}}"
LOGO = b"LOGO<\rCR-SOZINHO\rLF-SOZINHO\nNUL\x00\r\n" + MARKER + b"\r\n>LOGO"
LOCK_NAME = ".etiquetas-monitor.lock"
FILE_EVERY = 16


def is_file_job(n):
    return n % FILE_EVERY == 0


def data_of(n):
    if is_file_job(n):
        # Several MiB, with LF-only lines the merge turns into CR LF.
        line = b"^FO50,50^FDetiqueta grande %d^FS\n" % n
        body = line * ((3 << 20) // len(line) + (n % 7) * 4096)
        return (b"BEGIN %d\r\n" % n) + MARKER + b"\r\n" + body + MARKER + b"\n" + (b"END %d\r\n" % n)
    return (b"BEGIN %d\r\n" % n) + MARKER + b"\r\n" + (b"corpo da etiqueta %d " % n) + b"z" * (n % 97) + \
        b"\r\n" + (b"END %d\r\n" % n)


def split_lines(data):
    """The merge's line reader: CR LF, CR alone and LF alone each end a line."""
    lines = re.split(rb"\r\n|\r|\n", data)
    if lines and lines[-1] == b"":
        lines.pop()
    return lines


def merged(data):
    return b"".join((LOGO if line == MARKER else line) + b"\r\n" for line in split_lines(data))


LABELS = {}


def label_of(n):
    if n not in LABELS:
        LABELS[n] = merged(data_of(n))
    return LABELS[n]


class Printer(threading.Thread):
    """Reads the printer pipe for the whole test; held open read-write so that
    it never sees an end while no runner is there."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.fd = os.open(path, os.O_RDWR)
        self.stream = bytearray()
        self.lock = threading.Lock()
        self.running = True

    def run(self):
        while self.running:
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                return
            with self.lock:
                self.stream += chunk

    def settled_size(self):
        """The stream's size once the pipe holds nothing more."""
        for _ in range(200):
            buf = bytearray(4)
            fcntl.ioctl(self.fd, termios.FIONREAD, buf)
            if int.from_bytes(buf, sys.byteorder) == 0:
                time.sleep(0.05)
                fcntl.ioctl(self.fd, termios.FIONREAD, buf)
                if int.from_bytes(buf, sys.byteorder) == 0:
                    break
            time.sleep(0.01)
        with self.lock:
            return len(self.stream)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("runner")
    parser.add_argument("--jobs", type=int, default=200)
    parser.add_argument("--kills", type=int, default=8)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    print(f"crash test: {args.jobs} jobs, {args.kills} kills, seed {seed}", flush=True)

    work = tempfile.mkdtemp(prefix="etiquetas-crash.")
    jobs = os.path.join(work, "jobs")
    os.mkdir(jobs)
    logo = os.path.join(work, "Logomarca.prn")
    with open(logo, "wb") as f:
        f.write(LOGO)
    fifo = os.path.join(work, "impressora")
    os.mkfifo(fifo)
    out = os.path.join(work, "saida")
    os.mkdir(out)
    printer = Printer(fifo)
    printer.start()
    env = dict(os.environ, LC_ALL="C.UTF-8")
    env.pop("JOURNAL_STREAM", None)

    # The producer drops the jobs a few at a time while the runner comes and goes.
    def produce():
        for n in range(1, args.jobs + 1):
            name = "j%04d" % n
            with open(os.path.join(jobs, name + ".txt"), "wb") as f:
                f.write(data_of(n))
            tmp = os.path.join(jobs, "." + name + ".produzindo")
            target = os.path.join(out, name + ".prn") if is_file_job(n) else fifo
            with open(tmp, "wb") as f:
                f.write(b"copy /b " + name.encode() + b".txt > " + target.encode() + b"\r\n")
            os.rename(tmp, os.path.join(jobs, name + ".bat"))
            if n % 10 == 0:
                time.sleep(0.5)

    producer = threading.Thread(target=produce, daemon=True)
    producer.start()

    runs = []  # (log path, stream offset where the run began, killed)
    failures = []

    def start_run():
        log = os.path.join(work, "run%02d.log" % len(runs))
        begins = printer.settled_size()  # everything the killed run wrote is in
        out = open(log, "wb")
        proc = subprocess.Popen([args.runner, "--pasta", jobs, "--logo", logo], stdout=out,
                                stderr=subprocess.STDOUT, env=env)
        out.close()
        runs.append([log, begins, False])
        return proc

    # Random kills. A run must sometimes live past the 15 s before a purge,
    # or every restart would send the same first jobs again.
    deadline = time.monotonic() + 60
    for k in range(args.kills):
        proc = start_run()
        life = rng.choice([rng.uniform(0.2, 3.0), rng.uniform(3.0, 9.0), rng.uniform(15.5, 17.5)])
        time.sleep(life)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        runs[-1][2] = True
        print(f"  run {len(runs) - 1}: killed after {life:.2f} s", flush=True)
        if time.monotonic() > deadline:
            break
    producer.join()

    # The last run goes on until every job was purged, then stops cleanly.
    proc = start_run()

    def pending():
        return [name for name in os.listdir(jobs) if name != LOCK_NAME]

    limit = time.monotonic() + 150
    while pending() and time.monotonic() < limit:
        time.sleep(0.5)
    proc.send_signal(signal.SIGTERM)
    try:
        status = proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        status = "no exit within 30 s of SIGTERM"
    if status != 0:
        failures.append(f"the last run ended with {status}")
    with open(runs[-1][0], "rb") as f:
        last_lines = f.read().decode("utf-8", "replace").splitlines()
    if not last_lines or not last_lines[-1].endswith(" Parado"):
        failures.append("the last run did not end with Parado")

    end = printer.settled_size()
    printer.running = False
    with printer.lock:
        stream = bytes(printer.stream[:end])

    # Parse the printer's stream label by label.
    starts = [run[1] for run in runs]

    def run_at(offset):
        r = 0
        while r + 1 < len(starts) and starts[r + 1] <= offset:
            r += 1
        return r

    deliveries = {}
    bad = []  # (job, run, what is wrong)
    pos = 0
    begin = re.compile(rb"BEGIN (\d+)\r\n")
    while pos < len(stream):
        m = begin.match(stream, pos)
        n = int(m.group(1)) if m else None
        if n is not None and 1 <= n <= args.jobs and stream.startswith(label_of(n), pos):
            deliveries.setdefault(n, []).append(run_at(pos))
            pos += len(label_of(n))
            continue
        # Something else: tell what it is, then go on at the next label.
        nxt = stream.find(b"BEGIN ", pos + 1)
        piece = stream[pos:nxt if nxt != -1 else len(stream)]
        kind = f"unexpected bytes at offset {pos}: {piece[:60]!r}"
        if n is not None:
            again = label_of(n)
            for times in range(2, 8):
                again = merged(again)
                if piece == again:
                    kind = f"merged {times} times"
                    break
            else:
                if label_of(n).startswith(piece):
                    kind = f"truncated ({len(piece)} of {len(label_of(n))} bytes)"
        bad.append((n, run_at(pos), kind))
        if nxt == -1:
            break
        pos = nxt

    if bad:
        kinds = {}
        for n, run, kind in bad:
            kinds.setdefault(kind.split(" at offset")[0], []).append(f"j{n:04d}@run{run}" if n else f"run{run}")
        for kind, where in sorted(kinds.items()):
            failures.append(f"{len(where)} labels {kind}: " + ", ".join(where[:12]) + (" ..." if len(where) > 12 else ""))

    missing = [n for n in range(1, args.jobs + 1) if n not in deliveries and not is_file_job(n)]
    if missing:
        failures.append("never delivered whole: " + ", ".join("j%04d" % n for n in missing[:20]) +
                        (" ..." if len(missing) > 20 else "") + f" ({len(missing)} jobs)")

    # Duplicates: allowed only for a job its first run sent and was killed
    # before purging.
    purged_by_run = []
    for log, _, _ in runs:
        with open(log, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        purged_by_run.append(set(re.findall(r"Excluídos os arquivos de (j\d{4})\.bat", text)))
    duplicates = []
    for n, where in sorted(deliveries.items()):
        if len(where) < 2:
            continue
        first = where[0]
        duplicates.append(f"j{n:04d} x{len(where)} (runs {', '.join(map(str, where))})")
        if not runs[first][2]:
            failures.append(f"job j{n:04d} printed again after a run that was not killed")
        elif "j%04d" % n in purged_by_run[first]:
            failures.append(f"job j{n:04d} printed again after run {first} purged it")

    # File destinations: each whole, nothing else beside them.
    file_jobs = [n for n in range(1, args.jobs + 1) if is_file_job(n)]
    wrong_files = []
    for n in file_jobs:
        path = os.path.join(out, "j%04d.prn" % n)
        if not os.path.exists(path):
            wrong_files.append(f"j{n:04d}: missing")
            continue
        with open(path, "rb") as f:
            got = f.read()
        if got != label_of(n):
            what = "truncated" if label_of(n).startswith(got) else "different"
            wrong_files.append(f"j{n:04d}: {what} ({len(got)} of {len(label_of(n))} bytes)")
    if wrong_files:
        failures.append("file destinations not whole: " + ", ".join(wrong_files))
    extra = sorted(set(os.listdir(out)) - {"j%04d.prn" % n for n in file_jobs})
    if extra:
        failures.append("left beside the file destinations: " + ", ".join(extra))
    stuck = []
    for r, (log, _, _) in enumerate(runs):
        with open(log, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        stuck += [f"run{r}: {line.strip()[:160]}" for line in text.splitlines() if "(código 17)" in line]
    if stuck:
        failures.append(f"{len(stuck)} failures because a destination file existed: " + "; ".join(stuck[:5]))
    resent = sum(1 for log, _, _ in runs for line in open(log, "rb").read().decode("utf-8", "replace").splitlines()
                 if "nada foi gravado" in line)

    left = sorted(pending())
    temporaries = [name for name in left if name.startswith(".etiquetas-") or "etiquetas-tmp" in name]
    job_files = [name for name in left if name not in temporaries]
    if temporaries:
        failures.append("temporary files left: " + ", ".join(temporaries))
    if job_files:
        failures.append("job files left: " + ", ".join(job_files[:20]))

    kills = sum(1 for run in runs if run[2])
    print(f"crash test: {len(runs)} runs ({kills} killed), {sum(len(w) for w in deliveries.values())} labels "
          f"printed for {args.jobs} jobs")
    print(f"duplicates (jobs killed between their copy and their purge): {len(duplicates)}")
    print(f"file jobs: {len(file_jobs)}, of which found already in place after a kill: {resent}")
    for line in duplicates:
        print("  " + line)
    if failures:
        print(f"crash test: FAILED (seed {seed}, scratch folder {work})")
        for line in failures:
            print("  " + line)
        return 1
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    print("crash test: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
