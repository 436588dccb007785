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

if __name__ == "__main__":
    folder = Path(__file__).resolve().parent / "seeds"
    folder.mkdir(exist_ok=True)
    for name, message in SEEDS.items():
        (folder / f"{name}.bplist").write_bytes(plistlib.dumps(message, fmt=plistlib.FMT_BINARY))
