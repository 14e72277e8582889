#!/usr/bin/python3
"""Writes the hashed byte form of each blueprint of a JSON array (read from
stdin) and prints one hash per line: the first 16 bytes of the SHA-256 of
{"Nodes":...,"Connections":...} as 32 hex digits."""

import decimal
import hashlib
import json
import sys


def number(x):
    if isinstance(x, bool):
        return "true" if x else "false"
    if isinstance(x, int):
        return str(x)
    if x == 0:
        return "0"
    # repr gives the shortest digits that read back to the same double.
    sign, digits, exp = decimal.Decimal(repr(x)).normalize().as_tuple()
    ds = "".join(map(str, digits))
    point = len(ds) + exp  # position of the decimal point from the left
    out = "-" if sign else ""
    if 1e-6 <= abs(x) < 1e21:
        if point <= 0:
            out += "0." + "0" * -point + ds
        elif point >= len(ds):
            out += ds + "0" * (point - len(ds))
        else:
            out += ds[:point] + "." + ds[point:]
        return out
    e = point - 1
    mant = ds[0] + ("." + ds[1:] if len(ds) > 1 else "")
    return out + mant + "e" + ("+" if e >= 0 else "-") + str(abs(e))


def string(s):
    out = ['"']
    for ch in s:
        c = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif c < 0x20 or ch in "<>&" or c in (0x2028, 0x2029):
            out.append("\\u%04x" % c)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def value(v):
    """Any JSON value; object members sorted by key (configuration maps)."""
    if v is None:
        return "null"
    if isinstance(v, str):
        return string(v)
    if isinstance(v, (bool, int, float)):
        return number(v)
    if isinstance(v, list):
        return "[" + ",".join(value(e) for e in v) + "]"
    return "{" + ",".join(string(k) + ":" + value(v[k]) for k in sorted(v)) + "}"


def record(pairs):
    return "{" + ",".join(string(k) + ":" + v for k, v in pairs) + "}"


def point(p):
    p = p or {}
    return record([("x", number(float(p.get("x", 0)))), ("y", number(float(p.get("y", 0))))])


def ports(ps):
    if ps is None:
        return "null"
    return "[" + ",".join(
        record([("name", string(p.get("name", ""))),
                ("dataTypes", "null" if p.get("dataTypes") is None
                 else "[" + ",".join(string(t) for t in p["dataTypes"]) + "]")])
        for p in ps) + "]"


def node(n):
    d = n.get("data", {})
    pairs = [
        ("id", string(n.get("id", ""))),
        ("type", string(n.get("type", ""))),
        ("position", point(n.get("position"))),
        ("data", record([
            ("nodeType", string(d.get("nodeType", ""))),
            ("nodeLabel", string(d.get("nodeLabel", ""))),
            ("inputs", ports(d.get("inputs"))),
            ("outputs", ports(d.get("outputs"))),
            ("config", value(d.get("config"))),
        ])),
    ]
    if n.get("pluginConfig") is not None:
        pairs.append(("pluginConfig", record([("pluginId", string(n["pluginConfig"].get("pluginId", "")))])))
    return record(pairs)


def connection(c):
    return record([
        ("id", string(c.get("id", ""))),
        ("sourceNodeId", string(c.get("sourceNodeId", ""))),
        ("sourcePortId", number(int(c.get("sourcePortId", 0)))),
        ("sourcePortName", string(c.get("sourcePortName", ""))),
        ("targetNodeId", string(c.get("targetNodeId", ""))),
        ("targetPortId", number(int(c.get("targetPortId", 0)))),
        ("targetPortName", string(c.get("targetPortName", ""))),
    ])


def form(bp):
    nodes = bp.get("nodes")
    conns = bp.get("connections")
    n = "null" if nodes is None else "[" + ",".join(node(x) for x in nodes) + "]"
    c = "null" if conns is None else "[" + ",".join(connection(x) for x in conns) + "]"
    return '{"Nodes":' + n + ',"Connections":' + c + "}"


for bp in json.load(sys.stdin):
    print(hashlib.sha256(form(bp).encode("utf-8")).hexdigest()[:32])
