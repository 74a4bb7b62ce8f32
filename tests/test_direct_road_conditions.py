"""Every condition of Logger.log's direct road, broken one at a time.

Each row of CONDITIONS changes one fact the direct road relies on, after a
first record has been written. The records that follow must come out as on
the ordinary road: the same console and file bytes, the same callback
lines, the same text on standard error, the same exceptions and the same
writer of each console line (StreamHandler.emit on the ordinary road, the
application's own function on the direct one). The ordinary road is
forced by giving the named logger a subclass of logging.Logger that adds
nothing.

Every row of the road's own tables is listed by the module itself
(loggerModule._direct_road_conditions, made from the same tables the road
reads), so that a condition added there without a row here that breaks it
fails test_every_condition_has_a_row.
"""

import io
import logging
import os
import pathlib
import re
import sys
import threading
import time
import types

import pytest

import loggerModule
from conftest import direct_road_only
from test_direct_road import Console

Plain = type("Plain", (logging.Logger,), {})
_count = iter(range(10**9))

ASCTIME = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}")
CLOCK = re.compile(r"\[\d\d:\d\d:\d\d\]")
MSECS = re.compile(r",\d{3}\]")  # after a changed time format
DUMMY = re.compile(r"Dummy-\d+")
CLOCK_NS = "time_ns" in logging.LogRecord.__init__.__code__.co_names
HAS_TASKS = hasattr(logging, "logAsyncioTasks")


pytestmark = pytest.mark.usefixtures("untraced")


def wrapped(function):
    return lambda *args, **kwargs: function(*args, **kwargs)


def wrap_class_attr(mp, cls, name):
    """cls.<name> replaced by an object that is not the original and, for a
    function, calls it."""
    value = vars(cls)[name] if name in vars(cls) else getattr(cls, name)
    if name == "__new__":
        replacement = staticmethod(lambda klass, *args, **kwargs: object.__new__(klass))
    elif isinstance(value, str):
        replacement = "".join(list(value))  # equal, not the same object
        assert replacement is not value
    elif isinstance(value, re.Pattern):
        replacement = re.compile(value.pattern + "|(?!)")
    elif isinstance(value, staticmethod):
        replacement = staticmethod(wrapped(value.__func__))
    elif callable(value):
        replacement = wrapped(value)
        if getattr(value, "__self__", None) is None and not isinstance(value, types.FunctionType):
            replacement = staticmethod(replacement)  # a built-in such as time.localtime
    else:
        raise AssertionError(f"no way to replace {cls.__name__}.{name}")
    mp.setattr(cls, name, replacement)


def tiny_max_bytes(self, name):
    """A class's __getattribute__ under which every record fills the file."""
    return 1 if name == "maxBytes" else object.__getattribute__(self, name)


def raising(what):
    def fail(*args, **kwargs):
        raise RuntimeError(what)
    return fail


class NamedThread:
    name = "fake-thread"


def module_like(module, **changes):
    """A stand-in for a module: its attributes, some changed."""
    return types.SimpleNamespace(**{**vars(module), **changes})


def new_thread_class_name(mp, lg):
    mp.setattr(threading.Thread, "name", property(lambda self: "renamed"))


def thread_of_a_subclass(mp, lg):
    thread = threading.current_thread()
    mp.setattr(thread, "__class__", type("Sub", (type(thread),), {}))


def levels_table(mp, lg, name):
    class Table(dict):
        def get(self, key, default=None):
            return "TABLE"
    mp.setattr(logging, name, Table(getattr(logging, name)))


def styles_entry(mp, lg):
    class Style(logging.PercentStyle):
        def _format(self, record):
            return "styled " + super()._format(record)
    mp.setitem(logging._STYLES, "%", (Style,) + logging._STYLES["%"][1:])


def current_task(mp, lg):
    import asyncio
    mp.setattr(asyncio, "current_task", lambda loop=None: None)


