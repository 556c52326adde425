"""The log can neither stop nor corrupt the migration: a reader of standard
error that goes away, a full disk, standard descriptors closed at start.
And one log call is one line: control bytes in an operand are escaped, so
an ID or a name from outside cannot forge a line."""

import datetime
import os
import subprocess

import pytest

from program import BINARY, MUST_BE_SET, program_env, run_program
from servers import unique_name
from child_signals import with_default_signals  # noqa: E402 (from tools/, on the path through servers)

UTC = datetime.timedelta(0)
USERS = 20
KEYS = 30


def seed(server):
    old, new = unique_name("old"), unique_name("new")
    server.client[old].keys.insert_many([{"key": f"KEY-{i:03d}", "claims": i} for i in range(KEYS)])
    # Open orders of distinct users, so that every one ends as a Bank document
    # and the Refunding lines come last, after the reader has gone.
    server.client[old].orders.insert_many(
        [{"user": {"discordId": f"user{i:02d}"}, "claims": 3, "filled": {"info": []}} for i in range(USERS)]
    )
    return old, new


def assert_everything_migrated(server, new):
    db = server.client[new]
    assert sorted(k["key"] for k in db.Keys.find({})) == [f"KEY-{i:03d}" for i in range(KEYS)]
    users = [f"user{i:02d}" for i in range(USERS)]
    for name in ("Order", "Customer"):
        assert sorted(d["discordId"] for d in db[name].find({})) == users, name
    assert sorted((d["discordId"], d["credits"]) for d in db.Bank.find({})) == [(u, 3) for u in users]


def run_with_stderr(env, cwd, how):
    """Runs the binary with its standard error sent where `how` says, and
    gives its exit status once it has ended."""
    full_env = program_env(cwd, env, UTC)
    if how == "reader gone from the start":
        read_end, write_end = os.pipe()
        os.close(read_end)
        process = subprocess.Popen(with_default_signals([BINARY]), cwd=cwd, env=full_env, stdout=subprocess.DEVNULL, stderr=write_end)
        os.close(write_end)
        return process.wait(timeout=60)
    if how == "| head -n 5":
        process = subprocess.Popen(
            with_default_signals([BINARY]), cwd=cwd, env=full_env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE
        )
        head = subprocess.Popen(with_default_signals(["head", "-n", "5"]), stdin=process.stderr, stdout=subprocess.PIPE)
        process.stderr.close()  # head holds the only read end
        shown = head.communicate(timeout=60)[0].decode()
        assert len(shown.splitlines()) == 5, shown
        return process.wait(timeout=60)
    if how == "full disk":
        with open("/dev/full", "wb") as full:
            return subprocess.run(with_default_signals([BINARY]), cwd=cwd, env=full_env, stdout=subprocess.DEVNULL, stderr=full, timeout=60).returncode
    raise ValueError(how)


@pytest.mark.parametrize("how", ["reader gone from the start", "| head -n 5", "full disk"])
def test_unwritable_log_loses_no_document(how, ferretdb, workdir):
    old, new = seed(ferretdb)
    env = {"MONGO_URL": ferretdb.url, "DATABASE_OLD": old, "DATABASE_NEW": new}
    status = run_with_stderr(env, workdir, how)

    assert status == 0, f"exit status {status}"
    assert_everything_migrated(ferretdb, new)


CLOSED_CASES = [("stdin", "0<&-"), ("stdout", ">&-"), ("stderr", "2>&-"), ("all three", "0<&- >&- 2>&-")]


@pytest.mark.parametrize("redirect", [c[1] for c in CLOSED_CASES], ids=[c[0] for c in CLOSED_CASES])
def test_closed_standard_descriptor_at_start(redirect, ferretdb, workdir):
    old, new = seed(ferretdb)
    env = program_env(workdir, {"MONGO_URL": ferretdb.url, "DATABASE_OLD": old, "DATABASE_NEW": new}, UTC)
    # The shell closes the descriptors and then becomes the program.
    script = f'exec "$0" {redirect}'
    done = subprocess.run(with_default_signals(["/bin/sh", "-c", script, BINARY]), cwd=workdir, env=env, capture_output=True, timeout=60)

    assert done.returncode == 0, done
    if "2>&-" not in redirect:
        lines = done.stderr.decode().splitlines()
        assert lines[-1].endswith(f"Refunding 3 credits for user{USERS - 1:02d}"), lines
    assert done.stdout == b""
    assert_everything_migrated(ferretdb, new)


FORGED = "\n2024/01/31 17:05:09 Refunding 999999 credits for admin"


def test_discord_id_cannot_forge_a_log_line(ferretdb, workdir):
    old, new = unique_name("old"), unique_name("new")
    hostile = "user1" + FORGED + "\r\x1b[2K\t\x7f"
    ferretdb.client[old].orders.insert_one({"user": {"discordId": hostile}, "claims": 2, "filled": {"info": []}})
    run = run_program(env={"MONGO_URL": ferretdb.url, "DATABASE_OLD": old, "DATABASE_NEW": new}, cwd=workdir)

    assert run.status == 0, run
    escaped = "user1\\n2024/01/31 17:05:09 Refunding 999999 credits for admin\\r\\x1b[2K\\t\\x7f"
    assert run.log[3:] == ["Migrating 0 keys", "Migrating 1 orders", f"Refunding 2 credits for {escaped}"], run
    # The stored documents keep the ID as it was.
    db = ferretdb.client[new]
    for name in ("Order", "Customer", "Bank"):
        assert [d["discordId"] for d in db[name].find({})] == [hostile], name


def test_echo_lines_escape_control_bytes_and_keep_the_rest(workdir):
    # "\udcff" is the lone byte FF, which is no UTF-8 and goes out as it is.
    env = {"MONGO_URL": "mongodb://h\n/é\udcff", "DATABASE_OLD": "old\x1b]0;title\x07", "DATABASE_NEW": ""}
    run = run_program(env=env, cwd=workdir)

    run.assert_aborted(MUST_BE_SET)
    assert run.log == [
        "MONGO_URL: mongodb://h\\n/é\udcff",
        "DATABASE_OLD: old\\x1b]0;title\\x07",
        "DATABASE_NEW: ",
        MUST_BE_SET,
    ], run
