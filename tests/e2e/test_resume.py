"""--resume of the real binary against FerretDB: from every state an
unfinished run leaves behind (interrupted in each phase, plain and batched,
a lost deployment with an insert of unknown outcome, failed inserts whose
cause was then removed), from an empty target and from a complete one, the
resume inserts exactly what is missing, and --verify then finds the new
database exact. From what it cannot put right without deleting (a doubled
run, a hand edit, a stranger's document, a balance whose old orders
changed, a misspelled database, a run still writing) it refuses, with exit
status 2, the reason named and nothing written; a failed read (the
scripted server) writes nothing either, with exit status 3."""

import datetime
import json
import os
import signal
from dataclasses import dataclass

import pytest
from bson.objectid import ObjectId

from background import Background, wait_until
from program import run_program
from recording_link import RecordingLink
from servers import cursor_reply, command_error, inserted_keys, unique_name
from stored import insertion_order, raw_documents, raw_without
from terminal import run_on_terminal

NEW = ("Keys", "Order", "Customer", "Bank")
EXACT = "Verify: exact: the new database holds exactly the documents the old one implies"
EXPECTED = {"Keys": 402, "Order": 400, "Customer": 200, "Bank": 100}
NOTHING_MISSING = (
    "Resume: complete: nothing was missing; the new database holds exactly the documents the old one implies"
)


def env_for(url, old, new):
    return {"MONGO_URL": url, "DATABASE_OLD": old, "DATABASE_NEW": new}


def old_documents():
    """400 keys, two equal ones, one too short and one undecodable; 400
    orders of 200 users, half of them open, and one undecodable."""
    keys = [{"key": f"K-{i:04d}", "claims": i % 7} for i in range(400)]
    keys += [{"key": "DUP", "claims": 2}, {"key": "DUP", "claims": 2}, {"key": "X", "claims": 1},
             {"key": "BAD", "claims": "ten"}]
    orders = []
    for i in range(400):
        order = {"user": {"discordId": f"u{i % 200:03d}"}, "claims": 3}
        if i % 2 == 0:
            order["filled"] = {"info": [{"nitroType": "Classic"}] * (i % 3)}  # open
        elif i % 4 == 1:
            order["filled"] = {"isFilled": True, "info": [{"nitroType": "Basic"}] * 3}
        else:
            order["removed"] = True
        orders.append(order)
    orders.append({"user": {"discordId": 7}, "claims": 1})
    return keys, orders


def seed(server, name, keys, orders):
    server.client[name].keys.insert_many([dict(k) for k in keys])
    server.client[name].orders.insert_many([dict(o) for o in orders])
    return name


@pytest.fixture(scope="module")
def old_standalone(ferretdb):
    return seed(ferretdb, unique_name("old"), *old_documents())


@pytest.fixture(scope="module")
def old_replica_set(replica_set):
    return seed(replica_set, unique_name("old"), *old_documents())


def implied_alike(name):
    """The new collections implied by the same old collection as `name`."""
    return ("Keys",) if name == "Keys" else ("Order", "Customer", "Bank")


def counts(server, database):
    return {name: server.client[database][name].count_documents({}) for name in NEW}


def verify_exact(server, env, workdir):
    run = run_program(env=env, cwd=workdir, args=["--verify"])
    assert run.status == 0 and run.log[-1] == EXACT, run


# The states an unfinished run leaves behind, each made in `new`.


def complete(server, env, workdir):
    assert run_program(env=env, cwd=workdir).status == 1  # the undecodable ones


def interrupted(args, collection, at_least):
    def make(server, env, workdir):
        run = Background(env=env, cwd=workdir, args=args)
        database = server.client[env["DATABASE_NEW"]]
        wait_until(lambda: database[collection].count_documents({}) >= at_least or not run.running(),
                   timeout=30, what=f"{at_least} documents in {collection}")
        os.killpg(run.process.pid, signal.SIGTERM)
        ended = run.wait(timeout=30)
        assert ended.status == 128 + signal.SIGTERM, ended
        # Customers go in among the orders.
        writing = (collection, "Customer") if collection == "Order" else (collection,)
        assert ended.log[-1].startswith(tuple(f"Interrupted by SIGTERM while writing {c}:" for c in writing)), ended

    return make