def current_process(mp, lg, module):
    import multiprocessing
    import multiprocessing.process
    target = {"multiprocessing": multiprocessing,
              "multiprocessing.process": multiprocessing.process}[module]
    mp.setattr(target, "current_process", wrapped(multiprocessing.current_process))


def handler(lg, index):
    return lg.logger.handlers[index]


def formatter_subclass(mp, lg):
    formatter = handler(lg, 0).formatter
    mp.setattr(formatter, "__class__", type("Sub", (logging.Formatter,), {}))


def style_subclass(mp, lg):
    style = handler(lg, 0).formatter._style
    mp.setattr(style, "__class__", type("Sub", (logging.PercentStyle,), {}))


def self_class_with(name):
    def change(mp, lg):
        value = getattr(lg, name)
        mp.setattr(lg, "__class__", type("Sub", (type(lg),), {name: property(lambda self: value)}))
        mp.delitem(vars(lg), name, raising=False)
    return change


def unlisted_thread(mp, lg):
    """The records come from a thread threading does not know: the
    ordinary road's current_thread() makes a _DummyThread for it."""
    import _thread

    def in_thread(logger, out):
        done = threading.Event()

        def body():
            try:
                records(logger, out)
            finally:
                done.set()

        _thread.start_new_thread(body, ())
        done.wait()
    return Records(in_thread)


class Records:
    """What a change returns when it makes the records itself."""

    def __init__(self, make):
        self.make = make


class Undo:
    """What a change returns when it is undone by `undo()`, not by the
    MonkeyPatch (a change of a list in place)."""

    def __init__(self, undo):
        self.undo = undo


def appended(items, item):
    items.append(item)
    return Undo(items.pop)


def emptied(items):
    saved = items[:]
    items.clear()
    return Undo(lambda: items.extend(saved))


def reconfigure_stream(mp, lg, **kwargs):
    stream = lg.file_handler.stream
    mp.setattr(lg.file_handler, "stream", stream)
    stream.reconfigure(**kwargs)


def closed_stream(mp, lg):
    """Its writes fail, and go to handleError."""
    lg.file_handler.stream.close()


def new_stream(mp, lg, **kwargs):
    handler = lg.file_handler
    handler.stream.close()
    mp.setattr(handler, "stream", open(handler.baseFilename, "a", **kwargs))


def dict_replaced(mp, obj, **changes):
    """obj given a new instance dict: a copy of its own with `changes`. The
    old dict lives on, unchanged, so only reading which dict obj has now
    tells the difference."""
    mp.setattr(obj, "__dict__", {**vars(obj), **changes})


def monitoring_tool(mp, lg):
    tool = next(i for i in range(6) if sys.monitoring.get_tool(i) is None)
    sys.monitoring.use_tool_id(tool, "conditions")
    return Undo(lambda: sys.monitoring.free_tool_id(tool))


def handler_replaced(mp, lg):
    """The handler list's first entry replaced in place: the same length."""
    handlers = lg.logger.handlers
    saved = handlers[0]
    handlers[0] = logging.StreamHandler(io.StringIO())
    return Undo(lambda: handlers.__setitem__(0, saved))


# ---- the table --------------------------------------------------------------------------------
#
# name -> (change, applies). A change is made with a MonkeyPatch (undone
# after the records) on the Logger whose first record is written.

ALWAYS = True

