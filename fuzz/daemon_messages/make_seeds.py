#!/usr/bin/env python3
"""Writes the seed corpus of daemon_messages_fuzzer: valid requests of several operations, and a
few refused ones, as binary property lists (the form the daemon reads). Run from this folder."""
import plistlib
import struct
from pathlib import Path

VERSION = 2
ADDRESS = {"obj": 2, "sel": 0x6E737274, "scope": 0x676C6F62, "elem": 0}
# The caller's bytes of a write that names a CF value: a reference (pointer-sized), sent beside it.
REFERENCE = struct.pack("<Q", 0x00007F3A12C04E10)


def nested(levels):
    """`levels` arrays, each holding the next; the message dictionary adds one more level."""
    value = []
    for _ in range(levels - 1):
        value = [value]
    return value


def request(op, **fields):
    return {"v": VERSION, "op": op, "id": 7, **fields}


SEEDS = {
    "hello": request("hello", text="com.example.player"),
    "has": request("has", **ADDRESS),
    "size-qualified": request("size", qual=b"\x01\x00\x00\x00", **ADDRESS),
    "get-uid-qualifier": request("get", qualValue="BuiltInSpeakerDevice", size=8, **ADDRESS),
    "set-data": request("set", data=struct.pack("<d", 44100.0), **ADDRESS),
    "set-value": request("set", data=REFERENCE, value="Speakers", **ADDRESS),
    "set-reference-alone": request("set", data=REFERENCE, **ADDRESS),
    "listen": request("listen", **ADDRESS),
    "unlisten": request("unlisten", token=3),
    "create-tap": request("createTap", value={"name": "tap", "uuid": "8E2B", "processes": [100, 200],
                                              "mono": True, "exclusive": False}),
    "create-aggregate": request("createAggregate", value={"uid": "agg", "name": "Both",
                                                          "subdevices": [{"uid": "out-1"}], "rate": 48000.0}),
    "start": request("start", obj=9, token=1),
    "inspect": request("inspect", text="recording", count=512, arg="out-1"),
    "nested-deepest": request("set", data=REFERENCE, value=nested(255), **ADDRESS),
    "refused-nested-too-deep": request("set", data=REFERENCE, value=nested(256), **ADDRESS),
    "refused-value-beside-4-bytes": request("set", data=b"\x01\x00\x00\x00", value="Speakers", **ADDRESS),
    "refused-value-alone": request("set", value="Speakers", **ADDRESS),
    "refused-version": {"v": VERSION + 1, "op": "hello", "id": 1, "text": ""},
    "refused-foreign-field": request("hello", text="", obj=1),
}



def binary_list(objects, top=0, ref_width=1, offset_width=None):
    """A binary property list of `objects` as they are: each a marker byte and its contents, whose
    references (`ref_width` bytes each, one unless said) may name any object, any number of times;
    offsets as wide as the largest needs unless said."""
    body = bytearray(b"bplist00")
    offsets = []
    for item in objects:
        offsets.append(len(body))
        body += item
    table = len(body)
    width = offset_width or (1 if table < 256 else 2 if table < 65536 else 4)
    for offset in offsets:
        body += offset.to_bytes(width, "big")
    body += bytes(6) + bytes([width, ref_width]) + struct.pack(">QQQ", len(objects), top, table)
    return bytes(body)


def ascii(text):
    return bytes([0x50 | len(text)]) + text.encode()


def shared_references(levels):
    """A request whose value is `levels` arrays, each holding the next twice: a couple of hundred
    bytes that the reader would expand to 2^levels copies of the innermost one."""
    # 0: the message dictionary; 1-4: its keys; 5-7: version, operation, id; 8...: the arrays.
    objects = [bytes([0xD4, 1, 2, 3, 4, 5, 6, 7, 8]), ascii("v"), ascii("op"), ascii("id"), ascii("value"),
               bytes([0x10, VERSION]), ascii("createTap"), bytes([0x10, 7])]
    for level in range(levels - 1):
        following = 8 + level + 1
        objects.append(bytes([0xA2, following, following]))
    objects.append(bytes([0xA1, 5]))
    return binary_list(objects)


def frame(body):
    return struct.pack("<I", len(body)) + body


