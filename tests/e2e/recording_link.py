"""A TCP relay on 127.0.0.1 in front of a real server that records the
command of every OP_MSG a client sends through it, so that a test can see
what a real server was sent (FerretDB keeps no command log of its own).

Bytes pass through unchanged in both directions; only the client's side is
read, message by message, for the body section's document. With
`drop_reply`, a predicate on a command document, the server's side is read
message by message too: the reply to a command it picks never reaches the
client, who sees the connection closed instead, after the server has
answered (so the command was carried out); with `cut_at_drop` too, the
relay then closes altogether before the client sees that, so that nothing
more reaches the server through it (no look-up either)."""

import socket
import struct
import threading

import bson

from local_server import HOST

OP_MSG = 2013


class RecordingLink:
    def __init__(self, target_port, drop_reply=None, cut_at_drop=False):
        self.target_port = target_port
        self.drop_reply = drop_reply
        self.cut_at_drop = cut_at_drop
        self.dropped = 0  # replies kept from the client
        self._listener = socket.create_server((HOST, 0))
        self.port = self._listener.getsockname()[1]
        self.address = f"{HOST}:{self.port}"
        self._lock = threading.Lock()
        self._commands = []
        self._sockets = []
        self._closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def commands(self, name=None):
        """Command documents in arrival order, all or those of one command."""
        with self._lock:
            sent = list(self._commands)
        return [c for c in sent if name is None or next(iter(c), None) == name]

    def close(self):
        self._closed = True
        with self._lock:
            sockets = list(self._sockets)
        # Shut down before closing: a socket another thread waits on stays
        # open in the kernel until that wait ends, and a listener keeps
        # taking connections.
        for s in [self._listener, *sockets]:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            try:
                s.close()
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _accept(self):
        while not self._closed:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            server = socket.create_connection((HOST, self.target_port))
            with self._lock:
                self._sockets += [client, server]
            dropping = set()  # request ids whose reply is kept back
            threading.Thread(target=self._client_to_server, args=(client, server, dropping), daemon=True).start()
            if self.drop_reply is None:
                threading.Thread(target=self._pipe, args=(server, client), daemon=True).start()
            else:
                threading.Thread(target=self._replies, args=(server, client, dropping), daemon=True).start()

    @staticmethod
    def _read_exactly(source, size):
        data = b""
        while len(data) < size:
            chunk = source.recv(size - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    @classmethod
    def _messages(cls, source):
        """Whole wire messages from `source`, as (header fields, header,
        rest), until it closes."""
        while (header := cls._read_exactly(source, 16)) is not None:
            rest = cls._read_exactly(source, struct.unpack_from("<i", header)[0] - 16)
            if rest is None:
                return
            yield struct.unpack("<iiii", header), header, rest

    @staticmethod
    def _shut(*sockets):
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _client_to_server(self, client, server, dropping):
        try:
            for (_, request_id, _, opcode), header, rest in self._messages(client):
                if opcode == OP_MSG:
                    command = self._record(rest)
                    if self.drop_reply is not None and command is not None and self.drop_reply(command):
                        dropping.add(request_id)
                server.sendall(header + rest)
        except OSError:
            pass
        finally:
            self._shut(client, server)

    def _record(self, body):
        position = 4  # flag bits
        while position < len(body):
            kind = body[position]
            position += 1
            size = struct.unpack_from("<i", body, position)[0]
            if kind == 0:
                document = bson.decode(body[position : position + size])
                with self._lock:
                    self._commands.append(document)
                return document
            position += size
        return None

    def _replies(self, server, client, dropping):
        try:
            for (_, _, response_to, _), header, rest in self._messages(server):
                if response_to in dropping:
                    with self._lock:
                        self.dropped += 1
                    if self.cut_at_drop:
                        self.close()
                    break
                client.sendall(header + rest)
        except OSError:
            pass
        finally:
            self._shut(server, client)

    @classmethod
    def _pipe(cls, source, target):
        try:
            while data := source.recv(65536):
                target.sendall(data)
        except OSError:
            pass
        finally:
            cls._shut(source, target)
