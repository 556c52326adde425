"""Servers the end-to-end tests point the program at, all on 127.0.0.1.

FerretDB is a real MongoDB-compatible server (SQLite handler, throwaway state
directory). ScriptedServer is a wire-protocol mock built on mockupdb: it
answers in its own threads while the program runs as a subprocess, records
every request it gets, and can be scripted per command, down to hanging up
on a chosen request. It serves scripted collections to find and getMore
batch by batch, and records commands whose text is not valid UTF-8 as they
came (see _LENIENT_TEXT).
"""

import contextlib
import datetime
import itertools
import os
import socket
import sys
import threading
import time
import uuid
from collections import OrderedDict

import bson
import mockupdb
from bson.codec_options import CodecOptions
from mockupdb import OP_MSG_FLAGS, MockupDB

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from local_server import HOST, FerretDB, free_port  # noqa: E402,F401
from raw_wire import OP_COMPRESSED, Raw, decompress_request  # noqa: E402


class _CompressedRequest:
    """Lets the mock read the requests the program compresses once a hello
    agreed compression; the reply goes out uncompressed, as a server may."""

    @staticmethod
    def unpack(msg, client, server, request_id):
        opcode, plain = decompress_request(msg)
        return mockupdb.OPCODES[opcode].unpack(plain, client, server, request_id)


mockupdb.OPCODES[OP_COMPRESSED] = _CompressedRequest

# The mock formats every request for its log, as JSON, whether or not it
# logs: a cost per byte that makes a run of large commands slow. Only the
# command's name goes into that line.
mockupdb.Request.__repr__ = lambda self: f"{type(self).__name__}({self.command_name or ''})"


_names = itertools.count(1)


def unique_name(prefix="db"):
    """A database name no other test of this run uses."""
    return f"{prefix}_{os.getpid()}_{next(_names)}_{uuid.uuid4().hex[:8]}"


# Marks a scripted reply that closes the connection instead of answering.
HANG_UP = object()

# The cursor id that serve() hands out unless told otherwise: beyond 32 bits,
# so that a client that narrows it is caught.
CURSOR_ID = 0x1234_5678_9ABC

# Fields the client puts into every command it sends, whatever the command:
# the target database, the session, the Stable API declaration, the cluster
# time and the read preference for servers that want it. What is left is the
# command's own content.
DRIVER_FIELDS = frozenset(
    {"$db", "lsid", "$clusterTime", "apiVersion", "apiStrict", "apiDeprecationErrors", "$readPreference"}
)

# mockupdb decodes requests with strict UTF-8 and drops the connection on a
# text that is not valid UTF-8. Surrogate escapes keep such bytes instead:
# text.encode("utf-8", "surrogateescape") gives back exactly what was sent.
_LENIENT_TEXT = CodecOptions(document_class=OrderedDict, unicode_decode_error_handler="surrogateescape")
mockupdb.CODEC_OPTIONS = _LENIENT_TEXT


def sent_bytes(text):
    """The bytes of a text field exactly as the client sent them."""
    return text.encode("utf-8", "surrogateescape")


HANDSHAKE_COMMANDS = ("hello", "ismaster")


def standalone_hello(max_wire_version=13):
    """A hello reply of a writable standalone server."""
    return {
        "helloOk": True,
        "ismaster": True,
        "isWritablePrimary": True,
        "minWireVersion": 0,
        "maxWireVersion": max_wire_version,
        "maxBsonObjectSize": 16 * 1024 * 1024,
        "maxMessageSizeBytes": 48000000,
        "maxWriteBatchSize": 100000,
        "logicalSessionTimeoutMinutes": 30,
        "ok": 1,
    }


def replica_set_hello(address, set_name="rs0", primary=False, max_wire_version=13):
    """A hello reply of the only member of a replica set, at `address`
    ("host:port"): the primary, or a secondary of a set without one."""
    reply = standalone_hello(max_wire_version)
    reply.update(
        {
            "ismaster": primary,
            "isWritablePrimary": primary,
            "secondary": not primary,
            "setName": set_name,
            "setVersion": 1,
            "hosts": [address],
            "me": address,
        }
    )
    if primary:
        reply["primary"] = address
    return reply


def cursor_reply(namespace, documents, cursor_id=0, first=True):
    """A reply to find (first=True) or getMore carrying one batch."""
    batch = "firstBatch" if first else "nextBatch"
    return {"cursor": {"id": bson.int64.Int64(cursor_id), "ns": namespace, batch: list(documents)}, "ok": 1}