# Raw bytes rather than one property list: streams of frames as a socket carries them.
STREAMS = {
    # A greeting, then a frame cut short: the stream ends inside it.
    "stream-partial-frame": frame(plistlib.dumps(request("hello", text="com.example.a"), fmt=plistlib.FMT_BINARY))
    + struct.pack("<I", 400) + b"bplist00",
    # A header split from its body and a frame announcing far more than comes.
    "stream-announces-more": struct.pack("<I", 1 << 19) + b"bplist00\x00",
    # Two whole frames back to back, the second a call.
    "stream-two-frames": frame(plistlib.dumps(request("hello", text="b"), fmt=plistlib.FMT_BINARY))
    + frame(plistlib.dumps(request("has", **ADDRESS), fmt=plistlib.FMT_BINARY)),
}

# Refused for what they would cost the reader, not for their size.
COSTLY = {
    # One array of 70000 references to the same number: too many values once read.
    "refused-flat-huge-array": plistlib.dumps(request("createTap", value={"processes": [1] * 70000}),
                                              fmt=plistlib.FMT_BINARY),
    # Under the limit: read in time linear in its length.
    "flat-long-array": plistlib.dumps(request("createTap", value={"processes": list(range(20000))}),
                                      fmt=plistlib.FMT_BINARY),
    "refused-shared-references": shared_references(40),
    "shared-references-few": shared_references(6),
}


def reader_shapes():
    """Lists in shapes the wire's own reader reads, or leaves to the library: wider references and
    offsets, a key given twice, an object no reference reaches, a set, a 16-byte integer, UTF-16
    text, a dictionary of more entries than the reader takes."""
    listed = binary_list

    def refs(width, *indices):
        return b"".join(index.to_bytes(width, "big") for index in indices)

    # 0: a "has" request's dictionary; 1-7 its keys; 8-14 its values.
    keys = [ascii(k) for k in ("v", "op", "id", "obj", "sel", "scope", "elem")]
    values = [bytes([0x10, VERSION]), ascii("has"), bytes([0x10, 7]), bytes([0x10, 2]),
              bytes([0x12]) + ADDRESS["sel"].to_bytes(4, "big"), bytes([0x12]) + ADDRESS["scope"].to_bytes(4, "big"),
              bytes([0x10, 0])]
    has = lambda width: [bytes([0xD7]) + refs(width, *range(1, 15))] + keys + values
    shapes = {
        "reader-wide-references": listed(has(3), ref_width=3, offset_width=3),
        "reader-duplicate-key": listed([bytes([0xD8]) + refs(1, *range(1, 8), 3, *range(8, 15), 15)] + keys +
                                       values + [bytes([0x10, 8])]),
        "reader-unreferenced-object": listed(has(1) + [ascii("unused")]),
        "reader-set": listed([bytes([0xD4]) + refs(1, *range(1, 9))] +
                             [ascii("v"), ascii("op"), ascii("id"), ascii("value")] +
                             [bytes([0x10, VERSION]), ascii("createTap"), bytes([0x10, 7]), bytes([0xD1, 9, 10]),
                              ascii("processes"), bytes([0xC2, 11, 12]), bytes([0x10, 1]), bytes([0x10, 2])]),
        "reader-16-byte-integer": listed([bytes([0xD4]) + refs(1, *range(1, 9))] +
                                         [ascii("v"), ascii("op"), ascii("id"), ascii("token")] +
                                         [bytes([0x10, VERSION]), ascii("unlisten"), bytes([0x10, 7]),
                                          bytes([0x14]) + bytes(15) + bytes([3])]),
    }
    shapes["reader-utf16-text"] = plistlib.dumps(
        request("set", data=REFERENCE, value="Lautsprecher f\u00fcr B\u00fcro \U0001F3B5", **ADDRESS),
        fmt=plistlib.FMT_BINARY)
    shapes["reader-large-dictionary"] = plistlib.dumps(
        request("createAggregate", value={f"key{i}": i for i in range(40)}), fmt=plistlib.FMT_BINARY)
    return shapes


if __name__ == "__main__":
    folder = Path(__file__).resolve().parent / "seeds"
    folder.mkdir(exist_ok=True)
    for name, message in SEEDS.items():
        (folder / f"{name}.bplist").write_bytes(plistlib.dumps(message, fmt=plistlib.FMT_BINARY))
    for name, data in {**STREAMS, **COSTLY, **reader_shapes()}.items():
        (folder / f"{name}.bin").write_bytes(data)
