"""Inserts whose reply cannot give their outcome, against the scripted
server: a reply that contradicts the ordered contract, or one that never
comes. The program reads which of the command's documents are stored (one
find by _id on the new collection, on the primary) and settles each as its
own insert would have been; the read happens only then. One insert per
document and batches agree."""

import re
import resource
from dataclasses import dataclass, field

import pytest

from program import run_program
from servers import HANG_UP, ScriptedServer, cursor_reply, replica_set_hello
from test_run_report import read_report

KEYS = [{"key": f"k{i}", "claims": i} for i in range(1, 8)]
KEY_FAILED = "Failed to migrate key, error: "
DUP = "E11000 duplicate key"
LIE = "invalid reply to insert: it contradicts itself, and none of its documents is stored"
# Ends the line of a document that was sent and may be stored.
UNKNOWN = " (outcome unknown: it may be stored)"


def env_for(url):
    return {"MONGO_URL": url, "DATABASE_OLD": "old", "DATABASE_NEW": "new"}


def hang_up_text(port):
    """A connection closed before the reply's header came."""
    return re.compile(rf"connection\(127\.0\.0\.1:{port}\[-\d+\]\) incomplete read of message header: .+")


class Store:
    """What the scripted server keeps of its inserts: `answer` gives each
    insert command's reply (HANG_UP too) and the keys of it that it
    stores. `stored_read` replaces the replies to the look-ups."""

    def __init__(self, mock, answer, stored_read=None, keys=KEYS):
        self.ids = {}  # key -> _id of each stored document
        self.answer = answer
        self.stored_read = stored_read
        self.keys = keys
        mock.on("insert", self.insert)
        mock.on("find", self.find)

    def insert(self, received):
        documents = received.doc["documents"]
        reply, kept = self.answer([d["key"] for d in documents])
        for document in documents:
            if document["key"] in kept:
                self.ids[document["key"]] = document["_id"]
        return reply

    def find(self, received):
        namespace = f"{received.database}.{received.doc['find']}"
        if received.database == "old":
            return cursor_reply(namespace, self.keys if received.doc["find"] == "keys" else [])
        if self.stored_read is not None:
            return self.stored_read
        wanted = set(received.doc["filter"]["_id"]["$in"])
        return cursor_reply(namespace, [{"_id": i} for i in self.ids.values() if i in wanted])


def agreeing(keys):
    return {"n": len(keys), "ok": 1}, set(keys)


def writing_on_past(failed):
    """A server that goes on past a write error: `failed` fails, every other
    document of the command is stored, and n counts them."""

    def answer(keys):
        if failed not in keys:
            return agreeing(keys)
        index = keys.index(failed)
        error = {"index": index, "code": 11000, "errmsg": DUP}
        return {"n": len(keys) - 1, "writeErrors": [error], "ok": 1}, set(keys) - {failed}

    return answer


def first_command_only(answer):
    """`answer` for the first insert command, agreement after it."""
    calls = []

    def reply(keys):
        calls.append(keys)
        return answer(keys) if len(calls) == 1 else agreeing(keys)

    return reply


@dataclass
class Case:
    name: str
    answer: object
    commands: list  # the keys of each insert command
    # (key, the failure's text, or a function of the server's port giving
    # a compiled pattern) in log order
    failures: list
    stored_read: object = None  # the look-up's reply, instead of the store
    reads: int = 1  # look-ups of the new collection
    unknown: bool = False  # the failures' outcome in the report


