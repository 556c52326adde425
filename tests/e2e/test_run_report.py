"""--report FILE: the run on the record. Against FerretDB, a run with
undecodable documents, unique-index failures and a bank sum out of range,
plain and batched: the final report's counts are what the server holds and
every failure names its document. Against the scripted server, the report
while the run is held at its first insert ("running"), and at each end:
interrupted, killed with SIGKILL (still "running"), a dry run, a start-up
failure; and a report path that cannot be written."""

import datetime
import json
import os
import shutil
import signal
import stat
import tempfile
import threading
import time

import pytest
from bson import ObjectId

from background import Background, wait_until
from program import MUST_BE_SET, run_program
from servers import unique_name

INT64_MAX = 2**63 - 1
NEW_COLLECTIONS = ("Keys", "Order", "Customer", "Bank")
ISO_UTC_MS = "%Y-%m-%dT%H:%M:%S.%fZ"
# The run's own lines; every other line of the log is a failure.
OWN_LINES = ("MONGO_URL: ", "DATABASE_OLD: ", "DATABASE_NEW: ", "Migrating ", "Refunding ")


def env_for(url, old, new):
    return {"MONGO_URL": url, "DATABASE_OLD": old, "DATABASE_NEW": new}


def read_report(path):
    with open(path) as f:
        return json.load(f)


def oid(value):
    return {"$oid": str(value)}


def source(collection, old_id):
    return {"collection": collection, "_id": oid(old_id)}


def when(text):
    return datetime.datetime.strptime(text, ISO_UTC_MS).replace(tzinfo=datetime.timezone.utc)


def assert_written_alone(folder, name="run.json"):
    """The report is the folder's only file (no temporary one is left), and
    only its owner may read it."""
    assert sorted(os.listdir(folder)) == [name], os.listdir(folder)
    assert stat.S_IMODE(os.stat(folder / name).st_mode) == 0o600


def failure_lines(run):
    return [line for line in run.log if not line.startswith(OWN_LINES)]


# FerretDB: one of each failure a run can meet.


def seed_failing_run(server, old, new):
    """Returns the _ids of the old documents each failure concerns."""
    db = server.client[old]
    keys = [
        {"key": "AA-1", "claims": 1},
        {"key": "AA-1", "claims": 2},  # the unique index refuses its copy
        {"key": "BB-2", "claims": 1.5},  # undecodable
        {"key": "C", "claims": 1},  # too short
        {"key": "DD-4", "claims": 4},
    ]
    orders = [
        {"user": {"discordId": "u1"}, "claims": 3},  # open: 3 back
        {"user": {"discordId": "u1"}, "claims": 1, "filled": {"isFilled": True}},  # second Order of u1
        {"user": {"discordId": "u2"}, "claims": "x"},  # undecodable
        {"user": {"discordId": "u3"}, "claims": INT64_MAX},
        {"user": {"discordId": "u3"}, "claims": 1},  # second Order of u3, and the sum leaves 64 bits
    ]
    key_ids = db.keys.insert_many(keys).inserted_ids
    order_ids = db.orders.insert_many(orders).inserted_ids
    server.client[new].Keys.create_index("key", unique=True)
    server.client[new].Order.create_index("discordId", unique=True)
    return key_ids, order_ids


