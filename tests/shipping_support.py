"""Two rsyslog instances of our own on loopback, configured from
docs/shipping.md: a shipper that follows a log directory and a collector
that receives its lines. Also runnable on its own to measure how many records
each rollover kind loses or repeats: python tests/shipping_support.py.
"""

import argparse
import collections
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time

sys.path.insert(0, os.path.dirname(__file__))
from reliability_support import DETAILED, Tally, keys, padding  # noqa: E402

DOC = pathlib.Path(__file__).resolve().parent.parent / "docs" / "shipping.md"
RSYSLOGD = shutil.which("rsyslogd") or ("/usr/sbin/rsyslogd" if os.path.exists("/usr/sbin/rsyslogd") else None)

# The line of the shipper's configuration that keeps backups out.
BACKUP_FILTER = re.compile(r"^\s*if re_match\(\$!metadata!filename, .*\) then stop\n", re.M)


def configurations():
    """The shipper's and the collector's files as docs/shipping.md gives
    them: the fenced blocks whose first line is "# shipper: ..." or
    "# collector: ..."."""
    found = {}
    for block in re.findall(r"^```\n(.*?)^```\n", DOC.read_text(encoding="utf-8"), re.M | re.S):
        role = re.match(r"# (shipper|collector): ", block)
        if role:
            found[role.group(1)] = block
    return found


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Rsyslog:
    """One rsyslogd in the foreground with its own configuration, pid file
    and work directory."""

    def __init__(self, root, name, config):
        self.work = root / f"{name}-work"
        self.work.mkdir()
        self.conf = root / f"{name}.conf"
        self.conf.write_text(f'global(workDirectory="{self.work}")\n' + config, encoding="utf-8")
        self.log = root / f"{name}.stderr"
        check = subprocess.run([RSYSLOGD, "-N1", "-f", str(self.conf)], capture_output=True, text=True)
        if check.returncode != 0:
            raise RuntimeError(f"{name} configuration rejected:\n{check.stderr}")
        with open(self.log, "wb") as err:
            self.proc = subprocess.Popen(
                [RSYSLOGD, "-n", "-f", str(self.conf), "-i", str(root / f"{name}.pid")],
                stdout=subprocess.DEVNULL, stderr=err,
            )

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# The program whose logs are shipped: records of a Logger ("app") and of a
# StructuredLogger ("events") in one directory, both rolling over every few
# hundred records. With sync, it waits after each new active file until the
# shipper holds that file open, so that no file can be renamed before the
# shipper has seen it under its active name, and before each copy-and-truncate
# rollover until the shipper has read the whole file, so that emptying it
# loses nothing the shipper had not seen.
WRITER = textwrap.dedent(r"""
    import json, os, sys, time
    sys.path.insert(0, sys.argv[1])
    from reliability_support import message, padding
    logdir, shipper, kind, sync, records, max_bytes = sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5] == "1", int(sys.argv[6]), int(sys.argv[7])
    if kind == "copy":
        def refuse(src, dst, *args, **kwargs):
            raise PermissionError(13, "Permission denied", src)
        os.rename = refuse
    import loggerModule
    from logger_support import TrackedLogger

    def shipper_offsets(path):
        # The read offsets of every descriptor the shipper holds on path.
        target = os.stat(path)
        offsets = []
        for fd in os.listdir(f"/proc/{shipper}/fd"):
            try:
                st = os.stat(f"/proc/{shipper}/fd/{fd}")
                if (st.st_dev, st.st_ino) != (target.st_dev, target.st_ino):
                    continue
                with open(f"/proc/{shipper}/fdinfo/{fd}") as info:
                    offsets += [int(line.split()[1]) for line in info if line.startswith("pos:")]
            except OSError:
                continue
        return offsets

    def shipper_holds(path):
        return bool(shipper_offsets(path))

    def wait_for(condition, what):
        deadline = time.monotonic() + 60
        while not condition():
            if time.monotonic() > deadline:
                sys.exit(f"the shipper never {what}")
            time.sleep(0.005)

    class Followed:
        def __init__(self, log):
            self.log, self.path, self.inode, self.size = log, str(log.actual_log_file), None, 0
            log.file_handler.maxBytes = max_bytes

        def check(self):
            st = os.stat(self.path)
            if st.st_ino != self.inode:
                self.inode = st.st_ino
                begun = time.monotonic()
                wait_for(lambda: shipper_holds(self.path), f"opened {self.path}")
                pickups.append(time.monotonic() - begun)
            if kind != "copy":
                return
            if st.st_size < self.size:
                # Emptied by a rollover: the shipper must see that the file
                # went back (it rewinds) before the file grows past the place
                # it had read to, or it would go on reading from there. (It
                # also holds a descriptor that read only the file's first 512
                # bytes, to know the file again.)
                wait_for(lambda: max(shipper_offsets(self.path), default=0) <= max(os.stat(self.path).st_size, 512),
                         f"noticed that {self.path} was emptied")
            self.size = st.st_size
            if st.st_size >= max_bytes:
                # The next record empties the file in place. A reader can
                # meet a line half written (the kernel lets a read see part
                # of an append), and a shipper that still holds that head
                # when the file is emptied glues it to the first line it
                # reads after: the emptying waits until the shipper has read
                # the file to its end.
                wait_for(lambda: max(shipper_offsets(self.path), default=0) >= st.st_size,
                         f"read {self.path} to its end")

    pickups = []  # seconds from a new active file to the shipper's holding it
    # The app's retention pass at start keeps five of its files a day: it is
    # over before the first rollover, or it could delete the oldest backups.
    app = Followed(TrackedLogger(log_file=os.path.join(logdir, "app.log"), logger_name="app", cleanup_interval=10**6))
    assert app.log.first_pass.wait(60)
    events = Followed(loggerModule.StructuredLogger(log_file=os.path.join(logdir, "events.log"), logger_name="events", cleanup_interval=10**6))
    for followed in (app, events):
        followed.check()  # the first file: always wait until the shipper follows it
    for n in range(records):
        app.log.info(message(0, n))
        if n % 5 == 0:
            events.log.log_structured("order", writer=1, number=n // 5, pad=padding(n // 5), text="주문 저장")
        if sync:
            app.check()
            events.check()
    print(json.dumps({"pickups": pickups}))
""")


