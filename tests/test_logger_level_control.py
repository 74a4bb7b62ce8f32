import logging
import os
from pathlib import Path

import pytest



def messages(records):
    return [r.getMessage() for r in records]


def test_set_gui_logger(captured):
    logger, records = captured()
    callback = lambda text: None  # noqa: E731
    logger.set_gui_logger(callback)
    assert logger.gui_logger is callback and logger.gui_log_level == logging.INFO
    logger.set_gui_logger(callback, logging.ERROR)
    assert logger.gui_log_level == logging.ERROR
    logger.set_gui_logger(None)
    assert logger.gui_logger is None and logger.gui_log_level == logging.ERROR
    assert records == []  # no confirmation


@pytest.mark.parametrize("callback", ["nope", 0, False, [print]])
def test_set_gui_logger_refuses_what_cannot_be_called(captured, callback):
    logger, records = captured()
    kept = logger.gui_logger = print
    with pytest.raises(TypeError) as raised:
        logger.set_gui_logger(callback, logging.ERROR)
    assert str(raised.value) == f"gui_logger must be a callable or None, not {type(callback).__name__}"
    assert logger.gui_logger is kept and logger.gui_log_level == logging.INFO  # nothing changed


def test_confirmations_byte_for_byte(make_logger):
    lines = []
    logger = make_logger(gui_logger=lines.append)
    logger.set_gui_log_level(logging.WARNING)
    logger.set_file_log_level(15)
    logger.set_file_log_level(logging.DEBUG)
    text = logger.actual_log_file.read_bytes().decode("utf-8")
    got = [line.split("] ", 4)[-1] for line in text.splitlines()]
    assert got == [
        "콜백 로그 레벨이 WARNING로 변경되었습니다",
        "파일 로그 레벨이 Level 15로 변경되었습니다",
        "파일 로그 레벨이 DEBUG로 변경되었습니다",
    ]
    assert all("[INFO]" in line for line in text.splitlines())
    assert lines == []  # confirmations never reach the callback


def test_raised_file_level_suppresses_output_and_its_own_confirmation(make_logger, capsys):
    lines = []
    logger = make_logger(gui_logger=lines.append)
    capsys.readouterr()
    logger.set_file_log_level(logging.WARNING)
    logger.info("hidden")
    assert capsys.readouterr().err == ""
    assert logger.actual_log_file.read_text(encoding="utf-8") == ""
    assert [line.split("] ", 1)[1] for line in lines] == ["hidden"]
    assert logger.get_log_levels() == {
        "file_level": "WARNING", "gui_level": "INFO", "logger_level": "WARNING"}


def test_lowered_file_level_reaches_the_own_handlers(make_logger, capsys, tmp_path):
    logger = make_logger(file_log_level=logging.WARNING)
    app_stream = logging.StreamHandler()
    app_stream.setLevel(logging.ERROR)
    app_file = logging.FileHandler(tmp_path / "app_extra.txt", encoding="utf-8")
    app_file.setLevel(logging.ERROR)
    logger.logger.addHandler(app_stream)
    logger.logger.addHandler(app_file)
    try:
        logger.set_file_log_level(logging.DEBUG)
        console, own_file = logger.logger.handlers[:2]
        assert (console.level, own_file.level) == (logging.DEBUG, logging.DEBUG)
        assert app_file.level == logging.DEBUG  # a FileHandler follows, as always
        assert app_stream.level == logging.ERROR  # the application's own stays
        capsys.readouterr()
        logger.debug("now visible")
        assert "now visible" in capsys.readouterr().err
        assert "now visible" in logger.actual_log_file.read_text(encoding="utf-8")
    finally:
        app_file.close()


def test_replaced_logger_leaves_the_new_handlers_alone(make_logger):
    first = make_logger(logger_name="shared_level", file_log_level=logging.INFO)
    second = make_logger(logger_name="shared_level", file_log_level=logging.INFO)
    first.set_file_log_level(logging.DEBUG)
    assert [h.level for h in second.logger.handlers] == [logging.INFO, logging.INFO]
    assert first.file_handler.level == logging.INFO


