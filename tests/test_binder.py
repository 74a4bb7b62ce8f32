"""Argument binding of the module's functions, checked against Python's own.

Every function and method of the module is an instance of one native
function type, and its arguments are bound by one routine shared by all of
them; functions differ only in their signature. The property is therefore
checked on every function the module defines at test time (module-level
functions, and the methods in each class's ``__dict__``), so it grows as
functions are added:

* The oracle is a Python function with the same signature (built from
  ``inspect.signature``, itself pinned by ``test_signatures``). A call shape
  that ``inspect.Signature.bind`` rejects must be rejected with a TypeError
  whose message is the module's form of the fault that Python reports first
  for its stand-in. The binder raises before the body runs, so rejected
  shapes are safe on any function.
* A shape that Python accepts must get past the binder. Bodies of methods do
  file and thread work, so every argument, ``self`` included, is a Poison:
  any use of it raises Reached, a BaseException that no body swallows, so a
  body stops at its first touch of an argument. The default logger is a
  Poison too, so the module-level functions never create a real one. An
  accepted call is one that ends in anything but a binding TypeError.
* The reference counts of the arguments are the same before and after each
  call, so neither path leaks or over-releases them; under a debug
  interpreter the total reference count shows that nothing else leaks.

Shapes vary the number of positional arguments, keyword names drawn from
the parameter names (clashing with positionals or not), the names of
``*args``/``**kwargs`` and unknown names, non-string keys through ``**``,
calls through a compiled call site (vectorcall with keyword names) or
``f(*args, **kwargs)``, and, for methods, calls through a bound method.
Where bound values are observable without side effects (the module-level
functions forward to the default logger) they are checked as well.
"""
import inspect
import re
import sys
import threading
import weakref

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import loggerModule

FUNCTION_TYPE = type(loggerModule.get_level_name)

SIGNATURES = {
    "get_level_name": "(level)",
    "get_default_logger": "()",
    "set_default_logger": "(logger)",
    **{name: "(msg, *args, **kwargs)" for name in ("debug", "info", "warning", "error", "critical", "exception")},
    "WindowsSafeRotatingFileHandler.__init__": (
        "(self, filename, maxBytes=10485760, backupCount=50, encoding='utf-8')"
    ),
    **{
        f"WindowsSafeRotatingFileHandler.{name}": "(self)"
        for name in ("_open_file", "_close_file", "_should_rollover", "_do_rollover", "_cleanup_old_backups", "close")
    },
    "WindowsSafeRotatingFileHandler.emit": "(self, record)",
    "Logger.__init__": (
        "(self, gui_logger=None, log_file='Wrenfold_log.log', logger_name='Wrenfold_log', "
        "file_log_level=10, gui_log_level=20, max_days=3, cleanup_interval=3600)"
    ),
    "Logger._add_console_handler": "(self, level)",
    "Logger._add_file_handler": "(self, log_file, level)",
    **{
        f"Logger.{name}": "(self)"
        for name in ("_start_cleanup_thread", "_cleanup_old_logs", "get_log_levels", "get_log_info", "force_cleanup")
    },
    "Logger.log": "(self, message, level=20, exc_info=False)",
    "Logger.set_gui_logger": "(self, gui_logger, gui_log_level=None)",
    "Logger.set_gui_log_level": "(self, level)",
    "Logger.set_file_log_level": "(self, level)",
    **{
        f"Logger.{name}": "(self, message, *args, **kwargs)"
        for name in ("debug", "info", "warning", "error", "critical", "exception")
    },
    "StructuredLogger.__init__": "(self, *args, **kwargs)",
    "StructuredLogger.log_structured": "(self, event, level=20, **context)",
    "StructuredLogger.log_performance": "(self, operation, duration, **context)",
    "StructuredLogger.log_error_with_context": "(self, error, **context)",
}


def discover():
    """(qualified name, function, is_method) for every function of the module."""
    found = []
    for name, value in vars(loggerModule).items():
        if type(value) is FUNCTION_TYPE:
            found.append((name, value, False))
        elif isinstance(value, type) and value.__module__ == "loggerModule":
            for method_name, method in vars(value).items():
                if type(method) is FUNCTION_TYPE:
                    found.append((f"{name}.{method_name}", method, True))
    return found


