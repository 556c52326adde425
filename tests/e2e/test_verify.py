"""--verify of the real binary: against FerretDB, after a plain run, a
batched one, an interrupted one, a second one, a hand edit of each kind and
no run at all, the figures per collection and every difference named, in
the log (capped) and in the report (all of them), with nothing written; the
argument errors and a start-up failure as a run's; on a terminal, the
phases and the closing table; against the scripted server, that only reads
go out, with the connection's read concern and read preference, and that a
failed read makes the verdict incomplete (exit status 3)."""

import datetime
import json
import os
import re
import signal
import threading
from dataclasses import dataclass

import pytest
from bson.int64 import Int64
from bson.objectid import ObjectId
from bson.son import SON

from background import Background, wait_until
from program import MUST_BE_SET, run_program
from servers import (
    CURSOR_ID,
    HANDSHAKE_COMMANDS,
    HANG_UP,
    command_error,
    cursor_reply,
    replica_set_hello,
    standalone_hello,
    unique_name,
)
from terminal import run_on_terminal
from unanswered import leave_unanswered

NEW = ("Keys", "Order", "Customer", "Bank")
OLD = ("keys", "orders")

KEYS = [
    {"key": "AA-1", "claims": 3},
    {"key": "AA-1", "claims": 3},  # the same Keys document twice
    {"key": "B", "claims": 1},  # too short: implies nothing
    {"key": "CC-3", "claims": 2},
    {"key": "DD-4", "claims": 1.5},  # undecodable
]
ORDERS = [
    {"user": {"discordId": "u1"}, "claims": 5, "filled": {"info": [{"nitroType": "Classic"}]}},  # open: 4 back
    {"user": {"discordId": "u2"}, "claims": 2, "filled": {"isFilled": True}},
    {"user": {"discordId": "u1"}, "claims": 1, "removed": True},
    {"user": {"discordId": "u3"}, "claims": 3, "refunded": {"isRefunded": True}},
    {"user": {"discordId": "u9"}, "claims": "ten"},  # undecodable
]
EXPECTED = {"Keys": 3, "Order": 4, "Customer": 3, "Bank": 1}
UNDECODABLE = [
    "Verify: keys: 1 document could not be decoded and implies nothing",
    "Verify: orders: 1 document could not be decoded and implies nothing",
]
EXACT = "Verify: exact: the new database holds exactly the documents the old one implies"


@pytest.fixture
def mock(mock):
    """The scripted server, counting each new collection as empty: the
    verification counts them before it reads them and again after."""
    mock.on("count", {"n": 0, "ok": 1})
    return mock


def env_for(url, old, new):
    return {"MONGO_URL": url, "DATABASE_OLD": old, "DATABASE_NEW": new}


def oid(value):
    """An ObjectId as the log shows it."""
    return f'{{ "$oid" : "{value}" }}'


def shown(value):
    """An _id from the report as the log shows it."""
    if isinstance(value, dict) and set(value) == {"$oid"}:
        return oid(value["$oid"])
    return json.dumps(value)


class Old:
    """The shared old database, with each document's _id in read order."""

    def __init__(self, server, name, keys=KEYS, orders=ORDERS):
        self.name = name
        db = server.client[name]
        db.keys.insert_many([dict(k) for k in keys])
        db.orders.insert_many([dict(o) for o in orders])
        self.keys = [d["_id"] for d in db.keys.find()]
        self.orders = [d["_id"] for d in db.orders.find()]


@pytest.fixture(scope="module")
def old(ferretdb):
    return Old(ferretdb, unique_name("old"))


def counts(server, database, names):
    return {name: server.client[database][name].count_documents({}) for name in names}


def capped(lines):
    """The difference lines as the log caps them: ten per collection and
    kind, then how many more."""
    out, groups = [], {}
    for line in lines:
        collection, kind = line.split(": ")[:2]
        groups.setdefault((collection, kind), []).append(line)
    for (collection, kind), group in groups.items():
        out += ["Verify: " + line for line in group[:10]]
        if len(group) > 10:
            out.append(f"Verify: {collection}: {len(group) - 10} more {kind}")
    return out


def reported(report):
    """The report's differences, worded as the log words them."""
    lines = []
    for c in report["verification"]["collections"]:
        name = c["collection"]
        for m in c["missingDocuments"]:
            if name == "Bank":
                text = f"discordId {json.dumps(m['discordId'])} with {m['credits']} credits"
            else:
                text = f"from {m['source']['collection']} _id {shown(m['source']['_id'])}"
                if name == "Customer":
                    text = f"discordId {json.dumps(m['discordId'])}, first order " + text
            lines.append(f"{name}: missing: {text}")
        lines += [f"{name}: unexpected: _id {shown(u['_id'])}" for u in c["unexpectedDocuments"]]
        for d in c["changedDocuments"]:
            lines.append(f"{name}: changed: {source_text(name, d)}, now _id {shown(d['_id'])}: "
                         + "; ".join(explained(f) for f in d["differences"]))
    return lines


