"""Every message a server sends is read by the program before the driver
parses it, on the monitoring connections as on the program's own, compressed
or not; a command is judged only by its own reply; setting a connection up
is bounded by the connect timeout. Against the scripted server sending raw
bytes where it must: a reply the driver would trip over becomes a failure
with a text, never a crash."""

import re
import threading

import bson
import pytest
from bson.int64 import Int64

from program import run_program
from raw_wire import (
    ARRAY_TYPE,
    CORRUPT_DOCUMENT,
    DOCUMENT_TYPE,
    NOOP,
    SNAPPY,
    ZLIB,
    Raw,
    compressed,
    op_msg,
    op_reply,
    padded,
    sequence,
    with_checksum,
    with_element,
)
from servers import HANG_UP, HANDSHAKE_COMMANDS, Received, cursor_reply, inserted_keys, replica_set_hello
from unanswered import leave_unanswered

# Ends a run against a server that never becomes usable within a second.
QUICK = "?serverSelectionTimeoutMS=500&connectTimeoutMS=500"
COMPRESSING = "?compressors=zlib,snappy"
KEYS = [{"key": f"K{i}", "claims": 1} for i in range(5)]
DRY_RUN_FAILED = "Dry run: check failed: "


def env_for(url):
    return {"MONGO_URL": url, "DATABASE_OLD": "old", "DATABASE_NEW": "new"}


def run(mock, workdir, options="", args=()):
    return run_program(env=env_for(mock.url + options), cwd=workdir, args=args, timeout=60)


def raw_reply(build_body, wrap=lambda message: message):
    """A scripted reply sent as raw bytes: an OP_MSG holding build_body()
    (BSON bytes or a dict), passed through `wrap`."""
    return lambda received: Raw(lambda request_id: wrap(op_msg(build_body(), request_id)))


def answer_hellos(mock, reply):
    for name in HANDSHAKE_COMMANDS:
        mock.on(name, reply)


def assert_crash_free_abort(result):
    assert result.status == 2, result
    assert "precondition failed" not in result.stderr_text, result
    assert result.log and result.report[:1] == ["panic: " + result.log[-1]], result


# Hellos the driver's monitor aborted the process on. The code cases reach
# the driver defused; a corrupt document, however deep, fails the
# connection with the guard's reason. A replica set member's addresses
# (the run then names the set) must be ones the driver can parse.
REPLICA_SET = "&replicaSet=rs0"
HELLO_FAULTS = [
    ("ok 0 with code 0", lambda m: dict(m.hello, ok=0, code=0, errmsg="x"), None, ""),
    ("ok false with code 0", lambda m: dict(m.hello, ok=False, code=0, errmsg="x"), None, ""),
    ("code 0.5", lambda m: dict(m.hello, ok=0, code=0.5, errmsg="x"), None, ""),
    ("code 2^32", lambda m: dict(m.hello, ok=0, code=Int64(2**32), errmsg="x"), None, ""),
    *[
        (
            f"corrupt {name}",
            lambda m, f=field, v=value, t=kind: with_element(m.hello, t, f, v),
            "malformed reply: the body is not a whole document",
            "",
        )
        for name, field, value, kind in [
            ("hosts", "hosts", CORRUPT_DOCUMENT, ARRAY_TYPE),
            ("tags", "tags", CORRUPT_DOCUMENT, DOCUMENT_TYPE),
            ("compressors", "compressors", CORRUPT_DOCUMENT, ARRAY_TYPE),
            ("compression", "compression", CORRUPT_DOCUMENT, ARRAY_TYPE),
            ("unknown field", "somethingNew", CORRUPT_DOCUMENT, DOCUMENT_TYPE),
            ("tags one level down", "tags", with_element({}, DOCUMENT_TYPE, "dc", CORRUPT_DOCUMENT), DOCUMENT_TYPE),
        ]
    ],
    (
        "compression naming a number",
        lambda m: dict(m.hello, compression=[5]),
        "malformed reply: hello names a compressor that is not a string",
        "",
    ),
    *[
        (
            name,
            lambda m, f=field, v=value: dict(replica_set_hello(m.address, primary=True), **{f: v}),
            f"malformed reply: hello {what} is not a host and port: {why}",
            REPLICA_SET,
        )
        for name, field, value, what, why in [
            ("hosts holding a number", "hosts", ["a:1", 5], "hosts entry 1", "not a string"),
            ("passives holding null", "passives", [None], "passives entry 0", "not a string"),
            ("arbiters holding an empty name", "arbiters", [""], "arbiters entry 0", "Empty hostname in URI"),
            ("hosts with a port out of range", "hosts", ["a:99999"], "hosts entry 0", "Port could not be parsed"),
        ]
    ],
]