FUNCTIONS = discover()
IDS = [qualname for qualname, _, _ in FUNCTIONS]


# ---- attributes ---------------------------------------------------------------


@pytest.mark.parametrize("qualname, function, is_method", FUNCTIONS, ids=IDS)
def test_signatures(qualname, function, is_method):
    assert qualname in SIGNATURES, f"{qualname} is not a function of the module"
    signature = inspect.signature(function)
    assert str(signature) == SIGNATURES[qualname]
    defaults = tuple(p.default for p in signature.parameters.values() if p.default is not p.empty)
    assert function.__defaults__ == (defaults or None)
    assert function.__kwdefaults__ is None
    assert function.__name__ == qualname.rpartition(".")[2]
    assert function.__qualname__ == qualname
    assert function.__module__ == "loggerModule"
    assert function.__doc__ is None or type(function.__doc__) is str
    assert re.fullmatch(rf"<function {re.escape(qualname)} at 0x[0-9a-fA-F]+>", repr(function))
    if is_method:
        assert next(iter(signature.parameters)) == "self"


def test_function_object_behaves_like_a_python_function():
    f = loggerModule.get_level_name

    class Holder:
        method = f

    holder = Holder()
    assert Holder.method is f
    assert f.__get__(None, Holder) is f
    bound = holder.method
    assert inspect.ismethod(bound) and bound.__func__ is f and bound.__self__ is holder
    assert str(inspect.signature(bound)) == "()"
    assert bound() == f"Level {holder}"
    assert Holder.method(20) == "INFO"

    assert f.__dict__ == {}
    f.marker = 1
    try:
        assert f.__dict__ == {"marker": 1}
    finally:
        del f.marker
    assert weakref.ref(f)() is f
    with pytest.raises(TypeError):
        type(f)()


# ---- binding ------------------------------------------------------------------


class Reached(BaseException):
    """A body touched one of its arguments."""


def _reached(self, *args, **kwargs):
    raise Reached(object.__getattribute__(self, "label"))


class Poison:
    __slots__ = ("label",)

    def __init__(self, label):
        object.__setattr__(self, "label", label)

    # Every use of the object raises Reached.
    __getattribute__ = __setattr__ = __delattr__ = _reached
    __repr__ = __str__ = __format__ = __bytes__ = __fspath__ = _reached
    __bool__ = __len__ = __iter__ = __contains__ = __getitem__ = _reached
    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _reached
    __int__ = __index__ = __float__ = __call__ = _reached
    __mod__ = __rmod__ = __add__ = __radd__ = _reached
    __enter__ = __exit__ = _reached

    def __hash__(self):
        raise Reached(object.__getattribute__(self, "label"))


@pytest.fixture(scope="module", autouse=True)
def quarantine(tmp_path_factory):
    """Keeps bodies that do get to run from touching anything real."""
    with pytest.MonkeyPatch.context() as mp:
        mp.chdir(tmp_path_factory.mktemp("binder"))
        quiet = threading.excepthook

        def excepthook(args):
            if not issubclass(args.exc_type, Reached):
                quiet(args)

        mp.setattr(threading, "excepthook", excepthook)
        has_default = hasattr(loggerModule, "_default_logger")
        if has_default:
            saved = loggerModule._default_logger
            loggerModule._default_logger = Poison("default logger")
        try:
            yield
        finally:
            if has_default:
                loggerModule._default_logger = saved


def python_stand_in(signature, name):
    """A Python function with the given signature."""
    params, namespace = [], {}
    for i, p in enumerate(signature.parameters.values()):
        if p.kind is p.VAR_POSITIONAL:
            params.append(f"*{p.name}")
        elif p.kind is p.VAR_KEYWORD:
            params.append(f"**{p.name}")
        elif p.default is p.empty:
            params.append(p.name)
        else:
            namespace[f"_default{i}"] = p.default
            params.append(f"{p.name}=_default{i}")
    exec(f"def {name}({', '.join(params)}): pass", namespace)
    return namespace[name]


