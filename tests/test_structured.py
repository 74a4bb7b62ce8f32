"""StructuredLogger: compact JSON records on the ordinary road of a record."""

import builtins
import datetime as dt
import inspect
import itertools
import json
import logging
import sys
import threading
import time
import types

import pytest

import loggerModule
from test_classes import methods_of

_names = itertools.count()

FIXED = dt.datetime(2025, 3, 4, 9, 15, 2, 123456)


@pytest.fixture
def slog(captured):
    """A StructuredLogger in tmp_path whose records are also kept in .records."""
    lg, records = captured(cls=loggerModule.StructuredLogger)
    lg.records = records
    return lg


@pytest.fixture
def fixed_clock(frozen_clock):
    frozen_clock.moment = FIXED
    return frozen_clock


TS = '{"timestamp":"2025-03-04T09:15:02.123456",'


@pytest.mark.parametrize(
    "method, args, kwargs, level, text",
    [
        ("log_structured", ("startup",), {}, logging.INFO, TS + '"event":"startup","level":"INFO"}'),
        (
            "log_structured",
            ("login",),
            {"user": "kim", "ok": True, "n": None},
            logging.INFO,
            TS + '"event":"login","level":"INFO","user":"kim","ok":true,"n":null}',
        ),
        ("log_structured", ("x", logging.DEBUG), {}, logging.DEBUG, TS + '"event":"x","level":"DEBUG"}'),
        ("log_structured", ("x",), {"level": 25}, 25, TS + '"event":"x","level":"Level 25"}'),
        (
            "log_structured",
            ("서버 시작",),
            {"메모": "한글 값", "items": [1, "가"]},
            logging.INFO,
            TS + '"event":"서버 시작","level":"INFO","메모":"한글 값","items":[1,"가"]}',
        ),
        (
            "log_structured",
            ("x",),
            {"a": 1, "timestamp": "T0"},
            logging.INFO,
            '{"timestamp":"T0","event":"x","level":"INFO","a":1}',
        ),
        (
            "log_performance",
            ("db_query", 0.0123456),
            {"rows": 3},
            logging.INFO,
            TS + '"event":"performance","level":"INFO","operation":"db_query","duration_ms":12.35,"rows":3}',
        ),
        (
            "log_performance",
            ("q", 2),
            {},
            logging.INFO,
            TS + '"event":"performance","level":"INFO","operation":"q","duration_ms":2000}',
        ),
        (
            "log_performance",
            ("q", 1.5),
            {},
            logging.INFO,
            TS + '"event":"performance","level":"INFO","operation":"q","duration_ms":1500.0}',
        ),
        (
            "log_error_with_context",
            (ValueError("bad"),),
            {"user_id": 7},
            logging.ERROR,
            TS + '"event":"error","level":"ERROR","error_type":"ValueError","error_message":"bad","user_id":7}',
        ),
        (
            "log_error_with_context",
            (KeyError(),),
            {},
            logging.ERROR,
            TS + '"event":"error","level":"ERROR","error_type":"KeyError","error_message":""}',
        ),
        (
            "log_error_with_context",
            ("oops",),
            {},
            logging.ERROR,
            TS + '"event":"error","level":"ERROR","error_type":"str","error_message":"oops"}',
        ),
    ],
)
def test_record_text(slog, fixed_clock, method, args, kwargs, level, text):
    assert getattr(slog, method)(*args, **kwargs) is None
    [record] = slog.records
    assert record.levelno == level
    assert record.getMessage() == text
    assert record.args is None and record.exc_info is None


def test_timestamp_is_local_isoformat(slog, fixed_clock):
    fixed_clock.moment = dt.datetime(2025, 3, 4, 9, 15, 2)
    slog.log_structured("x")
    assert slog.records[0].getMessage().startswith('{"timestamp":"2025-03-04T09:15:02","event"')


def test_real_clock_timestamp(slog):
    before = dt.datetime.now()
    slog.log_structured("x")
    pairs = json.loads(slog.records[0].getMessage(), object_pairs_hook=list)
    assert [k for k, _ in pairs] == ["timestamp", "event", "level"]
    stamp = dt.datetime.fromisoformat(pairs[0][1])
    assert stamp.tzinfo is None and before <= stamp <= dt.datetime.now()


