"""The order migration of the real binary: "Order" documents with their one
state, one "Customer" per distinct Discord ID, and the refunds of open
orders summed into "Bank", read back as raw BSON from FerretDB; then the
failure lines and their order, against the scripted wire server."""

import copy
import datetime
import math
import re
import struct
from dataclasses import dataclass

import bson
import pytest
from bson.codec_options import CodecOptions
from bson.int64 import Int64
from bson.raw_bson import RawBSONDocument

from program import logged, run_program
from servers import HANG_UP, command_error, cursor_reply, unique_name

INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)

CLAIMS_NOT_WHOLE = (
    "error decoding key claims: float64 can only be truncated to a lower precision type when truncation is enabled"
)


def ids(cases):
    return [case.name for case in cases]


def env_for(url, old, new):
    return {"MONGO_URL": url, "DATABASE_OLD": old, "DATABASE_NEW": new}


def echo(url, old, new):
    return [f"MONGO_URL: {url}", f"DATABASE_OLD: {old}", f"DATABASE_NEW: {new}"]


def order(discord_id=None, claims=None, *, refunded=None, filled=None, removed=None, info=None, **extra):
    """An old order document, with the key, date and bought flag that the
    migration drops. discord_id None leaves out "user"; info lists the
    delivered Nitro types, stored under "filled"."""
    doc = {"key": "XXXX-XXXX-XXXX", "date": datetime.datetime(2023, 5, 1, 10, 0), "bought": True}
    if discord_id is not None:
        doc["user"] = {"discordId": discord_id}
    if claims is not None:
        doc["claims"] = claims  # pymongo stores an int beyond 32 bits as int64
    if refunded is not None:
        doc["refunded"] = {"isRefunded": refunded}
    if removed is not None:
        doc["removed"] = removed
    if filled is not None or info is not None:
        doc["filled"] = {}
        if filled is not None:
            doc["filled"]["isFilled"] = filled
        if info is not None:
            doc["filled"]["info"] = [{"nitroType": t} for t in info]
    doc.update(extra)
    return doc


def refund(credits, discord_id):
    return f"Refunding {credits} credits for {logged(discord_id)}"


def out_of_range(discord_id):
    return f"Failed to migrate bank, error: credit sum out of range for {logged(discord_id)}"


# Raw BSON, read element by element, so that key order and the stored type
# of every value (int32 or int64, boolean, UTC datetime) are seen as stored.

_FIXED = {
    0x01: ("double", "<d"),
    0x08: ("bool", "<?"),
    0x09: ("datetime", "<q"),
    0x10: ("int32", "<i"),
    0x12: ("int64", "<q"),
}


def elements(raw):
    """The top-level elements of a BSON document as (key, type, value)."""
    out, pos, end = [], 4, len(raw) - 1
    while pos < end:
        code = raw[pos]
        key_end = raw.index(b"\x00", pos + 1)
        key = raw[pos + 1 : key_end].decode()
        pos = key_end + 1
        if code in _FIXED:
            name, fmt = _FIXED[code]
            out.append((key, name, struct.unpack_from(fmt, raw, pos)[0]))
            pos += struct.calcsize(fmt)
        elif code == 0x02:
            (size,) = struct.unpack_from("<i", raw, pos)
            out.append((key, "string", raw[pos + 4 : pos + 3 + size].decode("utf-8", "surrogateescape")))
            pos += 4 + size
        elif code == 0x07:
            out.append((key, "objectId", raw[pos : pos + 12]))
            pos += 12
        else:
            raise AssertionError(f"unexpected BSON type 0x{code:02x} under {key!r} in {bson.decode(raw)}")
    return out


def object_id(raw):
    return elements(raw)[0][2]


