#!/usr/bin/python3
"""Reads JSON lines {"schema": <schema>, "args": "<argument text>"} and
prints one verdict per line: "ok", "fail" or "error" (the schema or the
arguments could not be used), judged by Debian's python3-jsonschema."""
import json
import sys

import jsonschema


def verdict(schema, args):
    if args.strip() == "":
        args = "{}"
    try:
        instance = json.loads(args)
    except ValueError:
        return "fail"
    try:
        validator = jsonschema.Draft7Validator(schema)
        return "ok" if validator.is_valid(instance) else "fail"
    except jsonschema.exceptions.UnknownType:
        return "error"


def main():
    out = []
    for line in sys.stdin:
        if not line.strip():
            continue
        case = json.loads(line)
        out.append(verdict(case["schema"], case["args"]))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
