"""The harness itself: what a test sees does not hang on how the suite was
started (under nohup, or with "&" in a script, which leave SIGINT, SIGHUP
and SIGQUIT ignored), nor on what other processes left on the machine (a
driver counter segment of a killed process with the same id)."""

import datetime
import os
import re
import signal
import subprocess
import sys

import pytest

from background import Background
from program import DRIVER_SEGMENT_OFF, MUST_BE_SET, Run, with_default_signals
from servers import ROOT

HERE = os.path.dirname(os.path.abspath(__file__))
IGNORING = ["/usr/bin/env", "--ignore-signal=INT,HUP,QUIT"]
THREE = sum(1 << (number - 1) for number in (signal.SIGINT, signal.SIGHUP, signal.SIGQUIT))

# The files whose tests send the program SIGINT or SIGHUP, or type Ctrl-C.
SIGNAL_FILES = [
    "test_interruption.py",
    "test_local_server.py",
    "test_run_report.py",
    "test_verify.py",
    "test_retries.py",
    "test_dry_run.py",
]


def ignored_mask(command):
    shown = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    return int(re.search(r"^SigIgn:\s*([0-9a-f]+)$", shown, re.M)[1], 16)


@pytest.mark.parametrize(
    "wrapped, ignored",
    [(True, 0), (False, THREE)],
    ids=["through with_default_signals: at their defaults", "started plainly: still ignored"],
)
def test_a_child_gets_the_three_signals_at_their_defaults(wrapped, ignored):
    child = ["grep", "SigIgn", "/proc/self/status"]
    command = [*IGNORING, *(with_default_signals(child) if wrapped else child)]
    assert ignored_mask(command) & THREE == ignored


def test_the_signal_tests_pass_when_the_suite_starts_with_the_signals_ignored():
    files = [os.path.join(HERE, name) for name in SIGNAL_FILES]
    done = subprocess.run(
        [*IGNORING, sys.executable, "-m", "pytest", "-v", "-p", "no:cacheprovider", "-k", "signal or ctrl_c", *files],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stdout[-6000:] + done.stderr[-2000:]
    passed = re.findall(r"^tests/e2e/(test_\w+\.py)::\S+ PASSED", done.stdout, re.M)
    assert set(passed) == set(SIGNAL_FILES), done.stdout[-6000:]


def a_run(stderr):
    now = datetime.datetime.now(datetime.timezone.utc)
    stamp = f"{now:%Y/%m/%d %H:%M:%S}"
    return Run(["credit-migrate"], 2, "", stderr.format(stamp=stamp), now, now, 0.0)


DRIVER_LINE = "2027/01/04 02:26:13.0575: [ 4242]:  WARNING:       mongoc: Falling back to malloc for counters."

STRAY_CASES = [
    # name, standard error ({stamp}: a stamp of the run), the log when it
    # is read, or None when reading it fails
    ("the driver's line first is set apart", DRIVER_LINE + "\n{stamp} x\n", ["x"]),
    ("the driver's line later is stray output", "{stamp} x\n" + DRIVER_LINE + "\n", None),
    ("any other unstamped line is stray output", "WARNING: something\n{stamp} x\n", None),
]


@pytest.mark.parametrize("stderr, log", [c[1:] for c in STRAY_CASES], ids=[c[0] for c in STRAY_CASES])
def test_only_the_drivers_counter_segment_line_is_set_apart(stderr, log):
    if log is None:
        run = a_run(stderr)
        with pytest.raises(AssertionError, match="without a date and time prefix"):
            run.log
        return
    with pytest.warns(UserWarning, match="counter segment left in /dev/shm"):
        run = a_run(stderr)
    assert run.log == log
    assert run.driver_segment_taken == DRIVER_LINE


# The program as process 1 of a process namespace of its own, with a
# /dev/shm of its own that already holds the driver's segment name for
# process 1, as a killed process would have left it.
SEGMENT_TAKEN = [
    "unshare", "--user", "--map-root-user", "--mount", "--pid", "--fork", "/bin/sh", "-c",
    'mount -t tmpfs tmpfs /dev/shm && : > /dev/shm/mongoc-1 && exec "$@"', "sh",
]  # fmt: skip


def namespaces_refused():
    trial = subprocess.run(with_default_signals([*SEGMENT_TAKEN, "true"]), capture_output=True, text=True)
    return trial.returncode != 0 and (trial.stderr.strip() or f"status {trial.returncode}")


@pytest.mark.parametrize("segment_on", [False, True], ids=["segment off, as in every run", "segment on"])
def test_a_counter_segment_left_by_another_process_never_reaches_the_log(segment_on, workdir):
    refused = namespaces_refused()
    if refused:
        pytest.skip(f"cannot make user, mount and process namespaces here: {refused}")
    env = {name: None for name in DRIVER_SEGMENT_OFF} if segment_on else {}
    background = Background(env=env, cwd=workdir, prefix=SEGMENT_TAKEN)
    if segment_on:
        with pytest.warns(UserWarning, match="counter segment left in /dev/shm"):
            run = background.wait(timeout=30)
        assert run.driver_segment_taken is not None
    else:
        run = background.wait(timeout=30)
        assert run.driver_segment_taken is None
    run.assert_aborted(MUST_BE_SET)
