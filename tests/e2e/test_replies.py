"""Replies of a broken or hostile server, against the scripted server: every
one is judged by the program, whatever the driver makes of it. A refusal is
a failure however bare, a malformed cursor is a failed read and never the
end of the collection, a malformed insert reply fails its document, and no
reply crashes the process. Also: the connection string means for the driver
what it means for the program, and masking leaves the program's own words
alone."""

import re
from dataclasses import dataclass

import bson
import pytest

from program import run_program
from servers import CURSOR_ID, cursor_reply, free_port, inserted_keys, keys_then_empty

KEYS_NS = "old.keys"
KEYS = [{"key": "AA", "claims": 1}, {"key": "BB", "claims": 2}]


def env_for(url):
    return {"MONGO_URL": url, "DATABASE_OLD": "old", "DATABASE_NEW": "new"}


def run(mock, workdir, options=""):
    return run_program(env=env_for(mock.url + options), cwd=workdir, timeout=60)


# A refused ping aborts the start with the refusal's text, however bare.
PING_REFUSALS = [
    ("bare ok 0", {"ok": 0}, "command failed"),
    ("errmsg not a string", {"ok": 0, "errmsg": 42}, "command failed"),
    ("ok as a string", {"ok": "0"}, "command failed"),
    ("ok 2", {"ok": 2, "errmsg": "odd"}, "odd"),
    ("code 0, which trips the driver", {"ok": 0, "code": 0}, "command failed"),
    ("code 0 with a message", {"ok": 0, "code": 0, "codeName": "X", "errmsg": "no"}, "(X) no"),
    (
        "control bytes, escaped",
        {"ok": 0, "errmsg": "no\npanic: forged\r\x1b[2J\x7f"},
        "no\\npanic: forged\\r\\x1b[2J\\x7f",
    ),
]


@pytest.mark.parametrize("reply,text", [c[1:] for c in PING_REFUSALS], ids=[c[0] for c in PING_REFUSALS])
def test_refused_ping_aborts(reply, text, mock, workdir):
    mock.on("ping", reply)
    result = run(mock, workdir)
    result.assert_aborted(text)
    assert mock.commands("find") == []


# Hello replies with fields of the wrong type: the driver drops them
# without a word; the start still fails, with the handshake's own text
# rather than the timeout that any dead server gives.
HELLO_FAULTS = [("hosts", "h"), ("setName", 5), ("logicalSessionTimeoutMinutes", "x")]
HELLO_REFUSED = re.compile(r"connection\(\) error occurred during connection handshake: invalid reply to hello(: .+)?")


@pytest.mark.parametrize("field,value", HELLO_FAULTS, ids=[f for f, _ in HELLO_FAULTS])
def test_hello_of_the_wrong_shape_fails_with_a_text(field, value, mock, workdir):
    mock.hello = dict(mock.hello, **{field: value})
    result = run(mock, workdir, "?serverSelectionTimeoutMS=1000")
    assert len(result.log) == 4 and HELLO_REFUSED.fullmatch(result.log[-1]), result
    result.assert_aborted(result.log[-1])
    assert mock.handshakes() and mock.commands("ping") == [], mock.received


# A read whose reply is refused or malformed: the read fails with the text,
# nothing of the bad batch is used, and the run's exit status is 1.
@dataclass
class ReadFault:
    name: str
    find: dict
    get_more: dict | None
    text: str
    migrated: int  # keys read before the fault
    killed: bool = False  # the cursor left open is ended


FIRST = {"cursor": {"id": bson.int64.Int64(CURSOR_ID), "ns": KEYS_NS, "firstBatch": KEYS}, "ok": 1}