def source_text(name, entry):
    if name == "Bank":
        return f"discordId {json.dumps(entry['discordId'])} with {entry['credits']} credits"
    text = f"from {entry['source']['collection']} _id {shown(entry['source']['_id'])}"
    if name == "Customer":
        text = f"discordId {json.dumps(entry['discordId'])}, first order " + text
    return text


def explained(difference):
    """A field difference of the report, worded as the log words it: the
    values in extended JSON, the types by name."""
    kind = difference["difference"]
    if kind == "order differs":
        return (f"fields in another order: expected {json.dumps(difference['expectedOrder'])}, "
                f"found {json.dumps(difference['foundOrder'])}")

    def typed(side):
        value = f" {shown(difference[side])}" if side in difference else ""
        return difference[side + "Type"] + value

    field = json.dumps(difference["field"])
    if kind == "value changed":
        return f"{field} changed from {shown(difference['expected'])} to {shown(difference['found'])}"
    if kind == "type changed":
        return f"{field} changed type from {typed('expected')} to {typed('found')}"
    if kind == "field missing":
        return f"{field} missing (expected {typed('expected')})"
    assert kind == "field more", difference
    return f"{field} more ({typed('found')})"


def only(db, name, **query):
    found = list(db[name].find(query))
    assert len(found) == 1, (name, query, found)
    return found[0]