def between_phases(server, env, workdir):
    complete(server, env, workdir)
    for name in ("Order", "Customer", "Bank"):
        server.client[env["DATABASE_NEW"]][name].delete_many({})


class CutAtKeyInsert:
    """Loses the reply to the nth insert into Keys; the relay is cut with it."""

    def __init__(self, nth):
        self.nth, self.seen = nth, 0

    def __call__(self, command):
        if command.get("insert") != "Keys":
            return False
        self.seen += 1
        return self.seen == self.nth


def deployment_lost_with_an_unknown_outcome(server, env, workdir):
    with RecordingLink(server.port, drop_reply=CutAtKeyInsert(60), cut_at_drop=True) as link:
        cut = dict(env, MONGO_URL=f"mongodb://{link.address}/?serverSelectionTimeoutMS=500&connectTimeoutMS=500")
        run = run_program(env=cut, cwd=workdir, args=["--report", "lost.json"])
    assert run.status == 3 and run.log[-1].startswith("Deployment lost"), run
    report = json.loads((workdir / "lost.json").read_text())
    assert [f["outcome"] for f in report["failures"] if "outcome" in f] == ["unknown"], report["failures"]


def failed_inserts_then_fixed(server, env, workdir):
    keys = server.client[env["DATABASE_NEW"]].Keys
    keys.create_index("key", unique=True, name="key_unique")
    run = run_program(env=env, cwd=workdir)
    assert run.status == 1 and sum(line.startswith("Failed to migrate key, error:") for line in run.log) == 1, run
    keys.drop_index("key_unique")


@dataclass
class Case:
    name: str
    make: object = None  # (server, env, workdir) -> None: the state to resume from
    args: tuple = ()  # the resume's own
    server: str = "ferretdb"
    resumes: int = 1


CASES = [
    Case("an empty target: a whole run"),
    Case("a complete target: nothing to insert", complete),
    Case("SIGTERM while writing keys, resumed twice", interrupted((), "Keys", 30), resumes=2),
    Case("SIGTERM while writing keys in batches", interrupted(("--batch-size", "7"), "Keys", 30),
         ("--batch-size", "7")),
    Case("keys complete, none of the orders: a stop between the phases", between_phases),
    Case("SIGTERM while writing orders", interrupted((), "Order", 30)),
    Case("SIGTERM while writing bank balances in batches", interrupted(("--batch-size", "3"), "Bank", 6),
         ("--batch-size", "50")),
    Case("a replica set, SIGTERM while writing keys in batches", interrupted(("--batch-size", "5"), "Keys", 30),
         ("--batch-size", "5"), server="replica_set"),
    Case("the deployment lost, the insert in flight of unknown outcome", deployment_lost_with_an_unknown_outcome),
    Case("failed inserts whose cause was removed", failed_inserts_then_fixed),
]


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_resume_inserts_exactly_what_is_missing(case, request, workdir):
    server = request.getfixturevalue(case.server)
    old = request.getfixturevalue("old_replica_set" if case.server == "replica_set" else "old_standalone")
    new = unique_name("new")
    env = env_for(server.url, old, new)
    if case.make:
        case.make(server, env, workdir)
    before = counts(server, new)

    for attempt in range(case.resumes):
        report_path = workdir / f"resume-{attempt}.json"
        run = run_program(env=env, cwd=workdir, args=["--resume", "--report", str(report_path), *case.args])

        assert run.status == 0, run
        assert run.log[:3] == [f"MONGO_URL: {server.url}", f"DATABASE_OLD: {old}", f"DATABASE_NEW: {new}"]
        present = before if attempt == 0 else EXPECTED
        # An old collection all of whose new ones are empty is read once,
        # as it is inserted: what it implies is counted then.
        unread = {name: all(present[n] == 0 for n in implied_alike(name)) for name in NEW}
        figures = [f"Resume: {name}: 0 present, every document expected of it to insert" if unread[name] else
                   f"Resume: {name}: {EXPECTED[name]} expected, {present[name]} present, "
                   f"{EXPECTED[name] - present[name]} to insert" for name in NEW]
        assert [line for line in run.log if line.startswith(tuple(f"Resume: {n}:" for n in NEW))] == figures, run
        # The undecodable ones are logged once, as a run logs them, and imply nothing.
        assert sum(line.startswith("error decoding key") for line in run.log) == 2, run
        assert [line for line in run.log if line.endswith("could not be decoded and implies nothing")] == [
            "Resume: keys: 1 document could not be decoded and implies nothing",
            "Resume: orders: 1 document could not be decoded and implies nothing"], run
        assert not any(line.startswith(("Failed", "Migrating", "Refunding")) for line in run.log), run
        to_insert = sum(EXPECTED[n] - present[n] for n in NEW)
        assert run.log[-1] == (NOTHING_MISSING if to_insert == 0 else
                               f"Resume: complete: {to_insert} document{'s' if to_insert > 1 else ''} inserted; "
                               "the new database now holds "
                               "exactly the documents the old one implies"), run
        report = json.loads(report_path.read_text())
        assert (report["state"], report["exitStatus"], report["options"]["resume"]) == ("finished", 0, True)
        assert report["resume"]["outcome"] == "complete" and report["resume"]["toInsert"] == to_insert
        if to_insert:
            assert report["phase"] == {"name": "inserting missing documents", "done": to_insert, "total": to_insert}
        assert [(c["collection"], c["expected"], c["present"], c["toInsert"])
                for c in report["resume"]["collections"]] == [
            (n, EXPECTED[n], present[n], EXPECTED[n] - present[n]) for n in NEW]
        assert [(r["collection"], r["undecodable"]) for r in report["oldCollections"]] == [("keys", 1), ("orders", 1)]
        assert sum("undecodable" in f.get("line", "") or f.get("line", "").startswith("error decoding")
                   for f in report["failures"]) == 2, report["failures"]
        assert [(c["collection"], c["written"], c["failed"]) for c in report["newCollections"]] == [
            (n, EXPECTED[n] - present[n], 0) for n in NEW]
        assert counts(server, new) == EXPECTED
    verify_exact(server, env, workdir)


