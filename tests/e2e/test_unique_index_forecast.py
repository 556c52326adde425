"""The dry run foresees what the target's unique indexes would refuse: for
each index, on FerretDB where it takes it and on the scripted server (which
plays a server with sparse and partial unique indexes) where it does not,
the failures the dry run foresees are, document for document, the failures
that a real run against the same target then logs, and its "would insert"
figures are what that run writes; an index it cannot model is named, and
changes nothing else."""

import json
from dataclasses import dataclass, field

import pytest
from bson.int64 import Int64

from program import run_program
from servers import cursor_reply, unique_name

NEW = ("Keys", "Order", "Customer", "Bank")
FORESEEN = "Dry run: would fail: "


def env_for(url, old, new):
    return {"MONGO_URL": url, "DATABASE_OLD": old, "DATABASE_NEW": new}


def key(text, claims=1):
    return {"key": text, "claims": claims}


def order(discord_id, claims, **extra):
    return {"user": {"discordId": discord_id}, "claims": claims, **extra}


def oid(value):
    return f'{{ "$oid" : "{value}" }}'


def named(failure):
    """A failure of a report as the document it concerns."""
    source = failure.get("source") or {}
    return (failure["collection"], source.get("collection"), json.dumps(source.get("_id")), failure.get("discordId"))


def foreseen(report):
    return [named(f) for f in report["failures"] if f["line"].startswith(FORESEEN)]


def logged(report):
    return [named(f) for f in report["failures"] if f["collection"] in NEW]


def dry_then_real(url, old, new, workdir):
    """The dry run, then a real run against the same target, both with
    their reports."""
    env = env_for(url, old, new)
    dry = run_program(env=env, cwd=workdir, args=["--dry-run", "--report", str(workdir / "dry.json")])
    real = run_program(env=env, cwd=workdir, args=["--report", str(workdir / "real.json")])
    return (dry, json.loads((workdir / "dry.json").read_text()), real,
            json.loads((workdir / "real.json").read_text()))


def assert_foresees_the_run(dry, dry_report, real, real_report, written, count):
    assert foreseen(dry_report) == logged(real_report), (dry.log, real.log)
    assert len(foreseen(dry_report)) == count, dry
    assert real.status == (1 if count else 0), real
    checks = [line for line in dry.log if "would break a unique index" in line]
    if count:
        them = "it" if count == 1 else "them"
        noun = "document" if count == 1 else "documents"
        assert checks == [f"Dry run: check failed: {count} {noun} would break a unique index of the target; "
                          f"a run would log {them}"], dry
    else:
        assert checks == [], dry
    for name in NEW:
        assert f"Dry run: would insert {written[name]} into {name}" in dry.log, (name, written, dry.log)
    # The report's counts are those of the run, in the dry run's words.
    would = [(c["collection"], c["wouldInsert"], c["wouldFail"]) for c in dry_report["newCollections"]]
    assert would == [(c["collection"], c["written"], c["failed"]) for c in real_report["newCollections"]]


@dataclass
class FerretCase:
    name: str
    indexes: dict  # collection -> [(keys, options)]
    keys: list
    orders: list
    target: dict = field(default_factory=dict)  # collection -> documents already there
    count: int = 0  # failures foreseen


FERRET_CASES = [
    FerretCase(
        "a unique key with duplicate old keys, more than the log names",
        {"Keys": [([("key", 1)], {})]},
        [key("AA-1", i) for i in range(13)] + [key("BB-2")],
        [order("u1", 1)],
        count=12,
    ),
    FerretCase(
        "a compound index, one field descending",
        {"Order": [([("discordId", 1), ("claimsRedeemed", -1)], {})]},
        [key("AA-1")],
        [order("u1", 2), order("u1", 3, removed=True), order("u1", 2, filled={"isFilled": True}), order("u2", 2)],
        count=1,
    ),
    FerretCase(
        "documents already in the target: a customer and a bank balance",
        {"Customer": [([("discordId", 1)], {})], "Bank": [([("discordId", 1)], {})]},
        [key("AA-1")],
        [order("u1", 2), order("u2", 3), order("u2", 1)],
        target={"Customer": [{"discordId": "u2"}], "Bank": [{"discordId": "u1", "credits": 9}]},
        count=2,
    ),
    FerretCase(
        "numbers compare by value, whatever their type",
        {"Keys": [([("creditsAmount", 1)], {})]},
        [key("AA-1", 3), key("BB-2", 4), key("CC-3", 4)],
        [order("u1", 1)],
        target={"Keys": [{"creditsAmount": 3.0}]},
        count=2,
    ),
]


