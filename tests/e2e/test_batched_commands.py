"""The batched write mode against the scripted server, which can fail any
document of any batch on demand: the insert commands it is sent, and what
each kind of failure inside a batch does to the commands that follow and to
the log. Where a failure is scripted by document content, the same script
is also run with one insert per document, and the logs must be equal."""

import re
from dataclasses import dataclass, field

import pytest

from program import run_program
from servers import DRIVER_FIELDS, command_error, cursor_reply, replica_set_hello, standalone_hello

KEYS = [{"key": f"k{i}", "claims": i} for i in range(1, 8)]
KEY_FAILED = "Failed to migrate key, error: "


def env_for(url):
    return {"MONGO_URL": url, "DATABASE_OLD": "old", "DATABASE_NEW": "new"}


def serve(mock, keys=(), orders=()):
    collections = {"keys": list(keys), "orders": list(orders)}
    mock.on("find", lambda r: cursor_reply(f"{r.database}.{r.doc['find']}", collections.get(r.doc["find"], [])))


def insert_commands(mock, collection=None):
    return [d for d in mock.commands("insert") if collection is None or d["insert"] == collection]


def sent_keys(mock):
    """The keys of each insert command, in the order the commands came."""
    return [[d["key"] for d in c["documents"]] for c in insert_commands(mock, "Keys")]


def duplicate(key):
    return f'E11000 duplicate key error collection: new.Keys dup key: {{ key: "{key}" }}'


def refusing(failing):
    """An insert answer as an ordered server gives it: the first document
    whose key is in `failing` fails with a duplicate-key error, the ones
    before it are written, the ones after it are not attempted."""

    def reply(received):
        documents = received.doc["documents"]
        for i, document in enumerate(documents):
            if document.get("key") in failing:
                error = {"index": i, "code": 11000, "errmsg": duplicate(document["key"])}
                return {"n": i, "writeErrors": [error], "ok": 1}
        return {"n": len(documents), "ok": 1}

    return reply


CONCERN = {"code": 64, "codeName": "WriteConcernFailed", "errmsg": "waiting for replication timed out"}
CONCERN_TEXT = "write exception: write concern error: (WriteConcernFailed) waiting for replication timed out"


def concern_failing(concern_keys, failing_keys=()):
    """A write-concern error on every command that holds one of
    `concern_keys`, as a deployment that cannot satisfy the concern gives
    it; with it, as refusing() does, a write error on the first document
    whose key is in `failing_keys`."""
    refuse = refusing(set(failing_keys))

    def reply(received):
        answer = refuse(received)
        if any(d.get("key") in concern_keys for d in received.doc["documents"]):
            answer["writeConcernError"] = CONCERN
        return answer

    return reply


def refused_whole(keys):
    """A refusal of every command that holds one of `keys`."""

    def reply(received):
        if any(d.get("key") in keys for d in received.doc["documents"]):
            return command_error(8000, "AtlasError", "you are over your space quota")
        return {"n": len(received.doc["documents"]), "ok": 1}

    return reply


@dataclass
class BatchCase:
    name: str
    reply: object
    batch_size: int
    commands: list  # the keys of each insert command of the batched run
    failures: list  # (key, failure text) in log order
    orders: list = field(default_factory=list)


