#!/usr/bin/python3
"""Checks tool schemas with Debian's python3-jsonschema (Draft 2020-12).

Reads a JSON list of {"schema": text, "args": [{"value", "valid"}]} on
standard input. Each schema must be a valid Draft 2020-12 schema, and each
argument value must be accepted or refused as its "valid" flag says.
Prints a one-line summary, or the failures and exits 1.
"""
import json
import sys

import jsonschema

failures = []
schemas = verdicts = 0
for i, case in enumerate(json.load(sys.stdin)):
    schema = json.loads(case["schema"])
    try:
        jsonschema.Draft202012Validator.check_schema(schema)
    except jsonschema.exceptions.SchemaError as e:
        failures.append("schema %d: %s" % (i, e.message))
        continue
    schemas += 1
    validator = jsonschema.Draft202012Validator(schema)
    for a in case["args"]:
        ok = validator.is_valid(a["value"])
        if ok != a["valid"]:
            failures.append("schema %d: %s: want valid=%s" % (i, json.dumps(a["value"]), a["valid"]))
        else:
            verdicts += 1
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("%d schemas, %d verdicts as expected" % (schemas, verdicts))
