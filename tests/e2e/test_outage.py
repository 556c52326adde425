"""A deployment that goes away in the middle of the key migration, against
FerretDB: the operation that finds no server waits the whole selection
timeout, and so does the next; only after two such misses in a row does
the deployment count as lost, and the run stops there with exit status 3.
An outage shorter than two timeouts costs only the documents that met it."""

import datetime
import json
import re

import pytest

from background import Background, wait_until
from servers import unique_name
from test_faults import (  # noqa: F401
    failure_lines,
    keys_read_ended,
    network_text,
    no_server_text,
    own_ferretdb,
    pause_at_inserts,
    take_away,
)

# Long enough for FerretDB to start again within one timeout, where the
# test needs that; short elsewhere, since the runs wait it out twice.
LONG_ENOUGH_TO_RESTART_MS = 3000
SHORT_MS = 1500
KEY_PREFIX = "Failed to migrate key, error: "
NO_SERVER = "Failed to migrate key, error: server selection error: "
LOST_LINE = re.compile(
    r"Deployment lost \(no server for two operations in a row\): stopped while (reading|migrating) keys,"
    r" (\d+) documents written(?:, (\d+) of unknown outcome)? \(Keys (\d+)(?: and (\d+) of unknown outcome)?\)"
)
UNKNOWN = " (outcome unknown: it may be stored)"
INCOMPLETE = (
    "the run did not cover the whole old database: a read failed, or the deployment was lost; what was written stands"
)


def seed(server, count):
    old, new = unique_name("old"), unique_name("new")
    server.client[old].keys.insert_many([{"key": f"KEY-{i:05d}", "claims": 1} for i in range(count)], ordered=False)
    server.client[old].orders.insert_one({"user": {"discordId": "u1"}, "claims": 2, "filled": {"info": []}})
    return old, new


def start_run(server, old, new, workdir, selection_ms, options="", args=()):
    limits = f"serverSelectionTimeoutMS={selection_ms}&connectTimeoutMS=1000{options}"
    env = {"MONGO_URL": f"{server.url}?{limits}", "DATABASE_OLD": old, "DATABASE_NEW": new}
    return Background(env=env, cwd=workdir, args=args)


def kill_after(server, new, background, inserted):
    """Takes the server away with the program frozen after at least
    `inserted` keys, so that it is gone before the next insert. Returns the
    keys stored then and the local time of the kill."""
    before = pause_at_inserts(server, new, inserted, background)
    try:
        take_away(server)
        killed = datetime.datetime.now(background.zone)
    finally:
        background.resume()
    return before, killed


def logged(background, text, at_least):
    def seen():
        assert background.running(), background.stderr_so_far()
        return background.stderr_so_far().count(text) >= at_least

    return seen


def stamp_of(run, text):
    """The local time stamped on the first line holding `text`."""
    for line in run.stderr:
        if text in line:
            return datetime.datetime.strptime(line[:19], "%Y/%m/%d %H:%M:%S").replace(tzinfo=run.started.tzinfo)
    raise AssertionError(f"no line holds {text!r}: {run.stderr}")


def not_before(run, text, instant):
    """The line was logged no earlier than `instant` (stamps are whole
    seconds, so the bound is that second)."""
    assert stamp_of(run, text) >= instant.replace(microsecond=0), (text, instant, run.stderr)


def split_failures(failures, port):
    """The network failures of the command in flight, then the failures of
    commands that found no server; nothing else."""
    network = 0
    while network < len(failures) and failures[network].endswith(UNKNOWN):
        assert re.fullmatch(network_text(port), failures[network].removesuffix(UNKNOWN)), failures[network]
        network += 1
    for text in failures[network:]:
        assert re.fullmatch(no_server_text(port), text), text
    return network, len(failures) - network


@pytest.mark.parametrize("options", ["", "&maxPoolSize=1"], ids=["default pool", "maxPoolSize=1"])
def test_an_outage_shorter_than_two_timeouts_costs_a_few_keys(options, own_ferretdb, workdir):
    count = 3000
    old, new = seed(own_ferretdb, count)
    background = start_run(own_ferretdb, old, new, workdir, LONG_ENOUGH_TO_RESTART_MS, options)
    # Once the keys' read has ended: a restart takes an open cursor with it.
    _, killed = kill_after(own_ferretdb, new, background, keys_read_ended(count))
    # The first miss is logged after one whole timeout (the key's own, or
    # its look-up's when its reply was lost); the next insert is then
    # waiting out the second, and the server comes back meanwhile: that
    # insert's own selection sees it, whatever the pool's size.
    wait_until(logged(background, KEY_PREFIX, 1), timeout=30, what="the first key that met the outage")
    own_ferretdb.start()
    run = background.wait(timeout=90)

    assert run.status == 1, run
    failures = failure_lines(run.log, KEY_PREFIX)
    network, _ = split_failures(failures, own_ferretdb.port)
    # One key met the outage: the one in flight, whose look-up by _id found
    # no server, or else the next one; the key after it went through.
    assert len(failures) == 1, failures
    not_before(run, KEY_PREFIX, killed + datetime.timedelta(milliseconds=LONG_ENOUGH_TO_RESTART_MS))
    assert run.log[-2:] == ["Migrating 1 orders", "Refunding 2 credits for u1"], run.log[-3:]
    stored = own_ferretdb.client[new].Keys.count_documents({})
    # The insert in flight may have been stored although its reply was lost.
    assert count - len(failures) <= stored <= count - len(failures) + network, (stored, failures)
    assert own_ferretdb.client[new].Order.count_documents({}) == 1


