"""--report FILE: the run on the record. Against FerretDB, a run with
undecodable documents, unique-index failures and a bank sum out of range,
plain and batched: the final report's counts are what the server holds and
every failure names its document. Against the scripted server, the report
while the run is held at its first insert ("running"), replaced with the
phase and the counts as the run goes on, and at each end: interrupted,
stopped at once by a second signal, killed with SIGKILL (still "running"),
a dry run, a start-up failure; a report path that cannot be written or
names something already, and a final report that cannot be written. Every
report read must be strict JSON."""

import datetime
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading

import pytest
from bson import ObjectId

from background import Background, stopped, wait_until
from program import BINARY, MUST_BE_SET, run_program
from servers import command_error, unique_name
from child_signals import with_default_signals  # noqa: E402 (from tools/, on the path through servers)
from test_startup import project_version

INT64_MAX = 2**63 - 1
NEW_COLLECTIONS = ("Keys", "Order", "Customer", "Bank")
ISO_UTC_MS = "%Y-%m-%dT%H:%M:%S.%fZ"
# The run's own lines; every other line of the log is a failure.
OWN_LINES = ("MONGO_URL: ", "DATABASE_OLD: ", "DATABASE_NEW: ", "Migrating ", "Refunding ")


def env_for(url, old, new):
    return {"MONGO_URL": url, "DATABASE_OLD": old, "DATABASE_NEW": new}


def _not_json(constant):
    raise ValueError(f"{constant} is not JSON")


def read_report(path):
    """The report, which must be strict JSON: UTF-8, no NaN or Infinity."""
    with open(path, encoding="utf-8", errors="strict") as f:
        return json.loads(f.read(), parse_constant=_not_json)


