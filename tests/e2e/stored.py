"""Documents as a server holds them, read back as raw BSON: the order of the
top-level keys and the BSON type of each value, which a decoded document
hides, and the parts of the ObjectIds the program made."""

import datetime
import struct
from collections import OrderedDict

from bson.codec_options import CodecOptions
from bson.raw_bson import RawBSONDocument

DOUBLE = 0x01
STRING = 0x02
DOCUMENT = 0x03
OBJECT_ID = 0x07
BOOLEAN = 0x08
DATETIME = 0x09
INT32 = 0x10
INT64 = 0x12

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1

# Raw documents whose texts keep bytes that are not UTF-8 (see text_bytes)
# and whose datetimes are UTC-aware.
RAW = CodecOptions(
    document_class=RawBSONDocument,
    tz_aware=True,
    tzinfo=datetime.timezone.utc,
    unicode_decode_error_handler="surrogateescape",
)


def raw_documents(collection, **find):
    """Every document of a pymongo collection as RawBSONDocument, in the
    order the server returns them."""
    return list(collection.with_options(codec_options=RAW).find(**find))


def text_bytes(text):
    """The stored bytes of a text decoded with RAW."""
    return text.encode("utf-8", "surrogateescape")


def raw_key_document(key_bytes, claims):
    """An old key document whose "key" holds exactly these bytes, valid UTF-8
    or not, and whose "claims" is an int32. It can be stored or served as it
    is, and shown (its bad bytes escaped) without failing."""
    key = b"\x02key\x00" + (len(key_bytes) + 1).to_bytes(4, "little") + key_bytes + b"\x00"
    body = key + b"\x10claims\x00" + claims.to_bytes(4, "little", signed=True)
    return RawBSONDocument((len(body) + 5).to_bytes(4, "little") + body + b"\x00", codec_options=RAW)


def _c_string_end(data, pos):
    return data.index(b"\x00", pos)


def _value_size(kind, data, pos):
    int32 = lambda at: struct.unpack_from("<i", data, at)[0]  # noqa: E731
    if kind in (0x01, 0x09, 0x11, 0x12):
        return 8
    if kind in (0x02, 0x0D, 0x0E):
        return 4 + int32(pos)
    if kind in (0x03, 0x04, 0x0F):
        return int32(pos)
    if kind == 0x05:
        return 5 + int32(pos)
    if kind in (0x06, 0x0A, 0x7F, 0xFF):
        return 0
    if kind == 0x07:
        return 12
    if kind == 0x08:
        return 1
    if kind == 0x0B:
        end = _c_string_end(data, _c_string_end(data, pos) + 1)
        return end + 1 - pos
    if kind == 0x0C:
        return 4 + int32(pos) + 12
    if kind == 0x10:
        return 4
    if kind == 0x13:
        return 16
    raise ValueError(f"unknown BSON type 0x{kind:02x} at offset {pos}")


def layout(document):
    """[(key, BSON type code)] of a raw document's top-level elements, in
    stored order."""
    data = document.raw if isinstance(document, RawBSONDocument) else bytes(document)
    elements = []
    pos = 4
    while data[pos] != 0:
        kind = data[pos]
        end = _c_string_end(data, pos + 1)
        key = data[pos + 1 : end].decode("utf-8", "surrogateescape")
        pos = end + 1
        pos += _value_size(kind, data, pos)
        elements.append((key, kind))
    return elements


def integer_type(value):
    """The BSON type a signed 64-bit integer gets when it is written
    narrowly: int32 when it fits, int64 beyond."""
    return INT32 if INT32_MIN <= value <= INT32_MAX else INT64


class ObjectIdParts:
    """The three parts of a standard ObjectId."""

    def __init__(self, object_id):
        binary = object_id.binary
        self.seconds = int.from_bytes(binary[:4], "big")
        self.process = binary[4:9]
        self.counter = int.from_bytes(binary[9:], "big")


def insertion_order(documents):
    """The documents in the order one process made their _ids: the counter
    grows by one per id (modulo 2**24), so its values form one unbroken run
    that may wrap around. Asserts that they do."""
    by_counter = OrderedDict((ObjectIdParts(d["_id"]).counter, d) for d in documents)
    assert len(by_counter) == len(documents), "two _ids share a counter value"
    if not documents:
        return []
    modulus = 2**24
    starts = [c for c in by_counter if (c - 1) % modulus not in by_counter]
    assert len(starts) == 1, f"the _id counters are not one unbroken run: it starts at {starts}"
    start = starts[0]
    return [by_counter[(start + i) % modulus] for i in range(len(documents))]


def raw_without(document, keys):
    """A raw document's bytes with the named top-level elements left out,
    everything else byte for byte and in stored order."""
    data = document.raw if isinstance(document, RawBSONDocument) else bytes(document)
    kept = bytearray()
    pos = 4
    while data[pos] != 0:
        start = pos
        end = _c_string_end(data, pos + 1)
        key = data[pos + 1 : end].decode("utf-8", "surrogateescape")
        pos = end + 1 + _value_size(data[start], data, end + 1)
        if key not in keys:
            kept += data[start:pos]
    return (len(kept) + 5).to_bytes(4, "little") + bytes(kept) + b"\x00"
