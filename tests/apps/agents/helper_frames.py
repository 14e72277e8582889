#!/usr/bin/env python3
"""Frames of the agent-helper's wire format, written and read with struct,
json and base64 only.

  helper_frames.py emit        the table's frames on standard output
  helper_frames.py check       reads frames from standard input; each must be
                               byte for byte the table's frame at its place,
                               and decode to the same keys in the same order
  helper_frames.py length N    a header announcing N bytes and, for
                               N <= 8 MiB, a hello body of exactly N bytes
"""

import base64
import json
import struct
import sys

ALL_BYTES = base64.b64encode(bytes(range(256))).decode()

# (record type, body) in the order the test reads them.
TABLE = [
    ("Hello", {"protocolVersion": 1, "binaryVersion": "0.2.0", "features": ["stat", "read"]}),
    ("Request", {"id": 0, "op": "write",
                 "params": {"sessionID": "s1", "path": "dir/f.txt", "data": ALL_BYTES, "mode": 493}}),
    ("Request", {"id": 9007199254740993, "op": "stat"}),
    ("Response", {"id": 3, "ok": True, "result": {"ok": True}}),
    ("Response", {"id": 4, "ok": False, "error": " boom \n"}),
    ("Response", {"id": 5, "ok": True, "result": None}),
    ("RegisterParams", {"sessionID": "transport-ops", "base": "/home/u", "roots": ["/home/u"]}),
    ("RegisterParams", {"roots": []}),
    ("StatParams", {"path": "src/a.txt"}),
    ("GrepParams", {"pattern": "x"}),
    ("GrepParams", {"sessionID": "s", "pattern": "^a$", "paths": [".", "src"], "ignoreCase": True, "maxMatches": 3}),
    ("WriteParams", {"path": "empty.txt", "data": "", "mode": 0}),
    ("ExecParams", {"argv": ["true"]}),
    ("ExecParams", {"sessionID": "s", "cwd": "/tmp", "argv": ["sh", "-c", "echo $A"], "env": ["A=1", "B="],
                    "timeoutSec": 5}),
    ("ShellParams", {"action": "reset"}),
    ("ShellParams", {"sessionID": "s", "action": "env", "key": "K", "value": "V", "unset": True}),
    ("ShellParams", {"action": "run", "dir": "/w", "argv": ["ls"], "timeoutSec": 1}),
    ("SnapshotParams", {"sessionID": "", "roots": ["/r"], "includeIgnored": False}),
    ("FileInfo", {"name": "a", "path": "/p/a", "isDir": False, "isSymlink": True, "size": 12, "mtimeUnix": 1700000000}),
    ("ReadResult", {"data": ALL_BYTES}),
    ("GrepMatch", {"path": "/p/a", "line": 2, "text": "tab\there \"quoted\" \\ back"}),
    ("ExecResult", {"output": "out\n", "exitCode": 0, "truncated": False}),
    ("ExecResult", {"output": "", "exitCode": -1, "truncated": True, "timedOut": True}),
    ("FileState", {"exists": True, "size": 6291456, "mtimeUnix": 1700000000, "sha256": "s:6291456:1700000000123456789"}),
]


def body(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode()


def frame(b):
    return struct.pack(">I", len(b)) + b


def read_exact(f, n):
    data = b""
    while len(data) < n:
        chunk = f.read(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def main():
    mode = sys.argv[1]
    out = sys.stdout.buffer
    if mode == "emit":
        for _, obj in TABLE:
            out.write(frame(body(obj)))
        return 0
    if mode == "length":
        n = int(sys.argv[2])
        out.write(struct.pack(">I", n))
        if 0 < n <= 8 << 20:
            prefix = b'{"protocolVersion":1,"binaryVersion":"'
            suffix = b'","features":[]}'
            out.write(prefix + b"v" * (n - len(prefix) - len(suffix)) + suffix)
        return 0
    if mode == "check":
        inp = sys.stdin.buffer
        bad = 0
        for i, (kind, obj) in enumerate(TABLE):
            head = read_exact(inp, 4)
            if head is None:
                print(f"frame {i} ({kind}) missing")
                return 1
            got = read_exact(inp, struct.unpack(">I", head)[0])
            pairs = json.loads(got, object_pairs_hook=lambda kv: kv)
            want_pairs = json.loads(body(obj), object_pairs_hook=lambda kv: kv)
            if got != body(obj) or pairs != want_pairs:
                print(f"frame {i} ({kind}): got {got!r}, want {body(obj)!r}")
                bad += 1
        if inp.read(1):
            print("trailing bytes after the table")
            bad += 1
        print(f"checked {len(TABLE)} frames, {bad} wrong")
        return 1 if bad else 0
    return 2


sys.exit(main())