def resume_stopped_by_a_signal(server, env, workdir):
    run = Background(env=env, cwd=workdir, args=["--resume", "--report", "stopped.json"])
    keys = server.client[env["DATABASE_NEW"]].Keys
    wait_until(lambda: keys.count_documents({}) >= 30 or not run.running(), timeout=30, what="30 keys resumed")
    os.killpg(run.process.pid, signal.SIGTERM)
    ended = run.wait(timeout=30)
    assert ended.status == 128 + signal.SIGTERM, ended
    assert ended.log[-1].startswith("Interrupted by SIGTERM while writing Keys: "), ended
    return ended, "interrupted"


def resume_losing_its_deployment(server, env, workdir):
    with RecordingLink(server.port, drop_reply=CutAtKeyInsert(40), cut_at_drop=True) as link:
        cut = dict(env, MONGO_URL=f"mongodb://{link.address}/?serverSelectionTimeoutMS=500&connectTimeoutMS=500")
        ended = run_program(env=cut, cwd=workdir, args=["--resume", "--report", "stopped.json"])
    assert ended.status == 3, ended
    assert ended.log[-1].startswith("Deployment lost (no server for two operations in a row): stopped while "
                                    "inserting missing documents, "), ended
    return ended, "deployment lost"


@pytest.mark.parametrize("stop", [resume_stopped_by_a_signal, resume_losing_its_deployment],
                         ids=["by a signal", "by a lost deployment"])
def test_a_resume_stopped_midway_is_resumed_again(stop, ferretdb, old_standalone, workdir):
    new = unique_name("new")
    env = env_for(ferretdb.url, old_standalone, new)
    ended, state = stop(ferretdb, env, workdir)

    # Into an empty target, what is to insert is counted as it is inserted.
    assert "Resume: inserting every document expected of Keys, Order, Customer and Bank" in ended.log, ended
    report = json.loads((workdir / "stopped.json").read_text())
    assert report["state"] == state, report
    # The comparison before it wrote, and a run's counts up to the stop.
    assert (report["resume"]["outcome"], report["resume"]["toInsert"]) == (None, None)
    assert [(c["collection"], c["present"]) for c in report["resume"]["collections"]] == [(n, 0) for n in NEW]
    keys = report["newCollections"][0]
    assert 30 <= keys["attempted"] < EXPECTED["Keys"], keys
    assert keys["written"] <= ferretdb.client[new].Keys.count_documents({}) <= keys["attempted"], keys

    again = run_program(env=env, cwd=workdir, args=["--resume"])
    assert again.status == 0 and again.log[-1].startswith("Resume: complete: "), again
    verify_exact(ferretdb, env, workdir)


