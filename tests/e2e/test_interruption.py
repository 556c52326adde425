"""SIGINT, SIGTERM and SIGHUP during a run, against the scripted server: the
operation in flight finishes, one line says where the run stopped and how
many documents it had attempted there (exactly as many as the server got),
and the exit status is 128 + the signal number. A second signal ends the
run at once, and so does a signal before the migrations start."""

import collections
import datetime
import fcntl
import json
import os
import select
import signal
import struct
import subprocess
import termios
import threading
import time

import pytest

from background import Background, stopped, wait_until
from program import BINARY, program_env, with_default_signals
from terminal import Screen
from servers import cursor_reply
from unanswered import leave_unanswered

SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]


def env_for(server):
    return {"MONGO_URL": server.url, "DATABASE_OLD": "old", "DATABASE_NEW": "new"}


def inserts(mock):
    """The collection of every insert the server got, in order."""
    return [doc["insert"] for doc in mock.commands("insert")]


def slow_inserts(mock, seconds=0.02):
    """Inserts that take a while, so that a signal meets one in flight."""

    mock.on("insert", mock.after(lambda request: time.sleep(seconds)))


def start(mock, workdir):
    return Background(env=env_for(mock), cwd=workdir)


def wait_for_inserts(mock, count, background):
    def reached():
        assert background.running(), f"the run ended early:\n{background.stderr_so_far()}"
        return len(inserts(mock)) >= count

    wait_until(reached, timeout=30, what=f"{count} inserts")


WATCHED_MASK = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1)) | (1 << (signal.SIGHUP - 1))


def threads_not_blocking_the_signals(pid):
    """The program's threads that would run a handler for the three signals.
    A thread waiting in sigwait() shows them unblocked while it waits."""
    open_threads = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as status:
                fields = dict(line.split(":\t", 1) for line in status if ":\t" in line)
        except FileNotFoundError:  # a thread that ended meanwhile
            continue
        if int(fields["SigBlk"], 16) & WATCHED_MASK != WATCHED_MASK:
            open_threads.append(task)
    return open_threads


def signal_taken(pid, sig):
    """Whether the program has taken `sig` and waits for the next signal:
    it is no longer pending, and the thread that takes signals is back in
    sigwait(). The kernel takes a signal and restores the waiting thread's
    mask in one step, so a thread seen waiting after that has passed the
    point where it notes the signal."""
    with open(f"/proc/{pid}/status") as status:
        fields = dict(line.split(":\t", 1) for line in status if ":\t" in line)
    if int(fields["ShdPnd"], 16) & (1 << (sig - 1)):
        return False
    return len(threads_not_blocking_the_signals(pid)) == 1


def send_and_wait_until_taken(background, sig):
    os.kill(background.process.pid, sig)

    def taken():
        assert background.running(), f"the run ended at the signal:\n{background.stderr_so_far()}"
        return signal_taken(background.process.pid, sig)

    wait_until(taken, timeout=10, what=f"{sig.name} taken")


def assert_interrupted(run, sig, line):
    assert run.status == 128 + sig, run
    assert run.stdout == "" and run.report == [], run
    assert run.log[-1] == line, run
    assert sum(text.startswith("Interrupted") for text in run.log) == 1, run


@pytest.mark.parametrize("sig", SIGNALS, ids=[s.name for s in SIGNALS])
def test_signal_during_the_key_inserts(sig, mock, workdir):
    keys = [{"key": f"key{i:03d}", "claims": i} for i in range(300)]
    mock.serve("keys", keys)
    slow_inserts(mock)
    background = start(mock, workdir)
    wait_for_inserts(mock, 5, background)
    # The driver's threads, started by now, never see the signals: only the
    # one thread that waits for them does.
    assert len(threads_not_blocking_the_signals(background.process.pid)) == 1
    os.kill(background.process.pid, sig)
    run = background.wait(timeout=30)

    attempted = len(inserts(mock))
    assert 5 <= attempted < len(keys)
    assert inserts(mock) == ["Keys"] * attempted
    assert_interrupted(run, sig, f"Interrupted by {sig.name} while writing Keys: {attempted} documents attempted")
    assert run.log[3:-1] == [f"Migrating {len(keys)} keys"], run
    # Nothing of the orders was touched.
    assert [doc for doc in mock.commands("find") if doc["find"] == "orders"] == []