def keys_then_empty(*key_replies):
    """A find script: "keys" answers with these replies in turn (the last one
    for every later find), every other collection is empty."""
    replies = list(key_replies)

    def reply(request):
        if request.doc["find"] != "keys":
            return cursor_reply(f"old.{request.doc['find']}", [])
        return replies.pop(0) if len(replies) > 1 else replies[0]

    return reply


def inserted_keys(mock):
    """The "key" of every document the program sent to "Keys", in order."""
    return [d["key"] for c in mock.commands("insert") if c["insert"] == "Keys" for d in c["documents"]]


def command_error(code, code_name=None, errmsg=None):
    reply = {"ok": 0, "code": code}
    if code_name is not None:
        reply["codeName"] = code_name
    if errmsg is not None:
        reply["errmsg"] = errmsg
    return reply


class _Mock(MockupDB):
    """MockupDB bound to 127.0.0.1 that counts the connections it accepts."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self._address = (HOST, None)
        self.connections = 0
        self.closed = 0

    def _server_loop(self, client, client_addr):
        with self._lock:
            if not self._stopped:
                self.connections += 1
        try:
            return super()._server_loop(client, client_addr)
        finally:
            # The loop ends when the client closes the connection, after
            # every request sent on it has been handled.
            with self._lock:
                self.closed += 1

    def stop(self):
        # The accept loop sleeps in select() for up to a second; a last
        # connection wakes it so that stopping takes no time.
        self._stopped = True
        try:
            socket.create_connection((HOST, self.port), timeout=1).close()
        except OSError:
            pass
        super().stop()


class Received:
    """One request the mock got: its command document and where it came from."""

    def __init__(self, request):
        self.name = (request.command_name or "").lower()
        self.doc = request.doc
        self.database = self.doc.get("$db", request.namespace.split(".")[0] if request.namespace else None)
        self.opcode = type(request).__name__
        self.client_port = request.client_port
        # The collection a command names: getMore's in its "collection"
        # field, the others' as the value of the command's own key.
        first = next(iter(self.doc.values()), None) if self.doc else None
        self.collection = self.doc.get("collection") if self.name == "getmore" else first
        if not isinstance(self.collection, str):
            self.collection = None
        # An OP_MSG with moreToCome wants no reply (an unacknowledged write).
        self.more_to_come = bool((request.flags or 0) & OP_MSG_FLAGS["moreToCome"]) and self.opcode == "OpMsg"

    def __repr__(self):
        return f"Received({self.opcode} {dict(self.doc)!r})"


class ScriptedServer:
    """A scripted MongoDB wire server on 127.0.0.1.

    By default it is an empty standalone: it answers the handshake with
    `hello`, ping with ok, find and getMore with empty exhausted cursors,
    insert with n = number of documents and killCursors with ok. on() replaces
    the answer to one command, or to one command on one collection; a script
    that does something and then answers as the default would is after()'s.
    Anything it has no answer for gets a CommandNotFound error, so a client
    never waits on the mock.
    """

    def __init__(self, hello=None, sasl_mechanisms=("SCRAM-SHA-256", "SCRAM-SHA-1")):
        self._mock = _Mock(request_timeout=int(1e6))
        self._lock = threading.Lock()
        self._received = []
        self._script = {}
        self._served = {}
        self.errors = []
        self.sasl_mechanisms = list(sasl_mechanisms)
        self.hello = hello or standalone_hello()
        self._mock.autoresponds(self._handle)
        self.port = self._mock.run()
        self.address = f"{HOST}:{self.port}"
        self.url = f"mongodb://{self.address}/"

    # Scripting.

    def on(self, command, *replies, collection=None):
        """Answer `command` with these replies in turn, the last one from then
        on. A reply is a document, HANG_UP, a Raw message, or a callable
        taking the Received request and giving any of these. With
        `collection`, only that collection's `command` gets them; the other
        collections' are answered as before."""
        if not replies:
            raise ValueError("on() needs at least one reply")
        with self._lock:
            self._script[(command.lower(), collection)] = list(replies)

    def after(self, action):
        """A reply for on(): calls `action` with the Received request (a
        wait, a delay, a change of the server's state), then answers as the
        default would."""

        def reply(received):
            action(received)
            return self.default_reply(received)

        return reply

    @contextlib.contextmanager
    def answering_others(self):
        """For a callable script that waits: the mock answers one request at
        a time, so that the program's other connections (a read running
        ahead of the writes) are answered meanwhile only inside this."""
        with self._mock._unlock():
            yield

    def hang_up_at(self, command, nth=1):
        """Answer `command` normally nth - 1 times, then close the connection."""
        default = self.default_reply
        self.on(command, *([default] * (nth - 1)), HANG_UP, default)

    def serve(self, collection, *batches, cursor_id=CURSOR_ID, end=None):
        """Serve `collection` (of any database) to find and getMore: find gets
        the first batch, each getMore the next. Every batch but the last
        carries `cursor_id`, the last one closes the cursor (id 0). With `end`
        (a reply as for on()), the last batch keeps the cursor open too and
        every getMore after it gets `end`. No batches: an empty collection."""
        with self._lock:
            self._served[collection] = {"batches": list(batches) or [[]], "next": 0, "id": cursor_id, "end": end}

    # What the program sent.

    @property
    def connections(self):
        with self._mock._lock:
            return self._mock.connections

    @property
    def received(self):
        with self._lock:
            return list(self._received)

    def commands(self, name):
        """Documents of every request of that command, in arrival order."""
        return [r.doc for r in self.received if r.name == name.lower()]

    def handshakes(self):
        return [r for r in self.received if r.name in HANDSHAKE_COMMANDS]

    def drained(self, timeout=10):
        """Waits until the program, once ended, has closed every connection
        the server accepted: each request it sent has then been recorded.
        A connection the server never accepted carried nothing, as the
        client says hello on a connection before anything else."""
        deadline = time.monotonic() + timeout
        while True:
            with self._mock._lock:
                if self._mock.closed >= self._mock.connections:
                    return
            if time.monotonic() > deadline:
                raise AssertionError(f"the program's connections were still open after {timeout} s")
            time.sleep(0.005)

    def settle(self, seconds=0.2):
        """Gives a connection the program opened just before it ended time
        to be accepted, so that a check for no traffic is sound."""
        time.sleep(seconds)

    def close(self):
        self._mock.stop()

    # Serving, on the mock's connection threads.

    def _handle(self, request):
        try:
            received = Received(request)
            with self._lock:
                self._received.append(received)
                if received.more_to_come:
                    return True  # the client reads no reply; one would break the stream
                replies = self._script.get((received.name, received.collection))
                if replies is None:
                    replies = self._script.get((received.name, None))
                reply = replies.pop(0) if replies and len(replies) > 1 else (replies[0] if replies else None)
            if reply is None:
                reply = self.default_reply
            if callable(reply):
                reply = reply(received)
            if reply is HANG_UP:
                request.hangup()
            elif isinstance(reply, Raw):
                try:
                    request._client.sendall(reply.build(request.request_id))
                except OSError:
                    pass  # the program may refuse a message before it is all sent
            else:
                request.replies(reply)
        except Exception as error:  # a broken script must not hang the client
            self.errors.append(repr(error))
            try:
                request.hangup()
            except OSError:
                pass
        return True

    def default_reply(self, received):
        """What the server answers `received` with when nothing is scripted
        for it: the served collections, inserts taken whole."""
        name, doc = received.name, received.doc
        if name in HANDSHAKE_COMMANDS:
            reply = dict(self.hello)
            reply["localTime"] = datetime.datetime.now(datetime.timezone.utc)
            if "saslSupportedMechs" in doc:
                reply["saslSupportedMechs"] = self.sasl_mechanisms
            return reply
        if name in ("ping", "buildinfo", "endsessions"):
            return {"ok": 1}
        if name in ("find", "getmore"):
            collection = doc["find"] if name == "find" else doc["collection"]
            return self._next_batch(received, collection, first=name == "find")
        if name == "killcursors":
            return {"cursorsKilled": list(doc.get("cursors", [])), "ok": 1}
        if name == "insert":
            return {"n": len(doc.get("documents", [])), "ok": 1}
        return command_error(59, "CommandNotFound", f"no such command: '{received.name}'")

    def _next_batch(self, received, collection, first):
        namespace = f"{received.database}.{collection}"
        with self._lock:
            served = self._served.get(collection)
            if served is None:
                return cursor_reply(namespace, [], first=first)
            if first:
                served["next"] = 0
            index = served["next"]
            batches, end = served["batches"], served["end"]
            if index < len(batches):
                served["next"] = index + 1
                last = index == len(batches) - 1 and end is None
                return cursor_reply(namespace, batches[index], 0 if last else served["id"], first=first)
        # Past the batches; called outside the lock, as a callable may read
        # what the server received.
        if end is None:
            return cursor_reply(namespace, [], first=first)
        return end(received) if callable(end) else end
