"""get_level_name: the fixed table of six names, "Level <value>" otherwise."""
import logging
import types

import pytest

import loggerModule
from loggerModule import get_level_name


class Shown:
    """Formats as "fmt" but prints as "str": the fallback uses format()."""

    def __format__(self, spec):
        assert spec == ""
        return "fmt"

    def __str__(self):
        return "str"


class Refused(Exception):
    pass


class UnformattableTen(float):
    def __format__(self, spec):
        raise Refused(spec)


class Twenty(int):
    pass


@pytest.mark.parametrize(
    "level, expected",
    [
        (0, "NOTSET"),
        (10, "DEBUG"),
        (20, "INFO"),
        (30, "WARNING"),
        (40, "ERROR"),
        (50, "CRITICAL"),
        (25, "Level 25"),
        (5, "Level 5"),
        (-10, "Level -10"),
        (None, "Level None"),
        ("INFO", "Level INFO"),
        (10.0, "DEBUG"),
        (10.5, "Level 10.5"),
        (True, "Level True"),
        (Twenty(20), "INFO"),
        (Shown(), "Level fmt"),
    ],
)
def test_get_level_name(level, expected):
    result = get_level_name(level)
    assert result == expected
    assert type(result) is str


@pytest.mark.parametrize(
    "level, error",
    [
        # The fallback text is made before the lookup, even for a known level.
        (UnformattableTen(10), Refused),
        ([10], TypeError),
        ({}, TypeError),
    ],
)
def test_get_level_name_errors_propagate(level, error):
    with pytest.raises(error):
        get_level_name(level)


def test_registered_level_names_are_ignored(monkeypatch):
    monkeypatch.setattr(logging, "_levelToName", dict(logging._levelToName))
    monkeypatch.setattr(logging, "_nameToLevel", dict(logging._nameToLevel))
    logging.addLevelName(25, "NOTICE")
    assert logging.getLevelName(25) == "NOTICE"
    assert get_level_name(25) == "Level 25"


@pytest.mark.parametrize(
    "constants, level, expected",
    [
        ({"DEBUG": 11}, 11, "DEBUG"),
        ({"DEBUG": 11}, 10, "Level 10"),
        # Equal keys: the later entry names the level, as in a dict display.
        ({"DEBUG": 20}, 20, "INFO"),
        ({"CRITICAL": "x"}, "x", "CRITICAL"),
    ],
)
def test_table_is_read_at_each_call(monkeypatch, constants, level, expected):
    for name, value in constants.items():
        monkeypatch.setattr(logging, name, value)
    assert get_level_name(level) == expected


def test_logging_is_looked_up_in_the_module_namespace(monkeypatch):
    stand_in = types.SimpleNamespace(NOTSET=100, DEBUG=101, INFO=102, WARNING=103, ERROR=104, CRITICAL=105)
    monkeypatch.setattr(loggerModule, "logging", stand_in)
    assert [get_level_name(v) for v in (100, 103, 105, 10)] == ["NOTSET", "WARNING", "CRITICAL", "Level 10"]
    del stand_in.INFO
    with pytest.raises(AttributeError):
        get_level_name(100)


def test_unbound_logging_is_a_name_error(fresh_python):
    # In a fresh interpreter: deleting the global reorders the namespace.
    fresh_python(
        """
        import loggerModule
        del loggerModule.logging
        try:
            loggerModule.get_level_name(10)
        except NameError as e:
            assert str(e) == "name 'logging' is not defined", str(e)
        else:
            raise AssertionError("no NameError")
        """
    )


def test_get_level_name_attributes():
    assert get_level_name.__doc__ == "로그 레벨을 이름으로 변환 (호환성 보장)"
    assert get_level_name.__name__ == get_level_name.__qualname__ == "get_level_name"
    assert get_level_name.__module__ == "loggerModule"
    assert get_level_name.__defaults__ is None
    assert get_level_name(level=30) == "WARNING"
