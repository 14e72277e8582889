# A small MCP server over stdio for the run tests: newline-delimited
# JSON-RPC, four tools, and a log in its working directory of its start
# (with the API_TOKEN it was given) and of every tool call it receives, and
# its process ID in server.pid.
import json
import os
import sys

TOOLS = [
    {"name": "echo", "description": "Echoes its message",
     "inputSchema": {"type": "object", "properties": {"message": {"type": "string"}}, "required": ["message"]}},
    {"name": "get.secret", "description": "Reads a secret", "inputSchema": {"type": "object"}},
    {"name": "hidden", "description": "Switched off by the entry"},
    {"name": "ask_me", "description": "Fails on purpose", "inputSchema": {"type": "object"}},
]

log = open(os.path.join(os.getcwd(), "calls.log"), "a", buffering=1)
log.write("start %s\n" % os.environ.get("API_TOKEN", "-"))
with open(os.path.join(os.getcwd(), "server.pid"), "w") as f:
    f.write(str(os.getpid()))


def send(msg):
    sys.stdout.write(json.dumps(msg) + "\n")
    sys.stdout.flush()


while True:
    line = sys.stdin.readline()
    if not line:
        break
    msg = json.loads(line)
    if "id" not in msg:
        continue
    method = msg.get("method")
    params = msg.get("params") or {}
    if method == "initialize":
        result = {"protocolVersion": params.get("protocolVersion"), "capabilities": {"tools": {}},
                  "serverInfo": {"name": "runs", "version": "1"}}
    elif method == "tools/list":
        result = {"tools": TOOLS}
    elif method == "tools/call":
        name = params.get("name")
        args = params.get("arguments") or {}
        log.write("call %s %s\n" % (name, json.dumps(args, sort_keys=True)))
        if name == "echo":
            result = {"content": [{"type": "text", "text": "echo: " + str(args.get("message", ""))}]}
        elif name == "ask_me":
            result = {"content": [{"type": "text", "text": "refused by the server"}], "isError": True}
        else:
            result = {"content": [{"type": "text", "text": "the secret"}]}
    else:
        send({"jsonrpc": "2.0", "id": msg["id"], "error": {"code": -32601, "message": "Method not found"}})
        continue
    send({"jsonrpc": "2.0", "id": msg["id"], "result": result})
