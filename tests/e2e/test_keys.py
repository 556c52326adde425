"""The key migration against FerretDB: an old "keys" collection larger than
one batch becomes "Keys" documents with their exact layout, integer widths,
ObjectIds and timestamps; short keys are counted but passed over, a document
that does not decode is logged and left out, a unique index shows as logged
insert failures, a second run inserts everything again, and database names
go to the server as given."""

import random
import string
from dataclasses import dataclass

import pymongo
import pytest
from bson.int64 import Int64
from bson.raw_bson import RawBSONDocument

from program import run_program
from servers import unique_name
from stored import (
    DATETIME,
    OBJECT_ID,
    STRING,
    ObjectIdParts,
    insertion_order,
    integer_type,
    layout,
    raw_documents,
    raw_key_document,
    text_bytes,
)

# More than FerretDB's first batch of 101 documents, so getMore is needed.
REALISTIC_COUNT = 350


def echo(server, old, new):
    return [f"MONGO_URL: {server.url}", f"DATABASE_OLD: {old}", f"DATABASE_NEW: {new}"]


def migrate(server, old, new, cwd):
    return run_program(env={"MONGO_URL": server.url, "DATABASE_OLD": old, "DATABASE_NEW": new}, cwd=cwd)


def realistic_keys(count, seed=20240131):
    """Old key documents as the service wrote them: redeem codes in groups
    of five, a few claims each, some bought, with the mongoose version key."""
    rng = random.Random(seed)
    alphabet = string.ascii_uppercase + string.digits
    keys = []
    for _ in range(count):
        code = "-".join("".join(rng.choice(alphabet) for _ in range(5)) for _ in range(3))
        keys.append({"key": code, "claims": rng.choice([1, 1, 1, 2, 3, 5, 10]), "bought": rng.random() < 0.3, "__v": 0})
    return keys


@dataclass
class Special:
    name: str
    document: object
    credits: object  # the creditsAmount written, or None when the key is passed over


# Keys with a point to make, spread over the batches among the realistic ones.
SPECIALS = [
    Special("largest int32", {"key": "EDGE-INT32-MAX", "claims": 2147483647}, 2147483647),
    Special("just past int32", {"key": "EDGE-INT32-PAST", "claims": Int64(2147483648)}, 2147483648),
    Special("smallest int32", {"key": "EDGE-INT32-MIN", "claims": -2147483648}, -2147483648),
    Special("just below int32", {"key": "EDGE-INT32-BELOW", "claims": Int64(-2147483649)}, -2147483649),
    Special("small int64 narrows to int32", {"key": "EDGE-SMALL-INT64", "claims": Int64(7)}, 7),
    Special("whole double", {"key": "EDGE-DOUBLE", "claims": 3.0}, 3),
    Special("zero claims", {"key": "EDGE-ZERO", "claims": 0}, 0),
    Special("negative claims", {"key": "EDGE-NEGATIVE", "claims": -5}, -5),
    Special("no claims field", {"key": "EDGE-NO-CLAIMS", "bought": True}, 0),
    Special("bought", {"key": "EDGE-BOUGHT", "claims": 4, "bought": True}, 4),
    Special("not bought", {"key": "EDGE-NOT-BOUGHT", "claims": 4, "bought": False}, 4),
    Special("two ASCII letters", {"key": "ab", "claims": 2}, 2),
    Special("one character of two UTF-8 bytes", {"key": "é", "claims": 6}, 6),
    Special("one character of four UTF-8 bytes", {"key": "🎁", "claims": 8}, 8),
    Special("embedded NUL bytes", {"key": "NUL\x00IN\x00KEY", "claims": 9}, 9),
    # FerretDB neither refuses nor keeps such bytes: it stores U+FFFD for
    # them. The new key must still be what the server holds; the scripted
    # server checks that the bytes themselves pass unchanged.
    Special("not UTF-8", raw_key_document(b"\xff\xfeBAD-UTF8", 11), 11),
    Special("empty key", {"key": "", "claims": 5}, None),
    Special("one letter", {"key": "x", "claims": 5}, None),
    Special("one byte that is not a letter", {"key": "-", "claims": 5}, None),
    Special("null key", {"key": None, "claims": 5}, None),
    Special("no key field", {"claims": 5, "bought": True}, None),
]


@dataclass
class Realistic:
    server: object
    old: str
    new: str
    before: list  # old documents in the order the server returns them
    run: object
    after: list  # new documents

    def usable(self):
        return [d for d in self.before if len(text_bytes(d.get("key") or "")) >= 2]

    def in_insertion_order(self):
        return insertion_order(self.after)

    def new_document(self, key):
        found = [d for d in self.after if text_bytes(d["key"]) == key]
        assert len(found) == 1, f"{len(found)} new documents with key {key!r}"
        return found[0]