def insertion_order(raws):
    """Documents of one run in the order the program inserted them. Their
    ObjectIds share the per-process random part and carry consecutive
    counter values, which may wrap once past 2^24."""
    if len(raws) < 2:
        return list(raws)
    oids = [object_id(raw) for raw in raws]
    assert len({oid[4:9] for oid in oids}) == 1, "documents of one run carry different process parts"
    counters = sorted((int.from_bytes(oid[9:12], "big"), raw) for oid, raw in zip(oids, raws))
    gaps = [(counters[(i + 1) % len(counters)][0] - counters[i][0]) % 2**24 for i in range(len(counters))]
    start = (gaps.index(max(gaps)) + 1) % len(counters)
    return [raw for _, raw in counters[start:] + counters[:start]]


def runs_of(raws):
    """Documents grouped by the run (process) that wrote them, each group in
    insertion order, the groups in the order of the runs."""
    groups = {}
    for raw in raws:
        groups.setdefault(object_id(raw)[4:9], []).append(raw)
    ordered = [insertion_order(group) for group in groups.values()]
    return sorted(ordered, key=lambda group: elements(group[0])[-2][2])  # first createdAt


def store(server, database, docs):
    if docs:
        server.client[database].orders.insert_many(copy.deepcopy(docs))
    else:
        # There, but empty: a database holding neither old collection
        # stops the run.
        server.client[database].create_collection("orders")


def read_raw(server, database, collection):
    options = CodecOptions(document_class=RawBSONDocument)
    return [doc.raw for doc in server.client[database].get_collection(collection, codec_options=options).find()]


def read_in_order(server, database, collection):
    return insertion_order(read_raw(server, database, collection))


def int_type(value):
    return "int32" if -(2**31) <= value < 2**31 else "int64"


def order_fields(discord_id, claims, received, state):
    return [
        ("discordId", "string", discord_id),
        ("creditsRedeemed", int_type(claims), claims),
        ("claimsRedeemed", int_type(claims), claims),
        ("claimsReceived", "string", received),
        ("state", "string", state),
        ("guaranteeBoost", "bool", False),
    ]


def customer_fields(discord_id):
    return [("discordId", "string", discord_id)]


def bank_fields(discord_id, credits):
    return [("discordId", "string", discord_id), ("credits", int_type(credits), credits)]


def assert_written(raws, expected, run, what):
    """Each document is _id (ObjectId), the expected fields in this order
    with these types and values, then createdAt and updatedAt as UTC
    datetimes taken during the run, createdAt first."""
    earliest = math.floor(run.started.timestamp() * 1000)
    latest = math.ceil(run.ended.timestamp() * 1000)
    assert len(raws) == len(expected), f"{what}: {[bson.decode(raw) for raw in raws]}"
    for raw, fields in zip(raws, expected):
        doc, shown = elements(raw), f"{what}: {bson.decode(raw)}"
        assert [key for key, _, _ in doc] == ["_id", *(key for key, _, _ in fields), "createdAt", "updatedAt"], shown
        assert doc[0][1] == "objectId", shown
        assert doc[1:-2] == fields, shown
        (_, created_type, created), (_, updated_type, updated) = doc[-2:]
        assert created_type == updated_type == "datetime", shown
        assert earliest <= created <= updated <= latest, f"timestamps outside the run: {shown}"


# Against FerretDB.


@pytest.fixture
def databases(ferretdb):
    return unique_name("old"), unique_name("new")


def migrate(ferretdb, workdir, old, new):
    return run_program(env=env_for(ferretdb.url, old, new), cwd=workdir)


@dataclass
class Row:
    name: str
    doc: dict
    written: tuple  # its new order: discordId, claims, claimsReceived, state