MODULE_ATTRIBUTES = {
    "logging.currentframe": (lambda mp, lg: mp.setattr(logging, "currentframe", lambda: None), ALWAYS),
    "logging.Formatter": (lambda mp, lg: mp.setattr(logging, "Formatter", type(
        "Formatter", (logging.Formatter,), {"format": lambda self, r: "fmt " + logging.Formatter.format(self, r)})),
        ALWAYS),
    "logging._logRecordFactory": (lambda mp, lg: mp.setattr(
        logging, "_logRecordFactory", lambda *a, **k: logging.LogRecord(*a[:4], "made " + str(a[4]), *a[5:], **k)),
        ALWAYS),
    "logging.getLevelName": (lambda mp, lg: mp.setattr(logging, "getLevelName", lambda level: f"L{level}"),
                             ALWAYS),
    "logging.time": (lambda mp, lg: mp.setattr(logging, "time", module_like(
        time, time=raising("logging.time"), time_ns=raising("logging.time"))), ALWAYS),
    "logging.os": (lambda mp, lg: mp.setattr(logging, "os", module_like(
        os, path=module_like(os.path, basename=lambda p: "base.py"))), ALWAYS),
    "logging.threading": (lambda mp, lg: mp.setattr(logging, "threading", module_like(
        threading, current_thread=lambda: NamedThread())), ALWAYS),
    "logging.sys": (lambda mp, lg: mp.setattr(logging, "sys", module_like(sys)), ALWAYS),
    "time.time_ns": (lambda mp, lg: mp.setattr(time, "time_ns", raising("time_ns")), CLOCK_NS),
    "time.time": (lambda mp, lg: mp.setattr(time, "time", raising("time")), not CLOCK_NS),
    "time.localtime": (lambda mp, lg: mp.setattr(time, "localtime", lambda *a: time.gmtime(0)), ALWAYS),
    "time.strftime": (lambda mp, lg: mp.setattr(time, "strftime", lambda *a: "STRF"), ALWAYS),
    "os.path": (lambda mp, lg: mp.setattr(os, "path", module_like(os.path)), ALWAYS),
    "os.getpid": (lambda mp, lg: mp.setattr(os, "getpid", raising("getpid")), ALWAYS),
    "os.path.basename": (lambda mp, lg: mp.setattr(os.path, "basename", lambda p: "base.py"), ALWAYS),
    "os.path.splitext": (lambda mp, lg: mp.setattr(os.path, "splitext", lambda p: ("mod", "")), ALWAYS),
    "threading.current_thread": (lambda mp, lg: mp.setattr(
        threading, "current_thread", lambda: NamedThread()), ALWAYS),
    "threading.get_ident": (lambda mp, lg: mp.setattr(threading, "get_ident", raising("get_ident")),
                            ALWAYS),
}

# The classes of the road's class table, by the name the source gives them.
CLASSES = {
    "logger": logging.Logger,
    "log_record": logging.LogRecord,
    "formatter": logging.Formatter,
    "percent_style": logging.PercentStyle,
    "stream_handler": logging.StreamHandler,
    "file_handler": loggerModule.WindowsSafeRotatingFileHandler,
}

# What the ordinary road calls on the classes.
CLASS_ATTRIBUTES = {
    "logger": ["handle", "callHandlers", "makeRecord", "filter"],
    "log_record": ["__new__", "__init__", "getMessage"],
    "formatter": ["__new__", "__init__", "format", "formatTime", "usesTime", "formatMessage",
                  "converter", "default_time_format", "default_msec_format"],
    "percent_style": ["__new__", "__init__", "format", "_format", "usesTime", "validate",
                      "asctime_search", "validation_pattern"],
    "stream_handler": ["handle", "filter", "acquire", "release", "emit", "format", "flush",
                       "handleError"],
    "file_handler": ["handle", "filter", "acquire", "release", "emit", "format"],
}

