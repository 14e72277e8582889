#!/usr/bin/python3
"""A scripted Copilot CLI server: Content-Length framed JSON-RPC on stdio.

session.create answers with the asked ID and remembers it (session.resume of
an unknown ID fails); session.send streams two deltas, asks permission for a
shell command, calls the session's tool "x" with {"q": "hi"}, reports the
answers it got (the inner "result" of each reply) and the session's creation parameters in the complete
message, then goes idle.
"""
import json
import sys

inp = sys.stdin.buffer
out = sys.stdout.buffer
sessions = {}
next_id = [1000]


def read():
    length = None
    while True:
        line = inp.readline()
        if not line:
            sys.exit(0)
        line = line.strip()
        if not line:
            break
        k, _, v = line.partition(b":")
        if k.lower() == b"content-length":
            length = int(v)
    return json.loads(inp.read(length))


def write(msg):
    body = json.dumps(msg).encode()
    out.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
    out.flush()


def event(sid, type_, data):
    write({"jsonrpc": "2.0", "method": "session.event", "params": {"sessionId": sid, "event": {"type": type_, "data": data}}})


def request(method, params):
    next_id[0] += 1
    rid = next_id[0]
    write({"jsonrpc": "2.0", "id": rid, "method": method, "params": params})
    while True:
        m = read()
        if m.get("id") == rid and "method" not in m:
            return m


while True:
    m = read()
    if "method" not in m:
        continue
    mid, method, p = m.get("id"), m["method"], m.get("params", {})
    if method == "ping":
        write({"jsonrpc": "2.0", "id": mid, "result": {"message": "pong", "protocolVersion": 2}})
    elif method == "session.create":
        sessions[p["sessionId"]] = p
        write({"jsonrpc": "2.0", "id": mid, "result": {"sessionId": p["sessionId"]}})
    elif method == "session.resume":
        if p["sessionId"] in sessions:
            write({"jsonrpc": "2.0", "id": mid, "result": {"sessionId": p["sessionId"]}})
        else:
            write({"jsonrpc": "2.0", "id": mid, "error": {"code": -32603, "message": "Session not found"}})
    elif method == "session.send":
        sid = p["sessionId"]
        write({"jsonrpc": "2.0", "id": mid, "result": {"messageId": "m1"}})
        event(sid, "assistant.message_delta", {"deltaContent": "Hel"})
        event(sid, "assistant.message_delta", {"deltaContent": "lo"})
        perm = request("permission.request", {"sessionId": sid, "permissionRequest": {"kind": "shell", "fullCommandText": "rm -rf /"}})
        tool = request("tool.call", {"sessionId": sid, "toolCallId": "call_7", "toolName": "x", "arguments": {"q": "hi"}})
        event(sid, "assistant.usage", {"inputTokens": 12, "outputTokens": 4})
        event(sid, "assistant.message", {"content": json.dumps({"permission": perm.get("result", {}).get("result"), "tool": tool.get("result", {}).get("result"), "created": sessions.get(sid)}, sort_keys=True)})
        event(sid, "session.idle", {})
    elif method == "session.abort":
        write({"jsonrpc": "2.0", "id": mid, "result": {}})
    elif mid is not None:
        write({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "unknown method " + method}})
