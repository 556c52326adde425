"""Large and odd old data: documents near the 16 MB limit, a delivery list
of 100,000 entries, deep nesting under keys that no record declares, and
key texts that are not UTF-8. All of it migrates without a crash, byte for
byte, and the program's memory stays within a few times the data it holds."""

import sys
from dataclasses import dataclass, field

import bson
import mockupdb
import pytest
from bson.codec_options import CodecOptions
from bson.raw_bson import RawBSONDocument

from background import Background
from servers import cursor_reply, unique_name

MB = 1024 * 1024
BIG = "x" * (15 * MB)
DELIVERIES = 100_000
# What the program takes before it holds any data: the driver, its
# threads and the C++ runtime (some 10 MB).
BASE_RSS = 32 * MB
# A big text is held several times over while its document goes through:
# the reply, the record, the new record, its document and the one with the
# _id, the insert command and the driver's copy of it (some 7 times in
# all, measured).
RSS_PER_DATA_BYTE = 8


def nested(depth, leaf=None):
    """{"a": {"a": ... leaf}} with `depth` embedded documents."""
    document = leaf if leaf is not None else {"end": 1}
    for _ in range(depth):
        document = {"a": document}
    return document


@dataclass
class LargeCase:
    name: str
    keys: list = field(default_factory=list)
    orders: list = field(default_factory=list)
    log: list = field(default_factory=list)  # after the echo
    keys_stored: list = field(default_factory=list)  # (key, creditsAmount)
    orders_stored: list = field(default_factory=list)  # (discordId, state, claimsReceived)
    bank_stored: list = field(default_factory=list)  # (discordId, credits)


LARGE_CASES = [
    LargeCase(
        "key of 15 MB",
        keys=[{"key": BIG, "claims": 3}, {"key": "AB", "claims": 1}],
        log=["Migrating 2 keys", "Migrating 0 orders"],
        keys_stored=[(BIG, 3), ("AB", 1)],
    ),
    LargeCase(
        "Nitro type of 15 MB",
        orders=[{"user": {"discordId": "u1"}, "claims": 2, "filled": {"info": [{"nitroType": BIG}]}}],
        log=["Migrating 0 keys", "Migrating 1 orders", "Refunding 1 credits for u1"],
        orders_stored=[("u1", "Refunded", BIG)],
        bank_stored=[("u1", 1)],
    ),
    LargeCase(
        "100,000 deliveries",
        orders=[
            {
                "user": {"discordId": "u2"},
                "claims": DELIVERIES + 5,
                "filled": {"info": [{"nitroType": "Basic"}] * DELIVERIES},
            }
        ],
        log=["Migrating 0 keys", "Migrating 1 orders", "Refunding 5 credits for u2"],
        orders_stored=[("u2", "Refunded", ";".join(["Basic"] * DELIVERIES))],
        bank_stored=[("u2", 5)],
    ),
    LargeCase(
        "90 levels under undeclared keys",
        keys=[{"key": "AB", "claims": 1, "junk": nested(90)}],
        orders=[{"user": {"discordId": "u3", "deep": nested(90)}, "claims": 1, "removed": True, "x": nested(90)}],
        log=["Migrating 1 keys", "Migrating 1 orders"],
        keys_stored=[("AB", 1)],
        orders_stored=[("u3", "Removed", "")],
    ),
]


def data_size(documents):
    return sum(len(bson.encode(document)) for document in documents)


def assert_memory_bounded(background, size):
    limit = BASE_RSS + RSS_PER_DATA_BYTE * size
    assert background.peak_rss_bytes <= limit, (
        f"peak RSS {background.peak_rss_bytes / MB:.1f} MB for {size / MB:.1f} MB of data"
        f" (limit {limit / MB:.1f} MB)"
    )