def expected_rejection(function, signature, python_error, nargs, has_keywords):
    """The module's message for the fault Python reported first."""
    name = function.__name__
    text = str(python_error)
    params = [p for p in signature.parameters.values() if p.kind is p.POSITIONAL_OR_KEYWORD]
    has_varargs = any(p.kind is p.VAR_POSITIONAL for p in signature.parameters.values())
    has_varkw = any(p.kind is p.VAR_KEYWORD for p in signature.parameters.values())
    count = len(params)
    ndefaults = sum(p.default is not p.empty for p in params)
    if count == 0 and not has_varargs and not has_varkw:
        if has_keywords:
            return f"{name}() takes no keyword arguments"
        return f"{name}() takes no arguments ({nargs} given)"
    if m := re.search(r"got an unexpected keyword argument '(\w+)'$", text):
        return f"{name}() got an unexpected keyword argument '{m[1]}'"
    if m := re.search(r"got multiple values for argument '(\w+)'$", text):
        return f"{name}() got multiple values for keyword argument '{m[1]}'"
    if re.search(r"takes .* positional arguments? but \d+ (were|was) given$", text):
        bound = "exactly" if ndefaults == 0 else "at most"
        return f"{name}() takes {bound} {count} positional argument{'' if count == 1 else 's'} ({nargs} given)"
    if re.search(r"missing \d+ required positional arguments?:", text):
        required = count - ndefaults
        bound = "exactly" if ndefaults == 0 and not has_varargs else "at least"
        return f"{name}() takes {bound} {required} positional argument{'' if required == 1 else 's'} ({nargs} given)"
    raise AssertionError(f"unforeseen rejection by Python: {text}")


def is_binding_error(function, text):
    return re.match(rf"{re.escape(function.__name__)}\(\) (takes |got |keywords must be strings)", text) is not None


def outcome(call):
    """("ok",) or (type, message); keeps nothing of the exception."""
    try:
        call()
    except Reached:
        return ("reached",)
    except BaseException as e:  # noqa: BLE001 - anything else is reported
        return (type(e), str(e))
    return ("ok",)


class Key(str):
    pass


@st.composite
def call_shapes(draw, signature):
    names = list(signature.parameters)
    positional = [p for p in signature.parameters.values() if p.kind is p.POSITIONAL_OR_KEYWORD]
    npos = draw(st.integers(0, len(positional) + 2))
    keys = draw(st.lists(st.sampled_from(names + ["unknown", "msg", "level"]), unique=True, max_size=4))
    # Keys equal to a parameter name but not the same object are matched by
    # equality; str subclasses are strings.
    form = draw(st.sampled_from([str, lambda k: "".join(list(k)), Key]))
    keys = [form(k) for k in keys]
    odd_key = draw(st.sampled_from([None, None, None, None, 1, b"level", ("level",)]))
    if odd_key is not None:
        keys.insert(draw(st.integers(0, len(keys))), odd_key)
    through_site = odd_key is None and draw(st.booleans())
    bound = draw(st.booleans())
    return npos, keys, through_site, bound


def make_call(function, npos, keys, through_site, values, kwvalues):
    if through_site:
        namespace = {"f": function, "values": values, "kwvalues": kwvalues}
        parts = [f"values[{i}]" for i in range(npos)] + [f"{k}=kwvalues[{k!r}]" for k in keys]
        code = compile(f"f({', '.join(parts)})", "<call>", "eval")
        return lambda: eval(code, namespace)
    return lambda: function(*values[:npos], **kwvalues)