# A realistic collection: every state, users with several orders, open
# orders with fewer, as many and more deliveries than claims, odd IDs and
# Nitro types. Its customers and bank entries follow it.
REALISTIC = [
    Row("refunded", order("1001", 2, refunded=True), ("1001", 2, "", "Refunded")),
    Row(
        "refunded and filled keeps its deliveries, credits nothing",
        order("1001", 3, refunded=True, filled=True, info=["Nitro Classic", "Nitro Boost"]),
        ("1001", 3, "Nitro Classic;Nitro Boost", "Refunded"),
    ),
    Row("filled", order("1002", 2, filled=True, info=["Nitro", "Nitro"]), ("1002", 2, "Nitro;Nitro", "Finished")),
    Row(
        "filled and removed",
        order("1002", 1, filled=True, removed=True, info=["Basic"]),
        ("1002", 1, "Basic", "Finished"),
    ),
    Row(
        "removed, the other flags stored false",
        order("1003", 4, refunded=False, filled=False, removed=True, info=["A"]),
        ("1003", 4, "A", "Removed"),
    ),
    Row(
        "open, fewer deliveries than claims",
        order("1004", 5, filled=False, info=["A", "B"]),
        ("1004", 5, "A;B", "Refunded"),
    ),
    Row(
        "open, an empty Nitro type first",
        order("1005", 2, removed=False, info=["", "A"]),
        ("1005", 2, ";A", "Refunded"),
    ),
    Row(
        "open, more deliveries than claims, a ; inside a type",
        order("1006", 1, info=["Nitro;Boost", "Classic"]),
        ("1006", 1, "Nitro;Boost;Classic", "Refunded"),
    ),
    Row("open, negative claims", order("1007", -3), ("1007", -3, "", "Refunded")),
    Row("open, without user", order(None, 2), ("", 2, "", "Refunded")),
    Row("open, ID in lower case", order("abc", 1), ("abc", 1, "", "Refunded")),
    Row("open, ID in upper case", order("ABC", 1), ("ABC", 1, "", "Refunded")),
    Row("open, ID with blanks around it", order(" abc ", 1), (" abc ", 1, "", "Refunded")),
    Row("open, second order of a user", order("1004", 2), ("1004", 2, "", "Refunded")),
    Row("removed, first of three identical", order("1008", 1, removed=True), ("1008", 1, "", "Removed")),
    Row("removed, second of three identical", order("1008", 1, removed=True), ("1008", 1, "", "Removed")),
    Row("removed, third of three identical", order("1008", 1, removed=True), ("1008", 1, "", "Removed")),
    Row(
        "open, a user without discordId joins the empty ID",
        {"user": {}, "claims": 1, "filled": None},
        ("", 1, "", "Refunded"),
    ),
    Row("open, claims beyond 32 bits", order("1009", 2**31), ("1009", 2**31, "", "Refunded")),
    Row(
        "filled, date stored as text with an offset",
        order("1007", 1, filled=True, date="2023-05-01T10:00:00+02:00"),
        ("1007", 1, "", "Finished"),
    ),
    Row("open, as many deliveries as claims", order("1004", 1, info=["A"]), ("1004", 1, "A", "Refunded")),
    Row("open, ID with a zero byte inside", order("7\x00a", 1), ("7\x00a", 1, "", "Refunded")),
    Row("open, ID differing after the zero byte", order("7\x00b", 2), ("7\x00b", 2, "", "Refunded")),
    Row("removed, ID beyond ASCII", order("Zoë 🎮", 1, removed=True), ("Zoë 🎮", 1, "", "Removed")),
]

REALISTIC_CUSTOMERS = [
    *("1001", "1002", "1003", "1004", "1005", "1006", "1007", "", "abc", "ABC", " abc ", "1008", "1009"),
    *("7\x00a", "7\x00b", "Zoë 🎮"),
]

# In the order the IDs first got a credit.
REALISTIC_BANK = [
    *(("1004", 5), ("1005", 0), ("1006", -1), ("1007", -3), ("", 3)),
    *(("abc", 1), ("ABC", 1), (" abc ", 1), ("1009", 2**31), ("7\x00a", 1), ("7\x00b", 2)),
]