@pytest.mark.parametrize("name,hello,reason,options", HELLO_FAULTS, ids=[c[0] for c in HELLO_FAULTS])
def test_hello_that_trips_the_driver_aborts_the_start(name, hello, reason, options, mock, workdir):
    answer_hellos(mock, raw_reply(lambda: hello(mock)))
    result = run(mock, workdir, QUICK + "&compressors=zlib" + options)

    assert_crash_free_abort(result)
    assert result.log[-1].startswith("server selection error: server selection timeout"), result
    if reason is not None:
        assert f"Last error: {reason}" in result.log[-1], result
    assert mock.commands("ping") == []


# A compressed reply to the ping: on a connection that agreed compression
# it is read as any other reply; a wrong declared size, a compressor not
# agreed, or no agreement at all fails the connection.
def ping_reply_body():
    return bson.encode({"ok": 0, "code": 0, "errmsg": "no"})


BODY_SIZE = 4 + 1 + len(ping_reply_body())  # flags, section kind, body


def invalid(mock, reason):
    return f"connection({mock.address}[-1]) invalid reply: {reason}"


NOT_DECLARED = "malformed compressed reply: content is not the declared {} bytes"
COMPRESSED_PINGS = [
    ("zlib", COMPRESSING, lambda m: compressed(m, ZLIB), lambda mock: "no"),
    ("snappy", COMPRESSING, lambda m: compressed(m, SNAPPY), lambda mock: "no"),
    ("noop", COMPRESSING, lambda m: compressed(m, NOOP), lambda mock: "no"),
    (
        "noop declaring one byte less",
        COMPRESSING,
        lambda m: compressed(m, NOOP, declared=BODY_SIZE - 1),
        lambda mock: invalid(mock, NOT_DECLARED.format(BODY_SIZE - 1)),
    ),
    (
        "noop declaring one byte more",
        COMPRESSING,
        lambda m: compressed(m, NOOP, declared=BODY_SIZE + 1),
        lambda mock: invalid(mock, NOT_DECLARED.format(BODY_SIZE + 1)),
    ),
    (
        "zlib declaring more than it holds",
        COMPRESSING,
        lambda m: compressed(m, ZLIB, declared=BODY_SIZE + 100),
        lambda mock: invalid(mock, NOT_DECLARED.format(BODY_SIZE + 100)),
    ),
    (
        "a compressor not agreed",
        "?compressors=zlib",
        lambda m: compressed(m, SNAPPY),
        lambda mock: invalid(mock, "malformed compressed reply: compressor 1 was not agreed on this connection"),
    ),
    (
        "no compression asked for",
        "",
        lambda m: compressed(m, NOOP),
        lambda mock: invalid(mock, "compressed reply on a connection that agreed no compression"),
    ),
]


@pytest.mark.parametrize("options,wrap,text", [c[1:] for c in COMPRESSED_PINGS], ids=[c[0] for c in COMPRESSED_PINGS])
def test_compressed_ping_reply(wrap, options, text, mock, workdir):
    mock.hello = dict(mock.hello, compression=["zlib", "snappy"])
    mock.on("ping", raw_reply(ping_reply_body, wrap))
    result = run(mock, workdir, options)
    result.assert_aborted(text(mock))


MALFORMED = "invalid reply to insert: "
COMPRESSED_INSERTS = [
    ("code 0", {"ok": 0, "code": 0, "errmsg": "no"}, "no"),
    ("write concern error as a string", {"ok": 1, "n": 1, "writeConcernError": "timed out"}, MALFORMED + "writeConcernError is not a document"),
    (
        "write concern error with code 0",
        {"ok": 1, "n": 1, "writeConcernError": {"code": 0, "errmsg": "timed out"}},
        "write exception: write concern error: timed out",
    ),
]


