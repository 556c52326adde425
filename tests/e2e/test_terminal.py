"""Standard error on a real pseudo-terminal: the status line is drawn and
taken off so that the final screen holds exactly the log lines, then the
closing summary (a real run), what the configuration lacks (a start-up
failure for want of it) or nothing more (a dry run), and the same run
redirected writes the log alone, byte for byte as before apart from its
times."""

import re
import time
from dataclasses import dataclass

import pytest

from program import MUST_BE_SET, run_program
from servers import unique_name
from terminal import run_on_terminal

STAMP = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
ELAPSED = re.compile(r"^  elapsed: \S+$")


def unstamped(lines):
    return [STAMP.sub("", line, count=1) for line in lines]


def seed(ferretdb, old):
    # A run's worth of keys, one too short, an undecodable order and an open
    # one.
    db = ferretdb.client[old]
    db.keys.insert_many([{"key": f"KEY-{i:05d}", "claims": 2} for i in range(1500)] + [{"key": "K", "claims": 1}])
    db.orders.insert_many(
        [
            {"user": {"discordId": "u1"}, "claims": 4},
            {"user": {"discordId": "u2"}, "claims": "four"},
            {"user": {"discordId": "u2"}, "claims": 1, "filled": {"isFilled": True}},
        ]
    )


SUMMARY = [
    "Summary:",
    "  Keys: 1500 inserted, 0 failed",
    "  Order: 2 inserted, 0 failed",
    "  Customer: 2 inserted, 0 failed",
    "  Bank: 1 inserted, 0 failed",
    "  keys too short to migrate: 1",
    "  undecodable documents: 0 in keys, 1 in orders",
    "  elapsed: ...",
    "  exit status 1: the migration ran, but something failed; see the log above",
]


@dataclass
class TerminalCase:
    name: str
    args: tuple
    configured: bool  # False: MONGO_URL alone, a start-up failure
    status: int
    summary: list  # what follows the log on the terminal; {cwd} is the run's
    phases: tuple  # status line phases that must have been drawn


TERMINAL_CASES = [
    TerminalCase(
        "a run ends with its summary",
        (),
        True,
        1,
        SUMMARY,
        ("reading keys", "migrating keys", "reading orders", "migrating orders", "writing bank records"),
    ),
    TerminalCase(
        "a run with a report says where the report is",
        ("--report", "run.json"),
        True,
        1,
        SUMMARY + ["  the report, with every failure and its document: run.json"],
        ("reading keys", "migrating keys", "reading orders", "migrating orders", "writing bank records"),
    ),
    TerminalCase("a dry run ends with its report", ("--dry-run",), True, 1, [], ("reading keys", "migrating keys")),
    # What is missing follows the abort's report in the log itself.
    TerminalCase("a start-up failure ends as its log does", (), False, 2, [], ()),
]


@pytest.mark.parametrize("case", TERMINAL_CASES, ids=lambda c: c.name)
def test_the_terminal_keeps_exactly_the_log_and_the_summary(case, ferretdb, workdir):
    old = unique_name("old")
    seed(ferretdb, old)

    def env(new):
        if not case.configured:
            return {"MONGO_URL": ferretdb.url}
        return {"MONGO_URL": ferretdb.url, "DATABASE_OLD": old, "DATABASE_NEW": new}

    columns = 40  # narrower than most status lines, so they are cut
    on_terminal, to_file = unique_name("tty"), unique_name("file")
    shown = run_on_terminal(env=env(on_terminal), cwd=workdir, args=case.args, columns=columns)
    # A report is never written over: the second run needs the name free.
    (workdir / "run.json").unlink(missing_ok=True)
    redirected = run_program(env=env(to_file), cwd=workdir, args=case.args)

    assert shown.status == redirected.status == case.status, (shown, redirected)
    assert shown.stdout == "" and redirected.stdout == ""
    assert shown.screen.unexpected == [], shown
    for drawing in shown.drawings:
        assert len(drawing) < columns, f"a status line that would wrap: {drawing!r}"
    drawn_phases = {phase for phase in case.phases if any(d.startswith(phase) for d in shown.drawings)}
    assert drawn_phases == set(case.phases), shown.drawings

    # Redirected: the log alone, no control bytes, no summary.
    assert "\r" not in redirected.stderr_text and "\x1b" not in redirected.stderr_text
    assert not any(line.startswith("Summary") for line in redirected.stderr)

    # Each run has a target of its own; their names are all that differs.
    screen = [line.replace(on_terminal, to_file) for line in shown.screen.text_lines]
    log_length = len(redirected.stderr)
    assert unstamped(screen[:log_length]) == unstamped(redirected.stderr), screen
    after = [ELAPSED.sub("  elapsed: ...", line) for line in screen[log_length:]]
    assert after == [line.format(cwd=workdir) for line in case.summary], screen
    if not case.configured:
        redirected.assert_aborted(MUST_BE_SET)


