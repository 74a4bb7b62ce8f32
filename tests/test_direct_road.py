"""Logger.log's direct road against the ordinary one.

The direct road writes the lines of a plain StreamHandler and of the file
handler itself when nothing could tell the difference. A named logger of a
subclass of logging.Logger that adds nothing sends every record down the
ordinary road; the tests compare the two, and tell which road a record took
from the function that called the console stream's write: StreamHandler.emit
on the ordinary road, the application's own function on the direct one.
"""

import ast
import io
import logging
import os
import re
import sys
import tempfile
import threading
import time

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import loggerModule
from conftest import direct_road_only

Plain = type("Plain", (logging.Logger,), {})
_count = iter(range(10**9))

ASCTIME = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}")
CLOCK = re.compile(r"^\[\d\d:\d\d:\d\d\]")


pytestmark = pytest.mark.usefixtures("untraced")


@pytest.fixture(autouse=True)
def level_names():
    """addLevelName changes logging for the whole process: put it back."""
    saved = dict(logging._levelToName), dict(logging._nameToLevel)
    yield
    restore_level_names(saved)


def restore_level_names(saved):
    logging._levelToName.clear()
    logging._levelToName.update(saved[0])
    logging._nameToLevel.clear()
    logging._nameToLevel.update(saved[1])


class Console(io.StringIO):
    """A console stream that notes the function that wrote to it."""

    def __init__(self, failure=None):
        super().__init__()
        self.writers = []
        self.failure = failure
        self.on_write = None  # run once, at the next write

    def write(self, text):
        self.writers.append(sys._getframe(1).f_code.co_name)
        if self.on_write is not None:
            run, self.on_write = self.on_write, None
            run()
        if self.failure is not None:
            raise self.failure
        return super().write(text)


def make_logger(directory, console, **kwargs):
    saved = sys.stderr
    sys.stderr = console  # the console handler takes sys.stderr at construction
    try:
        return loggerModule.Logger(
            log_file=os.path.join(directory, "app.log"),
            logger_name=f"fast{next(_count)}",
            cleanup_interval=10**6,
            **kwargs,
        )
    finally:
        sys.stderr = saved


def file_texts(directory):
    texts = []
    for name in os.listdir(directory):
        if name.startswith("app_"):
            with open(os.path.join(directory, name), encoding="utf-8") as f:
                texts.append(ASCTIME.sub("<T>", f.read()))
    return sorted(texts)


def close(logger):
    for handler in logger.logger.handlers[:]:
        handler.close()
        logger.logger.removeHandler(handler)
    logger.file_handler.close()


# ---- the differential test ---------------------------------------------------------------

LEVELS = [logging.DEBUG, logging.INFO, logging.WARNING, logging.ERROR, logging.CRITICAL,
          1, 5, 15, 25, 35, 45, 55]
ALPHABET = "ab %\n\t{}가나다한글é€😀"

# Changes to the logger's handlers after construction: name -> whether
# the direct road still applies.
HANDLER_SETS = {
    "standard": True,
    "console only": True,
    "extra stream": True,
    "terminator": True,
    "handler level": True,
    "failing console": True,
    "tiny file": True,
    "filtered": False,
    "capturing handler": False,
    "date format": False,
    "no handlers": False,
}


class Capture(logging.Handler):
    def __init__(self, out):
        super().__init__()
        self.out = out

    def emit(self, record):
        self.out.append((record.levelname, record.getMessage(), record.funcName))


def apply_handler_set(logger, name, out):
    named = logger.logger
    console, file = named.handlers
    if name == "console only":
        named.removeHandler(file)
    elif name == "extra stream":
        extra = logging.StreamHandler(out["extra"])
        extra.setFormatter(logging.Formatter(logger.simple_format))
        extra.setLevel(logging.WARNING)
        named.addHandler(extra)
    elif name == "terminator":
        console.terminator = "\r\n||"
    elif name == "handler level":
        console.setLevel(logging.ERROR)
    elif name == "failing console":
        console.stream.failure = OSError("disk full")
    elif name == "tiny file":
        file.maxBytes = 300
    elif name == "filtered":
        file.addFilter(lambda record: "a" not in str(record.msg))
    elif name == "capturing handler":
        named.addHandler(Capture(out["captured"]))
    elif name == "date format":
        console.setFormatter(logging.Formatter(logger.detailed_format, datefmt="%H:%M"))
    elif name == "no handlers":
        named.removeHandler(console)
        named.removeHandler(file)
    for index, handler in enumerate(named.handlers):
        handler.handleError = make_error_recorder(out["errors"], index)


def make_error_recorder(errors, index):
    def record_error(record):
        failure = sys.exc_info()[1]
        errors.append((index, record.getMessage(), record.levelname, record.funcName,
                       record.lineno, record.threadName, type(failure).__name__, str(failure),
                       getattr(record, "message", None),
                       ASCTIME.sub("<T>", getattr(record, "asctime", ""))))
    return record_error


def nest(depth, function):
    if depth == 0:
        return function()
    return nest(depth - 1, function)


def perform(logger, op, out):
    kind = op[0]
    if kind == "level name":
        logging.addLevelName(op[1], op[2])
        return
    if kind == "callback":
        logger.gui_logger = {"none": None, "list": out["lines"].append,
                             "raising": raising_callback}[op[1]]
        return
    if kind == "thresholds":
        logger.file_log_level, logger.gui_log_level = op[1], op[2]
        return
    _, method, message, args, level, with_exception, thread_name, depth = op

    def log_now():
        try:
            if with_exception:
                try:
                    raise ValueError(f"boom {message!r}")
                except ValueError:
                    call()
            else:
                call()
        except Exception as error:  # bad % formatting, an unorderable level
            out["raised"].append(type(error).__name__)

    def call():
        if method == "log":
            logger.log(message, level=level, exc_info=with_exception)
        else:
            getattr(logger, method)(message, *args, exc_info=with_exception)

    if thread_name is None:
        nest(depth, log_now)
    else:
        worker = threading.Thread(target=lambda: nest(depth, log_now), name=thread_name)
        worker.start()
        worker.join()


def raising_callback(text):
    raise ValueError(text)


def run(scenario, ordinary):
    handler_set, ops = scenario
    saved_names = dict(logging._levelToName), dict(logging._nameToLevel)
    out = {"lines": [], "errors": [], "raised": [], "captured": [], "extra": io.StringIO()}
    with tempfile.TemporaryDirectory() as directory:
        console = Console()
        logger = make_logger(directory, console)
        apply_handler_set(logger, handler_set, out)
        if ordinary:
            logger.logger.__class__ = Plain
        saved_stderr = sys.stderr
        sys.stderr = stderr = io.StringIO()  # lastResort writes here
        try:
            for op in ops:
                perform(logger, op, out)
        finally:
            sys.stderr = saved_stderr
            restore_level_names(saved_names)
        close(logger)
        result = {
            "console": ASCTIME.sub("<T>", console.getvalue()),
            "extra": ASCTIME.sub("<T>", out["extra"].getvalue()),
            "files": file_texts(directory),
            "lines": [CLOCK.sub("[<t>]", line) for line in out["lines"]],
            "errors": out["errors"],
            "raised": out["raised"],
            "captured": out["captured"],
            "stderr": ASCTIME.sub("<T>", stderr.getvalue()),
        }
    return result, console.writers


