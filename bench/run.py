"""Benchmarks of loggerModule against the standard logging package, picologging,
loguru, structlog and a floor of plain writes.

    python bench/run.py            # default run: 5 rounds
    python bench/run.py --quick    # fewer records and rounds
    python bench/run.py --full     # adds the largest retention pass and more rounds
    python bench/run.py --only 'record.*' --no-write
    python bench/run.py --list

Every case runs in a fresh interpreter (one subprocess per case per round),
with its standard error redirected to a file in a temporary directory. Rounds
are interleaved: each round runs every case once, in an order shuffled per
round. Figures are medians over the rounds, with the minimum and maximum; the
ratios are taken from medians of the same run.

The runner writes docs/bench.md and docs/bench.png unless --no-write is given.
The peers (picologging, loguru, structlog) and matplotlib come from the
``bench`` extra; a case whose library is missing is reported as skipped.
"""

from __future__ import annotations

import argparse
import fnmatch
import json
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

DETAILED = (
    "[%(asctime)s] [%(threadName)s] [%(levelname)s] "
    "[%(filename)s:%(funcName)s:%(lineno)d] %(message)s"
)
SIMPLE = "[%(asctime)s] [%(levelname)s] %(message)s"
GUI_FORMAT = "[%(asctime)s] %(message)s"
GUI_DATEFMT = "%H:%M:%S"
LOGURU_DETAILED = (
    "[{time:YYYY-MM-DD HH:mm:ss,SSS}] [{thread.name}] [{level}] "
    "[{file}:{function}:{line}] {message}"
)
LOGURU_SIMPLE = "[{time:YYYY-MM-DD HH:mm:ss,SSS}] [{level}] {message}"
LOGURU_GUI = "[{time:HH:mm:ss}] {message}"
MAX_BYTES = 10485760
BACKUPS = 50
MESSAGE = "request %d handled"
LOGURU_MESSAGE = "request {} handled"
# What the floor writes: a line as long as a detailed record line.
FLOOR_DETAILED = "[2025-03-04 09:15:02,123] [MainThread] [INFO] [run.py:timed_loop:99] "
FLOOR_SIMPLE = "[2025-03-04 09:15:02,123] [INFO] "
WARMUP = 200


# ---------------------------------------------------------------------------
# Child side: set-up of each library and the timed loops
# ---------------------------------------------------------------------------


def setup_module(workdir, level="DEBUG", gui=None, structured=False, **extra):
    import logging

    import loggerModule

    cls = loggerModule.StructuredLogger if structured else loggerModule.Logger
    kwargs = dict(
        log_file=os.path.join(workdir, "app.log"),
        logger_name="bench",
        file_log_level=getattr(logging, level),
        gui_log_level=logging.INFO,
        gui_logger=gui,
    )
    kwargs.update(extra)
    return cls(**kwargs)


def setup_module_ordinary(workdir, level="DEBUG", gui=None):
    import logging

    target = setup_module(workdir, level, gui)
    # The direct road applies only to a named logger of exactly logging.Logger:
    # a trivial subclass sends every record down the ordinary road.
    target.logger.__class__ = type("OrdinaryRoad", (logging.Logger,), {})
    return target


def _stdlib_like(mod, handlers_mod, workdir, level, gui):
    logger = mod.getLogger("bench")
    logger.setLevel(getattr(mod, level))
    logger.propagate = False
    fmt = DETAILED if getattr(mod, level) <= mod.DEBUG else SIMPLE
    console = mod.StreamHandler()
    rotating = handlers_mod.RotatingFileHandler(
        os.path.join(workdir, "app.log"), maxBytes=MAX_BYTES, backupCount=BACKUPS, encoding="utf-8"
    )
    for handler in (console, rotating):
        handler.setLevel(getattr(mod, level))
        handler.setFormatter(mod.Formatter(fmt))
        logger.addHandler(handler)
    if gui is not None:

        class CallbackHandler(mod.Handler):
            def emit(self, record):
                try:
                    gui(self.format(record))
                except Exception:
                    pass

        callback = CallbackHandler()
        callback.setLevel(mod.INFO)
        callback.setFormatter(mod.Formatter(GUI_FORMAT, GUI_DATEFMT))
        logger.addHandler(callback)
        # The logger's own level must let the callback's records through.
        logger.setLevel(min(getattr(mod, level), mod.INFO))
    return logger


def setup_logging(workdir, level="DEBUG", gui=None):
    import logging
    import logging.handlers

    return _stdlib_like(logging, logging.handlers, workdir, level, gui)


def setup_picologging(workdir, level="DEBUG", gui=None):
    import picologging
    import picologging.handlers

    return _stdlib_like(picologging, picologging.handlers, workdir, level, gui)


def setup_loguru(workdir, level="DEBUG", gui=None):
    from loguru import logger

    fmt = LOGURU_DETAILED if level == "DEBUG" else LOGURU_SIMPLE
    logger.remove()
    logger.add(sys.stderr, format=fmt, level=level, colorize=False)
    logger.add(
        os.path.join(workdir, "app.log"),
        format=fmt,
        level=level,
        rotation=MAX_BYTES,
        encoding="utf-8",
        colorize=False,
    )
    if gui is not None:
        logger.add(lambda message: gui(message), format=LOGURU_GUI, level="INFO", colorize=False)
    return logger