def test_record_reaches_file(slog):
    slog.log_structured("파일", 값="한")
    slog.file_handler.flush()
    last = slog.actual_log_file.read_text(encoding="utf-8").splitlines()[-1]
    assert last.endswith('"event":"파일","level":"INFO","값":"한"}')


SELF_LIST = []
SELF_LIST.append(SELF_LIST)


@pytest.mark.parametrize(
    "method, args, kwargs, error, message",
    [
        ("log_performance", ("q", 1.0), {"level": logging.DEBUG}, TypeError,
         "function() got multiple values for keyword argument 'level'"),
        ("log_performance", ("q", 1.0), {"duration_ms": 1}, TypeError,
         "function() got multiple values for keyword argument 'duration_ms'"),
        ("log_error_with_context", ("e",), {"extra": 1, "error_type": "t"}, TypeError,
         "function() got multiple values for keyword argument 'error_type'"),
        # A parameter of the shorthand method itself is its own binding's business.
        ("log_performance", ("q", 1.0), {"operation": "o"}, TypeError,
         "log_performance() got multiple values for keyword argument 'operation'"),
        ("log_error_with_context", (ValueError(),), {"error_message": "m"}, TypeError,
         "function() got multiple values for keyword argument 'error_message'"),
        ("log_error_with_context", (ValueError(),), {"level": 10}, TypeError,
         "function() got multiple values for keyword argument 'level'"),
        ("log_performance", ("q", 1.0), {"event": "e"}, TypeError,
         "log_structured() got multiple values for keyword argument 'event'"),
        ("log_error_with_context", ("e",), {"event": "e"}, TypeError,
         "log_structured() got multiple values for keyword argument 'event'"),
        ("log_structured", ("x",), {"v": {1}}, TypeError, "Object of type set is not JSON serializable"),
        ("log_structured", ("x",), {"v": SELF_LIST}, ValueError, "Circular reference detected"),
        ("log_performance", ("q", "slow"), {}, TypeError, None),
        ("log_structured", (), {}, TypeError,
         "log_structured() takes at least 2 positional arguments (1 given)"),
        ("log_structured", ("x", 20, 3), {}, TypeError,
         "log_structured() takes at most 3 positional arguments (4 given)"),
        ("log_performance", ("q",), {}, TypeError,
         "log_performance() takes exactly 3 positional arguments (2 given)"),
        ("log_error_with_context", (), {}, TypeError,
         "log_error_with_context() takes exactly 2 positional arguments (1 given)"),
    ],
)
def test_errors_emit_nothing(slog, method, args, kwargs, error, message):
    with pytest.raises(error) as info:
        getattr(slog, method)(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message
    assert slog.records == []


def emit(method, *args):
    method(*args)


def test_caller_location_matches_level_methods(slog):
    calls = [
        (slog.info, "x"),
        (slog.log_structured, "x"),
        (slog.log_performance, "q", 1),
        (slog.log_error_with_context, ValueError("v")),
    ]
    line = inspect.currentframe().f_lineno + 2
    for method, *args in calls:
        emit(method, *args)
    assert len(slog.records) == 4
    for record in slog.records:
        assert (record.pathname, record.funcName, record.lineno) == (
            __file__,
            "test_caller_location_matches_level_methods",
            line,
        )


def test_log_is_reached_through_the_instance(make_logger):
    seen = []

    class Sub(loggerModule.StructuredLogger):
        def log(self, *args, **kwargs):
            seen.append((args, kwargs))

        def log_structured(self, event, level=0, **context):
            seen.append((event, level, context))
            return super().log_structured(event, level, **context)

    lg = make_logger(cls=Sub)
    level = 15.0
    lg.log_structured("x", level)
    lg.log_performance("q", 1, k=1)
    assert seen[0] == ("x", 15.0, {})
    assert seen[1][0][1] is level and seen[1][1] == {}
    assert len(seen[1][0]) == 2 and '"level":"Level 15.0"' in seen[1][0][0]
    assert seen[2] == ("performance", logging.INFO, {"operation": "q", "duration_ms": 1000, "k": 1})
    assert seen[3][0][1] == logging.INFO


def test_init_forwards_through_super(tmp_path):
    got = []

    class Mixin(loggerModule.Logger):
        def __init__(self, *args, **kwargs):
            got.append((args, kwargs))
            super().__init__(*args, **kwargs)

    class Both(loggerModule.StructuredLogger, Mixin):
        pass

    name = f"structured_test_{next(_names)}"
    kwargs = {"logger_name": name}
    lg = Both(None, str(tmp_path / "both.log"), **kwargs)
    assert got == [((None, str(tmp_path / "both.log")), {"logger_name": name})]
    assert lg.logger.name.startswith(name + "_") and lg.log_base_name == "both"
    assert sorted(vars(lg)) == sorted(vars(loggerModule.Logger(log_file=str(tmp_path / "plain.log"),
                                                              logger_name=name + "_plain")))


def test_method_defaults_and_docs():
    """The class's shape is in test_classes.py."""
    cls = loggerModule.StructuredLogger
    methods = methods_of("StructuredLogger")
    docs = [None, "구조화된 로그 기록", "성능 로그 기록", "에러와 컨텍스트를 함께 로그"]
    for name, doc in zip(methods, docs, strict=True):
        fn = vars(cls)[name]
        assert fn.__doc__ == doc
        assert fn.__kwdefaults__ is None
    assert cls.log_structured.__defaults__ == (20,)
    assert cls.log_performance.__defaults__ is None
    assert str(inspect.signature(cls.log_structured)) == "(self, event, level=20, **context)"
    assert str(inspect.signature(cls.__init__)) == "(self, *args, **kwargs)"
    assert not hasattr(loggerModule, "json")


# ---- the JSON text against json.dumps -------------------------------------------------------

from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

TEXT = st.text(alphabet=st.characters(codec=None, exclude_categories=()), max_size=8)
SCALARS = st.one_of(
    st.none(), st.booleans(), st.integers(), st.integers(min_value=-(10**30), max_value=10**30),
    st.floats(allow_nan=True, allow_infinity=True), TEXT,
    st.sampled_from(["\"\\/\b\f\n\r\t\x00\x1f\x7f", "\u2028\ud800한", "", "é€😀"]),
)
# Keys json.dumps converts (int, float, bool, None) or rejects (tuple), and
# values it hands to `default` (set) or rejects for their size.
ODD = st.one_of(
    st.dictionaries(st.one_of(st.integers(), st.floats(), st.booleans(), st.none()), SCALARS,
                    max_size=2),
    st.dictionaries(st.tuples(st.integers()), SCALARS, min_size=1, max_size=1),
    st.sets(st.integers(), min_size=1, max_size=2),
    st.builds(lambda x: type("MyStr", (str,), {})(x), TEXT),
)
VALUES = st.recursive(
    st.one_of(SCALARS, SCALARS, ODD),
    lambda inner: st.one_of(st.lists(inner, max_size=3), st.tuples(inner, inner),
                            st.dictionaries(TEXT, inner, max_size=3)),
    max_leaves=12,
)


def dumps_or_error(data):
    try:
        return json.dumps(data, ensure_ascii=False, separators=(",", ":")), None
    except Exception as error:  # noqa: BLE001 - the type and text are compared
        return None, (type(error), str(error))


def structured_message(lg, context):
    messages = []
    lg.log = lambda message, level=logging.INFO, exc_info=False: messages.append(message)
    try:
        lg.log_structured("e", timestamp="t", **context)
    except Exception as error:  # noqa: BLE001
        return None, (type(error), str(error))
    finally:
        del lg.log
    return messages[0], None


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.dictionaries(TEXT.filter(lambda k: k not in ("event", "level")), VALUES, max_size=4))
def test_json_text_is_json_dumps(slog, context):
    expected = dumps_or_error({"timestamp": "t", "event": "e", "level": "INFO", **context})
    assert structured_message(slog, context) == expected


