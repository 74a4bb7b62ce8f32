"""A log directory shared with other users and processes: entries planted at
the names the handler uses, other users' files named like backups, private
rollover names left by a killed process, names too long for the file
system, and a directory removed under the handler."""

import datetime as dt
import io
import os
import pickle
import shutil
import stat
import subprocess
import sys
import tempfile
import traceback
import warnings

import pytest

import loggerModule
from logger_support import TrackedLogger

from conftest import STAMP, log, read

VICTIM = 41_001  # the user whose process logs
ATTACKER = 41_002  # another user of the shared directory

posix_only = pytest.mark.skipif(os.name == "nt", reason="POSIX file ownership and permissions")
two_users = pytest.mark.skipif(
    os.name == "nt" or not hasattr(os, "geteuid") or os.geteuid() != 0,
    reason="needs root, to run parts of the test as two other users",
)


def as_user(uid, body):
    """Runs body() in a forked child with uid and gid `uid` and no
    supplementary groups; returns what body returned."""
    reader, writer = os.pipe()
    with warnings.catch_warnings():
        # The child runs only `body` and ends with os._exit, whatever other
        # threads of the test process hold.
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        code = 1
        try:
            os.close(reader)
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            result = body()
            with os.fdopen(writer, "wb") as out:
                pickle.dump(result, out)
            code = 0
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(code)
    os.close(writer)
    with os.fdopen(reader, "rb") as inp:
        data = inp.read()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, "the child failed (traceback above)"
    return pickle.loads(data)


def captured_stderr(body):
    """body() with sys.stderr captured; returns what was written there."""
    saved = sys.stderr
    sys.stderr = io.StringIO()
    try:
        body()
        return sys.stderr.getvalue()
    finally:
        sys.stderr = saved


@pytest.fixture
def shared_dir():
    """A world-writable sticky directory, like the system's temporary one,
    and a private directory of the victim outside it."""
    shared = tempfile.mkdtemp(prefix="lm-shared-")
    home = tempfile.mkdtemp(prefix="lm-home-")
    os.chmod(shared, 0o1777)
    os.chown(home, VICTIM, VICTIM)
    yield shared, home
    shutil.rmtree(shared)
    shutil.rmtree(home)


def victim_file(home, text="precious\n"):
    path = os.path.join(home, "diary.txt")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chown(path, VICTIM, VICTIM)
    os.chmod(path, 0o600)
    return path


def files_holding(directory, text):
    found = []
    for name in os.listdir(directory):
        path = os.path.join(directory, name)
        if os.path.isfile(path) and not os.path.islink(path) and text in read(path):
            found.append(name)
    return found


# ---- links planted at the handler's names ----------------------------------------


@two_users
def test_a_link_planted_at_the_active_name_is_never_copied_or_emptied(make_handler, shared_dir):
    shared, home = shared_dir
    diary = victim_file(home)
    active = os.path.join(shared, "app_1.log")
    as_user(ATTACKER, lambda: os.symlink(diary, active))

    def victim():
        def body():
            handler = make_handler(active, maxBytes=1)
            for msg in ("r1", "r2", "r3"):
                log(handler, msg)
            handler.close()

        return captured_stderr(body)

    err = as_user(VICTIM, victim)
    # The first open followed the link, as logging's own file handlers do;
    # the rollover neither copied the victim's file into the shared
    # directory nor emptied it, and said so.
    assert read(diary) == "precious\nr1\nr2\nr3\n"
    assert files_holding(shared, "precious") == []
    lines = err.splitlines()
    assert len(lines) == 1 and lines[0].startswith("[Logger] 롤오버 실패: "), err