def test_realistic_orders_become_orders_customers_and_bank_balances(ferretdb, databases, workdir):
    old, new = databases
    store(ferretdb, old, [row.doc for row in REALISTIC])

    run = migrate(ferretdb, workdir, old, new)

    assert run.status == 0, run
    assert run.stdout == ""
    assert run.log == (
        echo(ferretdb.url, old, new)
        + ["Migrating 0 keys", f"Migrating {len(REALISTIC)} orders"]
        + [refund(credits, discord_id) for discord_id, credits in REALISTIC_BANK]
    )
    orders = read_in_order(ferretdb, new, "Order")
    assert_written(orders, [order_fields(*row.written) for row in REALISTIC], run, "Order")
    for raw in orders:
        assert not {"key", "date", "bought"} & set(bson.decode(raw)), bson.decode(raw)
    assert_written(
        read_in_order(ferretdb, new, "Customer"), [customer_fields(i) for i in REALISTIC_CUSTOMERS], run, "Customer"
    )
    assert_written(read_in_order(ferretdb, new, "Bank"), [bank_fields(*entry) for entry in REALISTIC_BANK], run, "Bank")
    assert set(ferretdb.client[new].list_collection_names()) == {"Order", "Customer", "Bank"}
    assert ferretdb.client[old].list_collection_names() == ["orders"]
    assert ferretdb.client[old].orders.count_documents({}) == len(REALISTIC)


def test_a_customer_goes_in_right_before_the_first_order_of_its_user(ferretdb, databases, workdir):
    old, new = databases
    store(ferretdb, old, [order("u1", 1, removed=True), order("u2", 1, removed=True), order("u1", 1, removed=True)])

    run = migrate(ferretdb, workdir, old, new)

    assert run.status == 0, run
    both = insertion_order(read_raw(ferretdb, new, "Order") + read_raw(ferretdb, new, "Customer"))
    # A customer's second key is createdAt, an order's creditsRedeemed.
    seen = [("Customer" if doc[2][0] == "createdAt" else "Order", doc[1][2]) for doc in map(elements, both)]
    assert seen == [("Customer", "u1"), ("Order", "u1"), ("Customer", "u2"), ("Order", "u2"), ("Order", "u1")]


UNDECODABLE = [
    (order("9001", 2.5), re.escape(CLAIMS_NOT_WHOLE)),
    (
        order(Int64(42), 1),
        re.escape("error decoding key user.discordId: cannot decode 64-bit integer into a string type"),
    ),
    (
        order("9003", 3, info=["A", "B", True]),
        re.escape("error decoding key filled.info.2.nitroType: cannot decode boolean into a string type"),
    ),
    # The date parser's own wording is free.
    (order("9004", 1, date="2023-05-01"), r"error decoding key date: \S.*"),
]


def test_undecodable_orders_are_logged_skipped_and_fail_the_run(ferretdb, databases, workdir):
    old, new = databases
    bad = [doc for doc, _ in UNDECODABLE]
    store(ferretdb, old, [order("1001", 2), bad[0], bad[1], order("1002", 1, removed=True), bad[2], bad[3]])

    run = migrate(ferretdb, workdir, old, new)

    assert run.status == 1, run
    log = run.log[3:]
    assert len(log) == 7 and log[0] == "Migrating 0 keys", run
    for line, (_, pattern) in zip(log[1:5], UNDECODABLE):
        assert re.fullmatch(pattern, line), run
    assert log[5:] == ["Migrating 2 orders", refund(2, "1001")], run
    assert_written(
        read_in_order(ferretdb, new, "Order"),
        [order_fields("1001", 2, "", "Refunded"), order_fields("1002", 1, "", "Removed")],
        run,
        "Order",
    )
    assert_written(
        read_in_order(ferretdb, new, "Customer"), [customer_fields("1001"), customer_fields("1002")], run, "Customer"
    )
    assert_written(read_raw(ferretdb, new, "Bank"), [bank_fields("1001", 2)], run, "Bank")


