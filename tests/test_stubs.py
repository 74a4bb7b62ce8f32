"""The type stubs shipped as loggerModule-stubs agree with the module."""

import importlib.metadata
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import loggerModule

pytest.importorskip("mypy")

REPO_STUB = pathlib.Path(__file__).resolve().parents[1] / "stubs" / "loggerModule-stubs" / "__init__.pyi"


@pytest.fixture
def stub_env(tmp_path):
    """Environment whose MYPYPATH holds the stubs of this source tree.

    mypy finds a `-stubs` package only among installed packages, so for the
    check against a build tree the stub is laid out as loggerModule.pyi.
    """
    if not REPO_STUB.exists():
        pytest.skip("no source tree beside the tests")
    stub_dir = tmp_path / "stub_path"
    stub_dir.mkdir()
    (stub_dir / "loggerModule.pyi").write_text(REPO_STUB.read_text(encoding="utf-8"), encoding="utf-8")
    env = dict(os.environ)
    env["MYPYPATH"] = str(stub_dir)
    return env


def run(args, env, cwd):
    return subprocess.run(
        [sys.executable, "-m", *args], env=env, cwd=cwd, capture_output=True, text=True, timeout=300
    )


def test_stubtest_passes(stub_env, tmp_path):
    proc = run(["mypy.stubtest", "loggerModule"], stub_env, tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr


GOOD = """
import logging
from pathlib import Path
import loggerModule
from loggerModule import Logger, StructuredLogger, WindowsSafeRotatingFileHandler

def on_line(line: str) -> None:
    print(line)

lg: Logger = Logger(on_line, log_file="logs/app.log", logger_name="app",
                    file_log_level=logging.DEBUG, gui_log_level=logging.INFO,
                    max_days=7, cleanup_interval=60)
lg.log("x", logging.WARNING, exc_info=True)
lg.debug("a %s", 1); lg.info("b"); lg.warning("c"); lg.error("d", exc_info=True)
lg.critical("e"); lg.exception("f")
lg.set_gui_logger(None); lg.set_gui_logger(on_line, logging.DEBUG)
lg.set_gui_log_level(logging.ERROR); lg.set_file_log_level(logging.INFO)
levels = lg.get_log_levels()
name: str = levels["file_level"] + levels["gui_level"] + levels["logger_level"]
info = lg.get_log_info()
if "error" in info:
    message: str = info["error"]
else:
    files: list[str] = info["files"]
    size: float = info["total_size_mb"] + info["total_files"]
lg.force_cleanup()
where: Path = lg.actual_log_file / lg.log_dir
record_logger: logging.Logger = lg.logger
handler: WindowsSafeRotatingFileHandler = lg.file_handler
print(handler.baseFilename, handler.maxBytes, handler.backupCount, handler.encoding, handler.stream)
plain = WindowsSafeRotatingFileHandler(Path("x.log"), maxBytes=100, backupCount=2, encoding=None)
logging.getLogger("x").addHandler(plain)

s = StructuredLogger(log_file="logs/s.log")
s.log_structured("startup"); s.log_structured("x", logging.DEBUG, user="kim", n=3)
s.log_performance("q", 0.5, rows=3); s.log_performance("q", 2)
s.log_error_with_context(ValueError("bad"), user_id=7)
s.info("inherited")

loggerModule.set_default_logger(s); loggerModule.set_default_logger(None)
default: Logger = loggerModule.get_default_logger()
loggerModule.debug("a"); loggerModule.info("b %s", 1); loggerModule.warning(msg="c")
loggerModule.error("d", exc_info=True); loggerModule.critical("e"); loggerModule.exception("f")
level_name: str = loggerModule.get_level_name(logging.INFO)
"""

# Each line is one misuse; mypy must report an error on every one of them.
BAD = """
import loggerModule
loggerModule.get_default_logger(1)
loggerModule.info()
loggerModule.set_default_logger("not a logger")
number: int = loggerModule.get_level_name(10)
loggerModule.Logger(file_log_level=1.5)
loggerModule.Logger(log_file=3)
loggerModule.Logger(gui_logger=lambda a, b: None)
loggerModule.StructuredLogger().log_performance("q")
loggerModule.StructuredLogger().log_structured()
loggerModule.Logger().set_gui_log_level(None)
loggerModule.Logger().get_log_levels()["missing"]
loggerModule.WindowsSafeRotatingFileHandler(1)
loggerModule.Logger().no_such_method()
"""


def test_mypy_accepts_use_and_rejects_misuse(stub_env, tmp_path):
    (tmp_path / "good.py").write_text(textwrap.dedent(GOOD), encoding="utf-8")
    (tmp_path / "bad.py").write_text(BAD, encoding="utf-8")
    proc = run(
        ["mypy", "--strict", "--no-incremental", "--no-error-summary", "good.py", "bad.py"],
        stub_env,
        tmp_path,
    )
    output = proc.stdout + proc.stderr
    good_errors = [line for line in output.splitlines() if line.startswith("good.py:")]
    assert good_errors == [], output
    misuse_lines = [i for i, line in enumerate(BAD.splitlines(), 1) if line.strip() and "import" not in line]
    flagged = {int(line.split(":")[1]) for line in output.splitlines() if line.startswith("bad.py:") and ": error:" in line}
    assert flagged == set(misuse_lines), output


def test_installed_distribution_ships_the_stubs():
    try:
        dist = importlib.metadata.distribution("loggermodule-native")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("loggermodule-native is not installed as a distribution")
    files = {str(f).replace("\\", "/"): f for f in dist.files or []}
    module_path = pathlib.Path(loggerModule.__file__).resolve()
    if not any(pathlib.Path(dist.locate_file(f)).resolve() == module_path for f in files.values()):
        pytest.skip("the imported module is not the installed one")
    assert "loggerModule-stubs/__init__.pyi" in files
    installed = pathlib.Path(dist.locate_file(files["loggerModule-stubs/__init__.pyi"]))
    if REPO_STUB.exists():
        assert installed.read_text(encoding="utf-8") == REPO_STUB.read_text(encoding="utf-8")