@pytest.mark.parametrize("reply,text", [c[1:] for c in COMPRESSED_INSERTS], ids=[c[0] for c in COMPRESSED_INSERTS])
@pytest.mark.parametrize("compressor", [ZLIB, SNAPPY], ids=["zlib", "snappy"])
def test_compressed_insert_reply_is_judged_as_any_other(compressor, reply, text, mock, workdir):
    mock.hello = dict(mock.hello, compression=["zlib", "snappy"])
    mock.serve("keys", KEYS[:2])
    mock.on("insert", raw_reply(lambda: reply, lambda m: compressed(m, compressor)), {"n": 1, "ok": 1})
    result = run(mock, workdir, COMPRESSING)

    assert result.status == 1, result
    assert result.log[3:] == ["Migrating 2 keys", "Failed to migrate key, error: " + text, "Migrating 0 orders"], result
    assert inserted_keys(mock) == ["K0", "K1"]


def test_corrupt_find_reply_is_a_failed_read(mock, workdir):
    corrupt = with_element({"ok": 1}, DOCUMENT_TYPE, "cursor", CORRUPT_DOCUMENT)
    mock.on("find", raw_reply(lambda: corrupt))
    result = run(mock, workdir)

    assert result.status == 3, result  # a failed read
    # The driver reads once more on a new connection, which fails alike.
    suffix = "]) invalid reply: malformed reply: the body is not a whole document"
    assert len(result.log) == 7, result
    for line, collection in ((result.log[3], "keys"), (result.log[5], "orders")):
        assert line.startswith(f"Failed to read {collection}, error: connection({mock.address}[-"), result
        assert line.endswith(suffix), result
    assert result.log[4] == "Migrating 0 keys" and result.log[6] == "Migrating 0 orders", result


# A reply larger than the server advertised, or than the program takes,
# fails its connection unread.
OVERSIZED = [
    ("larger than the program takes", 100_000_000, 65 * 1024 * 1024, 64 * 1024 * 1024),
    ("larger than the server advertised", 4096, 8192, 4096),
]


@pytest.mark.parametrize("advertised,size,limit", [c[1:] for c in OVERSIZED], ids=[c[0] for c in OVERSIZED])
def test_oversized_reply_fails_its_connection(advertised, size, limit, mock, workdir):
    mock.hello = dict(mock.hello, maxMessageSizeBytes=advertised)
    body = padded({"ok": 0, "code": 0}, size - 21)
    mock.on("ping", raw_reply(lambda: body))
    result = run(mock, workdir)
    result.assert_aborted(invalid(mock, f"reply of {size} bytes is larger than the largest message of {limit} bytes"))


# A command is judged by its own reply: the defused original of a new
# connection's handshake hello ("ok": 1 with "code": 0) never stands in for
# a reply that did not come, here because the server hung up. The second
# hang-up of each script meets a command sent on a new connection, just
# after its handshake hello was defused.
def acknowledged(request):
    return {"n": len(request.doc["documents"]), "ok": 1}


def empty_cursor(request):
    return cursor_reply(f"old.{request.doc['find']}", [])


HUNG_UP = "incomplete read of message header: Failed to read 4 bytes: socket error or timeout"
# Sent, and its reply never came: it may be stored.
UNKNOWN = " (outcome unknown: it may be stored)"
KEY_FAILED = "Failed to migrate key, error: connection({address}[-{n}]) " + HUNG_UP + UNKNOWN
UNANSWERED = [acknowledged, HANG_UP, HANG_UP, acknowledged]
SIX_KEYS = [f"K{i}" for i in range(6)]
DEFUSED_THEN_HUNG_UP = [
    # name, command and its replies, arguments, status, log after the start, keys sent
    ("ping", ("ping", [HANG_UP]), (), 2, ["connection({address}[-1]) " + HUNG_UP], []),
    (
        "find hung up on twice",
        ("find", [HANG_UP, HANG_UP, empty_cursor]),
        (),
        3,
        ["Failed to read keys, error: connection({address}[-2]) " + HUNG_UP, "Migrating 0 keys", "Migrating 0 orders"],
        [],
    ),
    (
        "one key per insert",
        ("insert", UNANSWERED),
        (),
        1,
        ["Migrating 6 keys", *[KEY_FAILED.replace("{n}", n) for n in "12"], "Migrating 0 orders"],
        SIX_KEYS,
    ),
    (
        "batches of two",
        ("insert", UNANSWERED),
        ("--batch-size", "2"),
        1,
        # A batched run reads the keys on a connection of its own, the
        # process's second: the inserts' next one is its third.
        ["Migrating 6 keys", *[KEY_FAILED.replace("{n}", n) for n in "1133"], "Migrating 0 orders"],
        SIX_KEYS,
    ),
]


