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
  mute       reads and never answers
  runtime    a session agent for the turn runtime: sessions "sess-N" with a
             model select option (opus, haiku), resume, load and close; the
             prompt text chooses the script (SCRIPT:<name>, see below);
             FAKE_NO_IMAGE=1 drops the image prompt capability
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

if mode == "mute":
    while read() is not None:
        pass
    sys.exit(0)


def update(sid, body):
    send({"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": sid, "update": body}})


def chunk(sid, mid, text, kind="agent_message_chunk"):
    body = {"sessionUpdate": kind, "content": {"type": "text", "text": text}}
    if mid is not None:
        body["messageId"] = mid
    update(sid, body)


def await_reply():
    while True:
        reply = read()
        if reply is None:
            sys.exit(1)
        if "method" not in reply:
            return reply


def run_script(msg):
    """Plays the script the prompt names; returns the answer or None."""
    sid = msg["params"]["sessionId"]
    text = msg["params"]["prompt"][0].get("text", "")
    script = text.split("SCRIPT:", 1)[1].split()[0] if "SCRIPT:" in text else "plain"
    usage = {"inputTokens": 5, "outputTokens": 3, "totalTokens": 8}
    if script == "chunks":
        chunk(sid, None, "thinking", "agent_thought_chunk")
        chunk(sid, "a", "one ")
        chunk(sid, "a", "two")
        chunk(sid, "b", "three")
        update(sid, {"sessionUpdate": "tool_call", "toolCallId": "t1", "title": "Read", "kind": "read",
                     "status": "pending", "rawInput": {}})
        update(sid, {"sessionUpdate": "tool_call_update", "toolCallId": "t1", "status": "in_progress",
                     "_meta": {"claudeCode": {"toolName": "Read"}}})
        update(sid, {"sessionUpdate": "tool_call_update", "toolCallId": "t1", "status": "in_progress"})
        update(sid, {"sessionUpdate": "tool_call_update", "toolCallId": "t1", "status": "completed",
                     "content": [{"type": "content", "content": {"type": "text", "text": "file body"}},
                                 {"type": "diff", "path": "/w/a", "newText": "x"}]})
        update(sid, {"sessionUpdate": "tool_call", "toolCallId": "t2", "title": "x", "name": "mcp__terminal__x",
                     "status": "in_progress", "rawInput": {"a": 1}})
        update(sid, {"sessionUpdate": "plan", "entries": [{"content": "step", "priority": "high", "status": ""}]})
        update(sid, {"sessionUpdate": "usage_update", "used": 42, "size": 1000, "cost": {"amount": 0.25, "currency": "USD"}})
        update(sid, {"sessionUpdate": "session_info_update", "title": "A title"})
        update(sid, {"sessionUpdate": "tool_call", "toolCallId": "t3", "title": "Run", "status": "in_progress"})
        return {"stopReason": "end_turn", "usage": usage}
    if script == "max":
        return {"stopReason": "max_tokens", "usage": usage}
    if script in ("hang", "deaf"):
        while True:
            m = read()
            if m is None:
                sys.exit(0)
            if m.get("method") == "session/cancel" and script == "hang":
                return {"stopReason": "cancelled"}
    if script == "perm":
        send({"jsonrpc": "2.0", "id": 100, "method": "session/request_permission",
              "params": {"sessionId": sid, "toolCall": {"toolCallId": "p1", "title": "Edit a", "kind": "edit",
                                                         "rawInput": {"path": "/w/a"}},
                         "options": [{"optionId": "yes", "name": "Yes", "kind": "allow_once"},
                                     {"optionId": "no", "name": "No", "kind": "reject_once"}]}})
        chunk(sid, "m", json.dumps(await_reply().get("result")))
        return {"stopReason": "end_turn"}
    if script == "read":
        send({"jsonrpc": "2.0", "id": 101, "method": "fs/read_text_file",
              "params": {"sessionId": sid, "path": "/w/a", "line": 2, "limit": 1}})
        chunk(sid, "m", json.dumps(await_reply()))
        return {"stopReason": "end_turn"}
    chunk(sid, "m", "echo: " + text)
    return {"stopReason": "end_turn", "usage": usage}


sessions = 0
pending = {}
while True:
    msg = read()
    if msg is None:
        break
    method = msg.get("method")
    if mode == "auth" and "id" in msg:
        send({"jsonrpc": "2.0", "id": msg["id"], "error": {"code": -32000, "message": "Authentication required"}})
        continue
    if mode == "runtime":
        if method == "initialize":
            answer(msg, {"protocolVersion": 1,
                         "agentCapabilities": {"loadSession": True,
                                               "promptCapabilities": {"image": os.environ.get("FAKE_NO_IMAGE") != "1"},
                                               "sessionCapabilities": {"resume": {}, "close": {}}},
                         "authMethods": [{"id": "login", "name": "Log in", "description": "run fake login"}],
                         "agentInfo": {"name": os.environ.get("FAKE_NAME", "fake-agent"), "version": "1.0"}})
        elif method == "session/new":
            sessions += 1
            answer(msg, {"sessionId": "sess-%d" % sessions, "configOptions": [
                {"id": "model", "name": "Model", "category": "model", "type": "select", "currentValue": "opus",
                 "options": [{"value": "opus", "name": "Opus"}, {"value": "haiku", "name": "Haiku"}]}]})
        elif method in ("session/resume", "session/load"):
            answer(msg, {})
        elif method == "session/prompt":
            result = run_script(msg)
            if result is not None:
                answer(msg, result)
        elif "id" in msg and method is not None:
            answer(msg, {})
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
