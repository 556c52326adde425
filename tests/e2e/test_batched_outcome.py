"""The batched write mode against FerretDB: each scenario migrates the same
old data once with one insert per document and once for each batch size,
and the runs must be indistinguishable: the same documents in every new
collection in the same insertion order (byte for byte apart from _id and
the two timestamps), the same log apart from the times, the same exit
status. A batch size of 3 makes batches break inside the data; 1000 holds
whole collections."""

from dataclasses import dataclass, field

import bson
import pytest
from bson.int64 import Int64

from program import run_program
from recording_link import RecordingLink
from servers import unique_name
from stored import DATETIME, INT32_MAX, OBJECT_ID, ObjectIdParts, layout, raw_documents, raw_without

NEW_COLLECTIONS = ("Keys", "Customer", "Order", "Bank")
BATCH_SIZES = ("3", "1000")
INT64_MAX = 2**63 - 1
MB = 1024 * 1024


def order(discord_id, claims, **extra):
    doc = {"key": "XXXX", "user": {"discordId": discord_id}, "claims": claims}
    doc.update(extra)
    return doc


def mixed_orders(count):
    """Orders of a few dozen users in every state, some of them open with
    claims left to refund, and now and then one that does not decode."""
    orders = []
    for i in range(count):
        user = f"user{i % 37}"
        if i % 11 == 5:
            orders.append(order(user, "many"))  # undecodable claims
        elif i % 4 == 0:
            orders.append(order(user, i % 9, refunded={"isRefunded": True}))
        elif i % 4 == 1:
            orders.append(order(user, 2, filled={"isFilled": True, "info": [{"nitroType": "Basic"}] * 2}))
        elif i % 4 == 2:
            orders.append(order(user, 1, removed=True))
        else:
            orders.append(order(user, i % 7 + 1, filled={"info": [{"nitroType": "Boost"}]}))
    return orders


def mixed_keys(count):
    keys = []
    for i in range(count):
        if i % 13 == 7:
            keys.append({"key": f"K{i}", "claims": 1.5})  # undecodable claims
        elif i % 17 == 3:
            keys.append({"key": "k", "claims": 1})  # too short to migrate
        else:
            keys.append({"key": f"KEY-{i:05d}", "claims": i % 50 if i % 5 else Int64(INT32_MAX + i)})
    return keys


def unique(field_name):
    def prepare(database, collection):
        database[collection].create_index(field_name, unique=True)

    return prepare


@dataclass
class Scenario:
    name: str
    keys: list = field(default_factory=list)
    orders: list = field(default_factory=list)
    # (collection, how to prepare it in each new database before the run)
    prepare: list = field(default_factory=list)
    # Documents already in the new database before the run.
    existing: dict = field(default_factory=dict)
    # FerretDB goes on past a write error in an ordered insert, so what it
    # wrote past one is stored ahead of its turn: the same documents, in
    # another order.
    stored_ahead: bool = False


def keys_with_duplicates(count, duplicates):
    """`count` keys, those at the indexes `duplicates` repeating the key
    before them. A pair in different chunks of the server would let the
    later one in ahead of its turn, and the earlier one fail instead."""
    keys = [{"key": f"KEY-{i:05d}", "claims": i % 9} for i in range(count)]
    for i in duplicates:
        keys[i] = dict(keys[i - 1], claims=99)
    return keys


SCENARIOS = [
    Scenario("mixed data over many batches", keys=mixed_keys(2600), orders=mixed_orders(2300)),
    Scenario(
        "unique indexes refuse documents at batch edges and inside batches",
        keys=[{"key": k, "claims": 1} for k in ["A1", "A2", "A1", "A3", "A4", "A5", "A5", "A5", "A6", "A1"]],
        orders=[
            order("u1", 3),
            order("u2", 3),
            order("u1", 4),
            order("u3", 5),
            order("u4", 5, removed=True),
            order("u5", 6, refunded={"isRefunded": True}),
            order("u1", 6),
            order("u6", 3),
        ],
        prepare=[
            ("Keys", unique("key")),
            ("Order", unique("claimsRedeemed")),
            ("Customer", unique("discordId")),
            ("Bank", unique("credits")),
        ],
        existing={"Customer": [{"discordId": "u3"}, {"discordId": "u6"}]},
    ),
    Scenario(
        "every document undecodable",
        keys=[{"key": f"K{i}", "claims": "x"} for i in range(7)],
        orders=[order(f"u{i}", 2.5) for i in range(7)],
    ),
    Scenario(
        "ledger entries out of range among refunds",
        orders=[
            order("big", INT64_MAX),
            order("a", 3),
            order("big", 1),
            order("b", 2),
            order("min", -(2**63), filled={"info": [{"nitroType": "A"}]}),
            order("c", 4),
            order("big", -5),
            order("d", 1),
        ],
    ),
    # FerretDB writes an ordered insert in chunks of 100 documents and goes
    # on with the next chunk after a write error: 300 keys with a duplicate
    # at index 3 come back as n 103 and one write error at index 3.
    Scenario(
        "a write error inside the server's first chunk of an ordered insert",
        keys=keys_with_duplicates(300, [3]),
        prepare=[("Keys", unique("key"))],
        stored_ahead=True,
    ),
    Scenario(
        "a write error inside the last chunk, which the command ends in",
        keys=keys_with_duplicates(120, [40]),
        prepare=[("Keys", unique("key"))],
        stored_ahead=True,
    ),
    Scenario(
        "write errors in several chunks, against stored documents too",
        keys=keys_with_duplicates(350, [3, 4, 150, 151, 320]),
        prepare=[("Keys", unique("key"))],
        existing={"Keys": [{"key": "KEY-00010"}, {"key": "KEY-00205"}]},
        stored_ahead=True,
    ),
]