@posix_only
@pytest.mark.parametrize("forced_by", ["sharing violation", "directory at the private name"])
def test_a_link_appearing_at_a_backup_name_is_never_written_through(make_handler, tmp_path, frozen_clock, monkeypatch,
                                                                    request, forced_by):
    outside = tmp_path / "outside"
    outside.mkdir()
    targets = []

    def target():
        path = outside / f"target{len(targets)}"
        path.write_text("theirs\n")
        path.chmod(0o600)
        targets.append(path)
        return path

    logs = tmp_path / "logs"
    logs.mkdir()
    # One link is there before the rollover, and another appears at each name
    # right after the handler has found it free.
    os.symlink(target(), logs / f"app_1_{STAMP}.log")
    real_lexists = os.path.lexists

    def lexists(path):
        taken = real_lexists(path)
        if not taken and os.path.basename(path).startswith("app_1_"):
            os.symlink(target(), path)
        return taken

    monkeypatch.setattr(os.path, "lexists", lexists)
    handler = make_handler(logs / "app_1.log", maxBytes=1)
    if forced_by == "sharing violation":
        request.getfixturevalue("sharing_violation").add(handler.baseFilename)
    else:
        (logs / f"app_1.log.{os.getpid()}.rollover").mkdir()
    log(handler, "old")
    log(handler, "new")
    handler.close()
    for path in targets:
        assert read(path) == "theirs\n" and stat.S_IMODE(path.stat().st_mode) == 0o600
    assert files_holding(logs, "old") != [] and read(logs / "app_1.log") == "new\n"


# ---- other users' files named like backups -------------------------------------------


@two_users
def test_pruning_counts_only_this_users_backups(make_handler, shared_dir, frozen_clock):
    shared, _ = shared_dir
    future = dt.datetime(2999, 1, 1).timestamp()

    def plant_baits():
        for i in range(10):
            path = os.path.join(shared, f"app_1_29990101_{i:06d}.log")
            with open(path, "w") as f:
                f.write("bait\n")
            os.utime(path, (future + i, future + i))

    as_user(ATTACKER, plant_baits)
    baits = sorted(os.listdir(shared))
    handler = make_handler(os.path.join(shared, "app_1.log"), maxBytes=1, backupCount=3)
    for i in range(6):
        log(handler, f"r{i}")
    handler.close()
    left = sorted(os.listdir(shared))
    ours = [name for name in left if name not in baits and name != "app_1.log"]
    # Three of this user's backups stay (which three follows their
    # modification times, which may tie); the baits count for nothing.
    texts = [read(os.path.join(shared, name)) for name in ours]
    assert len(texts) == 3 and set(texts) <= {f"r{i}\n" for i in range(5)}
    assert set(baits) <= set(left)


@posix_only
def test_a_backup_that_cannot_be_removed_is_reported_once_per_rollover(make_handler, tmp_path, frozen_clock, capsys):
    for i in range(2):
        (tmp_path / f"app_1_20240101_00000{i}.log").mkdir()  # ours, but not removable
        os.utime(tmp_path / f"app_1_20240101_00000{i}.log", (1_600_000_000, 1_600_000_000))
    handler = make_handler(tmp_path / "app_1.log", maxBytes=1, backupCount=2)
    log(handler, "a")
    log(handler, "b")  # prunes one of the two
    log(handler, "c")  # prunes both
    handler.close()
    lines = capsys.readouterr().err.splitlines()
    assert len(lines) == 2, lines  # two rollovers, one line each
    for line in lines:
        assert line.startswith("[Logger] 백업 파일 삭제 실패: ") and "app_1_20240101_00000" in line
    assert lines[1].endswith(" (외 1개)")
    assert read(tmp_path / f"app_1_{STAMP}.log") == "a\n" and read(tmp_path / f"app_1_{STAMP}_1.log") == "b\n"


# ---- private rollover names ------------------------------------------------------------


def dead_pid():
    """The id of a process that has ended (and been reaped)."""
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