BATCH_CASES = [
    # After a write error that leaves documents to send again, the next
    # command holds no more documents than were written since the error
    # before (at least one), and each command that sends nothing again
    # doubles the next, up to the batch size.
    BatchCase(
        "a write error on the first document resends the rest of the batch, one document first",
        refusing({"k1"}),
        5,
        [["k1", "k2", "k3", "k4", "k5"], ["k2"], ["k3", "k4"], ["k5"], ["k6", "k7"]],
        [("k1", f"write exception: write errors: [{duplicate('k1')}]")],
    ),
    BatchCase(
        "a write error in the middle resends from the next document",
        refusing({"k3"}),
        5,
        [["k1", "k2", "k3", "k4", "k5"], ["k4", "k5"], ["k6", "k7"]],
        [("k3", f"write exception: write errors: [{duplicate('k3')}]")],
    ),
    BatchCase(
        "a write error on the last document resends nothing",
        refusing({"k5"}),
        5,
        [["k1", "k2", "k3", "k4", "k5"], ["k6", "k7"]],
        [("k5", f"write exception: write errors: [{duplicate('k5')}]")],
    ),
    BatchCase(
        "write errors one after another each start a new command",
        refusing({"k2", "k3", "k7"}),
        1000,
        [["k1", "k2", "k3", "k4", "k5", "k6", "k7"], ["k3"], ["k4", "k5"], ["k6", "k7"]],
        [(k, f"write exception: write errors: [{duplicate(k)}]") for k in ("k2", "k3", "k7")],
    ),
    BatchCase(
        "a write-concern error covers its whole batch",
        concern_failing({"k4", "k5", "k6"}),
        3,
        [["k1", "k2", "k3"], ["k4", "k5", "k6"], ["k7"]],
        [(k, CONCERN_TEXT) for k in ("k4", "k5", "k6")],
    ),
    BatchCase(
        "a write-concern error with a write error: both for that document, the concern for those before it",
        concern_failing({"k4", "k5"}, {"k5"}),
        3,
        [["k1", "k2", "k3"], ["k4", "k5", "k6"], ["k6"], ["k7"]],
        [("k4", CONCERN_TEXT), ("k5", f"{CONCERN_TEXT}, write errors: [{duplicate('k5')}]")],
    ),
    BatchCase(
        "a refused command fails every document of its batch",
        refused_whole({"k1", "k2", "k3"}),
        3,
        [["k1", "k2", "k3"], ["k4", "k5", "k6"], ["k7"]],
        [(k, "(AtlasError) you are over your space quota") for k in ("k1", "k2", "k3")],
    ),
]


@pytest.mark.parametrize("case", BATCH_CASES, ids=[c.name for c in BATCH_CASES])
def test_failures_inside_a_batch(case, mock, workdir):
    serve(mock, KEYS)
    mock.on("insert", case.reply)
    batched = run_program(env=env_for(mock.url), cwd=workdir, args=("--batch-size", str(case.batch_size)))

    assert sent_keys(mock) == case.commands, batched
    assert batched.status == 1, batched
    assert batched.log[3:] == ["Migrating 7 keys", *(KEY_FAILED + text for _, text in case.failures), "Migrating 0 orders"]

    # One insert per document, with the same script: the same log, and
    # every document sent once.
    single = run_program(env=env_for(mock.url), cwd=workdir)
    assert single.log[3:] == batched.log[3:]
    assert single.status == batched.status
    singles = insert_commands(mock, "Keys")[len(case.commands) :]
    assert [[d["key"] for d in c["documents"]] for c in singles] == [[k["key"]] for k in KEYS]


def command_shapes(commands):
    """Insert commands as two runs can be compared by: without the session
    and cluster time, the documents without what each run draws afresh."""
    shapes = []
    for command in commands:
        shape = {k: v for k, v in command.items() if k not in ("lsid", "$clusterTime")}
        fresh = ("_id", "createdAt", "updatedAt")
        shape["documents"] = [{k: v for k, v in d.items() if k not in fresh} for d in command["documents"]]
        shapes.append(list(shape.items()))
    return shapes


SINGLES = [[k["key"]] for k in KEYS]

# The forms and bounds of --batch-size, with a write error on k3: a size of
# 1 is the default exactly, command for command and field for field.
SIZE_CASES = [
    (("--batch-size", "1"), SINGLES),
    (("--batch-size=1",), SINGLES),
    (("--batch-size=3",), [["k1", "k2", "k3"], ["k4", "k5", "k6"], ["k7"]]),
    (("--batch-size", "100000"), [[k["key"] for k in KEYS], ["k4", "k5"], ["k6", "k7"]]),
]


