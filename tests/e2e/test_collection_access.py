"""What the collection access puts on the wire, against the scripted server:
the bare find, getMore through every batch, killCursors only for a cursor
left open by a failure, the logged read failure, decoding failures, the
insert command and the texts of its failures, unacknowledged writes, a lost
connection, the bytes of a key, and database names sent as given."""

import datetime
import os
import re
import signal
import threading
from dataclasses import dataclass

import pytest
from bson.binary import Binary
from bson.code import Code
from bson.decimal128 import Decimal128
from bson.int64 import Int64
from bson.max_key import MaxKey
from bson.min_key import MinKey
from bson.objectid import ObjectId
from bson.regex import Regex
from bson.timestamp import Timestamp

from background import Background, stopped, wait_until
from program import run_program
from servers import CURSOR_ID, DRIVER_FIELDS, HANG_UP, command_error, cursor_reply, inserted_keys, sent_bytes
from stored import raw_key_document


def echo(url, old, new):
    return [f"MONGO_URL: {url}", f"DATABASE_OLD: {old}", f"DATABASE_NEW: {new}"]


def migrate(mock, cwd, old="old", new="new", query=""):
    url = mock.url + query
    run = run_program(env={"MONGO_URL": url, "DATABASE_OLD": old, "DATABASE_NEW": new}, cwd=cwd)
    run.echo = echo(url, old, new)
    return run


def old_key(key, claims=1, bought=False):
    return {"_id": ObjectId(), "key": key, "claims": claims, "bought": bought, "__v": 0}


def own_fields(command):
    """The command's own fields, without those the client adds to every one."""
    return [name for name in command if name not in DRIVER_FIELDS]


def commands_for(mock, name, collection):
    return [c for c in mock.commands(name) if c[next(iter(c))] == collection]


def keys_named(*names):
    return [old_key(name) for name in names]


@pytest.mark.parametrize(
    "batches,query,read_concern",
    [
        ([], "", None),
        ([keys_named("AA-1", "BB-2", "CC-3")], "", None),
        ([keys_named("AA-1")], "?readConcernLevel=majority", {"level": "majority"}),
    ],
    ids=["empty collection", "one batch", "the string's read concern"],
)
def test_read_sends_one_find_with_an_empty_filter_and_nothing_else(batches, query, read_concern, mock, workdir):
    mock.serve("keys", *batches)
    run = migrate(mock, workdir, query=query)

    count = sum(len(b) for b in batches)
    assert run.status == 0, run
    assert run.log == run.echo + [f"Migrating {count} keys", "Migrating 0 orders"]
    finds = commands_for(mock, "find", "keys")
    assert len(finds) == 1, finds
    find = finds[0]
    assert own_fields(find) == ["find", "filter"] + (["readConcern"] if read_concern else []), find
    assert find["filter"] == {} and find["$db"] == "old"
    assert find.get("readConcern") == read_concern
    # The orders are read the same way.
    assert [f.get("readConcern") for f in commands_for(mock, "find", "orders")] == [read_concern]
    assert mock.commands("getMore") == [] and mock.commands("killCursors") == []
    assert inserted_keys(mock) == [k["key"] for b in batches for k in b]


def test_read_follows_the_cursor_through_every_batch(mock, workdir):
    # Empty batches with the cursor still open, first and midway, lead
    # straight to the next getMore.
    batches = [[], keys_named("AA-1", "BB-2"), [], [], keys_named("CC-3"), keys_named("DD-4", "EE-5")]
    mock.serve("keys", *batches)
    run = migrate(mock, workdir)

    assert run.status == 0, run
    assert run.log == run.echo + ["Migrating 5 keys", "Migrating 0 orders"]
    get_mores = mock.commands("getMore")
    assert len(get_mores) == len(batches) - 1, get_mores
    for get_more in get_mores:
        assert own_fields(get_more) == ["getMore", "collection"], get_more
        assert type(get_more["getMore"]) is Int64 and get_more["getMore"] == CURSOR_ID
        assert get_more["collection"] == "keys" and get_more["$db"] == "old"
    assert mock.commands("killCursors") == [], "an exhausted cursor needs no killCursors"
    assert inserted_keys(mock) == ["AA-1", "BB-2", "CC-3", "DD-4", "EE-5"]


