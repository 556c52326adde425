"""Tests of the benchmark harness: the output comparison that --check relies
on, the line fit of the memory scaling run, and the launcher's measurements.

Run with: /usr/bin/python3 -m pytest bench/tests (needs the launcher built by
CMake with CREDIT_MIGRATE_BENCH=ON; BUILD_DIR points at that build).
"""

import datetime
import os
import sys

import pytest
from bson.int64 import Int64

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path[:0] = [os.path.join(ROOT, "tools"), os.path.join(ROOT, "bench")]

from harness import measure, outputs, report  # noqa: E402
from local_server import FerretDB  # noqa: E402

WHEN = datetime.datetime(2024, 1, 31, 17, 5, 9)


def migration_output():
    """A small target database as a migration leaves it."""
    stamp = {"createdAt": WHEN, "updatedAt": WHEN}
    return {
        "Keys": [{"key": "AB", "creditsAmount": 3, **stamp}, {"key": "CD", "creditsAmount": 2**40, **stamp}],
        "Customer": [{"discordId": "1", **stamp}, {"discordId": "2", **stamp}],
        "Order": [
            {"discordId": "1", "creditsRedeemed": 5, "claimsRedeemed": 5, "claimsReceived": "A;B",
             "state": "Refunded", "guaranteeBoost": False, **stamp},
            {"discordId": "2", "creditsRedeemed": 1, "claimsRedeemed": 1, "claimsReceived": "",
             "state": "Removed", "guaranteeBoost": False, **stamp},
        ],
        "Bank": [{"discordId": "1", "credits": 3, **stamp}],
    }


def drop_last(docs):
    docs["Order"].pop()


def int64_where_int32_fits(docs):
    docs["Keys"][0]["creditsAmount"] = Int64(3)


def reorder_keys(docs):
    docs["Customer"][0] = {"createdAt": WHEN, "discordId": "1", "updatedAt": WHEN}


def other_credits(docs):
    docs["Bank"][0]["credits"] = 4


def other_state(docs):
    docs["Order"][1]["state"] = "Finished"


def swap_timestamps(docs):
    docs["Keys"][0]["createdAt"] = WHEN + datetime.timedelta(seconds=1)


def new_timestamps(docs):
    for collection in docs.values():
        for doc in collection:
            doc["createdAt"] = doc["updatedAt"] = WHEN + datetime.timedelta(hours=1)


def reverse_order(docs):
    for collection in docs.values():
        collection.reverse()


# Each case changes a copy of the reference output; expected names the
# collection whose difference must be reported, or None for a match.
CASES = [
    ("identical output matches", lambda docs: None, None),
    ("other timestamps and insert order still match", lambda docs: (new_timestamps(docs), reverse_order(docs)), None),
    ("a missing document is reported", drop_last, "Order"),
    ("int64 where int32 fits is reported", int64_where_int32_fits, "Keys"),
    ("keys in another order are reported", reorder_keys, "Customer"),
    ("other bank credits are reported", other_credits, "Bank"),
    ("another order state is reported", other_state, "Order"),
    ("createdAt after updatedAt is reported", swap_timestamps, "createdAt"),
]


@pytest.fixture(scope="module")
def client():
    with FerretDB() as server:
        yield server.client


def store(client, name, docs):
    client.drop_database(name)
    for collection, items in docs.items():
        for doc in items:
            client[name][collection].insert_one(dict(doc))
    return outputs.summarize(client[name])


@pytest.mark.parametrize("name,change,expected", CASES, ids=[c[0] for c in CASES])
def test_compare(client, name, change, expected):
    reference = store(client, "reference", migration_output())
    docs = migration_output()
    change(docs)
    problems = outputs.compare(reference, store(client, "other", docs))
    if expected is None:
        assert problems == []
    else:
        assert problems and all(expected in p for p in problems), problems


def test_insert_plan_holds_every_document_without_id(client, tmp_path):
    import bson

    store(client, "planned", migration_output())
    path = tmp_path / "plan.bson"
    assert outputs.write_insert_plan(client["planned"], str(path)) == 7
    entries = bson.decode_all(path.read_bytes())
    assert [e["c"] for e in entries].count("Keys") == 2
    assert all("_id" not in e["d"] for e in entries)
    assert entries[0]["d"] == migration_output()["Keys"][0]