@pytest.mark.parametrize(
    "count, batch",
    [(3000, 1), (20_000, 50)],
    ids=["one insert at a time", "batches of 50"],
)
def test_a_deployment_gone_for_good_stops_the_run_after_two_timeouts(count, batch, own_ferretdb, workdir):
    old, new = seed(own_ferretdb, count)
    args = ("--report", "run.json") + (("--batch-size", str(batch)) if batch > 1 else ())
    background = start_run(own_ferretdb, old, new, workdir, SHORT_MS, args=args)
    before, killed = kill_after(own_ferretdb, new, background, 500)
    assert before < count, "every key went in before the server could be taken away"
    run = background.wait(timeout=90)

    assert run.status == 3, run
    assert run.stdout == "" and run.report == [], run
    # The keys are written as they are read, and the outage comes while
    # they still are: the failures of the commands that met it, held for
    # the opening line that never comes, then one line, and nothing after
    # it: no other key is tried or read, no order is read.
    lost = LOST_LINE.fullmatch(run.log[-1])
    assert lost and lost[2] == lost[4] and lost[3] == lost[5], run.log[-3:]
    written = int(lost[2])
    failures = failure_lines(run.log, KEY_PREFIX)
    lines = run.log[3:-1]
    # Where the outage met the read's next fetch, the read failed there: its
    # line comes first, then the opening line, unless the stop came first.
    read_failed = lines[:1] != [] and lines[0].startswith("Failed to read keys, error: connection(")
    opened = read_failed and re.fullmatch(r"Migrating \d+ keys", lines[1]) is not None
    assert lost[1] == ("migrating" if opened else "reading"), run.log[-1]
    assert lines[read_failed + opened :] == [KEY_PREFIX + text for text in failures], run.log[3:8]
    # The command in flight, sent and its reply lost, is of unknown outcome;
    # those that found no server failed.
    network, no_server = split_failures(failures, own_ferretdb.port)
    assert network <= batch, failures
    assert int(lost[3] or 0) == network, (lost[0], network)
    # Two operations in a row found no server: the look-up of the command in
    # flight, when its reply was lost; the fetch, which could not reach the
    # cursor's server and found no other; the inserts.
    if read_failed:
        assert no_server <= batch and bool(network) != opened, (network, no_server)
    else:
        assert no_server % batch == 0, (network, no_server)
        misses = no_server // batch + bool(network)
        # A batched run fetches on a connection of its own while it writes:
        # that fetch can be the second miss, and the stop then comes before
        # the read's failure reaches the log.
        assert misses == 2 or (batch > 1 and misses == 1), (network, no_server)
    # Each miss waited the whole timeout: the first failure after one, the
    # stop after two.
    if no_server:
        not_before(run, NO_SERVER, killed + datetime.timedelta(milliseconds=SHORT_MS))
    not_before(run, "Deployment lost", killed + datetime.timedelta(milliseconds=2 * SHORT_MS))
    assert written + len(failures) <= count

    with open(workdir / "run.json") as f:
        report = json.load(f)
    assert (report["state"], report["exitStatus"], report["exitMeaning"]) == ("deployment lost", 3, INCOMPLETE)
    keys = report["newCollections"][0]
    assert keys == {
        "collection": "Keys", "attempted": written + len(failures), "written": written, "failed": no_server,
        "unknown": network,
    }
    inserts = [f for f in report["failures"] if f["collection"] == "Keys"]
    assert [f.get("outcome") for f in inserts] == ["unknown"] * network + [None] * no_server

    own_ferretdb.start()
    stored = own_ferretdb.client[new].Keys.count_documents({})
    # The command in flight may have been stored although its reply was lost.
    assert written <= stored <= written + network, (stored, written, network)
    unknown_ids = {f["_id"]["$oid"] for f in inserts if f.get("outcome") == "unknown"}
    failed_ids = {f["_id"]["$oid"] for f in inserts if f.get("outcome") is None}
    stored_ids = {str(d["_id"]) for d in own_ferretdb.client[new].Keys.find({}, {"_id": 1})}
    assert not failed_ids & stored_ids, "a document called failed is stored"
    assert len(stored_ids - unknown_ids) == written
    assert len(own_ferretdb.client[new].Keys.distinct("key")) == stored, "a key stored twice"
    for name in ("Order", "Customer", "Bank"):
        assert own_ferretdb.client[new][name].estimated_document_count() == 0, name
