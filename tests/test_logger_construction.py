import logging
import os
import sys
from pathlib import Path

import pytest

import loggerModule
from logger_support import unique_name

DETAILED = (
    "[%(asctime)s] [%(threadName)s] [%(levelname)s] "
    "[%(filename)s:%(funcName)s:%(lineno)d] %(message)s"
)
SIMPLE = "[%(asctime)s] [%(levelname)s] %(message)s"

def test_method_defaults_and_docs():
    """The class's shape is in test_classes.py."""
    cls = loggerModule.Logger
    assert cls.__init__.__defaults__ == (None, "Wrenfold_log.log", "Wrenfold_log", 10, 20, 3, 3600)
    assert cls.log.__defaults__ == (20, False)
    assert cls.set_gui_logger.__defaults__ == (None,)
    assert cls.__init__.__doc__.startswith("\n        개선된 Logger 초기화 (서버/CLI용)\n")
    assert cls._cleanup_old_logs.__doc__ == "오래된 로그(> max_days) 및 날짜별 최대 10개 초과분 정리"


def test_defaults_are_read_when_the_class_is_made(fresh_python):
    proc = fresh_python(
        """
        import logging, loggerModule
        logging.INFO = 25
        logging.DEBUG = 15
        print(loggerModule.Logger.log.__defaults__, loggerModule.Logger.__init__.__defaults__[3:5])
        """
    )
    assert proc.stdout.strip() == "(20, False) (10, 20)"


def test_default_construction(make_logger, tmp_path):
    pid = os.getpid()
    before = set(os.listdir(tmp_path))
    logger = make_logger(log_file="Wrenfold_log.log", logger_name="Wrenfold_log")
    assert set(os.listdir(tmp_path)) - before == {f"Wrenfold_log_{pid}.log"}
    assert logger.log_dir == Path(".")
    assert logger.log_base_name == "Wrenfold_log"
    assert logger.actual_log_file == Path(f"Wrenfold_log_{pid}.log")
    assert logger.logger is logging.getLogger(f"Wrenfold_log_{pid}")
    assert logger.logger.level == logging.DEBUG and logger.logger.propagate is False

    console, file_handler = logger.logger.handlers
    assert type(console) is logging.StreamHandler and console.stream is sys.stderr
    assert type(file_handler) is loggerModule.WindowsSafeRotatingFileHandler
    assert file_handler is logger.file_handler
    assert file_handler.baseFilename == str(tmp_path / f"Wrenfold_log_{pid}.log")
    assert (file_handler.maxBytes, file_handler.backupCount, file_handler.encoding) == (
        10485760, 50, "utf-8")
    for handler in (console, file_handler):
        assert handler.level == logging.DEBUG
        assert handler.formatter._fmt == DETAILED
    assert list(vars(logger)) == [
        "gui_logger", "file_log_level", "gui_log_level", "max_days", "cleanup_interval",
        "log_dir", "log_base_name", "actual_log_file", "logger", "simple_format",
        "detailed_format", "file_handler",
    ]
    assert logger.simple_format == SIMPLE and logger.detailed_format == DETAILED


@pytest.mark.parametrize(
    "log_file, log_dir, base, actual",
    [
        ("logs/default.log", "logs", "default", "logs/default_{pid}.log"),
        ("logs/app.txt", "logs", "app", "logs/app_{pid}.log"),
        ("logs/app.v2.log", "logs", "app.v2", "logs/app_{pid}.log"),
        ("logs/APP.LOG", "logs", "APP", "logs/APP_{pid}.log"),
        ("a/b/c/app.log", "a/b/c", "app", "a/b/c/app_{pid}.log"),
    ],
)
def test_file_naming(make_logger, tmp_path, log_file, log_dir, base, actual):
    logger = make_logger(log_file=log_file)
    actual = actual.format(pid=os.getpid())
    assert logger.log_dir == Path(log_dir) and logger.log_base_name == base
    assert logger.actual_log_file == Path(actual)
    assert (tmp_path / actual).is_file()
    assert logger.file_handler.baseFilename == str(tmp_path / actual)


@pytest.mark.parametrize("level, fmt", [(logging.INFO, SIMPLE), (5, DETAILED), (logging.DEBUG, DETAILED)])
def test_levels_and_formats(make_logger, level, fmt):
    logger = make_logger(file_log_level=level)
    assert logger.logger.level == level
    for handler in logger.logger.handlers:
        assert handler.level == level and handler.formatter._fmt == fmt


def test_arguments_are_stored_as_given(make_logger):
    callback, days, interval = (lambda text: None), 2.5, 10.0**6
    logger = make_logger(gui_logger=callback, max_days=days, cleanup_interval=interval)
    assert logger.gui_logger is callback
    assert logger.max_days is days and logger.cleanup_interval is interval


class Days(int):
    pass


