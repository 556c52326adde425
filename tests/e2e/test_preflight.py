"""--preflight against FerretDB: each failed check of the databases is
logged in the dry run's words and refuses the run with exit status 2 and
nothing written; when every check passes, the run is a plain run (plain or
batched) with the checks' lines after the echo."""

from dataclasses import dataclass, field

import pytest

from program import run_program
from servers import unique_name

NEW_COLLECTIONS = ("Keys", "Order", "Customer", "Bank")
FAILED = "Preflight: check failed: "
PASSED = [
    "Preflight: check passed: Keys, Order, Customer and Bank hold no documents",
    "Preflight: check passed: DATABASE_OLD and DATABASE_NEW are different databases",
    "Preflight: check passed: DATABASE_OLD holds keys and orders",
    "Preflight: all checks passed",
]
KEYS = [{"key": "AA-1", "claims": 3}, {"key": "BB-2", "claims": 1}]
ORDERS = [{"user": {"discordId": "u1"}, "claims": 2}, {"user": {"discordId": "u2"}, "claims": 1, "removed": True}]


def env_for(url, old, new):
    return {"MONGO_URL": url, "DATABASE_OLD": old, "DATABASE_NEW": new}


@dataclass
class Refusal:
    name: str
    keys: bool = True  # whether the old database has the collection
    orders: bool = True
    target: dict = field(default_factory=dict)  # documents already in the new collections
    same_database: bool = False
    failed: list = field(default_factory=list)  # {old} is the old database's name


REFUSALS = [
    Refusal(
        "the target already holds documents",
        target={"Order": 1, "Bank": 2},
        failed=[
            "Order already holds 1 document; a run would add duplicates",
            "Bank already holds 2 documents; a run would add duplicates",
        ],
    ),
    Refusal(
        "one database for both",
        same_database=True,
        failed=["DATABASE_OLD and DATABASE_NEW are the same database, {old}"],
    ),
    Refusal("no orders collection", orders=False, failed=["DATABASE_OLD {old} has no collection orders"]),
    Refusal(
        "a misspelled old database",
        keys=False,
        orders=False,
        failed=["DATABASE_OLD {old} has no collection keys", "DATABASE_OLD {old} has no collection orders"],
    ),
]


def seed(server, old, new, keys=True, orders=True, target=None):
    db = server.client[old]
    if keys:
        db.keys.insert_many([dict(k) for k in KEYS])
    if orders:
        db.orders.insert_many([dict(o) for o in ORDERS])
    for collection, count in (target or {}).items():
        server.client[new][collection].insert_many([{"placeholder": i} for i in range(count)])


def counts(server, database):
    return {name: server.client[database][name].count_documents({}) for name in NEW_COLLECTIONS}


@pytest.mark.parametrize("case", REFUSALS, ids=lambda c: c.name)
def test_a_failed_check_refuses_the_run_and_writes_nothing(case, ferretdb, workdir):
    old = unique_name("old")
    new = old if case.same_database else unique_name("new")
    seed(ferretdb, old, new, case.keys, case.orders, case.target)
    before = counts(ferretdb, new)
    old_before = {name: ferretdb.client[old][name].count_documents({}) for name in ("keys", "orders")}

    run = run_program(env=env_for(ferretdb.url, old, new), cwd=workdir, args=["--preflight"])

    failed = [text.format(old=old) for text in case.failed]
    assert run.status == 2, run
    assert run.stdout == "" and run.report == [], run
    assert [line[len(FAILED) :] for line in run.log if line.startswith(FAILED)] == failed, run
    plural = "s" if len(failed) > 1 else ""
    assert run.log[-1] == f"Preflight: {len(failed)} check{plural} failed; nothing was written", run
    assert not any(line.startswith("Migrating") for line in run.log), run
    assert counts(ferretdb, new) == before, "a refused run wrote to the target"
    assert {name: ferretdb.client[old][name].count_documents({}) for name in ("keys", "orders")} == old_before


@pytest.mark.parametrize("args", [(), ("--batch-size", "2")], ids=["plain", "batched"])
def test_passing_checks_let_the_run_go_on_as_a_plain_run(args, ferretdb, workdir):
    old = unique_name("old")
    checked, plain = unique_name("checked"), unique_name("plain")
    seed(ferretdb, old, checked)

    run = run_program(env=env_for(ferretdb.url, old, checked), cwd=workdir, args=["--preflight", *args])
    without = run_program(env=env_for(ferretdb.url, old, plain), cwd=workdir, args=args)

    assert run.status == without.status == 0, (run, without)
    # The echo, the checks, then the plain run's log line for line.
    assert run.log[3:7] == PASSED, run
    echo = lambda log, new: [line.replace(new, "NEW") for line in log]  # noqa: E731
    assert echo(run.log[:3] + run.log[7:], checked) == echo(without.log, plain), run
    assert counts(ferretdb, checked) == counts(ferretdb, plain) == {"Keys": 2, "Order": 2, "Customer": 2, "Bank": 1}


def test_with_a_dry_run_the_dry_run_makes_the_checks(ferretdb, workdir):
    old, new = unique_name("old"), unique_name("new")
    seed(ferretdb, old, new, target={"Keys": 1})

    run = run_program(env=env_for(ferretdb.url, old, new), cwd=workdir, args=["--preflight", "--dry-run"])

    assert run.status == 1, run
    assert "Dry run: check failed: Keys already holds 1 document; a run would add duplicates" in run.log
    assert not any(line.startswith("Preflight") for line in run.log), run
    assert counts(ferretdb, new) == {"Keys": 1, "Order": 0, "Customer": 0, "Bank": 0}
