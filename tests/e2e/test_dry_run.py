"""--dry-run of the real binary: against FerretDB, the report's figures and
checks for a clean source, a target that already holds documents, one
database for both, missing old collections, undecodable documents and a
bank sum out of range, with nothing written and the figures matching what
a real run then writes; against the scripted server, that no insert goes
out and that a check command the server refuses is a named failure."""

import json
import os
import re
import signal
import threading
from dataclasses import dataclass, field

import pytest
from bson.int64 import Int64

from background import Background
from program import MUST_BE_SET, run_program
from servers import DRIVER_FIELDS, HANDSHAKE_COMMANDS, command_error, cursor_reply, free_port, replica_set_hello, unique_name

INT64_MAX = 2**63 - 1
NEW_COLLECTIONS = ("Keys", "Order", "Customer", "Bank")
FAILED = "Dry run: check failed: "
PASSED = "Dry run: check passed: "
UNDECODABLE_CLAIMS = (
    "error decoding key claims: float64 can only be truncated to a lower precision type when truncation is enabled"
)


def env_for(url, old, new):
    return {"MONGO_URL": url, "DATABASE_OLD": old, "DATABASE_NEW": new}


def echo(url, old, new):
    return [f"MONGO_URL: {url}", f"DATABASE_OLD: {old}", f"DATABASE_NEW: {new}"]


def key(text, claims=1):
    return {"key": text, "claims": claims, "bought": False}


def order(discord_id, claims, **extra):
    return {"user": {"discordId": discord_id}, "claims": claims, **extra}


def figures(keys, orders, customers, bank, states, too_short, undecodable, credits, records):
    return [
        f"Dry run: would insert {keys} into Keys",
        f"Dry run: would insert {orders} into Order",
        f"Dry run: would insert {customers} into Customer",
        f"Dry run: would insert {bank} into Bank",
        f"Dry run: orders per state: {states}",
        f"Dry run: keys too short to migrate: {too_short}",
        f"Dry run: undecodable documents: {undecodable[0]} in keys, {undecodable[1]} in orders",
        f"Dry run: credits to refund: {credits} in {records} bank record{'' if records == 1 else 's'}",
    ]


def checks(run):
    return [line for line in run.log if line.startswith((FAILED, PASSED))]


def failed_checks(run):
    return [line[len(FAILED) :] for line in run.log if line.startswith(FAILED)]


KEYS = [key("AA-1", 3), key("B", 1), key("CC-3", 2)]
ORDERS = [
    order("u1", 5, filled={"info": [{"nitroType": "Classic"}]}),  # open: 4 back
    order("u2", 2, filled={"isFilled": True}),
    order("u1", 1, removed=True),
    order("u3", 3, refunded={"isRefunded": True}),
]
CLEAN_FIGURES = figures(2, 4, 3, 1, "2 Refunded, 1 Finished, 1 Removed", 1, (0, 0), 4, 1)
ALL_PASSED = [
    PASSED + "Keys, Order, Customer and Bank hold no documents",
    PASSED + "DATABASE_OLD and DATABASE_NEW are different databases",
    PASSED + "DATABASE_OLD holds keys and orders",
    PASSED + "a run would log no failure",
]


@dataclass
class DryRunCase:
    name: str
    keys: list = None  # None: no "keys" collection at all
    orders: list = None
    target: dict = field(default_factory=dict)  # documents already in the new collections
    same_database: bool = False
    failed: list = field(default_factory=list)  # {old} stands for the old database's name
    figures: list = None  # None: not checked


