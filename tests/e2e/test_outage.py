"""A deployment that goes away in the middle of the key migration, against
FerretDB: the operation that finds no server waits the whole selection
timeout, and so does the next; only after two such misses in a row does
the deployment count as lost, and every later operation fails at once.
While it is lost the program looks for its return every half second, so a
server back on the same port takes the inserts again."""

import re
import time

from background import Background, wait_until
from servers import unique_name
from test_faults import failure_lines, network_text, no_server_text, own_ferretdb, stored_count, take_away  # noqa: F401

# Long enough for FerretDB to start again within one timeout, where the
# test needs that; short elsewhere, since the runs wait it out twice.
LONG_ENOUGH_TO_RESTART_MS = 3000
SHORT_MS = 1500
KEY_PREFIX = "Failed to migrate key, error: "
NO_SERVER = "Failed to migrate key, error: server selection error: "
BATCH = 100


def seed(server, count):
    old, new = unique_name("old"), unique_name("new")
    server.client[old].keys.insert_many([{"key": f"KEY-{i:05d}", "claims": 1} for i in range(count)], ordered=False)
    server.client[old].orders.insert_one({"user": {"discordId": "u1"}, "claims": 2, "filled": {"info": []}})
    return old, new


def start_run(server, old, new, workdir, selection_ms, args=()):
    limits = f"serverSelectionTimeoutMS={selection_ms}&connectTimeoutMS=1000"
    env = {"MONGO_URL": f"{server.url}?{limits}", "DATABASE_OLD": old, "DATABASE_NEW": new}
    return Background(env=env, cwd=workdir, args=args)


def kill_after(server, new, background, inserted):
    """Takes the server away with the program frozen after at least
    `inserted` keys, so that it is gone before the next insert."""
    wait_until(lambda: stored_count(server, new, "Keys") >= inserted, timeout=30, what=f"{inserted} inserted keys")
    background.pause()
    try:
        before = server.client[new].Keys.count_documents({})
        take_away(server)
    finally:
        background.resume()
    return before


def logged(background, text, at_least):
    def seen():
        assert background.running(), background.stderr_so_far()
        return background.stderr_so_far().count(text) >= at_least

    return seen


def assert_failure_texts(failures, port, in_flight=1):
    # The insert in flight when the server went (`in_flight` documents) may
    # fail on its connection.
    for i, text in enumerate(failures):
        allowed = [no_server_text(port)] + ([network_text(port)] if i < in_flight else [])
        assert any(re.fullmatch(pattern, text) for pattern in allowed), text


def assert_rest_of_run_went_through(run, server, new, count, failures, in_flight=1):
    assert run.log[-2:] == ["Migrating 1 orders", "Refunding 2 credits for u1"], run.log[-3:]
    stored = server.client[new].Keys.count_documents({})
    # The insert in flight may have been stored although its reply was lost.
    assert count - len(failures) <= stored <= count - len(failures) + in_flight, (stored, len(failures))
    assert server.client[new].Order.count_documents({}) == 1


def test_an_outage_shorter_than_two_timeouts_costs_a_few_keys(own_ferretdb, workdir):
    count = 3000
    old, new = seed(own_ferretdb, count)
    background = start_run(own_ferretdb, old, new, workdir, LONG_ENOUGH_TO_RESTART_MS)
    kill_after(own_ferretdb, new, background, 500)
    # The first miss is logged after one whole timeout (the key's own, or
    # its look-up's when its reply was lost); the next insert is then
    # waiting out the second, and the server comes back meanwhile.
    wait_until(logged(background, KEY_PREFIX, 1), timeout=30, what="the first key that met the outage")
    own_ferretdb.start()
    run = background.wait(timeout=90)

    assert run.status == 1, run
    failures = failure_lines(run.log, KEY_PREFIX)
    assert 1 <= len(failures) <= 2, failures
    assert_failure_texts(failures, own_ferretdb.port)
    assert_rest_of_run_went_through(run, own_ferretdb, new, count, failures)


def test_a_lost_deployment_is_taken_again_once_it_is_back(own_ferretdb, workdir):
    # Enough keys left that failing at once cannot use them all up before
    # the test freezes the program, nor before the program sees the server
    # again; in batches, so that the rest goes in quickly.
    count = 20_000
    old, new = seed(own_ferretdb, count)
    background = start_run(own_ferretdb, old, new, workdir, SHORT_MS, args=("--batch-size", str(BATCH)))
    before = kill_after(own_ferretdb, new, background, 500)
    # The second miss in a row counts the deployment as lost before its
    # batch is logged: a line past the first batch's shows it. Failing at
    # once is quick, so the program waits frozen while the server starts
    # again.
    wait_until(logged(background, NO_SERVER, BATCH + 1), timeout=30, what="two batches that found no server")
    background.pause()
    try:
        failed_while_gone = background.stderr_so_far().count(KEY_PREFIX)
        own_ferretdb.start()
    finally:
        background.resume()
    back = time.monotonic()
    run = background.wait(timeout=90)

    assert run.status == 1, run
    failures = failure_lines(run.log, KEY_PREFIX)
    assert_failure_texts(failures, own_ferretdb.port, in_flight=BATCH)
    assert_rest_of_run_went_through(run, own_ferretdb, new, count, failures, in_flight=BATCH)
    assert own_ferretdb.client[new].Keys.count_documents({}) > before, "nothing was written after the return"
    print(
        f"lost and back: {len(failures)} of {count - before} keys failed,"
        f" {len(failures) - failed_while_gone} after the server was back; the run ended"
        f" {time.monotonic() - back:.1f} s after that"
    )


def test_a_deployment_gone_for_good_ends_the_run_after_two_timeouts(own_ferretdb, workdir):
    count = 3000
    old, new = seed(own_ferretdb, count)
    background = start_run(own_ferretdb, old, new, workdir, SHORT_MS)
    before = kill_after(own_ferretdb, new, background, 500)
    gone = time.monotonic()
    run = background.wait(timeout=90)

    assert run.status == 1, run
    failures = failure_lines(run.log, KEY_PREFIX)
    assert len(failures) in (count - before, count - before - 1), (len(failures), before)
    assert_failure_texts(failures, own_ferretdb.port)
    assert run.log[-2].startswith("Failed to read orders, error: server selection error: "), run.log[-2:]
    assert run.log[-1] == "Migrating 0 orders", run.log[-2:]
    print(f"gone for good: {len(failures)} keys failed, the run ended {time.monotonic() - gone:.1f} s after")
