"""Runs the binary with standard error on a real pseudo-terminal and reads
back what a terminal would show: a small screen model that knows exactly
the bytes a status line may use (carriage return, erase to end of line)
and records anything else, and every drawing of the status line."""

import datetime
import fcntl
import os
import pty
import re
import select
import struct
import subprocess
import termios
import time

from program import BINARY, program_env, with_default_signals

ESC = "\x1b"
ERASE_TO_END = ESC + "[K"
# A drawing of the status line: back to the start, the text, erase the rest.
_DRAWING = re.compile(r"\r([^\r\n\x1b]+)\x1b\[K")


class Screen:
    """The scroll-back and screen of a terminal as the lines it holds after
    the output is done; a line longer than the terminal is one line, as
    tmux capture-pane -J joins it."""

    def __init__(self):
        self.lines = [[]]
        self.col = 0
        self.unexpected = []  # control bytes or sequences beyond the known ones

    def feed(self, text):
        i = 0
        while i < len(text):
            c = text[i]
            if text.startswith(ERASE_TO_END, i):
                del self.lines[-1][self.col :]
                i += len(ERASE_TO_END)
                continue
            if c == "\r":
                self.col = 0
            elif c == "\n":
                self.lines.append([])
                self.col = 0
            elif c == ESC or (ord(c) < 0x20 and c != "\t"):
                self.unexpected.append(text[i : i + 8])
            else:
                line = self.lines[-1]
                while len(line) < self.col:
                    line.append(" ")
                if self.col < len(line):
                    line[self.col] = c
                else:
                    line.append(c)
                self.col += 1
            i += 1

    @property
    def text_lines(self):
        lines = ["".join(line) for line in self.lines]
        if lines[-1] == "":  # the cursor's line after the last line feed
            lines.pop()
        return lines


class TerminalRun:
    def __init__(self, status, raw, stdout, columns):
        self.status = status
        self.raw = raw
        self.stdout = stdout
        self.columns = columns
        self.screen = Screen()
        self.screen.feed(raw)
        self.drawings = _DRAWING.findall(raw)

    def __repr__(self):
        return f"TerminalRun(status={self.status}, raw={self.raw!r})"


def run_on_terminal(env=None, cwd=None, args=(), columns=80, timeout=60):
    """Runs the binary in `cwd` with the minimal environment plus `env`,
    standard error on a pseudo-terminal `columns` wide, and waits for it."""
    assert cwd is not None, "give every run its own working directory"
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    try:
        process = subprocess.Popen(
            with_default_signals([BINARY, *args]),
            cwd=cwd,
            env=program_env(cwd, env, datetime.timedelta(0)),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=slave,
        )
    finally:
        os.close(slave)
    chunks = []
    deadline = time.monotonic() + timeout
    try:
        while True:
            if time.monotonic() > deadline:
                process.kill()
                raise AssertionError(f"no end within {timeout} s; output so far: {b''.join(chunks)!r}")
            ready, _, _ = select.select([master], [], [], 0.5)
            if not ready:
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: every writer of the terminal has closed it
                break
            if not chunk:
                break
            chunks.append(chunk)
        stdout = process.stdout.read()
        status = process.wait(timeout=timeout)
    finally:
        os.close(master)
        if process.poll() is None:
            process.kill()
    raw = b"".join(chunks).decode(errors="surrogateescape")
    return TerminalRun(status, raw, stdout.decode(errors="replace"), columns)