messages = st.one_of(
    st.text(alphabet=ALPHABET, max_size=30),
    st.sampled_from(["값=%s, n=%d", "100%", "%s%%", "a %s b", "줄1\n줄2"]),
    st.integers(),
    st.lists(st.integers(), max_size=2),
)
record_ops = st.tuples(
    st.just("record"),
    st.sampled_from(["debug", "info", "warning", "error", "critical", "exception", "log"]),
    messages,
    st.one_of(st.just(()), st.tuples(st.text(alphabet=ALPHABET, max_size=5), st.integers())),
    st.sampled_from(LEVELS),
    st.booleans(),
    st.sampled_from([None, None, None, "worker-1", "작업자", "T\nX"]),
    st.integers(min_value=0, max_value=2),
)
other_ops = st.one_of(
    st.tuples(st.just("level name"), st.sampled_from(LEVELS),
              st.text(alphabet=ALPHABET, min_size=1, max_size=8)),
    st.tuples(st.just("callback"), st.sampled_from(["none", "list", "raising"])),
    st.tuples(st.just("thresholds"), st.sampled_from(LEVELS), st.sampled_from(LEVELS)),
)
scenarios = st.tuples(
    st.sampled_from(sorted(HANDLER_SETS)),
    st.lists(st.one_of(record_ops, record_ops, record_ops, other_ops), min_size=1, max_size=12),
)


@direct_road_only
@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(scenarios)
def test_direct_road_writes_what_the_ordinary_road_writes(scenario):
    direct, direct_writers = run(scenario, ordinary=False)
    ordinary, ordinary_writers = run(scenario, ordinary=True)
    assert direct == ordinary
    assert set(ordinary_writers) <= {"emit"}
    handler_set, ops = scenario
    text_only = all(op[0] != "record" or isinstance(op[2], str) or op[5] for op in ops)
    if not HANDLER_SETS[handler_set]:
        assert set(direct_writers) <= {"emit"}
    elif text_only:
        assert "emit" not in direct_writers


@direct_road_only
def test_a_rollover_by_the_direct_road(tmp_path):
    """A file of exactly maxBytes rolls over before the next record, which
    starts the fresh file; the direct road runs the handler's own rollover."""
    console = Console()
    logger = make_logger(str(tmp_path), console, file_log_level=logging.INFO)
    logger.info("first")
    size = os.path.getsize(logger.file_handler.baseFilename)
    logger.file_handler.maxBytes = size
    logger.info("second")
    assert "emit" not in console.writers
    texts = {p.name: p.read_text(encoding="utf-8") for p in tmp_path.glob("app_*.log")}
    active = os.path.basename(logger.file_handler.baseFilename)
    (backup,) = set(texts) - {active}
    assert texts[backup].endswith("[INFO] first\n") and texts[active].endswith("[INFO] second\n")
    assert texts[active].count("\n") == 1
    close(logger)


def file_logger(directory, ordinary):
    """A Logger at INFO on a Console, on the direct road or, when
    `ordinary`, on logging's own; with its console and file handler."""
    console = Console()
    logger = make_logger(directory, console, file_log_level=logging.INFO)
    if ordinary:
        logger.logger.__class__ = Plain
    return console, logger, logger.file_handler


def size_test_steps(directory, ordinary, limit):
    """Five records with the size limit set after the first; another writer
    appends to the active file after the second when the limit is "outside".
    Gives, after each record, the files' texts and the stream's position."""
    console, logger, handler = file_logger(directory, ordinary)
    steps = []
    for i in range(5):
        logger.info(f"record {i}")
        if i == 0:
            one = os.path.getsize(handler.baseFilename)
            handler.maxBytes = {"exact": 2 * one, "zero": 0, "outside": 3 * one + 1}[limit]
        if i == 1 and limit == "outside":
            with open(handler.baseFilename, "ab") as other:
                other.write(b"x" * one + b"\n")
            steps.append(("appended", handler.stream.tell()))
        steps.append((file_texts(directory), handler.stream.tell()))
    close(logger)
    return steps, console.writers


@direct_road_only
@pytest.mark.parametrize("limit", ["exact", "zero", "outside"])
def test_size_test_rolls_over_at_the_same_record_on_both_roads(tmp_path, limit):
    """A file of exactly maxBytes, a limit of 0 and a file grown by another
    writer roll over before the same record on both roads."""
    (tmp_path / "direct").mkdir()
    (tmp_path / "ordinary").mkdir()
    direct, direct_writers = size_test_steps(str(tmp_path / "direct"), False, limit)
    ordinary, ordinary_writers = size_test_steps(str(tmp_path / "ordinary"), True, limit)
    assert "emit" not in direct_writers and set(ordinary_writers) == {"emit"}
    assert direct == ordinary
    counts = [len(texts) for texts, _ in direct if texts != "appended"]
    assert counts == {"exact": [1, 1, 2, 2, 3], "zero": [1, 2, 3, 4, 5],
                      "outside": [1, 1, 2, 2, 2]}[limit]


def test_size_test_of_a_failing_device_matches_the_ordinary_road(tmp_path):
    """Text left in the stream is flushed by the size test first; on a device
    whose writes fail that answers "not full" even at a limit of 0, on both
    roads, and the record goes to handleError."""
    if not os.path.exists("/dev/full"):
        pytest.skip("needs /dev/full")
    results = []
    for ordinary in (False, True):
        directory = tmp_path / str(ordinary)
        directory.mkdir()
        console = Console()
        logger = make_logger(str(directory), console, file_log_level=logging.INFO)
        handler = logger.file_handler
        handler.stream.close()
        handler.stream = open("/dev/full", "a", encoding="utf-8")
        handler.maxBytes = 0
        if ordinary:
            logger.logger.__class__ = Plain
        errors = []
        handler.handleError = lambda record: errors.append(sys.exc_info()[0])
        handler.stream.write("left in the stream")
        logger.info("one")
        results.append((errors, file_texts(str(directory))))
        close(logger)
    assert results[0] == results[1]
    assert results[0][0] == [OSError] and len(results[0][1]) == 1  # no rollover


# ---- the clock ------------------------------------------------------------------------------


@direct_road_only
def test_direct_road_time_is_the_records_creation(tmp_path):
    console = Console()
    lines = []
    logger = make_logger(str(tmp_path), console, gui_logger=lines.append)
    formatter = logging.Formatter()
    before = time.time()
    logger.info("now")
    after = time.time()
    assert "emit" not in console.writers

    def shown(moment):
        record = logging.makeLogRecord({"created": moment,
                                        "msecs": int((moment - int(moment)) * 1000) + 0.0})
        return formatter.formatTime(record)

    stamp = ASCTIME.search(console.getvalue()).group()
    assert shown(before) <= stamp <= shown(after)
    clock = time.strftime("%H:%M:%S", time.localtime(before)), time.strftime(
        "%H:%M:%S", time.localtime(after))
    assert clock[0] <= lines[0][1:9] <= clock[1]
    close(logger)


# The clock LogRecord reads: time.time_ns() from 3.13 on, time.time() before.
CLOCK_NS = "time_ns" in logging.LogRecord.__init__.__code__.co_names