@pytest.mark.parametrize("case", FERRET_CASES, ids=lambda c: c.name)
def test_foreseen_failures_are_those_a_run_logs_on_ferretdb(case, ferretdb, workdir):
    old, new = unique_name("old"), unique_name("new")
    db = ferretdb.client[old]
    db.keys.insert_many([dict(k) for k in case.keys])
    db.orders.insert_many([dict(o) for o in case.orders])
    for collection, indexes in case.indexes.items():
        for keys, options in indexes:
            ferretdb.client[new][collection].create_index(keys, unique=True, **options)
    for collection, documents in case.target.items():
        ferretdb.client[new][collection].insert_many([dict(d) for d in documents])
    before = {name: ferretdb.client[new][name].count_documents({}) for name in NEW}

    dry, dry_report, real, real_report = dry_then_real(ferretdb.url, old, new, workdir)

    assert dry.status == 1, dry
    written = {name: ferretdb.client[new][name].count_documents({}) - before[name] for name in NEW}
    assert_foresees_the_run(dry, dry_report, real, real_report, written, case.count)


def test_a_foreseen_failure_names_the_document_the_index_and_the_key(ferretdb, workdir):
    old, new = unique_name("old"), unique_name("new")
    keys = [key("AA-1", i) for i in range(13)]
    ids = ferretdb.client[old].keys.insert_many(keys).inserted_ids
    ferretdb.client[old].orders.insert_one(order("u1", 1))
    ferretdb.client[new].Keys.create_index("key", unique=True)
    ferretdb.client[new].Customer.create_index("discordId", unique=True)
    ferretdb.client[new].Customer.insert_one({"discordId": "u1"})

    run = run_program(env=env_for(ferretdb.url, old, new), cwd=workdir, args=["--dry-run"])

    lines = [line for line in run.log if line.startswith(FORESEEN)]
    held = 'holds { "key" : "AA-1" } already, in a document the run writes before it'
    assert lines == [f'{FORESEEN}Keys from keys _id {oid(i)}: unique index "key_1" {held}' for i in ids[1:11]] + [
        f"{FORESEEN}Keys: 2 more",
        f'{FORESEEN}Customer discordId "u1", first order from orders _id {oid(ferretdb.client[old].orders.find_one()["_id"])}'
        ': unique index "discordId_1" holds { "discordId" : "u1" } already, in a document of Customer',
    ], run
    assert "Dry run: would insert 1 into Keys" in run.log
    assert "Dry run: would insert 0 into Customer" in run.log


# The scripted server plays a server with unique indexes that FerretDB does
# not take: sparse, partial, with a collation. It refuses an insert as such
# a server does, from its own model of the index.


def _compared(value):
    if value is None:
        return None
    if isinstance(value, bool):
        return ("bool", value)
    if isinstance(value, (int, float)):
        return ("number", float(value))
    return (type(value).__name__, value)


def _type_name(value):
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, Int64):
        return "long"
    if isinstance(value, int):
        return "int"
    return {str: "string", float: "double"}.get(type(value), "other")


def _in_filter(doc, conditions):
    for name, condition in conditions.items():
        if isinstance(condition, dict):
            for operator, argument in condition.items():
                if operator == "$exists" and (name in doc) != argument:
                    return False
                if operator == "$type" and (name not in doc or _type_name(doc[name]) != argument):
                    return False
        elif _compared(doc.get(name)) != _compared(condition):
            return False
    return True


def _index_key(index, doc):
    """The document's key in the index, or None when the index leaves it out."""
    fields = list(index["key"])
    if index.get("sparse") and not any(f in doc for f in fields):
        return None
    if not _in_filter(doc, index.get("partialFilterExpression", {})):
        return None
    return tuple(_compared(doc.get(f)) for f in fields)


def _projected(doc, projection):
    """`doc` as a server gives it for an inclusion projection."""
    if not projection:
        return doc
    fields = [name for name, value in projection.items() if value and name != "_id"]
    kept = {"_id": doc["_id"]} if projection.get("_id", 1) and "_id" in doc else {}
    kept.update((name, doc[name]) for name in fields if name in doc)
    return kept