@posix_only
def test_retention_during_a_rollover_spares_the_private_name(make_logger, tmp_path, monkeypatch, capsys):
    logger = make_logger(cls=TrackedLogger, log_file="logs/app.log", max_days=0)
    assert logger.first_pass.wait(10)
    handler = logger.file_handler
    handler.maxBytes = 1
    real_link = os.link
    sweeps = []

    def link(src, dst, *args, **kwargs):
        if src.endswith(".rollover"):
            logger.force_cleanup()  # retention sweeps between the rename and the link
            sweeps.append(src)
        return real_link(src, dst, *args, **kwargs)

    monkeypatch.setattr(os, "link", link)
    logger.info("first")
    logger.info("second")
    monkeypatch.undo()
    assert sweeps, "the rollover went by its private name"
    assert "롤오버 실패" not in capsys.readouterr().err
    texts = [read(tmp_path / "logs" / name) for name in os.listdir(tmp_path / "logs")]
    assert sum(text.count("first") for text in texts) == 1


@posix_only
def test_a_link_made_but_not_unlinked_reports_nothing_and_is_not_repeated(make_handler, tmp_path, frozen_clock,
                                                                           monkeypatch, capsys):
    real_unlink = os.unlink
    fail = [True]

    def unlink(path, *args, **kwargs):
        if fail[0] and os.fspath(path).endswith(".rollover"):
            raise PermissionError(13, "denied", path)
        return real_unlink(path, *args, **kwargs)

    monkeypatch.setattr(os, "unlink", unlink)
    monkeypatch.setattr(os, "remove", unlink)
    handler = make_handler(tmp_path / "app_1.log", maxBytes=1)
    log(handler, "a")
    log(handler, "b")
    assert capsys.readouterr().err == ""
    fail[0] = False
    log(handler, "c")  # the next rollover clears the leftover name without copying it again
    handler.close()
    texts = sorted(read(tmp_path / name) for name in os.listdir(tmp_path))
    assert texts == ["a\n", "b\n", "c\n"]


def plant_private_name(directory, pid, lines, mtime=1_700_000_000):
    path = directory / f"app_{pid}.log.{pid}.rollover"
    path.write_text("".join(f"{line}\n" for line in lines))
    os.utime(path, (mtime, mtime))
    return path


@posix_only
def test_a_dead_processs_private_name_is_given_back_at_a_rollover(make_handler, tmp_path, frozen_clock):
    pid = dead_pid()
    left = plant_private_name(tmp_path, pid, ["lost1", "lost2"])
    live = plant_private_name(tmp_path, os.getppid(), ["live"])  # a running process's
    handler = make_handler(tmp_path / "app_1.log", maxBytes=1)
    log(handler, "a")
    log(handler, "b")
    handler.close()
    stamp = dt.datetime.fromtimestamp(1_700_000_000).strftime("%Y%m%d_%H%M%S")
    assert not left.exists() and live.exists()
    assert read(tmp_path / f"app_{pid}_{stamp}.log") == "lost1\nlost2\n"


@posix_only
def test_a_dead_processs_private_name_is_given_back_at_the_start_of_a_logger(make_logger, tmp_path):
    logs = tmp_path / "logs"
    logs.mkdir()
    pid = dead_pid()
    left = plant_private_name(logs, pid, ["lost"], mtime=dt.datetime.now().timestamp())
    logger = make_logger(cls=TrackedLogger, log_file="logs/app.log")
    assert logger.first_pass.wait(10)
    assert not left.exists()
    backups = [name for name in os.listdir(logs) if name.startswith(f"app_{pid}_")]
    assert [read(logs / name) for name in backups] == ["lost\n"]


# ---- long names, open failures, a directory removed -------------------------------------


@pytest.mark.parametrize("stem_length", [236, 250])
def test_backup_names_too_long_are_shortened_and_rotation_goes_on(make_handler, tmp_path, frozen_clock, capsys,
                                                                  stem_length):
    stem = "s" * (stem_length - len("_1234")) + "_1234"
    handler = make_handler(tmp_path / f"{stem}.log", maxBytes=1, backupCount=2)
    for msg in ("a", "b", "c", "d"):
        log(handler, msg)
    handler.close()
    assert capsys.readouterr().err == ""
    backups = sorted(name for name in os.listdir(tmp_path) if name != f"{stem}.log")
    assert [read(tmp_path / name) for name in backups] == ["b\n", "c\n"]  # pruned to two
    for name in backups:
        assert len(os.fsencode(name)) <= 255 and name.startswith("sss")
        assert f"_1234_{STAMP}" in name
    assert read(tmp_path / f"{stem}.log") == "d\n"


