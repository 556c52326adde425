"""An old database that holds neither old collection (a misspelled
DATABASE_OLD, the wrong deployment) against FerretDB: a run, plain or
batched, and a verification stop before anything is written, with the dry
run's line for each collection and exit status 2; one that holds either
collection, or both empty, runs as before, and a run whose keys are there
sends nothing more than before. The dry run keeps its own checks."""

from dataclasses import dataclass

import pytest

from program import run_program
from recording_link import RecordingLink
from servers import unique_name
from test_run_report import read_report

NEW = ("Keys", "Order", "Customer", "Bank")
KEY = {"key": "AA-1", "claims": 2}
ORDER = {"user": {"discordId": "u1"}, "claims": 1, "filled": {"isFilled": True}}


def env_for(url, old, new):
    return {"MONGO_URL": url, "DATABASE_OLD": old, "DATABASE_NEW": new}


@dataclass
class Case:
    name: str
    keys: object  # None: no collection; else its documents
    orders: object
    run: list  # the run's lines after the echo, "{old}" for the database
    dry_run_status: int
    dry_run_failed: list  # the dry run's failed checks about the old database


def missing(name):
    return f"DATABASE_OLD {{old}} has no collection {name}"


CASES = [
    Case("neither collection", None, None, [missing("keys"), missing("orders")], 1, [missing("keys"), missing("orders")]),
    Case("only keys", [KEY], None, ["Migrating 1 keys", "Migrating 0 orders"], 1, [missing("orders")]),
    Case("only orders", None, [ORDER], ["Migrating 0 keys", "Migrating 1 orders"], 1, [missing("keys")]),
    Case("both there and empty", [], [], ["Migrating 0 keys", "Migrating 0 orders"], 0, []),
]


def seed(server, case):
    old, new = unique_name("old"), unique_name("new")
    for name, documents in (("keys", case.keys), ("orders", case.orders)):
        if documents is None:
            continue
        server.client[old].create_collection(name)
        if documents:
            server.client[old][name].insert_many([dict(d) for d in documents])
    return old, new


def stored(server, new):
    return {name: server.client[new][name].count_documents({}) for name in NEW}


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_an_old_database_that_is_not_there_stops_a_run_and_a_verification(case, ferretdb, workdir):
    old, new = seed(ferretdb, case)
    env = env_for(ferretdb.url, old, new)
    stops = case.keys is None and case.orders is None
    run_lines = [line.format(old=old) for line in case.run]

    for args in (("--batch-size", "5"), ()):
        run = run_program(env=env, cwd=workdir, args=("--report", f"run{len(args)}.json", *args))
        assert run.status == (2 if stops else 0), run
        assert run.log[3:] == run_lines, run
        report = read_report(workdir / f"run{len(args)}.json")
        if stops:
            assert (report["state"], report["exitStatus"]) == ("failed to start", 2)
            assert [f["line"] for f in report["failures"]] == run_lines
            assert stored(ferretdb, new) == dict.fromkeys(NEW, 0)
        elif args:
            ferretdb.client.drop_database(new)

    verify = run_program(env=env, cwd=workdir, args=("--verify",))
    if stops:
        assert verify.status == 2, verify
        assert verify.log[3:] == run_lines, verify
    else:
        assert verify.status == 0, verify
        # A misspelled DATABASE_NEW: the figures say there is no collection.
        elsewhere = run_program(env=env_for(ferretdb.url, old, new + "x"), cwd=workdir, args=("--verify",))
        expected = len(case.keys or [])
        assert elsewhere.status == (1 if case.keys or case.orders else 0), elsewhere
        assert (
            f"Verify: Keys: {expected} expected, 0 found (no such collection), 0 matching, {expected} missing, 0 unexpected, 0 changed"
            in elsewhere.log
        ), elsewhere

    dry = run_program(env=env, cwd=workdir, args=("--dry-run",))
    assert dry.status == case.dry_run_status, dry
    failed = [line for line in dry.log if line.startswith("Dry run: check failed: DATABASE_OLD")]
    assert failed == ["Dry run: check failed: " + line.format(old=old) for line in case.dry_run_failed], dry


@pytest.mark.parametrize("keys_there", [True, False], ids=["keys there", "keys empty"])
def test_the_old_database_is_looked_at_only_when_keys_came_back_empty(keys_there, ferretdb, workdir):
    case = Case("", [KEY] if keys_there else [], [ORDER], [], 0, [])
    old, new = seed(ferretdb, case)
    with RecordingLink(ferretdb.port) as link:
        run = run_program(env=env_for(f"mongodb://{link.address}/", old, new), cwd=workdir)
        listed = link.commands("listCollections")

    assert run.status == 0, run
    assert run.log[3:] == [f"Migrating {len(case.keys)} keys", "Migrating 1 orders"], run
    # Keys there: no command more than before; keys empty: one listing, of
    # the old database.
    assert [(c["$db"], c["listCollections"]) for c in listed] == ([] if keys_there else [(old, 1)]), listed


def test_a_read_of_keys_refused_at_once_is_a_failed_read_and_no_look_at_the_database(mock, workdir):
    """Only a whole and empty read of keys makes the old database looked
    at: a read that failed says nothing of what the database holds."""
    mock.on("find", {"ok": 0, "code": 13, "errmsg": "not authorized on old"}, collection="keys")
    run = run_program(env=env_for(mock.url, "old", "new"), cwd=workdir)

    assert run.status == 3, run
    assert run.log[3].startswith("Failed to read keys, error: "), run
    assert run.log[4:] == ["Migrating 0 keys", "Migrating 0 orders"], run
    assert mock.commands("listCollections") == []

