#!/usr/bin/env python3
"""Writes the seed corpus of daemon_replies_fuzzer: a byte naming the request a reply answers (its
index in QUESTIONS, the fuzzer's `questions()`; any later index takes the bytes as a notification)
and a binary property list (the form the client reads). Valid replies of every kind, and a few
refused ones. Run from this folder."""
import plistlib
import struct
from pathlib import Path

VERSION = 2
QUESTIONS = [
    "hello", "has", "settable", "size", "get-0", "get-8", "get-max", "set-pointer-sized", "set-4",
    "set-value", "listen", "unlisten", "createTap", "destroyTap", "createAggregate", "destroyAggregate",
    "createIOProc", "destroyIOProc", "start", "stop", "inspect-runIOCycles", "inspect-recording",
    "inspect-counts", "inspect-restart", "inspect-devices",
]
NOTIFICATION = len(QUESTIONS)


def reply(status=0, **fields):
    return {"v": VERSION, "id": 7, "status": status, **fields}


COUNTS = {"taps": 1, "aggregates": 1, "ioProcs": 1, "listeners": 2, "clients": 3, "dropped": 0}
ADDRESSES = struct.pack("<3I", 0x64657623, 0x676C6F62, 0) + struct.pack("<3I", 0x73727374, 0x676C6F62, 0)

SEEDS = {
    "hello": ("hello", reply()),
    "has": ("has", reply(answer=1)),
    "settable-failed": ("settable", reply(status=560947818)),
    "size": ("size", reply(size=8)),
    "get-data": ("get-8", reply(data=struct.pack("<d", 48000.0))),
    "get-value": ("get-8", reply(value=["Speakers", {"uid": "spk", "channels": 2}])),
    "get-null": ("get-8", reply(null=1)),
    "get-nothing": ("get-0", reply(data=b"")),
    "set": ("set-4", reply()),
    "set-value": ("set-value", reply()),
    "set-refused": ("set-pointer-sized", reply(status=1852797029)),
    "listen": ("listen", reply(token=3)),
    "create-tap": ("createTap", reply(object=41)),
    "create-io-proc": ("createIOProc", reply(token=2)),
    "recording": ("inspect-recording", reply(data=struct.pack("<4f", 0.0, 0.5, -0.5, 1.0))),
    "counts": ("inspect-counts", reply(**COUNTS)),
    "changed": (None, {"v": VERSION, "op": "changed", "token": 3, "obj": 1, "data": ADDRESSES}),
    "refused-another-request": ("has", {"v": VERSION, "id": 8, "status": 0, "answer": 1}),
    "refused-too-much-data": ("get-8", reply(data=bytes(9))),
    "refused-set-asking-for-the-value": ("set-pointer-sized", reply(needsValue=1)),
    "refused-field-beside-failure": ("size", reply(status=-1, size=4)),
    "refused-part-of-an-address": (None, {"v": VERSION, "op": "changed", "token": 3, "obj": 1, "data": b"dev#"}),
}

if __name__ == "__main__":
    folder = Path(__file__).resolve().parent / "seeds"
    folder.mkdir(exist_ok=True)
    for name, (question, message) in SEEDS.items():
        selector = NOTIFICATION if question is None else QUESTIONS.index(question)
        (folder / f"{name}.bin").write_bytes(bytes([selector]) + plistlib.dumps(message, fmt=plistlib.FMT_BINARY))
