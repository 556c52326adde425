"""Runs one program as a child process and measures it.

The small launcher child_usage (bench/child_usage.c) starts the program and
takes its wall time around the program's whole life and its CPU time and peak
resident memory from the program's own resource usage (wait4), so neither the
harness's work nor its memory ever counts. The server's CPU time over the same span is read from
/proc, to show how much of a run the server spends.
"""

import dataclasses
import fcntl
import os
import pty
import signal
import struct
import subprocess
import termios
import threading


@dataclasses.dataclass
class Sample:
    program: str
    wall_seconds: float
    user_seconds: float
    system_seconds: float
    peak_rss_bytes: int
    server_cpu_seconds: float
    documents: int = 0

    @property
    def cpu_seconds(self):
        return self.user_seconds + self.system_seconds


class RunFailed(Exception):
    pass


def process_cpu_seconds(pid):
    """User plus system CPU seconds of a running process, from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        # The command name may hold spaces; the fields after it are fixed.
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    return ticks / os.sysconf("SC_CLK_TCK")


class _Terminal:
    """A pseudo-terminal 80 columns wide for a program's standard error,
    its output copied to the log by a thread as a terminal would read it."""

    def __init__(self, log):
        self.master, self.slave = pty.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        self._log = log
        self._reader = threading.Thread(target=self._copy, daemon=True)

    def started(self):
        os.close(self.slave)
        self._reader.start()

    def _copy(self):
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:  # EIO: the program and the launcher have ended
                break
            if not chunk:
                break
            self._log.write(chunk)

    def close(self):
        self._reader.join(timeout=10)
        os.close(self.master)


def run(program, command, env, log_path, launcher, server_pid=None, timeout=3600, exit_codes=(0,), cwd=None,
        terminal=False):
    """Runs command to its end through the child_usage launcher; returns a
    Sample, or raises RunFailed when it ends with a code not in exit_codes.
    With terminal, its standard error is a pseudo-terminal."""
    result_path = log_path + ".usage"
    with open(log_path, "wb") as log:
        tty = _Terminal(log) if terminal else None
        server_before = process_cpu_seconds(server_pid) if server_pid else 0.0
        # Its own session, so a hung run can be ended as a whole group.
        child = subprocess.Popen([launcher, result_path, *command], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                 stdout=log, stderr=tty.slave if tty else log, start_new_session=True)
        if tty:
            tty.started()
        watchdog = threading.Timer(timeout, lambda: os.killpg(child.pid, signal.SIGKILL))
        watchdog.start()
        try:
            code = child.wait()
        finally:
            watchdog.cancel()
            if tty:
                tty.close()
        server_after = process_cpu_seconds(server_pid) if server_pid else 0.0
    if code not in exit_codes:
        with open(log_path, "rb") as f:
            tail = f.read()[-2000:].decode(errors="replace")
        raise RunFailed(f"{program} exited with {code}; its log ends:\n{tail}")
    with open(result_path) as f:
        _, wall_ns, user_us, system_us, maxrss_kib = (int(field) for field in f.read().split())
    return Sample(
        program=program,
        wall_seconds=wall_ns / 1e9,
        user_seconds=user_us / 1e6,
        system_seconds=system_us / 1e6,
        peak_rss_bytes=maxrss_kib * 1024,
        server_cpu_seconds=server_after - server_before,
    )
