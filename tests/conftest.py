import os
import subprocess
import sys
import textwrap

import pytest


def run_python(code, cwd=None, env=None, timeout=120):
    """Runs code in a fresh interpreter and returns the completed process."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        cwd=cwd,
        env=full_env,
        capture_output=True,
        text=True,
        encoding="utf-8",
        timeout=timeout,
    )


@pytest.fixture
def fresh_python(tmp_path):
    """Runs code in a fresh interpreter inside tmp_path; fails on a non-zero exit."""

    def run(code, **kwargs):
        proc = run_python(code, cwd=kwargs.pop("cwd", tmp_path), **kwargs)
        assert proc.returncode == 0, f"stdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
        return proc

    return run


def require_extra(available, what):
    """Skips a test whose optional tool is missing, or fails it when the
    environment says the extras must be there (LOGGERMODULE_REQUIRE_EXTRAS=1)."""
    if available:
        return
    if os.environ.get("LOGGERMODULE_REQUIRE_EXTRAS") == "1":
        pytest.fail(f"{what} is required (LOGGERMODULE_REQUIRE_EXTRAS=1) but missing")
    pytest.skip(f"{what} is not installed")


def stable_abi_build():
    """Whether the loggerModule under test is the stable-ABI build (abi3),
    which has no direct road: told by its file name, loggerModule.abi3.so."""
    import loggerModule

    return ".abi3." in os.path.basename(loggerModule.__file__)


# For the tests that are about the direct road alone: the ordinary road's
# behaviour they compare against is tested on every build.
direct_road_only = pytest.mark.skipif(
    stable_abi_build(),
    reason="the stable-ABI build has no direct road: the ordinary road carries every record",
)
