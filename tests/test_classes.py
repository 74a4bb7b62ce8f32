"""The module's classes: made as a class statement makes them."""
import logging

import pytest

import loggerModule

FUNCTION_TYPE = type(loggerModule.get_level_name)

# name: (bases, docstring, methods in namespace order)
CLASSES = {
    "WindowsSafeRotatingFileHandler": (
        lambda: (logging.Handler,),
        "\n    Windows 호환 로테이팅 파일 핸들러\n    \n    기존 RotatingFileHandler의 문제점:\n"
        "    - Windows에서 파일이 열려있으면 rename 실패 → 롤링 실패 → 로그 유실\n    \n"
        "    해결책:\n    - 파일 크기 초과 시 기존 파일을 닫고 새 파일명으로 직접 생성\n"
        "    - 타임스탬프 기반 파일명으로 충돌 방지\n    ",
        [
            "__init__", "_open_file", "_close_file", "_should_rollover", "_do_rollover",
            "_cleanup_old_backups", "emit", "close",
        ],
    ),
    "Logger": (
        lambda: (object,),
        None,
        [
            "__init__", "_add_console_handler", "_add_file_handler", "_start_cleanup_thread",
            "_cleanup_old_logs", "log", "set_gui_logger", "set_gui_log_level", "set_file_log_level",
            "get_log_levels", "get_log_info", "force_cleanup", "debug", "info", "warning", "error",
            "critical", "exception",
        ],
    ),
    "StructuredLogger": (
        lambda: (loggerModule.Logger,),
        "JSON 형태의 구조화된 로깅을 지원하는 로거",
        ["__init__", "log_structured", "log_performance", "log_error_with_context"],
    ),
}

PRESENT = [name for name in CLASSES if isinstance(getattr(loggerModule, name, None), type)]
needs_classes = pytest.mark.skipif(not PRESENT, reason="the module defines no class yet")


@needs_classes
@pytest.mark.parametrize("name", PRESENT)
def test_class_shape(name):
    cls = getattr(loggerModule, name)
    bases, doc, methods = CLASSES[name]
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__module__ == "loggerModule"
    assert cls.__bases__ == bases()
    assert type(cls) is type(bases()[0])
    assert cls.__doc__ == doc
    namespace = vars(cls)
    assert [k for k, v in namespace.items() if type(v) is FUNCTION_TYPE] == methods
    assert set(namespace) - set(methods) <= {"__module__", "__doc__", "__dict__", "__weakref__"}
    for method in methods:
        assert namespace[method].__qualname__ == f"{name}.{method}"
        assert namespace[method].__module__ == "loggerModule"


def methods_of(name):
    """The methods a class of the module defines, in namespace order."""
    return CLASSES[name][2]


@needs_classes
@pytest.mark.parametrize("name", PRESENT)
def test_subclass_with_its_own_metaclass(name):
    cls = getattr(loggerModule, name)

    class Meta(type):
        pass

    class Sub(cls, metaclass=Meta):
        def extra(self):
            return "extra"

    assert type(Sub) is Meta
    assert Sub.__mro__[1] is cls
    assert Sub.__init__ is cls.__init__
    assert Sub.extra(None) == "extra"


class Stop(Exception):
    pass


@pytest.mark.parametrize(
    "name, args, kwargs, forwarded",
    [
        ("WindowsSafeRotatingFileHandler", ("unused.log",), {}, ((), {})),
        ("StructuredLogger", ("x.log",), {"max_days": 1}, (("x.log",), {"max_days": 1})),
    ],
)
def test_zero_argument_super_names_the_defining_class(name, args, kwargs, forwarded):
    if name not in PRESENT:
        pytest.skip(f"{name} is not defined yet")
    cls = getattr(loggerModule, name)
    base = cls.__bases__[0]
    reached = []

    # super() in cls.__init__ must start after cls in the instance's MRO,
    # which here is the mixin, not the base; the mixin stops the body.
    class Mixin(base):
        def __init__(self, *a, **k):
            reached.append((type(self), a, k))
            raise Stop

    class Sub(cls, Mixin):
        pass

    assert Sub.__mro__[:3] == (Sub, cls, Mixin)
    with pytest.raises(Stop):
        Sub(*args, **kwargs)
    assert reached == [(Sub, *forwarded)]