@pytest.mark.parametrize(
    "script,args,status,log,sent", [c[1:] for c in DEFUSED_THEN_HUNG_UP], ids=[c[0] for c in DEFUSED_THEN_HUNG_UP]
)
def test_hang_up_after_a_defused_hello(script, args, status, log, sent, mock, workdir):
    mock.hello = dict(mock.hello, code=0)
    mock.serve("keys", [{"key": key, "claims": 1} for key in SIX_KEYS])
    command, replies = script
    mock.on(command, *replies)
    result = run(mock, workdir, args=args)

    assert result.status == status, result
    assert result.log[3:] == [line.format(address=mock.address) for line in log], result
    # Each command is sent once, answered or not.
    assert inserted_keys(mock) == sent


# Replies the driver would misread or crash on: each fails its connection
# with the guard's reason. `build` takes the id of the request answered.
def other_request(request_id):
    return f"a reply to request {request_id + 1}, not to request {request_id} in flight"


NON_CANONICAL_PINGS = [
    ("a checksum that matches", lambda rid: with_checksum(op_msg({"ok": 1}, rid)), None),
    ("a checksum that does not", lambda rid: with_checksum(op_msg({"ok": 1}, rid), 0x12345678), lambda rid: "malformed reply: checksum does not match"),
    ("an OP_REPLY", lambda rid: op_reply({"ok": 1}, rid), lambda rid: "malformed reply: an OP_REPLY answers an OP_MSG request"),
    (
        "a document sequence before the body",
        lambda rid: op_msg({"ok": 1}, rid, before=sequence("documents", {"a": 1})),
        lambda rid: "malformed reply: a document sequence in a reply",
    ),
    ("an unknown required flag", lambda rid: op_msg({"ok": 1}, rid, flags=1 << 4), lambda rid: "malformed reply: unknown required flag bits 0x10"),
    ("a reply to another request", lambda rid: op_msg({"ok": 1}, rid + 1), other_request),
]


@pytest.mark.parametrize("build,reason", [c[1:] for c in NON_CANONICAL_PINGS], ids=[c[0] for c in NON_CANONICAL_PINGS])
def test_ping_reply_in_any_other_form_fails_its_connection(build, reason, mock, workdir):
    answered = []

    def reply(request_id):
        answered.append(request_id)
        return build(request_id)

    mock.on("ping", Raw(reply))
    result = run(mock, workdir)
    if reason is None:
        assert result.status == 0, result
        assert result.log[3:] == ["Migrating 0 keys", "Migrating 0 orders"], result
    else:
        result.assert_aborted(invalid(mock, reason(answered[0])))


def test_second_reply_to_an_insert_fails_the_next_one(mock, workdir):
    # Read as the next insert's reply, it would count the wrong key written.
    answered = []

    def twice(request_id):
        answered.append(request_id)
        ack = {"n": 1, "ok": 1}
        return op_msg(ack, request_id, request_id=1) + op_msg(ack, request_id, request_id=2)

    mock.serve("keys", KEYS[:3])
    mock.on("insert", Raw(twice), acknowledged)
    result = run(mock, workdir)

    assert result.status == 1, result
    assert result.log[3:] == [
        "Migrating 3 keys",
        f"Failed to migrate key, error: {invalid(mock, f'a second reply to request {answered[0]}')}{UNKNOWN}",
        "Migrating 0 orders",
    ], result
    assert inserted_keys(mock) == ["K0", "K1", "K2"]


# Setting a connection up is bounded by the connect timeout; a command's
# reply is not.
def answer_only_the_first_connections_hellos(mock):
    """Hellos on any connection but the first (the monitor's) get no reply."""
    first = []

    def handler(request):
        if (request.command_name or "").lower() not in HANDSHAKE_COMMANDS:
            return False
        if not first:
            first.append(request.client_port)
        if request.client_port == first[0]:
            return False
        with mock._lock:
            mock._received.append(Received(request))
        return True

    mock._mock.autoresponds(handler)