@direct_road_only
def test_a_frozen_clock_sends_records_down_the_ordinary_road(tmp_path, monkeypatch):
    console = Console()
    lines = []
    logger = make_logger(str(tmp_path), console, gui_logger=lines.append)
    logger.info("before")
    if CLOCK_NS:
        monkeypatch.setattr(time, "time_ns", lambda: 1700000000_250000000)
    else:
        monkeypatch.setattr(time, "time", lambda: 1700000000.25)
    logger.info("frozen")
    monkeypatch.undo()
    logger.info("after")
    assert console.writers[0] != "emit" and console.writers[1] == "emit"
    assert console.writers[2] != "emit"
    frozen = console.getvalue().splitlines()[1]
    expected = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(1700000000)) + ",250"
    assert frozen.startswith(f"[{expected}] [MainThread] [INFO] ")
    assert lines[1] == time.strftime("[%H:%M:%S] frozen", time.localtime(1700000000))
    close(logger)


# ---- what sends a record down the ordinary road --------------------------------------------


def wrapped(function):
    return lambda *args, **kwargs: function(*args, **kwargs)


DISQUALIFIERS = {
    "named logger subclass": lambda mp, lg: mp.setattr(lg.logger, "__class__", Plain),
    "logger filter": lambda mp, lg: mp.setattr(lg.logger, "filters", [lambda r: True]),
    "handler filter added in place": lambda mp, lg: lg.logger.handlers[1].addFilter(
        lambda r: True),
    "propagate": lambda mp, lg: mp.setattr(lg.logger, "propagate", True),
    "record factory": lambda mp, lg: mp.setattr(logging, "_logRecordFactory",
                                                wrapped(logging.LogRecord)),
    "makeRecord on the class": lambda mp, lg: mp.setattr(
        logging.Logger, "makeRecord", wrapped(logging.Logger.makeRecord)),
    "converter on the class": lambda mp, lg: mp.setattr(logging.Formatter, "converter",
                                                        time.gmtime),
    "converter on the formatter": lambda mp, lg: mp.setitem(
        vars(lg.logger.handlers[0].formatter), "converter", time.localtime),
    "msec format on the class": lambda mp, lg: mp.setattr(logging.Formatter,
                                                          "default_msec_format", "%s.%03d"),
    "another format": lambda mp, lg: mp.setattr(
        lg.logger.handlers[0], "formatter", logging.Formatter("%(levelname)s] %(message)s")),
    "console handler's class": lambda mp, lg: mp.setattr(
        lg.logger.handlers[0], "__class__", type("Sub", (type(lg.logger.handlers[0]),), {})),
    "file handler's class": lambda mp, lg: mp.setattr(
        lg.logger.handlers[1], "__class__", type("Sub", (type(lg.logger.handlers[1]),), {})),
    "emit on the instance": lambda mp, lg: mp.setitem(
        vars(lg.logger.handlers[0]), "emit", lg.logger.handlers[0].emit),
    "time.localtime": lambda mp, lg: mp.setattr(time, "localtime", wrapped(time.localtime)),
    "time.strftime": lambda mp, lg: mp.setattr(time, "strftime", wrapped(time.strftime)),
    "current_thread": lambda mp, lg: mp.setattr(threading, "current_thread",
                                                wrapped(threading.current_thread)),
    "basename": lambda mp, lg: mp.setattr(os.path, "basename", wrapped(os.path.basename)),
    "currentframe": lambda mp, lg: mp.setattr(logging, "currentframe",
                                              lambda: sys._getframe(2)),
    "Formatter in logging": lambda mp, lg: mp.setattr(
        logging, "Formatter", type("Formatter", (logging.Formatter,), {})),
    "StreamHandler.format": lambda mp, lg: mp.setattr(logging.StreamHandler, "format",
                                                      wrapped(logging.Handler.format)),
    "threading.Thread.name": lambda mp, lg: mp.setattr(
        threading.Thread, "name", property(lambda self: "renamed")),
}


@direct_road_only
@pytest.mark.parametrize("change", sorted(DISQUALIFIERS))
def test_changes_that_send_records_down_the_ordinary_road(tmp_path, change):
    console = Console()
    logger = make_logger(str(tmp_path), console)

    def log_it(text):
        logger.info(text)

    log_it("direct")
    mp = pytest.MonkeyPatch()
    try:
        DISQUALIFIERS[change](mp, logger)
        log_it("ordinary")
    finally:
        mp.undo()
        if change == "handler filter added in place":
            logger.logger.handlers[1].filters.clear()
    log_it("direct again")
    assert console.writers == ["log_it", "emit", "log_it"]
    lines = console.getvalue().splitlines()
    assert [line.rsplit("] ", 1)[-1] for line in lines] == ["direct", "ordinary", "direct again"]
    close(logger)


# Plain attribute stores (`obj.attr = value`) on each object whose
# attributes the direct road relies on, made before the road first read the
# object's __dict__ and after. On 3.13 such a store lands in the instance's
# inline values rather than in a dict; the road must see it all the same.
ATTRIBUTE_STORES = {
    "handler terminator": lambda lg: setattr(lg.logger.handlers[0], "terminator", "!\n"),
    "handler level": lambda lg: setattr(lg.logger.handlers[0], "level", logging.ERROR),
    "handler stream": lambda lg: setattr(lg.logger.handlers[0], "stream", io.StringIO()),
    "handler new attribute emit": lambda lg: setattr(
        lg.logger.handlers[0], "emit", lambda record: print("own emit", file=sys.stdout)),
    "formatter datefmt": lambda lg: setattr(lg.logger.handlers[0].formatter, "datefmt", "%H"),
    "style format": lambda lg: setattr(lg.logger.handlers[0].formatter._style, "_fmt",
                                       "%(levelname)s|%(message)s"),
    "formatter replaced": lambda lg: setattr(lg.logger.handlers[0], "formatter",
                                             logging.Formatter("%(message)s")),
    "named logger disabled": lambda lg: setattr(lg.logger, "disabled", True),
    "named logger propagate": lambda lg: setattr(lg.logger, "propagate", True),
    "named logger handlers": lambda lg: setattr(lg.logger, "handlers", lg.logger.handlers[:1]),
    "Logger file level": lambda lg: setattr(lg, "file_log_level", logging.ERROR),
    "file handler size limit": lambda lg: setattr(lg.file_handler, "maxBytes", 1),
    "file handler's class, with a size limit of its own": lambda lg: setattr(
        lg.file_handler, "__class__",
        type("Limited", (type(lg.file_handler),), {"maxBytes": property(lambda self: 1)})),
    "file handler stream": lambda lg: setattr(
        lg.file_handler, "stream", open(os.path.join(os.path.dirname(lg.file_handler.baseFilename),
                                                     "app_other.log"), "a", encoding="utf-8")),
    "thread name": lambda lg: setattr(threading.current_thread(), "name", "Renamed"),
}


@direct_road_only
@pytest.mark.parametrize("when", ["before the first record", "after a record", "during a record"])
@pytest.mark.parametrize("store", sorted(ATTRIBUTE_STORES))
def test_attribute_stores_are_seen(tmp_path, monkeypatch, capsys, store, when):
    monkeypatch.setattr(threading.current_thread(), "name", threading.current_thread().name)

    def run(ordinary):
        threading.current_thread().name = "MainThread"
        console = Console()
        directory = tmp_path / f"{store}-{when}-{ordinary}".replace(" ", "_")
        directory.mkdir()
        logger = make_logger(str(directory), console)
        if ordinary:
            logger.logger.__class__ = Plain
        if when != "before the first record":
            logger.info("first")
        if when == "during a record":
            # Made by the console's write, before the file's line of the
            # same record.
            console.on_write = lambda: ATTRIBUTE_STORES[store](logger)
        else:
            ATTRIBUTE_STORES[store](logger)
        logger.info("second")
        logger.error("third")
        text = ASCTIME.sub("<T>", console.getvalue())
        files = file_texts(str(directory))
        close(logger)
        return text, files, capsys.readouterr().out

    direct, ordinary = [run(ordinary) for ordinary in (False, True)]  # one caller line
    assert direct == ordinary