@pytest.fixture(scope="module")
def realistic(ferretdb, tmp_path_factory):
    """One migration of a realistic collection with the special keys mixed
    in, and what the server holds before and after it."""
    old, new = unique_name("old"), unique_name("new")
    documents = realistic_keys(REALISTIC_COUNT)
    # Spread from the first batch to the last.
    step = REALISTIC_COUNT // len(SPECIALS)
    for i, special in enumerate(SPECIALS):
        # A copy: the insert gives a dict its _id.
        document = special.document if isinstance(special.document, RawBSONDocument) else dict(special.document)
        documents.insert(i * (step + 1) + 3, document)
    ferretdb.client[old].keys.insert_many(documents)
    before = raw_documents(ferretdb.client[old].keys)
    run = migrate(ferretdb, old, new, tmp_path_factory.mktemp("cwd"))
    # Every test of this run stands on a clean exit.
    assert run.status == 0, run
    after = raw_documents(ferretdb.client[new].Keys)
    return Realistic(ferretdb, old, new, before, run, after)


def test_every_usable_key_is_migrated_in_read_order(realistic):
    run = realistic.run
    assert len(realistic.before) == REALISTIC_COUNT + len(SPECIALS)
    assert run.stdout == ""
    assert run.log == echo(realistic.server, realistic.old, realistic.new) + [
        f"Migrating {len(realistic.before)} keys",
        "Migrating 0 orders",
    ]
    expected = [text_bytes(d["key"]) for d in realistic.usable()]
    assert [text_bytes(d["key"]) for d in realistic.in_insertion_order()] == expected


def test_new_documents_have_the_key_layout_and_integer_widths(realistic):
    for document in realistic.after:
        assert layout(document) == [
            ("_id", OBJECT_ID),
            ("key", STRING),
            ("creditsAmount", integer_type(document["creditsAmount"])),
            ("createdAt", DATETIME),
            ("updatedAt", DATETIME),
        ], document


def test_keys_and_claims_are_copied_unchanged(realistic):
    old_by_key = {text_bytes(d["key"]): d for d in realistic.usable()}
    for document in realistic.after:
        old = old_by_key[text_bytes(document["key"])]
        assert document["creditsAmount"] == int(old.get("claims") or 0), (old, document)


@pytest.mark.parametrize("special", [s for s in SPECIALS if s.credits is not None], ids=lambda s: s.name)
def test_special_key_is_migrated(special, realistic):
    if isinstance(special.document, RawBSONDocument):
        # What the server made of the stored bytes.
        stored = [d for d in realistic.before if "BAD-UTF8" in (d.get("key") or "")]
        assert len(stored) == 1
        key = text_bytes(stored[0]["key"])
    else:
        key = special.document["key"].encode()
    document = realistic.new_document(key)
    assert document["creditsAmount"] == special.credits
    assert dict(layout(document))["creditsAmount"] == integer_type(special.credits)


def test_short_keys_are_counted_but_not_inserted(realistic):
    passed_over = [s for s in SPECIALS if s.credits is None]
    assert len(realistic.after) == len(realistic.before) - len(passed_over)
    assert all(len(text_bytes(d["key"])) >= 2 for d in realistic.after)
    # The exact log of the first test shows them counted and nothing logged.


