"""Retryable writes and reads. Against a scripted replica set: which
failures send an insert command (one document, or a batch) once more, with
the same session and transaction number, and which never do; which
attempt's text a failure that stays shows; a failover to a second member;
the opening find retried once, a getMore never. Against FerretDB as a
replica set and as a standalone: the same documents either way, and a
transaction number only where the deployment takes one."""

import json
import os
import re
import signal
import threading

import bson
import pytest

from background import Background, wait_until
from program import run_program
from servers import HANG_UP, ScriptedServer, cursor_reply, replica_set_hello, standalone_hello, unique_name

# From tools/, which servers puts on the path.
import sample_data  # noqa: E402
from recording_link import RecordingLink  # noqa: E402

KEY_FAILED = "Failed to migrate key, error: "
MODES = {"single": (), "batches": ("--batch-size", "2")}

PRE_44, V60 = 8, 17


def env_for(url):
    return {"MONGO_URL": url, "DATABASE_OLD": "old", "DATABASE_NEW": "new"}


def rs_url(*members, options=""):
    return f"mongodb://{','.join(m.address for m in members)}/?replicaSet=rs0{options}"


def keys(count):
    return [{"key": f"k{i:02d}", "claims": i} for i in range(count)]


def error(code, errmsg="failed", labels=None, **extra):
    reply = {"ok": 0, "code": code, "errmsg": errmsg, **extra}
    if labels is not None:
        reply["errorLabels"] = labels
    return reply


RETRYABLE = ["RetryableWriteError"]
CONCERN = {"code": 91, "codeName": "ShutdownInProgress", "errmsg": "Replication is being shut down"}


class AtMostOnce:
    """An insert answer with the server's side of a retryable write: each
    command that carries a transaction number is applied at most once,
    however often it comes, and a repeat gets the answer of the command
    applied. The first attempt of the i-th command gets failures[i]
    (cycling): HANG_UP (applied, then the connection dropped), a reply with a
    write-concern error (applied), or another reply (not applied). A command
    without a transaction number is applied every time it comes."""

    def __init__(self, failures):
        self.failures = list(failures)
        self.applied = []  # the keys written, in order
        self.seen = set()
        self.done = set()
        self.lock = threading.Lock()

    def __call__(self, request):
        doc = request.doc
        documents = doc["documents"]
        ok = {"n": len(documents), "ok": 1}
        if doc["insert"] != "Keys":
            return ok
        transaction = doc.get("txnNumber")
        with self.lock:
            if transaction is None:
                self.applied += [d["key"] for d in documents]
                return ok
            if transaction in self.seen:
                if transaction not in self.done:
                    self.applied += [d["key"] for d in documents]
                    self.done.add(transaction)
                return ok
            failure = self.failures[len(self.seen) % len(self.failures)]
            self.seen.add(transaction)
            if failure is HANG_UP or "writeConcernError" in failure:
                self.applied += [d["key"] for d in documents]
                self.done.add(transaction)
            return failure


def primary(mock, wire=V60):
    mock.hello = replica_set_hello(mock.address, primary=True, max_wire_version=wire)


def key_inserts(mock):
    return [c for c in mock.commands("insert") if c["insert"] == "Keys"]


def attempts_by_transaction(commands):
    """Insert commands grouped by (session id, transaction number), in order."""
    groups = {}
    for c in commands:
        groups.setdefault((c["lsid"]["id"], c["txnNumber"]), []).append(c)
    return list(groups.values())


def assert_each_sent_twice_alike(commands, expected_keys):
    groups = attempts_by_transaction(commands)
    for attempts in groups:
        assert len(attempts) == 2, attempts
        assert attempts[0]["documents"] == attempts[1]["documents"], attempts
    numbers = [c["txnNumber"] for c in commands]
    assert all(type(n) is bson.int64.Int64 and n > 0 for n in numbers), numbers
    assert numbers == sorted(numbers), numbers
    assert len({c["lsid"]["id"] for c in commands}) == 1
    assert [d["key"] for attempts in groups for d in attempts[0]["documents"]] == expected_keys


