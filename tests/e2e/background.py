"""Runs the binary in the background, so that a test can act while it
works (stop its server, watch its target collection), and then collects
the same Run that run_program gives, and on request the program's peak
memory."""

import datetime
import os
import signal
import subprocess
import tempfile
import time

from program import BINARY, Run, program_env, with_default_signals


# A child's peak resident size, as the kernel keeps it, includes the pages
# of the process it was forked from until it called exec, here the whole
# test process. The program therefore starts from this small process, which
# forks it afresh and writes its peak (in KiB) to the file named first.
_MEASURE = """
import os, signal, sys
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])
_, status, usage = os.wait4(pid, 0)
with open(sys.argv[1], "w") as f:
    f.write(str(usage.ru_maxrss))
code = os.waitstatus_to_exitcode(status)
if code < 0:
    signal.signal(-code, signal.SIG_DFL)
    os.kill(os.getpid(), -code)
sys.exit(code)
"""


class Background:
    """One run of the binary that has not been waited for yet."""

    def __init__(
        self, env=None, cwd=None, args=(), utc_offset=datetime.timedelta(0), measure_memory=False, prefix=()
    ):
        """`prefix` is a command that the program's command line is appended
        to, to run it in another setting (it must end by exec'ing it)."""
        assert cwd is not None, "give every run its own working directory"
        assert os.access(BINARY, os.X_OK), f"{BINARY} is missing: build it with scripts/build"
        full_env = program_env(cwd, env, utc_offset)
        self.argv = [BINARY, *args]
        self.zone = datetime.timezone(utc_offset)
        # Files, not pipes: nobody reads while the test acts, and a full pipe
        # would stall the program.
        self._stdout = tempfile.TemporaryFile()
        self._stderr = tempfile.TemporaryFile()
        self.started = datetime.datetime.now(self.zone)
        self._clock = time.monotonic()
        command = [*prefix, *self.argv]
        self._peak_file = None
        if measure_memory:
            self._peak_file = tempfile.NamedTemporaryFile(prefix="credit-migrate-peak-")
            command = [*prefix, "/usr/bin/python3", "-S", "-c", _MEASURE, self._peak_file.name, *self.argv]
        # A session of its own, so that a kill reaches the program too.
        self.process = subprocess.Popen(
            with_default_signals(command),
            cwd=cwd,
            env=full_env,
            stdin=subprocess.DEVNULL,
            stdout=self._stdout,
            stderr=self._stderr,
            start_new_session=True,
        )
        self.peak_rss_bytes = None

    def stderr_so_far(self):
        # pread leaves the file offset alone: the program shares it, and a
        # seek here would make its next lines overwrite earlier ones.
        fd = self._stderr.fileno()
        return os.pread(fd, os.fstat(fd).st_size, 0).decode(errors="surrogateescape")

    def running(self):
        return self.process.poll() is None

    def pause(self):
        """Freezes the program (and everything it runs) where it is."""
        os.killpg(self.process.pid, signal.SIGSTOP)

    def resume(self):
        os.killpg(self.process.pid, signal.SIGCONT)

    def wait(self, timeout):
        """Waits for the end, at most `timeout` seconds (then kills the run
        and fails), and gives the finished Run."""
        deadline = time.monotonic() + timeout
        while True:
            if self.process.poll() is not None:
                break
            if time.monotonic() > deadline:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
                raise AssertionError(
                    f"{self.argv} did not end within {timeout} s; stderr so far:\n{self.stderr_so_far()}"
                )
            time.sleep(0.02)
        elapsed = time.monotonic() - self._clock
        ended = datetime.datetime.now(self.zone)
        if self._peak_file is not None:
            with open(self._peak_file.name) as f:
                self.peak_rss_bytes = int(f.read()) * 1024
            self._peak_file.close()
        outputs = []
        for file in (self._stdout, self._stderr):
            file.seek(0)
            outputs.append(file.read().decode(errors="surrogateescape"))
            file.close()
        return Run(self.argv, self.process.returncode, outputs[0], outputs[1], self.started, ended, elapsed)


def stopped(pid):
    """Whether the process is stopped (SIGSTOP), as the program's test pause
    (CREDIT_MIGRATE_TEST_PAUSE) leaves it at its point."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "T"


def wait_until(condition, timeout, interval=0.005, what="the condition"):
    """Polls `condition` until it holds; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not happen within {timeout} s")
        time.sleep(interval)