@pytest.mark.parametrize("args,commands", SIZE_CASES, ids=[" ".join(c[0]) for c in SIZE_CASES])
def test_batch_size_forms_and_bounds(args, commands, mock, workdir):
    serve(mock, KEYS)
    mock.on("insert", refusing({"k3"}))
    default = run_program(env=env_for(mock.url), cwd=workdir)
    sent_by_default = len(insert_commands(mock))
    sized = run_program(env=env_for(mock.url), cwd=workdir, args=args)

    assert default.status == sized.status == 1, (default, sized)
    assert sized.log[3:] == default.log[3:] == [
        "Migrating 7 keys",
        KEY_FAILED + f"write exception: write errors: [{duplicate('k3')}]",
        "Migrating 0 orders",
    ], sized
    assert sent_keys(mock)[sent_by_default:] == commands
    if commands == SINGLES:
        shapes = command_shapes(insert_commands(mock))
        assert shapes[sent_by_default:] == shapes[:sent_by_default]


def test_insert_commands_are_ordered_with_the_documents_and_nothing_else(mock, workdir):
    orders = [
        {"user": {"discordId": u}, "claims": 2, "removed": True} for u in ("a", "b", "a", "c", "d", "d", "e")
    ]
    serve(mock, KEYS, orders)
    run = run_program(env=env_for(mock.url + "?w=majority"), cwd=workdir, args=("--batch-size", "3"))

    assert run.status == 0, run
    commands = insert_commands(mock)
    for command in commands:
        assert [k for k in command if k not in DRIVER_FIELDS] == ["insert", "ordered", "documents", "writeConcern"]
        assert command["ordered"] is True and command["writeConcern"] == {"w": "majority"}
        assert 1 <= len(command["documents"]) <= 3
    # Keys in threes; then each of customers and orders goes out when it
    # holds three, and what they still hold once the orders are read.
    shown = [(c["insert"], [d.get("key") or d["discordId"] for d in c["documents"]]) for c in commands]
    assert shown == [
        ("Keys", ["k1", "k2", "k3"]),
        ("Keys", ["k4", "k5", "k6"]),
        ("Keys", ["k7"]),
        ("Order", ["a", "b", "a"]),
        ("Customer", ["a", "b", "c"]),
        ("Order", ["c", "d", "d"]),
        ("Customer", ["d", "e"]),
        ("Order", ["e"]),
    ]


def refusing_where(failing):
    """An ordered server's answer that fails the first document for which
    `failing(collection, document)` holds, as refusing() does."""

    def reply(received):
        documents = received.doc["documents"]
        for i, document in enumerate(documents):
            if failing(received.doc["insert"], document):
                error = {"index": i, "code": 11000, "errmsg": f"E11000 duplicate key: {document['discordId']}"}
                return {"n": i, "writeErrors": [error], "ok": 1}
        return {"n": len(documents), "ok": 1}

    return reply


def test_a_collection_goes_out_when_it_holds_a_whole_batch_and_the_log_keeps_its_order(mock, workdir):
    # A customer every third order, and a refund from every open order:
    # customers fill a batch a third as fast as orders. Some customers and
    # orders are refused, so that the lines of orders sent early must wait
    # for the customers handed over before them.
    users = [f"u{i // 3:02d}" for i in range(40)]
    orders = [
        {"user": {"discordId": u}, "claims": 2 + i % 3, "removed": i % 2 == 0} for i, u in enumerate(users)
    ]
    serve(mock, (), orders)
    refused = {("Customer", "u04"), ("Customer", "u09"), ("Order", "u05"), ("Order", "u12"), ("Bank", "u07")}
    mock.on("insert", refusing_where(lambda c, d: (c, d["discordId"]) in refused))
    batched = run_program(env=env_for(mock.url), cwd=workdir, args=("--batch-size", "4"))
    sent = [(c["insert"], [d["discordId"] for d in c["documents"]]) for c in insert_commands(mock)]

    assert batched.status == 1, batched
    # Customers go out four at a time (and what follows a write error is
    # sent again, as ever), the last two once the orders are read; never
    # because the orders filled a batch.
    customers = [names for collection, names in sent if collection == "Customer"]
    assert customers == [
        ["u00", "u01", "u02", "u03"],
        ["u04", "u05", "u06", "u07"],
        ["u05", "u06", "u07"],
        ["u08", "u09", "u10", "u11"],
        ["u10", "u11"],
        ["u12", "u13"],
    ], sent
    # The bank records come after every customer and order.
    first_bank = next(i for i, (collection, _) in enumerate(sent) if collection == "Bank")
    assert all(collection == "Bank" for collection, _ in sent[first_bank:]), sent

    single = run_program(env=env_for(mock.url), cwd=workdir)
    assert single.status == batched.status
    # The refused orders of u05 were sent while the refused customer u04,
    # handed over before them, was still held: their lines waited for its.
    assert batched.log[3:] == single.log[3:]
    failed = [line.split(",")[0] for line in batched.log if " error: " in line]
    assert failed == ["Failed to add customer"] + ["Failed to migrate order"] * 3 + ["Failed to add customer"] + [
        "Failed to migrate order"
    ] * 3 + ["Failed to migrate bank"], batched


