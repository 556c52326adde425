"""Starts a throwaway FerretDB on a free loopback port.

FerretDB runs with its SQLite handler in a temporary state directory, with
telemetry off, and is stopped (and its directory removed) by stop().
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time

import pymongo

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FERRETDB = os.path.join(ROOT, ".deps", "bin", "ferretdb")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FerretDB:
    def __init__(self, binary=FERRETDB, extra_args=()):
        self.binary = binary
        self.extra_args = list(extra_args)
        self.dir = tempfile.mkdtemp(prefix="credit-migrate-ferretdb-")
        self.port = free_port()
        self.process = None

    @property
    def url(self):
        return f"mongodb://127.0.0.1:{self.port}/"

    def start(self, timeout=30):
        os.makedirs(os.path.join(self.dir, "data"), exist_ok=True)
        args = [
            self.binary,
            "--handler=sqlite",
            f"--sqlite-url=file:{self.dir}/data/",
            f"--state-dir={self.dir}",
            f"--listen-addr=127.0.0.1:{self.port}",
            f"--debug-addr=127.0.0.1:{free_port()}",
            "--telemetry=disable",
            "--log-level=error",
        ] + self.extra_args
        self.log = open(os.path.join(self.dir, "ferretdb.log"), "ab")
        self.process = subprocess.Popen(args, stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"FerretDB exited with {self.process.returncode}: {self.read_log()}")
            try:
                with pymongo.MongoClient(self.url, serverSelectionTimeoutMS=300) as client:
                    client.admin.command("ping")
                return self
            except pymongo.errors.PyMongoError:
                time.sleep(0.1)
        raise RuntimeError("FerretDB did not answer in time: " + self.read_log())

    def read_log(self):
        try:
            with open(os.path.join(self.dir, "ferretdb.log"), "rb") as f:
                return f.read().decode(errors="replace")[-2000:]
        except OSError:
            return ""

    def client(self):
        return pymongo.MongoClient(self.url, serverSelectionTimeoutMS=5000)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()