DRY_RUN_CASES = [
    DryRunCase("clean source, empty target", KEYS, ORDERS, figures=CLEAN_FIGURES),
    DryRunCase(
        "target already holds documents",
        KEYS,
        ORDERS,
        target={"Keys": 2, "Bank": 1},
        failed=[
            "Keys already holds 2 documents; a run would add duplicates",
            "Bank already holds 1 document; a run would add duplicates",
        ],
        figures=CLEAN_FIGURES,
    ),
    DryRunCase(
        "old and new are the same database",
        KEYS,
        ORDERS,
        same_database=True,
        failed=["DATABASE_OLD and DATABASE_NEW are the same database, {old}"],
    ),
    DryRunCase(
        "no orders collection",
        KEYS,
        None,
        failed=["DATABASE_OLD {old} has no collection orders"],
        figures=figures(2, 0, 0, 0, "none", 1, (0, 0), 0, 0),
    ),
    DryRunCase(
        "a misspelled old database has neither",
        None,
        None,
        failed=["DATABASE_OLD {old} has no collection keys", "DATABASE_OLD {old} has no collection orders"],
        figures=figures(0, 0, 0, 0, "none", 0, (0, 0), 0, 0),
    ),
    DryRunCase(
        "undecodable documents and a bank sum out of range",
        KEYS + [key("DD-4", 1.5)],
        ORDERS + [order("u9", "ten"), order("big", INT64_MAX), order("big", 1)],
        failed=[
            "1 document of keys cannot be decoded; a run would log it",
            "1 document of orders cannot be decoded; a run would log it",
            "1 bank balance out of range; a run would log it",
        ],
        figures=figures(2, 6, 4, 1, "4 Refunded, 1 Finished, 1 Removed", 1, (1, 1), 4, 1),
    ),
]


def seed(server, old, new, case):
    db = server.client[old]
    if case.keys is not None:
        db.create_collection("keys")
        if case.keys:
            db.keys.insert_many([dict(k) for k in case.keys])
    if case.orders is not None:
        db.create_collection("orders")
        if case.orders:
            db.orders.insert_many([dict(o) for o in case.orders])
    for collection, count in case.target.items():
        server.client[new][collection].insert_many([{"placeholder": i} for i in range(count)])


def counts(server, database):
    return {name: server.client[database][name].count_documents({}) for name in NEW_COLLECTIONS}


@pytest.mark.parametrize("case", DRY_RUN_CASES, ids=lambda c: c.name)
def test_dry_run_reports_figures_and_checks_and_writes_nothing(case, ferretdb, workdir):
    old = unique_name("old")
    new = old if case.same_database else unique_name("new")
    seed(ferretdb, old, new, case)
    before = counts(ferretdb, new)
    databases_before = set(ferretdb.client.list_database_names())

    run = run_program(env=env_for(ferretdb.url, old, new), cwd=workdir, args=["--dry-run"])

    failed = [text.format(old=old) for text in case.failed]
    assert run.status == (1 if failed else 0), run
    assert run.stdout == ""
    assert run.log[:3] == echo(ferretdb.url, old, new)
    assert failed_checks(run) == failed, run
    if not failed:
        assert checks(run) == ALL_PASSED, run
    last = "Dry run: all checks passed" if not failed else f"Dry run: {len(failed)} check{'s' if len(failed) > 1 else ''} failed"
    assert run.log[-1] == last, run
    if case.figures is not None:
        assert [line for line in run.log if line.startswith("Dry run: ") and "check" not in line] == case.figures
    assert counts(ferretdb, new) == before, "a dry run wrote to the target"
    assert set(ferretdb.client.list_database_names()) == databases_before, "a dry run created a database"


def test_dry_run_log_and_figures_match_the_run_that_follows(ferretdb, workdir):
    # The dry run's log is the run's log, and its "would insert" figures are
    # what the run then writes; the undecodable order and the sum out of
    # range show that the lines a run logs without an insert stay.
    old, new = unique_name("old"), unique_name("new")
    case = DRY_RUN_CASES[-1]
    seed(ferretdb, old, new, case)
    # More than a read batch of each collection, so that both read on while
    # their records are handed over.
    ferretdb.client[old].keys.insert_many([{"key": f"PAD-{i:04d}", "claims": i % 3} for i in range(400)])
    ferretdb.client[old].orders.insert_many([{"user": {"discordId": f"pad{i % 30}"}, "claims": 2} for i in range(400)])
    env = env_for(ferretdb.url, old, new)

    dry = run_program(env=env, cwd=workdir, args=["--dry-run"])
    real = run_program(env=env, cwd=workdir)

    assert real.status == 1 and dry.status == 1, (dry, real)
    report_start = next(i for i, line in enumerate(dry.log) if line.startswith("Dry run: "))
    assert dry.log[:report_start] == real.log
    assert "Failed to migrate bank, error: credit sum out of range for big" in real.log
    written = counts(ferretdb, new)
    for name in NEW_COLLECTIONS:
        assert f"Dry run: would insert {written[name]} into {name}" in dry.log, (name, written, dry.log)


