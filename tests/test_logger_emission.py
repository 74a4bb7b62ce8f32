import json
import logging
import re
import time

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import loggerModule


def line_of(function, text):
    """The line number of the first line of `function` that contains text."""
    import inspect

    lines, start = inspect.getsourcelines(function)
    return start + next(i for i, line in enumerate(lines) if text in line)


# ---- caller location ---------------------------------------------------------------


def test_location_names_the_caller_of_the_logging_function(captured):
    logger, records = captured()

    def run():
        logger.info("x")

    def main():
        run()  # the call site

    main()
    (record,) = records
    assert record.funcName == "main"
    assert record.lineno == line_of(main, "run()  # the call site")
    assert record.pathname == __file__ and record.filename == "test_logger_emission.py"
    assert record.name == logger.logger.name


def test_subclass_override_and_wrapper_name_their_callers(captured):
    class Sub(loggerModule.Logger):
        def info(self, message, *args, **kwargs):
            super().info(message, *args, **kwargs)

    sub, records = captured(cls=Sub)

    def log_event(target, event, **fields):
        # a structured-like wrapper in Python: one frame between caller and log
        target.log(json.dumps({"event": event, **fields}), logging.INFO)

    def app():
        sub.info("from override")  # override call
        log_event(sub, "started", n=1)  # wrapper call

    app()
    first, second = records
    assert (first.funcName, first.lineno) == ("app", line_of(app, "# override call"))
    assert (second.funcName, second.lineno) == ("app", line_of(app, "# wrapper call"))
    assert second.getMessage() == '{"event": "started", "n": 1}'


def test_top_level_code_gets_its_own_frame(tmp_path, fresh_python):
    script = tmp_path / "top.py"
    script.write_text(
        "import loggerModule\n"
        "log = loggerModule.Logger(log_file='logs/top.log', logger_name='top')\n"
        "log.info('at top level')\n",
        encoding="utf-8",
    )
    # run as the main script; the exit with the retention thread still in
    # its first pass must be clean too
    proc = fresh_python(
        f"import subprocess, sys; sys.exit(subprocess.call([sys.executable, {str(script)!r}]))"
    )
    assert proc.returncode == 0
    text = "".join(p.read_text(encoding="utf-8") for p in (tmp_path / "logs").glob("top_*.log"))
    assert "[top.py:<module>:3] at top level" in text


# ---- formatting --------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, message",
    [(("a %s b", 1), "a 1 b"), (("100%",), "100%"), (("%s%%", "x"), "x%"), ((["list"],), "['list']")],
)
def test_percent_formatting(captured, args, message):
    logger, records = captured()
    logger.warning(*args)
    assert records[0].getMessage() == message and records[0].args is None
    if len(args) == 1:
        assert records[0].msg is args[0]  # passed on unchanged, not even made text


class Number(int):
    def __str__(self):
        return "number"


# format, arguments: each must come out as the % operator makes it, or fail
# as it fails, with its exception and text.
PERCENT_CASES = [
    ("%d and %i", (-12, 10**30)),
    ("%d %d %s", (-2**63, 2**63, 0)),
    ("é %d %s", (5, "ÿ")),
    ("ascii %s", ("é",)),
    ("%s|%s|%s", ("é", "\u20ac", "\U0001f600")),
    ("€ %s", ("ascii",)),
    ("\U0001f600%d", (7,)),
    ("%s", (1.5,)),
    ("%d", (1.5,)),
    ("%s %d", (True, False)),
    ("%s %d", (Number(3), Number(4))),
    ("%s", (type("Text", (str,), {"__str__": lambda self: "own"})("base"),)),
    ("%5d|%-3s|%.1s", (1, "a", "bc")),
    ("%r %a", ("x", "é")),
    ("%s %s", (1,)),
    ("%s", (1, 2)),
    ("trailing %", (1,)),
    ("%d", ("x",)),
    ("%d", (10**5000,)),
    ("100%% of %s", ("it",)),
]


def outcome(run):
    # What a call gives: its text, or its exception's class and text. Equal
    # texts of one width compare equal even when one is wrongly marked
    # ASCII; their encodings do not.
    try:
        result = run()
    except Exception as e:
        return type(e), str(e)
    return result.encode("utf-8", "surrogatepass")


def assert_formats_as_the_operator(captured, message, args):
    logger, records = captured()

    def logged():
        logger.warning(message, *args)
        return records[-1].getMessage()

    assert outcome(logged) == outcome(lambda: message % args)


@pytest.mark.parametrize("message, args", PERCENT_CASES)
def test_percent_formatting_matches_the_operator(captured, message, args):
    assert_formats_as_the_operator(captured, message, args)


@given(st.lists(st.one_of(
    st.text(alphabet=st.characters(blacklist_characters="%")),
    st.tuples(st.sampled_from(["%s", "%d", "%i"]),
              st.one_of(st.integers(), st.floats(), st.text(), st.booleans())),
), max_size=10))
@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
def test_percent_formatting_of_built_formats(captured, pieces):
    message = "".join(p if isinstance(p, str) else p[0] for p in pieces)
    args = tuple(p[1] for p in pieces if not isinstance(p, str))
    assert_formats_as_the_operator(captured, message, args)