@pytest.mark.parametrize("args", [(), ("--batch-size", "3")], ids=["plain", "batched"])
def test_final_report_counts_what_the_server_holds_and_names_every_failing_document(args, ferretdb, workdir):
    old, new = unique_name("old"), unique_name("new")
    key_ids, order_ids = seed_failing_run(ferretdb, old, new)

    run = run_program(env=env_for(ferretdb.url, old, new), cwd=workdir, args=["--report", "run.json", *args])

    assert run.status == 1, run
    report = read_report(workdir / "run.json")
    assert_written_alone(workdir)
    assert report["state"] == "finished"
    assert (report["exitStatus"], report["exitMeaning"]) == (1, "the migration ran, but something failed")
    assert run.started - datetime.timedelta(seconds=1) <= when(report["startedAt"]) <= when(report["endedAt"])
    assert when(report["endedAt"]) <= run.ended
    assert report["configuration"] == {"MONGO_URL": ferretdb.url, "DATABASE_OLD": old, "DATABASE_NEW": new}
    batch = int(args[1]) if args else 1
    assert report["options"] == {"dryRun": False, "preflight": False, "batchSize": batch, "report": "run.json", "verify": False}
    assert report["program"]["version"] and report["program"]["driverVersion"]

    stored = {name: ferretdb.client[new][name].count_documents({}) for name in NEW_COLLECTIONS}
    assert {c["collection"]: c["written"] for c in report["newCollections"]} == stored
    assert report["newCollections"] == [
        {"collection": "Keys", "attempted": 3, "written": 2, "failed": 1},
        {"collection": "Order", "attempted": 4, "written": 2, "failed": 2},
        {"collection": "Customer", "attempted": 2, "written": 2, "failed": 0},
        {"collection": "Bank", "attempted": 1, "written": 1, "failed": 0},
    ]
    assert report["oldCollections"] == [
        {"collection": "keys", "fetched": 5, "undecodable": 1, "readFailure": None},
        {"collection": "orders", "fetched": 5, "undecodable": 1, "readFailure": None},
    ]
    assert report["ordersPerState"] == {"Refunded": 3, "Finished": 1}
    assert report["keysTooShort"] == 1
    assert report["creditsRefunded"] == 3
    assert report["bankBalancesOutOfRange"] == 1
    assert report["interruption"] is None

    failures = report["failures"]
    # Every failure line of the log, in its order, and nothing else.
    assert [f["line"] for f in failures] == failure_lines(run), run
    named = [{k: v for k, v in f.items() if k != "line"} for f in failures]
    written_ids = {name: {d["_id"] for d in ferretdb.client[new][name].find()} for name in NEW_COLLECTIONS}
    for failure in named:
        if "source" in failure:
            # A failed insert's _id is the one it was sent with: not stored.
            assert ObjectId(failure["_id"]["$oid"]) not in written_ids[failure["collection"]]
            failure["_id"] = "new"
    assert named == [
        {"collection": "keys", "_id": oid(key_ids[2])},
        {"collection": "Keys", "_id": "new", "source": source("keys", key_ids[1])},
        {"collection": "orders", "_id": oid(order_ids[2])},
        {"collection": "Order", "_id": "new", "source": source("orders", order_ids[1]), "discordId": "u1"},
        {"collection": "Order", "_id": "new", "source": source("orders", order_ids[4]), "discordId": "u3"},
        {"collection": "Bank", "discordId": "u3"},
    ]
    assert failures[-1]["line"] == "Failed to migrate bank, error: credit sum out of range for u3"


def test_a_dry_run_reports_finished_with_its_failed_checks(ferretdb, workdir):
    old, new = unique_name("old"), unique_name("new")
    key_ids, _ = seed_failing_run(ferretdb, old, new)

    run = run_program(env=env_for(ferretdb.url, old, new), cwd=workdir, args=["--dry-run", "--report", "run.json"])

    assert run.status == 1, run
    report = read_report(workdir / "run.json")
    assert (report["state"], report["exitStatus"]) == ("finished", 1)
    assert report["exitMeaning"] == "the dry run ran and a check failed"
    assert report["options"]["dryRun"] is True
    assert [f["line"] for f in report["failures"]] == failure_lines(run)[:3] + [
        line for line in run.log if line.startswith("Dry run: check failed: ")
    ], run
    assert report["failures"][0] == {"line": failure_lines(run)[0], "collection": "keys", "_id": oid(key_ids[2])}
    # Counted as a run would insert them; nothing written.
    assert [c["attempted"] for c in report["newCollections"]] == [3, 4, 2, 1]
    assert all(ferretdb.client[new][name].count_documents({}) == 0 for name in NEW_COLLECTIONS)


