"""Runs the built credit-migrate binary the way an operator would, and reads
its output back: log lines with their time prefix checked, and the abort
report that follows a fatal start-up failure."""

import datetime
import os
import re
import subprocess
import time
import warnings

from servers import ROOT
from child_signals import with_default_signals  # noqa: E402 (from tools/, on the path through servers)

BINARY = os.environ.get("CREDIT_MIGRATE_BINARY") or os.path.join(ROOT, "build", "credit-migrate")

MUST_BE_SET = "MONGO_URL, DATABASE_OLD and DATABASE_NEW must be set"

_STAMP = re.compile(r"(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) ")

# The driver maps a shared-memory segment of counters named after the
# process id as the library loads, before the program's first line, and
# says so in a line of its own when a segment of that name is there
# already: left by a process of the same id that was killed, on this
# machine, by any test suite. Runs turn the segment off where the driver
# allows it (DRIVER_SEGMENT_OFF, in every run's environment); a test that
# needs the segment removes the variable, and its Run sets that one line
# apart, with a warning, rather than take it for the program's output.
DRIVER_SEGMENT_OFF = {"MONGOC_DISABLE_SHM": "1"}
DRIVER_SEGMENT_TAKEN = re.compile(
    r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{4}: \[ *\d+\]: +WARNING: +mongoc: Falling back to malloc for counters\."
)


def posix_tz(offset):
    """A TZ value for a fixed offset east of UTC, readable without tzdata."""
    minutes = int(offset.total_seconds()) // 60
    sign = "-" if minutes >= 0 else "+"  # POSIX counts hours west of UTC
    hours, rest = divmod(abs(minutes), 60)
    name = f"<{'+' if minutes >= 0 else '-'}{hours:02d}{rest:02d}>"
    return f"{name}{sign}{hours:02d}:{rest:02d}"


_NAMED_ESCAPES = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _logged_char(c):
    code = ord(c)
    if code < 0x20 or code == 0x7F:
        return _NAMED_ESCAPES.get(c, f"\\x{code:02x}")
    if 0x80 <= code <= 0x9F:  # a C1 control, as its two UTF-8 bytes
        return "".join(f"\\x{b:02x}" for b in c.encode())
    if 0xDC80 <= code <= 0xDC9F:  # a lone byte 0x80 to 0x9F (surrogateescape)
        return f"\\x{code - 0xDC00:02x}"
    return c


def logged(text):
    """An operand as a log line shows it: each C0 and C1 control character
    and DEL escaped, everything else unchanged."""
    return "".join(_logged_char(c) for c in text)


def split_lines(text):
    """Lines split at line feeds only: a carriage return or another control
    character inside an echoed value must not start a new line."""
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines


class Run:
    """One finished run: status, stdout, stderr as lines, and the interval
    of local time (in the run's own zone) it took."""

    def __init__(self, args, status, stdout, stderr, started, ended, elapsed):
        self.args = args
        self.status = status
        self.stdout = stdout
        self.stderr_text = stderr
        self.stderr = split_lines(stderr)
        # Only the first line can be the driver's, written as it loaded.
        self.driver_segment_taken = None
        if self.stderr and DRIVER_SEGMENT_TAKEN.fullmatch(self.stderr[0]):
            self.driver_segment_taken = self.stderr.pop(0)
            self.stderr_text = stderr.split("\n", 1)[1]
            warnings.warn(
                "the driver met a counter segment left in /dev/shm by an earlier process with this"
                f" run's process id, and said so; that line is set apart: {self.driver_segment_taken}"
            )
        self.started = started
        self.ended = ended
        self.elapsed = elapsed

    def __repr__(self):
        return f"Run(status={self.status}, stdout={self.stdout!r}, stderr={self.stderr!r})"

    def _report_start(self):
        for i, line in enumerate(self.stderr):
            if line.startswith("panic: "):
                return i
        return len(self.stderr)

    @property
    def log(self):
        """The texts of the log lines, prefixes checked and stripped. The
        log is every line of stderr before an abort report."""
        return [self.strip_stamp(line) for line in self.stderr[: self._report_start()]]

    @property
    def report(self):
        """The abort report: the stderr lines from "panic: " on, or []."""
        return self.stderr[self._report_start() :]

    def strip_stamp(self, line):
        """Checks the "YYYY/MM/DD HH:MM:SS " prefix, and that it shows the
        local time of the run, and returns what follows it."""
        match = _STAMP.match(line)
        assert match, f"log line without a date and time prefix: {line!r}"
        stamp = datetime.datetime(*map(int, match.groups()), tzinfo=self.started.tzinfo)
        # A stamp is the second its line was written in, cut down to it.
        earliest = self.started.replace(microsecond=0)
        assert earliest <= stamp <= self.ended, (
            f"log line stamped {stamp:%Y/%m/%d %H:%M:%S}, outside the run"
            f" ({self.started:%H:%M:%S} to {self.ended:%H:%M:%S} local): {line!r}"
        )
        return line[match.end() :]

    def assert_aborted(self, message):
        """The abort of a fatal start-up failure: the message as the last
        log line, then "panic: " with it and an empty line, status 2."""
        assert self.stdout == "", self
        assert self.status == 2, self
        assert self.log and self.log[-1] == message, self
        assert self.report[:2] == ["panic: " + message, ""], self


def minimal_env(cwd, utc_offset=datetime.timedelta(0)):
    """The environment every run starts from: nothing of the caller's but
    PATH, so no MONGO_URL or driver setting leaks in from outside, and the
    driver's counter segment off (see DRIVER_SEGMENT_OFF)."""
    return {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(cwd),
        "TZ": posix_tz(utc_offset),
        "LANG": "C.UTF-8",
        **DRIVER_SEGMENT_OFF,
    }


def program_env(cwd, env, utc_offset):
    """The minimal environment plus `env`; a value of None removes the variable."""
    full_env = minimal_env(cwd, utc_offset)
    for name, value in (env or {}).items():
        if value is None:
            full_env.pop(name, None)
        else:
            full_env[name] = value
    return full_env


def run_program(env=None, cwd=None, args=(), timeout=60, utc_offset=datetime.timedelta(0), preexec_fn=None):
    """Runs the binary in `cwd` with the minimal environment plus `env`
    (a value of None removes the variable) and waits for it to end;
    `preexec_fn` runs in the child before the binary (to set a limit)."""
    assert cwd is not None, "give every run its own working directory"
    assert os.access(BINARY, os.X_OK), f"{BINARY} is missing: build it with scripts/build"
    full_env = program_env(cwd, env, utc_offset)
    zone = datetime.timezone(utc_offset)
    argv = [BINARY, *args]
    started = datetime.datetime.now(zone)
    clock = time.monotonic()
    with subprocess.Popen(
        with_default_signals(argv), cwd=cwd, env=full_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec_fn
    ) as process:
        try:
            stdout, stderr = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            _, stderr = process.communicate()
            out = stderr.decode(errors="replace")
            raise AssertionError(f"{argv} did not end within {timeout} s; stderr so far:\n{out}") from None
    elapsed = time.monotonic() - clock
    ended = datetime.datetime.now(zone)
    run = Run(
        argv,
        process.returncode,
        stdout.decode(errors="surrogateescape"),
        stderr.decode(errors="surrogateescape"),
        started,
        ended,
        elapsed,
    )
    run.pid = process.pid
    return run