# The scripted server: an old database with both collections, a target
# whose counts a test chooses.


def list_collections_reply(names):
    def answer(received):
        return cursor_reply(f"{received.database}.$cmd.listCollections", [{"name": n, "type": "collection"} for n in names])

    return answer


def count_reply(documents):
    def answer(received):
        return {"n": documents.get(received.doc["count"], 0), "ok": 1}

    return answer


def test_dry_run_sends_no_insert_and_asks_only_for_names_counts_and_indexes(mock, workdir):
    mock.serve("keys", [{"key": "AA-1", "claims": 1}, {"key": "BB-2", "claims": 2}])
    mock.serve("orders", [{"user": {"discordId": "u1"}, "claims": 3}])
    mock.on("listCollections", list_collections_reply(["orders", "keys"]))
    mock.on("count", count_reply({"Order": Int64(3_000_000_000)}))

    run = run_program(env=env_for(mock.url, "old", "new"), cwd=workdir, args=["--dry-run"])

    assert run.status == 1, run
    assert failed_checks(run) == ["Order already holds 3000000000 documents; a run would add duplicates"]
    assert "Dry run: would insert 2 into Keys" in run.log
    assert "Refunding 3 credits for u1" in run.log
    mock.settle()
    assert mock.commands("insert") == []
    names = [r.name for r in mock.received if r.name not in ("hello", "ismaster", "endsessions")]
    assert sorted(set(names)) == ["count", "find", "listcollections", "ping"], names
    # The old database's collections, then which new ones exist, for their
    # indexes: here none of them.
    listing = mock.commands("listCollections")
    assert [c["$db"] for c in listing] == ["old", "new"]
    for command, names in zip(listing, (["keys", "orders"], list(NEW_COLLECTIONS))):
        assert {k: v for k, v in command.items() if k not in DRIVER_FIELDS} == {
            "listCollections": 1,
            "filter": {"name": {"$in": names}},
            "nameOnly": True,
        }
    assert [(c["count"], c["$db"]) for c in mock.commands("count")] == [(n, "new") for n in NEW_COLLECTIONS]


def test_a_check_command_the_server_refuses_is_a_named_failure(mock, workdir):
    # The scripted server knows neither listCollections nor count by default.
    run = run_program(env=env_for(mock.url, "old", "new"), cwd=workdir, args=["--dry-run"])

    refused = "(CommandNotFound) no such command: '{}'"
    assert run.status == 1, run
    assert failed_checks(run) == [
        *[f"could not count the documents of {n}: " + refused.format("count") for n in NEW_COLLECTIONS],
        "could not list the collections of DATABASE_OLD: " + refused.format("listcollections"),
        "could not list the collections of DATABASE_NEW: " + refused.format("listcollections"),
    ], run
    assert run.log[-1] == "Dry run: 6 checks failed"
    assert mock.commands("insert") == []


@dataclass
class StartCase:
    name: str
    env: dict  # "{url}", "{addr}" and "{free}" (a port nobody listens on) filled in
    dotenv: str | None
    script: dict  # command -> reply of the scripted server
    abort: str | None  # a regular expression for the abort message; None: the run starts


OLD_AND_NEW = {"DATABASE_OLD": "old", "DATABASE_NEW": "new"}
AUTH_REFUSED = {"ok": 0, "code": 18, "codeName": "AuthenticationFailed", "errmsg": "Authentication failed."}