class Shipped:
    """What one run delivered to the collector, checked record by record."""

    def __init__(self, collected, records):
        self.records = records
        app, events, unparsed = [], [], []
        for path in collected.rglob("*"):
            if not path.is_file():
                continue
            with open(path, encoding="utf-8", errors="surrogateescape", newline="") as f:
                lines = f.read().splitlines()
            if path.name == "app.log":
                app += lines
            elif path.name == "events.json":
                events += lines
            else:
                unparsed += lines
        self.app = Tally(app, DETAILED)
        self.events = Tally([self._event_line(line) for line in events] + unparsed)

    @staticmethod
    def _event_line(text):
        """A parsed structured record as the checker's line, or the text
        itself when it is not one whole record."""
        try:
            fields = json.loads(text)
            if fields["event"] == "order" and fields["text"] == "주문 저장" and fields["level"] == "INFO":
                return f"rec {fields['writer']:02d} {fields['number']:06d} {fields['pad']}"
        except (ValueError, KeyError, TypeError):
            pass
        return text

    def problems(self):
        report = {}
        for name, tally, expected in (
            ("app", self.app, keys(1, self.records)),
            ("events", self.events, [(1, n) for n in range(0, (self.records + 4) // 5)]),
        ):
            found = tally.problems(expected)
            if found:
                report[name] = found
        return report

    def figures(self):
        """Records missing and records repeated (counting every extra copy),
        per log."""
        out = {}
        for name, tally, total in (("app", self.app, self.records), ("events", self.events, (self.records + 4) // 5)):
            out[name] = {
                "records": total,
                "missing": total - len(tally.counts),
                "repeated": sum(n - 1 for n in tally.counts.values()),
                "malformed": len(tally.malformed),
            }
        return out


def _total_lines(directory):
    total = 0
    for path in directory.rglob("*"):
        if path.is_file():
            with open(path, "rb") as f:
                total += sum(1 for _ in f)
    return total


def ship(root, kind, sync=True, records=3000, max_bytes=16000, backup_filter=True, python=sys.executable):
    """Runs the writer with both rsyslog instances up and returns what the
    collector received. kind is "rename" or "copy" (renames refused, so that
    every rollover copies and truncates)."""
    root = pathlib.Path(root)
    logdir, collected = root / "logs", root / "central"
    logdir.mkdir()
    collected.mkdir()
    conf = configurations()
    port = free_port()
    collector_conf = (conf["collector"]
                      .replace('port="10514"', f'address="127.0.0.1" port="{port}"')
                      .replace("/var/log/central", str(collected)))
    shipper_conf = (conf["shipper"]
                    .replace("/var/log/myapp", str(logdir))
                    .replace("collector.example.net", "127.0.0.1")
                    .replace('port="10514"', f'port="{port}"'))
    if not backup_filter:
        shipper_conf, n = BACKUP_FILTER.subn("", shipper_conf)
        assert n == 1, "the backup filter is not in the shipper's configuration"
    collector = Rsyslog(root, "collector", collector_conf)
    shipper = None
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if collector.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the collector does not listen:\n" + collector.log.read_text())
                time.sleep(0.05)
        shipper = Rsyslog(root, "shipper", shipper_conf)
        time.sleep(0.5)  # imfile sets its watches at start-up; a file made later is found by them
        writer = subprocess.run(
            [python, "-c", WRITER, os.path.dirname(__file__), str(logdir), str(shipper.pid), kind,
             "1" if sync else "0", str(records), str(max_bytes)],
            capture_output=True, text=True, timeout=600,
        )
        if writer.returncode != 0:
            raise RuntimeError(f"writer failed:\n{writer.stderr[-4000:]}")
        pickups = json.loads(writer.stdout.splitlines()[-1])["pickups"]
        backups = sum(1 for name in os.listdir(logdir) if name.startswith("app_")) - 1
        # Everything has arrived when the collector's files stop growing.
        expected = records + (records + 4) // 5
        deadline = time.monotonic() + 120
        last, since = -1, time.monotonic()
        while time.monotonic() < deadline:
            now = _total_lines(collected)
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since > (2 if now >= expected else 6):
                break
            time.sleep(0.2)
    finally:
        if shipper is not None:
            shipper.stop()
        collector.stop()
    shipped = Shipped(collected, records)
    shipped.backups = backups
    shipped.pickups = pickups
    return shipped


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--records", type=int, default=3000)
    parser.add_argument("--max-bytes", type=int, default=16000)
    args = parser.parse_args()
    for kind in ("rename", "copy"):
        for sync in (True, False):
            for r in range(args.rounds):
                root = tempfile.mkdtemp(prefix="shipping-")
                try:
                    s = ship(root, kind, sync=sync, records=args.records, max_bytes=args.max_bytes)
                    picked = {}
                    if sync and kind == "rename":
                        # Only a program that waits sees when the shipper
                        # picks a file up, and only renames make new files.
                        ms = sorted(round(1000 * p, 1) for p in s.pickups)
                        picked = {"pickup_ms": {"median": ms[len(ms) // 2], "max": ms[-1]}}
                    print(json.dumps({"kind": kind, "waits_for_shipper": sync, "round": r, "rollovers": s.backups,
                                      **s.figures(), **picked}), flush=True)
                finally:
                    shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