class Noting(io.StringIO):
    """A stream, and a handler lock, that note their calls in `events`."""

    def __init__(self, events):
        super().__init__()
        self.events = events

    def write(self, text):
        self.events.append(("write", ASCTIME.sub("<T>", text)))
        return super().write(text)

    def flush(self):
        self.events.append("flush")

    def acquire(self):
        self.events.append("acquire")

    def release(self):
        self.events.append("release")

    def __enter__(self):
        self.acquire()

    def __exit__(self, *exc):
        self.release()


class Swapping(io.StringIO):
    """A stream whose first write runs `swap` before it writes."""

    def __init__(self, swap):
        super().__init__()
        self.swap = swap

    def write(self, text):
        swap, self.swap = self.swap, lambda: None
        swap()
        return super().write(text)


def swap(handler, name, events):
    """The store that code running within the handler's emission makes: its
    stream or its lock, replaced by one that notes its calls, which the
    reads in the rest of that emission (StreamHandler.flush, and
    Handler.handle's release) must find."""
    return lambda: setattr(handler, name, Noting(events))


def within_console_write(name):
    def arrange(lg, events, mp):
        console = lg.logger.handlers[0]
        console.stream.on_write = swap(console, name, events)

    return arrange


def within_handle_error(lg, events, mp):
    console = lg.logger.handlers[0]
    console.stream.failure = OSError("disk full")
    mp.setattr(sys, "stderr", Swapping(swap(console, "lock", events)))


def within_file_write(lg, events, mp):
    handler = lg.file_handler
    handler.stream = Swapping(swap(handler, "lock", events))


# Code that runs in the middle of one handler's emission, after the road
# has found the handler as planned, and what it replaces.
WITHIN_EMISSION = {
    "the console stream's write, the stream": within_console_write("stream"),
    # (3.13's Handler.handle releases the lock its `with` took; 3.11's and
    # 3.12's release the handler's lock of that moment)
    "the console stream's write, the lock": within_console_write("lock"),
    "handleError writing to sys.stderr, the lock": within_handle_error,
    "the file stream's write, the lock": within_file_write,
}


@direct_road_only
@pytest.mark.parametrize("arrange", WITHIN_EMISSION.values(), ids=WITHIN_EMISSION.keys())
def test_a_store_made_within_an_emission_is_seen_by_its_later_reads(tmp_path, monkeypatch, arrange):
    def run(ordinary):
        events = []
        directory = tmp_path / f"{'ordinary' if ordinary else 'direct'}"
        directory.mkdir()
        logger = make_logger(str(directory), Console())
        if ordinary:
            logger.logger.__class__ = Plain
        logger.info("first")
        with monkeypatch.context() as mp:
            arrange(logger, events, mp)
            logger.info("second")
            logger.info("third")
        close(logger)
        return events

    direct, ordinary = [run(ordinary) for ordinary in (False, True)]  # one caller line
    # The second record's emission, once the store is made, calls the new object.
    assert ordinary[0] in ("flush", "acquire", "release")
    assert direct == ordinary


@direct_road_only
@pytest.mark.parametrize("tool", range(6))
def test_a_monitoring_tool_sends_records_down_the_ordinary_road(tmp_path, tool):
    # Each of the six tool ids, registered and freed between two records.
    monitoring = getattr(sys, "monitoring", None)
    if monitoring is None:
        pytest.skip("sys.monitoring came with 3.12")
    if monitoring.get_tool(tool) is not None:
        pytest.skip(f"tool id {tool} is in use")
    console = Console()
    logger = make_logger(str(tmp_path), console)
    logger.info("direct")
    monitoring.use_tool_id(tool, "a profiler")
    try:
        logger.info("watched")
    finally:
        monitoring.free_tool_id(tool)
    logger.info("direct again")
    assert console.writers[1] == "emit"
    assert console.writers[0] != "emit" and console.writers[2] != "emit"
    close(logger)


IMPORTED_IN_A_THREAD_SCRIPT = """
import io, os, sys, threading
# Imported first on a thread that is not the interpreter's oldest: the
# tools' names are then asked of sys.monitoring on every record.
box = {}
importer = threading.Thread(target=lambda: box.update(module=__import__("loggerModule")))
importer.start()
importer.join()
loggerModule = box["module"]

class Console(io.StringIO):
    def __init__(self):
        super().__init__()
        self.writers = []
    def write(self, text):
        self.writers.append(sys._getframe(1).f_code.co_name)
        return super().write(text)

console = Console()
sys.stderr, saved = console, sys.stderr
log = loggerModule.Logger(log_file="app.log", logger_name="threaded", cleanup_interval=10**6)
sys.stderr = saved
tool = next(i for i in range(6) if sys.monitoring.get_tool(i) is None)
log.info("direct")
sys.monitoring.use_tool_id(tool, "a profiler")
log.info("watched")
sys.monitoring.free_tool_id(tool)
log.info("direct again")
print(console.writers)
"""


@direct_road_only
def test_a_monitoring_tool_is_seen_when_the_module_was_imported_on_another_thread(fresh_python):
    if not hasattr(sys, "monitoring"):
        pytest.skip("sys.monitoring came with 3.12")
    writers = ast.literal_eval(fresh_python(IMPORTED_IN_A_THREAD_SCRIPT).stdout.strip())
    assert writers[1] == "emit"
    assert writers[0] != "emit" and writers[2] != "emit"


@pytest.mark.parametrize(
    "message, level",
    [(42, logging.INFO), ("x", True), ("x", 20.0)],
    ids=["message not str", "level a bool", "level a float"],
)
def test_records_the_direct_road_leaves_alone(tmp_path, message, level):
    console = Console()
    logger = make_logger(str(tmp_path), console, file_log_level=1)
    logger.log(message, level=level)
    assert console.writers == ["emit"]
    close(logger)


def test_trace_function_sends_records_down_the_ordinary_road(tmp_path):
    console = Console()
    logger = make_logger(str(tmp_path), console)
    calls = []

    def tracer(frame, event, arg):
        calls.append(frame.f_code.co_name)
        return None

    sys.settrace(tracer)
    try:
        logger.info("traced")
    finally:
        sys.settrace(None)
    assert console.writers == ["emit"] and "makeRecord" in calls
    close(logger)


def test_audit_hook_sees_the_frame_lookup(tmp_path, fresh_python):
    # Audit hooks cannot be removed: a fresh interpreter.
    proc = fresh_python(
        f"""
        import io, sys, loggerModule
        seen = []
        sys.addaudithook(lambda event, args: seen.append(args[0]) if event == "sys._getframe" else None)
        sys.stderr = io.StringIO()
        log = loggerModule.Logger(log_file={str(tmp_path / 'a.log')!r}, logger_name="audit",
                                  cleanup_interval=10**6)
        def caller():
            seen.clear()
            frame = sys._getframe()
            log.info("x")
            log.debug("y")
            return frame
        frame = caller()
        assert seen[1:] and all(f is frame for f in seen[1:]), seen
        print(len(seen))
        """
    )
    assert proc.stdout.split() == ["3"]