START_CASES = [
    StartCase("a variable missing", {"MONGO_URL": "{url}", "DATABASE_OLD": "old"}, None, {}, re.escape(MUST_BE_SET)),
    StartCase(
        "the configuration from .env",
        {},
        "MONGO_URL={url}\nDATABASE_OLD=old\nDATABASE_NEW=new\n",
        {"listCollections": list_collections_reply(["keys", "orders"]), "count": count_reply({})},
        None,
    ),
    StartCase(
        "an unreachable server",
        dict(OLD_AND_NEW, MONGO_URL="mongodb://127.0.0.1:{free}/?serverSelectionTimeoutMS=200"),
        None,
        {},
        r"server selection error: server selection timeout, current topology: .*127\.0\.0\.1:{free}.*",
    ),
    StartCase(
        "a refused connection",
        dict(OLD_AND_NEW, MONGO_URL="mongodb://u:pw@{addr}/?serverSelectionTimeoutMS=2000"),
        None,
        {"saslStart": AUTH_REFUSED},
        re.escape("connection() error occurred during connection handshake: auth error: sasl conversation error:")
        + ".*AuthenticationFailed.*",
    ),
]


@pytest.mark.parametrize("case", START_CASES, ids=lambda c: c.name)
def test_dry_run_starts_up_as_a_run_does(case, mock, workdir):
    port = free_port()

    def fill(text):
        return text.replace("{url}", mock.url).replace("{addr}", mock.address).replace("{free}", str(port))

    if case.dotenv is not None:
        (workdir / ".env").write_text(fill(case.dotenv))
    for command, reply in case.script.items():
        mock.on(command, reply)
    env = {name: fill(value) for name, value in case.env.items()}
    plain = run_program(env=env, cwd=workdir)
    dry = run_program(env=env, cwd=workdir, args=["--dry-run"])

    if case.abort is None:
        assert plain.status == dry.status == 0, (plain, dry)
        assert dry.log[:3] == plain.log[:3] == echo(mock.url, "old", "new"), dry
        assert dry.log[-1] == "Dry run: all checks passed", dry
    else:
        assert len(dry.log) == 4 and re.fullmatch(fill(case.abort), dry.log[3]), dry
        dry.assert_aborted(dry.log[3])
        assert (dry.status, dry.log, dry.report) == (plain.status, plain.log, plain.report), (plain, dry)


def test_report_lines_escape_what_they_quote(mock, workdir):
    # A database name is outside input: in a report line it must not start a
    # line of its own.
    mock.on("listCollections", list_collections_reply([]))
    mock.on("count", count_reply({}))

    run = run_program(env=env_for(mock.url, "old\nforged", "new"), cwd=workdir, args=["--dry-run"])

    assert run.status == 1, run
    assert not any(line.startswith("forged") for line in run.stderr), run.stderr
    assert "DATABASE_OLD old\\nforged has no collection keys" in " ".join(failed_checks(run)), run


# A count reply's "n" is a count only as a non-negative whole number; any
# other is a failed check, never an empty collection.
NOT_A_COUNT = "invalid reply to count: n is not a count of documents"
COUNT_REPLIES = [
    (-5, NOT_A_COUNT),
    (1e30, NOT_A_COUNT),
    (float("nan"), NOT_A_COUNT),
    (2.0**63, NOT_A_COUNT),
    (2.7, NOT_A_COUNT),
    ("3", "invalid reply to count: n is not a number"),
    (True, "invalid reply to count: n is not a number"),
]