@pytest.mark.parametrize("method", ["set_file_log_level", "set_gui_log_level", "set_gui_logger"])
@pytest.mark.parametrize(
    "level, error, text",
    [("NOPE", ValueError, "Unknown level: 'NOPE'"), (1.5, TypeError, "Level not an integer or a valid string: 1.5")],
)
def test_unusable_level_raises_at_the_call_and_changes_nothing(make_logger, method, level, error, text):
    logger = make_logger()
    args = (None, level) if method == "set_gui_logger" else (level,)
    with pytest.raises(error, match=text):
        getattr(logger, method)(*args)
    assert (logger.file_log_level, logger.gui_log_level) == (logging.DEBUG, logging.INFO)
    logger.info("later records log as before")


@pytest.mark.parametrize("method, attribute", [("set_file_log_level", "file_log_level"),
                                               ("set_gui_log_level", "gui_log_level")])
def test_level_name_is_converted_at_the_call(make_logger, method, attribute):
    logger = make_logger()
    getattr(logger, method)("WARNING")
    assert getattr(logger, attribute) == logging.WARNING
    logger.warning("still logs")


def test_get_log_levels_shows_the_named_loggers_own_level(make_logger):
    logger = make_logger(file_log_level=logging.ERROR, gui_log_level=15)
    logger.logger.setLevel(logging.NOTSET)
    assert list(logger.get_log_levels().items()) == [
        ("file_level", "ERROR"), ("gui_level", "Level 15"), ("logger_level", "NOTSET")]


# ---- get_log_info ------------------------------------------------------------------


def write(path, size):
    path.write_bytes(b"x" * size)


def test_log_info_counts_by_pattern(make_logger, tmp_path):
    logger = make_logger(log_file="logs/app.log")
    logs = tmp_path / "logs"
    write(logs / "app.log", 1000)
    write(logs / "app_1_20250101_000000.log", 1048576)
    write(logs / "app_other.log", 24)
    for name in ("app.log.1", "my_app.log", "app.txt"):
        write(logs / name, 10)
    info = logger.get_log_info()
    assert list(info) == ["log_dir", "total_files", "total_size_mb", "max_days", "files"]
    own = logger.actual_log_file.name
    assert sorted(info["files"]) == sorted(
        ["app.log", "app_1_20250101_000000.log", "app_other.log", own])
    assert info["files"] == [p.name for p in logs.glob("app*.log")]
    assert info["total_files"] == 4
    size = 1000 + 1048576 + 24 + logger.actual_log_file.stat().st_size
    assert info["total_size_mb"] == size / 1048576
    assert info["log_dir"] == "logs" and info["max_days"] == 3


def test_log_info_of_an_empty_or_missing_directory(make_logger, tmp_path):
    logger = make_logger(log_file="logs/other.log")
    logger.log_base_name, logger.max_days = "app", [7]  # read as it is, whatever it is
    assert logger.get_log_info() == {
        "log_dir": "logs", "total_files": 0, "total_size_mb": 0.0, "max_days": [7], "files": []}
    logger.log_dir = Path("missing")
    info = logger.get_log_info()
    assert (info["total_files"], info["total_size_mb"], info["files"]) == (0, 0.0, [])
    assert type(info["total_size_mb"]) is float


def test_log_info_with_a_vanished_file(make_logger, tmp_path):
    logger = make_logger()

    class Listing(type(Path())):
        def glob(self, pattern):
            yield self / "app_gone.log"  # listed, then gone before stat()

    logger.log_dir = Listing("logs")
    assert logger.get_log_info() == {"error": "로그 정보 조회 실패"}


def test_log_info_exact_sizes(make_logger, tmp_path):
    logger = make_logger(log_file="logs/other.log")
    logger.log_base_name = "app"
    write(tmp_path / "logs" / "app_a.log", 1048576)
    assert logger.get_log_info()["total_size_mb"] == 1.0
    (tmp_path / "logs" / "app_a.log").write_bytes(b"y" * 1000)
    assert logger.get_log_info()["total_size_mb"] == 1000 / 1048576