@pytest.mark.parametrize(
    "arguments, error, text",
    [
        ({"gui_logger": "nope"}, TypeError, "gui_logger must be a callable or None, not str"),
        ({"gui_logger": False}, TypeError, "gui_logger must be a callable or None, not bool"),
        ({"max_days": "3"}, TypeError, "max_days must be a number of days (an int or a float), not str"),
        ({"max_days": True}, TypeError, "max_days must be a number of days (an int or a float), not bool"),
        ({"max_days": None}, TypeError, "max_days must be a number of days (an int or a float), not NoneType"),
        ({"max_days": -1}, ValueError, "max_days must be a finite number of days (0 or more), not -1"),
        ({"max_days": float("nan")}, ValueError, "max_days must be a finite number of days (0 or more), not nan"),
        ({"cleanup_interval": "60"}, TypeError,
         "cleanup_interval must be a number of seconds (an int or a float), not str"),
        ({"cleanup_interval": 0}, ValueError,
         "cleanup_interval must be a finite number of seconds greater than 0, not 0"),
        ({"cleanup_interval": -5}, ValueError,
         "cleanup_interval must be a finite number of seconds greater than 0, not -5"),
        ({"cleanup_interval": float("inf")}, ValueError,
         "cleanup_interval must be a finite number of seconds greater than 0, not inf"),
        ({"logger_name": None}, TypeError, "logger_name must be a name (a str), not None"),
        ({"log_file": ""}, ValueError, "log_file must name a file, not ''"),
        ({"log_file": "."}, ValueError, "log_file must name a file, not '.'"),
    ],
)
@pytest.mark.parametrize("cls", [loggerModule.Logger, loggerModule.StructuredLogger])
def test_mistaken_arguments_raise_at_the_call(make_logger, tmp_path, cls, arguments, error, text):
    arguments = {"log_file": "made/app.log", **arguments}
    with pytest.raises(error) as raised:
        make_logger(cls, **arguments)
    assert str(raised.value) == text
    assert not (tmp_path / "made").exists()  # refused before the directory is made
    assert not list(tmp_path.glob("*.log"))


@pytest.mark.parametrize(
    "arguments",
    [{"max_days": 0}, {"max_days": 0.5}, {"max_days": Days(7)}, {"cleanup_interval": 86400.5},
     {"gui_logger": print}, {"gui_logger": None}],
)
def test_unusual_but_usable_arguments_are_kept(make_logger, arguments):
    logger = make_logger(**arguments)
    for name, value in arguments.items():
        assert getattr(logger, name) is value


def test_empty_logger_name_and_dot_file_are_kept(make_logger):
    logger = make_logger(logger_name="", log_file="logs/.hidden.log")
    assert logger.logger.name == f"_{os.getpid()}"
    assert logger.log_base_name == ".hidden" and logger.actual_log_file.name == f".hidden_{os.getpid()}.log"


def test_same_name_shares_the_named_logger(make_logger):
    name = unique_name()
    first = make_logger(logger_name=name)
    second = make_logger(logger_name=name)
    assert first.logger is second.logger
    assert second.logger.handlers[1] is second.file_handler
    assert len(second.logger.handlers) == 2 and first.file_handler not in second.logger.handlers
    assert first.file_handler.stream is not None  # detached, not closed


def test_application_handler_is_detached_not_closed(make_logger, tmp_path):
    name = unique_name()
    own = logging.FileHandler(tmp_path / "own.log", encoding="utf-8")
    logging.getLogger(f"{name}_{os.getpid()}").addHandler(own)
    logger = make_logger(logger_name=name)
    try:
        assert own not in logger.logger.handlers
        assert own.stream is not None and not own.stream.closed
    finally:
        own.close()


def test_add_file_handler_replaces_the_extension(make_logger, tmp_path):
    logger = make_logger()
    first = logger.file_handler
    logger._add_file_handler("out/x.txt", logging.INFO)
    assert logger.file_handler is not first
    assert logger.logger.handlers[1:] == [first, logger.file_handler]
    assert logger.file_handler.baseFilename == str(tmp_path / "out" / "x.log")
    assert logger.file_handler.formatter._fmt == SIMPLE


@pytest.mark.parametrize("log_file", [Path("logs/p.log"), b"logs/p.log"], ids=["Path", "bytes"])
def test_path_like_log_file(make_logger, tmp_path, log_file):
    logger = make_logger(log_file=log_file)
    assert logger.file_handler.baseFilename == str(tmp_path / "logs" / f"p_{os.getpid()}.log")


def test_levels_by_name_are_converted_at_construction(make_logger):
    logger = make_logger(file_log_level="INFO", gui_log_level="ERROR")
    assert (logger.file_log_level, logger.gui_log_level) == (logging.INFO, logging.ERROR)
    assert logger.file_handler.formatter._fmt == SIMPLE
    with pytest.raises(ValueError, match="Unknown level: 'LOUD'"):
        make_logger(file_log_level="LOUD")


def test_bad_input_fails_with_the_standard_error(make_logger, tmp_path):
    with pytest.raises(TypeError, match="expected str, bytes or os.PathLike object, not int"):
        make_logger(log_file=7)
    (tmp_path / "blocker").write_text("")
    with pytest.raises(OSError):
        make_logger(log_file="blocker/app.log")
    with pytest.raises(TypeError, match=r"__init__\(\) got an unexpected keyword argument 'bogus'"):
        loggerModule.Logger(bogus=1)
