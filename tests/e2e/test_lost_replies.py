"""Inserts whose reply is lost after the server carried them out, against
FerretDB standalone and as a replica set, one insert per document and in
batches: a relay passes chosen insert commands on and hangs up before their
reply. The program finds each document of such a command by its own _id:
every document is stored once, none is logged as failed, and the report
counts what the server holds. On a standalone server nothing is sent again
(the look-up is a read); a replica set retries the command, which FerretDB,
keeping no record of transaction numbers, answers with a duplicate key on
the documents' own _id. When the look-up's reply is lost too, nothing can
tell: those documents are of unknown outcome, never failed."""

import os
import sys
from collections import Counter

import pytest

from program import run_program
from recording_link import RecordingLink
from servers import unique_name
from test_run_report import OWN_LINES, read_report

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools"))
import sample_data  # noqa: E402

NEW_COLLECTIONS = ("Keys", "Customer", "Order", "Bank")


class FirstAttempts:
    """Picks the nth first attempt of an insert into each named collection
    (a retry repeats its command's first _id, and goes through)."""

    def __init__(self, picks):
        self.picks = picks  # collection -> the ordinals whose reply is lost
        self.seen = set()
        self.count = Counter()
        self.ids = set()  # of the documents of the commands picked

    def __call__(self, command):
        if "insert" not in command or not command.get("documents"):
            return False
        first_id = command["documents"][0]["_id"]
        if first_id in self.seen:
            return False
        self.seen.add(first_id)
        collection = command["insert"]
        self.count[collection] += 1
        picked = self.count[collection] in self.picks.get(collection, ())
        if picked:
            self.ids.update(d["_id"] for d in command["documents"])
        return picked


# Which first attempts lose their reply: the second command of keys and
# the first of customers.
PICKS = {"Keys": (2,), "Customer": (1,)}
UNKNOWN = " (outcome unknown: it may be stored)"
MODES = {"single": (), "batched": ("--batch-size", "4")}
DEPLOYMENTS = {"standalone": "", "replica set": "?directConnection=true"}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("deployment", DEPLOYMENTS)
def test_a_lost_reply_is_settled_by_what_the_server_stored(deployment, mode, ferretdb, replica_set, workdir):
    server = ferretdb if deployment == "standalone" else replica_set
    old, new = unique_name("old"), unique_name("new")
    sample_data.seed(server.client[old], key_count=30, order_count=40, user_count=6, undecodable=0)
    picked = FirstAttempts(PICKS)
    with RecordingLink(server.port, drop_reply=picked) as link:
        env = {
            "MONGO_URL": f"mongodb://{link.address}/{DEPLOYMENTS[deployment]}",
            "DATABASE_OLD": old,
            "DATABASE_NEW": new,
        }
        run = run_program(env=env, cwd=workdir, args=("--report", "run.json", *MODES[mode]))
        inserts = link.commands("insert")
        reads = [c for c in link.commands("find") if c["$db"] == new]
        dropped = link.dropped

    assert run.status == 0, run
    assert [line for line in run.log if not line.startswith(OWN_LINES)] == [], run
    assert dropped == 2, dropped
    database = server.client[new]
    report = read_report(workdir / "run.json")
    for entry in report["newCollections"]:
        stored = list(database[entry["collection"]].find({}, {"_id": 1}))
        assert (entry["written"], entry["failed"]) == (len(stored), 0), entry
        # Every document the program sent is stored, and once.
        sent = {d["_id"] for c in inserts if c["insert"] == entry["collection"] for d in c["documents"]}
        assert sorted(d["_id"] for d in stored) == sorted(sent), entry["collection"]
    assert report["failures"] == []
    # One look-up per lost reply, of that command's documents, on the
    # primary, whatever was retried.
    assert len(reads) == dropped, reads
    for read in reads:
        assert dict(read["projection"]) == {"_id": 1}
    # A standalone server is sent each document once; a replica set is sent
    # the commands whose reply was lost once more.
    sent_twice = {i for i, n in Counter(d["_id"] for c in inserts for d in c["documents"]).items() if n > 1}
    assert sent_twice == (set() if deployment == "standalone" else picked.ids), deployment


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("deployment", DEPLOYMENTS)
def test_a_lost_reply_that_no_look_up_settles_is_of_unknown_outcome(deployment, mode, ferretdb, replica_set, workdir):
    server = ferretdb if deployment == "standalone" else replica_set
    old, new = unique_name("old"), unique_name("new")
    sample_data.seed(server.client[old], key_count=12, order_count=10, user_count=3, undecodable=0)
    picked = FirstAttempts(PICKS)

    def lost(command):
        # The look-ups of the new collections lose their replies as well.
        return ("find" in command and command["$db"] == new) or picked(command)

    with RecordingLink(server.port, drop_reply=lost) as link:
        env = {
            "MONGO_URL": f"mongodb://{link.address}/{DEPLOYMENTS[deployment]}",
            "DATABASE_OLD": old,
            "DATABASE_NEW": new,
        }
        run = run_program(env=env, cwd=workdir, args=("--report", "run.json", *MODES[mode]))

    assert run.status == 1, run
    failed = [line for line in run.log if not line.startswith(OWN_LINES)]
    assert failed and all(line.endswith(UNKNOWN) for line in failed), run
    report = read_report(workdir / "run.json")
    assert [f["line"] for f in report["failures"]] == failed
    assert all(f["outcome"] == "unknown" for f in report["failures"]), report["failures"]
    database = server.client[new]
    for entry in report["newCollections"]:
        stored = {d["_id"] for d in database[entry["collection"]].find({}, {"_id": 1})}
        unknown = {f["_id"]["$oid"] for f in report["failures"] if f["collection"] == entry["collection"]}
        assert entry["failed"] == 0 and entry["unknown"] == len(unknown), entry
        assert entry["written"] <= len(stored) <= entry["written"] + entry["unknown"], entry
        # What is stored beyond the written is among the documents named.
        assert len({str(i) for i in stored} - unknown) == entry["written"], entry
    assert {f["_id"]["$oid"] for f in report["failures"]} == {str(i) for i in picked.ids}