@pytest.mark.parametrize("args", [("%d", "x"), ("%(a)s", {"a": 1}), ("%s %s", 1)])
def test_bad_formatting_raises_and_logs_nothing(captured, args):
    logger, records = captured(gui_logger=lambda text: records.append(text))
    with pytest.raises(TypeError):
        logger.info(*args)
    assert records == []


ORDER = "log() takes the message first: log(message, level=logging.INFO), not logging's log(level, message)"


class Named(str):
    pass


@pytest.mark.parametrize(
    "args, kwargs, logged",
    [
        ((logging.INFO, "disk full"), {}, ORDER),  # logging's order
        ((logging.ERROR,), {"level": "ERROR"}, ORDER),
        ((True, Named("m")), {}, ORDER),
        ((42,), {}, [("42", logging.INFO)]),  # a number is a message like any other
        ((42, logging.WARNING), {}, [("42", logging.WARNING)]),
        (("disk full", logging.ERROR), {}, [("disk full", logging.ERROR)]),
        (("disk full",), {"level": logging.ERROR}, [("disk full", logging.ERROR)]),
    ],
)
def test_log_in_logging_argument_order(captured, args, kwargs, logged):
    lines = []
    logger, records = captured(gui_logger=lines.append)
    if logged == ORDER:
        with pytest.raises(TypeError) as raised:
            logger.log(*args, **kwargs)
        assert str(raised.value) == ORDER
        assert records == [] and lines == []
    else:
        logger.log(*args, **kwargs)
        assert [(r.getMessage(), r.levelno) for r in records] == logged


def test_exc_info_inside_and_outside_except(captured):
    logger, records = captured()
    try:
        1 / 0
    except ZeroDivisionError:
        logger.error("failed", exc_info=True)
        logger.exception("failed")
        logger.exception("failed", exc_info=False)
    logger.exception("x")
    logger.critical("y", exc_info=0, extra={"k": 1}, stack_info=True)
    inside = records[:3]
    for record in inside:
        assert record.msg.startswith("failed\nTraceback (most recent call last):\n")
        assert record.msg.endswith("ZeroDivisionError: division by zero\n")
        assert record.exc_info is None and record.levelno == logging.ERROR
    assert records[3].msg == "x\nNoneType: None\n"
    assert (records[4].msg, records[4].levelno) == ("y", logging.CRITICAL)


# ---- thresholds and the callback ---------------------------------------------------------


def test_thresholds_are_independent_and_inclusive(captured):
    lines = []
    logger, records = captured(file_log_level=logging.INFO, gui_logger=lines.append,
                               gui_log_level=logging.DEBUG)
    logger.debug("below file level")
    logger.info("at file level")
    assert [r.msg for r in records] == ["at file level"]
    assert [line.split("] ", 1)[1] for line in lines] == ["below file level", "at file level"]

    logger.gui_log_level = logging.ERROR
    logger.error("at gui level")
    logger.warning("below gui level")
    assert [line.split("] ", 1)[1] for line in lines[2:]] == ["at gui level"]
    assert len(records) == 3


def test_custom_level_reaches_both_handlers(make_logger, capsys):
    logger = make_logger(file_log_level=5)
    logger.log("x", level=5)
    assert "[Level 5] " in capsys.readouterr().err
    assert "[Level 5] " in logger.actual_log_file.read_text(encoding="utf-8")


def test_console_and_file_lines(make_logger, capsys):
    logger = make_logger(file_log_level=logging.INFO)
    logger.info("서버 시작")
    pattern = r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\] \[INFO\] 서버 시작\n"
    assert re.fullmatch(pattern, capsys.readouterr().err)
    assert re.fullmatch(pattern, logger.actual_log_file.read_text(encoding="utf-8"))


def test_callback_line(captured):
    lines = []
    logger, records = captured(gui_logger=lines.append)
    logger.info("서버 시작")
    (line,) = lines
    assert re.fullmatch(r"\[\d\d:\d\d:\d\d\] 서버 시작", line)
    assert line[1:9] == time.strftime("%H:%M:%S", time.localtime(records[0].created))


def test_callback_exception_swallowed_but_not_base_exceptions(captured, capsys):
    def bad(text):
        raise ValueError(text)

    logger, records = captured(gui_logger=bad)
    assert logger.info("still written") is None
    assert records[0].msg == "still written"
    assert "still written" in logger.actual_log_file.read_text(encoding="utf-8")

    def interrupt(text):
        raise KeyboardInterrupt

    logger.gui_logger = interrupt
    with pytest.raises(KeyboardInterrupt):
        logger.info("interrupted")
    assert records[1].msg == "interrupted"  # handled before the callback ran


def test_log_override_receives_the_level_methods(make_logger):
    calls = []

    class Recording(loggerModule.Logger):
        def log(self, message, level=logging.INFO, exc_info=False):
            calls.append((message, level, exc_info))

    logger = make_logger(cls=Recording)
    logger.debug("d %s", 1)
    logger.exception("e", exc_info=False)
    assert calls == [("d 1", logging.DEBUG, False), ("e", logging.ERROR, True)]
