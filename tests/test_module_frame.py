"""Loading rules and namespace of the module."""
import builtins
import datetime
import logging
import logging.handlers
import os
import pathlib
import re
import sys
import textwrap
import threading
import time
import traceback

import pytest

import loggerModule
from conftest import stable_abi_build

# The names the module body binds, in the order it binds them.
NAMESPACE = [
    "re",
    "logging",
    "TimedRotatingFileHandler",
    "os",
    "time",
    "threading",
    "datetime",
    "timedelta",
    "Path",
    "traceback",
    "get_level_name",
    "WindowsSafeRotatingFileHandler",
    "Logger",
    "_direct_road_conditions",  # a build with the direct road: its tables' rows, named
    "_default_logger",
    "get_default_logger",
    "set_default_logger",
    "debug",
    "info",
    "warning",
    "error",
    "critical",
    "exception",
    "StructuredLogger",
]
# Set by the import system and the loader, not by the body.
IMPORT_SYSTEM = {
    "__name__",
    "__doc__",
    "__package__",
    "__loader__",
    "__spec__",
    "__file__",
    "__cached__",
    "__builtins__",
}

MODULE_DOC = (
    "\n서버/CLI 친화 Logger 모듈 - 파일/콘솔 분리 로깅과 자동 정리\n\n권장 로그 레벨:\n"
    "- 개발: logging.DEBUG\n- 운영: logging.INFO 또는 logging.WARNING\n\n사용 예시:\n"
    "```python\n# 기본 사용\nlogger = Logger(\n    log_file=\"logs/app.log\",\n"
    "    file_log_level=logging.DEBUG\n)\n\nlogger.info(\"서버 시작\")\n\n"
    "# FastAPI에서 사용 (예)\n# from fastapi import FastAPI\n# app = FastAPI()\n"
    "# log = Logger(log_file=\"logs/api.log\")\n# @app.get(\"/\")\n# def root():\n"
    "#     log.info(\"요청 수신\")\n#     return {\"ok\": True}\n```\n"
)


def test_namespace_holds_the_body_names_in_order():
    bound = [name for name in vars(loggerModule) if name not in IMPORT_SYSTEM]
    unknown = [name for name in bound if name not in NAMESPACE]
    assert unknown == []
    # Whatever is bound so far stands in the order of the full table ...
    assert bound == [name for name in NAMESPACE if name in bound]
    # ... and the imports and get_level_name are always there.
    assert bound[:11] == NAMESPACE[:11]


def test_import_system_names_come_first():
    names = list(vars(loggerModule))
    first_body_name = names.index("re")
    assert set(names[:first_body_name]) <= IMPORT_SYSTEM
    assert loggerModule.__name__ == "loggerModule"
    assert loggerModule.__spec__.name == "loggerModule"
    assert loggerModule.__file__ == loggerModule.__spec__.origin


@pytest.mark.parametrize(
    "name, expected",
    [
        ("re", re),
        ("logging", logging),
        ("TimedRotatingFileHandler", logging.handlers.TimedRotatingFileHandler),
        ("os", os),
        ("time", time),
        ("threading", threading),
        ("datetime", datetime.datetime),
        ("timedelta", datetime.timedelta),
        ("Path", pathlib.Path),
        ("traceback", traceback),
        ("__builtins__", builtins),
    ],
)
def test_imported_names(name, expected):
    assert getattr(loggerModule, name) is expected


@pytest.mark.parametrize("name", ["sys", "json", "shutil", "defaultdict", "collections", "glob"])
def test_function_local_imports_are_not_bound(name):
    assert not hasattr(loggerModule, name)


def test_module_docstring():
    assert loggerModule.__doc__ == MODULE_DOC
    assert loggerModule.__doc__.encode("utf-8") == MODULE_DOC.encode("utf-8")


def test_reimport_and_reload_give_the_same_module(fresh_python):
    fresh_python(
        """
        import importlib, importlib.util, sys, threading
        import loggerModule as first
        assert threading.enumerate() == [threading.main_thread()], threading.enumerate()

        # A rebound global survives both ways of importing again: the body
        # does not run a second time.
        sentinel = object()
        first.re = sentinel
        del sys.modules["loggerModule"]
        import loggerModule as second
        assert second is first and second.re is sentinel
        assert sys.modules["loggerModule"] is first

        assert importlib.reload(first) is first
        assert first.re is sentinel and sys.modules["loggerModule"] is first

        spec = importlib.util.find_spec("loggerModule")
        assert importlib.util.module_from_spec(spec) is first
        spec.loader.exec_module(first)
        assert first.re is sentinel
        print("ok")
        """
    )