def seed(ferretdb, scenario):
    old = unique_name("old")
    for name, documents in (("keys", scenario.keys), ("orders", scenario.orders)):
        if documents:
            ferretdb.client[old][name].insert_many([dict(d) for d in documents])
    return old


def outcome(ferretdb, scenario, old, args, cwd):
    """Exit status, log and new documents of one run, in a form that two
    runs into different databases can be compared by."""
    new = unique_name("new")
    database = ferretdb.client[new]
    for collection, prepare in scenario.prepare:
        prepare(database, collection)
    for collection, documents in scenario.existing.items():
        database[collection].insert_many([dict(d) for d in documents])
    run = run_program(
        env={"MONGO_URL": ferretdb.url, "DATABASE_OLD": old, "DATABASE_NEW": new}, cwd=cwd, args=args, timeout=180
    )
    documents = {}
    for name in NEW_COLLECTIONS:
        stored = raw_documents(database[name])
        made = [d for d in stored if d["_id"].__class__.__name__ == "ObjectId" and "createdAt" in d]
        for document in made:
            shape = layout(document)
            assert shape[0] == ("_id", OBJECT_ID) and shape[-2:] == [("createdAt", DATETIME), ("updatedAt", DATETIME)]
        # Each document's _id was drawn as it was built (one counter for all
        # collections), so the server must hold them in rising counter order.
        counters = [ObjectIdParts(d["_id"]).counter for d in made]
        steps = [(b - a) % 2**24 for a, b in zip(counters, counters[1:])]
        if not scenario.stored_ahead:
            assert all(0 < step < 2**23 for step in steps), f"{name}: stored out of the order they were built"
        documents[name] = [raw_without(d, {"_id", "createdAt", "updatedAt"}) for d in stored]
        if scenario.stored_ahead:
            documents[name].sort()
    log = [line.replace(new, "<new>") for line in run.log]
    return run.status, log, documents


def test_the_server_goes_on_past_a_write_error_in_chunks_of_100(ferretdb):
    # What the scenarios above meet: the fixture runs FerretDB with its
    # default settings (none of its FERRETDB_ variables reach it).
    database = ferretdb.client[unique_name("chunks")]
    database.c.create_index("k", unique=True)
    database.c.insert_one({"k": 3})
    reply = database.command("insert", "c", documents=[{"k": i} for i in range(300)], ordered=True)
    assert reply["n"] == 103 and [e["index"] for e in reply["writeErrors"]] == [3], reply


@pytest.mark.parametrize("scenario", SCENARIOS, ids=[s.name for s in SCENARIOS])
def test_batched_runs_are_indistinguishable_from_single_inserts(scenario, ferretdb, tmp_path):
    old = seed(ferretdb, scenario)
    (tmp_path / "single").mkdir()
    single = outcome(ferretdb, scenario, old, (), tmp_path / "single")
    # The runs must have something to agree on.
    assert any(single[2].values()) or any(line.startswith("error decoding") for line in single[1]), single[:2]
    if scenario.prepare:
        assert any(" error: write exception: " in line for line in single[1]), single[1]
    for size in BATCH_SIZES:
        (tmp_path / size).mkdir()
        status, log, documents = outcome(ferretdb, scenario, old, ("--batch-size", size), tmp_path / size)
        assert status == single[0], (size, log)
        assert log == single[1], size
        for name in NEW_COLLECTIONS:
            assert len(documents[name]) == len(single[2][name]), (size, name)
            assert documents[name] == single[2][name], (size, name)


# Commands near the server's limits: documents of 15 MB and 5 MB between
# small ones fill commands up to the 16 MB a command document may hold,
# several documents in one, which a real server must take.
# Where the commands are cut is the scripted server's test
# (test_batched_commands.py); this one run shows that FerretDB takes them.
BIG_KEYS = [
    {"key": "A" * (15 * MB), "claims": 1},
    {"key": "small1", "claims": 2},
    {"key": "B" * (15 * MB), "claims": 3},
    {"key": "C" * (5 * MB), "claims": 4},
    {"key": "D" * (5 * MB), "claims": 5},
    {"key": "E" * (5 * MB), "claims": 6},
    {"key": "small2", "claims": 7},
]
BIG_ORDERS = [
    order("u1", 2, filled={"info": [{"nitroType": "N" * (15 * MB)}]}),
    order("u2", 100_005, filled={"info": [{"nitroType": "Basic"}] * 100_000}),
    order("u1", 1),
]


def test_commands_near_the_size_limit_are_taken_by_a_real_server(ferretdb, workdir):
    old, new = unique_name("old"), unique_name("new")
    for name, documents in (("keys", BIG_KEYS), ("orders", BIG_ORDERS)):
        for document in documents:
            ferretdb.client[old][name].insert_one(dict(document))
    with RecordingLink(ferretdb.port) as link:
        env = {"MONGO_URL": f"mongodb://{link.address}/", "DATABASE_OLD": old, "DATABASE_NEW": new}
        run = run_program(env=env, cwd=workdir, args=("--batch-size", "1000"), timeout=180)
        filled = [len(bson.encode(c)) for c in link.commands("insert") if len(c["documents"]) > 1]

    assert run.status == 0, run
    assert [line for line in run.log[3:] if not line.startswith(("Migrating ", "Refunding "))] == [], run
    assert max(filled) > 15 * MB, filled
    database = ferretdb.client[new]
    assert [d["key"] for d in database.Keys.find()] == [k["key"] for k in BIG_KEYS]
    assert database.Order.count_documents({}) == len(BIG_ORDERS)
    assert sorted(d["discordId"] for d in database.Customer.find()) == ["u1", "u2"]