def in_run_order(server, database):
    """Every document of the four collections, in the order one process made
    their _ids, as (collection, its bytes without _id and stamps)."""
    documents = []
    for name in NEW:
        documents += [(name, d) for d in raw_documents(server.client[database][name])]
    by_id = {d["_id"]: name for name, d in documents}
    ordered = insertion_order([d for _, d in documents])
    return [(by_id[d["_id"]], raw_without(d, ("_id", "createdAt", "updatedAt"))) for d in ordered]


def test_a_resume_into_an_empty_target_writes_what_a_plain_run_writes(ferretdb, old_standalone, workdir):
    plain, resumed = unique_name("plain"), unique_name("resumed")
    assert run_program(env=env_for(ferretdb.url, old_standalone, plain), cwd=workdir).status == 1
    assert run_program(env=env_for(ferretdb.url, old_standalone, resumed), cwd=workdir,
                       args=["--resume", "--batch-size", "64"]).status == 0
    assert in_run_order(ferretdb, resumed) == in_run_order(ferretdb, plain)


# What a resume cannot put right without deleting.

SMALL_KEYS = [{"key": f"S-{i}", "claims": i} for i in range(5)]
SMALL_ORDERS = [{"user": {"discordId": f"s{i % 3}"}, "claims": 4} for i in range(6)]  # all open


def doubled(server, old, new):
    return "most likely a second run", "Keys"


def hand_edited(server, old, new):
    server.client[new].Keys.update_one({"key": "S-3"}, {"$set": {"creditsAmount": "3"}})
    return "most likely documents changed since they were written, by hand or by the service", "Keys"


def stranger(server, old, new):
    server.client[new].Customer.insert_one({"_id": ObjectId(), "written": "by the service"})
    return "most likely documents written by someone else, such as the service, or by a second run", "Customer"


def old_orders_changed(server, old, new):
    server.client[old].orders.update_one({"user.discordId": "s1"}, {"$set": {"claims": 9}})
    return "most likely balances whose old orders changed since they were written", "Bank"


@pytest.mark.parametrize(
    "change, runs",
    [(doubled, 2), (hand_edited, 1), (stranger, 1), (old_orders_changed, 1)],
    ids=["a doubled run", "a hand-edited document", "a stranger document", "a bank balance whose old orders changed"],
)
def test_resume_refuses_documents_the_old_database_does_not_imply(change, runs, ferretdb, workdir):
    old, new = seed(ferretdb, unique_name("old"), SMALL_KEYS, SMALL_ORDERS), unique_name("new")
    env = env_for(ferretdb.url, old, new)
    for _ in range(runs):
        assert run_program(env=env, cwd=workdir).status == 0
    cause, collection = change(ferretdb, old, new)
    before = counts(ferretdb, new)

    run = run_program(env=env, cwd=workdir, args=["--resume", "--report", "r.json"])

    assert run.status == 2, run
    assert counts(ferretdb, new) == before, "the resume wrote something"
    assert any(line.startswith(f"Resume: {collection}: ") and cause in line for line in run.log), run
    unexpected = [line for line in run.log if line.startswith(f"Resume: {collection}: unexpected: _id ")]
    assert unexpected, run
    assert run.log[-1].startswith("Resume: refused: the new database holds "), run
    assert run.log[-1].endswith("a resume never deletes or changes a document, so it cannot go on while they are "
                                "there; nothing was written"), run
    report = json.loads((workdir / "r.json").read_text())
    assert (report["state"], report["exitStatus"], report["resume"]["outcome"]) == ("refused", 2, "refused")
    assert all(c["attempted"] == 0 for c in report["newCollections"]), report["newCollections"]
    listed = next(c for c in report["resume"]["collections"] if c["collection"] == collection)
    assert len(listed["unexpectedDocuments"]) == listed["unexpected"] == len(unexpected)