def refuse_keys(reply):
    """A find script that gives `reply` to the read of "keys" only."""
    def answer(received):
        if received.doc["find"] == "keys":
            return reply
        return cursor_reply(f"{received.database}.{received.doc['find']}", [])

    return answer


@dataclass
class ReadFailure:
    name: str
    find: object  # a reply to the find of "keys", or None to serve the batches
    end: object  # the reply to the getMore after the batches
    batches: list
    text: str  # a regular expression for the failure text; {port} is the mock's


TWO_BATCHES = [keys_named("AA-1", "BB-2"), keys_named("CC-3")]

READ_FAILURES = [
    ReadFailure(
        "find refused",
        command_error(13, "Unauthorized", 'not authorized on old to execute command { find: "keys" }'),
        None,
        [],
        re.escape('(Unauthorized) not authorized on old to execute command { find: "keys" }'),
    ),
    ReadFailure(
        "getMore refused midway",
        None,
        command_error(96, "OperationFailed", "Executor error during getMore :: caused by :: interrupted"),
        TWO_BATCHES,
        re.escape("(OperationFailed) Executor error during getMore :: caused by :: interrupted"),
    ),
    ReadFailure(
        "getMore refused without a code name",
        None,
        command_error(96, errmsg="Executor error during getMore"),
        TWO_BATCHES,
        re.escape("Executor error during getMore"),
    ),
    ReadFailure(
        "connection lost during getMore",
        None,
        HANG_UP,
        TWO_BATCHES,
        r"connection\(127\.0\.0\.1:{port}\[-\d+\]\) \S.*",
    ),
]


@pytest.mark.parametrize("case", READ_FAILURES, ids=lambda c: c.name)
def test_failed_read_is_logged_and_the_records_read_so_far_migrate(case, mock, workdir):
    if case.find is not None:
        mock.on("find", refuse_keys(case.find))
    else:
        mock.serve("keys", *case.batches, end=case.end)
    run = migrate(mock, workdir)

    read = [k["key"] for b in case.batches for k in b]
    assert run.status == 3, run  # a failed read
    assert len(run.log) == 6, run
    assert run.log[:3] == run.echo
    prefix = "Failed to read keys, error: "
    assert run.log[3].startswith(prefix), run
    assert re.fullmatch(case.text.replace("{port}", str(mock.port)), run.log[3][len(prefix) :]), run
    assert run.log[4:] == [f"Migrating {len(read)} keys", "Migrating 0 orders"]
    assert inserted_keys(mock) == read
    kills = mock.commands("killCursors")
    if case.find is not None:
        assert kills == [] and mock.commands("getMore") == []
    else:
        assert len(kills) == 1, kills
        kill = kills[0]
        assert own_fields(kill) == ["killCursors", "cursors"], kill
        assert kill["killCursors"] == "keys" and kill["$db"] == "old"
        assert kill["cursors"] == [CURSOR_ID] and type(kill["cursors"][0]) is Int64


@pytest.mark.parametrize("args", [(), ("--batch-size", "2")], ids=["one insert at a time", "batches of 2"])
def test_records_written_before_a_failed_fetch_are_told_after_its_opening_line(args, mock, workdir):
    # The first batch's keys go in before the next fetch, which is refused;
    # the first insert is refused too. Its line waits for the read's end.
    mock.serve("keys", *TWO_BATCHES, end=command_error(96, "OperationFailed", "Executor error during getMore"))
    mock.on("insert", command_error(2, "BadValue", "no room"), {"ok": 1, "n": 1})
    url = mock.url
    run = run_program(env={"MONGO_URL": url, "DATABASE_OLD": "old", "DATABASE_NEW": "new"}, cwd=workdir, args=args)

    refused = 1 if not args else 2  # the batch goes in one command
    assert run.status == 3, run
    assert run.log[3:] == [
        "Failed to read keys, error: (OperationFailed) Executor error during getMore",
        "Migrating 3 keys",
        *["Failed to migrate key, error: (BadValue) no room"] * refused,
        "Migrating 0 orders",
    ], run
    assert inserted_keys(mock) == ["AA-1", "BB-2", "CC-3"]