def test_signal_during_batched_inserts_stops_after_the_batch_in_flight(mock, workdir):
    """In batches, the batch in flight finishes and is logged: every document
    the server got was attempted, whole batches only."""
    keys = [{"key": f"key{i:03d}", "claims": i} for i in range(300)]
    # Read in two batches: the first one's records are handed on before the
    # opening line, and the signal comes after it.
    mock.serve("keys", keys[:100], keys[100:])
    slow_inserts(mock, seconds=0.05)
    background = Background(env=env_for(mock), cwd=workdir, args=["--batch-size", "7", "--report", "run.json"])
    wait_for_inserts(mock, 100 // 7 + 2, background)
    os.kill(background.process.pid, signal.SIGTERM)
    run = background.wait(timeout=30)

    sent = [len(doc["documents"]) for doc in mock.commands("insert")]
    assert sent and set(sent) == {7}, sent
    attempted = sum(sent)
    assert 100 < attempted < len(keys)
    assert_interrupted(
        run, signal.SIGTERM, f"Interrupted by SIGTERM while writing Keys: {attempted} documents attempted"
    )
    # The phase counts every record handed on, those of the first batch too;
    # the last one sent is counted once its hand-over returns.
    with open(workdir / "run.json") as f:
        phase = json.load(f)["phase"]
    assert (phase["name"], phase["total"]) == ("migrating keys", len(keys)), phase
    assert attempted - 1 <= phase["done"] <= attempted, phase


# Starts the program with SIGINT ignored, as a shell without job control
# starts a background job.
IGNORING_SIGINT = [
    "/usr/bin/python3",
    "-S",
    "-c",
    "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_IGN); os.execv(sys.argv[1], sys.argv[1:])",
]


@pytest.mark.parametrize(
    "prefix, ignored",
    [
        pytest.param(["nohup"], signal.SIGHUP, id="nohup: SIGHUP"),
        pytest.param(IGNORING_SIGINT, signal.SIGINT, id="background job: SIGINT"),
    ],
)
def test_a_signal_ignored_at_start_stays_ignored(prefix, ignored, mock, workdir):
    """A dropped SSH session sends SIGHUP to a run started with nohup: the
    run goes on. The ignored signal is sent first and is the lower number, so
    a run that took it would stop as it says, or end at once at the SIGTERM."""
    keys = [{"key": f"key{i:03d}", "claims": i} for i in range(300)]
    mock.serve("keys", keys)
    slow_inserts(mock)
    background = Background(env=env_for(mock), cwd=workdir, prefix=prefix)
    wait_for_inserts(mock, 5, background)
    os.kill(background.process.pid, ignored)
    os.kill(background.process.pid, signal.SIGTERM)
    run = background.wait(timeout=30)

    attempted = len(inserts(mock))
    assert attempted < len(keys)
    assert_interrupted(
        run, signal.SIGTERM, f"Interrupted by SIGTERM while writing Keys: {attempted} documents attempted"
    )


class TerminalOutput:
    """What a program writes to the pseudo-terminal `master`, read as it comes."""

    def __init__(self, master):
        self.master = master
        self.data = b""

    def read_until(self, done, timeout=30):
        """Reads until done() holds or the program's end of the terminal is
        gone (done=lambda: False reads everything)."""
        deadline = time.monotonic() + timeout
        while not done():
            assert time.monotonic() < deadline, self.data
            ready, _, _ = select.select([self.master], [], [], 1)
            if ready:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:  # EIO: the program's end of the terminal is gone
                    return
                if not chunk:
                    return
                self.data += chunk


def test_ctrl_c_on_the_terminal(mock, workdir):
    """An operator's Ctrl-C: the terminal sends SIGINT to the program, which
    runs in the foreground with the terminal as its standard error."""
    mock.serve("keys", [{"key": f"key{i:03d}", "claims": i} for i in range(300)])
    slow_inserts(mock)
    master, slave = os.openpty()
    # setsid -c makes the terminal the controlling one of a new session.
    process = subprocess.Popen(
        with_default_signals(["setsid", "-c", BINARY]),
        cwd=workdir,
        env=program_env(workdir, env_for(mock), datetime.timedelta(0)),
        stdin=slave,
        stdout=slave,
        stderr=slave,
    )
    os.close(slave)
    try:
        wait_until(lambda: len(inserts(mock)) >= 5, timeout=30, what="5 inserts")
        os.write(master, b"\x03")
        status = process.wait(timeout=30)
        output = TerminalOutput(master)
        output.read_until(lambda: False)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        os.close(master)

    assert status == 128 + signal.SIGINT
    lines = output.data.decode(errors="replace").replace("\r\n", "\n").split("\n")
    attempted = len(inserts(mock))
    line = f"Interrupted by SIGINT while writing Keys: {attempted} documents attempted"
    # The terminal may echo "^C" in front of the line's time stamp. The
    # closing summary follows, with the figures up to the interruption.
    at = next(i for i, text in enumerate(lines) if text.endswith(" " + line))
    summary = lines[at + 1 :]
    assert summary[0] == "Summary:", lines
    assert f"  Keys: {attempted} inserted, 0 failed" in summary, lines
    assert summary[-2:] == ["  exit status 130: interrupted by SIGINT; see the log above", ""], lines


def test_signal_during_the_order_migration_counts_every_collection(mock, workdir):
    orders = [{"user": {"discordId": f"user{i}"}, "claims": 1, "filled": {"info": []}} for i in range(100)]
    mock.serve("orders", orders)
    slow_inserts(mock)
    background = start(mock, workdir)
    wait_for_inserts(mock, 7, background)
    os.kill(background.process.pid, signal.SIGINT)
    run = background.wait(timeout=30)

    sent = inserts(mock)
    counts = collections.Counter(sent)
    assert set(counts) == {"Customer", "Order"} and len(sent) < 2 * len(orders), sent
    last = sent[-1]
    other = "Order" if last == "Customer" else "Customer"
    assert_interrupted(
        run,
        signal.SIGINT,
        f"Interrupted by SIGINT while writing {last}: {counts[last]} documents attempted"
        f" (also attempted: {other} {counts[other]})",
    )
    assert "Bank" not in counts and not any(text.startswith("Refunding") for text in run.log), run


# A fetch held by the server until the signal is taken: the keys' getMore,
# or the orders' once the keys went in. The records of the batch before it
# are written by then; the opening line of the collection never comes, as
# its read never ended.
FETCH_KEYS = [{"key": "k1", "claims": 1}, {"key": "k2", "claims": 2}]
FETCH_CASES = [
    (
        "keys",
        [],
        [],
        "Interrupted by SIGTERM while reading keys: 3 documents read (also attempted: Keys 3)",
        ["Keys"] * 3,
    ),
    (
        "orders",
        FETCH_KEYS,
        ["Migrating 2 keys"],
        "Interrupted by SIGTERM while reading orders: 3 documents read (also attempted: Keys 2, Customer 3, Order 3)",
        ["Keys"] * 2 + ["Customer", "Order"] * 3,
    ),
]


@pytest.mark.parametrize("collection,keys,lines,line,sent", FETCH_CASES, ids=[c[0] for c in FETCH_CASES])
def test_signal_during_a_fetch_stops_the_read_before_its_batch(collection, keys, lines, line, sent, mock, workdir):
    first = {
        "keys": [{"key": f"first{i}", "claims": i} for i in range(3)],
        "orders": [{"user": {"discordId": f"u{i}"}, "claims": 1} for i in range(3)],
    }[collection]
    asked, release = threading.Event(), threading.Event()

    def get_more(request):
        asked.set()
        with mock.answering_others():
            release.wait(timeout=30)
        return cursor_reply(f"old.{collection}", [first[0]], first=False)

    def find(request):
        if request.doc["find"] == collection:
            return cursor_reply(f"old.{collection}", first, cursor_id=42)
        return cursor_reply(f"old.{request.doc['find']}", keys)

    mock.on("find", find)
    mock.on("getMore", get_more)
    background = Background(env=env_for(mock), cwd=workdir, args=["--report", "run.json"])
    try:
        assert asked.wait(timeout=30), background.stderr_so_far()
        # The read runs ahead of the writes: the batch before the held one
        # goes in meanwhile.
        wait_for_inserts(mock, len(sent), background)
        send_and_wait_until_taken(background, signal.SIGTERM)
    finally:
        release.set()
    run = background.wait(timeout=30)

    assert run.status == 128 + signal.SIGTERM and run.stdout == "", run
    assert run.log[-1] == line and sum(text.startswith("Interrupted") for text in run.log) == 1, run
    assert run.log[3:-1] == lines, run
    # The server got what the line and the report count, and no more.
    assert inserts(mock) == sent
    with open(workdir / "run.json") as f:
        report = json.load(f)
    assert report["interruption"] == line
    counted = {c["collection"]: (c["attempted"], c["written"]) for c in report["newCollections"] if c["attempted"]}
    assert counted == {name: (sent.count(name), sent.count(name)) for name in set(sent)}, report
    read = {c["collection"]: c["fetched"] for c in report["oldCollections"]}
    assert read[collection] == 3, report
    # Its read had not ended: the phase counts the documents read, of no
    # known total.
    assert report["phase"] == {"name": f"reading {collection}", "done": 3, "total": None}, report


def test_signal_while_the_bank_records_go_in(mock, workdir):
    """The bank record in flight is written and counted; no later one is
    sent."""
    mock.serve("orders", [{"user": {"discordId": f"u{i}"}, "claims": 2} for i in range(3)])
    asked, release = threading.Event(), threading.Event()

    def hold(request):
        asked.set()
        release.wait(timeout=30)

    mock.on("insert", mock.after(hold), collection="Bank")
    background = start(mock, workdir)
    try:
        assert asked.wait(timeout=30), background.stderr_so_far()
        send_and_wait_until_taken(background, signal.SIGINT)
    finally:
        release.set()
    run = background.wait(timeout=30)

    assert_interrupted(
        run,
        signal.SIGINT,
        "Interrupted by SIGINT while writing Bank: 1 documents attempted (also attempted: Customer 3, Order 3)",
    )
    assert run.log[3:-1] == ["Migrating 0 keys", "Migrating 3 orders", "Refunding 2 credits for u0"], run
    assert inserts(mock) == ["Customer", "Order"] * 3 + ["Bank"]


def test_second_signal_ends_the_run_at_once(mock, workdir):
    mock.serve("keys", [{"key": "key1", "claims": 1}, {"key": "key2", "claims": 2}])
    leave_unanswered(mock, "insert")  # the insert in flight never ends
    background = start(mock, workdir)
    wait_for_inserts(mock, 1, background)
    # The first signal waits for the insert in flight, which never ends.
    send_and_wait_until_taken(background, signal.SIGINT)
    os.kill(background.process.pid, signal.SIGTERM)
    run = background.wait(timeout=10)

    assert run.status == 128 + signal.SIGTERM, run
    assert run.log[3:] == ["Migrating 2 keys", "Stopped at once by SIGTERM, a second signal"], run
    assert inserts(mock) == ["Keys"]


def test_ctrl_c_is_acknowledged_and_a_second_one_takes_the_status_line_off(mock, workdir):
    """At a stall the first Ctrl-C shows on the status line at once; the
    second ends the run, and the line is gone from the screen."""
    mock.serve("keys", [{"key": "key1", "claims": 1}, {"key": "key2", "claims": 2}])
    leave_unanswered(mock, "insert")  # the insert in flight never ends
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 120, 0, 0))
    # setsid -c makes the terminal the controlling one of a new session.
    process = subprocess.Popen(
        with_default_signals(["setsid", "-c", BINARY]),
        cwd=workdir,
        env=program_env(workdir, env_for(mock), datetime.timedelta(0)),
        stdin=slave,
        stdout=slave,
        stderr=slave,
    )
    os.close(slave)
    output = TerminalOutput(master)
    acknowledged = b"\rstopping after the operation in flight; Ctrl-C again to stop at once; migrating keys 0/2 (0%)"

    try:
        output.read_until(lambda: b"migrating keys" in output.data)
        wait_until(lambda: len(inserts(mock)) >= 1, timeout=30, what="the insert in flight")
        os.write(master, b"\x03")
        output.read_until(lambda: acknowledged in output.data)
        os.write(master, b"\x03")
        output.read_until(lambda: False)
        status = process.wait(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        os.close(master)

    assert status == 128 + signal.SIGINT
    screen = Screen()
    # The terminal echoes each Ctrl-C as "^C".
    screen.feed(output.data.decode(errors="replace").replace("^C", "").replace("\r\n", "\n"))
    lines = screen.text_lines
    assert lines[-1].endswith(" Stopped at once by SIGINT, a second signal"), lines
    assert not any("migrating keys" in line or "stopping" in line for line in lines), lines


def test_a_second_signal_while_the_runs_end_is_held_by_the_terminal_ends_as_its_report_says(mock, workdir):
    """The run's final report is written (the test pause stops the process
    in its write), then its summary meets a terminal held by Ctrl-S, and a
    second signal ends the process meanwhile: with the status that report
    records, the run's own."""
    mock.serve("keys", [{"key": f"key{i}", "claims": 1} for i in range(3)])
    release = threading.Event()
    mock.on("insert", mock.default_reply, mock.after(lambda request: release.wait(timeout=30)))
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 120, 0, 0))
    env = dict(env_for(mock), CREDIT_MIGRATE_TEST_PAUSE="final report")
    process = subprocess.Popen(
        with_default_signals(["setsid", "-c", BINARY, "--report", "run.json"]),
        cwd=workdir,
        env=program_env(workdir, env, datetime.timedelta(0)),
        stdin=slave,
        stdout=slave,
        stderr=slave,
    )
    os.close(slave)
    output = TerminalOutput(master)
    try:
        wait_until(lambda: len(inserts(mock)) >= 2 or process.poll() is not None, timeout=30, what="the held insert")
        os.kill(process.pid, signal.SIGTERM)
        wait_until(lambda: signal_taken(process.pid, signal.SIGTERM), timeout=10, what="SIGTERM taken")
        release.set()
        wait_until(lambda: stopped(process.pid) or process.poll() is not None, timeout=30,
                   what="the final report's write")
        assert process.poll() is None, output.data
        output.read_until(lambda: b"Interrupted by SIGTERM" in output.data)
        os.write(master, b"\x13")  # Ctrl-S: the terminal takes nothing more
        os.kill(process.pid, signal.SIGINT)
        os.kill(process.pid, signal.SIGCONT)
        status = process.wait(timeout=30)
    finally:
        release.set()
        if process.poll() is None:
            process.kill()
            process.wait()
        os.close(master)

    report = json.loads((workdir / "run.json").read_text())
    assert (report["state"], report["exitStatus"]) == ("interrupted", 143), report
    assert report["interruption"].startswith("Interrupted by SIGTERM while writing Keys"), report
    assert status == 143