def test_a_customer_refused_by_a_unique_index_is_logged_once_and_its_orders_migrate(ferretdb, databases, workdir):
    old, new = databases
    ferretdb.client[new].Customer.create_index("discordId", unique=True)
    ferretdb.client[new].Customer.insert_one({"discordId": "1002"})
    store(
        ferretdb,
        old,
        [order("1001", 1, removed=True), order("1002", 3, info=["A"]), order("1002", 2, filled=True), order("1002", 1)],
    )

    run = migrate(ferretdb, workdir, old, new)

    assert run.status == 1, run
    log = run.log[3:]
    assert len(log) == 4 and log[:2] == ["Migrating 0 keys", "Migrating 4 orders"], run
    duplicate = r"Failed to add customer, error: write exception: write errors: \[E11000 duplicate key error.*\]"
    assert re.fullmatch(duplicate, log[2]), run
    assert log[3] == refund(3, "1002"), run
    assert_written(
        read_in_order(ferretdb, new, "Order"),
        [
            order_fields("1001", 1, "", "Removed"),
            order_fields("1002", 3, "A", "Refunded"),
            order_fields("1002", 2, "", "Finished"),
            order_fields("1002", 1, "", "Refunded"),
        ],
        run,
        "Order",
    )
    assert sorted(bson.decode(raw)["discordId"] for raw in read_raw(ferretdb, new, "Customer")) == ["1001", "1002"]
    assert_written(read_raw(ferretdb, new, "Bank"), [bank_fields("1002", 3)], run, "Bank")


@dataclass
class LedgerCase:
    name: str
    orders: list
    lines: list  # the log after "Migrating N orders"
    bank: list  # (discordId, credits) in the order written
    status: int = 0


OTHER_USER = order("other", 4)

LEDGER_CASES = [
    LedgerCase("empty collection", [], [], []),
    LedgerCase(
        "no open orders: no refund line and no Bank",
        [order("1", 2, refunded=True), order("2", 2, filled=True), order("3", 2, removed=True)],
        [],
        [],
    ),
    LedgerCase(
        "only the open orders of a user with every state count",
        [
            order("u", 7, refunded=True),
            order("u", 3, info=["A"]),
            order("u", 9, filled=True),
            order("u", 5, removed=True),
            order("u", 4),
        ],
        [refund(6, "u")],
        [("u", 6)],
    ),
    LedgerCase(
        "credit exactly at the minimum is written as int64",
        [order("min", INT64_MIN), OTHER_USER],
        [refund(INT64_MIN, "min"), refund(4, "other")],
        [("min", INT64_MIN), ("other", 4)],
    ),
    LedgerCase(
        "sum exactly at the maximum is written as int64",
        [order("max", INT64_MAX - 1), OTHER_USER, order("max", 1)],
        [refund(INT64_MAX, "max"), refund(4, "other")],
        [("max", INT64_MAX), ("other", 4)],
    ),
    LedgerCase(
        "claims at the minimum with one delivery entry",
        [order("min", INT64_MIN, info=["A"]), OTHER_USER],
        [out_of_range("min"), refund(4, "other")],
        [("other", 4)],
        1,
    ),
    LedgerCase(
        "two open orders whose sum passes the maximum",
        [OTHER_USER, order("big", INT64_MAX), order("big", 1)],
        [refund(4, "other"), out_of_range("big")],
        [("other", 4)],
        1,
    ),
    LedgerCase(
        "a sum that passed the maximum stays out of range when it comes back",
        [order("big", INT64_MAX), order("big", 1), OTHER_USER, order("big", -5)],
        [out_of_range("big"), refund(4, "other")],
        [("other", 4)],
        1,
    ),
    LedgerCase(
        "the empty ID out of range",
        [order(None, INT64_MIN, info=["A"]), OTHER_USER],
        [out_of_range(""), refund(4, "other")],
        [("other", 4)],
        1,
    ),
]


@pytest.mark.parametrize("case", LEDGER_CASES, ids=ids(LEDGER_CASES))
def test_refund_ledger(case, ferretdb, databases, workdir):
    old, new = databases
    store(ferretdb, old, case.orders)

    run = migrate(ferretdb, workdir, old, new)

    assert run.status == case.status, run
    assert run.log[3:] == ["Migrating 0 keys", f"Migrating {len(case.orders)} orders", *case.lines], run
    assert_written(read_in_order(ferretdb, new, "Bank"), [bank_fields(*entry) for entry in case.bank], run, "Bank")
    # Out of range or not, every order is written with its claims.
    written = [bson.decode(raw)["claimsRedeemed"] for raw in read_in_order(ferretdb, new, "Order")]
    assert written == [doc["claims"] for doc in case.orders]