def test_reply_to_another_request_is_retried_as_a_dropped_connection(mock, workdir):
    # A replica set's primary takes retryable writes: the insert goes once
    # more, with the same transaction number, and is written.
    mock.hello = replica_set_hello(mock.address, primary=True)
    mock.serve("keys", KEYS[:1])
    mock.on("insert", Raw(lambda request_id: op_msg({"n": 1, "ok": 1}, request_id + 1)), acknowledged)
    result = run_program(env=env_for(f"{mock.url}?replicaSet=rs0"), cwd=workdir, timeout=60)

    assert result.status == 0, result
    assert result.log[3:] == ["Migrating 1 keys", "Migrating 0 orders"], result
    attempts = mock.commands("insert")
    assert [a["documents"] for a in attempts] == [attempts[0]["documents"]] * 2, attempts
    assert attempts[0]["txnNumber"] == attempts[1]["txnNumber"], attempts


# A SCRAM conversation the server never answers is bounded alike; the
# socket timeout, longer, would end it otherwise.
SET_UP_STALLS = [
    ("hello", "hello", answer_only_the_first_connections_hellos, ""),
    ("SCRAM saslStart", "saslStart", lambda mock: leave_unanswered(mock, "saslStart"), "alice:secret@"),
]


@pytest.mark.parametrize("stalled,stall,credentials", [c[1:] for c in SET_UP_STALLS], ids=[c[0] for c in SET_UP_STALLS])
def test_set_up_that_never_ends_fails_after_the_connect_timeout(stalled, stall, credentials, mock, workdir):
    stall(mock)
    url = f"mongodb://{credentials}{mock.address}/?connectTimeoutMS=1000&serverSelectionTimeoutMS=2000&socketTimeoutMS=5000"
    result = run_program(env=env_for(url), cwd=workdir, timeout=60)
    result.assert_aborted(
        "connection() error occurred during connection handshake: connection set-up took longer than the connect timeout (1000 ms)"
    )
    assert mock.commands(stalled), mock.received


def test_command_slower_than_the_connect_timeout_succeeds(mock, workdir):
    # The ping's reply comes a second after it was asked, twice the connect
    # timeout, from a thread of its own so that the monitor is still answered.
    def handler(request):
        if (request.command_name or "").lower() != "ping":
            return False
        threading.Timer(1.0, request.replies, args=({"ok": 1},)).start()
        return True

    mock._mock.autoresponds(handler)
    result = run(mock, workdir, "?connectTimeoutMS=500")
    assert result.status == 0, result
    assert result.log[3:] == ["Migrating 0 keys", "Migrating 0 orders"], result


# In a dry run, a listing of collections is judged as a find's reply is.
def listing(first_batch, ns="old.$cmd.listCollections"):
    return {"cursor": {"id": Int64(0), "ns": ns, "firstBatch": first_batch}, "ok": 1}


# name, listing, its check's failure (None: passed), status
DRY_RUN_LISTINGS = [
    ("ns an integer", lambda: listing([{"name": "keys"}, {"name": "orders"}], ns=5), None, 0),
    (
        "an element not a document",
        lambda: listing([{"name": "keys"}, 7]),
        "invalid reply to listCollections: element 1 of firstBatch is not a document",
        1,
    ),
    (
        "a corrupt element",
        lambda: with_element(
            {"ok": 1},
            DOCUMENT_TYPE,
            "cursor",
            with_element({"id": Int64(0), "ns": "old.x"}, ARRAY_TYPE, "firstBatch", with_element({}, DOCUMENT_TYPE, "0", CORRUPT_DOCUMENT)),
        ),
        "connection({address}[-1]) invalid reply: malformed reply: the body is not a whole document",
        1,
    ),
]


@pytest.mark.parametrize("body,failure,status", [c[1:] for c in DRY_RUN_LISTINGS], ids=[c[0] for c in DRY_RUN_LISTINGS])
def test_dry_run_listing_judged_as_a_find(body, failure, status, mock, workdir):
    mock.on("listCollections", raw_reply(body))
    mock.on("count", {"n": 0, "ok": 1})
    result = run(mock, workdir, args=["--dry-run"])

    assert result.status == status, result
    checks = [line[len(DRY_RUN_FAILED) :] for line in result.log if line.startswith(DRY_RUN_FAILED)]
    listing_checks = [c for c in checks if "could not list the collections" in c]
    if failure is None:
        assert checks == [], result
    else:
        # The old database's listing, and the new one's, for its indexes (on
        # a connection of its own when the first one broke).
        listing_checks = [re.sub(r"\[-\d+\]", "[-1]", c) for c in listing_checks]
        assert listing_checks == [
            f"could not list the collections of {database}: " + failure.format(address=mock.address)
            for database in ("DATABASE_OLD", "DATABASE_NEW")
        ], result