@dataclass
class HintCase:
    name: str
    env: dict
    dotenv: object  # the text of .env, a callable that makes it, or None
    hints: list  # {cwd} is the run's working directory


def make_folder(path):
    path.mkdir()


HINT_CASES = [
    HintCase(
        "no .env",
        {"MONGO_URL": "mongodb://127.0.0.1:1/"},
        None,
        ["missing: DATABASE_OLD, DATABASE_NEW (not set, or empty)", ".env: not found in {cwd}"],
    ),
    HintCase(
        "a .env that is a folder",
        {},
        make_folder,
        [
            "missing: MONGO_URL, DATABASE_OLD, DATABASE_NEW (not set, or empty)",
            ".env in {cwd}: passed over: not a regular file",
        ],
    ),
    HintCase(
        "a .env too large",
        {"MONGO_URL": "mongodb://127.0.0.1:1/", "DATABASE_OLD": "old"},
        "DATABASE_NEW=new\n" + "#" * (1 << 20) + "\n",
        ["missing: DATABASE_NEW (not set, or empty)", ".env in {cwd}: passed over: larger than 1048576 bytes"],
    ),
    HintCase(
        "a .env with a line that is no entry",
        {"MONGO_URL": "mongodb://127.0.0.1:1/"},
        "# settings\nDATABASE_OLD=old\nDATABASE_NEW=\"new\nOTHER=1\n",
        [
            "missing: DATABASE_OLD, DATABASE_NEW (not set, or empty)",
            ".env in {cwd}: ignored as a whole because of line 3",
        ],
    ),
    HintCase(
        "a .env read that leaves a variable empty",
        {"MONGO_URL": "mongodb://127.0.0.1:1/", "DATABASE_NEW": ""},
        "DATABASE_OLD=old\nDATABASE_NEW=new\n",
        [
            "missing: DATABASE_NEW (not set, or empty)",
            ".env in {cwd}: read; the missing variables are not in it, or are empty there or in the environment,"
            " which wins",
        ],
    ),
]


@pytest.mark.parametrize("case", HINT_CASES, ids=lambda c: c.name)
def test_an_incomplete_configuration_tells_the_log_what_is_missing(case, workdir):
    if callable(case.dotenv):
        case.dotenv(workdir / ".env")
    elif case.dotenv is not None:
        (workdir / ".env").write_text(case.dotenv)

    shown = run_on_terminal(env=case.env, cwd=workdir, columns=200)
    redirected = run_program(env=case.env, cwd=workdir)

    redirected.assert_aborted(MUST_BE_SET)
    assert shown.status == 2, shown
    # The log and its abort report as ever, then the hints after its empty
    # line: in the log itself, and so on the terminal too.
    hints = ["The configuration is incomplete:"] + ["  " + hint.format(cwd=workdir) for hint in case.hints]
    assert redirected.report[2:] == hints, redirected
    assert unstamped(shown.screen.text_lines) == unstamped(redirected.stderr), shown


def test_a_dumb_terminal_gets_no_status_line_but_the_summary(ferretdb, workdir):
    old = unique_name("old")
    seed(ferretdb, old)
    env = {"MONGO_URL": ferretdb.url, "DATABASE_OLD": old, "DATABASE_NEW": unique_name("dumb"), "TERM": "dumb"}
    shown = run_on_terminal(env=env, cwd=workdir)

    assert shown.status == 1, shown
    assert "\x1b" not in shown.raw and shown.drawings == [], shown
    # The pseudo-terminal turns each line feed into a carriage return and one.
    lines = shown.raw.replace("\r\n", "\n").split("\n")
    assert "\r" not in "".join(lines), shown
    assert [ELAPSED.sub("  elapsed: ...", line) for line in lines if not STAMP.match(line) and line] == SUMMARY


def test_the_status_line_is_redrawn_within_a_phase(mock, workdir):
    # The reply to the second insert comes after more than the redraw
    # interval (a quarter of a second), so the line must be redrawn within
    # the phase once it comes, however fast the machine is.
    mock.serve("keys", [{"key": f"KEY-{i}", "claims": 1} for i in range(3)])

    def slow_second(request):
        if len(mock.commands("insert")) == 2:
            time.sleep(0.3)

    mock.on("insert", mock.after(slow_second))
    shown = run_on_terminal(env={"MONGO_URL": mock.url, "DATABASE_OLD": "old", "DATABASE_NEW": "new"}, cwd=workdir)

    assert shown.status == 0, shown
    keys = [d for d in shown.drawings if d.startswith("migrating keys")]
    assert keys[0] == "migrating keys 0/3 (0%)", shown.drawings
    assert keys[1:] and all(re.fullmatch(r"migrating keys [1-3]/3 \(\d+%\)", d) for d in keys[1:]), shown.drawings
    assert unstamped(shown.screen.text_lines)[3:6] == ["Migrating 3 keys", "Migrating 0 orders", "Summary:"], shown