SETTINGS = {
    "logging.logThreads": (lambda mp, lg: mp.setattr(logging, "logThreads", False), ALWAYS),
    "logging.logProcesses": (lambda mp, lg: mp.setattr(logging, "logProcesses", False), ALWAYS),
    "logging.logMultiprocessing": (lambda mp, lg: mp.setattr(logging, "logMultiprocessing", False),
                                   ALWAYS),
    "logging.logAsyncioTasks": (lambda mp, lg: mp.setattr(logging, "logAsyncioTasks", False), HAS_TASKS),
    "logging.logThreads not a bool": (lambda mp, lg: mp.setattr(logging, "logThreads", [1]), ALWAYS),
    "logging._levelToName": (lambda mp, lg: levels_table(mp, lg, "_levelToName"), ALWAYS),
    "logging._nameToLevel": (lambda mp, lg: levels_table(mp, lg, "_nameToLevel"), ALWAYS),
    "logging._STYLES['%']": (styles_entry, ALWAYS),
    "asyncio.current_task": (current_task, HAS_TASKS),
    "multiprocessing.current_process": (
        lambda mp, lg: current_process(mp, lg, "multiprocessing"), ALWAYS),
    "multiprocessing.process.current_process": (
        lambda mp, lg: current_process(mp, lg, "multiprocessing.process"), ALWAYS),
    # What decides only the file handler's native size test.
    "WindowsSafeRotatingFileHandler.__getattribute__": (
        lambda mp, lg: mp.setattr(type(lg.file_handler), "__getattribute__", tiny_max_bytes, raising=False),
        ALWAYS),
    "WindowsSafeRotatingFileHandler._should_rollover": (
        lambda mp, lg: mp.setattr(type(lg.file_handler), "_should_rollover", lambda self: True), ALWAYS),
    "loggerModule.logging": (lambda mp, lg: mp.setattr(loggerModule, "logging", module_like(logging)),
                             ALWAYS),
    "threading._active not a dict": (
        lambda mp, lg: mp.setattr(threading, "_active", type("Active", (dict,), {})(threading._active)),
        ALWAYS),
    "threading.Thread.name": (new_thread_class_name, ALWAYS),
    "the thread's class": (thread_of_a_subclass, ALWAYS),
    "the thread's name not a str": (
        lambda mp, lg: mp.setattr(threading.current_thread(), "_name", 7), ALWAYS),
    "a thread threading does not know": (unlisted_thread, ALWAYS),
}

# Instance entries that hide what the road stands in for.
INSTANCE_ENTRIES = {
    **{f"named logger's own {name}": (
        (lambda name: lambda mp, lg: mp.setitem(vars(lg.logger), name, getattr(lg.logger, name)))(name),
        ALWAYS) for name in ["handle", "callHandlers", "filter", "makeRecord"]},
    **{f"{which} handler's own {name}": (
        (lambda index, name: lambda mp, lg: mp.setitem(
            vars(handler(lg, index)), name, getattr(handler(lg, index), name)))(index, name), ALWAYS)
       for index, which in enumerate(["console", "file"])
       for name in ["handle", "filter", "acquire", "release", "emit", "format"]},
    "console handler's own flush": (
        lambda mp, lg: mp.setitem(vars(handler(lg, 0)), "flush", handler(lg, 0).flush), ALWAYS),
    "formatter's own format": (lambda mp, lg: mp.setitem(
        vars(handler(lg, 0).formatter), "format", lambda r: "own format"), ALWAYS),
    "style's own _format": (lambda mp, lg: mp.setitem(
        vars(handler(lg, 0).formatter._style), "_format", lambda r: "own _format"), ALWAYS),
    **{f"Logger class with {name}": (self_class_with(name), ALWAYS)
       for name in ["logger", "file_log_level", "gui_logger", "gui_log_level"]},
}