READ_AHEAD_CASES = [
    # name, arguments, connection string options, whether the read runs ahead
    ("batches", ("--batch-size", "2"), "", True),
    ("batches with one client in the pool", ("--batch-size", "2"), "?maxPoolSize=1", False),
    ("one insert at a time", (), "", False),
]


@pytest.mark.parametrize("args,query,ahead", [c[1:] for c in READ_AHEAD_CASES], ids=[c[0] for c in READ_AHEAD_CASES])
def test_a_batched_run_fetches_the_next_batch_while_a_batch_is_written(args, query, ahead, mock, workdir):
    # A batched run with room for a second client in the pool reads ahead:
    # its first insert is held until the next batch is asked for, which only
    # a read on another connection can do meanwhile. Otherwise the batch's
    # inserts come first, on the one connection.
    mock.serve("keys", keys_named("AA-1", "BB-2"), keys_named("CC-3"))
    fetched = threading.Event()

    def hold(request):
        if ahead:
            with mock.answering_others():
                assert fetched.wait(timeout=30), "no fetch while the insert was held"

    mock.on("getMore", mock.after(lambda request: fetched.set()))
    mock.on("insert", mock.after(hold))
    url = mock.url + query
    run = run_program(env={"MONGO_URL": url, "DATABASE_OLD": "old", "DATABASE_NEW": "new"}, cwd=workdir, args=args)

    assert run.status == 0 and run.log[3:] == ["Migrating 3 keys", "Migrating 0 orders"], run
    assert inserted_keys(mock) == ["AA-1", "BB-2", "CC-3"]
    received = [r for r in mock.received if r.name in ("insert", "getmore")]
    names = [r.name for r in received]
    ports = {name: {r.client_port for r in received if r.name == name} for name in ("insert", "getmore")}
    if ahead:
        # The first insert waited for the fetch, on a connection of its own.
        assert names.index("getmore") < 2, names
        assert not ports["insert"] & ports["getmore"], ports
    else:
        assert names == ["insert"] * (len(names) - 2) + ["getmore", "insert"], names
        assert ports["insert"] == ports["getmore"], ports


def test_the_read_runs_one_batch_ahead_of_the_writes_at_most(mock, workdir):
    # Four batches of two keys; the first batch's insert is held, and the
    # first fetch is answered only once that insert came, so its batch has
    # been taken. The read then queues the second batch, fetches the third
    # and stops itself (the test pause) where it finds no room for it.
    names = [f"K{i}" for i in range(8)]
    mock.serve("keys", *[keys_named(*names[i:i + 2]) for i in range(0, 8, 2)])
    inserted, release = threading.Event(), threading.Event()

    def hold(request):
        inserted.set()
        with mock.answering_others():
            release.wait(timeout=30)

    def after_the_insert(request):
        with mock.answering_others():
            assert inserted.wait(timeout=30), "no insert"

    mock.on("insert", mock.after(hold), mock.default_reply)
    mock.on("getMore", mock.after(after_the_insert))
    env = {"MONGO_URL": mock.url, "DATABASE_OLD": "old", "DATABASE_NEW": "new",
           "CREDIT_MIGRATE_TEST_PAUSE": "read ahead full"}
    background = Background(env=env, cwd=workdir, args=["--batch-size", "2"])
    try:
        wait_until(lambda: stopped(background.process.pid) or not background.running(), timeout=30,
                   what="the read to find no room")
        assert background.running(), background.stderr_so_far()
        # One batch waits, one was fetched: the first insert is still held.
        assert (len(mock.commands("getMore")), len(mock.commands("insert"))) == (2, 1)
    finally:
        os.kill(background.process.pid, signal.SIGCONT)
        release.set()
    run = background.wait(timeout=30)

    assert run.status == 0 and run.log[3:] == ["Migrating 8 keys", "Migrating 0 orders"], run
    assert inserted_keys(mock) == names