def test_exec_on_another_module_object_is_refused(fresh_python):
    fresh_python(
        """
        import importlib.util, sys
        spec = importlib.util.find_spec("loggerModule")
        # Created before the body has run anywhere: a distinct object.
        stray = importlib.util.module_from_spec(spec)
        import loggerModule
        assert stray is not loggerModule
        try:
            spec.loader.exec_module(stray)
        except RuntimeError as e:
            assert str(e) == (
                "Module 'loggerModule' has already been imported. "
                "Re-initialisation is not supported."
            ), str(e)
        else:
            raise AssertionError("exec of a second module object succeeded")
        assert sys.modules["loggerModule"] is loggerModule
        assert not hasattr(stray, "get_level_name")
        """
    )


def test_manual_exec_registers_the_module(fresh_python):
    fresh_python(
        """
        import importlib.util, sys
        spec = importlib.util.find_spec("loggerModule")
        module = importlib.util.module_from_spec(spec)
        assert "loggerModule" not in sys.modules
        spec.loader.exec_module(module)
        assert sys.modules["loggerModule"] is module
        import loggerModule
        assert loggerModule is module
        """
    )


def test_failed_body_leaves_the_module_unloaded(fresh_python):
    fresh_python(
        """
        import importlib.util, sys
        sys.modules["pathlib"] = None  # makes `from pathlib import Path` fail
        try:
            import loggerModule
        except ImportError as e:
            assert "pathlib" in str(e), str(e)
        else:
            raise AssertionError("import succeeded with pathlib blocked")
        assert "loggerModule" not in sys.modules

        spec = importlib.util.find_spec("loggerModule")
        failed = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(failed)
        except ImportError:
            pass
        else:
            raise AssertionError("exec succeeded with pathlib blocked")
        # The body registered the module before it failed; the caller
        # that drives the loader by hand cleans up.
        assert sys.modules.pop("loggerModule") is failed
        assert failed.logging is not None and not hasattr(failed, "get_level_name")

        del sys.modules["pathlib"]
        import pathlib
        import loggerModule
        assert loggerModule is not failed
        assert loggerModule.Path is pathlib.Path
        assert loggerModule.get_level_name(10) == "DEBUG"
        assert importlib.util.module_from_spec(spec) is loggerModule
        """
    )


def test_body_imports_go_through_the_import_hook(fresh_python):
    proc = fresh_python(
        """
        import builtins, sys

        class Refused(Exception):
            pass

        real_import = builtins.__import__
        seen = []
        refuse = set()

        def hook(name, globals=None, locals=None, fromlist=(), level=0):
            if globals is not None and globals.get("__name__") == "loggerModule":
                seen.append((name, fromlist, level))
                if name in refuse:
                    raise Refused(name)
            return real_import(name, globals, locals, fromlist, level)

        builtins.__import__ = hook
        refuse.add("pathlib")
        try:
            import loggerModule
        except Refused as e:
            assert e.args == ("pathlib",)
        else:
            raise AssertionError("the refusal of the hook was lost")
        assert "loggerModule" not in sys.modules
        seen.clear()
        refuse.clear()
        import loggerModule
        builtins.__import__ = real_import
        print(seen)
        """
    )
    seen = eval(proc.stdout)
    # A second import of a module the body already imported binds nothing new.
    first_imports = [call for i, call in enumerate(seen) if call[0] not in {c[0] for c in seen[:i]}]
    assert first_imports == [
        ("re", None, 0),
        ("logging", None, 0),
        ("logging.handlers", ("TimedRotatingFileHandler",), 0),
        ("os", None, 0),
        ("time", None, 0),
        ("threading", None, 0),
        ("datetime", ("datetime", "timedelta"), 0),
        ("pathlib", ("Path",), 0),
        ("traceback", None, 0),
    ]


def test_from_import_of_a_missing_name(fresh_python):
    fresh_python(
        """
        import logging.handlers
        saved = logging.handlers.TimedRotatingFileHandler
        del logging.handlers.TimedRotatingFileHandler
        try:
            import loggerModule
        except ImportError as e:
            assert str(e).startswith(
                "cannot import name 'TimedRotatingFileHandler' from 'logging.handlers' ("
            ), str(e)
            assert e.name == "logging.handlers"
        else:
            raise AssertionError("import succeeded without the name")
        logging.handlers.TimedRotatingFileHandler = saved
        import loggerModule
        assert loggerModule.TimedRotatingFileHandler is saved
        """
    )


INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)


# A second interpreter of each kind the interpreter offers: one that shares
# the GIL (the C API's legacy kind) and, from 3.12 on, one with a GIL of its
# own. Each gets the module's own ImportError.
SUBINTERPRETER_RUNS = {
    "shared GIL": """
        import _testcapi
        print("status:", _testcapi.run_in_subinterp("import loggerModule"))
        """,
    "own GIL": """
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        sub = interpreters.create()
        try:
            failure = interpreters.run_string(sub, "import loggerModule")
        except Exception as e:  # 3.12 raises RunFailedError
            failure = e
        print("failed:", failure)
        interpreters.destroy(sub)
        """,
}


@pytest.mark.parametrize("kind", sorted(SUBINTERPRETER_RUNS))
def test_second_interpreter_cannot_import(fresh_python, kind):
    if kind == "own GIL" and sys.version_info < (3, 12):
        pytest.skip("interpreters with a GIL of their own came with 3.12")
    proc = fresh_python(
        "import loggerModule\n"
        + textwrap.dedent(SUBINTERPRETER_RUNS[kind])
        + "assert loggerModule.get_level_name(20) == 'INFO'  # the first keeps its module\n"
    )
    out = proc.stdout + proc.stderr
    assert "ImportError" in out
    assert INTERPRETER_CHANGE in out
    assert "imported" not in proc.stdout


def test_an_interpreter_whose_import_fails_leaves_the_module_to_another(fresh_python):
    # On 3.12 an interpreter with a GIL of its own has only the pure-Python
    # datetime, so its import fails; that failure must not claim the
    # process. Where the import succeeds (3.13), the claim is the design.
    if sys.version_info < (3, 12):
        pytest.skip("interpreters with a GIL of their own came with 3.12")
    proc = fresh_python(
        "import datetime  # the main interpreter's own, loaded first\n"
        + textwrap.dedent(SUBINTERPRETER_RUNS["own GIL"])
        + textwrap.dedent(
            """
            try:
                import loggerModule
                print("main:", loggerModule.get_level_name(20))
            except ImportError as e:
                print("main refused:", e)
            """
        )
    )
    if "failed: None" in proc.stdout:
        assert f"main refused: {INTERPRETER_CHANGE}" in proc.stdout
    else:
        assert "failed: " in proc.stdout
        assert "main: INFO" in proc.stdout


def test_exit_with_a_subinterpreter_that_owns_the_module(fresh_python):
    # The subinterpreter imports the module first (so it is the module's
    # interpreter), its Logger is refused there, and it is left for the exit
    # to end: the exit must be clean.
    proc = fresh_python(
        """
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        code = (
            "import os\\n"
            "try:\\n"
            "    import loggerModule\\n"
            "    loggerModule.Logger(log_file=os.path.join(os.getcwd(), 'a.log'))\\n"
            "except Exception as e:\\n"
            "    print('refused:', type(e).__name__)\\n"
        )
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, code)
        except Exception as e:
            print("failed:", e)
        print("exiting")
        """
    )
    assert "exiting" in proc.stdout


def test_no_version_warning_on_the_interpreter_it_was_built_for(fresh_python):
    # The build under test is always for the interpreter running the tests.
    proc = fresh_python("import warnings; warnings.simplefilter('error'); import loggerModule")
    assert "does not match" not in proc.stderr


@pytest.mark.parametrize("minor", [11, 12, 13, 14, 15])
def test_version_warning_names_an_interpreter_the_build_was_not_made_for(fresh_python, minor):
    # A version-specific build is made for its own version alone; the
    # stable-ABI build for 3.12 and every later 3.x. The running version is
    # what sys.version_info says while the module is imported.
    made_for = minor >= 12 if stable_abi_build() else minor == sys.version_info[1]
    proc = fresh_python(
        f"""
        import sys, warnings
        real = sys.version_info
        sys.version_info = (3, {minor}, 0, "final", 0)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import loggerModule
        sys.version_info = real
        for w in caught:
            print(w.category.__name__, w.message)
        """
    )
    warned = [line for line in proc.stdout.splitlines() if "does not match" in line]
    if made_for:
        assert warned == []
    else:
        built = "3.12" if stable_abi_build() else f"3.{sys.version_info[1]}"
        assert warned == [
            f"RuntimeWarning compile time Python version {built} of module 'loggerModule' "
            f"does not match runtime version 3.{minor}"
        ]
