"""The benchmark runner: interleaved rounds of every case in fresh processes,
the child side that runs one case, the import case, re-execution under
another interpreter, and the command line.
"""

from __future__ import annotations

import argparse
import fnmatch
import json
import os
import platform
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_cases import KINDS, NEEDS, SCALES, build_cases
from bench_chart import render_chart
from bench_report import GROUP_TITLES, render_instructions, render_markdown, render_text, summarize

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
# The script that the children and a run under another interpreter start.
ENTRY = HERE / "run.py"


def unavailable(lib):
    """Why lib's cases cannot run here, or None."""
    if lib in ("c_limit", "c_limit_checked"):
        import c_limit

        try:
            c_limit.build()  # here, so that no child compiles it
        except c_limit.NoCompiler as exc:
            return str(exc)
        return None
    module = NEEDS.get(lib)
    if module is None:
        return None
    probe = subprocess.run(
        [sys.executable, "-c", f"import {module}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
    )
    return None if probe.returncode == 0 else f"{module} not importable"


def run_child_case(case, scale, tmp_root):
    workdir = tempfile.mkdtemp(prefix="case_", dir=tmp_root)
    try:
        args = [sys.executable, str(ENTRY), "--child", case.name]
        args += ["--n", str(scale[case.count]), "--workdir", workdir]
        with open(os.path.join(workdir, "stderr.txt"), "wb") as err:
            proc = subprocess.run(args, stdout=subprocess.PIPE, stderr=err, cwd=workdir, timeout=900)
        if proc.returncode != 0:
            with open(os.path.join(workdir, "stderr.txt"), "rb") as f:
                tail = f.read()[-2000:].decode("utf-8", "replace")
            raise RuntimeError(f"{case.name} failed ({proc.returncode}):\n{tail}")
        return json.loads(proc.stdout.decode().strip().splitlines()[-1])
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def _wall(code):
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", code], check=True)
    return time.perf_counter() - start


STDLIB_IMPORTS = "import re, logging, logging.handlers, os, time, threading, datetime, pathlib, traceback"


def run_import_case():
    """Wall clock of a fresh interpreter importing the module, less a bare one
    (and less one importing the standard modules that the module imports),
    best of seven each; and the module's own line of -X importtime."""
    bare, stdlib, loaded = [], [], []
    for _ in range(7):
        bare.append(_wall("pass"))
        stdlib.append(_wall(STDLIB_IMPORTS))
        loaded.append(_wall("import loggerModule"))
    proc = subprocess.run(
        [sys.executable, "-X", "importtime", "-c", "import loggerModule"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        check=True,
    )
    self_us = cumulative_us = None
    for line in proc.stderr.decode().splitlines():
        parts = [p.strip() for p in line.split("|")]
        if len(parts) == 3 and parts[2] == "loggerModule":
            self_us = int(parts[0].split()[-1])
            cumulative_us = int(parts[1])
    return {
        "value": (min(loaded) - min(bare)) * 1e3,
        "unit": "ms",
        "over its stdlib imports, ms": round((min(loaded) - min(stdlib)) * 1e3, 2),
        "-X importtime self, us": self_us,
        "cumulative, us": cumulative_us,
    }


def machine_info():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            info = dict(
                (k.strip(), v.strip()) for k, v in (line.split(":", 1) for line in f if ":" in line)
            )
        cpu = info.get("model name", cpu)
        if "cpu family" in info:
            cpu += f" (family {info['cpu family']}, model {info.get('model', '?')})"
        if "cpu MHz" in info:
            cpu += f", {float(info['cpu MHz']):.0f} MHz"
        if "hypervisor" in info.get("flags", "").split():
            cpu += ", virtual machine"
    except (OSError, ValueError):
        pass
    try:
        usable = len(os.sched_getaffinity(0))
    except AttributeError:
        usable = os.cpu_count()
    probe = subprocess.run(
        [sys.executable, "-c", "import loggerModule; print(loggerModule.__file__)"],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
    )
    module_file = probe.stdout.decode().strip()
    build = ""
    cache = Path(module_file).parent / "CMakeCache.txt" if module_file else None
    if cache and cache.exists():
        for line in cache.read_text(errors="replace").splitlines():
            if line.startswith("CMAKE_BUILD_TYPE:"):
                build = f" (CMake build type {line.split('=', 1)[1] or 'none'})"
    versions = {}
    for mod in ("picologging", "loguru", "structlog"):
        out = subprocess.run(
            [sys.executable, "-c", f"import importlib.metadata as m; print(m.version('{mod}'))"],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
        )
        versions[mod] = out.stdout.decode().strip() or "not installed"
    return {
        "cpu": cpu or "unknown",
        "cores": f"{os.cpu_count()} logical, {usable} usable",
        "python": f"{platform.python_implementation()} {platform.python_version()} ({sys.executable})",
        "os": platform.platform(),
        "module": (module_file + build) if module_file else "not importable",
        "peers": ", ".join(f"{k} {v}" for k, v in versions.items()),
    }


def select(cases, only, mode):
    allowed = {"quick": {"quick"}, "default": {"quick", "default"}, "full": {"quick", "default", "full"}}[mode]
    chosen = []
    for case in cases:
        if only:
            if not any(fnmatch.fnmatch(case.name, pat.strip()) for pat in only.split(",")):
                continue
        elif case.tier not in allowed:
            continue
        chosen.append(case)
    return chosen


# The per-record cases that --instructions runs when --only names none.
INSTRUCTION_CASES = (
    "record.module",
    "record.c_limit",
    "record.logging",
    "debug_rejected.module",
    "debug_rejected.logging",
    "structured.module",
)
PER_RECORD_KINDS = ("records", "structured")


def callgrind_total(case, n, tmp_root):
    """Total user-space instructions (Ir) of one child running `case` with n
    records (after the same warm-up) under callgrind."""
    workdir = tempfile.mkdtemp(prefix="ir_", dir=tmp_root)
    try:
        out = os.path.join(workdir, "callgrind.out")
        args = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"]
        args += [sys.executable, str(ENTRY), "--child", case.name, "--n", str(n), "--workdir", workdir]
        # the same hashes in both runs, so that the difference is the records'
        env = dict(os.environ, PYTHONHASHSEED="0")
        with open(os.path.join(workdir, "stderr.txt"), "wb") as err:
            proc = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=err, cwd=workdir, env=env, timeout=1800)
        if proc.returncode != 0 or not os.path.exists(out):
            with open(os.path.join(workdir, "stderr.txt"), "rb") as f:
                tail = f.read()[-2000:].decode("utf-8", "replace")
            raise RuntimeError(f"{case.name} under callgrind failed ({proc.returncode}):\n{tail}")
        with open(out, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith(("summary:", "totals:")):
                    return int(line.split()[1])
        raise RuntimeError(f"{case.name}: no summary line in callgrind's output")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def run_instructions(chosen, n, tmp_root):
    results = {}
    for case in chosen:
        if case.kind not in PER_RECORD_KINDS:
            results[case.name] = {"skipped": "not a per-record case"}
            continue
        if why := unavailable(case.lib):
            results[case.name] = {"skipped": why}
            continue
        try:
            with_records = callgrind_total(case, n, tmp_root)
            without = callgrind_total(case, 0, tmp_root)
        except Exception as exc:  # reported, the run goes on
            results[case.name] = {"skipped": f"failed: {str(exc).strip().splitlines()[-1][:120]}"}
            print(f"  {case.name}: FAILED\n{exc}", file=sys.stderr)
            continue
        results[case.name] = {"ir_n": with_records, "ir_0": without, "per_record": (with_records - without) / n}
        print(f"  {case.name}: {results[case.name]['per_record']:,.0f} instructions/record", flush=True)
    return results


def child_main(args):
    case = next(c for c in build_cases() if c.name == args.child)
    result = KINDS[case.kind](case.lib, args.n, args.workdir, **case.params)
    sys.stdout.write(json.dumps(result) + "\n")
    sys.stdout.flush()
    os._exit(0)  # leave the retention threads and the handlers' exit work out of it


def absolute_pythonpath():
    """Makes PYTHONPATH absolute: the cases run in their own directories, where a
    relative entry (PYTHONPATH=build/rel) would silently load another build."""
    entries = os.environ.get("PYTHONPATH")
    if entries:
        os.environ["PYTHONPATH"] = os.pathsep.join(
            os.path.abspath(e) if e else e for e in entries.split(os.pathsep)
        )


def run_under(python, argv):
    """Runs this benchmark under another interpreter: every case, the peers
    and the module are then that interpreter's."""
    rest, skip = [], False
    for arg in argv:
        if skip:
            skip = False
        elif arg == "--python":
            skip = True
        elif not arg.startswith("--python="):
            rest.append(arg)
    return subprocess.run([python, str(ENTRY), *rest]).returncode


def instructions_main(args, chosen):
    if shutil.which("valgrind") is None:
        print("valgrind is not installed; --instructions needs its callgrind tool", file=sys.stderr)
        return 2
    if args.instructions_records < 1:
        print("--instructions-records must be at least 1", file=sys.stderr)
        return 2
    command = " ".join([os.path.basename(sys.executable)] + [sys.argv[0]] + sys.argv[1:])
    print(f"$ {command}")
    print(f"python: {platform.python_implementation()} {platform.python_version()} ({sys.executable})")
    tmp_root = tempfile.mkdtemp(prefix="lmbench_", dir=args.tmp)
    try:
        results = run_instructions(chosen, args.instructions_records, tmp_root)
    finally:
        shutil.rmtree(tmp_root, ignore_errors=True)
    print(render_instructions(results, chosen, args.instructions_records))
    return 0


def main(argv=None, description=None):
    absolute_pythonpath()
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--quick", action="store_true", help="fewer records and rounds")
    parser.add_argument("--full", action="store_true", help="all cases, more rounds")
    parser.add_argument("--rounds", type=int, help="rounds (default 5; --quick 3; --full 7)")
    parser.add_argument("--only", help="comma-separated case names or patterns (see --list)")
    parser.add_argument("--list", action="store_true", help="list the cases and exit")
    parser.add_argument("--no-write", action="store_true", help="print only; write no docs/bench.*")
    parser.add_argument("--out", default=str(ROOT / "docs"), help="directory for bench.md and bench.png")
    parser.add_argument("--tmp", help="directory for the cases' temporary files")
    parser.add_argument("--seed", type=int, default=1, help="seed of the per-round shuffle")
    parser.add_argument("--python", help="the interpreter to measure (default: this one); "
                        "it needs the module and the peers importable")
    parser.add_argument("--instructions", action="store_true",
                        help="count user-space instructions per record under callgrind instead of timing "
                        "(a run of N records less a run of none, over N); prints only")
    parser.add_argument("--instructions-records", type=int, default=10000, metavar="N",
                        help="records of the counted run (default 10000)")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--n", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--workdir", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        return child_main(args)
    if args.python:
        return run_under(args.python, sys.argv[1:] if argv is None else list(argv))

    cases = build_cases()
    if args.list:
        for case in cases:
            print(f"{case.name:32} {GROUP_TITLES[case.group][:60]}{'' if case.tier == 'quick' else f' (not in --quick)' if case.tier == 'default' else ' (--full only)'}")
        return 0
    mode = "quick" if args.quick else "full" if args.full else "default"
    scale = dict(SCALES[mode])
    if args.rounds:
        scale["rounds"] = args.rounds
    if args.instructions and not args.only:
        chosen = [c for c in cases if c.name in INSTRUCTION_CASES]
    else:
        chosen = select(cases, args.only, mode)
    if not chosen:
        parser.error(f"no case matches {args.only!r}; see --list")
    if args.instructions:
        return instructions_main(args, chosen)

    started = time.time()
    command = " ".join([os.path.basename(sys.executable)] + [sys.argv[0]] + sys.argv[1:])
    print(f"$ {command}")
    machine = machine_info()
    for key, value in machine.items():
        print(f"{key:>7}: {value}")

    results = {}
    libs = {c.lib for c in chosen}
    missing = {lib: why for lib in libs if (why := unavailable(lib))}
    runnable = []
    for case in chosen:
        if case.lib in missing:
            results[case.name] = {"skipped": missing[case.lib]}
        else:
            runnable.append(case)
            results[case.name] = {"values": []}

    tmp_root = tempfile.mkdtemp(prefix="lmbench_", dir=args.tmp)
    rng = random.Random(args.seed)
    try:
        for round_no in range(scale["rounds"]):
            order = [c for c in runnable if not (c.once and round_no > 0)]
            rng.shuffle(order)
            print(f"round {round_no + 1}/{scale['rounds']}: {len(order)} cases", flush=True)
            for case in order:
                t0 = time.perf_counter()
                try:
                    if case.kind == "import":
                        out = run_import_case()
                    else:
                        out = run_child_case(case, scale, tmp_root)
                except Exception as exc:  # a failing case is reported, the run goes on
                    results[case.name] = {"skipped": f"failed: {str(exc).strip().splitlines()[-1][:120]}"}
                    runnable = [c for c in runnable if c is not case]
                    print(f"  {case.name}: FAILED\n{exc}", file=sys.stderr)
                    continue
                res = results[case.name]
                res["values"].append(out["value"])
                res["unit"] = out["unit"]
                for key in ("checkpoints",):
                    if key in out:
                        res[key] = out[key]
                extras = {k: v for k, v in out.items() if k not in ("value", "unit", "checkpoints")}
                if extras:
                    res.setdefault("extras_all", []).append(extras)
                if time.perf_counter() - t0 > 20:
                    print(f"  {case.name}: {time.perf_counter() - t0:.0f} s", flush=True)
    finally:
        shutil.rmtree(tmp_root, ignore_errors=True)

    for res in results.values():
        if res.get("values"):
            res["summary"] = summarize(res["values"])
        if res.get("extras_all"):
            last = res["extras_all"][-1]
            res["extras"] = {k: v for k, v in last.items() if v is not None}
    meta = {
        "command": command,
        "date": time.strftime("%Y-%m-%d %H:%M"),
        "elapsed_s": time.time() - started,
        "machine": machine,
    }
    print(render_text(results, chosen, meta))
    print(f"\ntotal {meta['elapsed_s']:.0f} s")
    if not args.no_write:
        out_dir = Path(args.out)
        out_dir.mkdir(parents=True, exist_ok=True)
        (out_dir / "bench.md").write_text(render_markdown(results, chosen, meta), encoding="utf-8")
        try:
            render_chart(results, chosen, out_dir / "bench.png")
            print(f"wrote {out_dir / 'bench.md'} and {out_dir / 'bench.png'}")
        except ImportError:
            print(f"wrote {out_dir / 'bench.md'}; matplotlib is missing, no chart")
    return 0