@dataclass
class DecodeFailure:
    name: str
    document: dict
    line: str


DECODE_FAILURES = [
    DecodeFailure(
        "claims as JavaScript code",
        {"key": "CODE-1", "claims": Code("return 5")},
        "error decoding key claims: cannot decode javascript into an integer type",
    ),
    DecodeFailure(
        "claims as code with scope",
        {"key": "CODE-2", "claims": Code("return n", {"n": 5})},
        "error decoding key claims: cannot decode code with scope into an integer type",
    ),
    DecodeFailure(
        "claims as a 128-bit decimal",
        {"key": "DEC-1", "claims": Decimal128("5")},
        "error decoding key claims: cannot decode 128-bit decimal into an integer type",
    ),
    DecodeFailure(
        "claims as a timestamp",
        {"key": "TS-1", "claims": Timestamp(1700000000, 1)},
        "error decoding key claims: cannot decode timestamp into an integer type",
    ),
    DecodeFailure(
        "claims as min key",
        {"key": "MIN-1", "claims": MinKey()},
        "error decoding key claims: cannot decode min key into an integer type",
    ),
    DecodeFailure(
        "claims with a fraction",
        {"key": "FRAC-1", "claims": 2.5},
        "error decoding key claims: float64 can only be truncated to a lower precision type when truncation is enabled",
    ),
    DecodeFailure(
        "claims beyond int64", {"key": "HUGE-1", "claims": 1e19}, "error decoding key claims: 1e+19 overflows int64"
    ),
    DecodeFailure(
        "key as a regular expression",
        {"key": Regex("^AB", "i"), "claims": 1},
        "error decoding key key: cannot decode regex into a string type",
    ),
    DecodeFailure(
        "key as max key",
        {"key": MaxKey(), "claims": 1},
        "error decoding key key: cannot decode max key into a string type",
    ),
    DecodeFailure(
        "key as a UUID",
        {"key": Binary(b"0123456789abcdef", 4), "claims": 1},
        "error decoding key key: only binary values with subtype 0x00 or 0x02 can be decoded into string,"
        " but got subtype 4",
    ),
    DecodeFailure(
        "bought as text",
        {"key": "BOUGHT-1", "claims": 1, "bought": "yes"},
        "error decoding key bought: cannot decode string into a boolean",
    ),
    DecodeFailure(
        "only the first failure of a document",
        {"claims": Code("return 5"), "key": Regex("^AB")},
        "error decoding key claims: cannot decode javascript into an integer type",
    ),
]


@pytest.mark.parametrize("case", DECODE_FAILURES, ids=lambda c: c.name)
def test_undecodable_document_is_logged_and_left_out(case, mock, workdir):
    mock.serve("keys", [old_key("GOOD-1"), dict(case.document), old_key("GOOD-2")])
    run = migrate(mock, workdir)

    assert run.status == 1, run
    assert run.log == run.echo + [case.line, "Migrating 2 keys", "Migrating 0 orders"]
    assert inserted_keys(mock) == ["GOOD-1", "GOOD-2"]


@pytest.mark.parametrize(
    "query,write_concern",
    [
        ("", None),
        ("?w=majority", {"w": "majority"}),
        ("?w=2&wtimeoutMS=500", {"w": 2, "wtimeout": 500}),
        ("?journal=true", {"j": True}),
    ],
    ids=["no write concern", "majority", "two members with a time limit", "journaled"],
)
def test_insert_sends_one_ordered_document_with_the_strings_write_concern(query, write_concern, mock, workdir):
    mock.serve("keys", [old_key("AA-1", 3), old_key("B", 4), old_key("CC-3", Int64(2**40))])
    run = migrate(mock, workdir, query=query)

    assert run.status == 0, run
    assert run.log == run.echo + ["Migrating 3 keys", "Migrating 0 orders"]
    inserts = mock.commands("insert")
    assert len(inserts) == 2, inserts
    for insert, (key, credits) in zip(inserts, [("AA-1", 3), ("CC-3", 2**40)]):
        expected = ["insert", "ordered", "documents"] + (["writeConcern"] if write_concern else [])
        assert sorted(own_fields(insert)) == sorted(expected), insert
        assert next(iter(insert)) == "insert" and insert["insert"] == "Keys" and insert["$db"] == "new"
        assert insert["ordered"] is True
        if write_concern:
            assert dict(insert["writeConcern"]) == write_concern
        (document,) = insert["documents"]
        assert list(document) == ["_id", "key", "creditsAmount", "createdAt", "updatedAt"]
        assert type(document["_id"]) is ObjectId
        assert document["key"] == key and document["creditsAmount"] == credits
        assert type(document["creditsAmount"]) is (int if credits < 2**31 else Int64)
        assert type(document["createdAt"]) is datetime.datetime
        assert document["createdAt"] <= document["updatedAt"]


