"""--verify on data larger than one read batch, whose documents are
compared by digest buckets: exact, and with each kind of difference spread
over many buckets and all in one bucket, named exactly as ever. The bucket
of a document is worked out here as the program works it out: the first
128 bits of the SHA-256 of its canonical form (the document without its
_id, its datetime stamps set to 0), little-endian, modulo 4096."""

import datetime
import hashlib
import json

import bson
import pytest
from bson.codec_options import CodecOptions
from bson.objectid import ObjectId
from bson.son import SON

from program import run_program
from servers import unique_name

BUCKETS = 4096
KEYS = 1500  # several read batches
EPOCH = datetime.datetime.fromtimestamp(0, datetime.timezone.utc)
AS_STORED = CodecOptions(document_class=SON, tz_aware=True)


def bucket_of(document):
    form = SON((k, EPOCH if k in ("createdAt", "updatedAt") and isinstance(v, datetime.datetime) else v)
               for k, v in document.items() if k != "_id")
    digest = hashlib.sha256(bson.encode(form)).digest()
    return int.from_bytes(digest[:16], "little") % BUCKETS


@pytest.fixture
def migrated(ferretdb, workdir):
    """An old database of KEYS keys, and a new one a run filled."""
    old, new = unique_name("old"), unique_name("new")
    ferretdb.client[old].keys.insert_many([{"key": f"KEY-{i:05}", "claims": 1 + i % 7} for i in range(KEYS)])
    env = {"MONGO_URL": ferretdb.url, "DATABASE_OLD": old, "DATABASE_NEW": new}
    assert run_program(env=env, cwd=workdir, args=["--batch-size", "500"]).status == 0
    keys = ferretdb.client[new].get_collection("Keys", codec_options=AS_STORED)
    olds = {d["key"]: d["_id"] for d in ferretdb.client[old].keys.find()}
    return env, keys, olds


def verify(env, workdir):
    run = run_program(env=env, cwd=workdir, args=["--verify", "--report", "v.json"])
    keys = json.loads((workdir / "v.json").read_text())["verification"]["collections"][0]
    return run, keys


def changed_to_bucket(document, bucket):
    """A creditsAmount that puts the document in `bucket`."""
    for credits in range(100, 10**6):
        if bucket_of(SON(document, creditsAmount=credits)) == bucket:
            return credits
    raise AssertionError("no such value")


def test_an_exact_verification_over_many_read_batches_says_exact(migrated, workdir):
    env, _, _ = migrated
    run, keys = verify(env, workdir)
    assert run.status == 0, run
    assert (keys["expected"], keys["found"], keys["matching"]) == (KEYS, KEYS, KEYS)
    assert run.log[-1].startswith("Verify: exact"), run


@pytest.mark.parametrize("placement", ["spread over many buckets", "all in one bucket"])
def test_every_kind_of_difference_is_named_wherever_it_falls(placement, migrated, workdir):
    env, keys, olds = migrated
    stored = list(keys.find())
    by_bucket = {}
    for document in stored:
        by_bucket.setdefault(bucket_of(document), []).append(document)
    if placement == "all in one bucket":
        target = max(by_bucket, key=lambda b: len(by_bucket[b]))
        gone, doubled, edited = by_bucket[target][:3]
        assert len({bucket_of(d) for d in (gone, doubled, edited)}) == 1
        credits = changed_to_bucket(edited, target)
        stranger = next(SON(note=f"s{i}") for i in range(10**6) if bucket_of(SON(note=f"s{i}")) == target)
        plan = ([gone], [doubled], [(edited, credits)], [stranger])
    else:
        # Thirty of each kind, far apart.
        plan = (stored[0::50][:30], stored[10::50][:30], [(d, 99) for d in stored[20::50][:30]],
                [SON(note=f"s{i}") for i in range(5)])
    gone, doubled, edited, strangers = plan
    buckets = {bucket_of(d) for d in gone + doubled + strangers}
    buckets |= {bucket_of(SON(d, creditsAmount=c)) for d, c in edited} | {bucket_of(d) for d, _ in edited}
    if placement == "all in one bucket":
        assert buckets == {target}
    else:
        assert len(buckets) > 50

    keys.delete_many({"_id": {"$in": [d["_id"] for d in gone]}})
    copies = [SON([("_id", ObjectId())] + [(k, v) for k, v in d.items() if k != "_id"]) for d in doubled]
    strangers = [SON([("_id", ObjectId())] + list(s.items())) for s in strangers]
    keys.insert_many(copies + strangers)
    for document, credits in edited:
        keys.update_one({"_id": document["_id"]}, {"$set": {"creditsAmount": credits}})

    run, report = verify(env, workdir)

    assert run.status == 1, run
    found = KEYS - len(gone) + len(copies) + len(strangers)
    matching = KEYS - len(gone) - len(edited)
    assert (report["expected"], report["found"], report["matching"]) == (KEYS, found, matching)
    assert [m["source"]["_id"] for m in report["missingDocuments"]] == [
        {"$oid": str(olds[d["key"]])} for d in gone]
    # The copies are read after the documents they copy, so they are the
    # ones without a match; strangers match nothing.
    assert sorted(u["_id"]["$oid"] for u in report["unexpectedDocuments"]) == sorted(
        str(d["_id"]) for d in copies + strangers)
    assert [(c["source"]["_id"], c["_id"], [f["field"] for f in c["differences"]]) for c in report["changedDocuments"]] == [
        ({"$oid": str(olds[d["key"]])}, {"$oid": str(d["_id"])}, ["creditsAmount"]) for d, _ in edited]
    assert run.log[-1].startswith(f"Verify: {len(gone) + len(copies) + len(strangers) + len(edited)} differences"), run