def test_retention_finds_the_shortened_backups(make_logger, tmp_path):
    base = "b" * 240
    logger = make_logger(cls=TrackedLogger, log_file=f"logs/{base}.log", max_days=3)
    assert logger.first_pass.wait(10)
    logger.file_handler.maxBytes = 1
    logger.info("first")
    logger.info("second")
    logs = tmp_path / "logs"
    backups = [p for p in logs.iterdir() if p.name != os.path.basename(logger.file_handler.baseFilename)]
    assert len(backups) == 1 and len(os.fsencode(backups[0].name)) <= 255
    old = dt.datetime.now().timestamp() - 86400 * 10
    os.utime(backups[0], (old, old))
    logger.force_cleanup()
    assert not backups[0].exists()


def test_an_open_failure_is_reported_once_per_streak(make_handler, tmp_path, capsys):
    target = tmp_path / "app.log"
    target.mkdir()  # a directory where the file should be
    handler = make_handler(target)
    log(handler, "lost1")
    log(handler, "lost2")
    lines = capsys.readouterr().err.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"[Logger] 파일 열기 실패: {target}, 오류: ")
    target.rmdir()
    log(handler, "kept")  # every record tries again; this open works and ends the streak
    handler.close()
    target.unlink()
    target.mkdir()
    log(handler, "lost3")
    log(handler, "lost4")
    lines = capsys.readouterr().err.splitlines()
    assert len(lines) == 1 and lines[0].startswith("[Logger] 파일 열기 실패: ")
    handler.close()


@posix_only
def test_a_directory_removed_during_a_rollover_is_made_again_at_once(make_handler, tmp_path, frozen_clock, monkeypatch,
                                                                    capsys):
    logs = tmp_path / "logs"
    handler = make_handler(logs / "app_1.log", maxBytes=4)
    real_link = os.link
    removed = []

    def link(src, dst, *args, **kwargs):
        if not removed:
            removed.append(src)
            shutil.rmtree(logs)
        return real_link(src, dst, *args, **kwargs)

    monkeypatch.setattr(os, "link", link)
    log(handler, "gone")
    log(handler, "r1")  # the rollover that finds its directory gone
    log(handler, "r2")
    log(handler, "r3")  # the next rollover is not held back
    handler.close()
    assert removed and capsys.readouterr().err == ""
    assert read(logs / "app_1.log") == "r3\n"
    assert read(logs / f"app_1_{STAMP}.log") == "r1\nr2\n"


@posix_only
def test_records_of_a_process_killed_mid_rollover_are_in_a_backup_after_the_next_start(make_logger, tmp_path):
    from conftest import run_python

    proc = run_python(
        """
        import os, signal
        import loggerModule
        log = loggerModule.Logger(logger_name="killed", log_file="logs/app.log", cleanup_interval=10**6)
        log.file_handler.maxBytes = 1
        real_link = os.link
        def link(src, dst, *args, **kwargs):
            if src.endswith(".rollover"):
                os.kill(os.getpid(), signal.SIGKILL)  # between the rename and the link
            return real_link(src, dst, *args, **kwargs)
        os.link = link
        log.info("kept-0")
        log.info("kept-1")
        """,
        cwd=tmp_path,
    )
    assert proc.returncode == -9, proc.stderr
    logs = tmp_path / "logs"
    assert any(name.endswith(".rollover") for name in os.listdir(logs))
    logger = make_logger(cls=TrackedLogger, log_file="logs/app.log")
    assert logger.first_pass.wait(10)
    names = os.listdir(logs)
    assert not any(name.endswith(".rollover") for name in names)
    assert sum(read(logs / name).count("kept-0") for name in names) == 1