@pytest.mark.parametrize("qualname, function, is_method", FUNCTIONS, ids=IDS)
@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=st.data())
def test_binding_matches_python(qualname, function, is_method, data):
    signature = inspect.signature(function)
    npos, keys, through_site, use_bound = data.draw(call_shapes(signature))
    stand_in = python_stand_in(signature, function.__name__)
    values = [Poison(f"arg{i}") for i in range(npos)]
    kwvalues = {k: Poison(f"kw {k!r}") for k in keys}

    # Through a bound method the first positional argument becomes self.
    use_bound = use_bound and is_method and npos >= 1
    if use_bound:
        target, oracle = function.__get__(values[0]), stand_in.__get__(values[0])
        rest = values[1:]
    else:
        target, oracle, rest = function, stand_in, values
    nargs = len(values)

    try:
        signature.bind(*values, **kwvalues)
        accepted = True
    except TypeError:
        accepted = False
    python = outcome(make_call(oracle, len(rest), keys, through_site, rest, kwvalues))
    assert (python == ("ok",)) == accepted

    tracked = values + list(kwvalues.values())
    before = [sys.getrefcount(v) for v in tracked]
    threads = set(threading.enumerate())
    result = outcome(make_call(target, len(rest), keys, through_site, rest, kwvalues))
    for thread in set(threading.enumerate()) - threads:
        thread.join(5)
    if hasattr(loggerModule, "_default_logger"):
        loggerModule._default_logger = Poison("default logger")  # set_default_logger stores its argument
    after = [sys.getrefcount(v) for v in tracked]
    assert after == before

    if accepted:
        assert result[0] is not TypeError or not is_binding_error(function, result[1]), result
    elif any(not isinstance(k, str) for k in keys):
        # CPython refuses these before the callee runs, as for a Python function.
        assert result == (TypeError, "keywords must be strings")
    else:
        python_error = python[1]
        assert result == (
            TypeError,
            expected_rejection(function, signature, python_error, nargs, bool(keys)),
        ), python_error


LEVEL_FUNCTIONS = [
    name
    for name in ("debug", "info", "warning", "error", "critical", "exception")
    if type(getattr(loggerModule, name, None)) is FUNCTION_TYPE
]


class Recorder:
    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        def method(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return "ignored"

        return method


@pytest.mark.skipif(not LEVEL_FUNCTIONS, reason="the module-level logging functions are not defined yet")
@settings(max_examples=100, deadline=None)
@given(
    name=st.sampled_from(LEVEL_FUNCTIONS or ["debug"]),
    npos=st.integers(0, 4),
    keys=st.lists(st.sampled_from(["msg", "args", "kwargs", "exc_info", "extra", "self", "message"]), unique=True),
)
def test_module_functions_forward_what_they_bound(name, npos, keys):
    function = getattr(loggerModule, name)
    values = [object() for _ in range(npos)]
    kwvalues = {k: object() for k in keys}
    try:
        bound = inspect.signature(function).bind(*values, **kwvalues)
    except TypeError:
        return  # covered by test_binding_matches_python
    recorder = Recorder()
    saved = loggerModule._default_logger
    loggerModule._default_logger = recorder
    try:
        assert function(*values, **kwvalues) is None
    finally:
        loggerModule._default_logger = saved
    arguments = bound.arguments
    assert recorder.calls == [
        (name, (arguments["msg"], *arguments.get("args", ())), arguments.get("kwargs", {}))
    ]


@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter")
@pytest.mark.parametrize("qualname, function, is_method", FUNCTIONS, ids=IDS)
def test_calls_leak_no_references(qualname, function, is_method):
    signature = inspect.signature(function)
    params = [p.name for p in signature.parameters.values() if p.kind is p.POSITIONAL_OR_KEYWORD]
    required = sum(p.default is p.empty for p in signature.parameters.values() if p.name in params)
    p = Poison("leak")
    shapes = [
        ((), {}),
        ((p,) * (len(params) + 2), {}),
        ((p,) * len(params), {"unknown": p}),
        ((p,) * (len(params) + 3), {"extra": p, "more": p}),
        ((p,) * required, {}),
    ]
    if params:
        shapes.append(((p,) * len(params), {params[0]: p}))
        shapes.append(((), {name: p for name in params}))

    def run():
        threads = set(threading.enumerate())
        for args, kwargs in shapes:
            outcome(lambda: function(*args, **kwargs))
        for thread in set(threading.enumerate()) - threads:
            thread.join(5)
        if hasattr(loggerModule, "_default_logger"):
            loggerModule._default_logger = Poison("default logger")

    for _ in range(3):
        run()
    before = sys.gettotalrefcount()
    for _ in range(200):
        run()
    # Fewer than one reference per round: nothing is lost on any path.
    assert sys.gettotalrefcount() - before < 200