def test_a_refused_preflight_is_on_the_record(ferretdb, workdir):
    old, new = unique_name("old"), unique_name("new")
    ferretdb.client[old].keys.insert_one({"key": "AA-1", "claims": 1})

    run = run_program(env=env_for(ferretdb.url, old, new), cwd=workdir, args=["--preflight", "--report", "run.json"])

    assert run.status == 2, run
    report = read_report(workdir / "run.json")
    assert (report["state"], report["exitStatus"]) == ("refused", 2)
    assert report["exitMeaning"] == "a preflight check failed; nothing was written"
    refusal = f"Preflight: check failed: DATABASE_OLD {old} has no collection orders"
    assert [f["line"] for f in report["failures"]] == [refusal]


# The scripted server, for the states in between and the ends by signal.


def hold_first_insert(mock):
    """The first insert gets no reply until the returned event is set."""
    release = threading.Event()

    def reply(request):
        release.wait(30)
        return {"n": len(request.doc["documents"]), "ok": 1}

    mock.on("insert", reply)
    return release


def slow_inserts(mock, seconds=0.02):
    def reply(request):
        time.sleep(seconds)  # so that a signal meets an insert in flight
        return {"n": len(request.doc["documents"]), "ok": 1}

    mock.on("insert", reply)


def inserts(mock):
    return mock.commands("insert")


def wait_for_inserts(mock, count, background):
    def reached():
        assert background.running(), background.stderr_so_far()
        return len(inserts(mock)) >= count

    wait_until(reached, timeout=30, what=f"{count} inserts")


KEYS = [{"key": f"key{i:03d}", "claims": 1} for i in range(200)]


def test_the_report_says_running_while_the_run_is_under_way(mock, workdir):
    mock.serve("keys", KEYS[:3])
    release = hold_first_insert(mock)
    background = Background(env=env_for(mock.url, "old", "new"), cwd=workdir, args=["--report", "run.json"])
    try:
        wait_for_inserts(mock, 1, background)
        running = read_report(workdir / "run.json")
    finally:
        release.set()
    run = background.wait(timeout=30)

    assert run.status == 0, run
    assert running["state"] == "running"
    assert running["exitStatus"] is None and running["endedAt"] is None
    assert running["configuration"]["DATABASE_NEW"] == "new"
    assert running["failures"] == []
    final = read_report(workdir / "run.json")
    assert (final["state"], final["exitStatus"]) == ("finished", 0)
    assert final["startedAt"] == running["startedAt"]
    assert final["newCollections"][0] == {"collection": "Keys", "attempted": 3, "written": 3, "failed": 0}
    assert_written_alone(workdir)


@pytest.mark.parametrize("args", [(), ("--batch-size", "7")], ids=["plain", "batched"])
def test_an_interrupted_run_reports_the_counts_up_to_the_interruption(args, mock, workdir):
    mock.serve("keys", KEYS)
    slow_inserts(mock)
    background = Background(env=env_for(mock.url, "old", "new"), cwd=workdir, args=["--report", "run.json", *args])
    wait_for_inserts(mock, 3, background)
    os.kill(background.process.pid, signal.SIGTERM)
    run = background.wait(timeout=30)

    assert run.status == 128 + signal.SIGTERM, run
    sent = sum(len(doc["documents"]) for doc in inserts(mock))
    report = read_report(workdir / "run.json")
    assert (report["state"], report["exitStatus"]) == ("interrupted", 143)
    assert report["exitMeaning"] == "interrupted by SIGTERM"
    line = f"Interrupted by SIGTERM while writing Keys: {sent} documents attempted"
    assert report["interruption"] == run.log[-1] == line
    assert report["newCollections"][0] == {"collection": "Keys", "attempted": sent, "written": sent, "failed": 0}
    assert report["oldCollections"][0]["fetched"] == len(KEYS)