CASES = [
    Case(
        "writes past a write error stand, the error fails its document alone",
        writing_on_past("k2"),
        [["k1", "k2", "k3", "k4", "k5"], ["k6", "k7"]],
        [("k2", f"write exception: write errors: [{DUP}]")],
    ),
    Case(
        "documents neither stored nor failed are sent again, in order",
        first_command_only(lambda keys: ({"n": 4, "ok": 1}, {"k1", "k4"})),
        [["k1", "k2", "k3", "k4", "k5"], ["k2", "k3"], ["k5"], ["k6", "k7"]],
        [],
    ),
    Case(
        "write error indexes that fall back",
        first_command_only(
            lambda keys: (
                {"n": 1, "writeErrors": [{"index": 3, "errmsg": "b"}, {"index": 1, "errmsg": "a"}], "ok": 1},
                {"k1", "k3"},
            )
        ),
        [["k1", "k2", "k3", "k4", "k5"], ["k5"], ["k6", "k7"]],
        [("k2", "write exception: write errors: [a]"), ("k4", "write exception: write errors: [b]")],
    ),
    Case(
        "a reply that claims writes nothing holds fails its command",
        first_command_only(lambda keys: ({"n": 9, "ok": 1}, set())),
        [["k1", "k2", "k3", "k4", "k5"], ["k6", "k7"]],
        [(k, LIE) for k in ("k1", "k2", "k3", "k4", "k5")],
    ),
    Case(
        "a look-up that fails fails every document of the command, its outcome unknown",
        first_command_only(lambda keys: ({"n": 9, "ok": 1}, set(keys))),
        [["k1", "k2", "k3", "k4", "k5"], ["k6", "k7"]],
        [(k, hang_up_text) for k in ("k1", "k2", "k3", "k4", "k5")],
        stored_read=HANG_UP,
        reads=2,  # the find is retried once
        unknown=True,
    ),
    Case(
        "a reply lost after the server stored the command: written, nothing sent again",
        first_command_only(lambda keys: (HANG_UP, set(keys))),
        [["k1", "k2", "k3", "k4", "k5"], ["k6", "k7"]],
        [],
    ),
    Case(
        "a reply lost after the server stored part of it: the rest is unknown, with the failure's text",
        first_command_only(lambda keys: (HANG_UP, {"k1", "k2"})),
        [["k1", "k2", "k3", "k4", "k5"], ["k6", "k7"]],
        [(k, lambda port: hang_up_text(port)) for k in ("k3", "k4", "k5")],
        unknown=True,
    ),
]


def assert_failures(log, expected, port, unknown=False):
    failures = [line[len(KEY_FAILED) :] for line in log if line.startswith(KEY_FAILED)]
    assert len(failures) == len(expected), log
    for text, (_, want) in zip(failures, expected):
        assert text.endswith(UNKNOWN) == unknown, text
        text = text.removesuffix(UNKNOWN)
        if callable(want):
            assert want(port).fullmatch(text), text
        else:
            assert text == want


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_a_reply_in_doubt_is_settled_by_what_is_stored(case, mock, workdir):
    Store(mock, case.answer, case.stored_read)
    run = run_program(env=env_for(mock.url), cwd=workdir, args=("--batch-size", "5", "--report", "run.json"))

    assert run.status == (1 if case.failures else 0), run
    sent = [[d["key"] for d in c["documents"]] for c in mock.commands("insert") if c["insert"] == "Keys"]
    assert sent == case.commands
    assert_failures(run.log, case.failures, mock.port, case.unknown)
    report = read_report(workdir / "run.json")
    keys = next(c for c in report["newCollections"] if c["collection"] == "Keys")
    assert keys["written"] == len(KEYS) - len(case.failures)
    assert (keys["failed"], keys["unknown"]) == ((0, len(case.failures)) if case.unknown else (len(case.failures), 0))
    assert [f.get("outcome") for f in report["failures"]] == ["unknown" if case.unknown else None] * len(case.failures)
    # The read of the first command's documents: their _id alone, read
    # where they were written, whatever the connection's read concern.
    reads = [f for f in mock.commands("find") if f["$db"] == "new"]
    assert len(reads) == case.reads, reads
    first = mock.commands("insert")[0]
    for read in reads:
        assert read["find"] == "Keys"
        assert list(read["filter"]["_id"]["$in"]) == [d["_id"] for d in first["documents"]]
        assert dict(read["projection"]) == {"_id": 1}
        assert dict(read["readConcern"]) == {"level": "local"}


@dataclass
class AgreeCase:
    name: str
    answer: object  # for every insert command
    failures: list  # as in Case
    reads: bool = True  # whether the new collection is read


# The replies of a server that stores as told and answers with the given
# n: a single insert's reply is judged as a batch's is, so one insert per
# document and batches of 3 log the same.
AGREE_CASES = [
    AgreeCase("n 0 with nothing stored", lambda keys: ({"n": 0, "ok": 1}, set()), [(k["key"], LIE) for k in KEYS]),
    AgreeCase("n beyond the documents, all stored", lambda keys: ({"n": len(keys) + 1, "ok": 1}, set(keys)), []),
    AgreeCase("n not a count, all stored", lambda keys: ({"n": -1, "ok": 1}, set(keys)), []),
    AgreeCase(
        "a write error with n counting it, k4 not stored",
        lambda keys: (
            ({"n": len(keys), "writeErrors": [{"index": keys.index("k4"), "errmsg": DUP}], "ok": 1}, set(keys) - {"k4"})
            if "k4" in keys
            else agreeing(keys)
        ),
        [("k4", f"write exception: write errors: [{DUP}]")],
    ),
    AgreeCase("replies that agree with the contract", agreeing, [], reads=False),
]