def test_records_below_both_thresholds_still_format_their_arguments(tmp_path):
    console = Console()
    logger = make_logger(str(tmp_path), console, file_log_level=logging.ERROR)
    logger.debug("skipped %s", "quietly")
    with pytest.raises(TypeError):
        logger.debug("%d", "x")
    assert console.writers == []
    close(logger)


# ---- straight to the descriptor ------------------------------------------------------------

def reopen(handler, **kwargs):
    handler.stream.close()
    handler.stream = open(handler.baseFilename, "a", **kwargs)


# What happens to the file handler's stream after the first record.
STREAM_CHANGES = {
    "as opened": lambda handler: None,
    "text pending in the stream": lambda handler: handler.stream.write("pending, "),
    "appended by another writer": lambda handler: open(handler.baseFilename, "a").write("other\n"),
    "latin-1 stream": lambda handler: reopen(handler, encoding="latin-1"),
    "errors=replace": lambda handler: reopen(handler, encoding="utf-8", errors="replace"),
    "unbuffered binary layer": lambda handler: reopen(handler, encoding="utf-8", buffering=1),
    # The same stream object, changed after it was written through.
    "reconfigured to errors=replace": lambda handler: handler.stream.reconfigure(errors="replace"),
    "reconfigured to latin-1": lambda handler: handler.stream.reconfigure(encoding="latin-1"),
    "stream's write replaced": lambda handler: setattr(
        handler.stream, "write", lambda text, write=handler.stream.write: write(text.upper())),
}


def descriptor_steps(directory, ordinary, change):
    _, logger, handler = file_logger(directory, ordinary)
    errors = []
    handler.handleError = lambda record: errors.append(
        (record.getMessage(), type(sys.exc_info()[1]).__name__, str(sys.exc_info()[1])))
    steps = []
    for message in ["one", "두 é €", "lone \udc80 surrogate", "줄1\n줄2", "x" * 5000]:
        logger.info(message)
        if message == "one":
            STREAM_CHANGES[change](handler)
        # A failed write gives the stream up (what it held must not follow).
        steps.append(handler.stream.tell() if handler.stream else None)
    handler.stream.seek(0)
    steps.append(handler.stream.tell())
    with open(handler.baseFilename, "rb") as f:
        data = ASCTIME.sub("<T>", f.read().decode("latin-1"))
    close(logger)
    return steps, errors, data


@direct_road_only
@pytest.mark.parametrize("change", sorted(STREAM_CHANGES))
def test_file_lines_straight_to_the_descriptor_match_the_stream(tmp_path, change):
    """The bytes, their order after text left in the stream, the stream's
    tell() and seek() afterwards, and the errors handed to handleError (an
    unencodable character, with the io stack's own text) are the same on
    both roads, whatever the stream is."""
    (tmp_path / "direct").mkdir()
    (tmp_path / "ordinary").mkdir()
    direct = descriptor_steps(str(tmp_path / "direct"), False, change)
    ordinary = descriptor_steps(str(tmp_path / "ordinary"), True, change)
    assert direct == ordinary
    steps, errors, data = direct
    # Every record is written or reported; the lone surrogate only
    # passes the error handler that replaces it.
    assert data.count("[INFO]") + len(errors) == 5
    assert [e[1] for e in errors if "lone" in e[0]] == ([] if "errors=replace" in change
                                                        else ["UnicodeEncodeError"])


CONSOLE_SCRIPT = """
import logging, os, sys, loggerModule
out = os.open({out!r}, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
os.dup2(out, 2)
log = loggerModule.Logger(log_file={log!r}, logger_name="console", cleanup_interval=10**6)
if {ordinary}:
    log.logger.__class__ = type("Plain", (logging.Logger,), {{}})
log.file_handler.handleError = lambda record: None  # the file's stream is strict
sys.stderr.write("left in the stream, ")
log.info("one")
log.info("lone \\udc80 surrogate, 한글")
sys.stderr.write("between\\n")
log.info("x" * 70000)
print(sys.stderr.buffer.tell() if hasattr(sys.stderr.buffer, "tell") else "")
"""


@direct_road_only
@pytest.mark.parametrize("unbuffered", ["", "1"])
def test_console_lines_straight_to_the_descriptor_match_the_stream(tmp_path, fresh_python, unbuffered):
    """sys.stderr on a file, buffered or not (python -u): text the
    application left in it comes first, its error handler (backslashreplace)
    is applied, a line larger than any buffer is written whole."""
    texts = []
    for ordinary in (False, True):
        out = tmp_path / f"stderr-{ordinary}.txt"
        proc = fresh_python(
            CONSOLE_SCRIPT.format(out=str(out), log=str(tmp_path / f"a{ordinary}.log"), ordinary=ordinary),
            env={"PYTHONUNBUFFERED": unbuffered},
        )
        texts.append((ASCTIME.sub("<T>", out.read_bytes().decode("utf-8")), proc.stdout))
    assert texts[0] == texts[1]
    text = texts[0][0]
    assert text.startswith("left in the stream, [<T>]") and "lone \\udc80 surrogate, 한글\n" in text
    assert text.count("\n") == 4 and "x" * 70000 + "\n" in text


BOTH_DESCRIPTORS_SCRIPT = """
import logging, os, sys, loggerModule
os.dup2(os.open({out!r}, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644), 2)
log = loggerModule.Logger(log_file={log!r}, logger_name="both", cleanup_interval=10**6)
if {ordinary}:
    log.logger.__class__ = type("Plain", (logging.Logger,), {{}})
console, file = log.logger.handlers
simple = logging.Formatter(log.simple_format)
errors = []
for handler in (console, file):
    handler.handleError = lambda record, name=type(handler).__name__: errors.append(
        (name, record.getMessage()[:20], type(sys.exc_info()[1]).__name__))
{setup}
messages = ["plain", "한글 é € 😀 \\U0010ffff", "lone \\udc80 surrogate, é", "two\\nlines",
            "é" * 3000, "x" * 70000, "after"]
for index, message in enumerate(messages):
    log.info(message)
    {between}
print(errors)
"""

# How the two handlers format and encode: name -> (code run once, code run
# after each record).
BOTH_DESCRIPTORS = {
    "same format": ("", ""),
    "console simple, file detailed": ("console.setFormatter(simple)", ""),
    "formatter changed between records": (
        "", "(file if index % 2 else console).setFormatter(simple if index < 4 else file.formatter)"),
    "console surrogateescape": ('sys.stderr.reconfigure(errors="surrogateescape")', ""),
    "console terminator": ('console.terminator = "\\r\\n||"', ""),
    "file backslashreplace, console latin-1": (
        'file.stream.reconfigure(errors="backslashreplace"); sys.stderr.reconfigure(encoding="latin-1")', ""),
}