class Floor:
    """Two flushed writes of the same bytes per record, and nothing else."""

    def __init__(self, workdir, level="DEBUG", gui=None):
        self.fd = os.open(os.path.join(workdir, "app.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        self.prefix = FLOOR_DETAILED if level == "DEBUG" else FLOOR_SIMPLE
        self.gui = gui

    def info(self, message, *args):
        text = message % args
        data = (self.prefix + text + "\n").encode("utf-8")
        os.write(2, data)
        os.write(self.fd, data)
        if self.gui is not None:
            self.gui("[09:15:02] " + text)


SETUPS = {
    "module": setup_module,
    "module_ordinary": setup_module_ordinary,
    "logging": setup_logging,
    "picologging": setup_picologging,
    "loguru": setup_loguru,
    "floor": Floor,
}


def _callback(text):
    return None


def timed_loop(method, message, count):
    start = time.perf_counter()
    for i in range(count):
        method(message, i)
    return time.perf_counter() - start


def run_records(lib, n, workdir, level="DEBUG", call="info", gui=False):
    target = SETUPS[lib](workdir, level=level, gui=_callback if gui else None)
    method = getattr(target, call)
    message = LOGURU_MESSAGE if lib == "loguru" else MESSAGE
    timed_loop(method, message, WARMUP)
    elapsed = timed_loop(method, message, n)
    return {"value": elapsed / n * 1e6, "unit": "us/record"}


def run_structured(lib, n, workdir):
    if lib == "module":
        target = setup_module(workdir, structured=True)
        method = target.log_structured
    elif lib == "structlog":
        import functools

        import structlog

        out = open(os.path.join(workdir, "app.log"), "a", encoding="utf-8")
        structlog.configure(
            processors=[
                structlog.processors.TimeStamper(fmt="iso", utc=False),
                structlog.processors.add_log_level,
                structlog.processors.JSONRenderer(
                    serializer=functools.partial(json.dumps, ensure_ascii=False, separators=(",", ":"))
                ),
            ],
            logger_factory=structlog.WriteLoggerFactory(file=out),
            cache_logger_on_first_use=True,
        )
        method = structlog.get_logger().info
    else:
        from datetime import datetime

        out = open(os.path.join(workdir, "app.log"), "a", encoding="utf-8")
        dumps = json.dumps

        def method(event, **context):
            data = {"timestamp": datetime.now().isoformat(), "event": event, "level": "INFO"}
            data.update(context)
            out.write(dumps(data, ensure_ascii=False, separators=(",", ":")) + "\n")
            out.flush()

    def loop(count):
        start = time.perf_counter()
        for _ in range(count):
            method("login", user="kim", ok=True)
        return time.perf_counter() - start

    loop(WARMUP)
    return {"value": loop(n) / n * 1e6, "unit": "us/record"}


def _console_to_a_pipe():
    """Standard error becomes a pipe that another process keeps reading."""
    read_end, write_end = os.pipe()
    reader = subprocess.Popen(
        [sys.executable, "-c", "import os\nwhile os.read(0, 1 << 16): pass"], stdin=read_end
    )
    os.close(read_end)
    os.dup2(write_end, 2)
    os.close(write_end)
    return reader


def run_threads(lib, n, workdir, threads=1, console="file"):
    import threading

    if console == "pipe":
        _console_to_a_pipe()
    target = SETUPS[lib](workdir)
    method = target.info
    per_thread = n // threads
    timed_loop(method, MESSAGE, WARMUP)
    barrier = threading.Barrier(threads + 1)

    def work():
        barrier.wait()
        timed_loop(method, MESSAGE, per_thread)

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for worker in workers:
        worker.start()
    barrier.wait()
    start = time.perf_counter()
    for worker in workers:
        worker.join()
    elapsed = time.perf_counter() - start
    return {"value": per_thread * threads / elapsed, "unit": "records/s"}


def _make_files(directory, names, mtime=None):
    for name in names:
        path = os.path.join(directory, name)
        with open(path, "w") as f:
            f.write("x\n")
        if mtime is not None:
            os.utime(path, (mtime, mtime))


def run_rollover(lib, n, workdir, unrelated=0):
    """Cost of the record that finds the file full, less that of a plain record."""
    now = time.time()
    if lib == "module":
        target = setup_module(workdir, max_days=36500, cleanup_interval=3600)
        time.sleep(0.3)  # the first retention pass, over an almost empty directory
        active = target.file_handler.baseFilename
        stem = os.path.splitext(os.path.basename(active))[0]
        backups = ["%s_20200101_%06d.log" % (stem, k) for k in range(BACKUPS)]
    else:
        target = setup_logging(workdir)
        active = target.handlers[1].baseFilename
        backups = ["%s.%d" % (os.path.basename(active), k) for k in range(1, BACKUPS + 1)]
    for k, name in enumerate(backups):
        _make_files(workdir, [name], mtime=now - 3600 - 60 * k)
    _make_files(workdir, ["unrelated_%05d.dat" % k for k in range(unrelated)])
    method = target.info
    timed_loop(method, MESSAGE, WARMUP)
    rolls, plains = [], []
    for _ in range(n):
        os.truncate(active, MAX_BYTES)  # full: the next record rolls the file over
        rolls.append(timed_loop(method, MESSAGE, 1))
        plains.append(timed_loop(method, MESSAGE, 20) / 20)
    left = len([f for f in os.listdir(workdir) if f != os.path.basename(active) and f.startswith(backups[0][:4])])
    cost = statistics.median(rolls) - statistics.median(plains)
    return {"value": cost * 1e3, "unit": "ms/rollover", "backups left": left}


def run_retention(lib, n, workdir, files=1000, mode="scan"):
    """One force_cleanup() pass over `files` matching files.

    scan: five files a day on distinct days, all younger than max_days, so
    the pass lists, stats, groups and sorts but deletes nothing (timed n
    times in one process). prune: all files modified now, so the pass deletes
    all but five.
    """
    from datetime import date, datetime, timedelta
    from datetime import time as dtime

    target = setup_module(workdir, max_days=3, cleanup_interval=3600)
    time.sleep(0.3)  # the first retention pass, over an almost empty directory
    # Named like backups of some other process, so that no name reads as
    # the active file <base>_<pid>.log of a running process.
    names = ["app_4242_20250101_%07d.log" % i for i in range(files)]
    times = []
    if mode == "scan":
        target.max_days = files // 5 + 3
        today = date.today()
        for i, name in enumerate(names):
            noon = datetime.combine(today - timedelta(days=1 + i // 5), dtime(12)).timestamp()
            _make_files(workdir, [name], mtime=noon)
        for _ in range(n):
            start = time.perf_counter()
            target.force_cleanup()
            times.append(time.perf_counter() - start)
    else:
        _make_files(workdir, names)
        start = time.perf_counter()
        target.force_cleanup()
        times.append(time.perf_counter() - start)
    left = sum(1 for f in os.listdir(workdir) if f.startswith("app_4242_"))
    return {"value": statistics.median(times) * 1e3, "unit": "ms/pass", "files left": left}


def _rss_mb():
    try:
        with open("/proc/self/status") as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
        return int(fields["VmRSS"].split()[0]) / 1024, int(fields["VmHWM"].split()[0]) / 1024
    except (OSError, KeyError, ValueError):
        return None, None


def run_memory(lib, n, workdir):
    """RSS and allocated blocks at a tenth of the records and at the end."""
    import gc

    target = SETUPS[lib](workdir)
    method = target.info
    checkpoints = {}
    timed_loop(method, MESSAGE, WARMUP)
    done = 0
    for mark in (n // 10, n):
        timed_loop(method, MESSAGE, mark - done)
        done = mark
        gc.collect()
        rss, peak = _rss_mb()
        checkpoints[str(mark)] = {"rss_mb": rss, "peak_rss_mb": peak, "blocks": sys.getallocatedblocks()}
    return {"value": checkpoints[str(n)]["rss_mb"], "unit": "MB RSS", "checkpoints": checkpoints}


KINDS = {
    "records": run_records,
    "structured": run_structured,
    "threads": run_threads,
    "rollover": run_rollover,
    "retention": run_retention,
    "memory": run_memory,
}


# ---------------------------------------------------------------------------
# Parent side: case table, scheduling, statistics and reports
# ---------------------------------------------------------------------------


@dataclass
class Case:
    name: str
    group: str
    label: str
    lib: str
    kind: str
    count: str  # which scale entry gives n
    params: dict = field(default_factory=dict)
    tier: str = "quick"  # quick: in every run; default: not in --quick; full: only in --full
    once: bool = False  # one round only (long cases)


LIB_LABEL = {
    "module": "loggerModule",
    "module_ordinary": "loggerModule, ordinary road",
    "logging": "logging (by hand)",
    "picologging": "picologging",
    "loguru": "loguru",
    "floor": "floor: 2 x os.write",
    "structlog": "structlog",
    "json": "floor: json.dumps + write",
}
PEERS = ["module", "module_ordinary", "logging", "picologging", "loguru", "floor"]
NEEDS = {
    "picologging": "picologging",
    "loguru": "loguru",
    "structlog": "structlog",
    "module": "loggerModule",
    "module_ordinary": "loggerModule",
}


def build_cases():
    cases = []
    for lib in PEERS:
        cases.append(Case(f"record.{lib}", "record", LIB_LABEL[lib], lib, "records", "records"))
    for lib in PEERS:
        cases.append(
            Case(f"info_at_info.{lib}", "info_at_info", LIB_LABEL[lib], lib, "records", "records", {"level": "INFO"})
        )
    for lib in PEERS[:-1]:
        cases.append(
            Case(
                f"debug_rejected.{lib}",
                "debug_rejected",
                LIB_LABEL[lib],
                lib,
                "records",
                "records",
                {"level": "INFO", "call": "debug"},
            )
        )
    for lib in PEERS:
        cases.append(Case(f"gui.{lib}", "gui", LIB_LABEL[lib], lib, "records", "records", {"gui": True}))
    for lib in ("module", "structlog", "json"):
        cases.append(Case(f"structured.{lib}", "structured", LIB_LABEL[lib], lib, "structured", "records"))
    # The floor runs threaded too: its plain writes release the interpreter lock
    # like every flushed write, which shows what the lock hand-over alone costs.
    for lib in ("module", "logging", "floor"):
        for threads in (1, 2, 4, 8):
            cases.append(
                Case(
                    f"threads{threads}.{lib}",
                    "threads",
                    f"{LIB_LABEL[lib]}, {threads} thread{'s' if threads > 1 else ''}",
                    lib,
                    "threads",
                    "thread_records",
                    {"threads": threads},
                )
            )
    for lib in ("module", "logging"):
        for threads in (1, 8):
            cases.append(
                Case(
                    f"threads_pipe{threads}.{lib}",
                    "threads_pipe",
                    f"{LIB_LABEL[lib]}, {threads} thread{'s' if threads > 1 else ''}, console on a pipe",
                    lib,
                    "threads",
                    "thread_records",
                    {"threads": threads, "console": "pipe"},
                )
            )
    for lib in ("module", "logging"):
        for unrelated in (0, 5000):
            cases.append(
                Case(
                    f"rollover{unrelated}.{lib}",
                    "rollover",
                    f"{LIB_LABEL[lib]}, 50 backups" + (f" + {unrelated} unrelated files" if unrelated else ""),
                    lib,
                    "rollover",
                    "rollovers",
                    {"unrelated": unrelated},
                )
            )
    for mode in ("scan", "prune"):
        for files in (1000, 10000, 100000):
            cases.append(
                Case(
                    f"retention_{mode}{files}.module",
                    "retention",
                    f"{files:,} files, {mode}",
                    "module",
                    "retention",
                    "passes",
                    {"files": files, "mode": mode},
                    tier="quick" if files < 100000 else "default",
                )
            )
    cases.append(Case("memory.module", "memory", "loggerModule", "module", "memory", "memory_records", once=True))
    cases.append(
        Case("import.module", "import", "import loggerModule, less a bare interpreter", "module", "import", "records")
    )
    return cases


SCALES = {
    "quick": {"records": 3000, "thread_records": 6000, "rollovers": 8, "passes": 2, "memory_records": 200000, "rounds": 3},
    "default": {
        "records": 20000,
        "thread_records": 20000,
        "rollovers": 20,
        "passes": 3,
        "memory_records": 1000000,
        "rounds": 5,
    },
}
SCALES["full"] = dict(SCALES["default"], rounds=7)


def available(lib):
    module = NEEDS.get(lib)
    if module is None:
        return True
    probe = subprocess.run(
        [sys.executable, "-c", f"import {module}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
    )
    return probe.returncode == 0


def run_child_case(case, scale, tmp_root):
    workdir = tempfile.mkdtemp(prefix="case_", dir=tmp_root)
    try:
        args = [sys.executable, str(Path(__file__).resolve()), "--child", case.name]
        args += ["--n", str(scale[case.count]), "--workdir", workdir]
        with open(os.path.join(workdir, "stderr.txt"), "wb") as err:
            proc = subprocess.run(args, stdout=subprocess.PIPE, stderr=err, cwd=workdir, timeout=900)
        if proc.returncode != 0:
            with open(os.path.join(workdir, "stderr.txt"), "rb") as f:
                tail = f.read()[-2000:].decode("utf-8", "replace")
            raise RuntimeError(f"{case.name} failed ({proc.returncode}):\n{tail}")
        return json.loads(proc.stdout.decode().strip().splitlines()[-1])
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def _wall(code):
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", code], check=True)
    return time.perf_counter() - start


STDLIB_IMPORTS = "import re, logging, logging.handlers, os, time, threading, datetime, pathlib, traceback"


def run_import_case():
    """Wall clock of a fresh interpreter importing the module, less a bare one
    (and less one importing the standard modules that the module imports),
    best of seven each; and the module's own line of -X importtime."""
    bare, stdlib, loaded = [], [], []
    for _ in range(7):
        bare.append(_wall("pass"))
        stdlib.append(_wall(STDLIB_IMPORTS))
        loaded.append(_wall("import loggerModule"))
    proc = subprocess.run(
        [sys.executable, "-X", "importtime", "-c", "import loggerModule"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        check=True,
    )
    self_us = cumulative_us = None
    for line in proc.stderr.decode().splitlines():
        parts = [p.strip() for p in line.split("|")]
        if len(parts) == 3 and parts[2] == "loggerModule":
            self_us = int(parts[0].split()[-1])
            cumulative_us = int(parts[1])
    return {
        "value": (min(loaded) - min(bare)) * 1e3,
        "unit": "ms",
        "over its stdlib imports, ms": round((min(loaded) - min(stdlib)) * 1e3, 2),
        "-X importtime self, us": self_us,
        "cumulative, us": cumulative_us,
    }


def summarize(values):
    values = sorted(values)
    return {"median": statistics.median(values), "min": values[0], "max": values[-1], "n": len(values)}


def machine_info():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            info = dict(
                (k.strip(), v.strip()) for k, v in (line.split(":", 1) for line in f if ":" in line)
            )
        cpu = info.get("model name", cpu)
        if "cpu family" in info:
            cpu += f" (family {info['cpu family']}, model {info.get('model', '?')})"
        if "cpu MHz" in info:
            cpu += f", {float(info['cpu MHz']):.0f} MHz"
        if "hypervisor" in info.get("flags", "").split():
            cpu += ", virtual machine"
    except (OSError, ValueError):
        pass
    try:
        usable = len(os.sched_getaffinity(0))
    except AttributeError:
        usable = os.cpu_count()
    probe = subprocess.run(
        [sys.executable, "-c", "import loggerModule; print(loggerModule.__file__)"],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
    )
    module_file = probe.stdout.decode().strip()
    build = ""
    cache = Path(module_file).parent / "CMakeCache.txt" if module_file else None
    if cache and cache.exists():
        for line in cache.read_text(errors="replace").splitlines():
            if line.startswith("CMAKE_BUILD_TYPE:"):
                build = f" (CMake build type {line.split('=', 1)[1] or 'none'})"
    versions = {}
    for mod in ("picologging", "loguru", "structlog"):
        out = subprocess.run(
            [sys.executable, "-c", f"import importlib.metadata as m; print(m.version('{mod}'))"],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
        )
        versions[mod] = out.stdout.decode().strip() or "not installed"
    return {
        "cpu": cpu or "unknown",
        "cores": f"{os.cpu_count()} logical, {usable} usable",
        "python": f"{platform.python_implementation()} {platform.python_version()} ({sys.executable})",
        "os": platform.platform(),
        "module": (module_file + build) if module_file else "not importable",
        "peers": ", ".join(f"{k} {v}" for k, v in versions.items()),
    }


def fmt_value(value, unit):
    if value is None:
        return "n/a"
    if unit == "records/s":
        return f"{value:,.0f}"
    if abs(value) >= 100:
        return f"{value:,.0f}"
    if abs(value) >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


GROUP_TITLES = {
    "record": "One INFO record with one %d argument, to stderr (a file) and a flushed UTF-8 log file, detailed format",
    "info_at_info": "Same, with the file level at INFO (simple format): an admitted INFO record",
    "debug_rejected": "File level at INFO, a DEBUG call: a record that no threshold admits",
    "gui": "INFO record with a GUI callback set (console + file + callback line)",
    "structured": 'log_structured("login", user="kim", ok=True) and the same JSON elsewhere',
    "threads": "Total throughput with several threads logging at once (records in total, split over the threads)",
    "threads_pipe": "Same, with standard error a pipe that another process reads (the file still a file)",
    "rollover": "One rollover of a 10 MiB file (cost of the record that rolls over, less a plain record)",
    "retention": "One retention pass: force_cleanup()",
    "memory": "Memory over a long run",
    "import": "Import time (fresh interpreter)",
}
GROUP_NOTES = {
    "structured": "loggerModule writes each record twice (console line and file line, detailed format, JSON as the"
    " message); structlog and the json floor write one bare JSON line to the file only.",
    "retention": "scan: five files a day on distinct days, all younger than max_days, nothing deleted (median of"
    " several passes per process). prune: all files modified today, the pass deletes all but five.",
    "gui": "Peers get a third handler (a callback sink for loguru) that formats"
    ' "[%H:%M:%S] message" and calls the same no-op callback.',
}


NOTES = """
## How to read these figures

- Every per-record case writes each record twice, one line to standard error (redirected to a file)
  and one to a UTF-8 log file that is flushed after each record, with the same line format on both
  (the detailed format at DEBUG, the simple one at INFO). The floor does only that: it formats the
  message with `%`, encodes the line and calls `os.write` on each file.
- "loggerModule" is the module as installed, on its direct road (the line is written natively when
  nothing could tell the difference); "ordinary road" is the same Logger with a named logger of a
  trivial `logging.Logger` subclass, which sends every record through `logging`'s own code. On the
  ordinary road a record is built even when no threshold admits it; on the direct road a rejected
  call costs its `%` formatting and the checks.
- The size test of the file handler (an end-seek and a position query on every record, so that a
  file grown by another writer rolls over in time) is two system calls that the floor does not make.
- Threads: every output line is a write system call that releases the interpreter lock, so with
  several threads each record hands the lock over between threads. The floor of plain writes drops
  the same way, further than loggerModule: the loss is the interpreter lock's hand-over, not a lock
  of the module's.
- Rollover: the active file is grown to 10 MiB (sparse) before a record; the figure is that record's
  time less a plain record's. loggerModule lists the directory to prune its timestamped backups, so
  unrelated files in the directory cost it time; `logging`'s handler renames its 50 numbered backups.
- Retention: the pass lists the directory with a glob, stats each match and deletes by age and by
  the five-per-day limit. It runs on the Logger's own background thread once an hour by default.
- picologging 0.9.3 on CPython 3.11 was seen writing a garbled `%(asctime)s`, `None` for
  `%(threadName)s` and a location one frame off; its times are for that output.
- `--quick` drops the passes over 100,000 files (each prune round creates and deletes 100,000
  files) and uses fewer records and rounds; `--full` runs seven rounds.
"""


def ratio(results, a, b):
    """median(a) / median(b), or None."""
    ra, rb = results.get(a), results.get(b)
    if not ra or not rb or "summary" not in ra or "summary" not in rb:
        return None
    return ra["summary"]["median"] / rb["summary"]["median"]


def targets(results):
    rows = []
    r = ratio(results, "record.logging", "record.module")
    rows.append(("Logger.info at least 2x faster per record than hand-configured logging", r, 2.0))
    r = ratio(results, "info_at_info.module", "debug_rejected.module")
    rows.append(("A record no threshold admits at least 3x cheaper than an admitted one (file level INFO)", r, 3.0))
    r = ratio(results, "threads8.module", "threads1.module")
    rows.append(("8 threads deliver at least 90% of one thread's total throughput", r, 0.9))
    r = ratio(results, "record.logging", "record.module")
    rows.append(("Logger.info (direct road) at least 6x faster than hand-configured logging", r, 6.0))
    r = ratio(results, "record.floor", "record.module")
    rows.append(("Logger.info (direct road) within 2.5x of the floor (ratio floor/module, need >= 0.4)", r, 0.4))
    r = ratio(results, "record.floor", "debug_rejected.module")
    rows.append(("A record below both thresholds cheaper than half the floor (floor/record, need >= 2)", r, 2.0))
    r = ratio(results, "record.logging", "record.module")
    rows.append(("Logger.info (direct road) at least 8x faster than hand-configured logging", r, 8.0))
    r = ratio(results, "record.floor", "record.module")
    rows.append(("Logger.info (direct road) within 2x of the floor (ratio floor/module, need >= 0.5)", r, 0.5))
    r = ratio(results, "threads8.module", "threads1.module")
    rows.append(("8 threads, both outputs files: at least 0.8 of one thread's total throughput", r, 0.8))
    rej = results.get("debug_rejected.module", {}).get("summary", {}).get("median")
    rows.append(("A record below both thresholds at most 0.5 us (need <= 0.5; shown: 0.5/us)",
                 None if rej is None else 0.5 / rej, 1.0))
    r = ratio(results, "debug_rejected.module", "debug_rejected.logging")
    rows.append(("A record below both thresholds at most 3x logging's rejected call (logging/module >= 1/3)",
                 None if r is None else 1 / r, 1 / 3))
    r = ratio(results, "structured.structlog", "structured.module")
    rows.append(("log_structured no slower than structlog to a file (structlog/module, need >= 1)", r, 1.0))
    return rows


def render_text(results, cases, meta):
    lines = []
    by_group = {}
    for case in cases:
        by_group.setdefault(case.group, []).append(case)
    for group, members in by_group.items():
        lines.append(f"\n## {GROUP_TITLES[group]}\n")
        if group == "memory":
            lines.append("| Library | Records | RSS (MB) | Peak RSS (MB) | Allocated blocks |")
            lines.append("|---|---:|---:|---:|---:|")
            for case in members:
                res = results.get(case.name, {})
                if "skipped" in res:
                    lines.append(f"| {case.label} | skipped: {res['skipped']} | | | |")
                    continue
                for mark, cp in res.get("checkpoints", {}).items():
                    rss = "n/a" if cp["rss_mb"] is None else f"{cp['rss_mb']:.1f}"
                    peak = "n/a" if cp["peak_rss_mb"] is None else f"{cp['peak_rss_mb']:.1f}"
                    lines.append(f"| {case.label} | {int(mark):,} | {rss} | {peak} | {cp['blocks']:,} |")
            continue
        lines.append("| Case | Median | Min | Max | Unit | Rounds | vs loggerModule |")
        lines.append("|---|---:|---:|---:|---|---:|---:|")
        for case in members:
            res = results.get(case.name, {})
            if "skipped" in res:
                lines.append(f"| {case.label} | skipped: {res['skipped']} | | | | | |")
                continue
            if "summary" not in res:
                continue
            s, unit = res["summary"], res["unit"]
            rel = ""
            if group in ("threads", "threads_pipe"):
                base = f"{group}1.{case.lib}"
                rel_ratio = ratio(results, case.name, base)
                rel = "" if rel_ratio is None else f"{rel_ratio:.2f} of 1 thread"
            elif case.lib != "module":
                rel_ratio = ratio(results, case.name, case.name.split(".")[0] + ".module")
                rel = "" if rel_ratio is None else f"{rel_ratio:.2f}x"
            extra = ""
            if "extras" in res:
                extra = " (" + "; ".join(f"{k}: {v}" for k, v in res["extras"].items()) + ")"
            lines.append(
                f"| {case.label}{extra} | {fmt_value(s['median'], unit)} | {fmt_value(s['min'], unit)} |"
                f" {fmt_value(s['max'], unit)} | {unit} | {s['n']} | {rel} |"
            )
        if group in GROUP_NOTES:
            lines.append(f"\n{GROUP_NOTES[group]}")
    lines.append("\n## Targets (ratios of medians from this run)\n")
    lines.append("| Target | Ratio | Needed | Result |")
    lines.append("|---|---:|---:|---|")
    for text, value, needed in targets(results):
        if value is None:
            lines.append(f"| {text} | n/a | {needed:g} | NOT RUN |")
        else:
            verdict = "PASS" if value >= needed else "MISS"
            lines.append(f"| {text} | {value:.2f} | {needed:g} | {verdict} |")
    return "\n".join(lines)


def render_markdown(results, cases, meta):
    head = ["# Benchmarks", ""]
    head.append(f"Command: `{meta['command']}`  ")
    head.append(f"Date: {meta['date']}, total run time {meta['elapsed_s']:.0f} s  ")
    for key, title in (("cpu", "CPU"), ("cores", "Cores"), ("python", "Python"), ("os", "OS"),
                       ("module", "Module"), ("peers", "Peers")):
        head.append(f"{title}: {meta['machine'][key]}  ")
    head.append("")
    head.append(
        "Each case runs in a fresh interpreter per round; rounds are interleaved in a shuffled order."
        " Median, minimum and maximum are over the rounds; ratios are of medians from this run"
        " (in the last column, the peer's median over loggerModule's in the same set-up: above 1 means"
        " the peer costs more; for threads, the share of the same library's one-thread throughput)."
    )
    head.append("")
    head.append("![benchmark chart](bench.png)")
    return "\n".join(head) + "\n" + render_text(results, cases, meta) + "\n" + NOTES


def render_chart(results, cases, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(3, 2, figsize=(13, 13.5), gridspec_kw={"height_ratios": [1.25, 1, 0.7]})
    colors = {
        "module": "#1f77b4",
        "module_ordinary": "#aec7e8",
        "logging": "#7f7f7f",
        "picologging": "#2ca02c",
        "loguru": "#9467bd",
        "floor": "#d9d9d9",
        "structlog": "#ff7f0e",
        "json": "#d9d9d9",
    }

    def bars(ax, groups, title, xlabel, digits=1):
        labels, medians, lows, highs, cols = [], [], [], [], []
        for group, short in groups:
            for case in cases:
                res = results.get(case.name, {})
                if case.group != group or "summary" not in res:
                    continue
                s = res["summary"]
                labels.append(f"{short}: {case.label}" if short else case.label)
                medians.append(s["median"])
                lows.append(max(s["median"] - s["min"], 0))
                highs.append(max(s["max"] - s["median"], 0))
                cols.append(colors.get(case.lib, "#aaaaaa"))
        ypos = list(range(len(labels)))[::-1]
        ax.barh(ypos, medians, xerr=[lows, highs], color=cols, edgecolor="black", linewidth=0.5, capsize=2)
        ax.set_yticks(ypos)
        ax.set_yticklabels(labels, fontsize=8)
        ax.set_xlabel(xlabel, fontsize=9)
        ax.set_title(title, fontsize=10)
        right = max([m + h for m, h in zip(medians, highs)] or [1])
        for y, m, h in zip(ypos, medians, highs):
            ax.text(m + h + right * 0.01, y, f"{m:.{digits}f}", va="center", fontsize=7)
        ax.set_xlim(0, right * 1.12)
        ax.grid(axis="x", alpha=0.3)

    per_record = "µs per record (median; whiskers: min to max); lower is better"
    bars(axes[0][0], [("record", "DEBUG level"), ("gui", "+callback")], "Per record: console + file", per_record)
    bars(
        axes[0][1],
        [("info_at_info", "INFO admitted"), ("debug_rejected", "DEBUG rejected"), ("structured", "JSON")],
        "File level INFO; structured records",
        per_record,
    )

    ax = axes[1][0]
    for lib in ("module", "logging", "floor"):
        xs, ys, lo, hi = [], [], [], []
        for threads in (1, 2, 4, 8):
            res = results.get(f"threads{threads}.{lib}", {})
            if "summary" in res:
                s = res["summary"]
                xs.append(threads)
                ys.append(s["median"] / 1000)
                lo.append((s["median"] - s["min"]) / 1000)
                hi.append((s["max"] - s["median"]) / 1000)
        if xs:
            ax.errorbar(xs, ys, yerr=[lo, hi], marker="o", capsize=3, label=LIB_LABEL[lib], color=colors[lib])
    ax.set_xscale("log", base=2)
    ax.set_xticks([1, 2, 4, 8])
    ax.set_xticklabels(["1", "2", "4", "8"])
    ax.set_xlabel("threads logging at once", fontsize=9)
    ax.set_ylabel("thousand records/s, all threads together", fontsize=9)
    ax.set_ylim(bottom=0)
    ax.set_title("Thread scaling: total throughput (higher is better)", fontsize=10)
    ax.grid(alpha=0.3)
    ax.legend(fontsize=8)

    ax = axes[1][1]
    for mode, marker in (("scan", "o"), ("prune", "s")):
        xs, ys = [], []
        for files in (1000, 10000, 100000):
            res = results.get(f"retention_{mode}{files}.module", {})
            if "summary" in res:
                xs.append(files)
                ys.append(res["summary"]["median"])
        if xs:
            label = "scan: nothing to delete" if mode == "scan" else "prune: all but 5 deleted"
            ax.plot(xs, ys, marker=marker, label=label)
            for x, y in zip(xs, ys):
                ax.annotate(f"{y:,.0f} ms", (x, y), textcoords="offset points", xytext=(5, -12), fontsize=7)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("matching files in the log directory", fontsize=9)
    ax.set_ylabel("milliseconds per pass (median)", fontsize=9)
    ax.set_title("Retention pass, force_cleanup() (loggerModule)", fontsize=10)
    ax.grid(alpha=0.3, which="both")
    ax.legend(fontsize=8, loc="upper left")

    bars(axes[2][0], [("rollover", "")], "One rollover with 50 backups", "milliseconds (median); lower is better", 2)

    ax = axes[2][1]
    mem = results.get("memory.module", {})
    if mem.get("checkpoints"):
        marks = list(mem["checkpoints"].items())
        xs = [f"{int(k):,} records" for k, _ in marks]
        rss = [cp["rss_mb"] or 0 for _, cp in marks]
        ax.bar(xs, rss, color=colors["module"], edgecolor="black", linewidth=0.5, width=0.5)
        for i, (_, cp) in enumerate(marks):
            ax.text(i, (cp["rss_mb"] or 0), f"{cp['rss_mb'] or 0:.1f} MB\n{cp['blocks']:,} blocks",
                    ha="center", va="bottom", fontsize=8)
        ax.set_ylim(0, max(rss + [1]) * 1.35)
        ax.set_ylabel("resident set size (MB)", fontsize=9)
    imp = results.get("import.module", {})
    if "summary" in imp:
        ax.text(0.98, 0.95, f"import loggerModule: {imp['summary']['median']:.1f} ms wall clock",
                transform=ax.transAxes, ha="right", va="top", fontsize=8)
    ax.set_title("Memory of one process logging (loggerModule)", fontsize=10)
    ax.grid(axis="y", alpha=0.3)

    fig.suptitle("loggerModule benchmarks (fresh process per case and round)", fontsize=12)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def select(cases, only, mode):
    allowed = {"quick": {"quick"}, "default": {"quick", "default"}, "full": {"quick", "default", "full"}}[mode]
    chosen = []
    for case in cases:
        if only:
            if not any(fnmatch.fnmatch(case.name, pat.strip()) for pat in only.split(",")):
                continue
        elif case.tier not in allowed:
            continue
        chosen.append(case)
    return chosen


def child_main(args):
    case = next(c for c in build_cases() if c.name == args.child)
    result = KINDS[case.kind](case.lib, args.n, args.workdir, **case.params)
    sys.stdout.write(json.dumps(result) + "\n")
    sys.stdout.flush()
    os._exit(0)  # leave the retention threads and the handlers' exit work out of it


def absolute_pythonpath():
    """Makes PYTHONPATH absolute: the cases run in their own directories, where a
    relative entry (PYTHONPATH=build/rel) would silently load another build."""
    entries = os.environ.get("PYTHONPATH")
    if entries:
        os.environ["PYTHONPATH"] = os.pathsep.join(
            os.path.abspath(e) if e else e for e in entries.split(os.pathsep)
        )


def run_under(python, argv):
    """Runs this benchmark under another interpreter: every case, the peers
    and the module are then that interpreter's."""
    rest, skip = [], False
    for arg in argv:
        if skip:
            skip = False
        elif arg == "--python":
            skip = True
        elif not arg.startswith("--python="):
            rest.append(arg)
    return subprocess.run([python, str(Path(__file__).resolve()), *rest]).returncode


def main(argv=None):
    absolute_pythonpath()
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer records and rounds")
    parser.add_argument("--full", action="store_true", help="all cases, more rounds")
    parser.add_argument("--rounds", type=int, help="rounds (default 5; --quick 3; --full 7)")
    parser.add_argument("--only", help="comma-separated case names or patterns (see --list)")
    parser.add_argument("--list", action="store_true", help="list the cases and exit")
    parser.add_argument("--no-write", action="store_true", help="print only; write no docs/bench.*")
    parser.add_argument("--out", default=str(ROOT / "docs"), help="directory for bench.md and bench.png")
    parser.add_argument("--tmp", help="directory for the cases' temporary files")
    parser.add_argument("--seed", type=int, default=1, help="seed of the per-round shuffle")
    parser.add_argument("--python", help="the interpreter to measure (default: this one); "
                        "it needs the module and the peers importable")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--n", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--workdir", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        return child_main(args)
    if args.python:
        return run_under(args.python, sys.argv[1:] if argv is None else list(argv))

    cases = build_cases()
    if args.list:
        for case in cases:
            print(f"{case.name:32} {GROUP_TITLES[case.group][:60]}{'' if case.tier == 'quick' else f' (not in --quick)' if case.tier == 'default' else ' (--full only)'}")
        return 0
    mode = "quick" if args.quick else "full" if args.full else "default"
    scale = dict(SCALES[mode])
    if args.rounds:
        scale["rounds"] = args.rounds
    chosen = select(cases, args.only, mode)
    if not chosen:
        parser.error(f"no case matches {args.only!r}; see --list")

    started = time.time()
    command = " ".join([os.path.basename(sys.executable)] + [sys.argv[0]] + sys.argv[1:])
    print(f"$ {command}")
    machine = machine_info()
    for key, value in machine.items():
        print(f"{key:>7}: {value}")

    results = {}
    libs = {c.lib for c in chosen}
    missing = {lib: NEEDS[lib] for lib in libs if not available(lib)}
    runnable = []
    for case in chosen:
        if case.lib in missing:
            results[case.name] = {"skipped": f"{missing[case.lib]} not importable"}
        else:
            runnable.append(case)
            results[case.name] = {"values": []}

    tmp_root = tempfile.mkdtemp(prefix="lmbench_", dir=args.tmp)
    rng = random.Random(args.seed)
    try:
        for round_no in range(scale["rounds"]):
            order = [c for c in runnable if not (c.once and round_no > 0)]
            rng.shuffle(order)
            print(f"round {round_no + 1}/{scale['rounds']}: {len(order)} cases", flush=True)
            for case in order:
                t0 = time.perf_counter()
                try:
                    if case.kind == "import":
                        out = run_import_case()
                    else:
                        out = run_child_case(case, scale, tmp_root)
                except Exception as exc:  # a failing case is reported, the run goes on
                    results[case.name] = {"skipped": f"failed: {str(exc).strip().splitlines()[-1][:120]}"}
                    runnable = [c for c in runnable if c is not case]
                    print(f"  {case.name}: FAILED\n{exc}", file=sys.stderr)
                    continue
                res = results[case.name]
                res["values"].append(out["value"])
                res["unit"] = out["unit"]
                for key in ("checkpoints",):
                    if key in out:
                        res[key] = out[key]
                extras = {k: v for k, v in out.items() if k not in ("value", "unit", "checkpoints")}
                if extras:
                    res.setdefault("extras_all", []).append(extras)
                if time.perf_counter() - t0 > 20:
                    print(f"  {case.name}: {time.perf_counter() - t0:.0f} s", flush=True)
    finally:
        shutil.rmtree(tmp_root, ignore_errors=True)

    for res in results.values():
        if res.get("values"):
            res["summary"] = summarize(res["values"])
        if res.get("extras_all"):
            last = res["extras_all"][-1]
            res["extras"] = {k: v for k, v in last.items() if v is not None}
    meta = {
        "command": command,
        "date": time.strftime("%Y-%m-%d %H:%M"),
        "elapsed_s": time.time() - started,
        "machine": machine,
    }
    print(render_text(results, chosen, meta))
    print(f"\ntotal {meta['elapsed_s']:.0f} s")
    if not args.no_write:
        out_dir = Path(args.out)
        out_dir.mkdir(parents=True, exist_ok=True)
        (out_dir / "bench.md").write_text(render_markdown(results, chosen, meta), encoding="utf-8")
        try:
            render_chart(results, chosen, out_dir / "bench.png")
            print(f"wrote {out_dir / 'bench.md'} and {out_dir / 'bench.png'}")
        except ImportError:
            print(f"wrote {out_dir / 'bench.md'}; matplotlib is missing, no chart")
    return 0


if __name__ == "__main__":
    sys.exit(main())
