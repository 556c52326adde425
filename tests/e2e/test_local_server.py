"""tools/local_server.py run by hand, as the README tells: under a terminal
it prints the URL, serves until Ctrl-C, and then takes its data with it."""

import fcntl
import os
import pty
import re
import select
import subprocess
import termios

import pymongo

from servers import ROOT, free_port
from child_signals import with_default_signals  # noqa: E402 (from tools/, on the path through servers)

SCRIPT = os.path.join(ROOT, "tools", "local_server.py")


def read_until(fd, pattern, limit=30):
    seen = b""
    while not re.search(pattern, seen):
        ready, _, _ = select.select([fd], [], [], limit)
        assert ready, f"no {pattern!r} in {seen!r}"
        seen += os.read(fd, 4096)
    return seen.decode(errors="replace")


def in_terminal():
    """Makes the child's standard input its controlling terminal, so that a
    Ctrl-C typed there reaches it and the FerretDB it starts."""
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def test_serves_on_the_given_port_until_ctrl_c():
    port = free_port()
    master, slave = pty.openpty()
    process = subprocess.Popen(with_default_signals([SCRIPT, "--port", str(port)]), stdin=slave, stdout=slave,
                               stderr=slave, preexec_fn=in_terminal)
    os.close(slave)
    try:
        shown = read_until(master, rb"Ctrl-C stops it")
        url = f"mongodb://127.0.0.1:{port}/"
        assert shown.splitlines()[0] == url
        data = re.search(r"\(data in (\S+)\)", shown)[1]
        with pymongo.MongoClient(url, serverSelectionTimeoutMS=5000) as client:
            client.t.c.insert_one({"x": 1})
            assert client.t.c.count_documents({}) == 1
        os.write(master, b"\x03")
        assert process.wait(30) == 0
        assert not os.path.exists(data)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        os.close(master)