@pytest.mark.parametrize("case", AGREE_CASES, ids=lambda c: c.name)
def test_single_inserts_and_batches_settle_alike(case, mock, workdir):
    store = Store(mock, case.answer)
    runs = []
    for args in ((), ("--batch-size", "3")):
        store.ids.clear()
        before = len(mock.commands("find"))
        run = run_program(env=env_for(mock.url), cwd=workdir, args=args)
        reads = [f for f in mock.commands("find")[before:] if f["$db"] == "new"]
        assert bool(reads) == case.reads, (args, reads)
        assert run.status == (1 if case.failures else 0), run
        assert_failures(run.log, case.failures, mock.port)
        runs.append(run.log[3:])
    assert runs[0] == runs[1]


def test_the_look_up_goes_to_the_primary_whatever_the_read_preference(mock, workdir):
    # A two-member set: the old collections are read from the secondary, as
    # the connection string asks; the look-up after a contradictory reply
    # must see what the primary wrote.
    secondary = ScriptedServer()
    try:
        members = [mock, secondary]
        for member in members:
            hello = replica_set_hello(member.address, primary=member is mock)
            hello["hosts"] = [m.address for m in members]
            hello["primary"] = mock.address
            member.hello = hello
        Store(mock, writing_on_past("k2"))
        Store(secondary, agreeing)
        url = f"mongodb://{mock.address},{secondary.address}/?replicaSet=rs0&readPreference=secondary"
        run = run_program(env=env_for(url), cwd=workdir, args=("--batch-size", "5"))

        assert run.status == 1, run
        assert_failures(run.log, [("k2", f"write exception: write errors: [{DUP}]")], mock.port)
        assert [f["find"] for f in secondary.commands("find")] == ["keys", "orders"]
        reads = [f for f in mock.commands("find") if f["$db"] == "new"]
        assert len(reads) == 1 and reads[0]["find"] == "Keys", mock.commands("find")
        assert reads[0].get("$readPreference", {"mode": "primary"}) == {"mode": "primary"}
        assert not secondary.errors, secondary.errors
    finally:
        secondary.close()


def test_settlement_rounds_do_not_grow_the_stack(mock, workdir):
    # A server that stores only the first document of each command and says
    # it stored none: every round settles one document and sends the rest
    # again, a thousand times, under a stack of a seventh of what that many
    # nested rounds would take.
    count = 1000
    keys = [{"key": f"key{i:05d}", "claims": 1} for i in range(count)]
    Store(mock, lambda sent: ({"n": 0, "ok": 1}, {sent[0]}), keys=keys)
    stack = 256 * 1024

    def small_stack():
        resource.setrlimit(resource.RLIMIT_STACK, (stack, stack))

    run = run_program(
        env=env_for(mock.url), cwd=workdir, args=("--batch-size", str(count)), preexec_fn=small_stack, timeout=120
    )

    assert run.status == 0, run
    assert run.log[3:] == [f"Migrating {count} keys", "Migrating 0 orders"], run.log[-3:]
    sent = [c for c in mock.commands("insert") if c["insert"] == "Keys"]
    assert [len(c["documents"]) for c in sent] == list(range(count, 0, -1))


@pytest.mark.parametrize("args", [(), ("--batch-size", "5")], ids=["single", "batched"])
def test_a_look_up_that_finds_nothing_yet_after_a_lost_reply_is_unknown(args, mock, workdir):
    # The connection breaks while the server is still executing the first
    # insert: the look-up finds nothing, and the insert is stored after it.
    store = Store(mock, agreeing)
    first = []

    def insert(received):
        if first:
            return store.insert(received)
        first.extend(received.doc["documents"])
        return HANG_UP

    def find(received):
        reply = store.find(received)
        if received.database == "new":
            store.ids.update((d["key"], d["_id"]) for d in first)
        return reply

    mock.on("insert", insert)
    mock.on("find", find)
    run = run_program(env=env_for(mock.url), cwd=workdir, args=("--report", "run.json", *args))

    assert run.status == 1, run
    failed = [line for line in run.log if line.startswith(KEY_FAILED)]
    assert len(failed) == len(first) and all(line.endswith(UNKNOWN) for line in failed), run
    assert_failures(run.log, [(d["key"], hang_up_text) for d in first], mock.port, unknown=True)
    report = read_report(workdir / "run.json")
    keys = next(c for c in report["newCollections"] if c["collection"] == "Keys")
    assert (keys["written"], keys["failed"], keys["unknown"]) == (len(KEYS) - len(first), 0, len(first))
    assert [f["outcome"] for f in report["failures"]] == ["unknown"] * len(first)
    # All of them are stored in the end: none was called failed.
    assert len(store.ids) == len(KEYS)
    assert [f["_id"]["$oid"] for f in report["failures"]] == [str(d["_id"]) for d in first]