@direct_road_only
@pytest.mark.parametrize("case", sorted(BOTH_DESCRIPTORS))
def test_a_record_written_to_two_descriptors_matches_the_streams(tmp_path, fresh_python, case):
    """The console on a file and the log file both take their lines straight
    to the descriptor: each gets the bytes of its own format, its own
    encoding and error handler, whole however long, as the streams write them."""
    setup, between = BOTH_DESCRIPTORS[case]
    seen = []
    for ordinary in (False, True):
        out, log = tmp_path / f"stderr-{ordinary}.txt", tmp_path / f"log-{ordinary}"
        log.mkdir()
        proc = fresh_python(BOTH_DESCRIPTORS_SCRIPT.format(
            out=str(out), log=str(log / "app.log"), ordinary=ordinary, setup=setup, between=between))
        files = [out] + sorted(log.glob("app_*.log"))
        seen.append(([ASCTIME.sub("<T>", f.read_bytes().decode("latin-1")) for f in files], proc.stdout))
    assert seen[0] == seen[1]
    (console, log), errors = seen[0]
    reported = [e[0] for e in ast.literal_eval(errors)]
    console_end = "\r\n||" if "terminator" in case else "\n"
    # Every record is written or reported, by each handler.
    assert console.count("[INFO]") + reported.count("StreamHandler") == 7
    assert log.count("[INFO]") + reported.count("WindowsSafeRotatingFileHandler") == 7
    assert "x" * 70000 + console_end in console and "x" * 70000 + "\n" in log


# Fills the pipe whose write end is w, so that the next write waits for the
# reader.
FILL_PIPE = """\
os.set_blocking(w, False)
try:
    while True:
        os.write(w, b"." * 4096)
except BlockingIOError:
    pass
os.set_blocking(w, True)"""

FULL_PIPE_SCRIPT = """
import os, threading, time, loggerModule
r, w = os.pipe()
os.dup2(w, 2)  # standard error is a pipe that nobody reads yet
log = loggerModule.Logger(log_file={log!r}, logger_name="pipe", cleanup_interval=10**6)
log.info("with room")
got = os.read(r, 65536)
{fill_pipe}
writer = threading.Thread(target=log.info, args=("written once read",))
writer.start()
time.sleep(0.2)  # the writer waits for room; this thread must still run
while b"written once read" not in got:
    got += os.read(r, 65536)
writer.join()
print(got.count(b"with room"), got.count(b"written once read"), got.rstrip(b".").endswith(os.linesep.encode()))
"""


def test_a_line_to_a_full_pipe_waits_without_the_interpreter_lock(tmp_path, fresh_python):
    """A console line to a pipe with room is written with the interpreter
    lock held; to a full pipe, the write waits for the reader with the lock
    released, so that the reader's thread runs."""
    proc = fresh_python(FULL_PIPE_SCRIPT.format(log=str(tmp_path / "p.log"), fill_pipe=FILL_PIPE), timeout=60)
    assert proc.stdout == "1 1 True\n"


# The write system call's number, which /proc/<pid>/task/<tid>/syscall shows
# first while a thread is inside it.
WRITE_CALL = {"x86_64": 1, "aarch64": 64}

REDIRECTED_SCRIPT = """
import faulthandler, os, sys, threading, loggerModule
# A write that waits for the reader with the interpreter lock held would
# stop this process for ever: the guard ends it then, with the tracebacks.
faulthandler.dump_traceback_later({guard}, exit=True, file=sys.__stdout__)
os.dup2(os.open("err.txt", os.O_WRONLY | os.O_CREAT | os.O_TRUNC), 2)
log = loggerModule.Logger(log_file={log!r}, logger_name="redirected", cleanup_interval=10**6)
log.info("to the file")
# Daemonising code: standard error becomes a pipe under the same sys.__stderr__.
r, w = os.pipe()
os.dup2(w, 2)
{fill_pipe}
writer_id = []
def writer():
    writer_id.append(threading.get_native_id())
    log.info("to the full pipe")
thread = threading.Thread(target=writer)
thread.start()
# This thread runs Python code until it sees the writer inside its write to
# the full pipe: it can only while that write has released the lock.
while not writer_id or not open(f"/proc/self/task/{{writer_id[0]}}/syscall").read().startswith("{call} 0x2 "):
    pass
got = b""
while b"to the full pipe" not in got:
    got += os.read(r, 65536)
thread.join()
log.info("to the pipe with room")
while b"to the pipe with room" not in got:
    got += os.read(r, 65536)
print(open("err.txt").read().count("to the file"), got.count(b"to the full pipe"), got.count(b"to the pipe with room"))
"""


def test_a_descriptor_made_a_pipe_after_the_first_records_is_written_without_the_lock(tmp_path, fresh_python):
    """Standard error is a regular file at the first record, then a full pipe
    (os.dup2 under the same sys.__stderr__): the line waits for the reader
    with the interpreter lock released, and the next one finds the pipe."""
    call = WRITE_CALL.get(os.uname().machine) if hasattr(os, "uname") else None
    if call is None or not os.path.exists(f"/proc/self/task/{threading.get_native_id()}/syscall"):
        pytest.skip("needs /proc/<pid>/task/<tid>/syscall on x86_64 or aarch64")
    proc = fresh_python(REDIRECTED_SCRIPT.format(log=str(tmp_path / "d.log"), guard=60, call=call, fill_pipe=FILL_PIPE), timeout=120)
    assert proc.stdout == "1 1 1\n"


# Ways of standing in for Logger.log after admitted records took the direct
# road (the instance's class already judged to have the module's own log):
# the next record must reach the stand-in.
LOG_STAND_INS = {
    "log set on the instance": lambda lg, f: setattr(lg, "log", f),
    "the instance's __dict__ replaced by one with log": lambda lg, f: setattr(
        lg, "__dict__", {**vars(lg), "log": f}),
    "log set on its class": lambda lg, f: setattr(
        type(lg), "log", lambda self, message, level=logging.INFO, exc_info=False: f(message)),
}


@direct_road_only
@pytest.mark.parametrize("stand_in", sorted(LOG_STAND_INS))
def test_admitted_records_reach_a_log_that_stands_in(tmp_path, stand_in):
    console = Console()
    logger = make_logger(str(tmp_path), console)
    logger.__class__ = type("Sub", (type(logger),), {})
    logger.info("first")
    logger.info("first again")
    out = []
    LOG_STAND_INS[stand_in](logger, lambda message, level=logging.INFO, exc_info=False: out.append(message))
    logger.info("second %s", "record")
    logger.error("third")
    assert out == ["second record", "third"]
    assert len(console.writers) == 2 and "emit" not in console.writers  # both on the direct road
    close(logger)


# ---- records no threshold admits ------------------------------------------------------------

def rejected_calls(logger, out):
    logger.debug("below %s", "both")
    logger.log("below too", level=logging.DEBUG)
    return out


# Ways of standing in for what a rejected record would still reach; each
# must still see the records below both thresholds.
REJECTION_HOOKS = {
    "log on the instance": lambda lg, out: setattr(
        lg, "log", lambda message, level=logging.INFO, exc_info=False: out.append(message)),
    "log of a subclass": lambda lg, out: setattr(lg, "__class__", type(
        "Sub", (type(lg),), {"log": lambda self, message, level=logging.INFO, exc_info=False:
                             out.append(message)})),
    "makeRecord on the named logger": lambda lg, out: setattr(
        lg.logger, "makeRecord",
        lambda *args, _make=lg.logger.makeRecord: out.append(args[4]) or _make(*args)),
}


@pytest.mark.parametrize("when", ["before any record", "after rejected records"])
@pytest.mark.parametrize("hook", sorted(REJECTION_HOOKS))
def test_rejected_records_still_reach_what_stands_in(tmp_path, hook, when):
    console = Console()
    logger = make_logger(str(tmp_path), console, file_log_level=logging.ERROR)
    if when == "after rejected records":
        rejected_calls(logger, [])  # the road remembers these as rejected
    out = []
    REJECTION_HOOKS[hook](logger, out)
    rejected_calls(logger, out)
    assert out == ["below both", "below too"] and console.writers == []
    close(logger)


