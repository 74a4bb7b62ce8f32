"""The rsyslog configuration of docs/shipping.md, run as written: a shipper
follows a Logger's and a StructuredLogger's files through many rollovers and
forwards them over TCP to a collector on loopback."""

import json
import sys

import pytest

from conftest import require_extra
from reliability_support import DETAILED, Tally, keys, log_lines, message
import shipping_support
from shipping_support import Shipped, ship

pytestmark = pytest.mark.extras


@pytest.fixture(autouse=True)
def rsyslog():
    require_extra(shipping_support.RSYSLOGD and sys.platform.startswith("linux"), "rsyslogd")


def written(logdir, records):
    """The log directory itself, checked like the collector."""
    app = Tally(log_lines(logdir, "app_"), DETAILED)
    return app.problems(keys(1, records))


def test_rename_rollovers_arrive_exactly_once_and_whole(tmp_path):
    shipped = ship(tmp_path, "rename", records=3000)
    assert shipped.backups >= 10
    assert written(tmp_path / "logs", 3000) == {}
    assert shipped.problems() == {}


def test_copy_and_truncate_rollovers_arrive_exactly_once_and_whole(tmp_path):
    # Renames refused: every rollover copies the file and empties it in
    # place. The writer lets each file be emptied only once the shipper has
    # read it to its end; then nothing may be lost, repeated or torn. (At
    # full speed the unread tail of each file is lost, and a line the
    # shipper met half written can arrive glued to the next file's first
    # line: shipping_support.py measures both.)
    shipped = ship(tmp_path, "copy", records=3000)
    assert shipped.backups >= 10
    assert written(tmp_path / "logs", 3000) == {}
    assert shipped.problems() == {}, json.dumps(shipped.figures())


def test_without_the_backup_filter_backups_are_shipped_again(tmp_path):
    # The configuration minus its filter line, as a first-time user writes
    # it: the checker has to see the repeats. Copy-and-truncate rollovers
    # make every backup a new file, which the shipper reads from its first
    # line; a renamed file it sometimes knows again and does not re-read.
    shipped = ship(tmp_path, "copy", records=1500, backup_filter=False)
    report = shipped.problems()
    assert "duplicated" in report["app"], report
    assert shipped.figures()["app"]["repeated"] > 0


def test_checker_reports_every_kind_of_fault(tmp_path):
    host = tmp_path / "central" / "host"
    host.mkdir(parents=True)
    line = "[2026-01-02 03:04:05,678] [MainThread] [INFO] [w.py:main:1] {}"
    app = [line.format(message(0, n)) for n in (0, 1, 1, 3)] + [line.format(message(0, 4))[:-3]]
    (host / "app.log").write_text("\n".join(app) + "\n", encoding="utf-8")
    events = [
        json.dumps({"event": "order", "level": "INFO", "writer": 1, "number": 0, "pad": "", "text": "주문 저장"},
                   ensure_ascii=False),
        json.dumps({"event": "order", "level": "INFO", "writer": 1, "number": 0, "pad": "", "text": "주문 저장"},
                   ensure_ascii=False),
        '{"event": "order", "level": "INFO", "writer": 1, "num',
    ]
    (host / "events.json").write_text("\n".join(events) + "\n", encoding="utf-8")
    report = Shipped(tmp_path / "central", records=5).problems()
    assert report["app"]["missing"] == [(0, 2), (0, 4)]
    assert report["app"]["duplicated"] == [(0, 1)]
    assert len(report["app"]["malformed"]) == 1
    assert report["events"]["duplicated"] == [(1, 0)]
    assert len(report["events"]["malformed"]) == 1
    assert Shipped(tmp_path / "central", records=4).problems()["app"].keys() == {"missing", "duplicated", "malformed"}