@pytest.mark.parametrize(
    "names, failed",
    [
        (lambda old: (old + "x", unique_name("new")),
         lambda old: [f"Resume: check failed: DATABASE_OLD {old}x has no collection keys",
                      f"Resume: check failed: DATABASE_OLD {old}x has no collection orders",
                      "Resume: 2 checks failed; nothing was written"]),
        (lambda old: (old, old),
         lambda old: [f"Resume: check failed: DATABASE_OLD and DATABASE_NEW are the same database, {old}",
                      "Resume: check passed: DATABASE_OLD holds keys and orders",
                      "Resume: 1 check failed; nothing was written"]),
    ],
    ids=["a misspelled DATABASE_OLD", "the same database twice"],
)
def test_resume_refuses_when_a_check_fails(names, failed, ferretdb, workdir):
    old = seed(ferretdb, unique_name("old"), SMALL_KEYS, SMALL_ORDERS)
    database_old, database_new = names(old)
    listed = set(ferretdb.client.list_database_names())
    run = run_program(env=env_for(ferretdb.url, database_old, database_new), cwd=workdir,
                      args=["--resume", "--report", "r.json"])
    assert run.status == 2, run
    assert [line for line in run.log[3:] if "DATABASE_OLD and DATABASE_NEW are different" not in line] == failed(old)
    assert set(ferretdb.client.list_database_names()) == listed
    assert counts(ferretdb, database_new) == dict.fromkeys(NEW, 0)
    report = json.loads((workdir / "r.json").read_text())
    assert (report["state"], report["resume"]["outcome"], report["resume"]["collections"]) == ("refused", "refused",
                                                                                                None)


def test_resume_and_verify_beside_a_run_still_writing(ferretdb, workdir):
    old = seed(ferretdb, unique_name("old"), [{"key": f"L-{i:05d}", "claims": 1} for i in range(6000)],
               SMALL_ORDERS)
    new = unique_name("new")
    env = env_for(ferretdb.url, old, new)
    run = Background(env=env, cwd=workdir)
    keys = ferretdb.client[new].Keys
    wait_until(lambda: keys.count_documents({}) >= 20 or not run.running(), timeout=30, what="20 keys written")

    resume = run_program(env=env, cwd=workdir, args=["--resume", "--report", "r.json"])
    verify = run_program(env=env, cwd=workdir, args=["--verify"])
    assert run.running(), "the run ended before both had read: the test proves nothing"
    ended = run.wait(timeout=60)

    assert ended.status == 0, ended
    assert resume.status == 2, resume
    assert resume.log[-1].startswith("Resume: refused: documents were written to the new database while it was "
                                     "read (Keys "), resume
    assert resume.log[-1].endswith("so another run may still be going: resume once it has ended; nothing was "
                                   "written"), resume
    report = json.loads((workdir / "r.json").read_text())
    assert (report["state"], report["resume"]["outcome"]) == ("refused", "refused")
    assert report["resume"]["writtenWhileRead"][0]["collection"] == "Keys"
    assert all(c["attempted"] == 0 for c in report["newCollections"])
    assert verify.status == 3, verify
    assert verify.log[-1].startswith("Verify: incomplete: documents were written while it read"), verify
    assert not any(line.startswith("Verify: exact") for line in verify.log)

    # Once the run has ended, the same data is exact, and there is nothing to resume.
    verify_exact(ferretdb, env, workdir)
    again = run_program(env=env, cwd=workdir, args=["--resume"])
    assert again.status == 0 and again.log[-1] == NOTHING_MISSING, again


@pytest.mark.parametrize(
    "args, refused",
    [(["--resume", "--dry-run"], "--dry-run"), (["--verify", "--preflight", "--resume"], "--preflight and --verify")],
    ids=["dry run", "preflight and verify"],
)
def test_resume_refuses_the_options_it_cannot_take(args, refused, workdir):
    run = run_program(env={}, cwd=workdir, args=args)
    assert run.status == 2 and run.stdout == "", run
    assert run.stderr == [f"credit-migrate: option --resume cannot be combined with {refused}; see 'credit-migrate "
                          "--help'"]


