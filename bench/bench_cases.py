"""The benchmark cases: how each library is set up, the timed runners that a
child process calls, and the table of cases with the record counts per scale.

The runners run in a fresh interpreter per case (see bench_runner); each
returns a dict with at least "value" and "unit".
"""

from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field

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


class NoOutput:
    """A Python method that formats nothing and writes nothing: how far
    threads scale through the interpreter lock alone, for any library."""

    def __init__(self, workdir, level="DEBUG", gui=None):
        pass

    def info(self, message, *args):
        return None


def setup_c_limit(workdir, level="DEBUG", gui=None, check_console=False):
    import c_limit

    return c_limit.load().Logger(os.path.join(workdir, "app.log"), check_console=check_console)


def setup_c_limit_checked(workdir, level="DEBUG", gui=None):
    return setup_c_limit(workdir, level, gui, check_console=True)


SETUPS = {
    "module": setup_module,
    "c_limit": setup_c_limit,
    "c_limit_checked": setup_c_limit_checked,
    "module_ordinary": setup_module_ordinary,
    "logging": setup_logging,
    "picologging": setup_picologging,
    "loguru": setup_loguru,
    "floor": Floor,
    "python": NoOutput,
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
    return {"value": elapsed / max(n, 1) * 1e6, "unit": "us/record"}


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
    return {"value": loop(n) / max(n, 1) * 1e6, "unit": "us/record"}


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
    "c_limit": "C limit: the line built in C, 3 system calls",
    "c_limit_checked": "C limit and the console's kind check: 4 system calls",
    "structlog": "structlog",
    "json": "floor: json.dumps + write",
    "python": "a Python method doing nothing",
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
    for lib in PEERS + ["c_limit", "c_limit_checked"]:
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
    # A method doing nothing shows how far the interpreter itself scales.
    thread_groups = [
        ("threads", ("module", "logging", "floor", "python"), (1, 2, 4, 8), {}, ""),
        ("threads_pipe", ("module", "logging"), (1, 8), {"console": "pipe"}, ", console on a pipe"),
    ]
    for group, libs, counts, extra, suffix in thread_groups:
        for lib in libs:
            for threads in counts:
                cases.append(
                    Case(
                        f"{group}{threads}.{lib}",
                        group,
                        f"{LIB_LABEL[lib]}, {threads} thread{'s' if threads > 1 else ''}{suffix}",
                        lib,
                        "threads",
                        "thread_records",
                        {"threads": threads, **extra},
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
