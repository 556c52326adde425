"""What the program does when the deployment fails under it: a server that
stops in the middle of the key migration (and maybe comes back), a
connection that hangs up in the middle of a read, a reply that never comes,
and a slow server. Whatever happens, the run goes on, ends within the
client's time limits, says what failed, and loses nothing it wrote."""

import re
import time

import pymongo
import pytest

from background import Background
from program import run_program
from servers import HANG_UP, FerretDB, cursor_reply, inserted_keys, keys_then_empty, unique_name
from unanswered import leave_unanswered

KEY_COUNT = 3000
ORDER_COUNT = 3
# Small limits keep a run against a stopped server short: every command
# then fails after the selection timeout.
LIMITS = "serverSelectionTimeoutMS=100&connectTimeoutMS=1000"


def old_keys():
    return [{"key": f"KEY-{i:05d}", "claims": i % 7, "bought": i % 2 == 0} for i in range(KEY_COUNT)]


def old_orders():
    return [{"user": {"discordId": f"user{i}"}, "claims": 2, "filled": {"info": []}} for i in range(ORDER_COUNT)]


def no_server_text(port):
    return (
        r"server selection error: server selection timeout, current topology: \{ Type: \w+,"
        rf" Servers: \[\{{ Addr: 127\.0\.0\.1:{port}, Type: Unknown(, [^{{}}]*)? \}}, \] \}}"
    )


def network_text(port):
    return rf"connection\(127\.0\.0\.1:{port}\[-\d+\]\) \S.*"


def failure_lines(log, prefix):
    return [line[len(prefix) :] for line in log if line.startswith(prefix)]


def assert_keys_intact(collection, expected_count):
    """Every stored document is a whole, correct new key, none twice."""
    claims = {key["key"]: key["claims"] for key in old_keys()}
    documents = list(collection.find({}))
    assert len(documents) in expected_count, f"{len(documents)} documents, expected {expected_count}"
    seen = set()
    for document in documents:
        assert list(document) == ["_id", "key", "creditsAmount", "createdAt", "updatedAt"], document
        assert document["key"] in claims and document["key"] not in seen, document
        assert document["creditsAmount"] == claims[document["key"]], document
        assert document["createdAt"] <= document["updatedAt"], document
        seen.add(document["key"])


@pytest.fixture
def own_ferretdb():
    """A FerretDB of the test's own, since the test takes it away."""
    server = FerretDB()
    try:
        server.start()
        yield server
    finally:
        server.close()


def take_away(server):
    """Stops the server at once. FerretDB told to terminate drains the
    connections it has first, which lets the run finish undisturbed."""
    server.kill()


def seed(server):
    old, new = unique_name("old"), unique_name("new")
    server.client[old].keys.insert_many(old_keys())
    server.client[old].orders.insert_many(old_orders())
    return old, new


def start_run(server, old, new, workdir, limits=LIMITS):
    url = f"{server.url}?{limits}"
    return Background(env={"MONGO_URL": url, "DATABASE_OLD": old, "DATABASE_NEW": new}, cwd=workdir)


def stored_count(server, database, collection):
    # collStats reads the count that FerretDB keeps: quick, but it may lag
    # behind the inserts a little. Counting the documents is exact but slow.
    try:
        return server.client[database].command("collStats", collection)["count"]
    except pymongo.errors.OperationFailure:
        return 0