def second_run_adds(db, old):
    # What a second run adds comes after the first run's documents in
    # read order, so the later half of each collection is unexpected.
    lines = []
    for name in NEW:
        ids = [d["_id"] for d in db[name].find()]
        lines += [f"{name}: unexpected: _id {oid(i)}" for i in ids[len(ids) // 2 :]]
    return lines


def lose_key(db, old):
    db.Keys.delete_one({"key": "AA-1"})
    # Equal documents, one found: the later old key is the one missing.
    return [f"Keys: missing: from keys _id {oid(old.keys[1])}"]


def lose_order(db, old):
    db.Order.delete_one({"discordId": "u2"})
    return [f"Order: missing: from orders _id {oid(old.orders[1])}"]


def lose_customer(db, old):
    db.Customer.delete_one({"discordId": "u3"})
    return [f'Customer: missing: discordId "u3", first order from orders _id {oid(old.orders[3])}']


def lose_bank(db, old):
    db.Bank.delete_one({"discordId": "u1"})
    return ['Bank: missing: discordId "u1" with 4 credits']


def changed(name, source, found_id, *explained):
    return f"{name}: changed: {source}, now _id {oid(found_id)}: " + "; ".join(explained)


def edit_key(update, *explained, key="CC-3", source=3):
    """Changes a Keys document with `update`: it no longer matches, and is
    shown as the one changed document of its key."""

    def change(db, old):
        found = list(db.Keys.find({"key": key}))[-1]
        db.Keys.update_one({"_id": found["_id"]}, update)
        return [changed("Keys", f"from keys _id {oid(old.keys[source])}", found["_id"], *explained)]

    return change


def reorder_key(db, old):
    found = only(db, "Keys", key="CC-3")
    db.Keys.replace_one(
        {"_id": found["_id"]},
        SON([("creditsAmount", found["creditsAmount"]), ("key", "CC-3"),
             ("createdAt", found["createdAt"]), ("updatedAt", found["updatedAt"])]),
    )
    return [changed("Keys", f"from keys _id {oid(old.keys[3])}", found["_id"],
                    'fields in another order: expected ["key", "creditsAmount", "createdAt", "updatedAt"], '
                    'found ["creditsAmount", "key", "createdAt", "updatedAt"]')]


def rename_key(db, old):
    # Its identity changed with it: nothing to pair it with.
    found = only(db, "Keys", key="CC-3")
    db.Keys.update_one({"_id": found["_id"]}, {"$set": {"key": "CC-X"}})
    return [f"Keys: missing: from keys _id {oid(old.keys[3])}", f"Keys: unexpected: _id {oid(found['_id'])}"]


def edit_order_stamp(db, old):
    found = only(db, "Order", discordId="u2")
    db.Order.update_one({"_id": found["_id"]}, {"$set": {"createdAt": "2024-01-01T00:00:00Z"}})
    return [changed("Order", f"from orders _id {oid(old.orders[1])}", found["_id"],
                    '"createdAt" changed type from date to string "2024-01-01T00:00:00Z"')]


def edit_both_orders_of_a_user(db, old):
    # Two of one identity on each side: which is which cannot be told.
    found = list(db.Order.find({"discordId": "u1"}))
    assert len(found) == 2
    for document in found:
        db.Order.update_one({"_id": document["_id"]}, {"$set": {"claimsReceived": "by hand"}})
    return [f"Order: missing: from orders _id {oid(old.orders[i])}" for i in (0, 2)] + [
        f"Order: unexpected: _id {oid(d['_id'])}" for d in found
    ]


def drop_customer_stamp(db, old):
    found = only(db, "Customer", discordId="u2")
    db.Customer.update_one({"_id": found["_id"]}, {"$unset": {"updatedAt": ""}})
    return [changed("Customer", f'discordId "u2", first order from orders _id {oid(old.orders[1])}', found["_id"],
                    '"updatedAt" missing (expected date)')]


def double_customer(db, old):
    copy = only(db, "Customer", discordId="u1")
    copy["_id"] = ObjectId()
    db.Customer.insert_one(copy)
    return [f"Customer: unexpected: _id {oid(copy['_id'])}"]


def change_bank_sum(db, old):
    found = only(db, "Bank", discordId="u1")
    db.Bank.update_one({"_id": found["_id"]}, {"$set": {"credits": 5}})
    return [changed("Bank", 'discordId "u1" with 4 credits', found["_id"], '"credits" changed from 4 to 5')]


def many_strangers(db, old):
    ids = db.Keys.insert_many([{"written": "by someone else", "n": i} for i in range(12)]).inserted_ids
    return [f"Keys: unexpected: _id {oid(i)}" for i in ids]


def nothing_written(db, old):
    lines = [f"Keys: missing: from keys _id {oid(old.keys[i])}" for i in (0, 1, 3)]
    lines += [f"Order: missing: from orders _id {oid(old.orders[i])}" for i in range(4)]
    lines += [
        f'Customer: missing: discordId "{user}", first order from orders _id {oid(old.orders[i])}'
        for user, i in (("u1", 0), ("u2", 1), ("u3", 3))
    ]
    return lines + ['Bank: missing: discordId "u1" with 4 credits']


@dataclass
class Case:
    name: str
    change: object = None  # (new database, Old) -> the difference lines, unprefixed
    runs: int = 1  # runs before the verification
    run_args: tuple = ()


CASES = [
    Case("exact after a plain run"),
    Case("exact after a batched run", run_args=("--batch-size", "3")),
    Case("a lost key, one of two equal ones", lose_key),
    Case("a lost order", lose_order),
    Case("a lost customer", lose_customer),
    Case("a lost bank balance", lose_bank),
    Case("a changed value", edit_key({"$set": {"creditsAmount": 7}}, '"creditsAmount" changed from 2 to 7')),
    Case("an int64 where the run writes an int32",
         edit_key({"$set": {"creditsAmount": Int64(2)}}, '"creditsAmount" changed type from int 2 to long 2')),
    Case("a number turned into text",
         edit_key({"$set": {"creditsAmount": "2"}}, '"creditsAmount" changed type from int 2 to string "2"')),
    Case("fields reordered", reorder_key),
    Case("a field more", edit_key({"$set": {"note": "by hand"}}, '"note" more (string "by hand")')),
    Case("a field removed", edit_key({"$unset": {"creditsAmount": ""}}, '"creditsAmount" missing (expected int 2)')),
    Case("one of two equal keys edited: the later old one is its source",
         edit_key({"$set": {"creditsAmount": 4}}, '"creditsAmount" changed from 3 to 4', key="AA-1", source=1)),
    Case("a key renamed: its identity changed, so no pair", rename_key),
    Case("a stamp of another type", edit_order_stamp),
    Case("two orders of one user edited: no pair", edit_both_orders_of_a_user),
    Case("a stamp removed", drop_customer_stamp),
    Case("a customer doubled", double_customer),
    Case("a bank sum changed", change_bank_sum),
    Case("many differences: every one reported, the log capped", many_strangers),
    Case("a second run", second_run_adds, runs=2),
    Case("a new database that does not exist", nothing_written, runs=0),
]


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_verify_names_every_difference_and_writes_nothing(case, ferretdb, old, workdir):
    new = unique_name("new")
    env = env_for(ferretdb.url, old.name, new)
    for _ in range(case.runs):
        assert run_program(env=env, cwd=workdir, args=case.run_args).status == 1  # the undecodable ones
    differences = case.change(ferretdb.client[new], old) if case.change else []
    before = (counts(ferretdb, old.name, OLD), counts(ferretdb, new, NEW), set(ferretdb.client.list_database_names()))

    report_path = workdir / "verify.json"
    run = run_program(env=env, cwd=workdir, args=["--verify", "--report", str(report_path)])

    after = (counts(ferretdb, old.name, OLD), counts(ferretdb, new, NEW), set(ferretdb.client.list_database_names()))
    assert after == before, "the verification wrote something"
    assert (new in after[2]) == (case.runs > 0), "the verification created the new database"
    assert run.status == (1 if differences else 0), run
    assert run.stdout == ""
    assert run.log[:3] == [f"MONGO_URL: {ferretdb.url}", f"DATABASE_OLD: {old.name}", f"DATABASE_NEW: {new}"]
    decoding = [line for line in run.log[3:] if line.startswith("error decoding key")]
    assert len(decoding) == 2, run

    found = before[1]
    there = set(ferretdb.client[new].list_collection_names())
    figures = []
    for name in NEW:
        missing = sum(1 for d in differences if d.startswith(f"{name}: missing:"))
        unexpected = sum(1 for d in differences if d.startswith(f"{name}: unexpected:"))
        changes = sum(1 for d in differences if d.startswith(f"{name}: changed:"))
        figures.append(
            f"Verify: {name}: {EXPECTED[name]} expected, {found[name]} found"
            f"{'' if name in there else ' (no such collection)'}, "
            f"{found[name] - unexpected - changes} matching, {missing} missing, {unexpected} unexpected, "
            f"{changes} changed"
        )
    count = len(differences)
    verdict = EXACT if not differences else (
        f"Verify: {count} difference{'s' if count > 1 else ''}: the new database does not hold exactly the documents "
        "the old one implies"
    )
    assert run.log[5:] == figures + capped(differences) + UNDECODABLE + [verdict], run

    report = json.loads(report_path.read_text())
    assert (report["state"], report["exitStatus"]) == ("finished", run.status)
    assert report["options"]["verify"] is True
    assert report["configuration"]["DATABASE_NEW"] == new
    assert report["verification"]["verdict"] == ("differs" if differences else "exact")
    assert report["verification"]["differences"] == count
    assert reported(report) == differences
    undecodable = [f for f in report["failures"] if f["line"].startswith("error decoding key")]
    assert [(f["collection"], f["_id"]) for f in undecodable] == [
        ("keys", {"$oid": str(old.keys[4])}),
        ("orders", {"$oid": str(old.orders[4])}),
    ]


def test_verify_after_an_interrupted_run_counts_exactly_what_the_server_holds(ferretdb, workdir):
    old = Old(ferretdb, unique_name("old"), keys=[{"key": f"KEY-{i:04d}", "claims": 1} for i in range(600)],
              orders=[{"user": {"discordId": "u1"}, "claims": 2}])
    new = unique_name("new")
    env = env_for(ferretdb.url, old.name, new)
    run = Background(env=env, cwd=workdir)
    wait_until(lambda: ferretdb.client[new].Keys.count_documents({}) >= 50 or not run.running(), timeout=30,
               what="50 keys written")
    os.killpg(run.process.pid, signal.SIGTERM)
    assert run.wait(timeout=30).status == 128 + signal.SIGTERM

    verify = run_program(env=env, cwd=workdir, args=["--verify"])

    written = [d["key"] for d in ferretdb.client[new].Keys.find()]
    assert 50 <= len(written) < 600
    assert verify.status == 1, verify
    assert f"Verify: Keys: 600 expected, {len(written)} found, {len(written)} matching, {600 - len(written)} missing, " \
           "0 unexpected, 0 changed" in verify.log
    # The gap is the keys after the last one written, named in read order.
    assert written == [f"KEY-{i:04d}" for i in range(len(written))]
    missing = [line for line in verify.log if line.startswith("Verify: Keys: missing:")]
    assert missing == [f"Verify: Keys: missing: from keys _id {oid(i)}" for i in old.keys[len(written):][:10]]
    assert f"Verify: Keys: {600 - len(written) - 10} more missing" in verify.log
    for name in ("Order", "Customer", "Bank"):
        # Never written: the figures say that the collection is not there.
        assert any(
            line.startswith(f"Verify: {name}: ") and " 0 found (no such collection), " in line for line in verify.log
        ), verify


@pytest.mark.parametrize(
    "args,refused",
    [
        (["--verify", "--dry-run"], "--dry-run"),
        (["--preflight", "--verify", "--batch-size", "3"], "--preflight and --batch-size"),
        (["--batch-size=1", "--verify"], "--batch-size"),
    ],
    ids=["dry run", "preflight and batch size", "even the default batch size"],
)
def test_verify_refuses_the_options_of_a_run(args, refused, workdir):
    run = run_program(env={}, cwd=workdir, args=args)
    assert run.status == 2 and run.stdout == "", run
    assert run.stderr == [f"credit-migrate: option --verify cannot be combined with {refused}; see 'credit-migrate --help'"]


def test_verify_that_cannot_start_aborts_as_a_run_does(workdir):
    report_path = workdir / "verify.json"
    run = run_program(env={"MONGO_URL": "mongodb://127.0.0.1:1/"}, cwd=workdir,
                      args=["--verify", "--report", str(report_path)])
    run.assert_aborted(MUST_BE_SET)
    report = json.loads(report_path.read_text())
    assert (report["state"], report["exitStatus"], report["options"]["verify"]) == ("failed to start", 2, True)
    assert "verification" not in report


def test_verify_on_a_terminal_shows_its_phases_and_a_table(ferretdb, old, workdir):
    new = unique_name("new")
    env = env_for(ferretdb.url, old.name, new)
    run_program(env=env, cwd=workdir)
    ferretdb.client[new].Bank.delete_many({})

    shown_run = run_on_terminal(env=env, cwd=workdir, args=["--verify"], columns=100)

    assert shown_run.status == 1, shown_run
    assert shown_run.screen.unexpected == [], shown_run
    # The new collections are read beside the old ones: no phase of their own.
    phases = ["reading keys", "reading orders"]
    for phase in phases:
        assert any(d.startswith(phase + " ") for d in shown_run.drawings), (phase, shown_run.drawings)
    # The migrations only build the expected documents here: their phases stay hidden.
    assert any(d.startswith("working out the expected documents") for d in shown_run.drawings), shown_run.drawings
    hidden = ("migrating ", "writing bank records")
    assert not any(d.startswith(hidden) for d in shown_run.drawings), shown_run.drawings
    lines = shown_run.screen.text_lines
    start = lines.index("Verification:")
    summary = [re.sub(r"elapsed: \S+", "elapsed: ...", line) for line in lines[start:]]
    assert summary == [
        "Verification:",
        "  collection  expected  found  matching  missing  unexpected  changed",
        "  Keys               3      3         3        0           0        0",
        "  Order              4      4         4        0           0        0",
        "  Customer           3      3         3        0           0        0",
        "  Bank               1      0         0        1           0        0",
        "  undecodable old documents: 1 in keys, 1 in orders",
        "  verdict: 1 difference: the new database does not hold exactly the documents the old one implies",
        "  elapsed: ...",
        "  exit status 1: the verification ran and the new database differs from what the old one implies",
    ], lines


READS = {"find", "getmore", "killcursors", "listcollections", "count", "ping", *HANDSHAKE_COMMANDS}


def test_verify_sends_only_reads_and_a_failed_read_leaves_the_verdict_incomplete(mock, workdir):
    # As a mongos, so that the read preference goes out with each read.
    mock.hello = dict(standalone_hello(), msg="isdbgrid")
    key = {"_id": ObjectId(), "key": "AA-1", "claims": 3}
    mock.serve("keys", [key], [])
    mock.serve("Customer", [{"_id": 1}], end=command_error(11600, "InterruptedAtShutdown", "shutting down"))
    url = mock.url + "?readConcernLevel=majority&readPreference=nearest"

    run = run_program(env=env_for(url, "old", "new"), cwd=workdir, args=["--verify"])

    assert run.status == 3, run
    assert any(line.startswith("Failed to read Customer, error: ") for line in run.log), run
    assert run.log[-1].startswith("Verify: incomplete: a read failed, so the verdict is incomplete"), run
    assert not any(line.startswith("Verify: exact") for line in run.log)
    mock.drained()
    assert {r.name for r in mock.received} <= READS, [r.name for r in mock.received]
    finds = mock.commands("find")
    # The first reads; then, of the collections that differ (Keys lacks its
    # key, Customer holds a stranger), the collection again, the old
    # collections again, and the collection with a document unmatched once
    # more.
    # The first reads of the new collections go beside the old ones'.
    sent = [(f["$db"], f["find"]) for f in finds]
    assert [f for f in sent[:6] if f[0] == "old"] == [("old", "keys"), ("old", "orders")], finds
    assert [f for f in sent[:6] if f[0] == "new"] == [("new", name) for name in NEW], finds
    assert sent[6:] == [
        ("new", "Keys"), ("new", "Customer"),
        ("old", "keys"), ("old", "orders"),
        ("new", "Customer"),
    ], finds
    # The new collections are counted before they are read (beside the
    # old collections' reads) and after, the four counts of each census at
    # once.
    order = [(r.name, r.collection) for r in mock.received if r.name in ("count", "find")]
    first_new = min(order.index(("find", name)) for name in NEW)
    counted_before = sorted(c for c in order[:first_new] if c[0] == "count")
    assert counted_before == sorted(order[-4:]) == sorted(("count", name) for name in NEW), order
    assert len(order) == 4 + len(finds) + 4, order
    for command in finds + mock.commands("getMore") + mock.commands("count"):
        assert dict(command.get("$readPreference", {})).get("mode") == "nearest", command
    for find in finds:
        assert dict(find["readConcern"]) == {"level": "majority"}, find
    # Each of the three reads of Customer meets the failure and closes its
    # cursor; only the first gets a line.
    assert [k["cursors"] for k in mock.commands("killCursors")] == [[CURSOR_ID]] * 3
    assert len([line for line in run.log if line.startswith("Failed to read Customer")]) == 1, run


def test_a_signal_ends_the_verification_at_once_and_the_report_says_interrupted(mock, workdir):
    leave_unanswered(mock, "find", nth=3)  # the read of "Keys" never ends
    report_path = workdir / "verify.json"
    run = Background(env=env_for(mock.url, "old", "new"), cwd=workdir, args=["--verify", "--report", str(report_path)])
    wait_until(lambda: len(mock.commands("find")) >= 3 or not run.running(), timeout=30, what="the read of Keys")
    os.kill(run.process.pid, signal.SIGTERM)
    ended = run.wait(timeout=30)

    assert ended.status == 128 + signal.SIGTERM, ended
    assert ended.log[-1] == "Interrupted by SIGTERM before writing anything", ended
    report = json.loads(report_path.read_text())
    assert (report["state"], report["exitStatus"], report["exitMeaning"]) == ("interrupted", 143, "interrupted by SIGTERM")
    assert "verification" not in report


# Against the scripted server: the old keys, and the new documents a run
# makes of them (the stamps are not compared).
OLD_KEYS = [{"_id": ObjectId(), "key": "AA-1", "claims": 3}, {"_id": ObjectId(), "key": "BB-2", "claims": 1}]
STAMP = datetime.datetime(2024, 1, 31, tzinfo=datetime.timezone.utc)
NEW_KEYS = [
    SON([("_id", ObjectId()), ("key", k["key"]), ("creditsAmount", k["claims"]), ("createdAt", STAMP), ("updatedAt", STAMP)])
    for k in OLD_KEYS
]
A_STRANGER = {"_id": 7, "x": 1}
INCOMPLETE_MEANING = (
    "the verification is incomplete: a read failed, the deployment was lost, or documents were written while it read; "
    "nothing was written"
)


def figures(collection, expected=0, found=0, matching=0, missing=(), unexpected=(), failure=None, not_checked=0):
    """A collection's entry in the report's verification section."""
    return {
        "collection": collection,
        "expected": expected,
        "found": found,
        "matching": matching,
        "missing": len(missing),
        "unexpected": len(unexpected),
        "changed": 0,
        "notChecked": not_checked,
        "exists": True,  # the scripted server lists no collections, so none is called absent
        "readFailure": failure,
        "missingDocuments": [{"source": {"collection": "keys", "_id": {"$oid": str(i)}}} for i in missing],
        "unexpectedDocuments": [{"_id": i} for i in unexpected],
        "changedDocuments": [],
    }


def fail_old_orders(mock):
    mock.serve("Keys", NEW_KEYS)
    mock.on("find", command_error(2, "BadValue", "not today"), collection="orders")
    return mock.url, [figures("Keys", 2, 2, 2)] + [figures(name) for name in NEW[1:]]


def fail_new_keys(mock):
    mock.serve("Keys", [NEW_KEYS[0], A_STRANGER], end=command_error(11600, "InterruptedAtShutdown", "shutting down"))
    # What was not read is not called missing.
    keys = figures("Keys", 2, 2, 1, [], [7], "(InterruptedAtShutdown) shutting down", not_checked=1)
    return mock.url, [keys] + [figures(name) for name in NEW[1:]]


def hang_up_on_new_keys(mock):
    # On every read of Keys, the retry included: nothing of it is read. The
    # new database's listing names the other new collections alone: a
    # collection whose read failed is not called absent.
    mock.on("find", HANG_UP, collection="Keys")
    mock.on("listCollections", lambda r: cursor_reply(
        f"{r.database}.$cmd.listCollections",
        [{"name": n, "type": "collection"} for n in (["keys", "orders"] if r.database == "old" else NEW[1:])]))
    return mock.url, [figures("Keys", 2, not_checked=2)] + [figures(name) for name in NEW[1:]]


def lose_the_deployment(mock):
    """The only member steps down at the read of the old orders, and no
    primary turns up: that read's retry and the next read find no server."""
    mock.hello = replica_set_hello(mock.address, primary=True)

    def step_down(request):
        mock.hello = replica_set_hello(mock.address, primary=False)
        return command_error(13435, "NotPrimaryNoSecondaryOk", "stepped down")

    mock.on("find", step_down, collection="orders")
    # One read at a time, so that which reads meet the lost deployment is
    # known.
    url = f"mongodb://{mock.address}/?replicaSet=rs0&serverSelectionTimeoutMS=300&maxPoolSize=1"
    return url, [figures("Keys", 2, not_checked=2)] + [figures(name) for name in NEW[1:]]


FAILED_READS = {
    "an old collection's read fails, and the new agrees with what was read": (fail_old_orders, "orders", 0),
    "a new collection's read fails after its first batch": (fail_new_keys, "Keys", 1),
    "a new collection's read fails at once": (hang_up_on_new_keys, "Keys", 0),
    "the deployment is lost": (lose_the_deployment, "orders", 0),
}


@pytest.mark.parametrize("case", FAILED_READS)
def test_a_failed_read_leaves_the_verdict_incomplete_with_the_figures_of_what_was_read(case, mock, workdir):
    script, first_failed, differences = FAILED_READS[case]
    mock.serve("keys", OLD_KEYS)
    url, collections = script(mock)
    report_path = workdir / "verify.json"

    run = run_program(env=env_for(url, "old", "new"), cwd=workdir, args=["--verify", "--report", str(report_path)])

    assert run.status == 3, run
    failed = {m[1]: m[2] for m in (re.fullmatch(r"Failed to read (\w+), error: (.*)", line) for line in run.log) if m}
    assert next(iter(failed)) == first_failed, run
    assert run.log[-1] == (
        f"Verify: incomplete: a read failed, so the verdict is incomplete; {differences} difference"
        f"{'' if differences == 1 else 's'} in what was read"
    ), run
    report = json.loads(report_path.read_text())
    assert (report["state"], report["exitStatus"], report["exitMeaning"]) == ("finished", 3, INCOMPLETE_MEANING)
    for c in collections:
        c["readFailure"] = failed.get(c["collection"], c["readFailure"])
    assert report["verification"] == {"verdict": "incomplete", "differences": differences, "collections": collections,
                                      "writtenWhileRead": []}
    for c in collections:
        if c["collection"] in failed:
            assert (
                f"Verify: {c['collection']}: {c['expected']} expected, {c['found']} found, {c['matching']} matching, "
                f"0 missing, {c['unexpected']} unexpected, 0 changed; its read failed, {c['notChecked']} not checked"
            ) in run.log, run
        # The expected documents not read are not called missing.
        assert not [line for line in run.log if line.startswith(f"Verify: {c['collection']}: missing:")], run
    old = {c["collection"]: c for c in report["oldCollections"]}
    assert old["keys"] == {"collection": "keys", "fetched": 2, "undecodable": 0, "readFailure": None}
    assert old["orders"]["readFailure"] == failed.get("orders"), report["oldCollections"]


def test_a_count_that_fails_is_no_change_of_the_count(mock, workdir):
    """Keys is counted before the reads and refused after: the verdict is
    incomplete for the failed count, and no count is said to have changed."""
    mock.serve("keys", OLD_KEYS)
    mock.serve("Keys", NEW_KEYS)
    mock.on("count", {"n": len(NEW_KEYS), "ok": 1}, command_error(2, "BadValue", "no count"), collection="Keys")
    run = run_program(env=env_for(mock.url, "old", "new"), cwd=workdir, args=["--verify", "--report", "v.json"])

    assert run.status == 3, run
    assert "Failed to count Keys, error: (BadValue) no count" in run.log, run
    assert not [line for line in run.log if "written while it read" in line], run
    verification = json.loads((workdir / "v.json").read_text())["verification"]
    assert (verification["verdict"], verification["writtenWhileRead"]) == ("incomplete", []), verification


class CountsMet:
    """Answers the census's counts once `width` of them are waiting together
    (or after a while, if they never are), and notes how many were under
    way at once: Order's and Customer's are refused."""

    def __init__(self, mock, width):
        self.mock, self.width = mock, width
        self.changed = threading.Condition()
        self.arrived = self.under_way = self.peak = 0

    def __call__(self, received):
        with self.mock.answering_others(), self.changed:
            group_end = (self.arrived // self.width + 1) * self.width
            self.arrived += 1
            self.under_way += 1
            self.peak = max(self.peak, self.under_way)
            self.changed.notify_all()
            self.changed.wait_for(lambda: self.arrived >= group_end, timeout=5)
            self.under_way -= 1
        if received.collection in ("Order", "Customer"):
            return command_error(2, "BadValue", f"no count of {received.collection}")
        return {"n": len(NEW_KEYS) if received.collection == "Keys" else 0, "ok": 1}


def test_the_census_counts_at_once_as_far_as_the_pool_has_room_and_logs_alike(mock, workdir):
    """Four clients count the four collections at once; a pool with room for
    two runs two at a time, and maxPoolSize=1 one after another. The log is
    the same: the failed counts in the collections' order, before the reads
    and after them."""
    mock.serve("keys", OLD_KEYS)
    mock.serve("Keys", NEW_KEYS)
    logs = {}
    for option, width in (("", 4), ("?maxPoolSize=2", 2), ("?maxPoolSize=1", 1)):
        counts = CountsMet(mock, width)
        mock.on("count", counts)
        run = run_program(env=env_for(mock.url + option, "old", "new"), cwd=workdir, args=["--verify"])
        assert run.status == 3 and counts.arrived == 8, (option, run)
        assert counts.peak == width, (option, counts.peak)
        logs[option] = run.log
    failed = ["Failed to count Order, error: (BadValue) no count of Order",
              "Failed to count Customer, error: (BadValue) no count of Customer"]
    assert [line for line in logs[""] if line.startswith("Failed to count")] == failed * 2, logs[""]
    assert logs[""].index(failed[1]) < logs[""].index("Verify: Keys: 2 expected, 2 found, 2 matching, 0 missing, "
                                                      "0 unexpected, 0 changed"), logs[""]
    # Past the first line, which names the connection string.
    assert logs["?maxPoolSize=2"][1:] == logs[""][1:] and logs["?maxPoolSize=1"][1:] == logs[""][1:], logs


def test_the_new_collections_are_read_beside_the_old_ones_where_the_pool_has_room(mock, workdir):
    """The census before the reads and the first reads of the new
    collections go on clients of their own while the old collections are
    read (the first counts are answered only once the old keys' find has
    come, and the old orders' find only once the new Keys' has); with
    maxPoolSize=1 everything goes one after the other. The log is the same
    either way."""
    mock.serve("keys", OLD_KEYS)
    mock.serve("Keys", NEW_KEYS)

    def count(request):
        return {"n": len(NEW_KEYS) if request.collection == "Keys" else 0, "ok": 1}

    old_keys_asked, new_keys_asked = threading.Event(), threading.Event()
    met = []

    def waiting_for(event, reply):
        def answer(request):
            if not event.is_set():
                with mock.answering_others():
                    met.append(event.wait(timeout=30))
            return reply(request)

        return answer

    mock.on("count", waiting_for(old_keys_asked, count))
    mock.on("find", mock.after(lambda request: old_keys_asked.set()), collection="keys")
    mock.on("find", waiting_for(new_keys_asked, mock.default_reply), collection="orders")
    mock.on("find", mock.after(lambda request: new_keys_asked.set()), collection="Keys")
    beside = run_program(env=env_for(mock.url, "old", "new"), cwd=workdir, args=["--verify"])
    assert beside.status == 0 and met and all(met), (met, beside)

    mock.on("count", count)
    mock.on("find", mock.default_reply, collection="orders")
    received = len(mock.received)
    alone = run_program(env=env_for(mock.url + "?maxPoolSize=1", "old", "new"), cwd=workdir, args=["--verify"])
    assert alone.status == 0, alone
    finds = [(r.doc["$db"], r.doc["find"]) for r in mock.received[received:] if r.name == "find"]
    assert finds == [("old", "keys"), ("old", "orders")] + [("new", name) for name in NEW], finds
    # Past the first line, which names the connection string.
    assert alone.log[1:] == beside.log[1:], (alone.log, beside.log)


def test_verify_is_exact_where_a_bank_sum_is_out_of_range(ferretdb, workdir):
    """A bank balance beyond 64 bits is a failure of the run, not a document:
    the verification expects none, and finds the run's work exact."""
    orders = [{"user": {"discordId": "u3"}, "claims": 2**63 - 1}, {"user": {"discordId": "u3"}, "claims": 1}]
    old = Old(ferretdb, unique_name("old"), keys=[{"key": "AA-1", "claims": 1}], orders=orders)
    env = env_for(ferretdb.url, old.name, unique_name("new"))
    run = run_program(env=env, cwd=workdir)
    assert run.status == 1 and run.log[-1] == "Failed to migrate bank, error: credit sum out of range for u3", run

    verify = run_program(env=env, cwd=workdir, args=["--verify"])

    assert verify.status == 0, verify
    assert verify.log[3:] == [
        "Verify: Keys: 1 expected, 1 found, 1 matching, 0 missing, 0 unexpected, 0 changed",
        "Verify: Order: 2 expected, 2 found, 2 matching, 0 missing, 0 unexpected, 0 changed",
        "Verify: Customer: 1 expected, 1 found, 1 matching, 0 missing, 0 unexpected, 0 changed",
        # The run's bank insert failed, so it never made the collection.
        "Verify: Bank: 0 expected, 0 found (no such collection), 0 matching, 0 missing, 0 unexpected, 0 changed",
        "Verify: Bank: 1 balance out of range implies nothing",
        EXACT,
    ], verify


def test_a_bank_balance_out_of_range_gets_its_line_and_leaves_the_verdict(mock, workdir):
    big = 2**63 - 1
    orders = [{"_id": ObjectId(), "user": {"discordId": "u1"}, "claims": Int64(big)} for _ in range(2)]
    mock.serve("keys", [{"_id": ObjectId(), "key": "AA-1", "claims": 1}])
    mock.serve("orders", orders)
    run = run_program(env=env_for(mock.url, "old", "new"), cwd=workdir, args=["--verify"])

    assert run.status == 1, run
    assert "Verify: Bank: 0 expected, 0 found, 0 matching, 0 missing, 0 unexpected, 0 changed" in run.log, run
    assert "Verify: Bank: 1 balance out of range implies nothing" in run.log, run
    # The differences are the documents missing, and only they.
    assert run.log[-1].startswith("Verify: 4 differences: "), run
