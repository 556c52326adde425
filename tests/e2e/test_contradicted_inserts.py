"""Batched inserts whose reply contradicts the ordered contract, against the
scripted server: the program reads which of the command's documents are
stored (one find by _id on the new collection) and settles each as its own
insert would have been; the read happens only then, and never in a plain
run."""

import re
from dataclasses import dataclass

import pytest

from program import run_program
from servers import HANG_UP, cursor_reply

KEYS = [{"key": f"k{i}", "claims": i} for i in range(1, 8)]
KEY_FAILED = "Failed to migrate key, error: "
DUP = "E11000 duplicate key"
LIE = "invalid reply to insert: it contradicts itself, and none of its documents is stored"


def env_for(mock):
    return {"MONGO_URL": mock.url, "DATABASE_OLD": "old", "DATABASE_NEW": "new"}


class Store:
    """What the scripted server keeps of its inserts: `answer` gives each
    insert command's reply and the keys of it that it stores."""

    def __init__(self, mock, answer, stored_read=None):
        self.ids = {}  # key -> _id of each stored document
        self.answer = answer
        mock.on("insert", self.insert)
        mock.on("find", lambda r: self.find(r, stored_read))

    def insert(self, received):
        documents = received.doc["documents"]
        reply, kept = self.answer([d["key"] for d in documents])
        for document in documents:
            if document["key"] in kept:
                self.ids[document["key"]] = document["_id"]
        return reply

    def find(self, received, stored_read):
        namespace = f"{received.database}.{received.doc['find']}"
        if received.database == "old":
            return cursor_reply(namespace, KEYS if received.doc["find"] == "keys" else [])
        if stored_read is not None:
            return stored_read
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
    failures: list  # (key, failure text or pattern) in log order
    stored_read: object = None  # the find's reply, instead of the store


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
        "a read that fails fails every document of the command",
        first_command_only(lambda keys: ({"n": 9, "ok": 1}, set(keys))),
        [["k1", "k2", "k3", "k4", "k5"], ["k6", "k7"]],
        [(k, r"connection\(127\.0\.0\.1:\d+\[-\d+\]\) \S.*") for k in ("k1", "k2", "k3", "k4", "k5")],
        stored_read=HANG_UP,
    ),
]


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_a_contradictory_reply_is_settled_by_what_is_stored(case, mock, workdir):
    Store(mock, case.answer, case.stored_read)
    run = run_program(env=env_for(mock), cwd=workdir, args=("--batch-size", "5"))

    assert run.status == (1 if case.failures else 0), run
    sent = [[d["key"] for d in c["documents"]] for c in mock.commands("insert") if c["insert"] == "Keys"]
    assert sent == case.commands
    failures = [line[len(KEY_FAILED) :] for line in run.log if line.startswith(KEY_FAILED)]
    assert len(failures) == len(case.failures), run.log
    for text, (_, expected) in zip(failures, case.failures):
        assert text == expected or re.fullmatch(expected, text), text
    # One read of the first command's documents: their _id alone, read
    # where they were written, whatever the connection's read concern.
    reads = [f for f in mock.commands("find") if f["$db"] == "new"]
    assert 1 <= len(reads) <= 2, reads  # a read that hangs up is retried once
    first = mock.commands("insert")[0]
    for read in reads:
        assert read["find"] == "Keys"
        assert list(read["filter"]["_id"]["$in"]) == [d["_id"] for d in first["documents"]]
        assert dict(read["projection"]) == {"_id": 1}
        assert dict(read["readConcern"]) == {"level": "local"}


def test_no_read_of_the_new_database_otherwise(mock, workdir):
    # A plain run judges a contradictory reply by the contract alone; a
    # batched run whose replies agree with it reads nothing either.
    contradicting = {"n": 3, "ok": 1}
    for args, answer in (((), lambda keys: (contradicting, set(keys))), (("--batch-size", "3"), agreeing)):
        Store(mock, answer)
        run = run_program(env=env_for(mock), cwd=workdir, args=args)
        assert run.status == 0, run
        assert [f for f in mock.commands("find") if f["$db"] == "new"] == [], args