def test_a_collection_of_several_batches_migrates_whole(ferretdb, databases, workdir):
    # The server's first batch holds 101 documents; the rest come by getMore.
    old, new = databases
    count = 250
    store(ferretdb, old, [order(f"u{i % 3}", 2, info=["A"] * (i % 2)) for i in range(count)])

    run = migrate(ferretdb, workdir, old, new)

    assert run.status == 0, run
    # Order i belongs to u<i mod 3> and credits its 2 claims minus i mod 2 deliveries.
    credits = {k: sum(2 - i % 2 for i in range(k, count, 3)) for k in range(3)}
    assert run.log[3:] == [
        "Migrating 0 keys",
        f"Migrating {count} orders",
        *(refund(credits[k], f"u{k}") for k in range(3)),
    ]
    assert_written(
        read_in_order(ferretdb, new, "Order"),
        [order_fields(f"u{i % 3}", 2, "A" * (i % 2), "Refunded") for i in range(count)],
        run,
        "Order",
    )
    assert_written(
        read_in_order(ferretdb, new, "Bank"), [bank_fields(f"u{k}", credits[k]) for k in range(3)], run, "Bank"
    )


def test_running_twice_doubles_orders_customers_and_bank(ferretdb, databases, workdir):
    old, new = databases
    store(ferretdb, old, [order("1", 3, info=["A"]), order("2", 1, removed=True), order("1", 1)])
    expected = {
        "Order": [
            order_fields("1", 3, "A", "Refunded"),
            order_fields("2", 1, "", "Removed"),
            order_fields("1", 1, "", "Refunded"),
        ],
        "Customer": [customer_fields("1"), customer_fields("2")],
        "Bank": [bank_fields("1", 3)],
    }

    first = migrate(ferretdb, workdir, old, new)
    second = migrate(ferretdb, workdir, old, new)

    for run in (first, second):
        assert run.status == 0, run
        assert run.log[3:] == ["Migrating 0 keys", "Migrating 3 orders", refund(3, "1")], run
    for collection, fields in expected.items():
        runs = runs_of(read_raw(ferretdb, new, collection))
        assert len(runs) == 2, f"{collection}: documents of {len(runs)} runs"
        assert_written(runs[0], fields, first, collection)
        assert_written(runs[1], fields, second, collection)


# Against the scripted server.


def find_replies(collections):
    """A find answer: the given documents of each collection in one batch."""

    def reply(received):
        name = received.doc["find"]
        return cursor_reply(f"{received.database}.{name}", collections.get(name, []))

    return reply


def insert_replies(rules):
    """An insert answer that fails the documents matching a rule, given as
    (collection, fields the document holds, reply); the others go in."""

    def reply(received):
        document = received.doc["documents"][0]
        for collection, fields, answer in rules:
            if received.doc["insert"] == collection and all(document.get(k) == v for k, v in fields.items()):
                return answer
        return {"n": 1, "ok": 1}

    return reply


def inserts(mock, collection):
    """The documents the program sent to `collection`, in order."""
    return [r.doc["documents"][0] for r in mock.received if r.name == "insert" and r.doc["insert"] == collection]


def duplicate_key(collection, value):
    errmsg = f"E11000 duplicate key error collection: new.{collection} dup key: {{ {value} }}"
    reply = {"n": 0, "writeErrors": [{"index": 0, "code": 11000, "errmsg": errmsg}], "ok": 1}
    return reply, f"write exception: write errors: [{errmsg}]"


CONCERN_FAILED = (
    {
        "n": 1,
        "writeConcernError": {
            "code": 64,
            "codeName": "WriteConcernFailed",
            "errmsg": "waiting for replication timed out",
        },
        "ok": 1,
    },
    "write exception: write concern error: (WriteConcernFailed) waiting for replication timed out",
)
OVER_QUOTA = (
    command_error(8000, "AtlasError", "you are over your space quota"),
    "(AtlasError) you are over your space quota",
)