# The values read from the objects of the plan, and what is read again on
# every record.
INSTANCE_VALUES = {
    "named logger disabled": (lambda mp, lg: mp.setattr(lg.logger, "disabled", True), ALWAYS),
    "named logger propagates": (lambda mp, lg: mp.setattr(lg.logger, "propagate", True), ALWAYS),
    "named logger's filter list": (lambda mp, lg: appended(lg.logger.filters, lambda r: True), ALWAYS),
    "named logger's handler list grows": (
        lambda mp, lg: appended(lg.logger.handlers, logging.StreamHandler(io.StringIO())), ALWAYS),
    "named logger's handler list empties": (lambda mp, lg: emptied(lg.logger.handlers), ALWAYS),
    "named logger's handlers a tuple": (
        lambda mp, lg: mp.setattr(lg.logger, "handlers", tuple(lg.logger.handlers)), ALWAYS),
    "handler's filter list": (lambda mp, lg: appended(handler(lg, 0).filters, lambda r: True), ALWAYS),
    "handler level not an int": (lambda mp, lg: mp.setattr(handler(lg, 0), "level", 10.0), ALWAYS),
    "handler terminator": (lambda mp, lg: mp.setattr(handler(lg, 0), "terminator", "|\n"), ALWAYS),
    "console handler's class": (lambda mp, lg: mp.setattr(
        handler(lg, 0), "__class__", type("Sub", (logging.StreamHandler,), {})), ALWAYS),
    "file handler's class": (lambda mp, lg: mp.setattr(
        lg.file_handler, "__class__", type("Sub", (type(lg.file_handler),), {})), ALWAYS),
    "file handler's own size test": (lambda mp, lg: mp.setattr(
        lg.file_handler, "_should_rollover", lambda record: False), ALWAYS),
    "formatter's class": (formatter_subclass, ALWAYS),
    "formatter's datefmt": (lambda mp, lg: mp.setattr(handler(lg, 0).formatter, "datefmt", "%H"), ALWAYS),
    "formatter's converter": (lambda mp, lg: mp.setattr(
        handler(lg, 0).formatter, "converter", time.gmtime), ALWAYS),
    "formatter's style": (lambda mp, lg: mp.setattr(
        handler(lg, 0).formatter, "_style", logging.PercentStyle("%(message)s")), ALWAYS),
    "style's class": (style_subclass, ALWAYS),
    "style's format": (lambda mp, lg: mp.setattr(
        handler(lg, 0).formatter._style, "_fmt", "%(levelname)s %(message)s"), ALWAYS),
    "style's defaults": (lambda mp, lg: mp.setattr(
        handler(lg, 0).formatter._style, "_defaults", {"x": 1}), ALWAYS),
    "file stream reconfigured to latin-1": (
        lambda mp, lg: reconfigure_stream(mp, lg, encoding="latin-1"), ALWAYS),
    "file stream reconfigured to errors=replace": (
        lambda mp, lg: reconfigure_stream(mp, lg, errors="replace"), ALWAYS),
    "file stream replaced by a latin-1 one": (
        lambda mp, lg: new_stream(mp, lg, encoding="latin-1"), ALWAYS),
    "file stream closed": (closed_stream, ALWAYS),
    "named logger has no name": (lambda mp, lg: mp.delattr(lg.logger, "name"), ALWAYS),
    "named logger's filters a tuple": (lambda mp, lg: mp.setattr(lg.logger, "filters", ()), ALWAYS),
    "named logger's handler replaced in place": (handler_replaced, ALWAYS),
    "named logger's class": (lambda mp, lg: mp.setattr(lg.logger, "__class__", Plain), ALWAYS),
    "named logger's dict replaced": (
        lambda mp, lg: dict_replaced(mp, lg.logger, disabled=True), ALWAYS),
    "handler's lock replaced": (
        lambda mp, lg: mp.setattr(handler(lg, 0), "lock", threading.RLock()), ALWAYS),
    "handler's lock none": (lambda mp, lg: mp.setattr(handler(lg, 0), "lock", None), ALWAYS),
    "console handler's stream replaced": (
        lambda mp, lg: mp.setattr(handler(lg, 0), "stream", io.StringIO()), ALWAYS),
    "file handler's _lock replaced": (
        lambda mp, lg: mp.setattr(lg.file_handler, "_lock", threading.RLock()), ALWAYS),
    "file handler's maxBytes": (
        lambda mp, lg: mp.setattr(lg.file_handler, "maxBytes", lg.file_handler.maxBytes + 1), ALWAYS),
    "handler's filters a tuple": (lambda mp, lg: mp.setattr(handler(lg, 0), "filters", ()), ALWAYS),
    "handler's formatter replaced": (lambda mp, lg: mp.setattr(
        handler(lg, 0), "formatter", logging.Formatter("%(levelname)s:%(message)s")), ALWAYS),
    "console handler's dict replaced": (
        lambda mp, lg: dict_replaced(mp, handler(lg, 0), level=logging.CRITICAL), ALWAYS),
    "file handler's dict replaced": (
        lambda mp, lg: dict_replaced(mp, lg.file_handler, level=logging.CRITICAL), ALWAYS),
    "formatter's dict replaced": (
        lambda mp, lg: dict_replaced(mp, handler(lg, 0).formatter, datefmt="%H"), ALWAYS),
    "style's dict replaced": (
        lambda mp, lg: dict_replaced(mp, handler(lg, 0).formatter._style, _fmt="%(message)s"), ALWAYS),
    "the thread's dict replaced": (
        lambda mp, lg: dict_replaced(mp, threading.current_thread(), _name="replaced"), ALWAYS),
    "a monitoring tool": (monitoring_tool, hasattr(sys, "monitoring")),
    "a trace function": (lambda mp, lg: sys.settrace(lambda *a: None), ALWAYS),
    "a profile function": (lambda mp, lg: sys.setprofile(lambda *a: None), ALWAYS),
}