def test_fit_line_recovers_fixed_cost_and_slope():
    points = [(10_000, 5_000_000 + 10_000 * 300), (100_000, 5_000_000 + 100_000 * 300),
              (1_000_000, 5_000_000 + 1_000_000 * 300)]
    fixed, per_order, worst = report.fit_line(points)
    assert fixed == pytest.approx(5_000_000)
    assert per_order == pytest.approx(300)
    assert worst == pytest.approx(0, abs=1e-9)


@pytest.mark.parametrize("axis, column, fit", [("orders", "old orders", "bytes x orders"),
                                               ("users", "users", "bytes x users")])
def test_scaling_table_names_what_it_counts(axis, column, fit):
    points = [(1_000, 10 * report.MIB + 1_000 * 200), (4_000, 10 * report.MIB + 4_000 * 200)]
    table = report.scaling_table(points, axis=axis)
    assert table.splitlines()[0].startswith(column)
    assert f"10.0 MiB + 200 {fit}" in table


def figures(program, wall, rss_mib=20):
    return report.Figures(program, 1, 1000, wall, 1000 / wall, 0.1, rss_mib * report.MIB, 1.0)


# (round trip ms, batched wall s, expected speed verdict: True, False or
# None where no target is set); the fastest peer takes 100 s.
SPEED_CASES = [(2, 9.9, True), (2, 10.1, False), (5, 4.9, True), (5, 5.1, False), (0, 1.0, None), (3, 1.0, None)]


@pytest.mark.parametrize("round_trip, wall, met", SPEED_CASES)
def test_batched_speed_target_follows_the_round_trip(round_trip, wall, met):
    runs = [figures(report.TOOL, 200), figures(report.BATCHED_TOOL, wall), figures("peer", 100),
            figures("slow peer", 300)]
    verdicts = report.batched_verdicts(runs, ["peer", "slow peer"], round_trip, 1000, 200)
    assert verdicts[0][0] is met, verdicts[0]
    assert "(peer)" in verdicts[0][1]


@pytest.mark.parametrize("batched_mib, met", [(20.19, True), (20.2, False)])
def test_batched_memory_allowance_is_one_batch_of_documents(batched_mib, met):
    # 1,000 documents of 200 bytes: 0.19 MiB over the single-insert run.
    runs = [figures(report.TOOL, 200, 20), figures(report.BATCHED_TOOL, 10, batched_mib), figures("peer", 100)]
    memory = report.batched_verdicts(runs, ["peer"], 2, 1000, 200)[-1]
    assert memory[0] is met, memory


def launcher():
    path = os.path.join(os.environ.get("BUILD_DIR", os.path.join(ROOT, "build-bench")), "child_usage")
    if not os.access(path, os.X_OK):
        pytest.skip(f"{path} not built")
    return path


ALLOCATE = "import sys; b = bytearray(int(sys.argv[1]) * 1024 * 1024); b[::4096] = b'x' * len(b[::4096])"


@pytest.mark.parametrize("mebibytes", [0, 200])
def test_launcher_reports_the_programs_own_peak_memory(tmp_path, mebibytes):
    # The harness itself holds this much, and a child started straight from it
    # would report at least that.
    ballast = bytearray(300 * 1024 * 1024)
    ballast[::4096] = b"x" * len(ballast[::4096])
    sample = measure.run("python", ["/usr/bin/python3", "-c", ALLOCATE, str(mebibytes)], dict(os.environ),
                         str(tmp_path / "log"), launcher())
    assert mebibytes * 1024 * 1024 <= sample.peak_rss_bytes < (mebibytes + 100) * 1024 * 1024
    del ballast


def test_launcher_reports_a_failing_program(tmp_path):
    with pytest.raises(measure.RunFailed, match="exited with 3"):
        measure.run("python", ["/usr/bin/python3", "-c", "import sys; print('boom'); sys.exit(3)"],
                    dict(os.environ), str(tmp_path / "log"), launcher())
