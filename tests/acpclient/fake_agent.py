#!/usr/bin/python3
"""A scripted coding agent for the client's fault cases.

fake_agent.py <mode> <log file>

Every line the client writes is appended to the log file as received.
Modes:
  normal     answers initialize (version from FAKE_PROTOCOL, default 1),
             session/new, session/prompt (one agent_message_chunk first)
  agentreq   on session/prompt asks the client to read and write a file,
             calls an unsupported method and asks permission, cancelling
             that request; logs the replies, then ends the turn
  silent     answers initialize, never answers anything else; answers a
             cancelled request late (the client must drop it)
  auth       answers every request with error -32000
  malformed  writes to stderr, then a line that is not JSON
  exit       writes two stderr lines and exits on the first request
  stubborn   starts a child (pid in <log>.child), ignores closed input
"""
import json
import os
import subprocess
import sys
import time

mode, log_path = sys.argv[1], sys.argv[2]
log = open(log_path, "a", buffering=1)


def send(obj):
    sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def read():
    line = sys.stdin.readline()
    if not line:
        return None
    log.write(line)
    return json.loads(line)


def answer(msg, result):
    send({"jsonrpc": "2.0", "id": msg["id"], "result": result})


if mode == "stubborn":
    child = subprocess.Popen(["/bin/sleep", "300"])
    with open(log_path + ".child", "w") as f:
        f.write(str(child.pid))
    send({"jsonrpc": "2.0", "method": "ready"})
    sys.stdin.read()
    while True:
        time.sleep(1)

if mode == "malformed":
    sys.stderr.write("agent is confused\n")
    sys.stderr.flush()
    read()
    time.sleep(0.05)
    sys.stdout.write("this is not json\n")
    sys.stdout.flush()
    time.sleep(5)
    sys.exit(0)

if mode == "exit":
    sys.stderr.write("first line\nlast words\n")
    sys.stderr.flush()
    read()
    sys.exit(3)

pending = {}
while True:
    msg = read()
    if msg is None:
        break
    method = msg.get("method")
    if mode == "auth" and "id" in msg:
        send({"jsonrpc": "2.0", "id": msg["id"], "error": {"code": -32000, "message": "Authentication required"}})
        continue
    if method == "initialize":
        answer(msg, {"protocolVersion": int(os.environ.get("FAKE_PROTOCOL", "1")),
                     "agentCapabilities": {"loadSession": True, "sessionCapabilities": {"resume": {}}},
                     "agentInfo": {"name": "fake-agent", "version": "9.9.9"}})
        continue
    if mode == "silent":
        if method == "$/cancel_request":
            rid = msg["params"]["requestId"]
            send({"jsonrpc": "2.0", "id": rid, "result": {"late": True}})
        continue
    if method == "session/new":
        answer(msg, {"sessionId": "s-1"})
    elif method == "session/prompt" and mode == "agentreq":
        sid = msg["params"]["sessionId"]
        send({"jsonrpc": "2.0", "id": "r1", "method": "fs/read_text_file",
              "params": {"sessionId": sid, "path": "/tmp/a.txt"}})
        send({"jsonrpc": "2.0", "id": 2, "method": "fs/write_text_file",
              "params": {"sessionId": sid, "path": "/tmp/b.txt", "content": "hi"}})
        send({"jsonrpc": "2.0", "id": 3, "method": "terminal/create", "params": {"sessionId": sid}})
        send({"jsonrpc": "2.0", "id": 4, "method": "session/request_permission",
              "params": {"sessionId": sid, "toolCall": {"toolCallId": "t1"},
                         "options": [{"optionId": "allow", "name": "Allow", "kind": "allow_once"}]}})
        send({"jsonrpc": "2.0", "method": "$/cancel_request", "params": {"requestId": 4}})
        got = 0
        while got < 4:
            reply = read()
            if reply is None:
                sys.exit(1)
            if "method" not in reply:
                got += 1
        answer(msg, {"stopReason": "end_turn"})
    elif method == "session/prompt":
        sid = msg["params"]["sessionId"]
        send({"jsonrpc": "2.0", "method": "session/update",
              "params": {"sessionId": sid, "update": {"sessionUpdate": "agent_message_chunk",
                                                      "content": {"type": "text", "text": "hello"}}}})
        answer(msg, {"stopReason": "end_turn", "usage": {"inputTokens": 5, "outputTokens": 3, "totalTokens": 8}})
    elif "id" in msg and method is not None:
        answer(msg, None)
