#!/usr/bin/python3
"""Writes an "ai_provider" test artifact with the zipfile module.

    make_artifact.py OUT.zip ENTRY=FILE [ENTRY=FILE...] [--pad N] [--understate N]

Each ENTRY=FILE stores FILE's bytes under ENTRY. --pad N pads the first
entry's JSON with trailing blanks to exactly N bytes; --understate N then
rewrites the sizes the archive declares for it (local header and central
directory) to N, as a forged archive would.
"""
import struct
import sys
import zipfile


def main():
    args = sys.argv[1:]
    out, pad, understate, entries = args[0], None, None, []
    i = 1
    while i < len(args):
        if args[i] == "--pad":
            pad = int(args[i + 1]); i += 2
        elif args[i] == "--understate":
            understate = int(args[i + 1]); i += 2
        else:
            name, path = args[i].split("=", 1)
            entries.append((name, open(path, "rb").read())); i += 1
    if pad is not None:
        name, data = entries[0]
        entries[0] = (name, data + b" " * (pad - len(data)))
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data)
    if understate is not None:
        raw = bytearray(open(out, "rb").read())
        # Local file header: uncompressed size at offset 22.
        struct.pack_into("<I", raw, 22, understate)
        cd = raw.find(b"PK\x01\x02")
        # Central directory header: uncompressed size at offset 24.
        struct.pack_into("<I", raw, cd + 24, understate)
        open(out, "wb").write(bytes(raw))


if __name__ == "__main__":
    main()