# Rows whose change the road may follow itself: for them only the bytes
# are compared, not the writer of each console line.
FOLLOWED = {"logging.logProcesses", "logging.logMultiprocessing", "logging.logAsyncioTasks",
            "handler terminator", "file stream reconfigured to latin-1",
            "file stream reconfigured to errors=replace", "file stream replaced by a latin-1 one",
            "file stream closed", "a thread threading does not know", "the thread's class",
            "file handler's own size test", "handler's lock replaced",
            "console handler's stream replaced", "file handler's _lock replaced",
            "file handler's maxBytes", "named logger's handler replaced in place",
            "WindowsSafeRotatingFileHandler._should_rollover",
            "WindowsSafeRotatingFileHandler.__getattribute__",
            "file handler's dict replaced", "the thread's dict replaced"}

CONDITIONS = {
    **MODULE_ATTRIBUTES,
    **{f"{CLASSES[key].__name__}.{name}": (
        (lambda cls, name: lambda mp, lg: wrap_class_attr(mp, cls, name))(CLASSES[key], name), ALWAYS)
       for key, names in CLASS_ATTRIBUTES.items() for name in names},
    **SETTINGS,
    **INSTANCE_ENTRIES,
    **INSTANCE_VALUES,
}
CONDITIONS = {name: (change, applies, name not in FOLLOWED)
              for name, (change, applies) in CONDITIONS.items()}


# ---- the road's own tables ---------------------------------------------------------------------
#
# loggerModule._direct_road_conditions lists every row of the road's tables
# as (table, name), made by the module from the tables themselves. Each
# must be broken by at least one row of CONDITIONS.

# Whose instance dict each class's hidden attributes are looked for in.
HOLDERS = {"Logger": "named logger's own {}", "StreamHandler": "console handler's own {}",
           "WindowsSafeRotatingFileHandler": "file handler's own {}"}


# The rows of the instance values' table, and of the facts read again on
# every record, each with the rows of CONDITIONS that change it.
INSTANCE_VALUE_ROWS = {
    "named_logger.name": ["named logger has no name"],
    "named_logger.disabled": ["named logger disabled"],
    "named_logger.propagate": ["named logger propagates"],
    "named_logger.filters": ["named logger's filters a tuple"],
    "named_logger.handlers": ["named logger's handlers a tuple"],
    "handler.lock": ["handler's lock replaced", "handler's lock none"],
    "handler.stream": ["console handler's stream replaced", "file stream replaced by a latin-1 one"],
    "handler.terminator": ["handler terminator"],
    "handler._lock": ["file handler's _lock replaced"],
    "handler.maxBytes": ["file handler's maxBytes"],
    "handler._should_rollover": ["file handler's own size test"],
    "handler.filters": ["handler's filters a tuple"],
    "handler.level": ["handler level not an int"],
    "handler.formatter": ["handler's formatter replaced", "formatter's class"],
    "formatter.*": ["formatter's own format", "formatter's converter"],
    "formatter.datefmt": ["formatter's datefmt"],
    "formatter._style": ["formatter's style", "style's class"],
    "style.*": ["style's own _format"],
    "style._defaults": ["style's defaults"],
    "style._fmt": ["style's format"],
}

