#!/usr/bin/python3
"""Two member peers written apart from ours (python3-websockets): each opens
its signed relay connection to the host, registers for the server, joins the
call and sends call_signal frames with a 4 KB SDP to the other, which the
host relays. The same frames also go to a bare WebSocket route that echoes
them. Rounds of the two forms alternate, each round a burst of 20 frames
from each peer followed by a pause for the relay's bucket to refill, so both
forms are paced alike. Prints one JSON line: for each form the frames a
second within its bursts and the p50 from a send to its arrival, in ms.

usage: call_signal_peers.py <json: {"port", "barePort", "server", "call",
                                    "peers": [{"apiKey", "apiSecret", "pubkey"}, ...]}>
"""
import asyncio
import hashlib
import hmac
import json
import statistics
import sys
import time

import websockets

BURST = 20          # a member connection's burst on the relay
REFILL_S = 2.3      # 20 frames at 10 a second, and a margin
ROUNDS = 8
SDP = "v=0\r\n" + "a=x-bench:" + "s" * (4096 - 16) + "\r\n"


async def relay(port, peer, server):
    path = "/extapi/chat/v1/relay"
    ts = str(int(time.time()))
    sig = hmac.new(peer["apiSecret"].encode(), (ts + "GET" + path).encode(), hashlib.sha256).hexdigest()
    ws = await websockets.connect("ws://127.0.0.1:%d%s" % (port, path), max_size=None,
                                  extra_headers={"X-API-Key": peer["apiKey"], "X-Timestamp": ts, "X-Signature": sig})
    await ws.send(json.dumps({"type": "register", "pubkey": peer["pubkey"], "servers": [server]}))
    while "registered" not in await asyncio.wait_for(ws.recv(), 60):
        pass
    return ws


async def wait_for(ws, want):
    while True:
        f = json.loads(await asyncio.wait_for(ws.recv(), 60))
        if want(f):
            return f


class Form:
    """One form's sockets: frames a peer sends and where their copies arrive."""

    def __init__(self, name, send_ws, recv_ws, frame):
        self.name, self.send_ws, self.recv_ws, self.frame = name, send_ws, recv_ws, frame
        self.latencies, self.frames, self.busy = [], 0, 0.0


async def round_of(form, tag):
    sent = {}
    done = asyncio.Event()
    got = [0]
    want = BURST * len(form.send_ws)

    async def read(ws):
        while got[0] < want:
            text = await asyncio.wait_for(ws.recv(), 60)
            if '"call_signal"' not in text:
                continue
            n = json.loads(text)["data"].get("n", "")
            if n in sent:
                form.latencies.append((time.perf_counter() - sent.pop(n)) * 1000)
                got[0] += 1
        done.set()

    readers = [asyncio.create_task(read(ws)) for ws in form.recv_ws]
    start = time.perf_counter()
    for i in range(BURST):
        for k, ws in enumerate(form.send_ws):
            n = "%s.%d.%d" % (tag, k, i)
            text = form.frame(k, n)
            sent[n] = time.perf_counter()
            await ws.send(text)
    await asyncio.wait_for(done.wait(), 60)
    form.busy += time.perf_counter() - start
    form.frames += want
    for r in readers:
        r.cancel()


async def main():
    cfg = json.loads(sys.argv[1])
    server, call, peers = cfg["server"], cfg["call"], cfg["peers"]
    members = [await relay(cfg["port"], p, server) for p in peers]
    for ws in members:
        await ws.send(json.dumps({"type": "call_join", "serverId": server, "callId": call}))
        await wait_for(ws, lambda f: f.get("type") == "call_roster")
    bare = [await websockets.connect("ws://127.0.0.1:%d/echo" % cfg["barePort"], max_size=None) for _ in peers]

    def frame(k, n):
        other = peers[1 - k]["pubkey"]
        return json.dumps({"type": "call_signal", "serverId": server, "callId": call, "target": other,
                           "data": {"type": "offer", "sdp": SDP, "n": n}})

    # Peer k's frames reach the other peer through the host; on the bare
    # route they come back to the sender.
    relayed = Form("relayed", members, [members[1], members[0]], frame)
    echoed = Form("echoed", bare, bare, frame)
    await asyncio.sleep(REFILL_S)  # the joins took tokens
    for r in range(ROUNDS):
        for form in (relayed, echoed):
            await round_of(form, "%s%d" % (form.name, r))
            await asyncio.sleep(REFILL_S)
    out = {}
    for form in (relayed, echoed):
        out[form.name] = {"frames": form.frames, "fps": form.frames / form.busy,
                          "p50_ms": statistics.median(form.latencies)}
    print(json.dumps(out))


asyncio.run(main())