# Stores after a rejected record that let the next record of the same level
# through: the road must not answer it from what it remembered.
ADMITTING_STORES = {
    "file level lowered": lambda lg, seen: lg.set_file_log_level(logging.DEBUG),
    "file level lowered by a plain store": lambda lg, seen: (
        setattr(lg, "file_log_level", logging.DEBUG),
        [handler.setLevel(logging.DEBUG) for handler in lg.logger.handlers]),
    "callback set at a lower level": lambda lg, seen: (
        lg.set_gui_log_level(logging.DEBUG), lg.set_gui_logger(seen.append)),
    "callback set by plain stores": lambda lg, seen: (
        setattr(lg, "gui_log_level", logging.DEBUG), setattr(lg, "gui_logger", seen.append)),
    "named logger replaced": lambda lg, seen: setattr(
        lg, "logger", type("Seen", (logging.Logger,), {
            "makeRecord": lambda self, *args: seen.append(args[4]) or logging.Logger.makeRecord(self, *args),
        })("replaced")),
    "named logger's class changed": lambda lg, seen: setattr(lg.logger, "__class__", type(
        "Seen", (logging.Logger,), {
            "makeRecord": lambda self, *args: seen.append(args[4]) or logging.Logger.makeRecord(self, *args),
        })),
}


@pytest.mark.parametrize("store", sorted(ADMITTING_STORES))
def test_a_store_after_a_rejected_record_is_seen(tmp_path, store):
    console = Console()
    logger = make_logger(str(tmp_path), console, file_log_level=logging.INFO)
    named = logger.logger
    logger.debug("first %s", "record")
    logger.debug("first %s", "record")
    seen = []
    ADMITTING_STORES[store](logger, seen)
    logger.debug("second %s", "record")
    reached = console.getvalue() + "".join(seen)
    assert "second record" in reached and "first record" not in reached
    logger.logger = named
    close(logger)


# Stores into the Logger made while a handler writes the record: the
# callback's part of that same record reads the attributes as they are then,
# not as the road read them before the handlers ran.
HANDLING_STORES = {
    # name: (a callback set at first, the store, the lines each callback gets)
    "callback set": (False, lambda lg, later: setattr(lg, "gui_logger", later.append),
                     [], ["second"]),
    "callback removed": (True, lambda lg, later: setattr(lg, "gui_logger", None), ["first"], []),
    "callback level raised": (True, lambda lg, later: setattr(lg, "gui_log_level", logging.CRITICAL),
                              ["first"], []),
    "callback replaced": (True, lambda lg, later: setattr(lg, "gui_logger", later.append),
                          ["first"], ["second"]),
}


@pytest.mark.parametrize("store", sorted(HANDLING_STORES))
def test_a_store_while_handling_is_seen_by_the_callback(tmp_path, store, capsys):
    with_callback, change, first, second = HANDLING_STORES[store]
    console = Console()
    seen, later = [], []
    logger = make_logger(str(tmp_path), console, gui_logger=seen.append if with_callback else None)
    logger.info("first")  # the road keeps what it read of the Logger
    console.on_write = lambda: change(logger, later)
    logger.info("second")
    assert [line.rsplit("] ", 1)[1] for line in seen] == first
    assert [line.rsplit("] ", 1)[1] for line in later] == second
    assert "Traceback" not in capsys.readouterr().err
    close(logger)


# ---- the `%` of a record no threshold admits -------------------------------------------------
#
# The formatting of a rejected record is left undone only where it was found
# harmless for the same format object and argument classes; every other
# call must format, and fail or run code, exactly as the operator does.


def outcome(run):
    try:
        run()
    except Exception as e:
        return type(e), str(e)
    return None


class Raising(str):
    def __str__(self):
        raise ValueError("no text")


class Wide(int):
    pass


# format, arguments the site is first called with, then arguments whose
# formatting fails
FAILING_AFTER_GOOD = [
    ("%d", (5,), ("x",)),
    ("%d", (5,), ({"a": 1},)),
    ("%d", (1.5,), (float("nan"),)),
    ("%i", (1.5,), (float("-inf"),)),
    ("%s", (5,), (10**5000,)),
    ("%r", (5,), (-10**5000,)),
    ("%d", (5,), (Wide(10**5000),)),
    ("%f", (5,), (10**400,)),
    ("%s", ("a",), (Raising("a"),)),
    ("%s %s", ("a", "b"), ("a",)),
    ("%s %s", ("a", "b"), ("a", "b", "c")),
    ("%d%%", (1,), (1, 2)),
    ("%5.1f|%-3s", (2, True), (2, True, None)),
    ("%c", (65,), (10**7,)),
    ("%*d", (3, 5), (3.5, 5)),
    ("%.2x", (255,), (2.5,)),
    ("%(a)s", ({"a": 1},), ({"a": 1},)),
]


@pytest.mark.parametrize("message, good, bad", FAILING_AFTER_GOOD)
def test_a_rejected_record_formats_what_could_fail(tmp_path, message, good, bad):
    console = Console()
    logger = make_logger(str(tmp_path), console, file_log_level=logging.INFO)
    for _ in range(3):
        assert outcome(lambda: logger.debug(message, *good)) == outcome(lambda: message % good)
    expected = outcome(lambda: message % bad)
    assert expected is not None
    assert outcome(lambda: logger.debug(message, *bad)) == expected
    assert console.writers == []
    close(logger)


class Loud(int):
    """An int whose conversions note themselves, or raise when told to."""

    calls = []
    failing = None

    def note(self, name):
        Loud.calls.append(name)
        if Loud.failing == name:
            raise ValueError(name)

    def __str__(self):
        self.note("str")
        return "loud"

    def __repr__(self):
        self.note("repr")
        return "Loud()"

    def __format__(self, spec):
        self.note("format")
        return "loud"

    def __index__(self):
        self.note("index")
        return 1

    def __int__(self):
        self.note("int")
        return 1

    def __float__(self):
        self.note("float")
        return 1.0


@pytest.mark.parametrize("failing", [None, "str", "repr", "float"])
def test_a_rejected_record_runs_the_conversions_of_other_classes(tmp_path, failing):
    console = Console()
    logger = make_logger(str(tmp_path), console, file_log_level=logging.INFO)
    message = "%d %i %s %r %f %5d"
    for _ in range(3):
        logger.debug(message, 1, 2, 3, 4, 5, 6)
    args = tuple(Loud(n) for n in range(6))
    Loud.calls, Loud.failing = [], failing
    expected = outcome(lambda: message % args), Loud.calls
    Loud.calls = []
    assert (outcome(lambda: logger.debug(message, *args)), Loud.calls) == expected
    assert expected[1] and console.writers == []
    close(logger)


def test_a_format_that_dies_and_another_at_its_address(tmp_path):
    console = Console()
    logger = make_logger(str(tmp_path), console, file_log_level=logging.INFO)
    message = "".join(["%d", "%d"])  # made now: no constant of the code keeps it
    for _ in range(3):
        logger.debug(message, 1, 2)
    del message
    # Each new str may take the freed one's place, until one does.
    for _ in range(20):
        other = "".join(["%d", "%%"])
        with pytest.raises(TypeError, match="not all arguments converted"):
            logger.debug(other, 1, 2)
    assert console.writers == []
    close(logger)