@pytest.mark.parametrize("n,reason", COUNT_REPLIES, ids=[repr(n) for n, _ in COUNT_REPLIES])
def test_a_count_that_is_no_count_fails_its_check(n, reason, mock, workdir):
    mock.serve("keys", [{"key": "AA-1", "claims": 1}])
    mock.on("listCollections", list_collections_reply(["orders", "keys"]))
    mock.on("count", lambda r: {"n": n, "ok": 1} if r.doc["count"] == "Keys" else {"n": 0, "ok": 1})

    run = run_program(env=env_for(mock.url, "old", "new"), cwd=workdir, args=["--dry-run"])

    assert run.status == 1, run
    assert failed_checks(run) == [f"could not count the documents of Keys: {reason}"], run


def test_a_dry_run_during_an_outage_reads_on_and_each_read_fails_at_once(mock, workdir):
    """The only member leaves the set at the first count and no server turns
    up: that count's retry and the next command find no server, so the
    deployment counts as lost; the dry run does not stop, each later read
    fails at once without reaching the server, and its report follows."""
    mock.hello = replica_set_hello(mock.address, primary=True)
    mock.serve("keys", [key("AA-1"), key("BB-2")])
    mock.on("listCollections", list_collections_reply(["orders", "keys"]))

    def leave(request):
        mock.hello = replica_set_hello(mock.address, set_name="rs1", primary=True)
        return command_error(13435, "NotPrimaryNoSecondaryOk", "stepped down")

    mock.on("count", leave)
    url = f"mongodb://{mock.address}/?replicaSet=rs0&serverSelectionTimeoutMS=300"
    run = run_program(env=env_for(url, "old", "new"), cwd=workdir, args=["--dry-run"])
    assert run.status == 1, run
    sent = [r.name for r in mock.received if r.name not in HANDSHAKE_COMMANDS]
    assert sent == ["ping", "listcollections", "count"], sent
    no_server = "server selection error: "
    failed = failed_checks(run)
    assert failed[0] == "could not count the documents of Keys: (NotPrimaryNoSecondaryOk) stepped down", run
    for name, text in zip(NEW_COLLECTIONS[1:], failed[1:4]):
        assert text.startswith(f"could not count the documents of {name}: {no_server}"), run
    assert any(line.startswith("Failed to read keys, error: " + no_server) for line in run.log), run
    assert any(line.startswith("Failed to read orders, error: " + no_server) for line in run.log), run
    assert "Dry run: would insert 0 into Keys" in run.log
    assert run.log[-1] == f"Dry run: {len(failed)} checks failed", run


def test_a_signal_during_a_dry_run_ends_it_at_once_with_the_counts_so_far(mock, workdir):
    mock.serve("keys", [key("AA-1"), key("BB-2"), key("CC-3")])
    mock.serve("orders", [order("u1", 2), order("u2", 1)], [order("u3", 1)])
    mock.on("listCollections", list_collections_reply(["orders", "keys"]))
    mock.on("count", count_reply({}))
    asked, release = threading.Event(), threading.Event()

    def get_more(request):
        asked.set()
        release.wait(timeout=30)
        return cursor_reply("old.orders", [order("u3", 1)], first=False)

    mock.on("getMore", get_more)
    background = Background(env=env_for(mock.url, "old", "new"), cwd=workdir, args=["--dry-run", "--report", "run.json"])
    try:
        assert asked.wait(timeout=30), background.stderr_so_far()
        os.kill(background.process.pid, signal.SIGTERM)
        run = background.wait(timeout=30)
    finally:
        release.set()
    assert run.status == 128 + signal.SIGTERM, run
    line = "Interrupted by SIGTERM before writing anything"
    assert run.log[3:] == ["Migrating 3 keys", line], run
    with open(workdir / "run.json") as f:
        report = json.load(f)
    assert (report["state"], report["exitStatus"], report["interruption"]) == ("interrupted", 143, line)
    # The counts of the dry run up to the signal: the keys, and the first
    # batch of orders.
    assert report["phase"] == {"name": "reading orders", "done": 2, "total": None}
    assert report["oldCollections"] == [
        {"collection": "keys", "fetched": 3, "undecodable": 0, "readFailure": None},
        {"collection": "orders", "fetched": 2, "undecodable": 0, "readFailure": None},
    ]
    assert report["failures"] is None
