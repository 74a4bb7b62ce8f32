"""Builds and loads the C limit (c_limit.c), a measurement-only extension that
is no part of the module: compiled on first use with the interpreter's own
headers into build/bench-c-limit/<interpreter tag>/ and loaded from there.
"""

from __future__ import annotations

import hashlib
import importlib.util
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "c_limit.c"
CACHE = HERE.parent / "build" / "bench-c-limit"


class NoCompiler(RuntimeError):
    pass


def compiler():
    """The C compiler as a command list, or None."""
    configured = shlex.split(os.environ.get("CC") or sysconfig.get_config_var("CC") or "cc")
    if configured and shutil.which(configured[0]):
        return configured
    for name in ("cc", "gcc", "clang"):
        if shutil.which(name):
            return [name]
    return None


def built_path():
    digest = hashlib.sha256(SOURCE.read_bytes()).hexdigest()[:12]
    tag = f"{sys.implementation.cache_tag}-{digest}"
    return CACHE / tag / ("_c_limit" + sysconfig.get_config_var("EXT_SUFFIX"))


def build():
    """The path of the built extension, compiling it if this source and this
    interpreter have no build yet."""
    target = built_path()
    if target.exists():
        return target
    cc = compiler()
    if cc is None:
        raise NoCompiler("no C compiler found (set CC)")
    target.parent.mkdir(parents=True, exist_ok=True)
    partial = target.with_name(f"{target.name}.{os.getpid()}.tmp")
    include = sysconfig.get_paths()["include"]
    command = [*cc, "-O2", "-shared", "-fPIC", "-I", include, str(SOURCE), "-o", str(partial)]
    proc = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"building the C limit failed:\n{' '.join(command)}\n{proc.stdout}")
    os.replace(partial, target)  # whole or not at all, for runs that build at once
    return target


def load():
    target = build()
    spec = importlib.util.spec_from_file_location("_c_limit", target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