def test_a_signal_before_the_migrations_reports_interrupted_without_counts(mock, workdir):
    # The ping is held: the signal comes while the run starts up.
    release = threading.Event()
    mock.on("ping", lambda request: release.wait(30) and {"ok": 1})
    background = Background(env=env_for(mock.url, "old", "new"), cwd=workdir, args=["--report", "run.json"])
    try:
        wait_until(lambda: mock.commands("ping"), timeout=30, what="the ping")
        os.kill(background.process.pid, signal.SIGINT)
        run = background.wait(timeout=30)
    finally:
        release.set()

    assert run.status == 128 + signal.SIGINT, run
    report = read_report(workdir / "run.json")
    assert (report["state"], report["exitStatus"]) == ("interrupted", 130)
    assert report["interruption"] == "Interrupted by SIGINT before writing anything"
    assert report["newCollections"] == [] and report["keysTooShort"] is None


def test_a_killed_run_leaves_the_report_running(mock, workdir):
    mock.serve("keys", KEYS)
    slow_inserts(mock)
    background = Background(env=env_for(mock.url, "old", "new"), cwd=workdir, args=["--report", "run.json"])
    wait_for_inserts(mock, 3, background)
    os.kill(background.process.pid, signal.SIGKILL)
    run = background.wait(timeout=30)

    assert run.status == -signal.SIGKILL
    report = read_report(workdir / "run.json")
    assert report["state"] == "running" and report["exitStatus"] is None
    assert_written_alone(workdir)


def test_a_start_up_failure_reports_what_the_configuration_lacks(workdir):
    (workdir / ".env").write_text("DATABASE_OLD=old\nnot an entry\n")

    run = run_program(env={"MONGO_URL": "mongodb://127.0.0.1:1/"}, cwd=workdir, args=["--report", "run.json"])

    run.assert_aborted(MUST_BE_SET)
    report = read_report(workdir / "run.json")
    assert (report["state"], report["exitStatus"]) == ("failed to start", 2)
    assert report["exitMeaning"] == "it could not start; nothing was written"
    assert report["failures"] == [{"line": MUST_BE_SET}]
    assert report["configuration"]["hints"] == [
        "missing: DATABASE_OLD, DATABASE_NEW (not set, or empty)",
        f".env in {workdir}: ignored as a whole because of line 2",
    ]


@pytest.fixture
def locked(tmp_path):
    """A folder the program may not write in, and the command prefix that
    runs it without the privilege to write there anyway."""
    if os.geteuid() != 0:
        folder = tmp_path / "locked"
        folder.mkdir()
        folder.chmod(0o555)
        yield folder, ()
        folder.chmod(0o755)
        return
    # Root writes anywhere: the program runs as nobody, in a folder of root's
    # that nobody can enter but not write (the test's own folders are
    # closed to others).
    folder = tempfile.mkdtemp(prefix="credit-migrate-locked-")
    os.chmod(folder, 0o755)
    try:
        yield folder, ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
    finally:
        shutil.rmtree(folder)


@pytest.mark.parametrize(
    "where, failure",
    [
        ("missing/run.json", "No such file or directory"),
        ("a-folder", "Is a directory"),
        ("locked", "Permission denied"),
    ],
)
def test_an_unwritable_report_stops_the_start_before_anything_is_written(where, failure, mock, workdir, locked):
    (workdir / "a-folder").mkdir()
    mock.serve("keys", KEYS[:2])
    cwd, prefix, path = workdir, (), where
    if where == "locked":
        cwd, prefix = locked
        path = "run.json"
    before = sorted(os.listdir(cwd))

    run = Background(env=env_for(mock.url, "old", "new"), cwd=cwd, args=["--report", path], prefix=prefix).wait(30)

    message = f"cannot write the report {path}: {failure}"
    run.assert_aborted(message)
    assert sorted(os.listdir(cwd)) == before, "a temporary file was left"
    # Found before connecting: the server saw nothing of the run.
    mock.settle()
    assert mock.commands("ping") == [] and inserts(mock) == []
