"""Windows sharing rules, simulated: a file that is open (by one of our
handlers, or by "another process") can be neither renamed nor deleted.
Rollovers then fall back to copy-and-truncate and lose nothing; pruning and
the retention sweep skip what they cannot delete."""

import logging
import os
import pathlib
import time

import pytest

from logger_support import TrackedLogger
from reliability_support import DETAILED, Tally, keys, log_lines, message, run_writers_together


class Sharing:
    def __init__(self):
        self.held = set()  # held open by another process
        self.refused = []

    def is_open(self, path):
        path = os.path.abspath(path)
        if path in self.held:
            return True
        for ref in list(logging._handlerList):
            handler = ref()
            stream = getattr(handler, "stream", None)
            name = getattr(handler, "baseFilename", None)
            if name and stream is not None and not stream.closed and os.path.abspath(name) == path:
                return True
        return False

    def refuse(self, operation, *paths):
        for path in paths:
            if self.is_open(path):
                self.refused.append((operation, os.path.basename(path)))
                raise PermissionError(
                    13, "The process cannot access the file because it is being used by another process",
                    str(path),
                )


@pytest.fixture
def sharing(monkeypatch):
    rules = Sharing()
    real_rename, real_remove, real_unlink = os.rename, os.remove, pathlib.Path.unlink

    def rename(src, dst, *args, **kwargs):
        rules.refuse("rename", src, dst)
        return real_rename(src, dst, *args, **kwargs)

    def remove(path, *args, **kwargs):
        rules.refuse("remove", path)
        return real_remove(path, *args, **kwargs)

    def unlink(self, *args, **kwargs):
        rules.refuse("unlink", self)
        return real_unlink(self, *args, **kwargs)

    monkeypatch.setattr(os, "rename", rename)
    monkeypatch.setattr(os, "remove", remove)
    monkeypatch.setattr(os, "unlink", remove)
    monkeypatch.setattr(pathlib.Path, "unlink", unlink)
    return rules


def test_rollovers_copy_and_truncate_a_file_held_open_elsewhere(make_logger, sharing):
    lg = make_logger(cls=TrackedLogger)
    # The retention pass at start keeps five files a day: run late, after
    # the writers' first rollovers, it would delete the oldest backups.
    assert lg.first_pass.wait(10)
    lg.file_handler.maxBytes = 4096
    lg.file_handler.backupCount = 10**6
    sharing.held.add(os.path.abspath(lg.actual_log_file))  # another process keeps it open
    threads, per_thread = 4, 2000
    def write(t):
        for i in range(per_thread):
            lg.info(message(t, i))

    run_writers_together(threads, write)

    renames = [r for r in sharing.refused if r[0] == "rename"]
    assert len(renames) > 50  # every rollover had to copy
    logs = lg.actual_log_file.parent
    assert len(os.listdir(logs)) == len(renames) + 1
    expected = keys(threads, per_thread)
    assert Tally(log_lines(logs, "app_"), DETAILED).problems(expected) == {}


def test_pruning_skips_a_backup_it_cannot_delete(make_logger, sharing):
    lg = make_logger(cls=TrackedLogger)
    assert lg.first_pass.wait(10)  # the retention pass at start is over
    handler = lg.file_handler
    handler.backupCount = 2
    logs = lg.actual_log_file.parent
    stem = lg.actual_log_file.stem
    for n in range(5):
        backup = logs / f"{stem}_20250101_00000{n}.log"
        backup.write_text(f"backup {n}\n")
        os.utime(backup, (1_700_000_000 + n, 1_700_000_000 + n))
    sharing.held.add(os.path.abspath(logs / f"{stem}_20250101_000000.log"))  # the oldest
    handler.maxBytes = 0
    lg.info(message(0, 0))  # rolls over, then prunes
    left = sorted(os.listdir(logs))
    assert f"{stem}_20250101_000000.log" in left  # refused, kept
    assert f"{stem}_20250101_000001.log" not in left and f"{stem}_20250101_000002.log" not in left
    assert ("remove", f"{stem}_20250101_000000.log") in sharing.refused


def test_sweep_skips_what_it_cannot_delete(make_logger, sharing, monkeypatch):
    lg = make_logger(cls=TrackedLogger, max_days=3)
    assert lg.first_pass.wait(10)
    logs = lg.actual_log_file.parent
    for n in range(3):
        lg.info(message(0, n))
    old = time.time() - 10 * 86400
    other = logs / "app_99999999.log"  # another process's active file, held open
    other.write_text("other\n")
    sharing.held.add(os.path.abspath(other))
    aged = [logs / f"app_1_2025010{n}_000000.log" for n in range(3)]
    for path in [other, *aged, lg.actual_log_file]:
        path.touch()
        os.utime(path, (old, old))
    fresh = [logs / f"app_2_{n}.log" for n in range(8)]
    for n, path in enumerate(fresh):
        path.write_text("fresh\n")
        stamp = time.time() - 100 + n
        os.utime(path, (stamp, stamp))

    with monkeypatch.context() as m:
        m.setattr(os, "name", "nt")  # no process check: the platform refuses instead
        lg.force_cleanup()

    left = set(os.listdir(logs))
    assert {other.name, lg.actual_log_file.name} <= left  # refused, kept
    assert ("unlink", other.name) in sharing.refused
    assert not any(path.name in left for path in aged)
    assert sorted(p.name for p in fresh if p.name in left) == sorted(p.name for p in fresh[-5:])
    lg.info(message(0, 3))
    assert Tally(log_lines(logs, lg.actual_log_file.name), DETAILED).problems(keys(1, 4)) == {}