class IndexedTarget:
    """The scripted server as an old database and a target with indexes."""

    def __init__(self, mock, keys, orders, indexes, held=None, enforced=True):
        self.indexes = indexes
        held = held or {}
        self.keys = {(c, s["name"]): set() for c, indexes_of in indexes.items() for s in indexes_of}
        for collection, documents in held.items():
            # The fields asked for alone, so that a field the forecast needs
            # and does not ask for is missing from what it reads.
            mock.on("find", lambda r, documents=documents: cursor_reply(
                f"{r.database}.{r.collection}", [_projected(d, r.doc.get("projection")) for d in documents]),
                collection=collection)
            for index in indexes.get(collection, []):
                for doc in documents:
                    if (k := _index_key(index, doc)) is not None:
                        self.keys[(collection, index["name"])].add(k)
        mock.serve("keys", keys)
        mock.serve("orders", orders)
        present = sorted(set(indexes) | set(held))
        mock.on("listCollections", lambda r: cursor_reply(
            f"{r.database}.$cmd.listCollections",
            [{"name": n, "type": "collection"} for n in (["keys", "orders"] if r.database == "old" else present)]))
        mock.on("listIndexes", lambda r: cursor_reply(
            f"{r.database}.{r.doc['listIndexes']}",
            [{"v": 2, "key": {"_id": 1}, "name": "_id_"}] + indexes.get(r.doc["listIndexes"], [])))
        mock.on("count", lambda r: {"n": len(held.get(r.doc["count"], [])), "ok": 1})
        if enforced:
            mock.on("insert", self._insert)

    def _insert(self, received):
        collection = received.doc["insert"]
        [doc] = received.doc["documents"]  # a plain run: one document a command
        found = [(s["name"], _index_key(s, doc)) for s in self.indexes.get(collection, [])]
        for name, k in found:
            if k is not None and k in self.keys[(collection, name)]:
                error = {"index": 0, "code": 11000, "errmsg": f"E11000 duplicate key error collection: "
                         f"{received.database}.{collection} index: {name} dup key"}
                return {"n": 0, "writeErrors": [error], "ok": 1}
        for name, k in found:
            if k is not None:
                self.keys[(collection, name)].add(k)
        return {"n": 1, "ok": 1}


def unique(name, keys, **options):
    return {"v": 2, "key": keys, "name": name, "unique": True, **options}


SCRIPTED_KEYS = [{"_id": i, **key(f"K-{i % 3}", i)} for i in range(6)]
SCRIPTED_ORDERS = [
    {"_id": 100, **order("u1", 2)},  # open: Refunded
    {"_id": 101, **order("u1", 3)},  # open: Refunded, a second one of u1
    {"_id": 102, **order("u1", 2, filled={"isFilled": True})},  # Finished
    {"_id": 103, **order("u2", 1)},
]


@dataclass
class ScriptedCase:
    name: str
    indexes: dict
    held: dict = field(default_factory=dict)
    count: int = 0
    keys: list = field(default_factory=lambda: SCRIPTED_KEYS)


SCRIPTED_CASES = [
    ScriptedCase("a field the run never writes, not sparse: null for all", {"Keys": [unique("by_1", {"by": 1})]},
                 count=5),
    ScriptedCase("the same field, sparse: none indexed", {"Keys": [unique("by_1", {"by": 1}, sparse=True)]}),
    ScriptedCase(
        "sparse, with a document there that lacks the field and one that holds it",
        {"Customer": [unique("ref_1_discordId_1", {"ref": 1, "discordId": -1}, sparse=True)],
         "Keys": [unique("by_1", {"by": 1})]},
        held={"Customer": [{"_id": 1, "discordId": "u1"}, {"_id": 2, "ref": None, "discordId": "u2"}],
              "Keys": [{"_id": 1, "other": 1}]},
        count=8,
    ),
    ScriptedCase(
        "partial: the refunded orders of a user, counted in int32",
        {"Order": [unique("open_per_user", {"discordId": 1},
                          partialFilterExpression={"state": "Refunded", "claimsRedeemed": {"$type": "int"}})]},
        count=1,
    ),
    ScriptedCase(
        "partial on $exists, with a document there",
        {"Bank": [unique("bank_user", {"discordId": 1}, partialFilterExpression={"discordId": {"$exists": True}})]},
        held={"Bank": [{"_id": 1, "discordId": "u2", "credits": 0}]},
        count=1,
    ),
    ScriptedCase(
        "partial on a field beside the key, with a document there",
        {"Order": [unique("refunded_per_user", {"discordId": 1}, partialFilterExpression={"state": "Refunded"})]},
        held={"Order": [{"_id": 1, "discordId": "u2", "state": "Refunded"}, {"_id": 2, "discordId": "u1"}]},
        count=2,
    ),
    ScriptedCase(
        "partial on equality to null: the documents that lack the field",
        {"Keys": [unique("key_1", {"key": 1}, partialFilterExpression={"by": None})]},
        count=3,
    ),
    ScriptedCase(
        "an integral double at the edge of 64 bits is the long of its value",
        {"Keys": [unique("credits_1", {"creditsAmount": 1})]},
        held={"Keys": [{"_id": 1, "creditsAmount": -(2.0**63)}]},
        count=1,
        keys=[{"_id": 0, **key("K-low", Int64(-(2**63)))}, {"_id": 1, **key("K-one")}],
    ),
]