DUPLICATE = "E11000 duplicate key error collection: new.Keys index: key_1 dup key: { key: \"AA-1\" }"
TIMED_OUT = "waiting for replication timed out"


def write_error(errmsg, code=11000, **extra):
    return {"index": 0, "code": code, "errmsg": errmsg, **extra}


def concern_error(code_name=None):
    error = {"code": 64, "errmsg": TIMED_OUT, "errInfo": {"wtimeout": True}}
    if code_name is not None:
        error["codeName"] = code_name
    return error


@dataclass
class InsertFailure:
    name: str
    reply: dict
    text: str


INSERT_FAILURES = [
    InsertFailure(
        "duplicate key",
        {"ok": 1, "n": 0, "writeErrors": [write_error(DUPLICATE)]},
        f"write exception: write errors: [{DUPLICATE}]",
    ),
    InsertFailure(
        "validation failure with nested details",
        {
            "ok": 1,
            "n": 0,
            "writeErrors": [
                write_error(
                    "Document failed validation",
                    121,
                    errInfo={"details": {"operatorName": "$gt", "specifiedAs": {"claims": {"$gt": 0}}}},
                )
            ],
        },
        'write exception: write errors: [Document failed validation: {"details": {"operatorName":"$gt",'
        '"specifiedAs":{"claims":{"$gt":{"$numberInt":"0"}}}}}]',
    ),
    InsertFailure(
        "details of several numbers",
        {
            "ok": 1,
            "n": 0,
            "writeErrors": [
                write_error("Document failed validation", 121, errInfo={"count": 1, "big": Int64(5), "ratio": 1.5})
            ],
        },
        'write exception: write errors: [Document failed validation: {"count": {"$numberInt":"1"},'
        '"big": {"$numberLong":"5"},"ratio": {"$numberDouble":"1.5"}}]',
    ),
    InsertFailure(
        "write concern error",
        {"ok": 1, "n": 1, "writeConcernError": concern_error("WriteConcernFailed")},
        f"write exception: write concern error: (WriteConcernFailed) {TIMED_OUT}",
    ),
    InsertFailure(
        "write concern error without a code name",
        {"ok": 1, "n": 1, "writeConcernError": concern_error()},
        f"write exception: write concern error: {TIMED_OUT}",
    ),
    InsertFailure(
        "write concern error and write error",
        {
            "ok": 1,
            "n": 0,
            "writeErrors": [write_error(DUPLICATE)],
            "writeConcernError": concern_error("WriteConcernFailed"),
        },
        f"write exception: write concern error: (WriteConcernFailed) {TIMED_OUT}, write errors: [{DUPLICATE}]",
    ),
    InsertFailure(
        "command refused",
        command_error(13, "Unauthorized", "not authorized on new to execute command { insert: \"Keys\" }"),
        "(Unauthorized) not authorized on new to execute command { insert: \"Keys\" }",
    ),
    InsertFailure(
        "command refused without a code name",
        command_error(13, errmsg="not authorized on new"),
        "not authorized on new",
    ),
    InsertFailure(
        "command refused without a message",
        command_error(13, "Unauthorized"),
        "(Unauthorized) command failed",
    ),
    InsertFailure(
        "control bytes in the server's message are escaped",
        command_error(13, "Unauthorized", "no\n2024/01/31 17:05:09 Refunding 9 credits for x\r\x1b[2K\t\x7f"),
        "(Unauthorized) no\\n2024/01/31 17:05:09 Refunding 9 credits for x\\r\\x1b[2K\\t\\x7f",
    ),
]