READ_FAULTS = [
    ReadFault("find refused bare", {"ok": 0}, None, "command failed", 0),
    ReadFault("find with ok as a string", {"ok": "0", "errmsg": "no"}, None, "no", 0),
    ReadFault(
        "cursor id as a string",
        {"cursor": {"id": "42", "ns": KEYS_NS, "firstBatch": KEYS}, "ok": 1},
        None,
        "invalid reply to find: the cursor id is not an integer",
        0,
    ),
    ReadFault(
        "first batch as a document",
        {"cursor": {"id": bson.int64.Int64(0), "ns": KEYS_NS, "firstBatch": {"0": KEYS[0]}}, "ok": 1},
        None,
        "invalid reply to find: firstBatch is not an array",
        0,
    ),
    ReadFault(
        "first batch missing",
        {"cursor": {"id": bson.int64.Int64(0), "ns": KEYS_NS}, "ok": 1},
        None,
        "invalid reply to find: the cursor has no firstBatch",
        0,
    ),
    ReadFault(
        "element not a document",
        {"cursor": {"id": bson.int64.Int64(0), "ns": KEYS_NS, "firstBatch": [KEYS[0], 7, KEYS[1]]}, "ok": 1},
        None,
        "invalid reply to find: element 1 of firstBatch is not a document",
        0,
    ),
    ReadFault("getMore refused bare", FIRST, {"ok": 0}, "command failed", 2, killed=True),
    ReadFault(
        "next batch as a string",
        FIRST,
        {"cursor": {"id": bson.int64.Int64(0), "ns": KEYS_NS, "nextBatch": "x"}, "ok": 1},
        "invalid reply to getMore: nextBatch is not an array",
        2,
        killed=True,
    ),
    ReadFault(
        "next batch missing",
        FIRST,
        {"cursor": {"id": bson.int64.Int64(CURSOR_ID), "ns": KEYS_NS}, "ok": 1},
        "invalid reply to getMore: the cursor has no nextBatch",
        2,
        killed=True,
    ),
]


@pytest.mark.parametrize("case", READ_FAULTS, ids=lambda c: c.name)
def test_malformed_or_refused_read_is_a_failed_read(case, mock, workdir):
    mock.on("find", keys_then_empty(case.find))
    if case.get_more is not None:
        mock.on("getMore", case.get_more)
    result = run(mock, workdir)

    assert result.status == 3, result  # a failed read
    assert result.log[3:] == [
        "Failed to read keys, error: " + case.text,
        f"Migrating {case.migrated} keys",
        "Migrating 0 orders",
    ], result
    assert inserted_keys(mock) == [k["key"] for k in KEYS[: case.migrated]]
    kills = [list(k["cursors"]) for k in mock.commands("killCursors")]
    assert kills == ([[CURSOR_ID]] if case.killed else []), kills


MALFORMED = "invalid reply to insert: "

# An insert reply that is refused or malformed fails that document with a
# clear text; the next key is still inserted.
INSERT_FAULTS = [
    ("bare refusal", {"ok": 0}, "command failed"),
    ("code 0, which trips the driver", {"ok": 0, "code": 0, "errmsg": "no"}, "no"),
    ("ok as a string", {"ok": "1", "n": 1}, "command failed"),
    (
        "write errors as a document",
        {"ok": 1, "n": 0, "writeErrors": {"index": 0, "code": 11000, "errmsg": "dup"}},
        MALFORMED + "writeErrors is not an array of documents",
    ),
    ("write errors holding a string", {"ok": 1, "writeErrors": ["dup"]}, MALFORMED + "writeErrors is not an array of documents"),
    (
        "write error errmsg not a string",
        {"ok": 1, "writeErrors": [{"index": 0, "code": 11000, "errmsg": 11000}]},
        MALFORMED + "the errmsg of a write error is not a string",
    ),
    (
        "write concern error as a string, which crashed the driver",
        {"ok": 1, "n": 1, "writeConcernError": "timed out"},
        MALFORMED + "writeConcernError is not a document",
    ),
    ("write concern error as null", {"ok": 1, "n": 1, "writeConcernError": None}, MALFORMED + "writeConcernError is not a document"),
    (
        "write concern error with code 0",
        {"ok": 1, "n": 1, "writeConcernError": {"code": 0, "errmsg": "timed out"}},
        "write exception: write concern error: timed out",
    ),
    (
        "write concern errmsg not a string",
        {"ok": 1, "n": 1, "writeConcernError": {"code": 64, "errmsg": 64}},
        MALFORMED + "the codeName or errmsg of writeConcernError is not a string",
    ),
]


