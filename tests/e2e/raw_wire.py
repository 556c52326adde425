"""Wire messages built byte by byte, for what a scripted server must send
that no well-behaved encoder makes: corrupt BSON, compressed replies (noop,
zlib, snappy) with a declared size of one's choosing, and messages padded to
any size. Also the reading side the scripted server lacks: requests the
program compresses once compression is agreed."""

import struct
import zlib

import bson

OP_REPLY = 1
OP_COMPRESSED = 2012
OP_MSG = 2013

NOOP, SNAPPY, ZLIB = 0, 1, 2

# An embedded document that claims 5 bytes but does not end in a zero byte.
CORRUPT_DOCUMENT = b"\x05\x00\x00\x00\x01"

DOCUMENT_TYPE, ARRAY_TYPE = 0x03, 0x04


class Raw:
    """A scripted reply sent as bytes: `build` takes the id of the request
    it answers and gives the whole message."""

    def __init__(self, build):
        self.build = build


def op_msg(body, response_to, request_id=0x4D4D, flags=0, before=b"", after=b""):
    """An OP_MSG holding the BSON `body` (bytes or a dict), with the raw
    sections `before` and `after` around it."""
    if not isinstance(body, bytes):
        body = bson.encode(body)
    payload = struct.pack("<I", flags) + before + b"\x00" + body + after
    return struct.pack("<iiii", 16 + len(payload), request_id, response_to, OP_MSG) + payload


def sequence(name, *documents):
    """A document sequence section (kind 1) named `name`."""
    content = name.encode() + b"\x00" + b"".join(bson.encode(d) for d in documents)
    return b"\x01" + struct.pack("<i", 4 + len(content)) + content


def op_reply(document, response_to, request_id=0x4D4D):
    """An OP_REPLY carrying the one document (a dict)."""
    payload = struct.pack("<iqii", 0, 0, 0, 1) + bson.encode(document)
    return struct.pack("<iiii", 16 + len(payload), request_id, response_to, OP_REPLY) + payload


def _crc32c_table():
    table = []
    for i in range(256):
        crc = i
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
        table.append(crc)
    return table


_CRC32C = _crc32c_table()


def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc = (crc >> 8) ^ _CRC32C[(crc ^ byte) & 0xFF]
    return crc ^ 0xFFFFFFFF


def with_checksum(message, checksum=None):
    """An OP_MSG with the checksum flag and its CRC-32C appended, or
    `checksum` in place of the right one."""
    flags = struct.unpack("<I", message[16:20])[0] | 1
    message = struct.pack("<i", len(message) + 4) + message[4:16] + struct.pack("<I", flags) + message[20:]
    return message + struct.pack("<I", crc32c(message) if checksum is None else checksum)


def with_element(document, element_type, key, value):
    """`document` (a dict or BSON bytes) with one more element whose value is
    the raw bytes `value`, at its end."""
    if not isinstance(document, bytes):
        document = bson.encode(document)
    element = bytes([element_type]) + key.encode() + b"\x00" + value
    inner = document[4:-1] + element
    return struct.pack("<i", len(inner) + 5) + inner + b"\x00"


def padded(document, size):
    """`document` as BSON of exactly `size` bytes, made up by a "pad" string."""
    base = len(bson.encode(dict(document, pad="")))
    return bson.encode(dict(document, pad="x" * (size - base)))


def snappy_literal(data):
    """`data` in snappy's format as literals only: valid, just not smaller."""
    out = bytearray()
    n = len(data)
    while True:  # the uncompressed length, as a varint
        byte = n & 0x7F
        n >>= 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            break
    for start in range(0, len(data), 65536):
        chunk = data[start : start + 65536]
        length = len(chunk) - 1
        if length < 60:
            out.append(length << 2)
        elif length < 256:
            out += bytes([60 << 2, length])
        else:
            out += bytes([61 << 2]) + struct.pack("<H", length)
        out += chunk
    return bytes(out)


def compressed(message, compressor, declared=None, content=None):
    """`message` (a whole plain message) as an OP_COMPRESSED one. `declared`
    replaces the uncompressed size it states, `content` what it carries."""
    length, request_id, response_to, opcode = struct.unpack("<iiii", message[:16])
    body = message[16:]
    if content is None:
        content = {NOOP: lambda b: b, ZLIB: zlib.compress, SNAPPY: snappy_literal}[compressor](body)
    size = len(body) if declared is None else declared
    payload = struct.pack("<iiB", opcode, size, compressor) + content
    return struct.pack("<iiii", 16 + len(payload), request_id, response_to, OP_COMPRESSED) + payload


def _snappy_decode(data):
    """Snappy's format, literals and copies, for the requests the program
    compresses."""
    at, shift, size = 0, 0, 0
    while True:
        byte = data[at]
        at += 1
        size |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            break
    out = bytearray()
    while at < len(data):
        tag = data[at]
        at += 1
        kind = tag & 3
        if kind == 0:
            length = tag >> 2
            if length >= 60:
                extra = length - 59
                length = int.from_bytes(data[at : at + extra], "little")
                at += extra
            length += 1
            out += data[at : at + length]
            at += length
            continue
        if kind == 1:
            length = 4 + ((tag >> 2) & 7)
            offset = ((tag >> 5) << 8) | data[at]
            at += 1
        elif kind == 2:
            length = 1 + (tag >> 2)
            offset = int.from_bytes(data[at : at + 2], "little")
            at += 2
        else:
            length = 1 + (tag >> 2)
            offset = int.from_bytes(data[at : at + 4], "little")
            at += 4
        for _ in range(length):
            out.append(out[-offset])
    assert len(out) == size
    return bytes(out)


def decompress_request(msg):
    """The opcode and plain body of a compressed request (its bytes after the
    header)."""
    opcode, size, compressor = struct.unpack("<iiB", msg[:9])
    content = msg[9:]
    plain = {NOOP: lambda b: b, ZLIB: zlib.decompress, SNAPPY: _snappy_decode}[compressor](content)
    assert len(plain) == size, (len(plain), size)
    return opcode, plain