@pytest.mark.parametrize("shape", ["list", "dict", "tuple in list", "deep", "huge int"])
def test_json_text_of_circular_deep_and_huge_data_is_json_dumps(slog, shape):
    if shape == "list":
        value = [1]
        value.append(value)
    elif shape == "dict":
        value = {"a": 1}
        value["b"] = value
    elif shape == "tuple in list":
        inner = []
        value = (inner,)
        inner.append(value)
    elif shape == "huge int":
        value = [10**5000]  # longer than str() of an int may be
    else:
        value = []
        for _ in range(3000):  # past 3.11's and 3.12's recursion limit (3.13 encodes it)
            value = [value]
    expected = dumps_or_error({"timestamp": "t", "event": "e", "level": "INFO", "v": value})
    assert expected[0] is None or shape == "deep"  # the others json.dumps refuses
    assert structured_message(slog, {"v": value}) == expected


def test_json_default_and_patched_dumps_are_used(slog, monkeypatch):
    """A patched json.dumps makes every record's text."""
    calls = []
    original = json.dumps
    monkeypatch.setattr(json, "dumps", lambda data, **kw: calls.append(data) or original(data, **kw))
    assert structured_message(slog, {"x": 1})[0].endswith('"level":"INFO","x":1}')
    assert calls and calls[0]["x"] == 1


