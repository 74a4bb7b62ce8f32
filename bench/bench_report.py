"""The benchmark report: summaries of the rounds, the targets, the ratios and
the text and Markdown tables with their titles and notes.
"""

from __future__ import annotations

import statistics
from pathlib import Path

# The targets and the figures measured against them on each interpreter, kept
# by hand (a run measures one interpreter): docs/bench.md carries them first.
TARGETS_PAGE = Path(__file__).resolve().parent / "targets.md"


def summarize(values):
    values = sorted(values)
    return {"median": statistics.median(values), "min": values[0], "max": values[-1], "n": len(values)}


def fmt_value(value, unit):
    if value is None:
        return "n/a"
    if unit == "records/s":
        return f"{value:,.0f}"
    if abs(value) >= 100:
        return f"{value:,.0f}"
    if abs(value) >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


GROUP_TITLES = {
    "record": "One INFO record with one %d argument, to stderr (a file) and a flushed UTF-8 log file, detailed format",
    "info_at_info": "Same, with the file level at INFO (simple format): an admitted INFO record",
    "debug_rejected": "File level at INFO, a DEBUG call: a record that no threshold admits",
    "gui": "INFO record with a GUI callback set (console + file + callback line)",
    "structured": 'log_structured("login", user="kim", ok=True) and the same JSON elsewhere',
    "threads": "Total throughput with several threads logging at once (records in total, split over the threads)",
    "threads_pipe": "Same, with standard error a pipe that another process reads (the file still a file)",
    "rollover": "One rollover of a 10 MiB file (cost of the record that rolls over, less a plain record)",
    "retention": "One retention pass: force_cleanup()",
    "memory": "Memory over a long run",
    "import": "Import time (fresh interpreter)",
}
GROUP_NOTES = {
    "structured": "loggerModule writes each record twice (console line and file line, detailed format, JSON as the"
    " message); structlog and the json floor write one bare JSON line to the file only.",
    "retention": "scan: five files a day on distinct days, all younger than max_days, nothing deleted (median of"
    " several passes per process). prune: all files modified today, the pass deletes all but five.",
    "gui": "Peers get a third handler (a callback sink for loguru) that formats"
    ' "[%H:%M:%S] message" and calls the same no-op callback.',
}


NOTES = """
## How to read these figures

- Every per-record case writes each record twice, one line to standard error (redirected to a file)
  and one to a UTF-8 log file that is flushed after each record, with the same line format on both
  (the detailed format at DEBUG, the simple one at INFO). The floor does only that: it formats the
  message with `%`, encodes the line and calls `os.write` on each file.
- "loggerModule" is the module as installed, on its direct road (the line is written natively when
  nothing could tell the difference); "ordinary road" is the same Logger with a named logger of a
  trivial `logging.Logger` subclass, which sends every record through `logging`'s own code. On the
  ordinary road a record is built even when no threshold admits it; on the direct road a rejected
  call costs its `%` formatting and the checks.
- "C limit" is bench/c_limit.c, a small extension built by the benchmark on first use (into
  build/bench-c-limit/) and no part of the module: it builds the same detailed line in C (the time text
  cached per second, the thread name per thread, file, function and line per code object and call site)
  and makes the record's three system calls with the interpreter lock held, `write(2)`,
  `lseek(fd, 0, SEEK_END)` and `write(fd)`. It checks nothing, so it is what a record cannot avoid.
- "C limit and the console's kind check" is the same with `lseek(2, 0, SEEK_CUR)` before the console's
  write. loggerModule makes that call when standard error is a file, right before its write with the
  interpreter lock held, because a descriptor made a pipe since the last record (os.dup2) could leave
  that write waiting for a reader, maybe a thread of this process, with the lock held. A terminal or
  a pipe takes no such call; a pipe is asked whether it has room.
- `--instructions` runs each per-record case under callgrind twice, with N records and with none (after
  the same warm-up), and reports (Ir(N) - Ir(0)) / N: user-space instructions, which move far less
  between machines than times do. The system calls' kernel time is not in them.
- The size test of the file handler (an end-seek and a position query on every record, so that a
  file grown by another writer rolls over in time) is two system calls that the floor does not make.
- Threads: loggerModule writes a line of up to 4 KiB to a regular file with the interpreter lock
  held (a copy into the page cache), so on files its threads hand the lock over only where the
  interpreter itself does, every switch interval. "A Python method doing nothing" shows how far
  that alone lets threads scale on the machine measured: no library whose records hold the lock
  can do better. The floor's `os.write` releases the lock around every line, as `logging` does;
  with the console on a pipe, loggerModule releases it too.
- Rollover: the active file is grown to 10 MiB (sparse) before a record; the figure is that record's
  time less a plain record's. loggerModule lists the directory to prune its timestamped backups, so
  unrelated files in the directory cost it time; `logging`'s handler renames its 50 numbered backups.
- Retention: the pass lists the directory with a glob, stats each match and deletes by age and by
  the five-per-day limit. It runs on the Logger's own background thread once an hour by default.
- picologging 0.9.3 on CPython 3.11 was seen writing a garbled `%(asctime)s`, `None` for
  `%(threadName)s` and a location one frame off; its times are for that output.
- `--quick` drops the passes over 100,000 files (each prune round creates and deletes 100,000
  files) and uses fewer records and rounds; `--full` runs seven rounds.
"""