@pytest.mark.parametrize("case", SCRIPTED_CASES, ids=lambda c: c.name)
def test_foreseen_failures_are_those_a_run_logs_on_a_scripted_server(case, mock, workdir):
    target = IndexedTarget(mock, case.keys, SCRIPTED_ORDERS, case.indexes, case.held)

    dry, dry_report, real, real_report = dry_then_real(mock.url, "old", "new", workdir)

    assert dry.status == (1 if case.count or case.held else 0), dry
    # What the server took, by its own account.
    written = {name: sum(1 for c in mock.commands("insert") if c["insert"] == name) for name in NEW}
    for failure in logged(real_report):
        written[failure[0]] -= 1
    assert_foresees_the_run(dry, dry_report, real, real_report, written, case.count)
    # The server's own model indexed keys where, and only where, it had some
    # to refuse: the cases exercise the index, not an empty one.
    assert any(target.keys.values()) == bool(case.count), target.keys


def test_an_index_it_cannot_model_is_named_and_changes_no_status(mock, workdir):
    IndexedTarget(mock, SCRIPTED_KEYS[:1], SCRIPTED_ORDERS[3:], {
        "Keys": [unique("key_ci", {"key": 1}, collation={"locale": "en", "strength": 2}),
                 unique("key_simple", {"key": 1}, collation={"locale": "simple"})],
        "Order": [unique("nested", {"user.discordId": 1}), unique("positive", {"discordId": 1},
                                                                  partialFilterExpression={"credits": {"$gt": 0}})],
        "Bank": [unique("wild", {"$**": 1}), unique("hashed", {"discordId": "hashed"})],
    }, enforced=False)

    run = run_program(env=env_for(mock.url, "old", "new"), cwd=workdir, args=["--dry-run"])

    assert run.status == 0, run
    not_foreseen = "; its collisions are not foreseen"
    assert [line for line in run.log if line.endswith(not_foreseen)] == [
        'Dry run: unique index "key_ci" of Keys has a collation other than the simple one' + not_foreseen,
        'Dry run: unique index "nested" of Order has a nested field' + not_foreseen,
        'Dry run: unique index "positive" of Order has a partial filter other than equalities, $exists and $type'
        + not_foreseen,
        'Dry run: unique index "wild" of Bank has a wildcard key' + not_foreseen,
        'Dry run: unique index "hashed" of Bank has a hashed key' + not_foreseen,
    ], run
    assert run.log[-1] == "Dry run: all checks passed", run
    # The modelled one read the keys of Keys, asking for its field alone.
    finds = [f for f in mock.commands("find") if f["$db"] == "new"]
    assert [(f["find"], dict(f["projection"])) for f in finds] == [("Keys", {"key": 1, "_id": 0})], finds


def test_preflight_is_unchanged_by_unique_indexes(mock, workdir):
    IndexedTarget(mock, SCRIPTED_KEYS, SCRIPTED_ORDERS, {"Keys": [unique("key_1", {"key": 1})]})

    run = run_program(env=env_for(mock.url, "old", "new"), cwd=workdir, args=["--preflight"])

    assert "Preflight: all checks passed" in run.log, run
    assert mock.commands("listIndexes") == []
    assert run.status == 1, run  # the run's own duplicate-key failures