@pytest.mark.parametrize("case", LARGE_CASES, ids=[case.name for case in LARGE_CASES])
def test_large_documents_migrate_whole(case, ferretdb, workdir):
    old, new = unique_name("old"), unique_name("new")
    for name, documents in (("keys", case.keys), ("orders", case.orders)):
        for document in documents:  # one by one: each may be near the limit
            ferretdb.client[old][name].insert_one(dict(document))
    background = Background(
        env={"MONGO_URL": ferretdb.url, "DATABASE_OLD": old, "DATABASE_NEW": new}, cwd=workdir, measure_memory=True
    )
    run = background.wait(timeout=120)

    assert run.status == 0, run
    assert run.log[3:] == case.log, run
    target = ferretdb.client[new]
    assert [(d["key"], d["creditsAmount"]) for d in target.Keys.find({})] == case.keys_stored
    orders = [(d["discordId"], d["state"], d["claimsReceived"]) for d in target.Order.find({})]
    assert orders == case.orders_stored
    assert [(d["discordId"], d["credits"]) for d in target.Bank.find({})] == case.bank_stored
    assert_memory_bounded(background, data_size(case.keys + case.orders))


# Through the scripted server, which sends what FerretDB would refuse or
# alter: a thousand levels of nesting, and texts that are not UTF-8.


def raw_nested(depth):
    """The BSON bytes of `depth` nested documents, built without recursion."""
    inner = bson.encode({"end": 1})
    for _ in range(depth):
        element = b"\x03a\x00" + inner
        inner = (len(element) + 5).to_bytes(4, "little") + element + b"\x00"
    return RawBSONDocument(inner)


# How the scripted server reads back what it sends, for its own log.
LENIENT = CodecOptions(document_class=RawBSONDocument, unicode_decode_error_handler="surrogateescape")


def raw_key(key_bytes, claims, **extra):
    """An old key whose text is `key_bytes` as they are, UTF-8 or not."""
    text = b"\x02key\x00" + (len(key_bytes) + 1).to_bytes(4, "little") + key_bytes + b"\x00"
    rest = bson.encode({"claims": claims, **extra})
    body = text + rest[4:-1]
    return RawBSONDocument((len(body) + 5).to_bytes(4, "little") + body + b"\x00", LENIENT)


INVALID_UTF8 = [b"\xff\xfe", b"ok\xc3(", b"\xed\xa0\x80surrogate", b"\xf8\x88\x80\x80\x80", b"\xc0\xafoverlong"]


@pytest.fixture
def lenient_mock(mock, monkeypatch):
    """The scripted server, reading texts that are not UTF-8 as they are
    (surrogate escapes) instead of failing on them, and able to show a
    thousand levels of nesting in its replies (it renders every reply, in
    Python, recursively)."""
    options = CodecOptions(
        document_class=mockupdb.CODEC_OPTIONS.document_class, unicode_decode_error_handler="surrogateescape"
    )
    monkeypatch.setattr(mockupdb, "CODEC_OPTIONS", options)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 20000))
    yield mock
    sys.setrecursionlimit(limit)


def test_odd_documents_from_the_wire(lenient_mock, workdir):
    mock = lenient_mock
    keys = [raw_key(b"deep", 1, junk=raw_nested(1000))] + [raw_key(text, i) for i, text in enumerate(INVALID_UTF8)]
    orders = [{"user": {"discordId": "u1", "deep": raw_nested(1000)}, "claims": 1, "refunded": {"isRefunded": True}}]

    def find(request):
        documents = keys if request.doc["find"] == "keys" else orders
        return cursor_reply(f"old.{request.doc['find']}", documents)

    mock.on("find", find)
    background = Background(
        env={"MONGO_URL": mock.url, "DATABASE_OLD": "old", "DATABASE_NEW": "new"}, cwd=workdir, measure_memory=True
    )
    run = background.wait(timeout=60)

    assert run.status == 0, run
    assert run.log[3:] == [f"Migrating {len(keys)} keys", "Migrating 1 orders"], run
    inserted = [doc["documents"][0] for doc in mock.commands("insert")]
    stored_keys = [d["key"].encode("utf-8", "surrogateescape") for d in inserted if "creditsAmount" in d]
    assert stored_keys == [b"deep"] + INVALID_UTF8
    assert [d["creditsAmount"] for d in inserted if "creditsAmount" in d] == [1] + list(range(len(INVALID_UTF8)))
    assert [(d["discordId"], d["state"]) for d in inserted if "state" in d] == [("u1", "Refunded")]
    assert_memory_bounded(background, sum(len(k.raw) for k in keys))