def ratio(results, a, b):
    """median(a) / median(b), or None."""
    ra, rb = results.get(a), results.get(b)
    if not ra or not rb or "summary" not in ra or "summary" not in rb:
        return None
    return ra["summary"]["median"] / rb["summary"]["median"]


# The targets: text, the ratio's numerator and denominator (medians), how it
# is compared and the bound. They are measured against what a record cannot
# avoid (the C limit) and against the same library's one thread.
RATIO_TARGETS = [
    ("Logger.info at most 1.5x the C limit (module / C limit)", "record.module", "record.c_limit", "<=", 1.5),
    ("A rejected debug('request %d handled', i) at most 1.5x logging's rejected call (module / logging)",
     "debug_rejected.module", "debug_rejected.logging", "<=", 1.5),
    ("8 threads, both outputs files: at least 0.9 of one thread's total throughput",
     "threads8.module", "threads1.module", ">=", 0.9),
    ("8 threads, console on a pipe: at least 0.9 of one thread's total throughput",
     "threads_pipe8.module", "threads_pipe1.module", ">=", 0.9),
]
# Earlier rounds' goals, kept as reports: the ratios to logging move with the
# machine (how fast its interpreter is against its system calls).
RATIO_REPORTS = [
    ("Logging by hand / Logger.info (once needed >= 8)", "record.logging", "record.module", ">=", 8.0),
    ("Floor / Logger.info (once needed >= 0.5)", "record.floor", "record.module", ">=", 0.5),
    ("Admitted INFO / rejected DEBUG (once needed >= 3)", "info_at_info.module", "debug_rejected.module", ">=", 3.0),
    ("Structlog / log_structured (once needed >= 1)", "structured.structlog", "structured.module", ">=", 1.0),
    ("Logger.info / the C limit and the console's kind check (the same bound, for comparison)",
     "record.module", "record.c_limit_checked", "<=", 1.5),
]
# Per-record instruction counts (--instructions): case, bound.
INSTRUCTION_TARGETS = [
    ("User-space instructions per admitted record (Logger.info) at most 6,000", "record.module", 6000),
    ("log_structured at most 20,000 instructions per record", "structured.module", 20000),
]


def targets(results, table=RATIO_TARGETS):
    return [(text, ratio(results, a, b), op, bound) for text, a, b, op, bound in table]


def _target_rows(rows):
    lines = ["| Target | Value | Needed | Result |", "|---|---:|---:|---|"]
    for text, value, op, bound in rows:
        if value is None:
            lines.append(f"| {text} | n/a | {op} {bound:g} | NOT RUN |")
        else:
            met = value <= bound if op == "<=" else value >= bound
            shown = f"{value:,.0f}" if abs(value) >= 100 else f"{value:.2f}"
            lines.append(f"| {text} | {shown} | {op} {bound:g} | {'PASS' if met else 'MISS'} |")
    return lines


def render_instructions(results, cases, n):
    lines = [f"\n## User-space instructions per record under callgrind: (Ir of {n:,} records - Ir of 0) / {n:,}\n"]
    lines.append("| Case | Instructions/record | Ir, N records | Ir, no record | vs loggerModule |")
    lines.append("|---|---:|---:|---:|---:|")
    for case in cases:
        res = results.get(case.name, {})
        title = f"{case.name} ({case.label})"
        if "skipped" in res:
            lines.append(f"| {title} | skipped: {res['skipped']} | | | |")
            continue
        base = results.get(case.name.split(".")[0] + ".module", {}).get("per_record")
        rel = "" if case.lib == "module" or not base else f"{res['per_record'] / base:.2f}x"
        lines.append(f"| {title} | {res['per_record']:,.0f} | {res['ir_n']:,} | {res['ir_0']:,} | {rel} |")
    module = results.get("record.module", {}).get("per_record")
    limit = results.get("record.c_limit", {}).get("per_record")
    if module and limit:
        lines.append(f"\nloggerModule / C limit, instructions: {module / limit:.2f}x")
    lines.append("\n## Instruction targets\n")
    rows = [(text, results.get(name, {}).get("per_record"), "<=", bound) for text, name, bound in INSTRUCTION_TARGETS]
    lines += _target_rows(rows)
    return "\n".join(lines)