@pytest.mark.parametrize("case", INSERT_FAILURES, ids=lambda c: c.name)
def test_insert_failure_text_is_logged_and_the_next_key_still_goes(case, mock, workdir):
    mock.serve("keys", [old_key("AA-1"), old_key("BB-2")])
    mock.on("insert", case.reply, {"n": 1, "ok": 1})
    run = migrate(mock, workdir)

    assert run.status == 1, run
    assert run.log == run.echo + [
        "Migrating 2 keys",
        "Failed to migrate key, error: " + case.text,
        "Migrating 0 orders",
    ]
    assert inserted_keys(mock) == ["AA-1", "BB-2"]


def test_unacknowledged_writes_are_sent_and_reported_as_failures(mock, workdir):
    mock.serve("keys", [old_key("AA-1"), old_key("B"), old_key("CC-3"), old_key("DD-4")])
    run = migrate(mock, workdir, query="?w=0")

    assert run.status == 1, run
    assert run.log == run.echo + ["Migrating 4 keys"] + ["Failed to migrate key, error: unacknowledged write"] * 3 + [
        "Migrating 0 orders"
    ]
    assert inserted_keys(mock) == ["AA-1", "CC-3", "DD-4"]
    inserts = [r for r in mock.received if r.name == "insert"]
    assert all(dict(r.doc["writeConcern"]) == {"w": 0} for r in inserts)


def test_connection_lost_during_an_insert_is_logged_and_the_next_keys_migrate(mock, workdir):
    mock.serve("keys", [old_key("AA-1"), old_key("BB-2"), old_key("CC-3")])
    mock.hang_up_at("insert", 1)
    run = migrate(mock, workdir)

    assert run.status == 1, run
    assert len(run.log) == 6 and run.log[:4] == run.echo + ["Migrating 3 keys"], run
    pattern = r"Failed to migrate key, error: connection\(127\.0\.0\.1:" + str(mock.port) + r"\[-\d+\]\) \S.*"
    assert re.fullmatch(pattern, run.log[4]), run
    assert run.log[5] == "Migrating 0 orders"
    assert inserted_keys(mock) == ["AA-1", "BB-2", "CC-3"]


KEY_BYTES = [
    b"\xff\xfeNOT-UTF8",  # bytes that never occur in UTF-8
    b"\x80\x80",  # lone continuation bytes
    b"\xc0\xaf",  # an overlong slash
    b"\xed\xa0\x80",  # an encoded surrogate
    b"AB\x00CD\x00",  # embedded NUL bytes
    b"\xc3\xa9",  # one character of two bytes
]


def test_key_bytes_reach_the_server_unchanged(mock, workdir):
    # The last one, a single byte, is passed over.
    documents = [raw_key_document(b, i) for i, b in enumerate(KEY_BYTES)] + [raw_key_document(b"\xff", 99)]
    mock.serve("keys", documents)
    run = migrate(mock, workdir)

    assert run.status == 0, run
    assert run.log == run.echo + [f"Migrating {len(documents)} keys", "Migrating 0 orders"]
    sent = [d for c in commands_for(mock, "insert", "Keys") for d in c["documents"]]
    assert [sent_bytes(d["key"]) for d in sent] == KEY_BYTES
    assert [d["creditsAmount"] for d in sent] == list(range(len(KEY_BYTES)))


def test_database_names_go_out_exactly_as_given(mock, workdir):
    mock.serve("keys", [old_key("AA-1")])
    run = migrate(mock, workdir, old="o.d", new="n.x")

    assert run.status == 0, run
    assert run.log == run.echo + ["Migrating 1 keys", "Migrating 0 orders"]
    reads = [(c["$db"], c["find"]) for c in mock.commands("find")]
    assert reads == [("o.d", "keys"), ("o.d", "orders")]
    writes = [(c["$db"], c["insert"]) for c in mock.commands("insert")]
    assert writes == [("n.x", "Keys")]