REREAD_ROWS = {
    "the named logger's filter list is empty": ["named logger's filter list"],
    "the named logger's handler list: its length and each entry": [
        "named logger's handler list grows", "named logger's handler list empties",
        "named logger's handler replaced in place"],
    "each handler's filter list is empty": ["handler's filter list"],
    "the named logger's __class__": ["named logger's class"],
    "the named logger's __dict__": ["named logger's dict replaced"],
    "each handler's __class__": ["console handler's class", "file handler's class"],
    "each handler's __dict__": ["console handler's dict replaced", "file handler's dict replaced"],
    "each formatter's __class__": ["formatter's class"],
    "each formatter's __dict__": ["formatter's dict replaced"],
    "each style's __class__": ["style's class"],
    "each style's __dict__": ["style's dict replaced"],
    "the stream's closed": ["file stream closed"],
    "the stream's encoding": ["file stream reconfigured to latin-1"],
    "the stream's errors": ["file stream reconfigured to errors=replace"],
    "the thread's entry of threading._active": ["a thread threading does not know"],
    "the thread's __class__": ["the thread's class"],
    "the thread's __dict__": ["the thread's dict replaced"],
    "a trace function": ["a trace function"],
    "a profile function": ["a profile function"],
    "a sys.monitoring tool": ["a monitoring tool"],
}

# Module values whose row here has a name of its own.
MODULE_VALUE_ROWS = {"logging._STYLES": "logging._STYLES['%']",
                     "threading._active": "threading._active not a dict"}


def flips(table, name):
    """The rows of CONDITIONS that break the road's row `name` of `table`."""
    if table in ("module attribute", "lookup", "class attribute", "size test"):
        return [name]
    if table == "module value":
        return [MODULE_VALUE_ROWS.get(name, name)]
    if table == "unhidden":
        cls, attribute = name.split(".")
        return [HOLDERS[cls].format(attribute)] if cls in HOLDERS else []
    if table == "instance value":
        return INSTANCE_VALUE_ROWS.get(name, [])
    if table == "reread":
        return REREAD_ROWS.get(name, [])
    return []


@direct_road_only
def test_every_condition_has_a_row():
    # The build lists its tables; a build of the direct road without the
    # listing fails here rather than passing on nothing.
    listed = loggerModule._direct_road_conditions
    tables = {table for table, _ in listed}
    assert tables == {"module attribute", "module value", "lookup", "class attribute", "unhidden",
                      "size test", "instance value", "reread"}
    unbroken = [(table, name) for table, name in listed
                if not flips(table, name) or set(flips(table, name)) - set(CONDITIONS)]
    assert unbroken == []
    # And no row here names a row of the tables that is gone.
    names = {name for _, name in listed}
    assert set(INSTANCE_VALUE_ROWS) - names == set()
    assert set(REREAD_ROWS) - names == set()


# ---- the runs ---------------------------------------------------------------------------------


def records(logger, out):
    def log_it():
        for call in (lambda: logger.info("second %s", "record"), lambda: logger.error("third"),
                     lambda: logger.debug("fourth %d", 4)):
            try:
                call()
            except Exception as error:  # noqa: BLE001 - what the ordinary road raises, too
                out["raised"].append((type(error).__name__, str(error).replace("'Plain'", "'Logger'")))
    log_it()