def render_text(results, cases, meta):
    lines = []
    by_group = {}
    for case in cases:
        by_group.setdefault(case.group, []).append(case)
    for group, members in by_group.items():
        lines.append(f"\n## {GROUP_TITLES[group]}\n")
        if group == "memory":
            lines.append("| Library | Records | RSS (MB) | Peak RSS (MB) | Allocated blocks |")
            lines.append("|---|---:|---:|---:|---:|")
            for case in members:
                res = results.get(case.name, {})
                if "skipped" in res:
                    lines.append(f"| {case.label} | skipped: {res['skipped']} | | | |")
                    continue
                for mark, cp in res.get("checkpoints", {}).items():
                    rss = "n/a" if cp["rss_mb"] is None else f"{cp['rss_mb']:.1f}"
                    peak = "n/a" if cp["peak_rss_mb"] is None else f"{cp['peak_rss_mb']:.1f}"
                    lines.append(f"| {case.label} | {int(mark):,} | {rss} | {peak} | {cp['blocks']:,} |")
            continue
        lines.append("| Case | Median | Min | Max | Unit | Rounds | vs loggerModule |")
        lines.append("|---|---:|---:|---:|---|---:|---:|")
        for case in members:
            res = results.get(case.name, {})
            if "skipped" in res:
                lines.append(f"| {case.label} | skipped: {res['skipped']} | | | | | |")
                continue
            if "summary" not in res:
                continue
            s, unit = res["summary"], res["unit"]
            rel = ""
            if group in ("threads", "threads_pipe"):
                base = f"{group}1.{case.lib}"
                rel_ratio = ratio(results, case.name, base)
                rel = "" if rel_ratio is None else f"{rel_ratio:.2f} of 1 thread"
            elif case.lib != "module":
                rel_ratio = ratio(results, case.name, case.name.split(".")[0] + ".module")
                rel = "" if rel_ratio is None else f"{rel_ratio:.2f}x"
            extra = ""
            if "extras" in res:
                extra = " (" + "; ".join(f"{k}: {v}" for k, v in res["extras"].items()) + ")"
            lines.append(
                f"| {case.label}{extra} | {fmt_value(s['median'], unit)} | {fmt_value(s['min'], unit)} |"
                f" {fmt_value(s['max'], unit)} | {unit} | {s['n']} | {rel} |"
            )
        if group == "record" and (limit := ratio(results, "record.module", "record.c_limit")):
            lines.append(f"\nloggerModule / C limit: {limit:.2f}x (target: at most 1.5x)")
        if group in GROUP_NOTES:
            lines.append(f"\n{GROUP_NOTES[group]}")
    lines.append("\n## Targets (ratios of medians from this run)\n")
    lines += _target_rows(targets(results))
    lines.append("\n## Reports: the ratios to logging and the floor, not goals\n")
    lines += _target_rows(targets(results, RATIO_REPORTS))
    return "\n".join(lines)


def render_markdown(results, cases, meta):
    head = ["# Benchmarks", ""]
    head.append(f"Command: `{meta['command']}`  ")
    head.append(f"Date: {meta['date']}, total run time {meta['elapsed_s']:.0f} s  ")
    for key, title in (("cpu", "CPU"), ("cores", "Cores"), ("python", "Python"), ("os", "OS"),
                       ("module", "Module"), ("peers", "Peers")):
        head.append(f"{title}: {meta['machine'][key]}  ")
    head.append("")
    head.append(
        "Each case runs in a fresh interpreter per round; rounds are interleaved in a shuffled order."
        " Median, minimum and maximum are over the rounds; ratios are of medians from this run"
        " (in the last column, the peer's median over loggerModule's in the same set-up: above 1 means"
        " the peer costs more; for threads, the share of the same library's one-thread throughput)."
    )
    head.append("")
    if TARGETS_PAGE.exists():
        head.append(TARGETS_PAGE.read_text(encoding="utf-8").rstrip())
        head.append("")
        head.append("## This run")
        head.append("")
    head.append("![benchmark chart](bench.png)")
    return "\n".join(head) + "\n" + render_text(results, cases, meta) + "\n" + NOTES