def test_a_failed_read_leaves_what_is_missing_unknown_and_writes_nothing(mock, workdir):
    mock.on("listCollections", cursor_reply("old.$cmd.listCollections", [{"name": "keys"}, {"name": "orders"}]))
    mock.on("count", {"n": 0, "ok": 1})
    mock.serve("keys", [{"_id": ObjectId(), "key": "AA-1", "claims": 3}])
    mock.serve("Order", [], end=command_error(11600, "InterruptedAtShutdown", "shutting down"))

    run = run_program(env=env_for(mock.url, "old", "new"), cwd=workdir, args=["--resume"])

    assert run.status == 3, run
    assert any(line.startswith("Failed to read Order, error: ") for line in run.log), run
    assert "Resume: Keys: 0 present, every document expected of it to insert" in run.log, run
    assert run.log[-1] == ("Resume: incomplete: a read failed, so what is missing is not known; nothing was written; "
                           "run --resume again once the cause is fixed"), run
    mock.drained()
    assert mock.commands("insert") == []


def test_an_insert_of_unknown_outcome_leaves_the_resume_incomplete(mock, workdir):
    # The reply is lost and the look-up by _id finds nothing: the document
    # may be stored or not, so the resume cannot call the database complete.
    mock.on("listCollections", cursor_reply("old.$cmd.listCollections", [{"name": "keys"}, {"name": "orders"}]))
    mock.on("count", {"n": 0, "ok": 1})
    mock.serve("keys", [{"_id": ObjectId(), "key": "AA-1", "claims": 3}])
    mock.serve("Keys", [])
    mock.hang_up_at("insert")

    run = run_program(env=env_for(mock.url, "old", "new"), cwd=workdir, args=["--resume"])

    assert run.status == 1, run
    assert run.log[-2].endswith(" (outcome unknown: it may be stored)"), run
    assert run.log[-1].startswith("Resume: incomplete: 1 document still missing"), run
    assert "(1 of unknown outcome, which may be stored)" in run.log[-1], run


def test_resume_on_a_terminal_closes_with_its_table(ferretdb, workdir):
    old, new = seed(ferretdb, unique_name("old"), SMALL_KEYS, SMALL_ORDERS), unique_name("new")
    env = env_for(ferretdb.url, old, new)
    assert run_program(env=env, cwd=workdir).status == 0
    ferretdb.client[new].Bank.delete_many({})

    shown = run_on_terminal(env=env, cwd=workdir, args=["--resume"], columns=100)

    assert shown.status == 0, shown
    assert shown.screen.unexpected == [], shown
    lines = shown.screen.text_lines
    start = lines.index("Resume:")
    assert lines[start:start + 6] == [
        "Resume:",
        "  collection  expected  present  to insert  inserted  failed",
        "  Keys               5        5          0         0       0",
        "  Order              6        6          0         0       0",
        "  Customer           3        3          0         0       0",
        "  Bank               3        0          3         3       0",
    ], lines
    assert "  exit status 0: the resume ran and the new database holds exactly the documents the old one implies" \
        in lines, lines


# The old collections read again to insert: scripted, so that the second
# read can differ from the first.


def counted(keys):
    """A count script: Keys holds `keys` documents, the others none."""
    return lambda request: {"n": keys if request.doc["count"] == "Keys" else 0, "ok": 1}


def finds(script):
    """A find script: each collection answers with its replies in turn (the
    last one from then on); one without any is empty."""
    def reply(request):
        replies = script.get(request.doc["find"])
        if not replies:
            return cursor_reply(f"{request.database}.{request.doc['find']}", [])
        return replies.pop(0) if len(replies) > 1 else replies[0]
    return reply


def old_key(key, claims):
    return {"_id": ObjectId(), "key": key, "claims": claims}


def new_key(key, credits):
    stamp = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
    return {"_id": ObjectId(), "key": key, "creditsAmount": credits, "createdAt": stamp, "updatedAt": stamp}