def plain(text):
    return DUMMY.sub("Dummy-<n>", MSECS.sub(",<ms>]", ASCTIME.sub("<T>", text)))


def reported(text):
    """What handleError wrote, without the traceback's frames (the direct
    road has no Python frames of emit to show)."""
    return [line for line in plain(text).splitlines()
            if not line.startswith((" ", "Traceback", "Call stack"))]


def run(tmp_path, change, ordinary, last=True):
    directory = tmp_path / ("ordinary" if ordinary else "direct")
    directory.mkdir()
    console = Console()
    lines = []
    saved = sys.stderr
    sys.stderr = console  # the console handler takes sys.stderr at construction
    try:
        logger = loggerModule.Logger(log_file=str(directory / "app.log"),
                                     logger_name=f"conditions{next(_count)}",
                                     gui_logger=lines.append, cleanup_interval=10**6)
    finally:
        sys.stderr = saved
    if ordinary:
        logger.logger.__class__ = Plain
    logger.info("first")
    start = len(console.writers)
    out = {"raised": []}
    stderr = io.StringIO()
    mp = pytest.MonkeyPatch()
    made = None
    sys.stderr = stderr  # handleError and lastResort write here
    try:
        mp.setattr(threading.current_thread(), "name", threading.current_thread().name)
        made = change(mp, logger)
        (made.make if isinstance(made, Records) else records)(logger, out)
    finally:
        sys.settrace(None)
        sys.setprofile(None)
        sys.stderr = saved
        mp.undo()
        if isinstance(made, Undo):
            made.undo()
    end = len(console.writers)
    if last:
        logger.info("last")
    for h in logger.logger.handlers[:]:
        h.close()
        logger.logger.removeHandler(h)
    logger.file_handler.close()
    files = sorted(plain(p.read_text(encoding="utf-8", errors="replace"))
                   for p in directory.glob("app_*"))
    return {
        "console": plain(console.getvalue()),
        "writers": console.writers[start:end],
        "first and last": (console.writers[:start], console.writers[end:]),
        "files": files,
        "lines": [CLOCK.sub("[<t>]", line) for line in lines],
        "stderr": reported(stderr.getvalue()),
        "raised": out["raised"],
    }


def check(tmp_path, condition, last=True):
    change, _, leaves = CONDITIONS[condition]
    direct, ordinary = [run(tmp_path, change, ordinary, last) for ordinary in (False, True)]  # one line
    first = direct.pop("first and last")[0], ordinary.pop("first and last")[0]
    if not leaves:
        # The road may write these records itself, with the same bytes.
        direct.pop("writers"), ordinary.pop("writers")
    assert direct == ordinary
    # The record before the change took the direct road.
    assert first == (["run"], ["emit"])


# A class given a __new__ of its own keeps a slot that refuses arguments
# once it is deleted again: those rows run in an interpreter of their own.
FRESH = {name for name in CONDITIONS if name.endswith(".__new__")}
FRESH_SCRIPT = """
import pathlib, sys
sys.path.insert(0, {tests!r})
import test_direct_road_conditions as t
print(repr(t.run(pathlib.Path({path!r}), t.CONDITIONS[{condition!r}][0], {ordinary}, last=False)))
"""


@direct_road_only
@pytest.mark.parametrize("condition", sorted(CONDITIONS))
def test_a_broken_condition_gives_the_ordinary_roads_bytes(tmp_path, fresh_python, condition):
    if not CONDITIONS[condition][1]:
        pytest.skip("this interpreter's logging does not read it")
    if condition in FRESH:
        direct, ordinary = [fresh_python(FRESH_SCRIPT.format(
            tests=str(pathlib.Path(__file__).parent), path=str(tmp_path), condition=condition,
            ordinary=ordinary)).stdout for ordinary in (False, True)]
        direct = direct.replace("'run'", "'emit'", 1)  # the record before the change
        assert direct == ordinary and "emit" in direct
    else:
        check(tmp_path, condition)