def test_structured_shorthands_through_an_override(make_logger):
    """A subclass's log_structured still receives the shorthands' records."""
    seen = []

    class Sub(loggerModule.StructuredLogger):
        def log_structured(self, event, level=logging.INFO, **context):
            seen.append((event, level, context))

    lg = make_logger(cls=Sub)
    lg.log_performance("q", 2, rows=3)
    lg.log_error_with_context(ValueError("bad"))
    assert seen == [("performance", logging.INFO, {"operation": "q", "duration_ms": 2000, "rows": 3}),
                    ("error", logging.ERROR, {"error_type": "ValueError", "error_message": "bad"})]


def test_native_timestamp_is_isoformat_of_now(slog):
    before = dt.datetime.now()
    slog.log_structured("t")
    after = dt.datetime.now()
    text = json.loads(slog.records[-1].getMessage())["timestamp"]
    moment = dt.datetime.fromisoformat(text)
    assert before <= moment <= after and moment.isoformat() == text


# ---- what records keep from one to the next ---------------------------------------
#
# Each record after the first reuses what the one before found (the json module,
# json.dumps, datetime, get_level_name, logging's levels, the local time of the
# current second) while nothing it came from has changed. Each change below is
# made between two records, after a record that took the watch, and must show in
# the very next record, and the record after the undo must be as before.


def _fake_json(encoder):
    fake = types.ModuleType("json")
    fake.dumps = lambda data, **kw: "FAKE " + ",".join(data)
    if encoder:
        fake.JSONEncoder = json.JSONEncoder
    return fake


class _MarkingEncoder(json.JSONEncoder):
    def encode(self, o):
        return "ENCODED"