def test_server_limits_cut_batches(mock, workdir):
    # Room for two 30 kB keys in one command, but not three.
    mock.hello = dict(standalone_hello(), maxBsonObjectSize=100_000, maxWriteBatchSize=4)
    keys = [{"key": f"big{i}" + "x" * 30_000, "claims": 1} for i in range(3)] + KEYS
    serve(mock, keys)
    run = run_program(env=env_for(mock.url), cwd=workdir, args=("--batch-size", "1000"))

    assert run.status == 0, run
    assert [len(c) for c in sent_keys(mock)] == [2, 4, 4], run
    assert [k for c in sent_keys(mock) for k in c] == [k["key"] for k in keys]


def network_text(port):
    return rf"connection\(127\.0\.0\.1:{port}\[-\d+\]\) \S.*"


def test_a_hang_up_fails_its_batch_and_nothing_is_sent_twice(mock, workdir):
    # A replica-set primary with sessions, with retryable writes turned off:
    # the batch is not sent again (test_retries.py has them on).
    mock.hello = replica_set_hello(mock.address, primary=True)
    serve(mock, KEYS)
    mock.hang_up_at("insert", nth=2)
    url = mock.url + "?replicaSet=rs0&retryWrites=false"
    run = run_program(env=env_for(url), cwd=workdir, args=("--batch-size", "3"))

    assert run.status == 1, run
    assert run.log[3] == "Migrating 7 keys" and run.log[-1] == "Migrating 0 orders", run
    failures = run.log[4:-1]
    assert len(failures) == 3, run
    for line in failures:
        assert line.startswith(KEY_FAILED) and re.fullmatch(network_text(mock.port), line[len(KEY_FAILED) :]), run
    # The batch that met the hang-up went out once, and the next one after it.
    assert sent_keys(mock) == [["k1", "k2", "k3"], ["k4", "k5", "k6"], ["k7"]]
    assert all("txnNumber" not in c for c in insert_commands(mock))


def test_unacknowledged_writes_go_one_document_per_command(mock, workdir):
    orders = [{"user": {"discordId": u}, "claims": 3} for u in ("a", "b", "a")]
    serve(mock, KEYS[:4], orders)
    url = mock.url + "?w=0"
    batched = run_program(env=env_for(url), cwd=workdir, args=("--batch-size", "3"))
    mock.drained()

    assert batched.status == 1, batched
    lines = batched.log[3:]
    assert lines[:5] == ["Migrating 4 keys", *[KEY_FAILED + "unacknowledged write"] * 4]
    # Every document is sent, each alone: an ordered batch that stopped at
    # a write error would leave the rest unwritten, and nobody would know.
    commands = insert_commands(mock)
    assert [len(c["documents"]) for c in commands] == [1] * (4 + 2 + 3 + 2)
    single = run_program(env=env_for(url), cwd=workdir)
    assert single.log[3:] == lines and single.status == batched.status