def test_an_audit_hook_that_admits_the_record_is_seen(tmp_path, fresh_python):
    # Audit hooks cannot be removed: a fresh interpreter.
    proc = fresh_python(
        f"""
        import io, logging, sys, loggerModule
        console = io.StringIO()
        sys.stderr = console
        log = loggerModule.Logger(log_file={str(tmp_path / 'a.log')!r}, logger_name="audit",
                                  cleanup_interval=10**6, file_log_level=logging.INFO)
        admit = []
        def hook(event, args):
            if event == "sys._getframe" and admit and admit.pop():
                log.set_file_log_level(logging.DEBUG)
        sys.addaudithook(hook)
        for i in range(4):
            admit.append(i == 3)
            log.debug("record %d", i)
        sys.__stdout__.write(console.getvalue())
        """
    )
    assert proc.stdout.count("record") == 1 and "record 3" in proc.stdout


# ---- messages put into the line's bytes ---------------------------------------------------

MESSAGE_VALUES = [0, 7, -7, -1, 10, 2**63 - 1, -2**63, 2**63, -2**64, 10**30, True, False,
                  "", "abc", "값", "é", "😀", "a\nb", "\udc80", "%d", 1.5, -0.0, None]
MESSAGE_FORMATS = ["n=%d", "%i", "%s", "[%s]", "100%% %s", "%%d %s%%", "%s 값", "%5d", "%-3s|",
                   "%r", "%.1f", "%d%i"]
MESSAGE_CASES = (
    [(f, (v,)) for f in MESSAGE_FORMATS if f != "%d%i" for v in MESSAGE_VALUES]
    + [("%d%i", (a, b)) for a, b in [(1, -2), (-3, 4), (True, False), (0, 10**20)]]
    + [("a%sb%sc%sd", ("x", -5, True)), ("%s=%d, %s=%i", ("가", 1, "é", -2)),
       ("%%", ()), ("%d", ()), ("%s %s", (1,)), ("%d", (1, 2)), ("%", (1,)),
       ("".join(["%s"] * 9), tuple(range(9)))]
)


def log_messages(directory, ordinary, cases, callback):
    """Each case logged twice (the second finds the verdict on its format)
    into the file alone; the console, above the records' level, takes one
    last record that tells which road was taken."""
    console = Console()
    lines = []
    logger = make_logger(directory, console, file_log_level=logging.INFO,
                         gui_logger=lines.append if callback else None)
    if ordinary:
        logger.logger.__class__ = Plain
    logger.logger.handlers[0].setLevel(logging.CRITICAL)
    raised = []
    for message, args in cases:
        for _ in range(2):
            try:
                logger.info(message, *args)
            except Exception as error:
                raised.append((message, type(error).__name__))
    logger.critical("end")
    close(logger)
    texts = []
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            texts.append(ASCTIME.sub("<T>", f.read().decode("utf-8", "backslashreplace")))
    return texts, raised, [CLOCK.sub("[<t>]", line) for line in lines], console.writers


@direct_road_only
@pytest.mark.parametrize("callback", [False, True])
def test_messages_in_the_line_bytes_match_the_ordinary_road(tmp_path, callback):
    """Formats and arguments, rendered into the file's bytes by the direct
    road, byte for byte as `%` and the stream's encoding give them."""
    roads = []
    for ordinary in (False, True):
        directory = tmp_path / str(ordinary)
        directory.mkdir()
        roads.append(log_messages(str(directory), ordinary, MESSAGE_CASES, callback))
    (direct, direct_raised, direct_lines, direct_writers), ordinary = roads
    assert direct == ordinary[0]
    assert direct_raised == ordinary[1] and direct_lines == ordinary[2]
    assert "emit" not in direct_writers and ordinary[3] == ["emit"]
    text = "".join(direct)
    assert "[INFO] n=-7\n" in text and "[INFO] n=-9223372036854775808\n" in text
    assert "[INFO] [True]\n" in text and "[INFO] 100% 값\n" in text
    if callback:
        assert "[<t>] n=-7" in direct_lines


@direct_road_only
def test_a_level_name_that_is_not_a_str(tmp_path):
    """A level whose name is not a str, on records that both handlers take,
    the console's line and the file's bytes each asking for the name: the
    formatter renders it in each, on the direct road as on the ordinary one."""
    roads = []
    for ordinary in (False, True):
        directory = tmp_path / str(ordinary)
        directory.mkdir()
        console = Console()
        logger = make_logger(str(directory), console, file_log_level=logging.DEBUG)
        if ordinary:
            logger.logger.__class__ = Plain
        logging.addLevelName(logging.INFO, 123)
        for i in range(2):
            logger.info("n=%d", i)
        close(logger)
        roads.append((ASCTIME.sub("<T>", console.getvalue()), file_texts(str(directory))))
    assert roads[0] == roads[1]
    assert "[MainThread] [123] [" in roads[0][0] and "[MainThread] [123] [" in roads[0][1][0]


def log_at(logger, message):
    logger.info(message, 1)  # located at the line that called log_at


def log_from_two_functions(logger):
    def first():
        log_at(logger, "a %d")
        log_at(logger, "b %d")

    def second():
        log_at(logger, "a %d")

    first()
    second()
    first()


@direct_road_only
def test_call_sites_and_threads_that_alternate(tmp_path):
    """Detailed lines of records from call sites that alternate (two lines
    of one function, one line of another) and from a thread renamed between
    them: each has its own location and thread name on the direct road too."""
    thread = threading.current_thread()
    saved_name = thread.name
    roads = []
    for ordinary in (False, True):
        directory = tmp_path / str(ordinary)
        directory.mkdir()
        console = Console()
        logger = make_logger(str(directory), console, file_log_level=logging.DEBUG)
        if ordinary:
            logger.logger.__class__ = Plain
        try:
            for name in [saved_name, "renamed", saved_name]:
                thread.name = name
                log_from_two_functions(logger)
                log_from_two_functions(logger)
        finally:
            thread.name = saved_name
        close(logger)
        roads.append((file_texts(str(directory)), console.writers))
    direct, ordinary = roads
    assert direct[0] == ordinary[0]
    assert "emit" not in direct[1] and set(ordinary[1]) == {"emit"}
    text = direct[0][0]
    assert len(set(re.findall(r":first:(\d+)\] ", text))) == 2
    assert "[renamed] [INFO] [test_direct_road.py:second:" in text


@direct_road_only
def test_a_level_name_changed_between_records(tmp_path):
    """addLevelName between records of one level is seen by the next one,
    also where the name is added for a level that had none."""
    saved = dict(logging._levelToName), dict(logging._nameToLevel)
    roads = []
    for ordinary in (False, True):
        restore_level_names(saved)
        directory = tmp_path / str(ordinary)
        directory.mkdir()
        console = Console()
        logger = make_logger(str(directory), console, file_log_level=logging.INFO)
        if ordinary:
            logger.logger.__class__ = Plain
        for name in [None, "정보", "INFO2", None]:
            if name is not None:
                logging.addLevelName(logging.INFO, name)
                logging.addLevelName(25, name + "+")
            logger.info("n=%d", 1)
            logger.log("plain", level=25)
        close(logger)
        roads.append((ASCTIME.sub("<T>", console.getvalue()), file_texts(str(directory)),
                      console.writers))
    direct, ordinary = roads
    assert direct[:2] == ordinary[:2]
    assert "emit" not in direct[2] and set(ordinary[2]) == {"emit"}
    assert "[Level 25] plain" in direct[0] and "[정보] n=1" in direct[0]
    assert "[INFO2+] plain" in direct[1][0]