def fill_pipe(write_end):
    """Takes up the pipe's room through a write end of its own, made
    non-blocking: the program's end of it stays blocking."""
    filler = os.open(f"/proc/self/fd/{write_end}", os.O_WRONLY | os.O_NONBLOCK)
    try:
        while True:
            os.write(filler, b"x" * 4096)
    except BlockingIOError:
        pass
    finally:
        os.close(filler)


# Where the run is when standard error stops taking anything: an insert in
# flight (the first signal waits for it), or the ping (the first signal's
# line is stuck in the pipe).
FULL_PIPE_CASES = [("insert", "the insert in flight"), ("ping", "the ping")]


@pytest.mark.parametrize("command, what", FULL_PIPE_CASES, ids=[c[0] for c in FULL_PIPE_CASES])
def test_second_signal_ends_the_run_when_standard_error_is_a_full_pipe(command, what, mock, workdir):
    mock.serve("keys", [{"key": "key1", "claims": 1}])
    leave_unanswered(mock, command)
    read_end, write_end = os.pipe()
    process = subprocess.Popen(
        with_default_signals([BINARY]),
        cwd=workdir,
        env=program_env(workdir, env_for(mock), datetime.timedelta(0)),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=write_end,
        start_new_session=True,
    )
    try:
        wait_until(lambda: mock.commands(command), timeout=30, what=what)
        fill_pipe(write_end)
        os.kill(process.pid, signal.SIGINT)
        wait_until(lambda: signal_taken(process.pid, signal.SIGINT), timeout=10, what="SIGINT taken")
        os.kill(process.pid, signal.SIGTERM)
        # A failure bound only: the run ends as soon as it takes the signal.
        status = process.wait(timeout=10)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        os.close(read_end)
        os.close(write_end)

    assert status == 128 + signal.SIGTERM


def test_signal_during_start_up_ends_the_run_at_once(mock, workdir):
    leave_unanswered(mock, "ping")
    background = start(mock, workdir)
    wait_until(lambda: mock.commands("ping"), timeout=30, what="the ping")
    os.kill(background.process.pid, signal.SIGHUP)
    run = background.wait(timeout=10)

    assert run.status == 128 + signal.SIGHUP, run
    assert run.log[3:] == ["Interrupted by SIGHUP before writing anything"], run
    assert mock.commands("find") == [] and inserts(mock) == []