def test_the_whole_log_in_order_with_every_kind_of_failure(mock, workdir):
    key_taken = duplicate_key("Keys", 'key: "k2"')
    b_taken = duplicate_key("Customer", 'discordId: "b"')
    c_taken = duplicate_key("Customer", 'discordId: "c"')
    mock.on(
        "find",
        find_replies(
            {
                "keys": [{"key": "k1", "claims": 3}, {"key": "kx", "claims": "5"}, {"key": "k2", "claims": 1}],
                "orders": [
                    order("a", 3),
                    order("b", 2, removed=True),
                    order("x", 2.5),
                    order("c", 2, info=["A"]),
                    order("b", 4),
                    order("a", 1, refunded=True),
                ],
            }
        ),
    )
    mock.on(
        "insert",
        insert_replies(
            [
                ("Keys", {"key": "k2"}, key_taken[0]),
                ("Customer", {"discordId": "b"}, b_taken[0]),
                ("Customer", {"discordId": "c"}, c_taken[0]),
                ("Order", {"discordId": "c"}, OVER_QUOTA[0]),
                ("Order", {"discordId": "b", "claimsRedeemed": 4}, OVER_QUOTA[0]),
                ("Bank", {"discordId": "a"}, CONCERN_FAILED[0]),
                ("Bank", {"discordId": "b"}, OVER_QUOTA[0]),
            ]
        ),
    )

    run = run_program(env=env_for(mock.url, "old", "new"), cwd=workdir)

    assert run.status == 1, run
    assert run.log == echo(mock.url, "old", "new") + [
        "error decoding key claims: cannot decode string into an integer type",
        "Migrating 2 keys",
        "Failed to migrate key, error: " + key_taken[1],
        CLAIMS_NOT_WHOLE,
        "Migrating 5 orders",
        "Failed to add customer, error: " + b_taken[1],
        # Order c: its customer line, then its own.
        "Failed to add customer, error: " + c_taken[1],
        "Failed to migrate order, error: " + OVER_QUOTA[1],
        "Failed to migrate order, error: " + OVER_QUOTA[1],
        refund(3, "a"),
        "Failed to migrate bank, error: " + CONCERN_FAILED[1],
        refund(1, "c"),
        refund(4, "b"),
        "Failed to migrate bank, error: " + OVER_QUOTA[1],
    ]
    # A refused customer is not tried again; a refused open order still credits.
    assert [d["discordId"] for d in inserts(mock, "Customer")] == ["a", "b", "c"]
    assert [(d["discordId"], d["state"]) for d in inserts(mock, "Order")] == [
        ("a", "Refunded"),
        ("b", "Removed"),
        ("c", "Refunded"),
        ("b", "Refunded"),
        ("a", "Refunded"),
    ]
    assert [(d["discordId"], d["credits"]) for d in inserts(mock, "Bank")] == [("a", 3), ("c", 1), ("b", 4)]


def test_a_clean_run_exits_0(mock, workdir):
    orders = [order("a", 3), order("b", 1, filled=True)]
    mock.on("find", find_replies({"keys": [{"key": "k1", "claims": 3}], "orders": orders}))

    run = run_program(env=env_for(mock.url, "old", "new"), cwd=workdir)

    assert run.status == 0, run
    assert run.log[3:] == ["Migrating 1 keys", "Migrating 2 orders", refund(3, "a")], run