def _replace_import(monkeypatch, seen):
    original = builtins.__import__
    # The Logger's retention pass may be importing on its own thread
    # meanwhile: only the imports of the record's thread are counted.
    this_thread = threading.get_ident()

    def tracing(name, *args, **kwargs):
        if threading.get_ident() == this_thread:
            seen.append(name)
        return original(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", tracing)


def _drop_json(monkeypatch, seen):
    monkeypatch.delitem(sys.modules, "json")
    seen.append(lambda: sys.modules["json"] is not json)  # the record imported it again


def _get_level_name(monkeypatch, seen):
    monkeypatch.setattr(loggerModule, "get_level_name", lambda level: seen.append(level) or "CUSTOM")


NATIVE_TAIL = '"event":"e","level":"INFO","k":1}'


@pytest.mark.parametrize(
    "change, expected, called",
    [
        # json.dumps's encoder class is looked up on whatever module `import json` gives
        (lambda mp, seen: mp.setitem(sys.modules, "json", _fake_json(False)), AttributeError, None),
        (lambda mp, seen: mp.setitem(sys.modules, "json", _fake_json(True)), "FAKE timestamp,event,level,k", None),
        (lambda mp, seen: mp.setattr(json, "dumps", lambda d, **kw: "DUMPS"), "DUMPS", None),
        (lambda mp, seen: mp.setattr(json, "JSONEncoder", _MarkingEncoder), "ENCODED", None),
        (_replace_import, NATIVE_TAIL, ["json"]),
        (_drop_json, NATIVE_TAIL, "check"),
        (lambda mp, seen: mp.setattr(loggerModule, "datetime", type("Later", (dt.datetime,), {
            "now": classmethod(lambda cls, tz=None: dt.datetime(2031, 1, 2, 3, 4, 5))})),
         '{"timestamp":"2031-01-02T03:04:05",' + NATIVE_TAIL, None),
        (_get_level_name, '"event":"e","level":"CUSTOM","k":1}', [logging.INFO]),
        (lambda mp, seen: mp.setattr(logging, "INFO", 21), '"event":"e","level":"Level 20","k":1}', None),
        (lambda mp, seen: mp.setattr(logging, "WARNING", 20), '"event":"e","level":"WARNING","k":1}', None),
    ],
    ids=["json module replaced", "json module with an encoder class replaced", "json.dumps", "json.JSONEncoder",
         "builtins.__import__", "json dropped from sys.modules", "datetime", "get_level_name",
         "logging.INFO moved", "logging.WARNING moved onto INFO"],
)
def test_a_change_between_records_is_seen_by_the_next(slog, monkeypatch, change, expected, called):
    messages = []
    slog.log = lambda message, level=logging.INFO, exc_info=False: messages.append(message)
    slog.log_structured("e", k=1)
    slog.log_structured("e", k=1)  # made with what the first record found
    seen = []
    with monkeypatch.context() as mp:
        change(mp, seen)
        if isinstance(expected, type):
            with pytest.raises(expected):
                slog.log_structured("e", k=1)
        else:
            slog.log_structured("e", k=1)
            # a whole message, or the end of one after the time
            assert messages[-1].endswith(expected) if expected.startswith('"') else messages[-1] == expected
        if called == "check":
            assert seen and all(check() for check in seen)
        elif called is not None:
            assert seen == called
    slog.log_structured("e", k=1)
    assert messages[-1].endswith(NATIVE_TAIL)
    for message in (messages[0], messages[1], messages[-1]):
        stamp = json.loads(message)["timestamp"]
        assert dt.datetime.fromisoformat(stamp).isoformat() == stamp


def test_timestamps_follow_the_clock_across_seconds(slog):
    """Records made over two changes of second each carry the time they were made at."""
    messages = []
    slog.log = lambda message, level=logging.INFO, exc_info=False: messages.append(message)
    seconds = set()
    # Three seconds come within about three; the deadline is only for a
    # clock that stands still, so a stall of the test's thread does not end
    # the loop before the records have crossed two changes of second.
    deadline = time.monotonic() + 60
    while len(seconds) < 3 and time.monotonic() < deadline:
        before = dt.datetime.now()
        slog.log_structured("tick")
        after = dt.datetime.now()
        moment = dt.datetime.fromisoformat(json.loads(messages.pop())["timestamp"])
        assert before <= moment <= after
        seconds.add(moment.replace(microsecond=0))
    assert len(seconds) == 3


@pytest.mark.skipif(not hasattr(time, "tzset"), reason="time.tzset() is POSIX-only")
def test_timestamps_follow_a_new_time_zone_at_once(slog, monkeypatch):
    """time.tzset() between two records of one second: the second is in the new zone."""
    messages = []
    slog.log = lambda message, level=logging.INFO, exc_info=False: messages.append(message)
    zones = ["UTC0", "KST-9", "EST5EDT,M3.2.0,M11.1.0", "NPT-5:45", "<+1345>-13:45", "UTC0"]
    try:
        for zone in zones:
            monkeypatch.setenv("TZ", zone)
            time.tzset()
            before = dt.datetime.now()
            slog.log_structured("zone", tz=zone)
            after = dt.datetime.now()
            moment = dt.datetime.fromisoformat(json.loads(messages[-1])["timestamp"])
            assert before <= moment <= after, zone
    finally:
        monkeypatch.undo()
        time.tzset()


@pytest.mark.parametrize("count", [1, 2, 8, 9, 12])
def test_keywords_keep_call_order_and_timestamp_its_place(slog, count):
    """log_structured's keywords, up to and past those bound without a dict."""
    messages = []
    slog.log = lambda message, level=logging.INFO, exc_info=False: messages.append(message)
    names = [f"k{i}" for i in range(count)]
    names.insert(count // 2, "timestamp")
    context = {name: [i, name] for i, name in enumerate(names)}
    slog.log_structured("e", **context)
    with pytest.raises(TypeError, match="set is not JSON serializable"):
        slog.log_structured("e", **context, bad={1})  # json.dumps answers, from the same keywords
    expected = {"timestamp": context["timestamp"], "event": "e", "level": "INFO", **context}
    assert messages == [json.dumps(expected, ensure_ascii=False, separators=(",", ":"))]


@pytest.mark.parametrize(
    "text",
    ["", "plain", '"\\/', "\x00\x1f\x7f", "\x80\xff", "\u07ff\u0800", "한글", "\uffff", "\U00010000\U0010ffff",
     "😀", "\ud800", "a\udfffb", "\ud83d\ude00", "\udc80\ud800"],
    ids=repr,
)
def test_text_of_every_width_is_written_as_json_dumps_writes_it(slog, text):
    """Names and values with characters at each boundary of their encoding, lone surrogates too."""
    messages = []
    slog.log = lambda message, level=logging.INFO, exc_info=False: messages.append(message)
    slog.log_structured(text, **{text or "k": [text, {text: text}]})
    expected = {"event": text, "level": "INFO", text or "k": [text, {text: text}]}
    pairs = json.loads(messages[0], object_pairs_hook=list)
    expected_text = json.dumps({"timestamp": pairs[0][1], **expected}, ensure_ascii=False, separators=(",", ":"))
    assert messages == [expected_text]


@pytest.mark.skipif(not hasattr(time, "tzset"), reason="time.tzset() is POSIX-only")
def test_timestamps_follow_a_summer_time_change(slog, monkeypatch):
    """A zone whose summer time starts two seconds from now: the records on
    either side of the change carry the local time of their own second."""
    messages = []
    slog.log = lambda message, level=logging.INFO, exc_info=False: messages.append(message)

    def offsets_over_a_change():
        start = int(time.time()) + 2
        at = time.gmtime(start)
        # standard time is UTC; summer time, an hour ahead, starts at `start` (in
        # standard local time, on the zero-based day of the year) and ends a day later
        monkeypatch.setenv("TZ", f"STD0DST-1,{at.tm_yday - 1}/{at.tm_hour}:{at.tm_min:02}:{at.tm_sec:02},"
                                 f"{at.tm_yday % 365}/0")
        time.tzset()
        offsets = []
        deadline = time.monotonic() + 10
        while time.time() < start + 1.5 and time.monotonic() < deadline:
            before = dt.datetime.now()
            utc = dt.datetime.now(dt.timezone.utc).replace(tzinfo=None)
            slog.log_structured("summer")
            after = dt.datetime.now()
            moment = dt.datetime.fromisoformat(json.loads(messages.pop())["timestamp"])
            assert before <= moment <= after
            offsets.append(round((moment - utc).total_seconds() / 3600))
        return offsets

    try:
        # A thread stalled for two seconds before its first record would see
        # no standard time: the change is then set up again, a few times at most.
        for _ in range(3):
            offsets = offsets_over_a_change()
            if offsets and offsets[0] == 0:
                break
        assert sorted(set(offsets)) == [0, 1]
        assert offsets == sorted(offsets)  # standard time, then summer time
    finally:
        monkeypatch.undo()
        time.tzset()