def test_an_owed_document_the_old_collections_no_longer_build_is_still_missing(mock, workdir):
    # Compared (read, then read again to tell what is owed): AA-1 there,
    # AA-2 owed. Read again to insert: AA-2 gone, AA-3 new.
    mock.on("listCollections", cursor_reply("old.$cmd.listCollections", [{"name": "keys"}, {"name": "orders"}]))
    mock.on("count", counted(1))
    mock.on("find", finds({
        "keys": [cursor_reply("old.keys", [old_key("AA-1", 3), old_key("AA-2", 4)])] * 2 +
                [cursor_reply("old.keys", [old_key("AA-1", 3), old_key("AA-3", 5)])],
        "Keys": [cursor_reply("new.Keys", [new_key("AA-1", 3)])],
    }))

    run = run_program(env=env_for(mock.url, "old", "new"), cwd=workdir, args=["--resume", "--report", "r.json"])

    assert run.status == 1, run
    assert "Resume: Keys: 2 expected, 1 present, 1 to insert" in run.log, run
    assert run.log[-1] == ("Resume: incomplete: 1 document still missing, as it is no longer built from the old "
                           "collections, which changed since they were compared; make sure nothing writes to "
                           "DATABASE_OLD and run --resume again"), run
    mock.drained()
    assert mock.commands("insert") == []
    report = json.loads((workdir / "r.json").read_text())
    assert (report["resume"]["outcome"], report["resume"]["stillMissing"]) == ("still missing", 1)


def test_a_read_failed_while_inserting_is_a_runs_failed_read(mock, workdir):
    # Compared whole (twice); read again to insert, the getMore after the
    # first batch fails.
    mock.on("listCollections", cursor_reply("old.$cmd.listCollections", [{"name": "keys"}, {"name": "orders"}]))
    mock.on("count", counted(1))
    keys = [old_key("AA-1", 3), old_key("AA-2", 4), old_key("AA-3", 5)]
    mock.on("find", finds({
        "keys": [cursor_reply("old.keys", keys)] * 2 + [cursor_reply("old.keys", keys[:2], cursor_id=77)],
        "Keys": [cursor_reply("new.Keys", [new_key("AA-1", 3)])],
    }))
    mock.on("getMore", command_error(2, "BadValue", "cursor refused"))

    run = run_program(env=env_for(mock.url, "old", "new"), cwd=workdir, args=["--resume", "--report", "r.json"])

    assert run.status == 3, run
    assert "Resume: Keys: 3 expected, 1 present, 2 to insert" in run.log, run
    assert sum(line.startswith("Failed to read keys, error: ") for line in run.log) == 1, run
    assert run.log[-1] == ("Resume: incomplete: the read of keys failed while inserting, so documents are still "
                           "missing; what was inserted stands; run --resume again once the cause is fixed"), run
    mock.drained()
    assert inserted_keys(mock) == ["AA-2"]
    report = json.loads((workdir / "r.json").read_text())
    assert (report["state"], report["exitStatus"], report["resume"]["outcome"]) == ("finished", 3, "read failed")
    assert report["newCollections"][0]["written"] == 1
    assert report["oldCollections"][0]["readFailure"], report["oldCollections"]


def test_a_collection_counted_empty_then_read_holding_documents_was_written_to(mock, workdir):
    # Counted empty (before and after), so its old collection is not read
    # for it; read, it holds a document: a writer came in between.
    mock.on("listCollections", cursor_reply("old.$cmd.listCollections", [{"name": "keys"}, {"name": "orders"}]))
    mock.on("count", counted(0))
    mock.on("find", finds({"keys": [cursor_reply("old.keys", [old_key("AA-1", 3)])],
                           "Keys": [cursor_reply("new.Keys", [new_key("AA-1", 3)])]}))

    run = run_program(env=env_for(mock.url, "old", "new"), cwd=workdir, args=["--resume"])

    assert run.status == 2, run
    assert run.log[-1].startswith("Resume: refused: documents were written to the new database while it was read "
                                  "(Keys 0 then 1)"), run
    mock.drained()
    assert [f["find"] for f in mock.commands("find")] == ["Keys", "Order", "Customer", "Bank"]
    assert mock.commands("insert") == []