def keys_read_ended(count):
    """How many of `count` keys are stored, one insert at a time, once their
    read has ended. The migration writes the keys as it reads them, and
    FerretDB sends 101 documents with the find and 250 with each getMore:
    the last batch is fetched once every key before it went in."""
    before_last = 101 + 250 * ((count - 102) // 250)
    return before_last + 1


def pause_at_inserts(server, new, count, background):
    """Leaves the program frozen with at least `count` keys inserted and
    some still to go. It runs in steps and is frozen for every count, so
    nothing goes in between a count and what the test does on it; each step
    is sized from the pace of the last one to cover half of what is left."""
    step, inserted, ran = 0.002, 0, 0.0
    while True:
        background.pause()
        assert background.running(), f"the run ended early:\n{background.stderr_so_far()}"
        before, inserted = inserted, server.client[new].Keys.count_documents({})
        if inserted >= count:
            break
        if inserted > before and ran > 0:
            pace = (inserted - before) / ran
            step = min(0.05, max(0.0002, (count - inserted) / pace / 2))
        else:  # still starting up, or reading the keys
            step = min(0.05, step * 2)
        background.resume()
        resumed = time.monotonic()
        time.sleep(step)
        ran = time.monotonic() - resumed
    assert inserted < KEY_COUNT, "every key went in before the server could be taken away"
    return inserted


def test_server_back_on_the_same_port_takes_the_inserts_again(own_ferretdb, workdir):
    # The server goes with keys still to insert, once their read has ended
    # (a restart takes the cursor with it), and the program runs on while it
    # restarts. The selection timeout is longer than a restart may take
    # (start() gives up after 30 s), so the inserts wait for the server
    # however long it takes, and only one caught on its broken connection
    # may fail.
    old, new = seed(own_ferretdb)
    limits = "serverSelectionTimeoutMS=60000&connectTimeoutMS=1000"
    background = start_run(own_ferretdb, old, new, workdir, limits=limits)
    try:
        pause_at_inserts(own_ferretdb, new, keys_read_ended(KEY_COUNT), background)
        take_away(own_ferretdb)
    finally:
        background.resume()
    own_ferretdb.start()
    run = background.wait(timeout=120)

    assert run.status in (0, 1), run
    assert run.stdout == "" and run.report == [], run
    port = own_ferretdb.port
    failures = failure_lines(run.log, "Failed to migrate key, error: ")
    assert len(failures) <= 1, failures
    for text in failures:
        assert re.fullmatch(network_text(port), text), text
    assert run.status == (1 if failures else 0), run
    assert run.log[3] == f"Migrating {KEY_COUNT} keys", run
    rest = run.log[4 + len(failures) :]
    assert rest[0] == f"Migrating {ORDER_COUNT} orders", run
    assert sorted(rest[1:]) == [f"Refunding 2 credits for user{i}" for i in range(ORDER_COUNT)], run
    stored = KEY_COUNT - len(failures)
    assert_keys_intact(own_ferretdb.client[new].Keys, (stored, stored + 1))
    for name in ("Order", "Customer", "Bank"):
        assert own_ferretdb.client[new][name].estimated_document_count() == ORDER_COUNT, name


# Against the scripted server: batches, hang-ups and slow replies on cue.

KEYS_NS = "old.keys"
FIRST_BATCH = [{"key": f"first{i}", "claims": i} for i in range(3)]
SECOND_BATCH = [{"key": f"second{i}", "claims": i} for i in range(3)]


def env_for(server, options=""):
    return {"MONGO_URL": server.url + options, "DATABASE_OLD": "old", "DATABASE_NEW": "new"}


def test_hang_up_on_a_get_more_keeps_the_first_batch(mock, workdir):
    mock.on("find", keys_then_empty(cursor_reply(KEYS_NS, FIRST_BATCH, cursor_id=42)))
    mock.on("getMore", HANG_UP)
    run = run_program(env=env_for(mock), cwd=workdir, timeout=60)

    assert run.status == 3, run  # a failed read
    assert run.log[3].startswith("Failed to read keys, error: "), run
    assert re.fullmatch(network_text(mock.port), run.log[3][len("Failed to read keys, error: ") :]), run
    assert run.log[4:] == ["Migrating 3 keys", "Migrating 0 orders"], run
    assert inserted_keys(mock) == [key["key"] for key in FIRST_BATCH]
    # The cursor the server still holds is ended.
    kills = mock.commands("killCursors")
    assert [(k["killCursors"], list(k["cursors"])) for k in kills] == [("keys", [42])], kills


@pytest.mark.parametrize(
    "hang_ups,status,read_failed",
    [(1, 0, False), (2, 3, True)],
    ids=["once: the read is retried", "twice: the read fails"],
)
def test_hang_up_on_the_find(hang_ups, status, read_failed, mock, workdir):
    mock.on("find", keys_then_empty(*([HANG_UP] * hang_ups), cursor_reply(KEYS_NS, FIRST_BATCH)))
    run = run_program(env=env_for(mock), cwd=workdir, timeout=60)

    assert run.status == status, run
    finds = [doc for doc in mock.commands("find") if doc["find"] == "keys"]
    # The driver retries a read once on a new connection, never more.
    assert len(finds) == 2, finds
    if read_failed:
        prefix = "Failed to read keys, error: "
        assert run.log[3].startswith(prefix) and re.fullmatch(network_text(mock.port), run.log[3][len(prefix) :]), run
        assert run.log[4:] == ["Migrating 0 keys", "Migrating 0 orders"], run
        assert inserted_keys(mock) == []
    else:
        assert run.log[3:] == ["Migrating 3 keys", "Migrating 0 orders"], run
        assert inserted_keys(mock) == [key["key"] for key in FIRST_BATCH]


def test_reply_that_never_comes_fails_that_insert_only(mock, workdir):
    mock.on("find", keys_then_empty(cursor_reply(KEYS_NS, FIRST_BATCH)))
    leave_unanswered(mock, "insert", nth=2)
    run = run_program(env=env_for(mock, "?socketTimeoutMS=500"), cwd=workdir, timeout=60)

    assert run.status == 1, run
    prefix = "Failed to migrate key, error: "
    assert run.log[3] == "Migrating 3 keys", run
    assert run.log[4].startswith(prefix), run
    assert re.fullmatch(network_text(mock.port), run.log[4][len(prefix) :]), run
    assert run.log[5:] == ["Migrating 0 orders"], run
    # The run did not wait for the silent reply, and went on past it.
    assert inserted_keys(mock) == [key["key"] for key in FIRST_BATCH]
    assert run.elapsed < 10, f"took {run.elapsed:.1f} s"


# The part of a network failure that says what failed names the step that
# failed: here the reply never arrives, so reading its header is the step,
# although the driver words every failed command as a failed send.
STEP_CASES = [
    ("getMore answered by a hang-up", "keys", {"getMore": HANG_UP}, None, ""),
    ("find answered by a hang-up", "keys", {"find": HANG_UP}, None, ""),
    ("insert left unanswered", "key", {}, "insert", "?socketTimeoutMS=500"),
]


@pytest.mark.parametrize("name,line,script,silent,options", STEP_CASES, ids=[case[0] for case in STEP_CASES])
def test_network_failure_names_the_failed_step(name, line, script, silent, options, mock, workdir):
    mock.on("find", keys_then_empty(cursor_reply(KEYS_NS, FIRST_BATCH, cursor_id=42 if "getMore" in script else 0)))
    for command, reply in script.items():
        mock.on(command, reply)
    if silent:
        leave_unanswered(mock, silent)
    run = run_program(env=env_for(mock, options), cwd=workdir, timeout=60)

    prefix = "Failed to read keys, error: " if line == "keys" else "Failed to migrate key, error: "
    failures = failure_lines(run.log, prefix)
    assert failures, run
    step = rf"connection\(127\.0\.0\.1:{mock.port}\[-\d+\]\) incomplete read of message header: .*"
    assert re.fullmatch(step, failures[0]), failures[0]


def test_slow_server_still_gets_everything(mock, workdir):
    orders = [{"user": {"discordId": "u1"}, "claims": 3, "filled": {"info": [{"nitroType": "A"}]}}]
    mock.serve("keys", FIRST_BATCH, SECOND_BATCH, cursor_id=7)
    mock.serve("orders", orders)
    # Every request, handshakes included, is answered after a delay.
    delayed = mock.after(lambda request: time.sleep(0.2))
    for command in ("hello", "ismaster", "ping", "find", "getMore", "insert", "killCursors"):
        mock.on(command, delayed)
    run = run_program(env=env_for(mock), cwd=workdir, timeout=60)

    assert run.status == 0, run
    assert run.log[3:] == ["Migrating 6 keys", "Migrating 1 orders", "Refunding 2 credits for u1"], run
    assert inserted_keys(mock) == [key["key"] for key in FIRST_BATCH + SECOND_BATCH]
    written = sorted(doc["insert"] for doc in mock.commands("insert"))
    assert written == ["Bank", "Customer", "Keys", "Keys", "Keys", "Keys", "Keys", "Keys", "Order"], written
    assert mock.commands("killCursors") == []