def test_timestamps_are_taken_during_the_run(realistic):
    run = realistic.run
    started = run.started.replace(microsecond=run.started.microsecond // 1000 * 1000)
    for document in realistic.after:
        assert started <= document["createdAt"] <= document["updatedAt"] <= run.ended, (run, document)
    ordered = realistic.in_insertion_order()
    for earlier, later in zip(ordered, ordered[1:]):
        assert earlier["updatedAt"] <= later["createdAt"]


def test_every_new_document_gets_a_fresh_object_id(realistic):
    run = realistic.run
    parts = [ObjectIdParts(d["_id"]) for d in realistic.after]
    old_ids = {d["_id"] for d in realistic.before}
    assert not old_ids & {d["_id"] for d in realistic.after}
    assert len({p.process for p in parts}) == 1, "one process, one random part"
    first = int(run.started.timestamp())
    last = int(run.ended.timestamp())
    assert all(first <= p.seconds <= last for p in parts)
    realistic.in_insertion_order()  # asserts that the counters run unbroken


def test_undecodable_document_is_logged_and_left_out(ferretdb, workdir):
    old, new = unique_name("old"), unique_name("new")
    ferretdb.client[old].keys.insert_many(
        [
            {"key": "GOOD-ONE", "claims": 1},
            {"key": "BAD-CLAIMS", "claims": "5"},
            {"key": "GOOD-TWO", "claims": 2},
        ]
    )
    run = migrate(ferretdb, old, new, workdir)

    assert run.status == 1, run
    assert run.log == echo(ferretdb, old, new) + [
        "error decoding key claims: cannot decode string into an integer type",
        "Migrating 2 keys",
        "Migrating 0 orders",
    ]
    migrated = [(d["key"], d["creditsAmount"]) for d in ferretdb.client[new].Keys.find()]
    assert sorted(migrated) == [("GOOD-ONE", 1), ("GOOD-TWO", 2)]


def test_empty_collections_migrate_nothing(ferretdb, workdir):
    old, new = unique_name("old"), unique_name("new")
    ferretdb.client[old].create_collection("keys")
    ferretdb.client[old].create_collection("orders")
    run = migrate(ferretdb, old, new, workdir)

    assert run.status == 0, run
    assert run.log == echo(ferretdb, old, new) + ["Migrating 0 keys", "Migrating 0 orders"]
    assert ferretdb.client[new].list_collection_names() == []
    assert sorted(ferretdb.client[old].list_collection_names()) == ["keys", "orders"]


def duplicate_key_message(collection, key):
    """The server's own words for a second document with this key."""
    with pytest.raises(pymongo.errors.DuplicateKeyError) as refused:
        collection.insert_one({"key": key, "probe": True})
    collection.delete_many({"probe": True})
    return refused.value.details["errmsg"]


def test_unique_index_refusal_is_logged_and_the_loop_goes_on(ferretdb, workdir):
    old, new = unique_name("old"), unique_name("new")
    target = ferretdb.client[new].Keys
    target.create_index("key", unique=True)
    ferretdb.client[old].keys.insert_many(
        [
            {"key": "FIRST", "claims": 1},
            {"key": "TWIN", "claims": 2},
            {"key": "MIDDLE", "claims": 3},
            {"key": "TWIN", "claims": 4},
            {"key": "LAST", "claims": 5},
        ]
    )
    run = migrate(ferretdb, old, new, workdir)

    message = duplicate_key_message(target, "TWIN")
    assert run.status == 1, run
    assert run.log == echo(ferretdb, old, new) + [
        "Migrating 5 keys",
        f"Failed to migrate key, error: write exception: write errors: [{message}]",
        "Migrating 0 orders",
    ]
    migrated = sorted((d["key"], d["creditsAmount"]) for d in target.find())
    assert migrated == [("FIRST", 1), ("LAST", 5), ("MIDDLE", 3), ("TWIN", 2)]


def test_second_run_inserts_every_key_again(ferretdb, tmp_path):
    old, new = unique_name("old"), unique_name("new")
    ferretdb.client[old].keys.insert_many([{"key": f"KEY-{i:03d}", "claims": i} for i in range(120)])
    runs = []
    for i in range(2):
        cwd = tmp_path / f"run{i}"
        cwd.mkdir()
        runs.append(migrate(ferretdb, old, new, cwd))

    for run in runs:
        assert run.status == 0, run
        assert run.log == echo(ferretdb, old, new) + ["Migrating 120 keys", "Migrating 0 orders"]
    documents = list(ferretdb.client[new].Keys.find())
    assert len(documents) == 240
    assert len({d["_id"] for d in documents}) == 240
    keys = sorted(d["key"] for d in documents)
    assert keys == sorted([f"KEY-{i:03d}" for i in range(120)] * 2)
    assert ferretdb.client[old].keys.count_documents({}) == 120


@pytest.mark.parametrize("which", ["DATABASE_OLD", "DATABASE_NEW"])
def test_dotted_database_name_is_not_split(which, ferretdb, workdir):
    # "u.d" names the database "u.d", never the collection "d.keys" of "u".
    # FerretDB refuses such a database name; the failures are logged.
    base, other = unique_name("u"), unique_name("other")
    dotted = base + ".d"
    keys = [{"key": "KEY-ONE", "claims": 1}, {"key": "KEY-TWO", "claims": 2}]
    if which == "DATABASE_OLD":
        old, new = dotted, other
        ferretdb.client[base]["d.keys"].insert_many(keys)  # what a split name would read
    else:
        old, new = other, dotted
        ferretdb.client[old].keys.insert_many(keys)
    run = migrate(ferretdb, old, new, workdir)

    # A failed read makes the run incomplete; failed inserts only fail it.
    assert run.status == (3 if which == "DATABASE_OLD" else 1), run
    log = run.log
    assert log[:3] == echo(ferretdb, old, new)
    if which == "DATABASE_OLD":
        assert [line.split(" error: ")[0] for line in log[3:]] == [
            "Failed to read keys,",
            "Migrating 0 keys",
            "Failed to read orders,",
            "Migrating 0 orders",
        ], run
        assert all(len(line) > len("Failed to read keys, error: ") for line in (log[3], log[5]))
        assert ferretdb.client[other].list_collection_names() == []
    else:
        assert log[3] == "Migrating 2 keys"
        failures = log[4:6]
        assert all(line.startswith("Failed to migrate key, error: ") for line in failures), run
        assert all(len(line) > len("Failed to migrate key, error: ") for line in failures), run
        assert log[6:] == ["Migrating 0 orders"], run
        assert ferretdb.client[base].list_collection_names() == []