def program_of_binary():
    """The report's "program" as the binary's --version tells it."""
    shown = subprocess.run(with_default_signals([BINARY, "--version"]), capture_output=True, text=True, check=True).stdout
    match = re.fullmatch(r"credit-migrate (\S+)(?: \(commit (\S+)\))?\nlibmongoc (\S+)\n", shown)
    assert match, shown
    version, commit, driver = match.groups()
    assert version == project_version()
    return {"version": version, "commit": commit, "driverVersion": driver}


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
    assert report["options"] == {"dryRun": False, "preflight": False, "batchSize": batch, "report": "run.json",
                                 "verify": False, "resume": False}
    assert report["program"] == program_of_binary()
    assert report["process"]["host"] == socket.gethostname()

    stored = {name: ferretdb.client[new][name].count_documents({}) for name in NEW_COLLECTIONS}
    assert {c["collection"]: c["written"] for c in report["newCollections"]} == stored
    assert report["newCollections"] == [
        {"collection": "Keys", "attempted": 3, "written": 2, "failed": 1, "unknown": 0},
        {"collection": "Order", "attempted": 4, "written": 2, "failed": 2, "unknown": 0},
        {"collection": "Customer", "attempted": 2, "written": 2, "failed": 0, "unknown": 0},
        {"collection": "Bank", "attempted": 1, "written": 1, "failed": 0, "unknown": 0},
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
    assert report["options"] == {"dryRun": True, "preflight": False, "batchSize": 1, "report": "run.json",
                                 "verify": False, "resume": False}
    # The decoding failures, then what the unique indexes would refuse, then
    # the failed checks.
    assert [f["line"] for f in report["failures"]] == failure_lines(run)[:3] + [
        line for line in run.log if line.startswith(("Dry run: would fail: ", "Dry run: check failed: "))
    ], run
    assert report["failures"][0] == {"line": failure_lines(run)[0], "collection": "keys", "_id": oid(key_ids[2])}
    assert report["failures"][3]["source"] == {"collection": "keys", "_id": oid(key_ids[1])}
    # Counted as a run would insert them, the refused ones as would fail;
    # nothing written.
    assert report["newCollections"] == [
        {"collection": name, "wouldInsert": would, "wouldFail": fail}
        for name, would, fail in zip(NEW_COLLECTIONS, (2, 2, 2, 1), (1, 2, 0, 0))
    ]
    assert "creditsRefunded" not in report and report["creditsToRefund"] == 3
    assert all(ferretdb.client[new][name].count_documents({}) == 0 for name in NEW_COLLECTIONS)


def test_a_refused_preflight_is_on_the_record(ferretdb, workdir):
    old, new = unique_name("old"), unique_name("new")
    ferretdb.client[old].keys.insert_one({"key": "AA-1", "claims": 1})

    run = run_program(env=env_for(ferretdb.url, old, new), cwd=workdir, args=["--preflight", "--report", "run.json"])

    assert run.status == 2, run
    report = read_report(workdir / "run.json")
    assert (report["state"], report["exitStatus"]) == ("refused", 2)
    assert report["exitMeaning"] == "a preflight check failed; nothing was written"
    assert report["options"] == {"dryRun": False, "preflight": True, "batchSize": 1, "report": "run.json",
                                 "verify": False, "resume": False}
    refusal = f"Preflight: check failed: DATABASE_OLD {old} has no collection orders"
    assert [f["line"] for f in report["failures"]] == [refusal]


# The scripted server, for the states in between and the ends by signal.


def hold_insert(mock, nth=1):
    """Inserts before the `nth` are answered at once; the `nth` and those
    after it get no reply until the returned event is set."""
    release = threading.Event()
    count = 0
    lock = threading.Lock()

    def hold(request):
        nonlocal count
        with lock:
            count += 1
            held = count >= nth
        if held:
            release.wait(30)

    mock.on("insert", mock.after(hold))
    return release


def signal_pending(pid, number):
    """Whether a signal sent to the process waits to be taken."""
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    pending = int(fields["ShdPnd"], 16) | int(fields["SigPnd"], 16)
    return bool(pending & (1 << (number - 1)))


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
    release = hold_insert(mock)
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
    assert running["process"] == {"pid": background.process.pid, "host": socket.gethostname()}
    assert running["failures"] is None
    final = read_report(workdir / "run.json")
    assert (final["state"], final["exitStatus"]) == ("finished", 0)
    assert final["startedAt"] == running["startedAt"]
    assert final["newCollections"][0] == {"collection": "Keys", "attempted": 3, "written": 3, "failed": 0, "unknown": 0}
    assert_written_alone(workdir)


def test_while_running_the_report_follows_the_phase_and_the_counts(mock, workdir):
    mock.serve("keys", KEYS)
    # Each look at the report lets one more insert through: the run goes at
    # the pace of the looks until a replaced report shows the phase.
    gate = threading.Semaphore(0)

    mock.on("insert", mock.after(lambda request: gate.acquire(timeout=30)))
    background = Background(env=env_for(mock.url, "old", "new"), cwd=workdir, args=["--report", "run.json"])
    seen = {}

    def progressed():
        assert background.running(), background.stderr_so_far()
        report = read_report(workdir / "run.json")
        if report["phase"] is not None:
            seen["report"] = report
            seen["answered"] = len(inserts(mock)) - 1  # the last one waits
            return True
        gate.release()
        return False

    try:
        wait_for_inserts(mock, 1, background)
        wait_until(progressed, timeout=30, interval=0.02, what="a report with the phase")
    finally:
        gate.release(len(KEYS))
    run = background.wait(timeout=30)

    assert run.status == 0, run
    report = seen["report"]
    assert (report["state"], report["exitStatus"], report["failures"]) == ("running", None, None)
    assert report["process"] == {"pid": background.process.pid, "host": socket.gethostname()}
    written = report["newCollections"][0]["written"]
    # Replaced at the insert's count, before the key counts as a step done.
    assert report["phase"]["name"] == "migrating keys" and report["phase"]["total"] == len(KEYS)
    assert written - 1 <= report["phase"]["done"] <= written
    assert 1 <= written <= seen["answered"]
    assert report["newCollections"][0] == {
        "collection": "Keys", "attempted": written, "written": written, "failed": 0, "unknown": 0
    }
    assert report["oldCollections"][0]["fetched"] == len(KEYS)
    final = read_report(workdir / "run.json")
    assert (final["state"], final["failures"]) == ("finished", [])
    assert_written_alone(workdir)


SIGNAL_ENDS = [
    # name, options, signals sent while the third insert is held, what the
    # report then holds: state, exit status, and the interruption (a format
    # of the documents sent), or None for a kill
    ("SIGTERM", (), [signal.SIGTERM], "interrupted", 143, "Interrupted by SIGTERM while writing Keys: {sent} documents attempted"),
    ("SIGTERM batched", ("--batch-size", "7"), [signal.SIGTERM], "interrupted", 143,
     "Interrupted by SIGTERM while writing Keys: {sent} documents attempted"),
    ("second signal", (), [signal.SIGTERM, signal.SIGINT], "interrupted", 130, "Stopped at once by SIGINT, a second signal"),
    ("SIGKILL", (), [signal.SIGKILL], "running", None, None),
]


@pytest.mark.parametrize("name, args, signals, state, status, interruption", SIGNAL_ENDS, ids=[c[0] for c in SIGNAL_ENDS])
def test_a_signal_ends_the_report_with_the_counts_up_to_it(name, args, signals, state, status, interruption, mock, workdir):
    mock.serve("keys", KEYS)
    release = hold_insert(mock, nth=3)
    background = Background(env=env_for(mock.url, "old", "new"), cwd=workdir, args=["--report", "run.json", *args])
    try:
        wait_for_inserts(mock, 3, background)
        pid = background.process.pid
        for number in signals:
            os.kill(pid, number)
            # Taken before the next is sent: two at once would be one.
            wait_until(lambda: not background.running() or not signal_pending(pid, number), timeout=30,
                       what=f"signal {number} taken")
        if len(signals) == 1 and signals[0] != signal.SIGKILL:
            release.set()  # the orderly stop waits for the insert in flight
        run = background.wait(timeout=30)
    finally:
        release.set()

    assert run.status == (status if status is not None else -signal.SIGKILL), run
    per_insert = [len(doc["documents"]) for doc in inserts(mock)]
    # The held insert completes in an orderly stop; at once, it never does.
    done = sum(per_insert) if interruption and len(signals) == 1 else sum(per_insert[:2])
    report = read_report(workdir / "run.json")
    assert (report["state"], report["exitStatus"]) == (state, status)
    assert_written_alone(workdir)
    if interruption is None:
        return
    # The failures are listed at an orderly end; a second signal's report,
    # written from the counts of the last change, has no list.
    assert report["failures"] == (None if len(signals) == 2 else []), report["failures"]
    line = interruption.format(sent=done)
    assert report["interruption"] == run.log[-1] == line
    assert report["exitMeaning"] == f"interrupted by {signal.Signals(signals[-1]).name}"
    # At once, the insert in flight may be stored: of unknown outcome.
    in_flight = per_insert[2] if len(signals) == 2 else 0
    assert report["newCollections"][0] == {
        "collection": "Keys", "attempted": done + in_flight, "written": done, "failed": 0, "unknown": in_flight
    }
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
    assert report["failures"] is None


INCOMPLETE = (
    "the run did not cover the whole old database: a read failed, or the deployment was lost; what was written stands"
)


def test_a_failed_read_is_on_the_record_with_exit_status_3(mock, workdir):
    mock.serve("keys", KEYS[:2])
    mock.on("find", command_error(2, "BadValue", "not today"), collection="orders")

    run = run_program(env=env_for(mock.url, "old", "new"), cwd=workdir, args=["--report", "run.json"])

    assert run.status == 3, run
    line = "Failed to read orders, error: (BadValue) not today"
    assert run.log[-2:] == [line, "Migrating 0 orders"], run
    report = read_report(workdir / "run.json")
    assert (report["state"], report["exitStatus"], report["exitMeaning"]) == ("finished", 3, INCOMPLETE)
    assert report["oldCollections"] == [
        {"collection": "keys", "fetched": 2, "undecodable": 0, "readFailure": None},
        {"collection": "orders", "fetched": 0, "undecodable": 0, "readFailure": "(BadValue) not today"},
    ]
    assert report["newCollections"][0] == {"collection": "Keys", "attempted": 2, "written": 2, "failed": 0, "unknown": 0}
    assert [f["line"] for f in report["failures"]] == [line]


def test_a_lost_reply_that_no_look_up_settles_has_an_unknown_outcome(mock, workdir):
    """A standalone server does not take the insert again; the look-up of
    its document by _id fails too, so nothing can tell whether it is stored."""
    mock.serve("keys", KEYS[:1])
    mock.hang_up_at("insert")
    mock.on("find", command_error(2, "BadValue", "no look-up"), collection="Keys")

    run = run_program(env=env_for(mock.url, "old", "new"), cwd=workdir, args=["--report", "run.json"])

    assert run.status == 1, run
    inserted = mock.commands("insert")
    assert len(inserted) == 1, inserted
    assert [f["filter"] for f in mock.commands("find") if f["find"] == "Keys"] == [
        {"_id": {"$in": [inserted[0]["documents"][0]["_id"]]}}
    ]
    failures = read_report(workdir / "run.json")["failures"]
    assert len(failures) == 1, failures
    failure = failures[0]
    assert failure["line"].startswith("Failed to migrate key, error: connection(") and failure["line"] in run.log
    assert (failure["collection"], failure["_id"], failure["outcome"]) == (
        "Keys",
        oid(inserted[0]["documents"][0]["_id"]),
        "unknown",
    )
    assert failure["source"]["collection"] == "keys"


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
def program_folder(tmp_path):
    """A folder the program may write in, and the command prefix that runs
    it there without the privilege to write anywhere: a test locks the
    folder with chmod 0o555."""
    if os.geteuid() != 0:
        folder = tmp_path / "program"
        folder.mkdir()
        yield folder, ()
        folder.chmod(0o755)
        return
    # Root writes anywhere: the program runs as nobody, in a folder of
    # root's that anybody may write until it is locked (the test's own
    # folders are closed to others).
    folder = tempfile.mkdtemp(prefix="credit-migrate-report-")
    os.chmod(folder, 0o777)
    try:
        yield folder, ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
    finally:
        shutil.rmtree(folder)


REFUSED_PATHS = [
    # the path, the reason; the working directory holds a folder, a file, a
    # named pipe and a symbolic link to the file
    ("missing/run.json", "No such file or directory"),
    ("a-folder", "it exists already (a folder)"),
    ("old.json", "it exists already (a file)"),
    ("pipe", "it exists already (a named pipe)"),
    ("link", "it exists already (a symbolic link)"),
    ("/dev/null", "it exists already (a device)"),
    ("locked", "Permission denied"),
]


@pytest.mark.parametrize("where, failure", REFUSED_PATHS, ids=[c[0] for c in REFUSED_PATHS])
def test_a_report_path_that_cannot_be_written_or_names_anything_stops_the_start(where, failure, mock, workdir,
                                                                                program_folder):
    (workdir / "a-folder").mkdir()
    (workdir / "old.json").write_text("an earlier run's record")
    os.mkfifo(workdir / "pipe")
    os.symlink("old.json", workdir / "link")
    mock.serve("keys", KEYS[:2])
    cwd, prefix, path = workdir, (), where
    if where == "locked":
        cwd, prefix = program_folder
        os.chmod(cwd, 0o555)
        path = "run.json"
    before = sorted(os.listdir(cwd))

    run = Background(env=env_for(mock.url, "old", "new"), cwd=cwd, args=["--report", path], prefix=prefix).wait(30)

    run.assert_aborted(f"cannot write the report {path}: {failure}")
    assert sorted(os.listdir(cwd)) == before, "a file was added or left"
    assert (workdir / "old.json").read_text() == "an earlier run's record"
    assert stat.S_ISFIFO(os.lstat(workdir / "pipe").st_mode) and os.path.islink(workdir / "link")
    # Found before connecting: the server saw nothing of the run.
    mock.settle()
    assert mock.commands("ping") == [] and inserts(mock) == []


def test_a_final_report_that_cannot_be_written_is_logged_and_fails_the_run(mock, program_folder):
    folder, prefix = program_folder
    mock.serve("keys", KEYS[:3])
    release = hold_insert(mock)
    background = Background(env=env_for(mock.url, "old", "new"), cwd=folder, args=["--report", "run.json"],
                            prefix=prefix)
    try:
        wait_for_inserts(mock, 1, background)
        os.chmod(folder, 0o555)
    finally:
        release.set()
    run = background.wait(timeout=30)

    assert run.status == 1, run
    assert run.log[-1] == "cannot write the report run.json: Permission denied"
    # What stays is the report of a run that did not finish.
    assert read_report(os.path.join(folder, "run.json"))["state"] == "running"
    assert sorted(os.listdir(folder)) == ["run.json"]


def test_a_stalled_run_still_gets_its_last_changes_into_the_report(mock, workdir):
    # The fifth insert is held: the four before it are answered within the
    # first interval, and no change follows while the server stalls.
    mock.serve("keys", KEYS[:10])
    release = hold_insert(mock, nth=5)
    background = Background(env=env_for(mock.url, "old", "new"), cwd=workdir, args=["--report", "run.json"])
    try:
        wait_for_inserts(mock, 5, background)

        def caught_up():
            assert background.running(), background.stderr_so_far()
            report = read_report(workdir / "run.json")
            return report["newCollections"] and report["newCollections"][0]["written"] == 4

        # Well inside the hold: without a replace during the wait, the file
        # would show the start until the server answers.
        wait_until(caught_up, timeout=20, interval=0.05, what="the report to show the four inserts")
    finally:
        release.set()
    run = background.wait(timeout=30)
    assert run.status == 0, run
    assert read_report(workdir / "run.json")["state"] == "finished"
    assert_written_alone(workdir)


def test_a_second_signal_during_the_end_report_leaves_the_end_on_record(mock, workdir):
    # The first signal waits for the held insert; the run then stops itself
    # in the middle of its final report's write (the test seam), and the
    # second signal comes there.
    mock.serve("keys", KEYS[:5])
    release = hold_insert(mock, nth=2)
    env = dict(env_for(mock.url, "old", "new"), CREDIT_MIGRATE_TEST_PAUSE="final report")
    background = Background(env=env, cwd=workdir, args=["--report", "run.json"])
    pid = background.process.pid
    try:
        wait_for_inserts(mock, 2, background)
        os.kill(pid, signal.SIGTERM)
        wait_until(lambda: not signal_pending(pid, signal.SIGTERM), timeout=30, what="the first signal taken")
    finally:
        release.set()
    wait_until(lambda: stopped(pid) or not background.running(), timeout=30, what="the final report's write")
    assert background.running(), background.stderr_so_far()
    os.kill(pid, signal.SIGINT)
    os.kill(pid, signal.SIGCONT)
    run = background.wait(timeout=30)

    # The run's end was being written: it stays the end on record, and the
    # process ends as it says.
    interrupted = "Interrupted by SIGTERM while writing Keys: 2 documents attempted"
    report = read_report(workdir / "run.json")
    assert (report["state"], report["exitStatus"], report["interruption"]) == ("interrupted", 143, interrupted)
    assert run.status == 143, run
    # The second signal's line, when it came out before the end, is the last.
    at_end = run.log[run.log.index(interrupted) + 1:]
    assert at_end in ([], ["Stopped at once by SIGINT, a second signal"]), run
    assert_written_alone(workdir)
