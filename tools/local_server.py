#!/usr/bin/python3
"""A throwaway FerretDB on a free loopback port.

FerretDB runs with its SQLite handler in a private temporary directory, with
telemetry off. stop() and start() keep the port and the data, so a caller can
take the server away and bring it back where a client expects it; kill()
ends it at once, and close() kills it and removes its directory (an orderly
stop would only wait for connections to drain, and the data goes anyway). The demo, the benchmarks and the
end-to-end tests all start their servers through this class.

Run by hand, it serves until Ctrl-C and then removes its data:

    tools/local_server.py [--port 27017] [--repl-set-name rs0]

It needs /usr/bin/python3, the interpreter that Debian's pymongo is for, and
FerretDB from scripts/install-deps.
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pymongo

from child_signals import with_default_signals

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST = "127.0.0.1"
FERRETDB = os.environ.get("CREDIT_MIGRATE_FERRETDB") or os.path.join(ROOT, ".deps", "bin", "ferretdb")


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def _default_settings():
    """The environment without FerretDB's own variables, so that it runs with
    its default settings whatever the caller's shell holds: an ordered insert
    written in chunks of 100 documents, as users meet it."""
    return {name: value for name, value in os.environ.items() if not name.startswith("FERRETDB_")}


class FerretDB:
    def __init__(self, binary=None, port=None, host=HOST, prefix=(), repl_set_name=None):
        """`host` and `prefix` put the server elsewhere: an address of a
        network namespace, and the command that runs it there. With
        `repl_set_name` it answers hello as the primary of a one-member
        replica set of that name, which takes sessions and retryable writes."""
        self.binary = binary or FERRETDB
        if not os.access(self.binary, os.X_OK):
            raise RuntimeError(f"no FerretDB at {self.binary}; run scripts/install-deps")
        self.dir = tempfile.mkdtemp(prefix="credit-migrate-ferretdb-")
        self.host = host
        self.prefix = list(prefix)
        self.repl_set_name = repl_set_name
        self.port = port or (free_port() if host == HOST else 27017)
        self.url = f"mongodb://{host}:{self.port}/"
        self.process = None
        self.client = self.connect(serverSelectionTimeoutMS=5000, connect=False)

    # What a variant (TLS, authentication) changes.
    def listen_args(self):
        return [f"--listen-addr={self.host}:{self.port}"]

    def connect(self, **options):
        return pymongo.MongoClient(self.url, **options)

    def start(self, timeout=30):
        if self.process is not None:
            return self
        data = os.path.join(self.dir, "data")
        os.makedirs(data, exist_ok=True)
        args = with_default_signals(self.prefix) + [
            self.binary,
            "--handler=sqlite",
            f"--sqlite-url=file:{data}/",
            f"--state-dir={self.dir}",
            "--debug-addr=-",
            "--telemetry=disable",
            "--log-level=error",
        ] + self.listen_args()
        if self.repl_set_name:
            args.append(f"--repl-set-name={self.repl_set_name}")
        with open(self._log_path(), "ab") as log:
            self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=_default_settings())
        deadline = time.monotonic() + timeout
        while True:
            if self.process.poll() is not None:
                code, self.process = self.process.returncode, None
                raise RuntimeError(f"FerretDB exited with status {code}: {self.log_tail()}")
            try:
                with self.connect(serverSelectionTimeoutMS=250) as probe:
                    probe.admin.command("ping")
                return self
            except pymongo.errors.PyMongoError:
                if time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError(f"FerretDB did not answer within {timeout} s: {self.log_tail()}")
                time.sleep(0.05)

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def kill(self):
        """Ends it at once: for a server whose data goes anyway, as an
        orderly stop waits for its connections to drain."""
        if self.process is None:
            return
        self.process.kill()
        self.process.wait()
        self.process = None

    def close(self):
        self.client.close()
        self.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def _log_path(self):
        return os.path.join(self.dir, "ferretdb.log")

    def log_tail(self, size=4000):
        try:
            with open(self._log_path(), "rb") as f:
                return f.read()[-size:].decode(errors="replace")
        except OSError:
            return ""

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


def main():
    parser = argparse.ArgumentParser(
        description="Serve a throwaway FerretDB on 127.0.0.1 until Ctrl-C; its data goes with it.")
    parser.add_argument("--port", type=int, help="TCP port to listen on (a free one unless given)")
    parser.add_argument("--repl-set-name", help="answer as the primary of a one-member replica set of this name")
    args = parser.parse_args()
    # SIGTERM ends it the way Ctrl-C does, so the data directory goes too.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        server = FerretDB(port=args.port, repl_set_name=args.repl_set_name)
    except RuntimeError as e:
        sys.exit(f"local_server: {e}")
    try:
        server.start()
        print(server.url, flush=True)
        print(f"FerretDB is serving on {server.url} (data in {server.dir});"
              " Ctrl-C stops it and removes the data.",
              file=sys.stderr, flush=True)
        while server.process.poll() is None:
            time.sleep(0.5)
        sys.exit(f"local_server: FerretDB exited with status {server.process.returncode}: {server.log_tail()}")
    except RuntimeError as e:
        sys.exit(f"local_server: {e}")
    except KeyboardInterrupt:
        pass
    finally:
        server.close()


if __name__ == "__main__":
    main()