def test_unacknowledged_writes_fail_every_insert_but_send_every_document(mock, workdir):
    orders = [order("a", 3), order("b", 1, removed=True), order("a", 2, info=["A"]), order(None, 1), order("b", 1)]
    mock.on("find", find_replies({"orders": orders}))
    url = mock.url + "?w=0"

    run = run_program(env=env_for(url, "old", "new"), cwd=workdir)

    assert run.status == 1, run
    customer, order_failed, bank = (
        f"Failed to {what}, error: unacknowledged write" for what in ("add customer", "migrate order", "migrate bank")
    )
    assert run.log == echo(url, "old", "new") + [
        "Migrating 0 keys",
        "Migrating 5 orders",
        *(customer, order_failed),
        *(customer, order_failed),
        order_failed,
        *(customer, order_failed),
        order_failed,
        *(refund(4, "a"), bank),
        *(refund(1, ""), bank),
        *(refund(1, "b"), bank),
    ]
    mock.drained()
    assert [d["discordId"] for d in inserts(mock, "Customer")] == ["a", "b", ""]
    assert len(inserts(mock, "Order")) == 5
    assert [(d["discordId"], d["credits"]) for d in inserts(mock, "Bank")] == [("a", 4), ("", 1), ("b", 1)]
    writes = [r for r in mock.received if r.name == "insert"]
    assert all(r.more_to_come and r.doc["writeConcern"] == {"w": 0} for r in writes), writes


@dataclass
class ReadCase:
    name: str
    find: object  # the reply to the find of "orders"
    get_more: list  # the replies to getMore, the last one from then on
    failure: str  # a regular expression for the failure's text
    lines: list  # the log after "Migrating N orders"
    migrated: list  # discordIds of the orders sent to "Order"
    killed: bool  # whether the open cursor was killed


FIRST_BATCH = [order("a", 2), order("x", 2.5), order("b", 1, removed=True)]
SECOND_BATCH = [order("c", 1), order("a", 1)]
OPEN_CURSOR = cursor_reply("old.orders", FIRST_BATCH, 42)

READ_CASES = [
    ReadCase(
        "getMore refused after one more batch",
        OPEN_CURSOR,
        [
            cursor_reply("old.orders", SECOND_BATCH, 42, first=False),
            command_error(43, "CursorNotFound", "cursor id 42 not found"),
        ],
        re.escape("(CursorNotFound) cursor id 42 not found"),
        [refund(3, "a"), refund(1, "c")],
        ["a", "b", "c", "a"],
        True,
    ),
    ReadCase(
        "connection lost at the first getMore",
        OPEN_CURSOR,
        [HANG_UP, cursor_reply("old.orders", [], 0, first=False)],
        r"connection\(127\.0\.0\.1:\d+\[-\d+\]\) \S.*",
        [refund(2, "a")],
        ["a", "b"],
        True,
    ),
    ReadCase(
        "find refused",
        command_error(13, "Unauthorized", 'not authorized on old to execute command { find: "orders" }'),
        [],
        re.escape('(Unauthorized) not authorized on old to execute command { find: "orders" }'),
        [],
        [],
        False,
    ),
]


@pytest.mark.parametrize("case", READ_CASES, ids=ids(READ_CASES))
def test_a_failed_read_of_orders_is_logged_and_what_was_read_migrates(case, mock, workdir):
    def find(received):
        if received.doc["find"] == "orders":
            return case.find
        return cursor_reply(f"{received.database}.{received.doc['find']}", [])

    mock.on("find", find)
    if case.get_more:
        mock.on("getMore", *case.get_more)

    run = run_program(env=env_for(mock.url, "old", "new"), cwd=workdir)

    assert run.status == 3, run  # a failed read
    log = run.log[3:]
    decoding = [CLAIMS_NOT_WHOLE] if case.find is OPEN_CURSOR else []  # "x" of the first batch
    prefix = "Failed to read orders, error: "
    head = len(decoding) + 1
    assert log[:head] == ["Migrating 0 keys", *decoding], run
    assert log[head].startswith(prefix) and re.fullmatch(case.failure, log[head][len(prefix) :]), run
    assert log[head + 1 :] == [f"Migrating {len(case.migrated)} orders", *case.lines], run
    assert [d["discordId"] for d in inserts(mock, "Order")] == case.migrated
    kills = [(k["killCursors"], list(k["cursors"])) for k in mock.commands("killCursors")]
    assert kills == ([("orders", [42])] if case.killed else []), kills