@pytest.mark.parametrize("reply,text", [c[1:] for c in INSERT_FAULTS], ids=[c[0] for c in INSERT_FAULTS])
def test_malformed_insert_reply_fails_that_document(reply, text, mock, workdir):
    mock.serve("keys", KEYS)
    mock.on("insert", reply, {"n": 1, "ok": 1})
    result = run(mock, workdir)

    assert result.status == 1, result
    assert result.log[3:] == ["Migrating 2 keys", "Failed to migrate key, error: " + text, "Migrating 0 orders"], result
    assert inserted_keys(mock) == ["AA", "BB"]


# The connection string means for the driver what it means for the program.


def test_empty_host_entries_are_passed_over(mock, workdir):
    for url in (f"mongodb://{mock.address},/", f"mongodb://,{mock.address}", f"mongodb://,,{mock.address},"):
        result = run_program(env=env_for(url), cwd=workdir, timeout=60)
        assert result.status == 0, result
        assert result.log[3:] == ["Migrating 0 keys", "Migrating 0 orders"], result


def test_semicolons_separate_options(mock, workdir):
    url = f"mongodb://{mock.address}/?tls=false;tlsCertificateKeyFilePassword=x;appName=y;serverSelectionTimeoutMS=200"
    result = run_program(env=env_for(url), cwd=workdir, timeout=60)
    assert result.status == 0, result
    assert result.log[0] == f"MONGO_URL: mongodb://{mock.address}/?tls=false;tlsCertificateKeyFilePassword=***;appName=y;serverSelectionTimeoutMS=200"
    # The secret ends at the ";": what follows is an option of its own.
    apps = [r.doc["client"].get("application", {}).get("name") for r in mock.handshakes() if "client" in r.doc]
    assert apps and set(apps) == {"y"}, apps


def test_semicolon_timeouts_apply(workdir):
    port = free_port()
    url = f"mongodb://127.0.0.1:{port}/?serverSelectionTimeoutMS=200;connectTimeoutMS=100"
    result = run_program(env=env_for(url), cwd=workdir, timeout=60)
    assert result.status == 2, result
    assert result.log[-1].startswith("server selection error: server selection timeout"), result
    assert result.elapsed < 10, result.elapsed


def test_x509_without_tls_is_refused_at_start(mock, workdir):
    url = f"{mock.url}?authMechanism=MONGODB-X509"
    result = run_program(env=env_for(url), cwd=workdir, timeout=60)
    result.assert_aborted("error validating uri: the MONGODB-X509 authentication mechanism requires TLS")
    mock.settle()
    assert mock.connections == 0


# Masking touches only the secret: a one-letter password leaves the
# program's own words whole.


def test_one_letter_password_leaves_the_no_server_text_whole(workdir):
    port = free_port()
    url = f"mongodb://u:r@127.0.0.1:{port}/?serverSelectionTimeoutMS=200&connectTimeoutMS=100"
    result = run_program(env=env_for(url), cwd=workdir, timeout=60)
    assert result.status == 2, result
    assert result.log[0] == f"MONGO_URL: mongodb://u:***@127.0.0.1:{port}/?serverSelectionTimeoutMS=200&connectTimeoutMS=100"
    text = result.log[-1]
    assert text.startswith("server selection error: server selection timeout, current topology: { Type: "), text
    assert "Servers: [{ Addr: 127.0.0.1:" in text and "Last error: " in text, text
    # The driver's own words in the last error still lose every "r".
    last_error = text.split("Last error: ", 1)[1]
    assert "r" not in last_error, text


def test_one_letter_secret_option_leaves_the_write_exception_whole(mock, workdir):
    mock.serve("keys", KEYS[:1])
    mock.on("insert", {"ok": 1, "n": 0, "writeErrors": [{"index": 0, "code": 11000, "errmsg": "dup key r"}]})
    result = run(mock, workdir, "?tls=false&tlsCertificateKeyFilePassword=r")
    assert result.status == 1, result
    assert result.log[4] == "Failed to migrate key, error: write exception: write errors: [dup key ***]", result