RETRIED = {
    "hang-up before the reply": (V60, [HANG_UP]),
    # Which codes count is the unit tests' table; here, that a pre-4.4
    # primary's code sends the command again at all.
    "stepdown codes from a pre-4.4 primary": (
        PRE_44,
        [error(189, "PrimarySteppedDown"), error(262, "ExceededTimeLimit")],
    ),
    "labelled errors from a 6.0 primary": (
        V60,
        [error(10107, "not primary", RETRYABLE), error(112, "WriteConflict", RETRYABLE)],
    ),
    "labelled write-concern error from a 6.0 primary": (
        V60,
        [{"n": 1, "ok": 1, "writeConcernError": CONCERN, "errorLabels": RETRYABLE}],
    ),
    "listed write-concern code from a pre-4.4 primary": (PRE_44, [{"n": 1, "ok": 1, "writeConcernError": CONCERN}]),
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("case", RETRIED)
def test_retryable_failures_are_sent_once_more_and_written_once(case, mode, mock, workdir):
    wire, failures = RETRIED[case]
    primary(mock, wire)
    per_command = 2 if mode == "batches" else 1
    migrated = keys(len(failures) * per_command)
    mock.serve("keys", migrated)
    server = AtMostOnce(failures)
    mock.on("insert", server)
    run = run_program(env=env_for(rs_url(mock)), cwd=workdir, args=MODES[mode])

    assert run.status == 0, run
    assert not any(line.startswith(KEY_FAILED) for line in run.log), run
    expected = [k["key"] for k in migrated]
    assert_each_sent_twice_alike(key_inserts(mock), expected)
    assert server.applied == expected


NOT_RETRIED = {
    "duplicate key": (
        {"n": 0, "ok": 1, "writeErrors": [{"index": 0, "code": 11000, "errmsg": "E11000 duplicate key"}]},
        "write exception: write errors: [E11000 duplicate key]",
    ),
    "BadValue": (error(2, "bad value", codeName="BadValue"), "(BadValue) bad value"),
    "duplicate key beside a labelled write-concern error": (
        {
            "n": 0,
            "ok": 1,
            "errorLabels": RETRYABLE,
            "writeConcernError": CONCERN,
            "writeErrors": [{"index": 0, "code": 11000, "errmsg": "E11000 duplicate key"}],
        },
        "write exception: write concern error: (ShutdownInProgress) Replication is being shut down,"
        " write errors: [E11000 duplicate key]",
    ),
    "unlabelled listed code from a 6.0 primary": (error(91, "shutting down", []), "shutting down"),
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("case", NOT_RETRIED)
def test_other_failures_are_not_retried(case, mode, mock, workdir):
    failure, text = NOT_RETRIED[case]
    primary(mock)
    mock.serve("keys", keys(1))
    mock.on("insert", AtMostOnce([failure]))
    run = run_program(env=env_for(rs_url(mock)), cwd=workdir, args=MODES[mode])

    assert run.status == 1, run
    assert [line for line in run.log if line.startswith(KEY_FAILED)] == [KEY_FAILED + text], run
    assert len(key_inserts(mock)) == 1


def network_text(port):
    return rf"connection\(127\.0\.0\.1:{port}\[-\d+\]\) \S.*"


TWICE = {
    "the retry fails as well": ([error(91, "first", RETRYABLE), error(91, "second", RETRYABLE)], "second"),
    "the retry wrote nothing": (
        [error(91, "first", RETRYABLE), error(64, "second", ["NoWritesPerformed", "RetryableWriteError"])],
        "first",
    ),
    "the retry wrote nothing after a hang-up": (
        [HANG_UP, error(64, "second", ["NoWritesPerformed", "RetryableWriteError"])],
        None,
    ),
    "two hang-ups": ([HANG_UP, HANG_UP], None),
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("case", TWICE)
def test_a_failing_retry_reports_the_right_attempt_and_is_the_last(case, mode, mock, workdir):
    replies, text = TWICE[case]
    primary(mock)
    mock.serve("keys", keys(2))
    mock.on("insert", *replies, {"n": 1, "ok": 1})
    run = run_program(env=env_for(rs_url(mock)), cwd=workdir, args=MODES[mode])

    assert run.status == 1, run
    failures = [line[len(KEY_FAILED) :] for line in run.log if line.startswith(KEY_FAILED)]
    expected = 2 if mode == "batches" else 1  # the batch holds both keys
    assert len(failures) == expected, run
    for failure in failures:
        assert failure == text if text else re.fullmatch(network_text(mock.port), failure), run
    # Two attempts of the first command, and then the next command, if any.
    groups = attempts_by_transaction(key_inserts(mock))
    assert [len(g) for g in groups] == ([2] if mode == "batches" else [2, 1]), groups


@pytest.mark.parametrize("mode", MODES)
def test_no_server_for_the_retry_reports_the_first_attempt(mode, mock, workdir):
    primary(mock)
    mock.serve("keys", keys(2))

    def step_down(request):
        # The only member is a secondary from now on: no primary to retry on.
        mock.hello = replica_set_hello(mock.address, primary=False)
        return error(10107, "first", RETRYABLE, codeName="NotWritablePrimary")

    mock.on("insert", step_down)
    url = rs_url(mock, options="&serverSelectionTimeoutMS=300")
    run = run_program(env=env_for(url), cwd=workdir, args=MODES[mode])

    assert run.status == 3, run
    first = len(key_inserts(mock)[0]["documents"])
    assert run.log[3] == "Migrating 2 keys", run
    assert run.log[4 : 4 + first] == [KEY_FAILED + "(NotWritablePrimary) first"] * first, run
    # The retry's selection was the first miss in a row: the next operation
    # to find no server is the second, and the run stops right after it
    # (the second key's insert, or with both keys in one batch, the read of
    # the orders).
    rest = run.log[4 + first :]
    next_failure = KEY_FAILED if mode == "single" else "Failed to read orders, error: "
    phase = "migrating keys" if mode == "single" else "reading orders"
    assert len(rest) == 2 and rest[0].startswith(next_failure + "server selection error: "), run
    assert rest[1] == (
        f"Deployment lost (no server for two operations in a row): stopped while {phase}, 0 documents written"
    ), run
    assert len(key_inserts(mock)) == 1


RETRIES_OFF = {
    "retryWrites=false": (lambda mock: rs_url(mock, options="&retryWrites=false"), True),
    "a standalone server": (lambda mock: mock.url, False),
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("case", RETRIES_OFF)
def test_without_retryable_writes_nothing_carries_a_number_or_goes_twice(case, mode, mock, workdir):
    url, replica_set = RETRIES_OFF[case]
    if replica_set:
        primary(mock)
    else:
        mock.hello = standalone_hello()
    mock.serve("keys", keys(4))
    mock.hang_up_at("insert", nth=1)
    run = run_program(env=env_for(url(mock)), cwd=workdir, args=MODES[mode])

    assert run.status == 1, run
    failures = [line[len(KEY_FAILED) :] for line in run.log if line.startswith(KEY_FAILED)]
    assert len(failures) == len(key_inserts(mock)[0]["documents"]), run
    assert all(re.fullmatch(network_text(mock.port), f) for f in failures), run
    sent = [[d["key"] for d in c["documents"]] for c in key_inserts(mock)]
    assert [k for c in sent for k in c] == [k["key"] for k in keys(4)], sent
    assert all("txnNumber" not in c for c in mock.commands("insert"))


@pytest.mark.parametrize("mode", MODES)
def test_unacknowledged_writes_carry_no_number(mode, mock, workdir):
    primary(mock)
    mock.serve("keys", keys(3))
    run = run_program(env=env_for(rs_url(mock, options="&w=0")), cwd=workdir, args=MODES[mode])
    # Nothing answers an unacknowledged insert: every one sent is recorded
    # once the program's connections are closed.
    mock.drained()

    assert run.status == 1, run
    commands = key_inserts(mock)
    assert len(commands) == 3
    assert all("txnNumber" not in c and "lsid" not in c for c in commands)


def member_hello(me, members, primary_address, wire=V60):
    hello = replica_set_hello(me.address, primary=me.address == primary_address, max_wire_version=wire)
    hello["hosts"] = [m.address for m in members]
    hello["primary"] = primary_address
    return hello


@pytest.mark.parametrize("mode", MODES)
def test_the_retry_goes_to_the_member_that_became_primary(mode, mock, workdir):
    second = ScriptedServer()
    try:
        members = [mock, second]
        mock.hello = member_hello(mock, members, mock.address)
        second.hello = member_hello(second, members, mock.address)
        mock.serve("keys", keys(4))

        def step_down(request):
            mock.hello = member_hello(mock, members, second.address)
            second.hello = member_hello(second, members, second.address)
            return error(10107, "not primary", RETRYABLE)

        mock.on("insert", step_down)
        run = run_program(env=env_for(rs_url(*members)), cwd=workdir, args=MODES[mode])

        assert run.status == 0, run
        assert not any(line.startswith(KEY_FAILED) for line in run.log), run
        first, moved = key_inserts(mock), key_inserts(second)
        assert len(first) == 1
        # The retry, with the same session and number, then the rest.
        assert (moved[0]["lsid"], moved[0]["txnNumber"]) == (first[0]["lsid"], first[0]["txnNumber"])
        assert moved[0]["documents"] == first[0]["documents"]
        assert [d["key"] for c in moved for d in c["documents"]] == [k["key"] for k in keys(4)]
        assert not second.errors, second.errors
    finally:
        second.close()


def served_keys(replies):
    """A find answer: "keys" gets these replies in turn, then its documents;
    every other collection is empty."""
    replies = list(replies)

    def reply(request):
        name = request.doc["find"]
        if name == "keys" and replies:
            return replies.pop(0)
        return cursor_reply(f"old.{name}", keys(2) if name == "keys" else [])

    return reply


# url, the replies "keys" gets to its finds before its documents, the
# finds of keys, and the read's failure text (None: it went through).
FIND_CASES = {
    "hang-up": (rs_url, [HANG_UP], 2, None),
    "ShutdownInProgress": (rs_url, [error(91, "shutting down")], 2, None),
    "ExceededTimeLimit": (rs_url, [error(262, "time limit")], 2, None),
    "ReadConcernMajorityNotAvailableYet": (rs_url, [error(134, "not yet")], 2, None),
    "a failed retry is the last": (rs_url, [error(91, "first"), error(91, "second")], 2, "second"),
    "retryReads=false": (lambda mock: rs_url(mock, options="&retryReads=false"), [error(91, "first")], 1, "first"),
    "an error outside the set": (rs_url, [error(13, "unauthorized")], 1, "unauthorized"),
    "labelled for writes, not a read's code": (rs_url, [error(112, "conflict", RETRYABLE)], 1, "conflict"),
}


@pytest.mark.parametrize("case", FIND_CASES)
def test_the_opening_find_is_retried_once_and_only_by_the_rules_of_reads(case, mock, workdir):
    url, replies, finds, text = FIND_CASES[case]
    primary(mock)
    mock.on("find", served_keys(replies))
    run = run_program(env=env_for(url(mock)), cwd=workdir)

    assert [c["find"] for c in mock.commands("find")] == ["keys"] * finds + ["orders"]
    if text is None:
        assert run.status == 0, run
        assert run.log[3] == "Migrating 2 keys", run
    else:
        assert run.status == 3, run
        assert run.log[3:5] == ["Failed to read keys, error: " + text, "Migrating 0 keys"], run


def test_the_find_retried_goes_to_the_server_chosen_anew(mock, workdir):
    # Reads from secondaries, of which there are two. The first to get the
    # find of keys hangs up and is gone from then on: the retry must go to
    # the other, chosen anew, and never again to the one that failed.
    secondaries = [ScriptedServer(), ScriptedServer()]
    try:
        members = [mock, *secondaries]
        for member in members:
            member.hello = member_hello(member, members, mock.address)
        gone = []

        def find(server):
            def reply(request):
                name = request.doc["find"]
                if server in gone or (name == "keys" and not gone):
                    if not gone:
                        gone.append(server)
                        for handshake in ("hello", "ismaster"):
                            server.on(handshake, HANG_UP)
                    return HANG_UP
                return cursor_reply(f"old.{name}", keys(2) if name == "keys" else [])

            return reply

        for secondary in secondaries:
            secondary.on("find", find(secondary))
        url = rs_url(*members, options="&readPreference=secondary")
        run = run_program(env=env_for(url), cwd=workdir)

        assert run.status == 0, run
        assert run.log[3] == "Migrating 2 keys", run
        [first] = gone
        [other] = [s for s in secondaries if s is not first]
        assert [c["find"] for c in first.commands("find")] == ["keys"]
        assert [c["find"] for c in other.commands("find")] == ["keys", "orders"]
        assert mock.commands("find") == []
    finally:
        for secondary in secondaries:
            secondary.close()


def test_a_get_more_is_not_retried(mock, workdir):
    primary(mock)
    mock.serve("keys", keys(2), keys(3)[2:], end=None)
    mock.hang_up_at("getMore")
    run = run_program(env=env_for(rs_url(mock)), cwd=workdir)

    assert run.log[3].startswith("Failed to read keys, error: connection("), run
    assert run.log[4] == "Migrating 2 keys", run
    assert len(mock.commands("getMore")) == 1
    assert [c["find"] for c in mock.commands("find")] == ["keys", "orders"]


def test_a_signal_during_the_retry_lets_it_settle(mock, workdir):
    primary(mock)
    mock.serve("keys", keys(3))
    retried, release = threading.Event(), threading.Event()

    def settle_late(request):
        retried.set()
        release.wait(timeout=30)
        return {"n": 1, "ok": 1}

    mock.on("insert", HANG_UP, settle_late, {"n": 1, "ok": 1})
    background = Background(env=env_for(rs_url(mock)), cwd=workdir)
    try:
        assert retried.wait(timeout=30), background.stderr_so_far()
        os.kill(background.process.pid, signal.SIGTERM)
        # The program has taken the signal once it is no longer pending.
        wait_until(lambda: not signal_pending(background.process.pid, signal.SIGTERM), timeout=30, what="the signal")
    finally:
        release.set()
    run = background.wait(timeout=30)

    assert run.status == 128 + signal.SIGTERM, run
    assert run.log[-1] == "Interrupted by SIGTERM while writing Keys: 1 documents attempted", run
    assert not any(line.startswith(KEY_FAILED) for line in run.log), run
    assert len(key_inserts(mock)) == 2


def signal_pending(pid, sig):
    with open(f"/proc/{pid}/status") as status:
        fields = dict(line.split(":\t", 1) for line in status if ":\t" in line)
    return bool(int(fields["ShdPnd"], 16) & (1 << (sig - 1)))


# Against FerretDB.


def seed(server, old):
    sample_data.seed(server.client[old], key_count=150, order_count=120, user_count=20, undecodable=0)


VOLATILE = ("_id", "createdAt", "updatedAt")


def written(server, new):
    db = server.client[new]
    contents = {}
    for name in db.list_collection_names():
        docs = [{k: v for k, v in d.items() if k not in VOLATILE} for d in db[name].find()]
        contents[name] = sorted(docs, key=repr)
    return contents


@pytest.mark.parametrize("mode", MODES)
def test_ferretdb_as_replica_set_and_standalone_write_the_same(mode, ferretdb, replica_set, workdir):
    results = {}
    for kind, server, options in (("standalone", ferretdb, ""), ("replica set", replica_set, "?directConnection=true")):
        old, new = unique_name("old"), unique_name("new")
        seed(server, old)
        with RecordingLink(server.port) as link:
            env = {"MONGO_URL": f"mongodb://{link.address}/{options}", "DATABASE_OLD": old, "DATABASE_NEW": new}
            run = run_program(env=env, cwd=workdir, args=MODES[mode])
            inserts = link.commands("insert")
        assert run.status == 0, run
        numbers = [c.get("txnNumber") for c in inserts]
        if kind == "replica set":
            assert all(n is not None for n in numbers) and len(set(numbers)) == len(numbers), numbers
        else:
            assert numbers == [None] * len(inserts)
        results[kind] = (run.log[3:], written(server, new))

    assert results["standalone"] == results["replica set"]
    # The replica set found through its name, not only as one server.
    old, new = unique_name("old"), unique_name("new")
    seed(replica_set, old)
    env = {"MONGO_URL": f"{replica_set.url}?replicaSet=rs0", "DATABASE_OLD": old, "DATABASE_NEW": new}
    run = run_program(env=env, cwd=workdir, args=MODES[mode])
    assert run.status == 0, run
    assert written(replica_set, new) == results["replica set"][1]


@pytest.mark.parametrize("mode", MODES)
def test_behind_a_load_balancer_a_dropped_connection_is_retried(mode, mock, workdir):
    # A load balancer answers the handshake for the servers behind it, which
    # keep sessions; its own hello need not say so.
    hello = dict(standalone_hello(max_wire_version=V60), msg="isdbgrid", serviceId=bson.ObjectId())
    del hello["logicalSessionTimeoutMinutes"]
    mock.hello = hello
    migrated = keys(2 if mode == "batches" else 1)
    mock.serve("keys", migrated)
    server = AtMostOnce([HANG_UP])
    mock.on("insert", server)
    run = run_program(env=env_for(mock.url + "?loadBalanced=true"), cwd=workdir, args=MODES[mode])

    assert all("txnNumber" in c for c in key_inserts(mock)), key_inserts(mock)
    assert run.status == 0, run
    assert not any(line.startswith(KEY_FAILED) for line in run.log), run
    expected = [k["key"] for k in migrated]
    assert_each_sent_twice_alike(key_inserts(mock), expected)
    assert server.applied == expected


def test_a_batch_cut_into_commands_sends_none_after_the_deployment_is_lost(mock, workdir):
    """The server takes three documents per command: the batch of twelve
    goes in four. The second command's primary steps down and no other turns
    up: its retry finds no server, and so does the third command, so the
    deployment is lost there and the fourth is never sent, nor counted."""
    primary(mock)
    mock.hello["maxWriteBatchSize"] = 3
    mock.serve("keys", keys(12))

    def step_down(request):
        mock.hello = dict(replica_set_hello(mock.address, primary=False), maxWriteBatchSize=3)
        return error(10107, "stepped down", RETRYABLE, codeName="NotWritablePrimary")

    mock.on("insert", {"n": 3, "ok": 1}, step_down, {"n": 3, "ok": 1})
    url = rs_url(mock, options="&serverSelectionTimeoutMS=300")
    run = run_program(env=env_for(url), cwd=workdir, args=["--batch-size", "12", "--report", "run.json"])

    assert run.status == 3, run
    assert run.log[3] == "Migrating 12 keys", run
    failed = run.log[4:-1]
    assert failed[:3] == [KEY_FAILED + "(NotWritablePrimary) stepped down"] * 3, run
    assert len(failed) == 6 and all(line.startswith(KEY_FAILED + "server selection error: ") for line in failed[3:]), run
    assert run.log[-1] == (
        "Deployment lost (no server for two operations in a row): stopped while migrating keys,"
        " 3 documents written (Keys 3)"
    ), run
    assert [len(c["documents"]) for c in key_inserts(mock)] == [3, 3]
    with open(workdir / "run.json") as f:
        report = json.load(f)
    assert report["state"] == "deployment lost"
    assert report["newCollections"][0] == {"collection": "Keys", "attempted": 9, "written": 3, "failed": 6, "unknown": 0}
